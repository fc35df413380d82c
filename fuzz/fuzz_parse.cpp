// libFuzzer target: the reader, lexer and parser on arbitrary bytes, and trees through tables.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "velmor/parse.hpp"
#include "velmor/valueconv.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_parse: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The report of the first invalid byte: line and column counted as the reader counts them
// (a line feed, a carriage return or both together end a line; columns count code points).
std::string invalidUtf8Report(std::string_view text, std::size_t offset) {
  int line = 1, col = 1;
  std::size_t i = 0;
  while (i < offset) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      ++line;
      col = 1;
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    char32_t cp;
    i += static_cast<std::size_t>(tricks::utf8::decode(text.data() + i, text.data() + offset, cp));
    ++col;
  }
  return "\n[fuzz.vel:" + std::to_string(line) + ":" + std::to_string(col) + "] " +
         std::string(velmor::kMsgInvalidUtf8);
}

bool parseJob(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::size_t> bad = tricks::utf8::firstInvalid(text);
  // The reader sees the bytes without the interpreter's check in front: it must find bad
  // UTF-8 by itself, at the first bad byte, and never read past the end.
  velmor::AST* tree = nullptr;
  try {
    tree = velmor::parseText(text, "fuzz.vel", 1);
  } catch (const velmor::UnexpectedEOF&) {
  } catch (const velmor::ParseException& e) {
    const std::string& m = e.message();
    std::string_view tail =
        std::string_view(m).substr(m.find("] ") == std::string::npos ? m.size() : m.find("] ") + 2);
    if (tail == velmor::kMsgInvalidUtf8) {
      if (!bad) fail("valid UTF-8 reported as invalid", e.text());
      if (m != invalidUtf8Report(text, *bad)) {
        fail("invalid UTF-8 reported at the wrong place",
             m + "\nexpected:" + invalidUtf8Report(text, *bad));
      }
    }
  } catch (const velmor::Exception& e) {
    // The one place the parser reads past the last token on purpose: the field name after
    // "." or ".?" at the end of the input.
    if (e.message() != velmor::kMsgLexerAtEnd) fail("unexpected failure", e.text());
  }
  // Any other exception escapes and ends the run: the parser raises nothing else.
  if (!tree) return false;
  if (bad) fail("a text with invalid UTF-8 parsed", std::string(text));
  std::string shown;
  tree->writeText(shown);
  velmor::Table* table = velmor::treeToTable(tree);
  velmor::AST* back = velmor::tableToTree(table, nullptr);
  if (back->compare(tree) != 0) {
    std::string again;
    back->writeText(again);
    fail("tree changed on the way through a table", shown + "\n" + again);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Never destroyed: the worker may still wait on it while the process exits.
  static auto* runner = new fuzzharness::Runner(parseJob);
  runner->run(data, size);
  return 0;
}
