// The table of built-ins that completion describes is exactly what a program starts with.
#include "velmor/vocabulary.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "velmor/eval.hpp"
#include "velmor/runtime.hpp"

namespace velmor {
namespace {

TEST(Vocabulary, BuiltinsAreWhatTheEvaluatorInstalls) {
  Evaluator ev;
  installPrimitives(ev);
  std::set<std::string> installed;
  const Table* g = ev.globals();
  for (uint32_t i = 0; i < g->ownCount(); ++i) installed.emplace(g->ownEntry(i).name->view());
  installed.emplace("argv");  // bound by the REPL before the primitives
  std::set<std::string> described;
  for (const WordDoc& w : kBuiltins) described.emplace(w.name);
  EXPECT_EQ(described, installed);
  EXPECT_EQ(described.size(), std::size(kBuiltins));  // each described once
}

}  // namespace
}  // namespace velmor
