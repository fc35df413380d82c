// Lines of a document and the three ways of counting positions in it.
#include "lsp/document.hpp"

#include <algorithm>

#include "tricks/utf8.hpp"

namespace velmor::lsp {

namespace {
// The code point at p and its length in bytes; a byte that starts no valid sequence counts as
// one code point of one byte (the lexer reports such text; positions must still work).
int codePointAt(const char* p, const char* end, char32_t& cp) {
  if (static_cast<unsigned char>(*p) < 0x80) {
    cp = static_cast<unsigned char>(*p);
    return 1;
  }
  int n = tricks::utf8::decode(p, end, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}
}  // namespace

TextDocument::TextDocument(std::string text) : text_(std::move(text)) { indexLines(); }

void TextDocument::indexLines() {
  lineStarts_.assign(1, 0);
  const std::size_t n = text_.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = text_[i];
    if (c == '\n') {
      lineStarts_.push_back(i + 1);
    } else if (c == '\r') {
      if (i + 1 < n && text_[i + 1] == '\n') ++i;
      lineStarts_.push_back(i + 1);
    }
  }
}

void TextDocument::replace(std::size_t begin, std::size_t end, std::string_view with) {
  begin = std::min(begin, text_.size());
  end = std::clamp(end, begin, text_.size());
  text_.replace(begin, end - begin, with);
  indexLines();
  last_ = {};
  lastLsp_ = {};
}

std::size_t TextDocument::lineOf(std::size_t offset) const {
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  return static_cast<std::size_t>(it - lineStarts_.begin()) - 1;
}

std::size_t TextDocument::lineEnd(std::size_t line) const {
  std::size_t end = line + 1 < lineStarts_.size() ? lineStarts_[line + 1] : text_.size();
  std::size_t start = lineStarts_[line];
  if (end > start && text_[end - 1] == '\n') --end;
  if (end > start && text_[end - 1] == '\r') --end;
  return end;
}

std::size_t TextDocument::offsetOf(LspPosition p) const {
  if (p.line < 0) return 0;
  if (static_cast<uint64_t>(p.line) >= lineStarts_.size()) return text_.size();
  std::size_t line = static_cast<std::size_t>(p.line);
  const char* base = text_.data();
  const char* cur = base + lineStarts_[line];
  const char* end = base + lineEnd(line);
  int64_t units = 0;
  while (cur < end) {
    char32_t cp;
    int n = codePointAt(cur, end, cp);
    int64_t w = cp >= 0x10000 ? 2 : 1;
    if (units + w > p.character) break;
    units += w;
    cur += n;
  }
  return static_cast<std::size_t>(cur - base);
}

LspPosition TextDocument::lspOf(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = lineOf(offset);
  const char* base = text_.data();
  const char* cur = base + lineStarts_[line];
  const char* end = base + std::min(offset, lineEnd(line));
  int64_t units = 0;
  // Answers go out in about document order: on one long line, count on (or back) from the
  // last one when that is nearer than the line's start.
  if (lastLsp_.line == line && lastLsp_.offset <= offset) {
    cur = base + lastLsp_.offset;
    units = lastLsp_.units;
  } else if (lastLsp_.line == line && lastLsp_.offset - offset < offset - lineStarts_[line]) {
    const char* back = base + lastLsp_.offset;
    int64_t counted = lastLsp_.units;
    while (back > end) {
      const char* start = back - 1;
      while (start > cur && (static_cast<unsigned char>(*start) & 0xC0) == 0x80) --start;
      char32_t cp;
      int n = codePointAt(start, back, cp);
      // A stray continuation byte counts alone, as the forward count takes it.
      if (start + n != back) start = back - 1, cp = 0xFFFD;
      counted -= cp >= 0x10000 ? 2 : 1;
      back = start;
    }
    // An offset inside a code point (never one of a token's) is counted from the line's start.
    if (back == end) {
      cur = end;
      units = counted;
    }
  }
  while (cur < end) {
    char32_t cp;
    cur += codePointAt(cur, end, cp);
    units += cp >= 0x10000 ? 2 : 1;
  }
  // Only where a code point starts: counting on from inside one would count its rest again.
  if (cur == end &&
      (end == base + text_.size() || (static_cast<unsigned char>(*end) & 0xC0) != 0x80)) {
    lastLsp_ = {line, static_cast<std::size_t>(cur - base), units};
  }
  return {static_cast<int64_t>(line), units};
}

std::size_t TextDocument::offsetOfSource(int64_t line, int64_t column) const {
  if (line < 1) return 0;
  if (static_cast<uint64_t>(line) > lineStarts_.size()) return text_.size();
  std::size_t l = static_cast<std::size_t>(line - 1);
  const char* base = text_.data();
  const char* end = base + lineEnd(l);
  column = std::max<int64_t>(column, 1);
  // Positions are asked for in runs along a line (the nodes of a tree): go on from the last
  // one, forward or back, when that is nearer than the line's start. A program written on
  // one long line would otherwise cost the square of its length.
  const char* cur = base + lineStarts_[l];
  int64_t c = 1;
  if (last_.line == line && last_.column - column < column - 1) {
    cur = base + last_.offset;
    c = last_.column;
    while (c > column) {
      do {
        --cur;
      } while ((static_cast<unsigned char>(*cur) & 0xC0) == 0x80);
      --c;
    }
  }
  for (; c < column && cur < end; ++c) {
    char32_t cp;
    cur += codePointAt(cur, end, cp);
  }
  std::size_t offset = static_cast<std::size_t>(cur - base);
  last_ = {line, c, offset};
  return offset;
}

std::string_view TextDocument::lineAround(std::size_t offset) const {
  std::size_t line = lineOf(std::min(offset, text_.size()));
  std::size_t start = lineStarts_[line];
  return std::string_view(text_).substr(start, lineEnd(line) - start);
}

}  // namespace velmor::lsp
