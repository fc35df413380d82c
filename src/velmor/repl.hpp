// The command line's REPL object: library and script files, and the interactive loop.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "velmor/eval.hpp"
#include "velmor/lineedit.hpp"

namespace velmor {

inline constexpr std::string_view kFmtGreeting = "Welcome to Velmor %d.%d.%d";
inline constexpr std::string_view kPrompt = ">> ";
inline constexpr std::string_view kFmtCannotRead = "cannot read %s: %s";
inline constexpr std::string_view kMsgOutOfMemory = "out of memory";

// Reads standard input one line at a time, keeping the line terminator.
class LineReader {
 public:
  // The next line with its terminator; at the end of input, what is left (possibly nothing).
  std::string readLine();
  // True once a read has run into the end of the input.
  bool atEnd() const { return atEnd_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool atEnd_ = false;
};

class REPL {
 public:
  REPL(const std::vector<std::string>& arguments, Evaluator::Engine engine);
  virtual ~REPL() = default;

  virtual void greet();
  // Runs a whole file; every error propagates to the caller.
  virtual void runFile(const std::string& name);
  virtual void runLoop();
  // One interaction; false when the loop should end.
  virtual bool interactOnce();
  // Whether the buffer with this line appended formed a complete input, which was evaluated.
  bool tryRun(const std::string& line);

  Evaluator& evaluator() { return *evaluator_; }
  // Reads interactive input through the line editor from now on (standard input is a
  // terminal).
  void useLineEditor();

 private:
  std::optional<std::string> readInteractive(bool& interrupted);
  std::vector<std::string> completionWords() const;

  Evaluator* evaluator_;
  std::string inputBuffer_;
  Value* lastResult_ = nullptr;
  int32_t startLine_ = 1;
  int32_t lineCount_ = 1;
  LineReader input_;
  std::unique_ptr<LineEditor> editor_;
  // With the line editor: the lines of the input being typed, one history entry once the
  // input is complete; and the lines still to read of a recalled entry of several lines,
  // read one by one as if typed again.
  std::string entry_;
  std::deque<std::string> recalled_;
};

// The whole program: splits the command line, runs the files or the loop, returns the status.
// velmor runs programs with the executor; the test-only velmor-reference with the strategies
// alone.
int runMain(const std::vector<std::string>& args,
            Evaluator::Engine engine = Evaluator::Engine::Executor);
// The whole process: starts the collector first, then runs runMain on the big evaluation
// stack.
int processMain(int argc, char** argv, Evaluator::Engine engine);

}  // namespace velmor
