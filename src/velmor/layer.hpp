// Layer identifiers: the five system layers and the test for user-defined ones.
#pragma once

#include "velmor/_common.hpp"

namespace velmor::layers {

Symbol* value();     // "@value"
Symbol* macro();     // "@macro"
Symbol* rawmacro();  // "(rawmacro)"
Symbol* lift();      // "(lift)"
Symbol* noop();      // "(noop)"
Symbol* empty();     // "", the layer of a binding that names none

bool isUserLayer(const Symbol* layer);

}  // namespace velmor::layers
