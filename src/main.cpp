// The entry of velmor: programs run with the executor.
#include "velmor/repl.hpp"

int main(int argc, char** argv) {
  return velmor::processMain(argc, argv, velmor::Evaluator::Engine::Executor);
}
