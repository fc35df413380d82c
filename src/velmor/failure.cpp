// Positions, message composition and the per-thread call stack.
#include "velmor/failure.hpp"

#include <gc/gc.h>
#include <gc/gc_mark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace velmor {

std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd') &&
        it != args.end()) {
      out.append(*it++);
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

void LexPosition_t::writeText(std::string& out) const {
  out.append(filename->view());
  out += ':';
  out.append(std::to_string(lineno));
  out += ':';
  out.append(std::to_string(column));
}

const LexPosition_t* endOfInputPosition() { return make<LexPosition_t>(sym("EOF"), 0, 0); }

const LexPosition_t* nowherePosition() {
  static const LexPosition_t* p = new (NoGC) LexPosition_t(sym("<nowhere>"), 0, 0);
  return p;
}

std::string Exception::text() const {
  std::string s(qualifiedName());
  s += '@';
  s += file_;
  s += '(';
  s += std::to_string(line_);
  s += "): ";
  s += message_;
  return s;
}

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
}  // namespace

std::string composeMessage(const LexPosition_t* pos, std::string_view msg) {
  std::string out;
  appendLine(out, pos, msg);
  const CallStack& cs = CallStack::current();
  std::size_t n = cs.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (n > 2 * kTraceKeep && k == kTraceKeep) {
      out += "\n[...] ";
      out += std::to_string(n - 2 * kTraceKeep);
      out += " calls left out";
      k = n - kTraceKeep;
    }
    const CallStackEntry& e = cs.at(n - 1 - k);
    appendLine(out, e.pos, e.label()->view());
  }
  return out;
}

PositionedFailure::PositionedFailure(const LexPosition_t* pos, std::string_view msg,
                                     const char* file, int line)
    : Exception(detail::tUnseenFailures ? std::string(msg) : composeMessage(pos, msg), file, line) {
  if (pos) pos_.emplace(*pos);
}

void PositionedFailure::composeAlways(const LexPosition_t* pos, std::string_view msg) {
  if (detail::tUnseenFailures) message_ = composeMessage(pos, msg);
}

namespace detail {
thread_local constinit CallStack tCallStack;
thread_local constinit int tUnseenFailures = 0;
}  // namespace detail

// The call stack of one thread -- the first whose stack outgrows its first buffer; in the
// interpreter, the evaluation thread -- lives in address space reserved once and scanned by
// the collector up to its depth: growing it only lets it use more pages, instead of copying
// the entries into a buffer twice as large that the collector must clear (a recursion a
// million deep did that a dozen times, a sixth of its work) and leaving the old buffers
// behind in the collector's heap. Other threads keep buffers from the collector.
namespace {
constexpr std::size_t kRegionEntries = std::size_t{32} << 20;  // twice the deepest call stack
constexpr std::size_t kFirstEntries = 256;
// Low addresses, away from the collector's heap, the arena and the big stack.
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
  tricks::paceForRoots(bytes);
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
      tricks::paceForRoots(capacity_ * sizeof(CallStackEntry));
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
  data_ = nullptr;
  capacity_ = 0;
  if (old && old != gRegion) GC_FREE(old);
  tricks::paceForRoots(0);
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
  tricks::paceForRoots(capacity_ * sizeof(CallStackEntry));
}

}  // namespace velmor
