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

// Where "print" writes: one buffered stream, flushed before input is read and at exit. A
// signal that ends the process writes out what is buffered first (flushFromSignal), so the
// buffer is a fixed array whose filled size is published only after its bytes are in place.
// A write that fails ends the run at once with status 1 and a line on standard error, the one
// stream that can still say so; a stream set non-blocking is waited for.
class Output {
 public:
  static Output& standard();
  void write(std::string_view s);
  void flush();
  // What is buffered and not yet written, written with write(2) alone: for signal handlers.
  void flushFromSignal();
#ifdef VELMOR_STEP_LIMIT
  // Builds for fuzzing keep what a program prints, to compare the evaluators (nullptr: write).
  void captureInto(std::string* text) { capture_ = text; }
#endif

 private:
  Output();
  void writeAll(std::string_view s, bool fromBuffer);
  static constexpr std::size_t kBuffered = std::size_t{1} << 16;
  char buffer_[kBuffered];
  std::atomic<std::size_t> size_{0};     // bytes of buffer_ in place
  std::atomic<std::size_t> written_{0};  // of those, bytes already written out
  bool terminal_;                        // a terminal sees each line as it is printed
#ifdef VELMOR_STEP_LIMIT
  std::string* capture_ = nullptr;
#endif
};

void installPrimitives(Evaluator& ev);

}  // namespace velmor
