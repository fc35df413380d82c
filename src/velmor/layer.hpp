// Layer identifiers: the five system layers and the test for user-defined ones.
#pragma once

#include "velmor/_common.hpp"

namespace velmor::layers {

// Each a plain load in line; the symbol is interned on first use.
#define VELMOR_LAYER(fn, text)                                                              \
  inline Symbol* fn##Symbol = nullptr;                                                      \
  [[gnu::cold, gnu::noinline]] inline Symbol* fn##Make() { return fn##Symbol = sym(text); } \
  [[gnu::always_inline]] inline Symbol* fn() {                                              \
    Symbol* s = fn##Symbol;                                                                 \
    return s ? s : fn##Make();                                                              \
  }
VELMOR_LAYER(value, "@value")
VELMOR_LAYER(macro, "@macro")
VELMOR_LAYER(rawmacro, "(rawmacro)")
VELMOR_LAYER(lift, "(lift)")
VELMOR_LAYER(noop, "(noop)")
VELMOR_LAYER(empty, "")  // the layer of a binding that names none
#undef VELMOR_LAYER

bool isUserLayer(const Symbol* layer);

}  // namespace velmor::layers
