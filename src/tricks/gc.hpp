// Collector set-up and the allocators that interpreter objects and their containers use.
#pragma once

#include <gc/gc.h>
#include <gc/gc_allocator.h>
#include <gc/gc_cpp.h>

#include <string>
#include <utility>
#include <vector>

namespace tricks {

// Starts the collector and points GMP at it. Must run first thing in main, before any
// allocation or thread: GMP objects made before the switch crash on their first reallocation.
void initMemory();

// The collector paces itself by what it must mark: the heap in use and the stacks it scans.
// Memory it scans as a root without knowing its size -- the bytes given here, per kind of root,
// each replacing what was last given for that kind -- is counted too: at least half as much is
// allocated between two collections, so that a deep recursion is not scanned over and over for
// little garbage. (Counting it fully halves the collections again but lets the heap grow by a
// fifth more.) Safe to call while the collector runs.
enum class Roots : unsigned { CallStack, Executor, Count };
void paceForRoots(Roots which, std::size_t bytes);

// Containers inside collected objects: their buffers are collected memory too.
template <class T>
using GcVector = std::vector<T, gc_allocator<T>>;
using GcString = std::basic_string<char, std::char_traits<char>, gc_allocator<char>>;

// Containers whose buffers must act as roots because the collector cannot see where the
// container itself lives (thread-local storage, malloc memory).
template <class T>
using RootVector = std::vector<T, traceable_allocator<T>>;

// Raises std::bad_alloc: the collector could not find the memory.
[[noreturn]] void outOfMemory();

inline void* allocCollected(std::size_t n) {
  void* p = GC_MALLOC(n);
  if (!p) outOfMemory();
  return p;
}
// Scanned like a root and never reclaimed.
inline void* allocRoot(std::size_t n) {
  void* p = GC_MALLOC_UNCOLLECTABLE(n);
  if (!p) outOfMemory();
  return p;
}

namespace detail {
// Batches of cleared objects of one size, taken from the collector a few dozen at a time and
// handed out one by one. The list heads are ordinary globals, hence roots: the objects waiting
// in a list stay reserved. Only the first thread that allocates uses them; others (tests that
// run code on several threads) take the collector's own path.
struct FreeLists {
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kMaxSize = 256;
  static inline void* heads[kMaxSize / kGranule + 1] = {};
  static inline const void* owner = nullptr;
  static void* refill(std::size_t granules, std::size_t bytes);
};
inline const void* threadTag() {
  static thread_local char tag;
  return &tag;
}
// The same for pointer-free objects. The collector does not look inside them, so a list
// linked through them would not keep its members: each waiting object is held by a slot of
// these arrays (ordinary globals, hence roots) instead.
struct AtomicBatches {
  static constexpr std::size_t kBatch = 256;  // a block of the smallest objects
  static inline void* slots[FreeLists::kMaxSize / FreeLists::kGranule + 1][kBatch] = {};
  static inline uint32_t counts[FreeLists::kMaxSize / FreeLists::kGranule + 1] = {};
  static void* refill(std::size_t granules, std::size_t bytes);
};
}  // namespace detail

// A collected allocation of a small object, cleared.
inline void* allocSmall(std::size_t bytes) {
  using L = detail::FreeLists;
  // The collector lengthens every object by a byte, so that a pointer just past its end
  // still keeps it: a class of k granules holds objects of fewer than k granules' bytes.
  std::size_t k = (bytes + L::kGranule) / L::kGranule;
  if (k <= L::kMaxSize / L::kGranule) {
    void* p = L::heads[k];
    if (p && L::owner == detail::threadTag()) {
      L::heads[k] = *static_cast<void**>(p);
      *static_cast<void**>(p) = nullptr;
      return p;
    }
    return L::refill(k, bytes);
  }
  return allocCollected(bytes);
}

template <class T, class... Args>
T* make(Args&&... args) {
  return new (allocSmall(sizeof(T))) T(std::forward<Args>(args)...);
}

inline char* allocAtomicLarge(std::size_t n) {
  void* p = GC_MALLOC_ATOMIC(n);
  if (!p) outOfMemory();
  return static_cast<char*>(p);
}

// Pointer-free collected bytes (character data, limbs), not cleared.
inline char* allocAtomic(std::size_t n) {
  using L = detail::FreeLists;
  using B = detail::AtomicBatches;
  std::size_t k = (n + L::kGranule) / L::kGranule;
  if (k <= L::kMaxSize / L::kGranule) {
    uint32_t c = B::counts[k];
    if (c && L::owner == detail::threadTag()) {
      void* p = B::slots[k][--c];
      B::slots[k][c] = nullptr;  // the slot no longer keeps it
      B::counts[k] = c;
      return static_cast<char*>(p);
    }
    return static_cast<char*>(B::refill(k, n));
  }
  return allocAtomicLarge(n);
}

}  // namespace tricks
