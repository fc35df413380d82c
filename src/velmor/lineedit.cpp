// The libedit binding: history, completion, and the readline call itself.
#include "velmor/lineedit.hpp"

#include <editline/readline.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace velmor {

namespace {
std::function<std::vector<std::string>()>* gNames = nullptr;
std::vector<std::string> gCandidates;
std::size_t gNext = 0;

char* generate(const char* text, int state) {
  if (state == 0) {
    gCandidates.clear();
    gNext = 0;
    std::string_view prefix(text);
    if (gNames) {
      for (std::string& name : (*gNames)()) {
        if (name.starts_with(prefix)) gCandidates.push_back(std::move(name));
      }
    }
  }
  if (gNext >= gCandidates.size()) return nullptr;
  return strdup(gCandidates[gNext++].c_str());  // readline frees it
}

char** complete(const char* text, int, int) {
  rl_attempted_completion_over = 1;  // never fall back to file names
  return rl_completion_matches(text, generate);
}
}  // namespace

LineEditor::LineEditor(std::function<std::vector<std::string>()> names) {
  // Without a locale, libedit drops non-ASCII input.
  std::setlocale(LC_CTYPE, "");
  gNames = new std::function<std::vector<std::string>()>(std::move(names));
  using_history();
  rl_attempted_completion_function = complete;
  // Words end at blanks and at the language's special characters, not inside operator names.
  rl_basic_word_break_characters = const_cast<char*>(" \t\n\"(){}[];,@");
}

std::optional<std::string> LineEditor::readLine(const char* prompt) {
  char* raw = readline(prompt);
  if (!raw) return std::nullopt;
  std::string line(raw);
  std::free(raw);
  if (!line.empty()) add_history(line.c_str());
  line += '\n';  // readline strips the terminator
  return line;
}

}  // namespace velmor
