// A stack of short-lived objects beside the collector: allocated by bumping a pointer and
// released all at once back to a mark, scanned by the collector as a root.
#pragma once

#include <cstddef>
#include <cstring>

// Under AddressSanitizer, released memory is poisoned: a use of an object after its mark was
// released is reported.
#if defined(__SANITIZE_ADDRESS__)
#define TRICKS_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRICKS_ARENA_POISON 1
#endif
#endif
#ifdef TRICKS_ARENA_POISON
#include <sanitizer/asan_interface.h>
#define TRICKS_ARENA_MARK(p, n, poisoned) \
  ((poisoned) ? ASAN_POISON_MEMORY_REGION(p, n) : ASAN_UNPOISON_MEMORY_REGION(p, n))
#else
#define TRICKS_ARENA_MARK(p, n, poisoned) ((void)0)
#endif

namespace tricks {

class Arena {
 public:
  // Reserves the address space and tells the collector to scan the used part. Runs once,
  // after the collector has started.
  static void init();

  // Objects here hold pointers and integers only: word alignment serves them, and a frame of
  // one binding takes 56 bytes instead of 64.
  static constexpr std::size_t roundUp(std::size_t bytes) {
    return (bytes + alignof(void*) - 1) & ~(alignof(void*) - 1);
  }
  // Memory (not cleared) for an object that dies no later than the release of a mark taken before
  // it; nullptr when the arena is full or belongs to another thread (take the heap then).
  [[gnu::always_inline]] static void* alloc(std::size_t bytes) {
    bytes = roundUp(bytes);
    char* p = top_;
    if (static_cast<std::size_t>(end_ - p) < bytes || owner_ != threadTag()) [[unlikely]]
      return allocSlow(bytes);
    top_ = p + bytes;
    TRICKS_ARENA_MARK(p, bytes, false);
    return p;
  }
  // nullptr on a thread that does not own the arena (the first thread to ask owns it):
  // releasing that mark does nothing.
  static char* mark() {
    if (owner_ == threadTag()) [[likely]]
      return top_;
    return claim();
  }
  static void release(char* mark) {
    if (!mark) return;
    if (top_ > high_) high_ = top_;
    TRICKS_ARENA_MARK(mark, static_cast<std::size_t>(top_ - mark), true);
    top_ = mark;
  }
  // Whether p lies in [from, top): allocated since the mark from was taken.
  static bool since(const char* from, const void* p) {
    return static_cast<const char*>(p) >= from && static_cast<const char*>(p) < top_;
  }
  // Whether p lies anywhere in the arena's reservation.
  static bool contains(const void* p) {
    return static_cast<const char*>(p) >= base_ && static_cast<const char*>(p) < end_;
  }
  // Moves the last object allocated, of the given size at p, down to the mark, forgetting
  // everything allocated after the mark; returns its new place.
  static void* keepOnly(char* mark, void* p, std::size_t bytes) {
    bytes = roundUp(bytes);
    if (top_ > high_) high_ = top_;
    std::memmove(mark, p, bytes);
    TRICKS_ARENA_MARK(mark + bytes, static_cast<std::size_t>(top_ - (mark + bytes)), true);
    top_ = mark + bytes;
    return mark;
  }
  // Gives the pages above the used part back to the system after a deep run.
  static void releaseUnused();
  // Bytes in use, which the collector scans at each collection.
  static std::size_t used() { return static_cast<std::size_t>(top_ - base_); }

 private:
  static const void* threadTag() {
    static thread_local char tag;
    return &tag;
  }
  static void* allocSlow(std::size_t bytes);
  static char* claim();
  static inline char* base_ = nullptr;
  static inline char* top_ = nullptr;
  static inline char* end_ = nullptr;
  static inline char* high_ = nullptr;  // the highest top since the last releaseUnused
  static inline const void* owner_ = nullptr;
};

}  // namespace tricks
