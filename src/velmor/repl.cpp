// Command line, file running and the read-evaluate-print loop.
#include "velmor/repl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "velmor/exec.hpp"
#include "velmor/parse.hpp"
#include "velmor/runtime.hpp"
#include "velmor/valueconv.hpp"
#include "velmor/vocabulary.hpp"

namespace velmor {

namespace {
// Zeroes the native stack below the caller: what the failed computation's frames left there
// would otherwise look like references to its garbage when the collector scans.
[[gnu::noinline]] void clearStackBelow() {
  volatile char area[1 << 18];
  std::memset(const_cast<char*>(area), 0, sizeof area);
}

// How running out of memory is reported: like every other failure of a computation.
RuntimeException outOfMemoryFailure() {
  return RuntimeException(nullptr, kMsgOutOfMemory, __FILE__, __LINE__);
}
}  // namespace

std::string LineReader::readLine() {
  // Only what a read added is searched for the end of the line, so a long line is read in
  // time proportional to its length.
  std::size_t from = start_;
  for (;;) {
    std::size_t nl = buffer_.find('\n', from);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl + 1 - start_);
      start_ = nl + 1;
      return line;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    from = buffer_.size();
    char chunk[1 << 16];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard input set non-blocking: wait until there is something to read.
      pollfd p = {STDIN_FILENO, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) {
      atEnd_ = true;
      std::string rest = buffer_;
      buffer_.clear();
      return rest;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

REPL::REPL(const std::vector<std::string>& arguments, Evaluator::Engine engine)
    : evaluator_(new (NoGC) Evaluator(engine)) {
  GcVector<Value*> args;
  for (const std::string& a : arguments) args.push_back(StrValue::make(a));
  evaluator_->globals()->set(sym("argv"), layers::value(), Table::consList(args));
  installPrimitives(*evaluator_);
}

void REPL::greet() {
  Output& out = Output::standard();
  out.write(format(kFmtGreeting, {"0", "1", "0"}));
  out.write("\n");
  out.flush();
}

namespace {
std::string readWholeFile(const std::string& name) {
  auto fail = [&](int err) {
    VELMOR_FAIL(RuntimeException, nullptr, format(kFmtCannotRead, {name, std::strerror(err)}));
  };
  // Opening a FIFO waits for its writer: a Ctrl-C then interrupts the run like any other.
  int fd;
  while ((fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    raiseIfInterrupted(nullptr);
  }
  if (fd < 0) fail(errno);
  std::string text;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      if (gInterrupted.load()) ::close(fd);
      raiseIfInterrupted(nullptr);
      continue;
    }
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail(err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The position of the byte at offset, counting lines and code points as the reader does.
const LexPosition_t* positionOf(std::string_view text, std::size_t offset, Symbol* file,
                                int32_t firstLine) {
  int32_t line = firstLine, col = 1;
  std::size_t i = 0;
  while (i < offset) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      ++line;
      col = 1;
      i += (c == '\r' && i + 1 < offset && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    char32_t cp;
    int n = c < 0x80 ? 1 : tricks::utf8::decode(text.data() + i, text.data() + offset, cp);
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
    ++col;
  }
  return make<LexPosition_t>(file, line, col);
}

// Text that is not valid UTF-8 is reported at its first bad byte, counted as the reader
// counts lines and columns from the line the text starts at.
void checkUtf8(std::string_view text, std::string_view name, int32_t firstLine) {
  if (auto bad = tricks::utf8::firstInvalid(text)) {
    VELMOR_FAIL(ParseException, positionOf(text, *bad, sym(name), firstLine), kMsgInvalidUtf8);
  }
}
}  // namespace

void REPL::runFile(const std::string& name) {
  std::string text = readWholeFile(name);
  // A byte-order mark that an editor wrote at the start is not part of the program: the
  // character after it is line 1, column 1.
  std::string_view program = text;
  if (program.starts_with("\xEF\xBB\xBF")) program.remove_prefix(3);
  checkUtf8(program, name, 1);
  AST* tree = parseText(program, name, 1);
  evaluator_->evaluate(tree);
}

void REPL::runLoop() {
  while (interactOnce()) {
  }
}

void REPL::useLineEditor() {
  editor_ = LineEditor::open([this] { return completionWords(); });
}

std::vector<std::string> REPL::completionWords() const {
  std::vector<std::string> words;
  // Each name once (a global may be bound in several layers), in time linear in their number;
  // the views are of the keywords' literals and of the names' symbols, which never move.
  std::unordered_set<std::string_view> seen;
  for (const WordDoc& k : kKeywords) {
    words.emplace_back(k.name);
    seen.insert(k.name);
  }
  const Table* g = evaluator_->globals();
  for (uint32_t i = 0; i < g->ownCount(); ++i) {
    std::string_view name = g->ownEntry(i).name->view();
    if (seen.insert(name).second) words.emplace_back(name);
  }
  return words;
}

bool REPL::interactOnce() {
  Output& out = Output::standard();
  std::string line;
  if (editor_ && !recalled_.empty()) {
    // The next line of a recalled entry, read as if typed again.
    line = std::move(recalled_.front());
    recalled_.pop_front();
    if (line.starts_with("exit") || line.starts_with("quit")) return false;
  } else if (editor_) {
    out.flush();
    std::optional<std::string> read = editor_->readLine(std::string(kPrompt).c_str());
    if (!read) {
      if (!gInterrupted.exchange(false)) {
        // Ctrl-D or the end of input: the shell's prompt goes on a line of its own.
        if (isatty(STDOUT_FILENO)) out.write("\n");
        return false;
      }
      // Ctrl-C at the prompt drops the line being typed and any pending continuation input.
      inputBuffer_.clear();
      entry_.clear();
      startLine_ = lineCount_;
      out.write("\n");
      return true;
    }
    line = std::move(*read);
    // A recalled entry of several lines comes back as one: its lines are read one by one.
    if (std::size_t nl = line.find('\n'); nl + 1 < line.size()) {
      for (std::size_t from = nl + 1; from < line.size();) {
        std::size_t end = line.find('\n', from);
        recalled_.push_back(line.substr(from, end + 1 - from));
        from = end + 1;
      }
      line.resize(nl + 1);
    }
    if (line.starts_with("exit") || line.starts_with("quit")) return false;
  } else {
    out.write(kPrompt);
    out.flush();
    line = input_.readLine();
    if (line.starts_with("exit") || line.starts_with("quit")) return false;
    if (input_.atEnd()) {
      // On a terminal (read without the line editor) the shell's prompt goes on a line of its
      // own; from a pipe or a file nothing more is printed.
      if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) out.write("\n");
      return false;
    }
  }
  std::size_t depth = CallStack::current().size();
  if (editor_) entry_ += line;
  // A complete input, evaluated or failed, is one history entry.
  struct Remember {
    REPL& repl;
    ~Remember() {
      if (repl.editor_ && repl.inputBuffer_.empty()) {
        repl.editor_->remember(repl.entry_);
        repl.entry_.clear();
      }
    }
  } remember{*this};
  try {
    if (tryRun(line)) {
      std::string text;
      writeValueText(text, lastResult_);
      text += '\n';
      out.write(text);
    }
  } catch (const Exception& e) {
    CallStack::current().truncate(depth);  // entries of the unwound calls
    out.write(e.text());
    out.write("\n");
  } catch (const std::bad_alloc&) {
    CallStack::current().truncate(depth);
    out.write(outOfMemoryFailure().text());
    out.write("\n");
    // What the failed computation made is garbage now: the next input starts with it freed.
    clearStackBelow();
    GC_gcollect();
  }
  tricks::releaseUnusedStack();
  Executor::releaseUnused();
  CallStack::current().releaseUnused();
  return true;
}

bool REPL::tryRun(const std::string& line) {
  inputBuffer_ += line;
  ++lineCount_;
  try {
    checkUtf8(inputBuffer_, "<REPL>", startLine_);
    AST* tree = parseText(inputBuffer_, "<REPL>", startLine_);
    gInterrupted.store(false);  // a Ctrl-C that came after the last computation ended
    lastResult_ = evaluator_->evaluate(tree);
  } catch (const UnexpectedEOF&) {
    return false;
  } catch (...) {
    inputBuffer_.clear();
    startLine_ = lineCount_;
    throw;
  }
  inputBuffer_.clear();
  startLine_ = lineCount_;
  return true;
}

namespace {
std::atomic<bool> gScriptRun{false};

void onInterrupt(int) {
  // A second Ctrl-C in a script that does not reach a call in time ends it at once, with what
  // it printed written out.
  if (gScriptRun.load() && gInterrupted.load()) {
    Output::standard().flushFromSignal();
    _exit(130);
  }
  gInterrupted.store(true);
}

// SIGTERM and SIGHUP: what was printed is written out, then the signal, back at its default
// action, ends the process as the shell expects of it.
void onTerminate(int sig) {
  Output::standard().flushFromSignal();
  ::raise(sig);
}

// A signal the parent had ignored stays ignored (nohup, or a shell's background job).
void handle(int sig, void (*handler)(int), int flags) {
  struct sigaction old = {};
  sigaction(sig, nullptr, &old);
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(sig, &sa, nullptr);
}

void installInterruptHandler() {
  Output::standard();  // made before any handler may write it out
  // A Ctrl-C during the text of a huge number stops it between its pieces.
  tricks::BigInt::betweenLongWork = [] { raiseIfInterrupted(nullptr); };
  handle(SIGINT, onInterrupt, 0);  // no SA_RESTART: a Ctrl-C at the prompt ends the read
  handle(SIGTERM, onTerminate, SA_RESETHAND);
  handle(SIGHUP, onTerminate, SA_RESETHAND);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}
}  // namespace

int runMain(const std::vector<std::string>& args, Evaluator::Engine engine) {
  std::vector<std::string> libraries;
  std::string script;
  std::size_t i = 0;
  while (i < args.size() && args[i] == "-l") {
    ++i;
    if (i < args.size()) libraries.push_back(args[i++]);
  }
  if (i < args.size()) script = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  Output& out = Output::standard();
  int status = 0;
  installInterruptHandler();
  {
    REPL repl(rest, engine);
    if (script.empty()) repl.greet();
    if (script.empty() && isatty(STDIN_FILENO)) repl.useLineEditor();
    try {
      gScriptRun.store(true);
      for (const std::string& lib : libraries) repl.runFile(lib);
      if (script.empty()) {
        gScriptRun.store(false);
        repl.runLoop();
      } else {
        repl.runFile(script);
      }
    } catch (const Interrupted&) {
      status = 130;  // Ctrl-C ends a script run quietly, as interrupted programs do
    } catch (const Exception& e) {
      out.write(e.text());
      out.write("\n");
      status = 1;
    } catch (const std::bad_alloc&) {
      CallStack::current().truncate(0);
      out.write(outOfMemoryFailure().text());
      out.write("\n");
      status = 1;
    }
  }
  out.flush();
  // An interrupt that came after the last call of a script (in a long built-in, say) still
  // makes the run an interrupted one.
  if (status == 0 && !script.empty() && gInterrupted.load()) status = 130;
  return status;
}

int processMain(int argc, char** argv, Evaluator::Engine engine) {
  tricks::initMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Ctrl-C must land on the interpreter's thread, which unblocks it for itself.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // This thread holds nothing collected: the interpreter's state lives on its own thread.
  return tricks::runOnBigStack([&] { return runMain(args, engine); }, tricks::Caller::Parked);
}

}  // namespace velmor
