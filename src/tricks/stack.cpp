// Reserving the big stack, running a thread on it, and the stack guard.
#include "tricks/stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tricks/gc.hpp"  // redirects pthread_create so the collector scans the new stack
#include "tricks/limits.hpp"

namespace tricks {

thread_local constinit const char* stackLimit = nullptr;

namespace {
constexpr std::size_t kGuardSlack = std::size_t{1} << 20;
constexpr std::size_t kGuardPage = 1 << 16;
constexpr std::size_t kLeastStack = std::size_t{8} << 20;

thread_local char* bigStackLow = nullptr;

// Low hints far below where the collector's heap and the shared libraries live; a stack
// placed among the heap sections makes the collector blacklist its whole heap.
constexpr uintptr_t kHints[] = {0x100000000000ull, 0x080000000000ull, 0x040000000000ull,
                                0x020000000000ull, 0x010000000000ull, 0x180000000000ull};

}  // namespace

std::size_t bigStackBytes() {
  static const std::size_t bytes = reservationOf(std::size_t{4} << 30, 16, kLeastStack);
  return bytes;
}

namespace {
// Tries each hint with the whole size, then with half of it, down to kLeastStack: under a tight
// limit on memory a smaller stack is better than none.
// The size it got is left in bytes.
char* reserveStack(std::size_t& bytes, std::size_t want) {
  std::size_t most = bigStackBytes();
  if (want != 0 && want < most) most = std::max(want, kLeastStack);
  for (bytes = most; bytes >= kLeastStack; bytes /= 2) {
    std::size_t total = bytes + kGuardPage;
    for (uintptr_t hint : kHints) {
      void* p = mmap(reinterpret_cast<void*>(hint), total, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK | MAP_FIXED_NOREPLACE,
                     -1, 0);
      if (p == MAP_FAILED) continue;
      if (reinterpret_cast<uintptr_t>(p) != hint) {  // an old kernel took the flag as a hint
        munmap(p, total);
        continue;
      }
      mprotect(p, kGuardPage, PROT_NONE);
      return static_cast<char*>(p);
    }
  }
  std::fprintf(stderr, "velmor: cannot reserve the evaluation stack: %s\n", std::strerror(errno));
  std::abort();
}

struct Start {
  void (*fn)(void*);
  void* arg;
  char* low;
};

void* threadMain(void* p) {
  auto* s = static_cast<Start*>(p);
  bigStackLow = s->low;
  initStackGuard();
  s->fn(s->arg);
  return nullptr;
}
}  // namespace

void initStackGuard() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  stackLimit = static_cast<const char*>(addr) + kGuardSlack;
}

void releaseUnusedStack() {
  if (!bigStackLow) return;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t low = reinterpret_cast<uintptr_t>(bigStackLow) + kGuardPage;
  uintptr_t high = (here - (std::size_t{1} << 16)) & ~(page - 1);  // keep the frames near us
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

namespace detail {
void runOnBigStackRaw(void (*fn)(void*), void* arg, bool park, std::size_t want) {
  std::size_t bytes = 0;
  char* base = reserveStack(bytes, want);
  Start start{fn, arg, base};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, base + kGuardPage, bytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, threadMain, &start) != 0) {
    std::fputs("velmor: cannot start the evaluation thread\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  if (park) {
    // Until the join returns this thread only waits: the collector no longer stops it (two
    // signals and four context switches at every collection: a sixth of a short run's time
    // on a busy machine).
    GC_unregister_my_thread();
  }
  pthread_join(thread, nullptr);
  if (park) {
    GC_stack_base sb;
    if (GC_get_stack_base(&sb) == GC_SUCCESS) GC_register_my_thread(&sb);
  }
  munmap(base, bytes + kGuardPage);
}
}  // namespace detail

}  // namespace tricks
