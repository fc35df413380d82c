// The 27 built-in primitives.
#pragma once

#include "velmor/eval.hpp"
#include "velmor/prims.hpp"

namespace velmor {

inline constexpr std::string_view kMsgInvalidRange = "Invalid distribution range: ";

// The range failure of "rand": deliberately not a RuntimeException, so it is never positioned.
class RangeError final : public Exception {
 public:
  using Exception::Exception;
  std::string_view qualifiedName() const override { return "velmor.runtime.RangeError"; }
};

// Where "print" writes: one buffered stream, flushed before input is read and at exit.
class Output {
 public:
  static Output& standard();
  void write(std::string_view s);
  void flush();
  // True once a write has failed (for example a closed pipe); nothing more is written.
  bool failed() const { return failed_; }
#ifdef VELMOR_STEP_LIMIT
  // Builds for fuzzing keep what a program prints, to compare the evaluators (nullptr: write).
  void captureInto(std::string* text) { capture_ = text; }
#endif

 private:
  Output();
  void writeAll(std::string_view s);
  static constexpr std::size_t kBuffered = std::size_t{1} << 16;
  std::string buffer_;
  bool failed_ = false;
  bool terminal_;  // a terminal sees each line as it is printed
#ifdef VELMOR_STEP_LIMIT
  std::string* capture_ = nullptr;
#endif
};

void installPrimitives(Evaluator& ev);

}  // namespace velmor
