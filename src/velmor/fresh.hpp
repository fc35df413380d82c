// Fresh names "$0", "$1", ... from one process-wide counter.
#pragma once

#include <string>

namespace velmor {

std::string makeFreshName();

// Starts again from "$0". For processes that read many programs without running them
// together: builds for fuzzing run a program twice (once per evaluator) and compare what they
// print, and the language server parses each version of a document anew (its names are
// interned: drawing ever new ones for the same text would grow the table without end).
void resetFreshNames();

}  // namespace velmor
