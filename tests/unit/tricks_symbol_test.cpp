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

// The order of byte strings, each byte taken as signed, against a byte-by-byte reading: a
// difference at every position of the first three words and beyond, in either direction and
// with bytes of either sign, and prefixes.
TEST(CompareBytes, FirstDifferingByteDecidesAsSigned) {
  auto reference = [](const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      auto x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  const char bytes[] = {'a', 'b', '\x7f', '\x80', '\xc3', '\0'};
  for (std::size_t len = 0; len <= 27; ++len) {
    const std::string base(len, 'm');
    for (std::size_t at = 0; at < len; ++at) {
      for (char x : bytes) {
        std::string a = base, b = base;
        a[at] = x;
        b[at] = 'b';
        b[len - 1 - (len - 1 - at) / 2] ^= 1;  // a later difference must not decide
        if (b[at] == a[at]) continue;
        EXPECT_EQ(tricks::compareBytes(a, b), reference(a, b)) << len << ' ' << at;
        EXPECT_EQ(tricks::compareBytes(b, a), reference(b, a)) << len << ' ' << at;
      }
    }
    EXPECT_EQ(tricks::compareBytes(base, base + "x"), -1);
    EXPECT_EQ(tricks::compareBytes(base + "\x80", base), 1);
    EXPECT_EQ(tricks::compareBytes(base, base), 0);
  }
}

}  // namespace
