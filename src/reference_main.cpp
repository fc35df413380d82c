// The entry of velmor-reference, built for tests and measurement only: the same interpreter,
// every layer run by the strategies alone, as the rules state them.
#include "velmor/repl.hpp"

int main(int argc, char** argv) {
  return velmor::processMain(argc, argv, velmor::Evaluator::Engine::Reference);
}
