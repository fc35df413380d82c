// Tests of BigInt: decimal text, exact arithmetic across the int64 boundary, division, order, hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tricks/bigint.hpp"
#include "tricks/gc.hpp"

namespace {

using tricks::BigInt;
using tricks::GcVector;
// Case tables that hold big numbers are GcVectors, so that the collector sees them.

BigInt dec(std::string_view s) {
  // A failed parse records a test failure and carries on with a default-constructed BigInt, so a
  // mistyped table entry is reported by its text and the remaining rows still run. EXPECT is
  // needed here, as a fatal ASSERT can only be used in a function returning void.
  auto v = BigInt::fromDecimal(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(BigInt());
}

// Reduces a comparison result to -1, 0 or 1. The tables then check only its sign, and the expected
// value can be negated for swapped operands.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// The ends of int64, kept as text so that they go through the decimal parser like every other
// operand and sit beside values one step outside the range.
constexpr const char* kMax = "9223372036854775807";
constexpr const char* kMin = "-9223372036854775808";
// The ends of the range held in the word itself (2^62 - 1 and -2^62).
constexpr const char* kInMax = "4611686018427387903";
// The inline range is lopsided: negating this end gives 4611686018427387904, one more than kInMax,
// so even a change of sign can leave the range.
constexpr const char* kInMin = "-4611686018427387904";

TEST(BigIntText, FromInt32AndInt64) {
  EXPECT_EQ(BigInt(0).toString(), "0");
  EXPECT_EQ(BigInt(-7).toString(), "-7");
  EXPECT_EQ(BigInt(2147483647).toString(), "2147483647");
  // Written as a subtraction because 2147483648 does not fit an int. The argument thus keeps the
  // type int.
  EXPECT_EQ(BigInt(-2147483647 - 1).toString(), "-2147483648");
  EXPECT_EQ(BigInt::fromInt64(INT64_MAX).toString(), kMax);
  // INT64_MIN has no positive counterpart in int64, so its digits cannot be had by simply negating
  // the value first.
  EXPECT_EQ(BigInt::fromInt64(INT64_MIN).toString(), kMin);
}

// Parsing then printing must give one canonical form: leading zeros go and minus zero becomes "0",
// while every significant digit stays.
TEST(BigIntText, FromDecimal) {
  struct Case {
    std::string input;
    std::string printed;
  };
  // The rows step through sizes where a parser may change its method. Nineteen nines exceed int64
  // but still fit an unsigned 64-bit word, and the zero-padded rows show that the length of the
  // text does not tell the size of the number.
  const std::vector<Case> cases = {
      {"0", "0"},
      {"-0", "0"},
      {"007", "7"},
      {"-007", "-7"},
      {"000000000000000000000000000000000000123", "123"},
      {"-000000000000000000000000000000000000001", "-1"},
      {"999999999999999999", "999999999999999999"},
      {"1000000000000000000", "1000000000000000000"},
      {"9999999999999999999", "9999999999999999999"},
      {kMax, kMax},
      {kMin, kMin},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"0000000000000000000009223372036854775808", "9223372036854775808"},
      {"123456789012345678901234567890123456789012345678901234567890",
       "123456789012345678901234567890123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(dec(c.input).toString(), c.printed) << c.input;

  // Only digits with at most one leading minus are accepted, so a plus sign, blanks, and a minus
  // without digits are all refused. The last row has twenty good digits before the bad one, so the
  // check must reach the end of long input too.
  const std::vector<std::string> invalid = {"",
                                            "-",
                                            "+1",
                                            "1a",
                                            " 1",
                                            "1 ",
                                            "--1",
                                            "1-",
                                            "0x1",
                                            "1.0",
                                            "-a",
                                            "1e5",
                                            "12345678901234567890x"};
  // The quotes in the message make blanks and the empty string visible when a row fails.
  for (const auto& s : invalid) EXPECT_FALSE(BigInt::fromDecimal(s).has_value()) << "'" << s << "'";
}

TEST(BigIntArithmetic, ExactAcrossTheInt64Boundary) {
  struct Case {
    std::string a;
    char op;
    std::string b;
    std::string result;
  };
  const std::string big1 = "123456789012345678901234567891";
  const std::string big2 = "987654321098765432109876543210";
  // Many rows sit right at a boundary. 3037000499 squared is 9223372030926249001 and still fits
  // int64, while 3037000500 squared is 9223372037000250000 and does not. 2147483648 squared is
  // 2^62, just one past the inline range. Other rows cross back, so results must also shrink
  // correctly.
  const std::vector<Case> cases = {
      {kMax, '+', "1", "9223372036854775808"},
      {"1", '+', kMax, "9223372036854775808"},
      {kMin, '-', "1", "-9223372036854775809"},
      {kMin, '+', "-1", "-9223372036854775809"},
      {"0", '-', kMin, "9223372036854775808"},
      {"9223372036854775808", '-', "1", kMax},
      {"-9223372036854775809", '+', "1", kMin},
      {kMax, '+', kMin, "-1"},
      {kInMax, '+', "1", "4611686018427387904"},
      {kInMin, '-', "1", "-4611686018427387905"},
      {"4611686018427387904", '-', "1", kInMax},
      {"-4611686018427387905", '+', "1", kInMin},
      {kInMin, '*', "-1", "4611686018427387904"},
      {"2147483648", '*', "2147483648", "4611686018427387904"},
      {kInMax, '+', kInMin, "-1"},
      {kMax, '*', kMax, "85070591730234615847396907784232501249"},
      {kMin, '*', kMin, "85070591730234615865843651857942052864"},
      {kMin, '*', "-1", "9223372036854775808"},
      {"3037000499", '*', "3037000499", "9223372030926249001"},
      {"3037000500", '*', "3037000500", "9223372037000250000"},
      {"-3037000500", '*', "3037000500", "-9223372037000250000"},
      {"4294967296", '*', "4294967296", "18446744073709551616"},
      {"18446744073709551616", '-', "9223372036854775808", "9223372036854775808"},
      {big1, '*', big2, "121932631137021795226185032734610577653336229233221140070110"},
      {big1, '+', big2, "1111111110111111111011111111101"},
      {big1, '-', big2, "-864197532086419753208641975319"},
      {big1, '-', big1, "0"},
      {big1, '+', "-" + big1, "0"},
      {"0", '*', big1, "0"},
      {"-1", '*', big1, "-" + big1},
  };
  // A number times itself (one operand read twice).
  BigInt square = dec(big1);
  EXPECT_EQ((square * square).toString(),
            "15241578753238836750495351562783112365526596557677488187881");
  for (const auto& c : cases) {
    BigInt a = dec(c.a), b = dec(c.b);
    // Anything other than '+' or '-' is taken as multiplication, so a new operator in the table
    // needs its own branch here.
    BigInt r = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
    EXPECT_EQ(r.toString(), c.result) << c.a << ' ' << c.op << ' ' << c.b;
    // Beyond the printed text, a computed value must equal the same number parsed afresh, however
    // each was reached.
    EXPECT_TRUE(r == dec(c.result)) << c.a << ' ' << c.op << ' ' << c.b;
  }
}

// Division rounds toward zero: -7 / 2 is -3 with remainder -1, where rounding down would give -4
// and 1.
TEST(BigIntArithmetic, QuotientTruncatesAndRemainderTakesTheDividendsSign) {
  struct Case {
    std::string a, b, quotient, remainder;
  };
  // Dividing by -1 can outgrow the operand's range: kMin / -1 is 2^63, which overflows int64, and
  // kInMin / -1 leaves only the inline range. Near the end, 27670116110564327424 less
  // 18446744073709551615 leaves 9223372036854775809, a remainder too big for int64.
  const std::vector<Case> cases = {
      {"7", "2", "3", "1"},
      {"-7", "2", "-3", "-1"},
      {"7", "-2", "-3", "1"},
      {"-7", "-2", "3", "-1"},
      {"-1", "2", "0", "-1"},
      {"1", "-2", "0", "1"},
      {"6", "-3", "-2", "0"},
      {"-6", "3", "-2", "0"},
      {"0", "-5", "0", "0"},
      {kMin, "-1", "9223372036854775808", "0"},
      {kInMin, "-1", "4611686018427387904", "0"},
      {"4611686018427387904", "-1", kInMin, "0"},
      {"4611686018427387905", "2", "2305843009213693952", "1"},
      {kMin, "1", kMin, "0"},
      {kMin, "3", "-3074457345618258602", "-2"},
      {kMin, kMin, "1", "0"},
      {kMax, kMin, "0", kMax},
      {kMin, kMax, "-1", "-1"},
      {"9223372036854775808", "-1", kMin, "0"},
      {"-9223372036854775809", "-1", "9223372036854775809", "0"},
      {"123456789012345678901234567891", "7", "17636684144620811271604938270", "1"},
      {"-123456789012345678901234567891", "7", "-17636684144620811271604938270", "-1"},
      {"123456789012345678901234567891", "-7", "-17636684144620811271604938270", "1"},
      {"-123456789012345678901234567891", "-7", "17636684144620811271604938270", "-1"},
      {"123456789012345678901234567891", "987654321098765432109876543210", "0",
       "123456789012345678901234567891"},
      {"987654321098765432109876543210", "-123456789012345678901234567891", "-8",
       "9000000000900000000082"},
      {"-987654321098765432109876543210", "-123456789012345678901234567891", "8",
       "-9000000000900000000082"},
      {"121932631137021795226185032734610577653336229233221140070115",
       "987654321098765432109876543210", "123456789012345678901234567891", "5"},
      {"-1000000000000000000000000000000", "1000000000000000", "-1000000000000000", "0"},
      {"1000000000000000000000000000001", "-1000000000000000", "-1000000000000000", "1"},
      {"-5", "123456789012345678901234567891", "0", "-5"},
      {kMin, "123456789012345678901234567891", "0", kMin},
      {"123456789012345678901234567891", kMin, "-13385211885", "4860475736982489811"},
      // Divisors of one limb beyond the inline range; a remainder beyond it.
      {kInMin, "4611686018427387904", "-1", "0"},
      {"27670116110564327424", "18446744073709551615", "1", "9223372036854775809"},
      {"-27670116110564327424", "18446744073709551615", "-1", "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    BigInt a = dec(c.a), b = dec(c.b);
    BigInt q = BigInt::quotient(a, b), r = BigInt::remainder(a, b);
    EXPECT_EQ(q.toString(), c.quotient);
    EXPECT_EQ(r.toString(), c.remainder);
    // Ties the two separate calls together: for 7 and -2, -3 * -2 + 1 gives 7 again.
    EXPECT_TRUE(q * b + r == a) << "a = (a/b)*b + a%b";
    // A zero remainder is exempt because it has no sign to share, as in 6 / -3.
    EXPECT_TRUE(r.isZero() || r.sign() == a.sign());
    // Large operands often give small results, such as kMin / kMin = 1. These must hash like the
    // same number parsed directly.
    EXPECT_EQ(q.hash(), dec(c.quotient).hash());
    EXPECT_EQ(r.hash(), dec(c.remainder).hash());
  }
}

TEST(BigIntOrder, CompareAcrossRepresentations) {
  struct Case {
    std::string a, b;
    int expected;
  };
  // Neighbours on both sides of each boundary are paired. 100000000000000000000 against
  // 99999999999999999999 would come out wrong if digits were compared as text, and for negative
  // numbers the larger magnitude is the smaller value.
  const std::vector<Case> cases = {
      {"1", "2", -1},
      {"-1", "0", -1},
      {kMin, kMax, -1},
      {kMax, "9223372036854775808", -1},
      {kInMax, "4611686018427387904", -1},
      {"-4611686018427387905", kInMin, -1},
      {"-9223372036854775809", kMin, -1},
      {"-9223372036854775809", "9223372036854775808", -1},
      {"100000000000000000000", "99999999999999999999", 1},
      {"-100000000000000000000", "-99999999999999999999", -1},
      {"-100000000000000000000", "5", -1},
      {"100000000000000000000", "-5", 1},
      {"100000000000000000000", "100000000000000000000", 0},
      {"0", "-0", 0},
  };
  for (const auto& c : cases) {
    BigInt a = dec(c.a), b = dec(c.b);
    EXPECT_EQ(sign(a.compare(b)), c.expected) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, so each row also tests the opposite mix of small
    // and large operands.
    EXPECT_EQ(sign(b.compare(a)), -c.expected) << c.b << " vs " << c.a;
    // Equality must agree with compare, giving true exactly where compare gives zero.
    EXPECT_EQ(a == b, c.expected == 0) << c.a << " vs " << c.b;
  }
}

TEST(BigIntHash, EqualValuesMadeDifferentWaysHashEqually) {
  const BigInt p70 = dec("1180591620717411303424");
  const BigInt p40 = dec("1099511627776");
  struct Case {
    BigInt a, b;
  };
  // p70 is 2^70 and p40 is 2^40, so the third row builds 2^80 * 2^10 = 2^90. Sums run left to
  // right: kMax + 1 - 2 + 1 goes up to 2^63, down to 2^63 - 2 and ends at 2^63 - 1, leaving int64
  // and returning.
  const GcVector<Case> cases = {
      {p70 - p70 + BigInt(5), BigInt(5)},
      {p70 + BigInt(1) - BigInt(1), p70},
      {p40 * p40 * BigInt(1024), dec("1237940039285380274899124224")},
      {BigInt::quotient(dec("10000000000000000000000000000000000000000"),
                        dec("100000000000000000000")),
       dec("100000000000000000000")},
      {dec(kMax) + BigInt(1) - BigInt(2) + BigInt(1), BigInt::fromInt64(INT64_MAX)},
      {BigInt(0) - p70 + p70, BigInt(0)},
      {BigInt::remainder(BigInt(-7), BigInt(7)), BigInt(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
    EXPECT_TRUE(c.a == c.b);
    // Equal values must have equal hashes, or a hashed container would miss a key that was
    // computed another way.
    EXPECT_EQ(c.a.hash(), c.b.hash());
  }
}

TEST(BigIntConvert, ToInt32Saturates) {
  struct Case {
    std::string value;
    int32_t expected;
  };
  // The limits are symmetric, so -2147483648 becomes -2147483647 although it fits int32.
  // 1099511627776 is 2^40, whose low 32 bits are all zero: cutting it down to them would give 0
  // instead of the upper limit.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"-2147483647", -2147483647},
      {"-2147483648", -2147483647},
      {"2147483648", 2147483647},
      {"1099511627776", 2147483647},
      {"-1099511627776", -2147483647},
      {kMin, -2147483647},
      {"1180591620717411303424", 2147483647},
      {"-1180591620717411303424", -2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(dec(c.value).toInt32Saturating(), c.expected) << c.value;
}

}  // namespace
