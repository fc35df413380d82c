// Reserving the arena and showing its used part to the collector.
#include "tricks/arena.hpp"

#include <gc/gc.h>
#include <gc/gc_mark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tricks {

namespace {
// Only touched pages cost memory; a computation that needs more takes the collector's heap.
constexpr std::size_t kArenaBytes = std::size_t{8} << 30;
// Low addresses, away from the collector's heap and from the big stack's hints.
constexpr uintptr_t kHints[] = {0x0c0000000000ull, 0x060000000000ull, 0x030000000000ull,
                                0x140000000000ull};

GC_push_other_roots_proc previousPusher = nullptr;
}  // namespace

void Arena::init() {
  if (base_) return;
  for (uintptr_t hint : kHints) {
    void* p = mmap(reinterpret_cast<void*>(hint), kArenaBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(p) != hint) {
      munmap(p, kArenaBytes);
      continue;
    }
    base_ = top_ = high_ = static_cast<char*>(p);
    end_ = base_ + kArenaBytes;
    break;
  }
  // Without a reservation every allocation takes the heap (top_ == end_ == nullptr).
  previousPusher = GC_get_push_other_roots();
  GC_set_push_other_roots([] {
    if (top_ > base_) GC_push_all_eager(base_, top_);
    if (previousPusher) previousPusher();
  });
}

char* Arena::claim() {
  if (owner_ || !base_) return nullptr;
  owner_ = threadTag();
  return top_;
}

void* Arena::allocSlow(std::size_t bytes) {
  if (!owner_ && claim()) return alloc(bytes);
  return nullptr;
}

void Arena::releaseUnused() {
  if (!base_ || owner_ != threadTag()) return;
  if (high_ < top_) high_ = top_;
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t low =
      (reinterpret_cast<uintptr_t>(top_) + (std::size_t{1} << 16) + page - 1) & ~(page - 1);
  uintptr_t high = reinterpret_cast<uintptr_t>(high_);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
  high_ = top_;
}

}  // namespace tricks
