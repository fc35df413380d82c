// The recursive-descent parser with its desugarings, and the rewriting of case/when.
#pragma once

#include <functional>

#include "velmor/ast.hpp"
#include "velmor/lex.hpp"

namespace velmor {

inline constexpr std::string_view kMsgTokensLeft = "parsing ended but some tokens left";
inline constexpr std::string_view kFmtExpectedEOF = "%s is expected %s but not found";
inline constexpr std::string_view kFmtExpected = "%s is expected for %s but not found";
inline constexpr std::string_view kMsgIdExpected = "identifier is expected but not found ";
inline constexpr std::string_view kMsgArgsNotClosed = "closing ')' for arguments not found";
inline constexpr std::string_view kMsgEofInExpression =
    "Reached EOF when tried to parse an expression";
inline constexpr std::string_view kMsgTwoNames = "one parameter has two names";
inline constexpr std::string_view kMsgNestsTooDeeply = "the program nests too deeply to be parsed";
inline constexpr std::string_view kEmptyBody = "(empty function body)";
inline constexpr std::string_view kMacroDefinition = "(macro definition)";

// What a parse tells an editor beyond the tree: where the names it binds and the layers it
// names are written, and where bodies and declarations end. The tree keeps only where each
// node starts, and the desugarings move names away from their tokens. A parser without notes
// makes none of the positions these calls take.
class ParseNotes {
 public:
  virtual ~ParseNotes() = default;
  // A name bound by a declaration (binder is its Let), a parameter (its Parameter) or a case
  // pattern (the Let the pattern becomes), written at pos.
  virtual void boundName(const void* binder, const LexPosition_t* pos) = 0;
  // A declaration's value ends before the token at end (the ";" or "in" after it, or whatever
  // closes its block; the end-of-input position at the end).
  virtual void declarationEnds(const AST* let, const LexPosition_t* end) = 0;
  // A body (of a block, a function, a branch, a clause, parentheses or a layered expression)
  // whose tree is node runs from the token at begin to before the token at end.
  virtual void body(const AST* node, const LexPosition_t* begin, const LexPosition_t* end) = 0;
  // A layer written as "@" at pos and its name; lift for the "@@name" of a lift declaration.
  virtual void layerNamed(const LexPosition_t* pos, Symbol* layer, bool lift) = 0;
};

template <class L>
class ParserT {
 public:
  explicit ParserT(L lexer, ParseNotes* notes = nullptr)
      : lexer_(std::move(lexer)), notes_(notes) {}

  // ---- patterns of case/when: they exist only while a case is parsed ----
  class SinglePattern : public Object {
   public:
    SinglePattern(ParserT* p, GcVector<Symbol*> path_) : parser(p), path(std::move(path_)) {}
    // The test tree, or nullptr when there is nothing to test.
    virtual AST* condition(Symbol* caseVar) const;
    // The body wrapped in this pattern's bindings.
    virtual AST* bind(Symbol* caseVar, AST* body) const;
    AST* access(Symbol* caseVar, std::size_t fieldCount) const;
    AST* conjunction(AST* a, AST* b) const;
    AST* structureTest(Symbol* caseVar) const;

    ParserT* parser;
    GcVector<Symbol*> path;
  };
  class WildPattern;
  class VarPattern;
  class ConstantPattern;
  using PatternList = GcVector<const SinglePattern*>;

  AST* parseProgram();
  AST* parseBody();
  // A statement of a body: a binding that the rest of the body runs in, or the body's last
  // expression, or both (a declaration that ends the body yields what it declares).
  struct Statement {
    const LexPosition_t* pos = nullptr;
    Symbol* name = nullptr;  // nullptr: no binding
    Symbol* layer = nullptr;
    AST* value = nullptr;
    AST* last = nullptr;                     // nullptr: more statements follow
    const LexPosition_t* namePos = nullptr;  // kept for notes only
    const LexPosition_t* end = nullptr;      // kept for notes only
  };
  bool parseDeclaration(Statement& st);  // false when it is not a declaration
  void parseExpressionStatement(Statement& st);
  AST* parseBinary(unsigned level);
  AST* parseApplication();
  AST* parseTableFields(AST* base);
  AST* parsePrimary();
  AST* parseIf(const LexPosition_t* pos);
  AST* parseCase(const LexPosition_t* pos);
  AST* parseWhenClauses(const LexPosition_t* pos, Symbol* caseVar, Symbol* failVar, AST* k);
  PatternList parsePattern(const GcVector<Symbol*>& path);
  AST* patternCondition(Symbol* caseVar, const PatternList& ps);
  AST* patternBindings(AST* body, const PatternList& ps, Symbol* caseVar);
  AST* parseFieldName();
  AST* parseFunctionAfterParen(const LexPosition_t* pos);
  Parameter* parseParameter();

  const LexPosition_t* currentPosition() const;
  bool tryEat(std::string_view text);
  // The context is given in pieces and joined only when the error is raised.
  void eat(std::string_view text, std::string_view ctx, std::string_view ctx2 = {},
           std::string_view ctx3 = {});
  std::string eatId(std::string_view ctx, bool allowQuoted = true, std::string_view ctx2 = {});
  bool atClosing() const;

 private:
  AST* parseBinaryFrom(AST* lhs, unsigned minLevel);
  AST* parseDeclaredValue(const LexPosition_t* pos, std::string_view keyword);
  bool moreStatementsFollow();
  void guardDepth();
  L lexer_;
  ParseNotes* notes_;
};

using Parser = ParserT<Lexer>;

// Parses a whole program from text (file name for positions, starting line, column 1).
AST* parseText(std::string_view text, std::string_view filename, int32_t line = 1,
               ParseNotes* notes = nullptr);

}  // namespace velmor
