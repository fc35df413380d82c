// Fresh names "$0", "$1", ... from one process-wide counter.
#pragma once

#include <string>

namespace velmor {

std::string makeFreshName();

#ifdef VELMOR_STEP_LIMIT
// Builds for fuzzing run a program twice in one process (once per evaluator) and compare what
// they print: each run starts from the first name again.
void resetFreshNames();
#endif

}  // namespace velmor
