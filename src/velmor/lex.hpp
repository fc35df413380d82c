// The reader (code points with line and column) and the pull-based lexer.
#pragma once

#include "velmor/failure.hpp"

namespace velmor {

inline constexpr std::string_view kMsgQuoteNotTerminated = "Quoted string not terminated";
inline constexpr std::string_view kMsgLexerAtEnd = "Lexer has already reached the end";
inline constexpr std::string_view kMsgInvalidUtf8 = "invalid UTF-8 in source text";

// A value type over a view of the source: copying it copies no characters.
class PositionedReader {
 public:
  PositionedReader(std::string_view text, Symbol* file, int32_t line, int32_t col)
      : cur_(text.data()),
        end_(text.data() + text.size()),
        filename(file),
        lineno(line),
        column(col) {}

  bool empty() const { return cur_ == end_; }
  // Where the next code point starts in the source.
  const char* cursor() const { return cur_; }
  // The next code point; a carriage return reads as a line feed. Invalid UTF-8 raises a
  // ParseException at the current position.
  char32_t front() const {
    auto b = static_cast<unsigned char>(*cur_);
    if (b < 0x80) return b == '\r' ? U'\n' : b;
    return decodeSlow(nullptr);
  }
  void popFront();
  const LexPosition_t* position() const { return make<LexPosition_t>(filename, lineno, column); }

 private:
  char32_t decodeSlow(int* len) const;
  const char* cur_;
  const char* end_;

 public:
  Symbol* filename;
  int32_t lineno;
  int32_t column;
};

class Token final : public Structural<Token> {
 public:
  static constexpr std::string_view kSimpleName = "Token";
  static constexpr std::string_view kQualifiedName = "velmor.lex.Token";
  Token(const LexPosition_t* p, std::string_view s, bool q) : pos(p), str(s), quoted(q) {}
  auto fields() const { return std::tie(pos, str, quoted); }
  const LexPosition_t* pos;
  // Characters of the source being read (which outlives its tokens), or of a collected copy
  // when the text differs from what is written (a quoted string).
  std::string_view str;
  bool quoted;
};

template <class Reader>
class LexerT {
 public:
  // Skips white space, then takes token as the current one or, when none is given, reads it.
  explicit LexerT(Reader r, const Token* token = nullptr);
  bool empty() const { return current_ == nullptr; }
  const Token* front() const;
  void popFront();
  LexerT save() const { return LexerT(reader_, current_, Snapshot{}); }

 private:
  struct Snapshot {};
  LexerT(const Reader& r, const Token* t, Snapshot) : reader_(r), current_(t) {}
  void skipWhite();
  const Token* readNext();
  Reader reader_;
  const Token* current_;
};

using Lexer = LexerT<PositionedReader>;

}  // namespace velmor
