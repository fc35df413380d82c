// Tests of interning: one symbol per byte string, through the growth of the table, and
// lookups that never make one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tricks/symbol.hpp"

using tricks::Symbol;

namespace {

TEST(Symbol, OneSymbolPerTextThroughGrowth) {
  // Enough new names to grow the table several times; every earlier name must still be found.
  std::vector<Symbol*> made;
  for (int i = 0; i < 20000; ++i) made.push_back(Symbol::intern("growth_" + std::to_string(i)));
  for (int i = 0; i < 20000; ++i) {
    std::string text = "growth_" + std::to_string(i);
    ASSERT_EQ(Symbol::intern(text), made[i]) << text;
    ASSERT_EQ(Symbol::find(text), made[i]) << text;
    ASSERT_EQ(made[i]->view(), text);
  }
}

TEST(Symbol, TextsThatDifferOnlyInLengthOrBytes) {
  using namespace std::string_literals;
  Symbol* a = Symbol::intern("a");
  Symbol* withNul = Symbol::intern("a\0b"s);
  Symbol* empty = Symbol::intern("");
  EXPECT_NE(a, withNul);
  EXPECT_NE(a, empty);
  EXPECT_EQ(withNul->size(), 3u);
  EXPECT_EQ(Symbol::intern(""), empty);
  EXPECT_EQ(Symbol::intern("a\0b"s), withNul);
}

TEST(Symbol, FindMakesNothing) {
  EXPECT_EQ(Symbol::find("never interned anywhere"), nullptr);
  EXPECT_EQ(Symbol::find("never interned anywhere"), nullptr);
  Symbol* s = Symbol::intern("never interned anywhere");
  EXPECT_EQ(Symbol::find("never interned anywhere"), s);
}

}  // namespace
