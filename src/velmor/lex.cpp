// Reading code points and turning them into tokens.
#include "velmor/lex.hpp"

#include <cstring>

namespace velmor {

namespace {
bool isWhite(char32_t c) { return (c >= 9 && c <= 13) || c == 32; }
bool isAlnum(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isSymbolChar(char32_t c) {
  return c >= 33 && c <= 127 && !isAlnum(c) && c != '_' && c != '\'';
}
bool isSpecial(char32_t c) {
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
bool isOperatorChar(char32_t c) { return isSymbolChar(c) && !isSpecial(c) && c != '"' && c != '#'; }
bool isWordChar(char32_t c) { return !isWhite(c) && !isSymbolChar(c); }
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
LexerT<Reader>::LexerT(Reader r, const Token* token) : reader_(r), current_(nullptr) {
  skipWhite();
  current_ = token ? token : readNext();
}

template <class Reader>
const Token* LexerT<Reader>::front() const {
  if (!current_) throw Exception(std::string(kMsgLexerAtEnd), __FILE__, __LINE__);
  return current_;
}

template <class Reader>
void LexerT<Reader>::popFront() {
  if (!current_) throw Exception(std::string(kMsgLexerAtEnd), __FILE__, __LINE__);
  current_ = readNext();
}

template <class Reader>
void LexerT<Reader>::skipWhite() {
  while (!reader_.empty() && isWhite(reader_.front())) reader_.popFront();
}

template <class Reader>
const Token* LexerT<Reader>::readNext() {
  for (;;) {
    if (reader_.empty()) return nullptr;
    char32_t c = reader_.front();
    if (c != '#') break;
    while (!reader_.empty() && reader_.front() != '\n') reader_.popFront();
    skipWhite();
  }
  const LexPosition_t* pos = reader_.position();
  char32_t c = reader_.front();
  std::string text;
  bool quoted = false;
  if (c == '"') {
    quoted = true;
    reader_.popFront();
    for (;;) {
      if (reader_.empty()) VELMOR_FAIL(UnexpectedEOF, pos, kMsgQuoteNotTerminated);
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
  } else if (isSpecial(c)) {
    const char* start = reader_.cursor();
    reader_.popFront();
    skipWhite();
    return make<Token>(pos, std::string_view(start, 1), quoted);
  } else {
    // Operators and words are their characters as written (neither takes a line break, the
    // one character the reader translates), so the token's text is that part of the source.
    const char* start = reader_.cursor();
    if (isOperatorChar(c)) {
      while (!reader_.empty() && isOperatorChar(reader_.front())) reader_.popFront();
    } else {
      while (!reader_.empty() && isWordChar(reader_.front())) reader_.popFront();
    }
    std::string_view written(start, static_cast<std::size_t>(reader_.cursor() - start));
    skipWhite();
    return make<Token>(pos, written, quoted);
  }
  skipWhite();
  char* copy = tricks::allocAtomic(text.size() + 1);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return make<Token>(pos, std::string_view(copy, text.size()), quoted);
}

template class LexerT<PositionedReader>;

}  // namespace velmor
