// libFuzzer target: whole programs evaluated as the interpreter runs a script file.
#include <new>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "velmor/eval.hpp"
#include "velmor/layer.hpp"
#include "velmor/parse.hpp"
#include "velmor/runtime.hpp"
#include "velmor/valueconv.hpp"

namespace {

bool evalJob(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tricks::utf8::firstInvalid(text)) return false;  // rejected before parsing, as in a file
  bool outOfMemory = false;
  velmor::Evaluator* ev = nullptr;
  try {
    ev = new (NoGC) velmor::Evaluator();
    ev->globals()->set(velmor::sym("argv"), velmor::layers::value(),
                       velmor::Table::consList(velmor::GcVector<velmor::Value*>()));
    velmor::installPrimitives(*ev);
    velmor::AST* tree = velmor::parseText(text, "fuzz.vel", 1);
    velmor::Value* result = ev->evaluate(tree);
    std::string shown;
    velmor::writeValueText(shown, result);
  } catch (const velmor::Exception& e) {
    std::string shown = e.text();  // composing the report must work too
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  velmor::CallStack::current().truncate(0);
  velmor::resetForNextProgram();
  velmor::Output::standard().flush();
  if (ev) {
    // The evaluator keeps its global table alive: free it, and the strategies it made.
    delete ev->valueStrategy();
    delete ev->rawStrategy();
    delete ev->strategyFor(velmor::layers::macro());
    ev->~Evaluator();
    GC_FREE(ev);
  }
  // Once the heap could not grow, the collector answers later requests that need more room
  // with nothing, without collecting first, until much has been allocated again: without a
  // collection here every later input would run out of memory at once.
  if (outOfMemory) GC_gcollect();
  return outOfMemory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Never destroyed: the worker may still wait on it while the process exits.
  static auto* runner = new fuzzharness::Runner(evalJob);
  runner->run(data, size);
  return 0;
}
