// The process-wide fresh-name counter: a lock-free compare-and-swap increment.
#include "velmor/fresh.hpp"

#include <atomic>
#include <cstdint>

namespace velmor {

namespace {
std::atomic<int32_t> freshNameCounter{-1};
}

void resetFreshNames() { freshNameCounter.store(-1); }

std::string makeFreshName() {
  int32_t c = freshNameCounter.load();
  int32_t next;
  do {
    // Wraps to negative after 2^31 names, as a 32-bit counter does.
    next = static_cast<int32_t>(static_cast<uint32_t>(c) + 1u);
  } while (!freshNameCounter.compare_exchange_weak(c, next));
  std::string name(1, '$');
  name += std::to_string(next);
  return name;
}

}  // namespace velmor
