// The libedit binding: history, completion, and the readline call itself.
#include "velmor/lineedit.hpp"

#include <dlfcn.h>
#include <editline/readline.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace velmor {

namespace {
// libedit and the libraries it pulls in are loaded only when a REPL starts on a terminal: a
// script starts without them (they were a quarter of the start-up time). The name is the
// library's ABI version, the one its readline interface is declared for.
constexpr const char* kLibrary = "libedit.so.2";

// What the binding uses of the library, found by name once it is loaded.
struct Edit {
  decltype(&::readline) readline = nullptr;
  decltype(&::add_history) addHistory = nullptr;
  decltype(&::using_history) usingHistory = nullptr;
  decltype(&::rl_completion_matches) completionMatches = nullptr;
  decltype(&::rl_attempted_completion_over) attemptedCompletionOver = nullptr;
  decltype(&::rl_attempted_completion_function) attemptedCompletionFunction = nullptr;
  decltype(&::rl_basic_word_break_characters) basicWordBreakCharacters = nullptr;
};
Edit gEdit;

template <class T>
bool find(void* lib, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(lib, name));
  return out != nullptr;
}

bool loadEdit() {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  Edit e;
  if (find(lib, "readline", e.readline) && find(lib, "add_history", e.addHistory) &&
      find(lib, "using_history", e.usingHistory) &&
      find(lib, "rl_completion_matches", e.completionMatches) &&
      find(lib, "rl_attempted_completion_over", e.attemptedCompletionOver) &&
      find(lib, "rl_attempted_completion_function", e.attemptedCompletionFunction) &&
      find(lib, "rl_basic_word_break_characters", e.basicWordBreakCharacters)) {
    gEdit = e;
    return true;
  }
  dlclose(lib);
  return false;
}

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
  *gEdit.attemptedCompletionOver = 1;  // never fall back to file names
  return gEdit.completionMatches(text, generate);
}
}  // namespace

std::unique_ptr<LineEditor> LineEditor::open(std::function<std::vector<std::string>()> names) {
  if (!gEdit.readline && !loadEdit()) return nullptr;
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(names)));
}

LineEditor::LineEditor(std::function<std::vector<std::string>()> names) {
  // Without a locale, libedit drops non-ASCII input.
  std::setlocale(LC_CTYPE, "");
  gNames = new std::function<std::vector<std::string>()>(std::move(names));
  gEdit.usingHistory();
  *gEdit.attemptedCompletionFunction = complete;
  // Words end at blanks and at the language's special characters, not inside operator names.
  *gEdit.basicWordBreakCharacters = " \t\n\"(){}[];,@";
}

std::optional<std::string> LineEditor::readLine(const char* prompt) {
  char* raw = gEdit.readline(prompt);
  if (!raw) return std::nullopt;
  std::string line(raw);
  std::free(raw);
  line += '\n';  // readline strips the terminator
  return line;
}

void LineEditor::remember(std::string_view input) {
  while (!input.empty() && input.back() == '\n') input.remove_suffix(1);
  if (!input.empty()) gEdit.addHistory(std::string(input).c_str());
}

}  // namespace velmor
