// libFuzzer target: the language server's reading of a document on arbitrary bytes: its
// tokens, diagnostic and index stay within the text and agree with the parser, every query
// answers at every offset, and positions survive the trip to the protocol's and back.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "lsp/analysis.hpp"
#include "velmor/parse.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_lsp: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool within(velmor::lsp::Span s, std::size_t size) { return s.begin <= s.end && s.end <= size; }

bool lspJob(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  velmor::lsp::TextDocument doc(text);
  velmor::lsp::Analysis a = velmor::lsp::Analysis::of(doc);
  bool parses = true;
  try {
    velmor::parseText(text, "<document>", 1);
  } catch (const velmor::Exception&) {
    parses = false;
  }
  if (parses == a.diagnostic.has_value()) fail("the diagnostic disagrees with the parser", text);
  if (a.diagnostic && !within(a.diagnostic->span, size)) fail("diagnostic outside the text", text);
  for (std::size_t i = 0; i < a.tokens.size(); ++i) {
    if (!within(a.tokens[i], size) || (i > 0 && a.tokens[i - 1].end > a.tokens[i].begin)) {
      fail("tokens out of order or outside the text", text);
    }
  }
  for (const auto& b : a.bindings) {
    if (!within(b.nameSpan, size) || !within(b.declaration, size)) {
      fail("a binding outside the text", text);
    }
  }
  for (const auto& u : a.uses) {
    if (!within(u.span, size) || u.binding >= static_cast<int32_t>(a.bindings.size())) {
      fail("a use outside the text or of no binding", text);
    }
  }
  for (std::size_t off = 0; off <= size; ++off) {
    a.references(a.bindingAt(off), true);
    a.visibleAt(off);
    // Offsets where a code point starts come back from the protocol's position unchanged
    // (but for the middle of a CRLF pair, which the protocol has no position for).
    bool boundary = off == size || (static_cast<unsigned char>(text[off]) & 0xC0) != 0x80;
    bool inBreak = off > 0 && off < size && text[off - 1] == '\r' && text[off] == '\n';
    if (boundary && !inBreak && doc.offsetOf(doc.lspOf(off)) != off) {
      fail("a position did not come back", text);
    }
  }
  // Positions asked for backwards (the document remembers the last one and counts back from
  // it) are those asked for forwards.
  std::vector<velmor::lsp::LspPosition> forwards;
  velmor::lsp::TextDocument fresh(text);
  for (std::size_t off = 0; off <= size; ++off) forwards.push_back(fresh.lspOf(off));
  for (std::size_t off = size + 1; off-- > 0;) {
    velmor::lsp::LspPosition p = doc.lspOf(off);
    if (p.line != forwards[off].line || p.character != forwards[off].character) {
      fail("counting back went wrong", text);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static auto* runner = new fuzzharness::Runner(lspJob);
  runner->run(data, size);
  return 0;
}
