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

template <class L>
class ParserT {
 public:
  explicit ParserT(L lexer) : lexer_(std::move(lexer)) {}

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
    AST* last = nullptr;  // nullptr: more statements follow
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
};

using Parser = ParserT<Lexer>;

// Parses a whole program from text (file name for positions, starting line, column 1).
AST* parseText(std::string_view text, std::string_view filename, int32_t line = 1);

}  // namespace velmor
