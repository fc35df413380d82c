// The entry: starts the collector, then runs the interpreter on the big evaluation stack.
#include <signal.h>

#include <string>
#include <vector>

#include "tricks/gc.hpp"
#include "tricks/stack.hpp"
#include "velmor/repl.hpp"

int main(int argc, char** argv) {
  tricks::initMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Ctrl-C must land on the interpreter's thread, which unblocks it for itself.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // This thread holds nothing collected: the interpreter's state lives on its own thread.
  return tricks::runOnBigStack([&] { return velmor::runMain(args); }, tricks::Caller::Parked);
}
