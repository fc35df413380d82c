// The executor's stacks: reserved once per thread, scanned by the collector, given back after
// deep runs.
#include <gc/gc.h>
#include <gc/gc_mark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "tricks/limits.hpp"
#include "velmor/frames.hpp"

namespace velmor {
namespace exec {

namespace {
// The frames bound how deep calls may nest: sixteen million (a recursion of ten million levels
// fits; a runaway one stops within 2 GiB). The registers rarely bind first.
// Under a memory limit, a thirty-second of it for the frames and a sixteenth for the registers.
std::size_t frameBytes() {
  static const std::size_t bytes = tricks::reservationOf(
      (std::size_t{16} << 20) * sizeof(Executor::Frame), 32, std::size_t{1} << 20);
  return bytes / sizeof(Executor::Frame) * sizeof(Executor::Frame);
}
std::size_t registerBytes() {
  static const std::size_t bytes =
      tricks::reservationOf(std::size_t{2} << 30, 16, std::size_t{1} << 20);
  return bytes;
}
// Low addresses, away from the collector's heap, the call stack and the big stack.
constexpr uintptr_t kFrameHints[] = {0x0d0000000000ull, 0x068000000000ull, 0x034000000000ull};
constexpr uintptr_t kRegisterHints[] = {0x0d8000000000ull, 0x06c000000000ull, 0x036000000000ull};

void* reserve(std::size_t bytes, const uintptr_t* hints, std::size_t nhints) {
  for (std::size_t i = 0; i < nhints; ++i) {
    void* p = mmap(reinterpret_cast<void*>(hints[i]), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(p) != hints[i]) {
      munmap(p, bytes);
      continue;
    }
    return p;
  }
  // Any other thread (tests running code on several) takes whatever the system gives.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

Stacks* gAllStacks = nullptr;  // under the collector's lock
GC_push_other_roots_proc gPreviousPusher = nullptr;

// The world is stopped: no stack moves while it is read.
void pushStacks() {
  std::size_t bytes = 0;
  for (Stacks* s = gAllStacks; s; s = s->nextStacks) {
    if (s->top < s->frames) continue;
    GC_push_all_eager(s->frames, s->top + 1);
    Value** end = s->regsTop(s->top);
    if (end > s->regs) GC_push_all_eager(s->regs, end);
    bytes += static_cast<std::size_t>(reinterpret_cast<char*>(s->top + 1) -
                                      reinterpret_cast<char*>(s->frames)) +
             static_cast<std::size_t>(end - s->regs) * sizeof(Value*);
  }
  // The pace until the next collection follows what this one scans (see paceForRoots).
  tricks::paceForRoots(tricks::Roots::Executor, bytes);
  if (gPreviousPusher) gPreviousPusher();
}

thread_local Stacks tStacks;
}  // namespace

Stacks* threadStacksIfAny() { return tStacks.frames ? &tStacks : nullptr; }

Stacks& threadStacks() {
  Stacks& s = tStacks;
  if (!s.frames) [[unlikely]] {
    static std::once_flag once;
    std::call_once(once, [] {
      GC_alloc_lock();
      gPreviousPusher = GC_get_push_other_roots();
      GC_set_push_other_roots(pushStacks);
      GC_alloc_unlock();
    });
    auto* frames = static_cast<Frame*>(reserve(frameBytes(), kFrameHints, std::size(kFrameHints)));
    auto* regs =
        static_cast<Value**>(reserve(registerBytes(), kRegisterHints, std::size(kRegisterHints)));
    if (!frames || !regs) tricks::outOfMemory();
    s.frames = frames;
    s.framesEnd = frames + frameBytes() / sizeof(Frame);
    s.regs = regs;
    s.regsEnd = regs + registerBytes() / sizeof(Value*);
    s.top = frames - 1;
    GC_alloc_lock();
    s.nextStacks = gAllStacks;
    gAllStacks = &s;
    GC_alloc_unlock();
  }
  return s;
}
}  // namespace exec

// When its thread ends: the collector forgets the stacks before they go.
Executor::Stacks::~Stacks() {
  if (!frames) return;
  GC_alloc_lock();
  for (Stacks** p = &exec::gAllStacks; *p; p = &(*p)->nextStacks) {
    if (*p == this) {
      *p = nextStacks;
      break;
    }
  }
  GC_alloc_unlock();
  munmap(frames, exec::frameBytes());
  munmap(regs, exec::registerBytes());
}

void Executor::releaseUnused() {
  exec::Stacks* s = exec::threadStacksIfAny();
  if (!s) return;
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto giveBack = [&](void* from, void* to) {
    auto low =
        (reinterpret_cast<uintptr_t>(from) + (std::size_t{1} << 16) + page - 1) & ~(page - 1);
    auto high = reinterpret_cast<uintptr_t>(to);
    if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
  };
  giveBack(s->top + 1, s->framesEnd);
  giveBack(s->regsTop(s->top), s->regsEnd);
}

}  // namespace velmor
