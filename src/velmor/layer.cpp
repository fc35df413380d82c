// The system layers' symbols, and telling user-defined layers from them.
#include "velmor/layer.hpp"

namespace velmor::layers {

// The null here is constant initialisation, done before any constructor runs, so it cannot
// overwrite what interned stores.
Symbol* valueSymbol = nullptr;
Symbol* macroSymbol = nullptr;
Symbol* rawmacroSymbol = nullptr;
Symbol* liftSymbol = nullptr;
Symbol* noopSymbol = nullptr;
Symbol* emptySymbol = nullptr;

namespace {
// Priority 101 is the earliest not reserved for the implementation, so sym must work before
// ordinary static objects are constructed.
struct Interned {
  Interned() {
    valueSymbol = sym("@value");
    macroSymbol = sym("@macro");
    rawmacroSymbol = sym("(rawmacro)");
    liftSymbol = sym("(lift)");
    noopSymbol = sym("(noop)");
    emptySymbol = sym("");
  }
} interned __attribute__((init_priority(101)));
}  // namespace

// Compares pointers, not text, so l must be an interned symbol; empty() is not among the five and
// counts as a user layer.
bool isUserLayer(const Symbol* l) {
  return l != noop() && l != lift() && l != value() && l != macro() && l != rawmacro();
}

}  // namespace velmor::layers
