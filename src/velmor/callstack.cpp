// The per-thread call stack, its compaction, entering calls and composing traces.
#include "velmor/callstack.hpp"

#include <gc/gc.h>
#include <gc/gc_mark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

namespace velmor {

std::atomic<bool> gInterrupted{false};

void failStackOverflow(const LexPosition_t* pos) {
  VELMOR_FAIL(RuntimeException, pos, kMsgStackOverflow);
}

void raiseIfInterrupted(const LexPosition_t* pos) {
  if (gInterrupted.exchange(false)) throw Interrupted(pos, kMsgInterrupted, __FILE__, __LINE__);
}

#ifdef VELMOR_STEP_LIMIT
namespace {
uint64_t gSteps = 0;
}
void countStep(const LexPosition_t* pos) {
  if (++gSteps > VELMOR_STEP_LIMIT) {
    gSteps = 0;
    VELMOR_FAIL(RuntimeException, pos, "step limit of this build reached");
  }
}
void resetSteps() { gSteps = 0; }
#endif

void reposition(const UnpositionedRuntimeException& e, const LexPosition_t* pos,
                std::size_t depth) {
  CallStack::current().truncate(depth);
  raise<RuntimeException>(pos, e.message(), e.file(), e.line());
}

namespace detail {
thread_local constinit CallStack tCallStack;
thread_local constinit int tUnseenFailures = 0;
}  // namespace detail

// ---- composing traces ------------------------------------------------------------------------

namespace {
void appendLine(std::string& out, const LexPosition_t* pos, std::string_view text) {
  out += '\n';
  if (pos) {
    out += '[';
    pos->writeText(out);
    out += "] ";
  } else {
    out += "[??] ";
  }
  out.append(text);
}

void appendEntry(std::string& out, const CallStackEntry& e) {
  assert(!e.isGap() && "a gap stands only where no trace looks");
  appendLine(out, e.pos, e.label()->view());
}
}  // namespace

// Gaps lie above the kTraceKeep oldest entries and below the kTraceKeep newest (compact keeps
// both), so both ends are read straight from the array.
std::string composeMessage(const LexPosition_t* pos, std::string_view msg) {
  std::string out;
  appendLine(out, pos, msg);
  const CallStack& cs = CallStack::current();
  const std::size_t n = cs.size();
  const std::size_t logical = cs.logicalSize();
  if (logical <= 2 * kTraceKeep) {
    for (std::size_t i = n; i-- > 0;) appendEntry(out, cs.at(i));
    return out;
  }
  for (std::size_t i = n; i-- > n - kTraceKeep;) appendEntry(out, cs.at(i));
  out += "\n[...] ";
  out += std::to_string(logical - 2 * kTraceKeep);
  out += " calls left out";
  for (std::size_t i = kTraceKeep; i-- > 0;) appendEntry(out, cs.at(i));
  return out;
}

// ---- runs of tail calls ----------------------------------------------------------------------

std::size_t CallStack::newestRepositioning(std::size_t from) const {
  for (std::size_t i = size_; i-- > from;) {
    if (!data_[i].isGap() && data_[i].repositions()) return i;
  }
  return npos;
}

void CallStack::compact(std::size_t from) {
  const std::size_t n = size_;
  // What a later trace may print: [from, oldEnd) lies among the stack's oldest entries (no gap
  // is below kTraceKeep, so physical and logical indices agree there), [repLo, repHi) ends at
  // the newest repositioning entry, [newLo, n) are the newest.
  const std::size_t oldEnd = std::clamp(kTraceKeep, from, n);
  const std::size_t newLo = n - kTraceKeep;
  std::size_t repLo = n, repHi = n;
  std::size_t r = newestRepositioning(from);
  if (r != npos && r < newLo) {
    repHi = r + 1;
    repLo = std::max(from, repHi > kTraceKeep ? repHi - kTraceKeep : 0);
  }
  auto kept = [&](std::size_t i) { return i < oldEnd || (i >= repLo && i < repHi) || i >= newLo; };
  std::size_t w = from;
  std::size_t gap = 0;  // logical entries of the stretch being dropped
  for (std::size_t i = from; i < n; ++i) {
    const CallStackEntry e = data_[i];
    if (!kept(i)) {
      if (e.isGap()) {
        gap += e.count();
        dropped_ -= e.count() - 1;
      } else {
        ++gap;
      }
      continue;
    }
    assert(!e.isGap() && "a gap inside a window a trace may print");
    if (gap) {
      data_[w++] = {reinterpret_cast<const LexPosition_t*>(gap), CallStackEntry::kGap};
      dropped_ += gap - 1;
      gap = 0;
    }
    data_[w++] = e;
  }
  assert(gap == 0);
  size_ = w;
}

void CallStack::forgetGaps(std::size_t n) {
  for (std::size_t i = n; i < size_; ++i) {
    if (data_[i].isGap()) dropped_ -= data_[i].count() - 1;
  }
}

// ---- storage -----------------------------------------------------------------------------------

// The call stack of one thread -- the first whose stack outgrows its first buffer; in the
// interpreter, the evaluation thread -- lives in address space reserved once and scanned by
// the collector up to its depth: growing it only lets it use more pages, instead of copying
// the entries into a buffer twice as large that the collector must clear, and leaving the old
// buffers behind in the collector's heap. Other threads keep buffers from the collector.
namespace {
constexpr std::size_t kRegionEntries = CallStack::kMaxEntries + (std::size_t{1} << 16);
constexpr std::size_t kFirstEntries = 256;
// Low addresses, away from the collector's heap, the executor's stacks and the big stack.
constexpr uintptr_t kRegionHints[] = {0x0e0000000000ull, 0x070000000000ull, 0x038000000000ull,
                                      0x150000000000ull};
CallStackEntry* gRegion = nullptr;
std::atomic<const CallStack*> gRegionOwner{nullptr};
std::atomic<bool> gRegionTaken{false};
GC_push_other_roots_proc gPreviousPusher = nullptr;

void pushRegion() {
  // The world is stopped: the owner's depth does not move while it is read.
  std::size_t bytes = 0;
  if (const CallStack* owner = gRegionOwner.load(std::memory_order_acquire)) {
    if (std::size_t n = owner->size()) {
      GC_push_all_eager(const_cast<CallStackEntry*>(&owner->at(0)),
                        const_cast<CallStackEntry*>(&owner->at(0)) + n);
      bytes = n * sizeof(CallStackEntry);
    }
  }
  // The pace until the next collection follows what this one scans, so that it comes down
  // again after a deep recursion has returned.
  tricks::paceForRoots(tricks::Roots::CallStack, bytes);
  if (gPreviousPusher) gPreviousPusher();
}

CallStackEntry* reserveRegion() {
  for (uintptr_t hint : kRegionHints) {
    void* p = mmap(reinterpret_cast<void*>(hint), kRegionEntries * sizeof(CallStackEntry),
                   PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(p) != hint) {
      munmap(p, kRegionEntries * sizeof(CallStackEntry));
      continue;
    }
    return static_cast<CallStackEntry*>(p);
  }
  return nullptr;
}

// Lets another thread take the region, if owner has it. The owner is forgotten under the
// collector's lock, so that no collection is reading its depth as its storage goes.
void releaseRegion(const CallStack* owner) {
  if (gRegionOwner.load(std::memory_order_acquire) != owner) return;
  GC_alloc_lock();
  gRegionOwner.store(nullptr, std::memory_order_release);
  GC_alloc_unlock();
  madvise(gRegion, kRegionEntries * sizeof(CallStackEntry), MADV_DONTNEED);
  gRegionTaken.store(false, std::memory_order_release);
}

// When the owner's thread ends.
struct RegionRelease {
  ~RegionRelease() { releaseRegion(&CallStack::current()); }
};
}  // namespace

bool CallStack::claimRegion() {
  static std::once_flag once;
  std::call_once(once, [] {
    gRegion = reserveRegion();
    if (!gRegion) return;
    GC_alloc_lock();
    gPreviousPusher = GC_get_push_other_roots();
    GC_set_push_other_roots(pushRegion);
    GC_alloc_unlock();
  });
  bool expected = false;
  if (!gRegion || !gRegionTaken.compare_exchange_strong(expected, true)) return false;
  static thread_local RegionRelease release;
  (void)release;
  if (size_) std::memcpy(static_cast<void*>(gRegion), data_, size_ * sizeof(CallStackEntry));
  CallStackEntry* old = data_;
  data_ = gRegion;
  capacity_ = std::max(size_ * 2, kFirstEntries);
  gRegionOwner.store(this, std::memory_order_release);
  if (old) GC_FREE(old);
  return true;
}

void CallStack::grow() {
  if (data_ == gRegion && data_) {
    // Only the bound moves (releaseUnused gives pages above it back); past the whole
    // reservation the entries move to the collector's heap.
    if (capacity_ < kRegionEntries) {
      capacity_ = std::min(capacity_ * 2, kRegionEntries);
      return;
    }
  } else if (capacity_ && claimRegion()) {
    return;
  }
  std::size_t cap = capacity_ ? capacity_ * 2 : kFirstEntries;
  // Uncollectable, hence scanned: the entries keep their positions alive.
  auto* fresh = static_cast<CallStackEntry*>(tricks::allocRoot(cap * sizeof(CallStackEntry)));
  if (size_) std::memcpy(fresh, data_, size_ * sizeof(CallStackEntry));
  CallStackEntry* old = data_;
  data_ = fresh;
  capacity_ = cap;
  // Leaving the region for good, the collector scans the new buffer itself.
  if (old && old == gRegion) {
    releaseRegion(this);
  } else if (old) {
    GC_FREE(old);
  }
}

void CallStack::releaseAll() {
  CallStackEntry* old = data_;
  // The collector stops scanning the region before the entries go.
  if (old && old == gRegion) releaseRegion(this);
  size_ = 0;
  dropped_ = 0;
  data_ = nullptr;
  capacity_ = 0;
  if (old && old != gRegion) GC_FREE(old);
  tricks::paceForRoots(tricks::Roots::CallStack, 0);
}

void CallStack::releaseUnused() {
  if (!data_ || data_ != gRegion) return;
  const std::size_t keep = std::max(size_ * 2, kFirstEntries * 64);
  if (capacity_ <= keep) return;
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto low = (reinterpret_cast<uintptr_t>(data_ + keep) + page - 1) & ~(page - 1);
  auto high = reinterpret_cast<uintptr_t>(data_ + capacity_);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
  capacity_ = keep;
}

}  // namespace velmor
