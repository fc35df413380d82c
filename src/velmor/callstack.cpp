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

#include "tricks/limits.hpp"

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

// ---- entries ------------------------------------------------------------------------------

CallStack::Entry CallStack::entryAt(std::size_t i) const {
  const uintptr_t w = data_[i];
  assert(!isGap(w) && "a gap stands only where no trace looks");
  if ((w & 3) == 3) {
    return {reinterpret_cast<const LexPosition_t*>(data_[i - 1] & ~uintptr_t{7}),
            reinterpret_cast<Symbol*>(w & ~uintptr_t{7}), (w & 7) == kLabelRepositions};
  }
  const auto* site = reinterpret_cast<const EntrySite*>(w & ~uintptr_t{7});
  return {site->pos, site->label, (w & 7) == kSiteRepositions};
}

std::size_t CallStack::logicalSize() const {
  std::size_t n = 0;
  for (std::size_t i = size_; i > 0; i = below(i - 1) + 1) {
    n += isGap(data_[i - 1]) ? gapCount(data_[i - 1]) : 1;
  }
  return n;
}

std::size_t CallStack::newestRepositioning(std::size_t from) const {
  for (std::size_t i = size_; i > from; i = below(i - 1) + 1) {
    const uintptr_t w = data_[i - 1];
    if ((w & 7) == kSiteRepositions || (w & 7) == kLabelRepositions) return i - 1;
  }
  return npos;
}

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

void appendEntry(std::string& out, const CallStack::Entry& e) {
  appendLine(out, e.pos, e.label->view());
}
}  // namespace

// Gaps lie above the kTraceKeep oldest entries and below the kTraceKeep newest (compact keeps
// both), so both ends are read straight from the array.
std::string composeMessage(const LexPosition_t* pos, std::string_view msg) {
  std::string out;
  appendLine(out, pos, msg);
  const CallStack& cs = CallStack::current();
  const std::size_t n = cs.logicalSize();
  std::size_t i = cs.size();
  if (n <= 2 * kTraceKeep) {
    for (; i > 0; i = cs.below(i - 1) + 1) appendEntry(out, cs.entryAt(i - 1));
    return out;
  }
  for (std::size_t k = 0; k < kTraceKeep; ++k, i = cs.below(i - 1) + 1) {
    appendEntry(out, cs.entryAt(i - 1));
  }
  out += "\n[...] ";
  out += std::to_string(n - 2 * kTraceKeep);
  out += " calls left out";
  // The oldest, found from the bottom, printed newest first.
  std::size_t ends[kTraceKeep];
  std::size_t end = 0;
  for (std::size_t k = 0; k < kTraceKeep; ++k) {
    end += cs.entryWordsAt(end);
    ends[k] = end - 1;
  }
  for (std::size_t k = kTraceKeep; k-- > 0;) appendEntry(out, cs.entryAt(ends[k]));
  return out;
}

// ---- runs of tail calls ----------------------------------------------------------------------

// The words of the run from from on, as entries: which are kept (see the file comment), and
// every stretch of the others as one gap.
void CallStack::compact(std::size_t from) {
  struct Item {
    std::size_t start, words, count;  // count: the entries it stands for
    bool gap, repositions, kept;
  };
  constexpr std::size_t kItems = kCompactAbove + 8;
  Item items[kItems];
  std::size_t n = 0;
  for (std::size_t i = from; i < size_ && n < kItems;) {
    const std::size_t words = entryWordsAt(i);
    const uintptr_t last = data_[i + words - 1];
    items[n++] = {i,
                  words,
                  isGap(last) ? gapCount(last) : 1,
                  isGap(last),
                  (last & 7) == kSiteRepositions || (last & 7) == kLabelRepositions,
                  false};
    i += words;
  }
  // How many entries lie below the run: only counted when the run could begin among the oldest
  // (an entry takes at most two words).
  std::size_t logical = 0;
  if (from < 2 * kTraceKeep) {
    for (std::size_t i = 0; i < from; i += entryWordsAt(i)) {
      logical +=
          isGap(data_[i + entryWordsAt(i) - 1]) ? gapCount(data_[i + entryWordsAt(i) - 1]) : 1;
    }
  } else {
    logical = kTraceKeep;
  }
  std::size_t newestRep = n;
  for (std::size_t k = 0; k < n; ++k) {
    if (logical < kTraceKeep) items[k].kept = true;  // among the stack's oldest
    logical += items[k].count;
    if (items[k].repositions) newestRep = k;
  }
  for (std::size_t k = n > kTraceKeep ? n - kTraceKeep : 0; k < n; ++k) items[k].kept = true;
  if (newestRep < n) {
    for (std::size_t k = newestRep + 1 > kTraceKeep ? newestRep + 1 - kTraceKeep : 0;
         k <= newestRep; ++k) {
      items[k].kept = true;
    }
  }
  std::size_t w = from;
  std::size_t gap = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Item& it = items[k];
    if (!it.kept) {
      gap += it.count;
      continue;
    }
    assert(!it.gap && "a gap inside a window a trace may print");
    if (gap) {
      data_[w++] = (gap << 3) | kGap;
      gap = 0;
    }
    for (std::size_t j = 0; j < it.words; ++j) data_[w++] = data_[it.start + j];
  }
  assert(gap == 0);
  size_ = w;
}

// ---- storage -----------------------------------------------------------------------------------

// The call stack of one thread -- the first whose stack outgrows its first buffer; in the
// interpreter, the evaluation thread -- lives in address space reserved once and scanned by
// the collector up to its depth: growing it only lets it use more pages, instead of copying
// the entries into a buffer twice as large that the collector must clear, and leaving the old
// buffers behind in the collector's heap. Other threads keep buffers from the collector.
namespace {
// Under a memory limit, a sixty-fourth of it; entries beyond the region move to the
// collector's heap (grow).
std::size_t regionWords() {
  static const std::size_t words =
      tricks::reservationOf((CallStack::kMaxEntries + (std::size_t{1} << 16)) * sizeof(uintptr_t),
                            64, std::size_t{1} << 20) /
      sizeof(uintptr_t);
  return words;
}
constexpr std::size_t kFirstEntries = 256;
// Low addresses, away from the collector's heap, the executor's stacks and the big stack.
constexpr uintptr_t kRegionHints[] = {0x0e0000000000ull, 0x070000000000ull, 0x038000000000ull,
                                      0x150000000000ull};
uintptr_t* gRegion = nullptr;
std::atomic<const CallStack*> gRegionOwner{nullptr};
std::atomic<bool> gRegionTaken{false};
GC_push_other_roots_proc gPreviousPusher = nullptr;

void pushRegion() {
  // The world is stopped: the owner's depth does not move while it is read.
  std::size_t bytes = 0;
  if (const CallStack* owner = gRegionOwner.load(std::memory_order_acquire)) {
    if (std::size_t n = owner->size()) {
      GC_push_all_eager(gRegion, gRegion + n);
      bytes = n * sizeof(uintptr_t);
    }
  }
  // The pace until the next collection follows what this one scans, so that it comes down
  // again after a deep recursion has returned.
  tricks::paceForRoots(tricks::Roots::CallStack, bytes);
  if (gPreviousPusher) gPreviousPusher();
}

uintptr_t* reserveRegion() {
  for (uintptr_t hint : kRegionHints) {
    void* p = mmap(reinterpret_cast<void*>(hint), regionWords() * sizeof(uintptr_t),
                   PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    if (reinterpret_cast<uintptr_t>(p) != hint) {
      munmap(p, regionWords() * sizeof(uintptr_t));
      continue;
    }
    return static_cast<uintptr_t*>(p);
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
  madvise(gRegion, regionWords() * sizeof(uintptr_t), MADV_DONTNEED);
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
  if (size_) std::memcpy(static_cast<void*>(gRegion), data_, size_ * sizeof(uintptr_t));
  uintptr_t* old = data_;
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
    if (capacity_ < regionWords()) {
      capacity_ = std::min(capacity_ * 2, regionWords());
      return;
    }
  } else if (capacity_ && claimRegion()) {
    return;
  }
  std::size_t cap = capacity_ ? capacity_ * 2 : kFirstEntries;
  // Uncollectable, hence scanned: the entries keep their positions alive.
  auto* fresh = static_cast<uintptr_t*>(tricks::allocRoot(cap * sizeof(uintptr_t)));
  if (size_) std::memcpy(fresh, data_, size_ * sizeof(uintptr_t));
  uintptr_t* old = data_;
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
  uintptr_t* old = data_;
  // The collector stops scanning the region before the entries go.
  if (old && old == gRegion) releaseRegion(this);
  size_ = 0;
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
