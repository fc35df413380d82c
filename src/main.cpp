// The entry: starts the collector and runs the interpreter on the big stack.
#include <cstdio>

#include "tricks/gc.hpp"
#include "tricks/stack.hpp"

int main() {
  tricks::initMemory();
  return tricks::runOnBigStack([] {
    std::puts("Velmor 0.1.0: the reader, the evaluator and the REPL are not built yet.");
    return 1;
  });
}
