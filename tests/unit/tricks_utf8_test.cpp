// Tests of UTF-8 decoding and validation: valid forms, every kind of bad sequence, buffer ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tricks/utf8.hpp"

namespace {

using tricks::utf8::decode;
using tricks::utf8::firstInvalid;

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

struct ValidCase {
  std::string bytes;
  char32_t codePoint;
};

const std::vector<ValidCase>& validCases() {
  static const std::vector<ValidCase> cases = {
      {std::string(1, '\0'), 0x0},
      {"A", 0x41},
      {"\x7f", 0x7F},
      {"\xc2\x80", 0x80},
      {"\xc3\xa9", 0xE9},
      {"\xdf\xbf", 0x7FF},
      {"\xe0\xa0\x80", 0x800},
      {"\xe2\x82\xac", 0x20AC},
      {"\xed\x9f\xbf", 0xD7FF},
      {"\xee\x80\x80", 0xE000},
      {"\xef\xbf\xbf", 0xFFFF},
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf0\x9f\x98\x80", 0x1F600},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},
  };
  return cases;
}

TEST(Utf8, AcceptsValidOneToFourByteForms) {
  std::string all;
  for (const auto& c : validCases()) {
    SCOPED_TRACE(hex(c.bytes));
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(decode(c.bytes.data(), c.bytes.data() + c.bytes.size(), cp),
              static_cast<int>(c.bytes.size()));
    EXPECT_EQ(cp, c.codePoint);
    EXPECT_EQ(firstInvalid(c.bytes), std::nullopt);
    std::string encoded;
    tricks::utf8::append(encoded, c.codePoint);
    EXPECT_EQ(encoded, c.bytes);
    all += c.bytes;
  }
  EXPECT_EQ(firstInvalid(all), std::nullopt);
  EXPECT_EQ(firstInvalid(""), std::nullopt);
}

TEST(Utf8, RejectsBadSequencesAtTheirFirstByte) {
  struct Case {
    std::string bytes;
    std::size_t offset;  // of the first bad byte
  };
  std::vector<Case> cases = {
      // Overlong forms.
      {"\xc0\x80", 0},
      {"\xc1\xbf", 0},
      {"\xe0\x80\x80", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xf0\x80\x80\x80", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      // Surrogates and code points above U+10FFFF.
      {"\xed\xa0\x80", 0},
      {"\xed\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},
      // Stray continuation bytes.
      {"\x80", 0},
      {"\xbf", 0},
      {"a\x80", 1},
      {"\xc3\xa9\x80", 2},
      {"\xe2\x82\xac\xac", 3},
      // A lead byte followed by something that does not continue it.
      {"\xc3(", 0},
      {"\xe2\x28\xa1", 0},
      {"\xe2\x82(", 0},
      {"ok\xf0\x9f\x98(", 2},
      {"\xf0\x9f\x98\x80\xc3\xc3\xa9", 4},
  };
  for (int b = 0xF5; b <= 0xFF; ++b) {
    cases.push_back({std::string(1, static_cast<char>(b)) + "\x80\x80\x80", 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(firstInvalid(c.bytes), c.offset);
    const char* bad = c.bytes.data() + c.offset;
    char32_t cp;
    EXPECT_EQ(decode(bad, c.bytes.data() + c.bytes.size(), cp), 0);
  }
}

TEST(Utf8, RejectsSequencesCutOffByTheEndOfTheBuffer) {
  // The views end inside a sequence whose remaining bytes do follow in memory, so reading past
  // the end would wrongly accept them.
  struct Case {
    std::string whole;
    std::size_t cut;     // bytes of whole inside the view
    std::size_t offset;  // of the cut-off sequence
  };
  const std::vector<Case> cases = {
      {"\xc3\xa9", 1, 0},         {"\xe2\x82\xac", 1, 0},
      {"\xe2\x82\xac", 2, 0},     {"\xf0\x9f\x98\x80", 1, 0},
      {"\xf0\x9f\x98\x80", 2, 0}, {"\xf0\x9f\x98\x80", 3, 0},
      {"ab\xe2\x82\xac", 4, 2},   {"\xc3\xa9\xf0\x9f\x98\x80", 5, 2},
  };
  for (const auto& c : cases) {
    std::string_view view(c.whole.data(), c.cut);
    SCOPED_TRACE(hex(view));
    EXPECT_EQ(firstInvalid(view), c.offset);
    char32_t cp;
    EXPECT_EQ(decode(view.data() + c.offset, view.data() + view.size(), cp), 0);
  }
}

}  // namespace
