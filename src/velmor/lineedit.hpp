// Line editing for an interactive terminal: libedit with in-memory history and completion.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor {

class LineEditor {
 public:
  // names gives the words that Tab completes (asked afresh at each completion). nullptr when
  // the library cannot be loaded: the input is then read as plain lines.
  static std::unique_ptr<LineEditor> open(std::function<std::vector<std::string>()> names);
  // Shows the prompt and reads one line, giving it back with its line feed. nullopt when the
  // input ends (Ctrl-D on an empty line) or a signal interrupted the reading.
  std::optional<std::string> readLine(const char* prompt);
  // Adds one input to the history: all its lines, recalled together by Up.
  void remember(std::string_view input);

 private:
  explicit LineEditor(std::function<std::vector<std::string>()> names);
};

}  // namespace velmor
