// The compiler: syntax trees to register code, once per node and layer.
#pragma once

#include "velmor/code.hpp"

namespace velmor {

// The body of fn (plain parameters) for calls evaluated in layer: the arguments arrive in
// registers 0 to n-1 and the unit's root table is the function's definition table.
const Code* compileBody(const Fun* fn, Symbol* layer);
inline const Code* bodyUnit(const Fun* fn, Symbol* layer) {
  if (layer == layers::value() && fn->valueBody) [[likely]]
    return fn->valueBody;
  return compileBody(fn, layer);
}
// n evaluated in layer from a table given at run time (the unit's root), as dispatch does.
// inlineBodies: the branches of the built-in "if" and functions called by name where they are
// bound are compiled in line; only when no name of n can see a macro binding.
const Code* exprUnit(const AST* n, Symbol* layer, bool inlineBodies);
// Whether the chain of bindings starting at n binds a name in "@macro" (what follows such a
// binding in a body is expanded with it in view).
bool chainBindsMacro(const AST* n);

}  // namespace velmor
