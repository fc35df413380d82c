// libFuzzer target: whole programs evaluated as the interpreter runs a script file, once with
// the executor and once with the reference evaluator; what they print must agree.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "velmor/eval.hpp"
#include "velmor/fresh.hpp"
#include "velmor/layer.hpp"
#include "velmor/memo.hpp"
#include "velmor/parse.hpp"
#include "velmor/runtime.hpp"
#include "velmor/valueconv.hpp"

namespace {

struct Outcome {
  std::string text;  // what the program printed, then its result or its failure
  bool outOfMemory = false;
};

Outcome runWith(velmor::Evaluator::Engine engine, std::string_view text) {
  using namespace velmor;
  Outcome out;
  resetFreshNames();
  resetSteps();
  memo::reset();
  Output::standard().captureInto(&out.text);
  Evaluator* ev = nullptr;
  try {
    ev = new (NoGC) Evaluator(engine);
    ev->globals()->set(sym("argv"), layers::value(), Table::consList(GcVector<Value*>()));
    installPrimitives(*ev);
    AST* tree = parseText(text, "fuzz.vel", 1);
    Value* result = ev->evaluate(tree);
    out.text += "= ";
    writeValueText(out.text, result);
  } catch (const Exception& e) {
    out.text += e.text();  // composing the report must work too
  } catch (const std::bad_alloc&) {
    out.outOfMemory = true;
  }
  Output::standard().captureInto(nullptr);
  CallStack::current().truncate(0);
  if (ev) {
    // The evaluator keeps its global table alive: free it, and the strategies it made.
    ev->~Evaluator();
    GC_FREE(ev);
  }
  return out;
}

// Only the raising code's file and line, and the identities that function values print,
// differ between the two evaluators' reports.
std::string normalised(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto skipHex = [&](std::size_t j) {
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      return j;
    };
    if (s.compare(i, 10, "(function:") == 0) {
      std::size_t j = skipHex(i + 10);
      if (j < s.size() && s[j] == ':') j = skipHex(j + 1);
      out += "(function:X:X)";
      i = j + 1;
      continue;
    }
    if (s.compare(i, 8, "(native:") == 0) {
      out += "(native:X)";
      i = skipHex(i + 8) + 1;
      continue;
    }
    if (s[i] == '@' && i > 0 && std::isalpha(static_cast<unsigned char>(s[i - 1]))) {
      std::size_t close = s.find("): ", i);
      std::size_t space = s.find_first_of(" \n", i);
      if (close != std::string::npos && close < space) {
        out += "@FILE(LINE): ";
        i = close + 3;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

bool evalJob(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tricks::utf8::firstInvalid(text)) return false;  // rejected before parsing, as in a file
  velmor::gOrderedByAddress = false;
  Outcome fast = runWith(velmor::Evaluator::Engine::Executor, text);
  Outcome reference = runWith(velmor::Evaluator::Engine::Reference, text);
  const bool outOfMemory = fast.outOfMemory || reference.outOfMemory;
  // The two run out of native stack or memory at different points, and closures order by
  // their addresses; everything else agrees.
  const auto limited = [](const std::string& t) {
    return t.find(velmor::kMsgStackOverflow) != std::string::npos;
  };
  if (!outOfMemory && !limited(fast.text) && !limited(reference.text) &&
      !velmor::gOrderedByAddress) {
    std::string a = normalised(fast.text), b = normalised(reference.text);
    if (a != b) {
      std::fprintf(stderr,
                   "fuzz_eval: the evaluators disagree\n-- executor:\n%s\n-- reference:\n%s\n",
                   a.substr(0, 4000).c_str(), b.substr(0, 4000).c_str());
      std::abort();
    }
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
