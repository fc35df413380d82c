// Tests of the scalar run-time values: text forms, ordering within and across kinds, equality.
#include "velmor/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace velmor;
// Case tables that hold collected objects are GcVectors, so that the collector sees them.

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

Value* num(int64_t n) { return IntValue::of(n); }
Value* str(std::string_view s) { return StrValue::make(s); }
Value* bottom() { return BottomValue::instance(); }

// Far outside the int64_t range, so cases that use it go through BigInt::fromDecimal instead of
// num.
const std::string kHuge = "-98765432109876543210987654321098765432109876543210987654321";

TEST(ValueText, Forms) {
  struct Case {
    const Value* value;
    std::string text;
  };
  // Text alone does not tell kinds apart: the string _|_ prints like bottom, and true prints like
  // 1.
  const GcVector<Case> cases = {
      {num(0), "0"},
      {num(-42), "-42"},
      {make<IntValue>(*BigInt::fromDecimal(kHuge)), kHuge},
      {IntValue::of(*BigInt::fromDecimal(kHuge)), kHuge},
      {make<IntValue>(true), "1"},
      {make<IntValue>(false), "0"},
      {IntValue::ofBool(true), "1"},
      {IntValue::ofBool(false), "0"},
      {str("a b"), "a b"},
      {str(""), ""},
      {str("_|_"), "_|_"},
      {bottom(), "_|_"},
      {make<BottomValue>(), "_|_"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value->toString(), c.text);
}

TEST(ValueOrder, WithinAndAcrossKinds) {
  struct Case {
    const Value* a;
    const Value* b;
    int expected;
  };
  // The expected number is the sign of a compared with b. The string "10" sorts before "9"
  // although the int 10 is above 9, and a prefix sorts before the longer string. Read as unsigned,
  // the first byte of "\xc3\xa9" is above "a" (0xC3 against 0x61), yet -1 is expected, which fits
  // signed bytes: -61 against 97.
  const GcVector<Case> cases = {
      {make<IntValue>(10), make<IntValue>(9), 1},
      {num(-1), num(0), -1},
      {make<IntValue>(*BigInt::fromDecimal(kHuge)), num(-1000000), -1},
      {str("10"), str("9"), -1},
      {str("\xc3\xa9"), str("a"), -1},
      {str("ab"), str("abc"), -1},
      {str(""), str("\x01"), -1},
      // Kinds: bottom < int < str < table, whatever the contents.
      {num(1), str("1"), -1},
      {num(999), str(""), -1},
      {bottom(), str(""), -1},
      {bottom(), str("_|_"), -1},
      {bottom(), num(-1000), -1},
      {str("zzz"), Table::empty(), -1},
      {num(5), Table::empty(), -1},
      {bottom(), Table::empty(), -1},
      // Equal values made separately.
      {bottom(), make<BottomValue>(), 0},
      {make<IntValue>(7), num(7), 0},
      {make<IntValue>(true), num(1), 0},
      {make<IntValue>(*BigInt::fromDecimal(kHuge)), IntValue::of(*BigInt::fromDecimal(kHuge)), 0},
      {str("same"), str("same"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a->toString() + " vs " + c.b->toString());
    EXPECT_EQ(sign(c.a->compare(c.b)), c.expected);
    // Swapping the operands must flip the sign; for equal pairs -0 is still 0.
    EXPECT_EQ(sign(c.b->compare(c.a)), -c.expected);
    EXPECT_EQ(sign(c.a->compareValue(c.b)), c.expected);
    EXPECT_EQ(c.a->equals(c.b), c.expected == 0);
    EXPECT_EQ(c.a->equalsValue(c.b), c.expected == 0);
    // Equal values must share a hash even when built by different routes, such as
    // make<IntValue>(true) and num(1). Unequal pairs may collide, so nothing is expected of them.
    if (c.expected == 0) {
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
}

TEST(ValueOrder, ComparingWithANonValueRaises) {
  // Int is a syntax tree node: an Object but not a Value, so compare has to refuse it just as it
  // refuses null.
  const Object* notAValue = make<Int>(nullptr, 1);
  for (const Object* other : {static_cast<const Object*>(nullptr), notAValue}) {
    try {
      num(1)->compare(other);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeException& e) {
      EXPECT_NE(e.message().find("comparison with value and somithing other"), std::string::npos)
          << e.message();
    }
  }
  EXPECT_THROW(str("x")->compare(nullptr), RuntimeException);
  EXPECT_THROW(bottom()->compare(nullptr), RuntimeException);
}

}  // namespace
