// The entry: starts the collector, then runs the interpreter on the big evaluation stack.
#include <string>
#include <vector>

#include "tricks/gc.hpp"
#include "tricks/stack.hpp"
#include "velmor/repl.hpp"

int main(int argc, char** argv) {
  tricks::initMemory();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tricks::runOnBigStack([&] { return velmor::runMain(args); });
}
