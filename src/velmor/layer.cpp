// Telling user-defined layers from the system layers.
#include "velmor/layer.hpp"

namespace velmor::layers {

bool isUserLayer(const Symbol* l) {
  return l != noop() && l != lift() && l != value() && l != macro() && l != rawmacro();
}

}  // namespace velmor::layers
