// Unit tests of the positioned reader and the lexer: token streams, positions and failures.
#include "velmor/lex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor {
namespace {

Lexer lexerOver(std::string_view text, int32_t line = 1, int32_t col = 1) {
  return Lexer(PositionedReader(text, sym("f"), line, col));
}

// Drains the lexer, taking each token's text form: its position, its characters, then true if it
// came from a quoted literal and false if not.
std::vector<std::string> tokenTexts(std::string_view text, int32_t line = 1, int32_t col = 1) {
  std::vector<std::string> out;
  for (Lexer lx = lexerOver(text, line, col); !lx.empty(); lx.popFront()) {
    out.push_back(lx.front()->toString());
  }
  return out;
}

// line and col come last and have defaults, so a row names them only when the text starts
// elsewhere than 1:1.
struct LexCase {
  std::string_view name;
  std::string_view text;
  std::vector<std::string> tokens;
  int32_t line = 1;
  int32_t col = 1;
};

TEST(Lexer, TokenStreamsWithPositions) {
  const std::vector<LexCase> cases = {
      {"empty text", "", {}},
      {"only white space", " \t\r\n\v\f  \r\n", {}},
      {"only comments", "# one\n  # two\r\n#three", {}},
      {"call with two arguments",
       "f(x, y)",
       {"Token(f:1:1,f,false)", "Token(f:1:2,(,false)", "Token(f:1:3,x,false)",
        "Token(f:1:4,,,false)", "Token(f:1:6,y,false)", "Token(f:1:7,),false)"}},
      {"brackets, separators and the at sign stand alone",
       "(){}[];,@@",
       {"Token(f:1:1,(,false)", "Token(f:1:2,),false)", "Token(f:1:3,{,false)",
        "Token(f:1:4,},false)", "Token(f:1:5,[,false)", "Token(f:1:6,],false)",
        "Token(f:1:7,;,false)", "Token(f:1:8,,,false)", "Token(f:1:9,@,false)",
        "Token(f:1:10,@,false)"}},
      {"two at signs then a word",
       "@@macro",
       {"Token(f:1:1,@,false)", "Token(f:1:2,@,false)", "Token(f:1:3,macro,false)"}},
      {"optional field access",
       "x.?y",
       {"Token(f:1:1,x,false)", "Token(f:1:2,.?,false)", "Token(f:1:4,y,false)"}},
      {"operator characters run together",
       "a+-b",
       {"Token(f:1:1,a,false)", "Token(f:1:2,+-,false)", "Token(f:1:4,b,false)"}},
      {"an operator run stops at a bracket",
       "=>(:",
       {"Token(f:1:1,=>,false)", "Token(f:1:3,(,false)", "Token(f:1:4,:,false)"}},
      {"backslash and DEL are operator characters",
       "a\\b\x7f",
       {"Token(f:1:1,a,false)", "Token(f:1:2,\\,false)", "Token(f:1:3,b,false)",
        "Token(f:1:4,\x7f,false)"}},
      {"number sign ends a word and starts a comment", "a#b", {"Token(f:1:1,a,false)"}},
      {"comment ends at the line break",
       "x # note\ny # more\rz",
       {"Token(f:1:1,x,false)", "Token(f:2:1,y,false)", "Token(f:3:1,z,false)"}},
      {"lambda is a word",
       "λ(x)",
       {"Token(f:1:1,λ,false)", "Token(f:1:2,(,false)", "Token(f:1:3,x,false)",
        "Token(f:1:4,),false)"}},
      {"apostrophe and underscore are word characters",
       "x' _tmp",
       {"Token(f:1:1,x',false)", "Token(f:1:4,_tmp,false)"}},
      {"digits and letters form one word",
       "12ab 007",
       {"Token(f:1:1,12ab,false)", "Token(f:1:6,007,false)"}},
      {"non-breaking space is part of a word",
       "a\u00a0b c",
       {"Token(f:1:1,a\u00a0b,false)", "Token(f:1:5,c,false)"}},
      {"control characters outside 9 to 13 are word characters",
       "a\x01\x1f b",
       {"Token(f:1:1,a\x01\x1f,false)", "Token(f:1:5,b,false)"}},
      {"escaped quote, escaped backslash, and a backslash kept with n",
       R"("a\"b" "c\\d" "e\nf")",
       {"Token(f:1:1,a\"b,true)", "Token(f:1:8,c\\d,true)", "Token(f:1:15,e\\nf,true)"}},
      {"a backslash before another character stays, and that character is read normally",
       R"("\q" "\\\"" "a\"")",
       {"Token(f:1:1,\\q,true)", "Token(f:1:6,\\\",true)", "Token(f:1:13,a\",true)"}},
      {"empty literal, and a literal next to a word",
       "\"\"x\"y\"",
       {"Token(f:1:1,,true)", "Token(f:1:3,x,false)", "Token(f:1:4,y,true)"}},
      {"CR LF inside a literal is one line feed",
       "\"a\r\nb\" c",
       {"Token(f:1:1,a\nb,true)", "Token(f:2:4,c,false)"}},
      {"lone CR inside a literal is one line feed",
       "\"a\rb\" c",
       {"Token(f:1:1,a\nb,true)", "Token(f:2:4,c,false)"}},
      {"columns count code points",
       "\"é€😀\" z λx + y",
       {"Token(f:1:1,é€😀,true)", "Token(f:1:7,z,false)", "Token(f:1:9,λx,false)",
        "Token(f:1:12,+,false)", "Token(f:1:14,y,false)"}},
      {"a tab is one column", "\t\tx", {"Token(f:1:3,x,false)"}},
      {"CR, LF and CR LF each end one line",
       "a\rb\nc\r\nd\n\re\r\rf",
       {"Token(f:1:1,a,false)", "Token(f:2:1,b,false)", "Token(f:3:1,c,false)",
        "Token(f:4:1,d,false)", "Token(f:6:1,e,false)", "Token(f:8:1,f,false)"}},
      {"quoted bracket", "\"(\"", {"Token(f:1:1,(,true)"}},
      {"the creator chooses the start line and column",
       "a b\nc",
       {"Token(f:7:4,a,false)", "Token(f:7:6,b,false)", "Token(f:8:1,c,false)"},
       7,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenTexts(c.text, c.line, c.col), c.tokens);
  }
}

TEST(Lexer, UnterminatedLiteralFailsAtItsOpeningQuote) {
  struct Case {
    std::string_view text;
    std::string pos;
  };
  const std::vector<Case> cases = {
      {"\"abc", "f:1:1"},
      {"\"", "f:1:1"},
      {"\"ends in a backslash\\", "f:1:1"},
      {"\"escaped quote at the end\\\"", "f:1:1"},
      {"a\nb\nc   d \"never closed\n more text\r\n and more", "f:3:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The lexer is built inside the try because the open literal may be its first token. Moving
      // through the tokens is what raises the failure, so the loop needs no body.
      for (Lexer lx = lexerOver(c.text); !lx.empty(); lx.popFront()) {
      }
      ADD_FAILURE() << "no failure raised";
    } catch (const UnexpectedEOF& e) {
      ASSERT_TRUE(e.hasPos());
      EXPECT_EQ(e.pos()->toString(), c.pos);
      EXPECT_EQ(e.message(), "\n[" + c.pos + "] " + std::string(kMsgQuoteNotTerminated));
    }
  }
}

TEST(Lexer, ExhaustedLexerRaisesPlainException) {
  for (std::string_view text : {"", "  # nothing\n", "x"}) {
    SCOPED_TRACE(text);
    Lexer lx = lexerOver(text);
    while (!lx.empty()) lx.popFront();
    // op 0 calls front and op 1 popFront on the same lexer, so the second call also shows that a
    // failed front leaves it at its end.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) {
          lx.front();
        } else {
          lx.popFront();
        }
        ADD_FAILURE() << "no failure raised by " << (op == 0 ? "front" : "popFront");
      } catch (const Exception& e) {
        // This failure has no position, so its message is the bare text without the leading line
        // break and brackets of positioned ones.
        EXPECT_EQ(dynamic_cast<const PositionedFailure*>(&e), nullptr);
        EXPECT_EQ(e.message(), kMsgLexerAtEnd);
      }
    }
  }
}

TEST(Lexer, SaveGivesIndependentLexerAtTheSameToken) {
  Lexer lx = lexerOver("a b c");
  lx.popFront();
  Lexer snap = lx.save();
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap.front()->toString(), lx.front()->toString());

  // Moves the copy to its end while lx must stay on b; had they shared their place in the text, lx
  // would have moved too.
  snap.popFront();
  snap.popFront();
  EXPECT_TRUE(snap.empty());
  ASSERT_FALSE(lx.empty());
  EXPECT_EQ(lx.front()->toString(), "Token(f:1:3,b,false)");

  lx.popFront();
  EXPECT_EQ(lx.front()->toString(), "Token(f:1:5,c,false)");
  // This time the original runs out first, and the copy must still hold c.
  Lexer again = lx.save();
  lx.popFront();
  EXPECT_TRUE(lx.empty());
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front()->str, "c");
}

TEST(Lexer, GivenTokenBecomesCurrentAfterSkippingWhiteSpace) {
  const Token given(sym("g"), 9, 9, "given", true);
  Lexer lx(PositionedReader("  \n y", sym("f"), 1, 1), &given);
  ASSERT_FALSE(lx.empty());
  EXPECT_EQ(lx.front()->toString(), "Token(g:9:9,given,true)");
  lx.popFront();
  ASSERT_FALSE(lx.empty());
  EXPECT_EQ(lx.front()->toString(), "Token(f:2:2,y,false)");
}

TEST(Reader, CodePointsAndPositions) {
  struct Step {
    char32_t cp;
    int32_t line;
    int32_t col;
  };
  // Each step is the front code point and the position before popping it.
  const std::string text = "é\r\n\r😀\n\tx";
  // The 8 code points of the text give 7 steps, because CR LF is read as a single \n; a lone CR is
  // read as \n too. A line break belongs to the line it ends: the first is at 1:2, the second at
  // 2:1.
  const std::vector<Step> steps = {{U'é', 1, 1},  {U'\n', 1, 2}, {U'\n', 2, 1}, {U'😀', 3, 1},
                                   {U'\n', 3, 2}, {U'\t', 4, 1}, {U'x', 4, 2}};
  PositionedReader r(text, sym("f"), 1, 1);
  PositionedReader copy = r;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), steps[i].cp);
    EXPECT_EQ(r.lineno, steps[i].line);
    EXPECT_EQ(r.column, steps[i].col);
    r.popFront();
  }
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.lineno, 4);
  EXPECT_EQ(r.column, 3);
  // The copy made at the start has not moved.
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.front(), U'é');
  EXPECT_EQ(copy.column, 1);
}

TEST(Reader, InvalidUtf8IsReportedNeverReadPast) {
  // The view ends inside (or at) a bad sequence; the bytes after the view would complete it.
  struct Case {
    std::string_view name;
    std::string buffer;
    // Shorter than the buffer in the truncated rows: "ab\xc3\xa9" has 4 bytes and a view of 3,
    // which ends after the byte that opens the sequence.
    std::size_t viewLength;
  };
  const std::vector<Case> cases = {
      {"truncated two-byte sequence after a word", "ab\xc3\xa9", 3},
      {"truncated three-byte sequence after white space", "ab \xe2\x82\xac", 5},
      {"truncated four-byte sequence alone", "\xf0\x9f\x98\x80", 3},
      {"truncated sequence inside a literal", "\"\xc3\xa9\"", 2},
      {"truncated sequence inside a comment", "x #\xe2\x82\xac\ny", 5},
      {"stray continuation byte", "a\x80", 2},
      {"byte that never starts a sequence", "a \xff", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view view(c.buffer.data(), c.viewLength);
    // Every token read before the failure must consist of bytes of the view.
    bool foreignToken = false;
    EXPECT_THROW(
        {
          for (Lexer lx = lexerOver(view); !lx.empty(); lx.popFront()) {
            // A read past the view would find valid bytes and might raise nothing at that point,
            // so the characters of each token are looked up in the view. An é put together that
            // way contains \xa9, which the view lacks.
            std::string_view s = lx.front()->str;
            if (view.find(s) == std::string_view::npos) {
              foreignToken = true;
            }
          }
        },
        Exception);
    EXPECT_FALSE(foreignToken);
  }
}

}  // namespace
}  // namespace velmor
