// A text document as the editor holds it, and the conversions between its three kinds of
// position: byte offsets, the language's lines and columns in code points, and the
// protocol's lines and columns in UTF-16 code units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::lsp {

// A position as the protocol counts: line from 0, character in UTF-16 code units.
struct LspPosition {
  int64_t line = 0;
  int64_t character = 0;
};

class TextDocument {
 public:
  explicit TextDocument(std::string text = {});

  const std::string& text() const { return text_; }
  std::size_t size() const { return text_.size(); }
  // Replaces the bytes [begin, end) (clamped to the text) by with.
  void replace(std::size_t begin, std::size_t end, std::string_view with);

  // The offset of a protocol position. A line past the last is the end of the text; a
  // character past the end of its line is the end of the line; a character in the middle of
  // a code point (between the halves of a surrogate pair) is the start of that code point.
  std::size_t offsetOf(LspPosition p) const;
  LspPosition lspOf(std::size_t offset) const;
  // The offset of the language's position (line and column from 1, the column in code
  // points), clamped to the line as offsetOf is.
  std::size_t offsetOfSource(int64_t line, int64_t column) const;
  // The line that holds offset, without its line break.
  std::string_view lineAround(std::size_t offset) const;

 private:
  void indexLines();
  std::size_t lineOf(std::size_t offset) const;
  std::size_t lineEnd(std::size_t line) const;  // where the line's break (or the text) starts

  std::string text_;
  // Where each line starts. A line feed, a carriage return and the pair carriage return plus
  // line feed each end one line, in the protocol as in the language.
  std::vector<std::size_t> lineStarts_;
  // The last position offsetOfSource found (its column clamped to the line).
  struct Found {
    int64_t line = 0;
    int64_t column = 0;
    std::size_t offset = 0;
  };
  mutable Found last_;
  // The last position lspOf found: its line, offset and UTF-16 column.
  struct Counted {
    std::size_t line = SIZE_MAX;
    std::size_t offset = 0;
    int64_t units = 0;
  };
  mutable Counted lastLsp_;
};

}  // namespace velmor::lsp
