// Fresh names "$0", "$1", ... from one process-wide counter.
#pragma once

#include <string>

namespace velmor {

std::string makeFreshName();

}  // namespace velmor
