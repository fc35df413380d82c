// The entry of velmor-lsp, the language server: the protocol on standard input and output.
#include <signal.h>

#include <cstdio>
#include <string_view>

#include "lsp/server.hpp"
#include "tricks/gc.hpp"
#include "tricks/stack.hpp"

namespace {
constexpr std::size_t kParseStackBytes = std::size_t{256} << 20;
constexpr std::string_view kUsage =
    "usage: velmor-lsp [--stdio]\n"
    "The Velmor language server: speaks the Language Server Protocol on standard input and\n"
    "standard output. Editors start it; see velmor-lsp(1).\n";
}  // namespace

int main(int argc, char** argv) {
  tricks::initMemory();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--stdio") continue;  // what many clients pass; standard streams are all it uses
    if (arg == "--version") {
      std::fputs("velmor-lsp 0.1.0\n", stdout);
      return 0;
    }
    std::fputs(kUsage.data(), arg == "--help" ? stdout : stderr);
    return arg == "--help" ? 0 : 2;
  }
  // A client that goes away shows as a failed write, answered by stopping.
  signal(SIGPIPE, SIG_IGN);
  // The parser recurses once per level of nesting, so it runs on a big stack as in velmor,
  // but a smaller one: text nested deeper than any program (hundreds of thousands of levels)
  // is reported as nesting too deeply within a second, rather than after the minutes and
  // gigabytes that velmor's stack allows it.
  return tricks::runOnBigStack(
      [] {
        velmor::lsp::Transport transport(0, 1);
        return velmor::lsp::Server(transport).run();
      },
      tricks::Caller::Scanned, kParseStackBytes);
}
