// Source positions, the failure family with its composed messages, and the call stack.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>

#include "velmor/_common.hpp"

namespace velmor {

class LexPosition_t final : public Structural<LexPosition_t> {
 public:
  static constexpr std::string_view kSimpleName = "LexPosition_t";
  static constexpr std::string_view kQualifiedName = "velmor.failure.LexPosition_t";

  LexPosition_t(Symbol* file, int32_t line, int32_t col)
      : filename(file), lineno(line), column(col) {}
  auto fields() const { return std::tie(filename, lineno, column); }
  void writeText(std::string& out) const override;  // "%s:%d:%d"

  Symbol* filename;
  int32_t lineno;
  int32_t column;
};

// A new "EOF":0:0 position each time it is asked for.
const LexPosition_t* endOfInputPosition();
// The one "<nowhere>":0:0 position.
const LexPosition_t* nowherePosition();

// The common exception base: message, the raising code's file and line, and a chained cause
// (always empty in this system).
class Exception : public std::exception {
 public:
  Exception(std::string msg, const char* file, int line)
      : message_(std::move(msg)), file_(file), line_(line) {}
  virtual std::string_view qualifiedName() const { return "velmor.failure.Exception"; }
  const std::string& message() const { return message_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // Qualified class name, "@", file, "(", line, "): " and the message.
  std::string text() const;

 protected:
  std::string message_;
  const char* file_;
  int line_;
};

// What the four failure classes share: a position (may be empty), kept by value because
// exceptions in flight are invisible to the collector.
class PositionedFailure : public Exception {
 public:
  PositionedFailure(const LexPosition_t* pos, std::string_view msg, const char* file, int line);
  const std::optional<LexPosition_t>& pos() const { return pos_; }
  bool hasPos() const { return pos_.has_value(); }

 protected:
  // Composes the report even where failures go unseen (an interruption always reaches the
  // user).
  void composeAlways(const LexPosition_t* pos, std::string_view msg);

 private:
  std::optional<LexPosition_t> pos_;
};

class UnexpectedEOF final : public PositionedFailure {
 public:
  using PositionedFailure::PositionedFailure;
  std::string_view qualifiedName() const override { return "velmor.failure.UnexpectedEOF"; }
};

class LexException final : public PositionedFailure {
 public:
  using PositionedFailure::PositionedFailure;
  std::string_view qualifiedName() const override { return "velmor.failure.LexException"; }
};

class ParseException final : public PositionedFailure {
 public:
  using PositionedFailure::PositionedFailure;
  std::string_view qualifiedName() const override { return "velmor.failure.ParseException"; }
};

class RuntimeException : public PositionedFailure {
 public:
  using PositionedFailure::PositionedFailure;
  RuntimeException(std::string_view msg, const char* file, int line)
      : PositionedFailure(nullptr, msg, file, line) {}
  std::string_view qualifiedName() const override { return "velmor.failure.RuntimeException"; }
};

// A RuntimeException raised without position is always of this type, so that the few places
// that re-position such errors catch only them and every other error unwinds past untouched.
class UnpositionedRuntimeException final : public RuntimeException {
 public:
  UnpositionedRuntimeException(std::string_view msg, const char* file, int line)
      : RuntimeException(nullptr, msg, file, line) {}
};

template <class Failure>
[[noreturn]] void raise(const LexPosition_t* pos, std::string_view msg, const char* file,
                        int line) {
  throw Failure(pos, msg, file, line);
}
template <>
[[noreturn]] inline void raise<RuntimeException>(const LexPosition_t* pos, std::string_view msg,
                                                 const char* file, int line) {
  if (!pos) throw UnpositionedRuntimeException(msg, file, line);
  throw RuntimeException(pos, msg, file, line);
}

// Raises a failure recording the raising code's own file and line.
#define VELMOR_FAIL(Class, pos, msg) \
  ::velmor::raise<::velmor::Class>((pos), (msg), __FILE__, __LINE__)

// Fills each "%s" and "%d" of fmt, in order, with the next argument.
std::string format(std::string_view fmt, std::initializer_list<std::string_view> args);

// ---- the interpreter's call stack --------------------------------------------------------

struct CallStackEntry {
  const LexPosition_t* pos;  // may be empty
  uintptr_t tagged;          // the label; bit 0 marks the call of a native that re-positions
  Symbol* label() const { return reinterpret_cast<Symbol*>(tagged & ~uintptr_t{1}); }
  bool repositions() const { return tagged & 1; }
};

// Per-thread stack of entries; the buffer is a collector root so the positions stay alive.
class CallStack {
 public:
  static CallStack& current();
  constexpr CallStack() = default;
  void push(const LexPosition_t* pos, Symbol* label, bool repositions = false) {
    if (size_ == capacity_) grow();
    data_[size_++] = {pos, reinterpret_cast<uintptr_t>(label) | uintptr_t{repositions}};
  }
  void pop() { --size_; }
  void truncate(std::size_t n) { size_ = n; }
  std::size_t size() const { return size_; }
  const CallStackEntry& at(std::size_t i) const { return data_[i]; }
  // Gives back the pages of a deep run's entries, well above the current depth.
  void releaseUnused();
  // Empties the stack and gives back all its memory: before its thread ends, which frees
  // nothing.
  void releaseAll();

 private:
  void grow();
  bool claimRegion();
  CallStackEntry* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace detail {
extern thread_local constinit CallStack tCallStack;
}
inline CallStack& CallStack::current() { return detail::tCallStack; }

// Pushes one entry for the lifetime of the guard, however the scope is left.
// Leaving the scope restores the depth the stack had before the push, also when entries above
// were left behind by frames that an error unwound without popping them.
class PushCallStack {
 public:
  PushCallStack(const LexPosition_t* pos, Symbol* label)
      : stack_(CallStack::current()), depth_(stack_.size()) {
    stack_.push(pos, label);
  }
  ~PushCallStack() { stack_.truncate(depth_); }
  PushCallStack(const PushCallStack&) = delete;
  PushCallStack& operator=(const PushCallStack&) = delete;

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

// Traces longer than this show their innermost and outermost entries and say how many were
// left out, so a runaway recursion gives a readable report.
inline constexpr std::size_t kTraceKeep = 50;

// The position head "\n[pos] msg" (or "\n[??] msg") followed by the current call stack,
// innermost first.
std::string composeMessage(const LexPosition_t* pos, std::string_view msg);

}  // namespace velmor
