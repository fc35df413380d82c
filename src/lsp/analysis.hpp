// What the server knows of one version of a document: the interpreter's own lexer and parser
// read it (nothing is evaluated), and the tree, with the parser's notes of where names are
// written, becomes an index of bindings, their uses and their scopes.
//
// Scoping follows the evaluator. A body's declarations form one chain that binds into one
// scope: a use sees the chain's bindings made before its statement, and a use inside a
// function literal (which runs later, when the chain may have gone on) also sees its own
// statement's binding and, failing that, the first later one. Parameters scope their
// function's body, case pattern variables their clause's body. Bindings are per layer: a
// binding declared in a layer (@sign *(a, b) {...}) is seen only by code in that layer; a
// macro is seen everywhere, since macro uses are written in the code they rewrite. What a
// macro would bind when expanded, and what files loaded beside the document bind, the index
// cannot know: such uses resolve to nothing rather than to a guess.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lsp/document.hpp"

namespace velmor::lsp {

// Bytes [begin, end) of the document.
struct Span {
  uint32_t begin = 0;
  uint32_t end = 0;
  bool contains(std::size_t offset) const { return begin <= offset && offset < end; }
  // Touching counts: a cursor just after a name is on it.
  bool touches(std::size_t offset) const { return begin <= offset && offset <= end; }
};

enum class BindingKind { Variable, Function, Macro, Lift, Parameter, Pattern };

struct Binding {
  std::string name;  // for a lift function, its layer ("@sign")
  BindingKind kind;
  std::string layer;  // the layer it binds in; empty: the layer of the code around it
  Span nameSpan;      // the name as written ("@@sign" for a lift function)
  Span declaration;   // the whole declaration (for parameters and patterns, the name)
  bool topLevel = false;
};

// A name used in the code: a variable, or a layer named after "@".
struct Use {
  Span span;
  int32_t binding = -1;  // the binding it refers to, or -1
  int32_t builtin = -1;  // else the built-in it names (index into kBuiltins), or -1
};

// A region of the document where a set of bindings is visible.
struct Scope {
  Span extent;
  std::vector<int32_t> bindings;
  bool chain = false;  // a chain of declarations (its bindings are seen after them)
};

struct Diagnostic {
  Span span;
  std::string message;
};

class Analysis {
 public:
  // Reads the document. Runs on the big stack (the parser's recursion needs it); never
  // throws for any text.
  static Analysis of(const TextDocument& doc);

  std::optional<Diagnostic> diagnostic;
  // Whether the index below is complete: false after a syntax error (the parser stops at
  // the first) or when the tree nests too deeply to walk.
  bool indexed = false;
  std::vector<Span> tokens;  // every token, in order (up to a lexical error)
  std::vector<Binding> bindings;
  std::vector<Use> uses;  // in document order
  std::vector<Scope> scopes;

  // The binding whose name or a use of which is at offset, or -1.
  int32_t bindingAt(std::size_t offset) const;
  // The use at offset, or nullptr.
  const Use* useAt(std::size_t offset) const;
  // Every use of binding b, and its own name first when asked.
  std::vector<Span> references(int32_t b, bool withDeclaration) const;
  // The bindings visible at offset, innermost first, each name once.
  std::vector<int32_t> visibleAt(std::size_t offset) const;
  // The index of the token that starts at offset, or -1.
  int32_t tokenStartingAt(std::size_t offset) const;

 private:
  static Analysis read(const TextDocument& doc);
};

}  // namespace velmor::lsp
