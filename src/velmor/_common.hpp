// What every module of the interpreter includes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tricks/bigint.hpp"
#include "tricks/gc.hpp"
#include "tricks/stack.hpp"
#include "tricks/structural.hpp"
#include "tricks/symbol.hpp"
#include "tricks/utf8.hpp"

namespace velmor {

using tricks::BigInt;
using tricks::GcString;
using tricks::GcVector;
using tricks::make;
using tricks::Object;
using tricks::Structural;
using tricks::Symbol;

// Gathers the shared headers and brings their common names into velmor; sym goes through the
// intern table, so equal byte strings yield one pointer, comparable by address.
inline Symbol* sym(std::string_view s) { return Symbol::intern(s); }

}  // namespace velmor
