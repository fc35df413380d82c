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
  // Passes the ASCII characters whose bit in kinds[byte] is among mask, none of them a line
  // break, stopping before any other character (a non-ASCII one included).
  void skipAscii(const uint8_t* kinds, uint8_t mask) {
    const char* p = cur_;
    while (p != end_ && (kinds[static_cast<unsigned char>(*p)] & mask)) ++p;
    column += static_cast<int32_t>(p - cur_);
    cur_ = p;
  }
  // Passes white space, line breaks included, read as popFront reads it.
  void skipAsciiWhite() {
    while (cur_ != end_) {
      char b = *cur_;
      if (b == ' ' || b == '\t' || b == '\v' || b == '\f') {
        ++cur_;
        ++column;
      } else if (b == '\n' || b == '\r') {
        ++cur_;
        if (b == '\r' && cur_ != end_ && *cur_ == '\n') ++cur_;
        ++lineno;
        column = 1;
      } else {
        return;
      }
    }
  }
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
  Token() = default;
  Token(Symbol* file, int32_t line, int32_t col, std::string_view s, bool q)
      : str(s), quoted(q), file_(file), line_(line), col_(col) {}
  auto fields() const { return std::make_tuple(position(), str, quoted); }
  // The line and column of the token's first character, without making a position.
  int32_t line() const { return line_; }
  int32_t column() const { return col_; }
  // Made when first asked for: most tokens' positions never are.
  const LexPosition_t* position() const {
    if (!pos_) pos_ = make<LexPosition_t>(file_, line_, col_);
    return pos_;
  }
  // Characters of the source being read (which outlives its tokens), or of a collected copy
  // when the text differs from what is written (a quoted string).
  std::string_view str;
  bool quoted = false;

 private:
  mutable const LexPosition_t* pos_ = nullptr;
  Symbol* file_ = nullptr;
  int32_t line_ = 0;
  int32_t col_ = 0;
};

// The current token is held by value, so reading one allocates nothing: what front() gives
// is valid until the next popFront.
template <class Reader>
class LexerT {
 public:
  // Skips white space, then takes a copy of token as the current one or, when none is given,
  // reads it.
  explicit LexerT(Reader r, const Token* token = nullptr) : reader_(r) {
    skipWhite();
    if (token) {
      current_ = *token;
      has_ = true;
    } else {
      has_ = readNext();
    }
  }
  bool empty() const { return !has_; }
  const Token* front() const {
    if (!has_) [[unlikely]]
      failAtEnd();
    return &current_;
  }
  void popFront() {
    if (!has_) [[unlikely]]
      failAtEnd();
    has_ = readNext();
  }
  LexerT save() const { return *this; }
  // The current token as written in the source: quotes and escapes of a string literal
  // included. Only for a token this lexer read (not one passed to its constructor).
  std::string_view written() const { return written_; }

 private:
  [[noreturn, gnu::cold]] static void failAtEnd();
  void skipWhite();
  bool readNext();  // false at the end of the text
  [[gnu::noinline]] bool readQuoted(Symbol* file, int32_t line, int32_t col);
  Reader reader_;
  Token current_;
  std::string_view written_;
  bool has_ = false;
};

using Lexer = LexerT<PositionedReader>;

}  // namespace velmor
