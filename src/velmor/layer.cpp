// The system layer symbols.
#include "velmor/layer.hpp"

namespace velmor::layers {

#define VELMOR_LAYER(fn, text)         \
  Symbol* fn() {                       \
    static Symbol* s = sym(text);      \
    return s;                          \
  }
VELMOR_LAYER(value, "@value")
VELMOR_LAYER(macro, "@macro")
VELMOR_LAYER(rawmacro, "(rawmacro)")
VELMOR_LAYER(lift, "(lift)")
VELMOR_LAYER(noop, "(noop)")
VELMOR_LAYER(empty, "")
#undef VELMOR_LAYER

bool isUserLayer(const Symbol* l) {
  return l != noop() && l != lift() && l != value() && l != macro() && l != rawmacro();
}

}  // namespace velmor::layers
