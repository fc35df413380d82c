// Source positions and the failure family with its composed messages.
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

// The position head "\n[pos] msg" (or "\n[??] msg") followed by the current call stack,
// innermost first (see callstack.hpp).
std::string composeMessage(const LexPosition_t* pos, std::string_view msg);

}  // namespace velmor
