// Reading code points and turning them into tokens.
#include "velmor/lex.hpp"

#include <cstring>

namespace velmor {

namespace {
constexpr bool isWhite(char32_t c) { return (c >= 9 && c <= 13) || c == 32; }
constexpr bool isAlnum(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
constexpr bool isSymbolChar(char32_t c) {
  return c >= 33 && c <= 127 && !isAlnum(c) && c != '_' && c != '\'';
}
constexpr bool isSpecial(char32_t c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case ';':
    case ',':
    case '@':
      return true;
    default:
      return false;
  }
}
constexpr bool isOperatorChar(char32_t c) {
  return isSymbolChar(c) && !isSpecial(c) && c != '"' && c != '#';
}
constexpr bool isWordChar(char32_t c) { return !isWhite(c) && !isSymbolChar(c); }

// The classes above for each ASCII byte, so that runs of them are passed a byte at a time.
constexpr uint8_t kOperatorKind = 1, kWordKind = 2, kCommentKind = 4;
struct AsciiKinds {
  uint8_t of[256] = {};
  constexpr AsciiKinds() {
    for (unsigned c = 0; c < 0x80; ++c) {
      if (isOperatorChar(c)) of[c] |= kOperatorKind;
      if (isWordChar(c)) of[c] |= kWordKind;
      if (c != '\n' && c != '\r') of[c] |= kCommentKind;
    }
  }
};
constexpr AsciiKinds kAscii;
}  // namespace

char32_t PositionedReader::decodeSlow(int* len) const {
  char32_t cp;
  int n = tricks::utf8::decode(cur_, end_, cp);
  if (n == 0) VELMOR_FAIL(ParseException, position(), kMsgInvalidUtf8);
  if (len) *len = n;
  return cp;
}

void PositionedReader::popFront() {
  auto b = static_cast<unsigned char>(*cur_);
  if (b < 0x80) {
    ++cur_;
    if (b == '\r' && cur_ != end_ && *cur_ == '\n') ++cur_;
    if (b == '\n' || b == '\r') {
      ++lineno;
      column = 1;
    } else {
      ++column;
    }
    return;
  }
  int n = 0;
  decodeSlow(&n);
  cur_ += n;
  ++column;
}

template <class Reader>
void LexerT<Reader>::failAtEnd() {
  throw Exception(std::string(kMsgLexerAtEnd), __FILE__, __LINE__);
}

template <class Reader>
void LexerT<Reader>::skipWhite() {
  reader_.skipAsciiWhite();  // white space is ASCII
}

template <class Reader>
bool LexerT<Reader>::readNext() {
  for (;;) {
    if (reader_.empty()) return false;
    char32_t c = reader_.front();
    if (c != '#') break;
    for (;;) {
      reader_.skipAscii(kAscii.of, kCommentKind);
      if (reader_.empty() || reader_.front() == '\n') break;
      reader_.popFront();  // a character that is not ASCII, checked
    }
    skipWhite();
  }
  Symbol* const file = reader_.filename;
  const int32_t line = reader_.lineno;
  const int32_t col = reader_.column;
  char32_t c = reader_.front();
  if (c == '"') return readQuoted(file, line, col);
  const char* start = reader_.cursor();
  if (isSpecial(c)) {
    reader_.popFront();
    skipWhite();
    written_ = std::string_view(start, 1);
    current_ = Token(file, line, col, written_, false);
    return true;
  }
  // Operators and words are their characters as written (neither takes a line break, the
  // one character the reader translates), so the token's text is that part of the source.
  if (isOperatorChar(c)) {
    reader_.skipAscii(kAscii.of, kOperatorKind);  // operator characters are ASCII
  } else {
    for (;;) {
      reader_.skipAscii(kAscii.of, kWordKind);
      if (reader_.empty() || !isWordChar(reader_.front())) break;
      reader_.popFront();  // a character that is not ASCII, checked
    }
  }
  written_ = std::string_view(start, static_cast<std::size_t>(reader_.cursor() - start));
  skipWhite();
  current_ = Token(file, line, col, written_, false);
  return true;
}

// A string literal, its text a collected copy with the escapes resolved.
template <class Reader>
bool LexerT<Reader>::readQuoted(Symbol* file, int32_t line, int32_t col) {
  std::string text;
  const char* start = reader_.cursor();
  reader_.popFront();
  for (;;) {
    if (reader_.empty()) {
      VELMOR_FAIL(UnexpectedEOF, make<LexPosition_t>(file, line, col), kMsgQuoteNotTerminated);
    }
    char32_t d = reader_.front();
    reader_.popFront();
    if (d == '"') break;
    if (d == '\\' && !reader_.empty()) {
      char32_t e = reader_.front();
      if (e == '"' || e == '\\') {
        reader_.popFront();
        text += static_cast<char>(e);
        continue;
      }
    }
    tricks::utf8::append(text, d);
  }
  written_ = std::string_view(start, static_cast<std::size_t>(reader_.cursor() - start));
  skipWhite();
  char* copy = tricks::allocAtomic(text.size() + 1);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  current_ = Token(file, line, col, std::string_view(copy, text.size()), true);
  return true;
}

template class LexerT<PositionedReader>;

}  // namespace velmor
