// The interpreter's call stack: the entries traces are made from, entering a call, and how a
// run of tail calls keeps only what a trace can still print.
//
// Every call of a function, every branch of the built-in "if" and every lifting pushes one
// entry (a position and a label) and pops it when it ends. A failure composes its message from
// the entries at the moment it is raised: the kTraceKeep newest, then "[...] N calls left out",
// then the kTraceKeep oldest (composeMessage).
//
// A run of tail calls -- a call whose result is the result of the call that made it, and of
// the one before -- pops all its entries at the same moment, when the last callee returns. While
// such a run lives it only grows, so an entry of it that is neither among the kTraceKeep oldest
// of the whole stack nor among the kTraceKeep newest of the run can never be printed again:
// every later trace prints the newest entries above it, or ends just below a repositioning
// entry of the run (an error without position that leaves the branch of an "if" is raised again
// at that "if", with the trace as it stood there). So compactRun keeps, of a run, the part that
// lies among the stack's oldest entries, the kTraceKeep newest, and the kTraceKeep ending at the
// newest repositioning entry; it replaces every other stretch by one gap entry that only counts
// what it stands for. A loop by tail calls then keeps a bounded number of entries, and traces
// stay exactly what the whole stack would print. Sizes and indices below are in words of the
// array; traces count entries, a gap as many as it stands for.
#pragma once

#include <atomic>

#include "velmor/failure.hpp"

namespace velmor {

inline constexpr std::string_view kMsgStackOverflow =
    "stack overflow: the computation nests too deeply";
inline constexpr std::string_view kMsgInterrupted = "interrupted";

// Set by the interrupt handler; every call checks it and raises kMsgInterrupted.
extern std::atomic<bool> gInterrupted;

// The failure of a computation stopped by the user (Ctrl-C).
class Interrupted final : public RuntimeException {
 public:
  Interrupted(const LexPosition_t* pos, std::string_view msg, const char* file, int line)
      : RuntimeException(pos, msg, file, line) {
    composeAlways(pos, msg);
  }
};

[[noreturn]] void failStackOverflow(const LexPosition_t* pos);
// Raises the stack-overflow RuntimeException at pos when the native stack is nearly exhausted.
inline void checkStack(const LexPosition_t* pos) {
  if (tricks::stackExhausted()) [[unlikely]]
    failStackOverflow(pos);
}

// Where an entry comes from when the position and label are fixed by the code: a call site of
// compiled code keeps one, and its entries are then one word.
struct EntrySite {
  const LexPosition_t* pos;  // may be empty
  Symbol* label;
};

// Traces longer than this show their innermost and outermost entries and say how many were
// left out, so a runaway recursion gives a readable report.
inline constexpr std::size_t kTraceKeep = 50;

// Per-thread stack of entries in words; the buffer is a collector root so what the entries
// point to stays alive. An entry is one word (a site) or two (a position and a label, for
// entries made from any pair), a gap one word. The low three bits of each word say which:
// both ends of every entry can be read, so it can be walked either way.
class CallStack {
 public:
  static CallStack& current();
  constexpr CallStack() = default;

  // One entry as traces show it.
  struct Entry {
    const LexPosition_t* pos;
    Symbol* label;
    bool repositions;
  };

  // Words the stack may hold; a call beyond them is a stack overflow (enterCall).
  static constexpr std::size_t kMaxEntries = std::size_t{32} << 20;

  void push(const EntrySite* site, bool repositions = false) {
    if (size_ + 1 >= capacity_) [[unlikely]]
      grow();
    data_[size_++] = reinterpret_cast<uintptr_t>(site) | (repositions ? kSiteRepositions : kSite);
  }
  void push(const LexPosition_t* pos, Symbol* label, bool repositions = false) {
    if (size_ + 2 >= capacity_) [[unlikely]]
      grow();
    data_[size_++] = reinterpret_cast<uintptr_t>(pos) | kPos;
    data_[size_++] =
        reinterpret_cast<uintptr_t>(label) | (repositions ? kLabelRepositions : kLabel);
  }
  // The newest entry, which is never a gap.
  void pop() { size_ -= (data_[size_ - 1] & 3) == 3 ? 2 : 1; }
  // Back to n words.
  void truncate(std::size_t n) { size_ = n; }
  std::size_t size() const { return size_; }

  // The entry whose last word is at i (not a gap), and where the entry below it ends.
  Entry entryAt(std::size_t i) const;
  std::size_t below(std::size_t i) const { return i - ((data_[i] & 3) == 3 ? 2 : 1); }
  // The words of the entry that begins at word i.
  std::size_t entryWordsAt(std::size_t i) const { return (data_[i] & 7) == kPos ? 2 : 1; }
  // The last word of the newest repositioning entry at or above word from, or npos.
  std::size_t newestRepositioning(std::size_t from) const;
  static constexpr std::size_t npos = ~std::size_t{0};
  // How many entries traces count (the gaps' included).
  std::size_t logicalSize() const;

  // Makes the run of tail calls whose first word is at from short again when it has grown long
  // (see the file comment). Only the newest run may be compacted: nothing that remembers a word
  // index above from may outlive the call.
  void compactRun(std::size_t from) {
    if (size_ - from > kCompactAbove) [[unlikely]]
      compact(from);
  }

  // Gives back the pages of a deep run's entries, well above the current depth.
  void releaseUnused();
  // Empties the stack and gives back all its memory: before its thread ends, which frees
  // nothing.
  void releaseAll();

 private:
  static constexpr uintptr_t kSite = 1, kSiteRepositions = 5;    // a one-word entry
  static constexpr uintptr_t kPos = 2;                           // a two-word entry's first
  static constexpr uintptr_t kLabel = 3, kLabelRepositions = 7;  // and last word
  static constexpr uintptr_t kGap = 4;                           // the count above the bits
  static bool isGap(uintptr_t w) { return (w & 7) == kGap; }
  static std::size_t gapCount(uintptr_t w) { return w >> 3; }
  // A run is compacted once it holds this many words; what remains is about a third.
  static constexpr std::size_t kCompactAbove = 6 * kTraceKeep;
  void grow();
  bool claimRegion();
  void compact(std::size_t from);
  uintptr_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace detail {
extern thread_local constinit CallStack tCallStack;
}
inline CallStack& CallStack::current() { return detail::tCallStack; }

#ifdef VELMOR_STEP_LIMIT
// Builds for fuzzing bound the number of calls a program may make (an option of that build
// only, not of the language); both evaluators count the same calls.
void countStep(const LexPosition_t* pos);
void resetSteps();
#endif

// Raises Interrupted when the flag is still set (it is taken down once).
[[gnu::cold]] void raiseIfInterrupted(const LexPosition_t* pos);

// What every call does before it pushes its entry, in this order: the bound on the entries, the
// native stack, the interrupt flag.
inline void enterCall(const LexPosition_t* pos) {
#ifdef VELMOR_STEP_LIMIT
  countStep(pos);
#endif
  if (CallStack::current().size() >= CallStack::kMaxEntries) [[unlikely]]
    failStackOverflow(pos);
  checkStack(pos);
  if (gInterrupted.load(std::memory_order_relaxed)) [[unlikely]]
    raiseIfInterrupted(pos);
}
// The same, then the call's entry pushed (the entry of a site).
[[gnu::always_inline]] inline void enterCall(CallStack& cs, const EntrySite* site,
                                             bool repositions = false) {
#ifdef VELMOR_STEP_LIMIT
  countStep(site->pos);
#endif
  if (cs.size() >= CallStack::kMaxEntries) [[unlikely]]
    failStackOverflow(site->pos);
  checkStack(site->pos);
  if (gInterrupted.load(std::memory_order_relaxed)) [[unlikely]]
    raiseIfInterrupted(site->pos);
  cs.push(site, repositions);
}

// Enters a call and pushes its entry for the lifetime of the guard, however the scope is left.
// Leaving the scope restores the depth the stack had before the push, also when entries above
// were left behind by frames that an error unwound without popping them.
class PushCallStack {
 public:
  PushCallStack(const LexPosition_t* pos, Symbol* label, bool repositions = false)
      : stack_(CallStack::current()), depth_(stack_.size()) {
    enterCall(pos);
    stack_.push(pos, label, repositions);
  }
  explicit PushCallStack(const EntrySite* site)
      : stack_(CallStack::current()), depth_(stack_.size()) {
    enterCall(stack_, site);
  }
  ~PushCallStack() { stack_.truncate(depth_); }
  PushCallStack(const PushCallStack&) = delete;
  PushCallStack& operator=(const PushCallStack&) = delete;
  std::size_t depth() const { return depth_; }

 private:
  CallStack& stack_;
  std::size_t depth_;
};

namespace detail {
extern thread_local constinit int tUnseenFailures;
}

// While one of these lives, every failure raised on this thread is known to be swallowed
// unseen, so its report (the message with the whole trace) is not composed.
class UnseenFailures {
 public:
  UnseenFailures() { ++detail::tUnseenFailures; }
  ~UnseenFailures() { --detail::tUnseenFailures; }
  UnseenFailures(const UnseenFailures&) = delete;
  UnseenFailures& operator=(const UnseenFailures&) = delete;
};

// Raises again at pos, from depth, an error that was raised without a position: the call stack
// is first brought back to depth (the entries up to and including the one that repositions).
[[noreturn]] void reposition(const UnpositionedRuntimeException& e, const LexPosition_t* pos,
                             std::size_t depth);

}  // namespace velmor
