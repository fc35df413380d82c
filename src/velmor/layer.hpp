// Layer identifiers: the five system layers and the test for user-defined ones.
#pragma once

#include "velmor/_common.hpp"

namespace velmor::layers {

// Each a plain load in line. The symbols are defined beside the initialiser that interns
// them, which runs before the static initialisers of every other part of the program, so no
// use can find them unset and every program that uses one links that initialiser.
#define VELMOR_LAYER(fn)     \
  extern Symbol* fn##Symbol; \
  [[gnu::always_inline]] inline Symbol* fn() { return fn##Symbol; }
VELMOR_LAYER(value)     // "@value"
VELMOR_LAYER(macro)     // "@macro"
VELMOR_LAYER(rawmacro)  // "(rawmacro)"
VELMOR_LAYER(lift)      // "(lift)"
VELMOR_LAYER(noop)      // "(noop)"
VELMOR_LAYER(empty)     // "": the layer of a binding that names none
#undef VELMOR_LAYER

bool isUserLayer(const Symbol* layer);

}  // namespace velmor::layers
