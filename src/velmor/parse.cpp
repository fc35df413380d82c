// Parsing: declarations, the operator table, calls, tables, if, functions and case/when.
#include "velmor/parse.hpp"

#include <cstring>

#include "velmor/fresh.hpp"
#include "velmor/layer.hpp"

namespace velmor {

namespace {
// Levels of the infix operators, loosest (0) to tightest (13); all left-associative.
int operatorLevel(std::string_view t) {
  // A token with no infix level gives -1, which parseBinaryFrom takes as the end of the
  // expression. That is how "then", "else", "in", ";" and ":" stop an operand without being listed
  // as reserved words anywhere.
  switch (t.size()) {
    case 1:
      switch (t[0]) {
        case '<':
        case '>':
          return 4;
        case '|':
          return 5;
        case '^':
          return 6;
        case '&':
          return 7;
        case '+':
        case '-':
          return 9;
        case '~':
          return 10;
        case '*':
        case '/':
        case '%':
          return 11;
        case '.':
          return 13;
        default:
          return -1;
      }
    case 2:
      if (t == "||") return 0;
      if (t == "&&") return 1;
      if (t == "!=") return 2;
      if (t == "==") return 3;
      if (t == "<=" || t == ">=") return 4;
      if (t == "<<" || t == ">>") return 8;
      if (t == "^^" || t == "**") return 12;
      if (t == ".?") return 13;
      return -1;
    case 3:
      if (t == "<<<" || t == ">>>") return 8;
      return -1;
    default:
      return -1;
  }
}

std::string_view view(const Token* t) { return t->str; }

// The empty string is rejected and so is a sign, so parsePrimary can dereference what
// BigInt::fromDecimal returns for any text that passes.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives a layer the spelling parseDeclaration builds by hand: "macro" becomes "@macro". Both must
// keep the "@", or a layer named on a parameter would not match the one named in a declaration.
Symbol* layerName(std::string_view name) {
  std::string s(1, '@');
  s.append(name);
  return sym(s);
}

NodeList noArgs() { return {}; }
}  // namespace

// ---- auxiliaries ---------------------------------------------------------------------------

template <class L>
const LexPosition_t* ParserT<L>::currentPosition() const {
  // front() is not touched once the tokens run out, so callers may ask for a position at any
  // point, even after the last token.
  return lexer_.empty() ? endOfInputPosition() : lexer_.front()->position();
}

// Consumes the next token only on a full match; otherwise the lexer is left as it was, so callers
// can try one word after another. A quoted token never matches, which keeps the string "if" from
// acting as the keyword. The text must not be empty, since its first character is read.
template <class L>
bool ParserT<L>::tryEat(std::string_view text) {
  if (lexer_.empty()) return false;
  const Token* t = lexer_.front();
  // Most tokens differ from the word tried in length or first character.
  if (t->str.size() != text.size() || t->str[0] != text[0] || t->quoted ||
      std::memcmp(t->str.data(), text.data(), text.size()) != 0) {
    return false;
  }
  lexer_.popFront();
  return true;
}

// Running out of input raises UnexpectedEOF and a wrong token raises ParseException, so a caller
// can tell an unfinished program from a wrong one. With "=" and the pieces "after " and "let", the
// message at the end of input reads "= is expected after let but not found".
template <class L>
void ParserT<L>::eat(std::string_view text, std::string_view ctx, std::string_view ctx2,
                     std::string_view ctx3) {
  if (tryEat(text)) return;
  std::string context(ctx);
  context.append(ctx2);
  context.append(ctx3);
  if (lexer_.empty()) {
    VELMOR_FAIL(UnexpectedEOF, endOfInputPosition(), format(kFmtExpectedEOF, {text, context}));
  }
  VELMOR_FAIL(ParseException, currentPosition(), format(kFmtExpected, {text, context}));
}

// Any unquoted token passes, not just one that looks like a name. parseDeclaration and
// parseParameter depend on this to receive a further "@" through it.
template <class L>
std::string ParserT<L>::eatId(std::string_view ctx, bool allowQuoted, std::string_view ctx2) {
  if (lexer_.empty()) {
    std::string msg(kMsgIdExpected);
    msg.append(ctx);
    msg.append(ctx2);
    VELMOR_FAIL(UnexpectedEOF, endOfInputPosition(), msg);
  }
  const Token* t = lexer_.front();
  if (t->quoted && !allowQuoted) {
    std::string msg(kMsgIdExpected);
    msg.append(ctx);
    msg.append(ctx2);
    VELMOR_FAIL(ParseException, t->position(), msg);
  }
  std::string id(view(t));
  lexer_.popFront();
  return id;
}

// The end of input counts as closing, so after a false result the caller may use front() without
// an empty check. A quoted ")" does not close anything.
template <class L>
bool ParserT<L>::atClosing() const {
  if (lexer_.empty()) return true;
  const Token* t = lexer_.front();
  if (t->quoted || t->str.size() != 1) return false;
  char c = t->str[0];
  return c == '}' || c == ')' || c == ']' || c == ',';
}

// Turns deep nesting into an ordinary parse error before the native stack runs out. parseBody,
// parsePrimary and parsePattern call it, and the recursion of the grammar passes through them; a
// new recursive rule has to do so too.
template <class L>
void ParserT<L>::guardDepth() {
  if (tricks::stackExhausted()) VELMOR_FAIL(ParseException, currentPosition(), kMsgNestsTooDeeply);
}

// ---- statements ----------------------------------------------------------------------------

template <class L>
AST* ParserT<L>::parseProgram() {
  AST* body = parseBody();
  // parseBody stops at the first token that cannot continue it. For "1 2" it returns the tree of 1
  // and leaves 2 in the lexer, which is reported here.
  if (!lexer_.empty()) VELMOR_FAIL(ParseException, currentPosition(), kMsgTokensLeft);
  return body;
}

// A body is a chain of bindings, each running the rest of the body, up to its last
// expression. The statements are read in a loop and the chain is made once the last one is
// known, so that a long program takes no native stack per statement.
template <class L>
AST* ParserT<L>::parseBody() {
  guardDepth();
  const LexPosition_t* begin = notes_ ? currentPosition() : nullptr;
  // An empty body still needs a tree, so "()" and a function's "{}" yield this fixed string.
  if (atClosing()) {
    AST* empty = make<Str>(currentPosition(), kEmptyBody);
    if (notes_) notes_->body(empty, begin, begin);
    return empty;
  }
  GcVector<Statement> chain;
  AST* last = nullptr;
  while (!last) {
    Statement st;
    // parseDeclaration may already have consumed "@", a name and "(" when it finds that there is
    // no declaration. Going back to the snapshot lets parsePrimary read the layered expression
    // from its "@".
    L snapshot = lexer_.save();
    if (!parseDeclaration(st)) {
      lexer_ = snapshot;
      parseExpressionStatement(st);
    }
    if (st.name) chain.push_back(st);
    last = st.last;
  }
  // Wrapping starts from the last binding because each Let needs the finished rest as its body.
  // For "let a = 1; let b = 2; a + b" the tree a + b is wrapped by b and then by a, so a is the
  // outermost.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    last = make<Let>(it->pos, it->name, it->layer, it->value, last);
    // Expression statements bound to "_" carry no namePos, so they are not reported as names.
    if (notes_ && it->namePos) {
      notes_->boundName(last, it->namePos);
      notes_->declarationEnds(last, it->end);
    }
  }
  if (notes_) notes_->body(last, begin, currentPosition());
  return last;
}

template <class L>
bool ParserT<L>::parseDeclaration(Statement& st) {
  const LexPosition_t* pos = currentPosition();
  std::string layer;
  bool liftDecl = false;
  // After one "@", an id that is itself "@" makes the text "@@" and marks a lift declaration,
  // whose layer name is the next token.
  if (tryEat("@")) {
    layer = "@" + eatId("after @");
    if (layer == "@@") {
      layer = "@" + eatId("after @@");
      liftDecl = true;
    } else if (tryEat("(")) {
      // Returning before layerNamed is called matters: parsePrimary reads the same tokens again
      // and reports the layer then, so it is noted once.
      return false;  // a layered expression such as @macro(x)
    }
  }
  Symbol* layerSym = sym(layer);
  if (notes_ && !layer.empty()) notes_->layerNamed(pos, layerSym, liftDecl);
  if (liftDecl) {
    std::string keyword = "@" + layer;
    // The layer symbol itself becomes the bound name, in the lift layer: "@@foo = v" binds "@foo".
    // The assignment also resets the fields not listed, so the note fields must be set after it.
    st = {pos, layerSym, layers::lift(), parseDeclaredValue(pos, keyword)};
    if (notes_) {
      st.namePos = pos;  // the name of a lift declaration is the layer, "@@" included
      st.end = currentPosition();
    }
    if (!moreStatementsFollow()) {
      st.last = make<Lay>(pos, layers::lift(), make<Var>(pos, layerSym));
    }
    return true;
  }
  std::string_view keyword;
  // The keyword serves only the error messages; for a layered declaration the layer name stands in
  // for it.
  if (!layer.empty()) {
    keyword = layerSym->view();
  } else if (tryEat("let")) {
    keyword = "let";
  } else if (tryEat("var")) {
    keyword = "var";
  } else if (tryEat("def")) {
    keyword = "def";
  } else {
    return false;
  }
  const LexPosition_t* varPos = currentPosition();
  Symbol* name = sym(eatId("after ", true, keyword));
  st = {pos, name, layerSym, parseDeclaredValue(pos, keyword)};
  if (notes_) {
    st.namePos = varPos;
    st.end = currentPosition();
  }
  // A declaration that ends its body must still give a value, so "let x = 3" alone becomes a Let
  // of x whose body is x. For a layer other than the two macro ones the variable is read inside
  // that layer, while a macro definition yields a fixed text.
  if (moreStatementsFollow()) return true;
  AST* yields;
  if (layer.empty()) {
    yields = make<Var>(varPos, name);
  } else if (layerSym == layers::macro() || layerSym == layers::rawmacro()) {
    yields = make<Str>(varPos, kMacroDefinition);
  } else {
    yields = make<Lay>(varPos, layerSym, make<Var>(varPos, name));
  }
  st.last = yields;
  return true;
}

// The value of a declaration: name(parameters){body} declares a function, otherwise "=" and
// an expression follow the name.
template <class L>
AST* ParserT<L>::parseDeclaredValue(const LexPosition_t* pos, std::string_view keyword) {
  if (tryEat("(")) return parseFunctionAfterParen(pos);
  eat("=", "after ", keyword);
  return parseBinary(0);
}

// Consumes a ";" or else an "in" after a statement, and tells whether the block goes on.
template <class L>
bool ParserT<L>::moreStatementsFollow() {
  // The separator is consumed before the closing check, so a trailing one is accepted: in "(1;)"
  // the ";" is gone, the answer is false, and 1 remains the last expression.
  return (tryEat(";") || tryEat("in")) && !atClosing();
}

template <class L>
void ParserT<L>::parseExpressionStatement(Statement& st) {
  const LexPosition_t* pos = currentPosition();
  AST* e = parseBinary(0);
  if (moreStatementsFollow()) {
    // An expression with more statements after it becomes a binding of "_", which lets parseBody
    // chain it like any declaration: "f(); g()" becomes a Let of "_" to f() around g().
    st = {pos, sym("_"), layers::empty(), e};
  } else {
    st.last = e;
  }
}

// ---- expressions ---------------------------------------------------------------------------

template <class L>
AST* ParserT<L>::parseBinary(unsigned level) {
  if (level >= 14) return parseApplication();
  return parseBinaryFrom(parseApplication(), level);
}

// Precedence climbing over the operator table; builds the same left-associative trees as one
// recursive call per level would, without fourteen calls per operand.
template <class L>
AST* ParserT<L>::parseBinaryFrom(AST* lhs, unsigned minLevel) {
  for (;;) {
    // This check also covers the end of input, which makes the front() below valid.
    if (atClosing()) return lhs;
    const Token* t = lexer_.front();
    if (t->quoted) return lhs;
    int level = operatorLevel(view(t));
    if (level < 0 || static_cast<unsigned>(level) < minLevel) return lhs;
    const LexPosition_t* opPos = t->position();
    Symbol* op = sym(view(t));
    lexer_.popFront();
    AST* rhs;
    // The right side of "." and ".?" is a field name, not an expression, so a.b becomes "."
    // applied to a and the string "b".
    if (level == 13) {
      rhs = parseFieldName();
    } else {
      // Asking for one level more makes operators of equal level group to the left. In a - b - c
      // the right side is read from level 10, so it stops at the second "-" (level 9) and the loop
      // then builds (a - b) - c. In a + b * c the "*" has level 11 and is taken into the right
      // side.
      rhs = parseBinaryFrom(parseApplication(), static_cast<unsigned>(level) + 1);
    }
    lhs = make<App>(lhs->pos, make<Var>(opPos, op), NodeList{lhs, rhs});
  }
}

// Calls and table fields are suffixes applied left to right, each taking the tree so far as its
// base: f(1)(2){a: 3} calls f, calls the result, then sets a field on that.
template <class L>
AST* ParserT<L>::parseApplication() {
  AST* e = parsePrimary();
  for (;;) {
    if (tryEat("(")) {
      const LexPosition_t* argPos = currentPosition();
      NodeList args;
      for (;;) {
        // Testing for ")" before each argument accepts both f() and a trailing comma as in f(1,).
        if (tryEat(")")) break;
        if (lexer_.empty()) VELMOR_FAIL(UnexpectedEOF, argPos, kMsgArgsNotClosed);
        args.push_back(parseBinary(0));
        if (!tryEat(",")) {
          eat(")", "after function parameters");
          break;
        }
      }
      e = make<App>(e->pos, e, std::move(args));
    } else if (tryEat("{")) {
      e = parseTableFields(e);
    } else {
      return e;
    }
  }
}

// The caller has consumed the "{". Each field wraps the tree before it, so t{a: 1, b: 2} becomes
// ".=" applied to the result of setting a on t, then "b" and 2. Fields are thus set in written
// order, and an empty list returns the base unchanged.
template <class L>
AST* ParserT<L>::parseTableFields(AST* base) {
  if (tryEat("}")) return base;
  const LexPosition_t* pos = currentPosition();
  Symbol* setField = sym(".=");
  do {
    std::string key = eatId("for table key");
    eat(":", "after table key");
    AST* value = parseBinary(0);
    base = make<App>(pos, make<Var>(pos, setField), NodeList{base, make<Str>(pos, key), value});
  } while (tryEat(","));
  eat("}", "for the end of table literal");
  return base;
}

// The order of the tests matters. Quoted tokens come first, so "12" or "if" in quotes stays a
// string, and the variable case comes last because it accepts whatever is left.
template <class L>
AST* ParserT<L>::parsePrimary() {
  guardDepth();
  if (lexer_.empty()) VELMOR_FAIL(UnexpectedEOF, endOfInputPosition(), kMsgEofInExpression);
  const LexPosition_t* pos = currentPosition();
  const Token* t = lexer_.front();
  const std::string_view text = view(t);  // t is the lexer's: read before it moves on
  if (t->quoted) {
    lexer_.popFront();
    return make<Str>(pos, text);
  }
  if (isDigits(text)) {
    lexer_.popFront();
    return make<Int>(pos, *BigInt::fromDecimal(text));
  }
  if (tryEat("...")) return make<Die>(pos);
  if (tryEat("@")) {
    Symbol* layer = layerName(eatId("for layer ID", false));
    if (notes_) notes_->layerNamed(pos, layer, false);
    eat("(", "for layered execution");
    AST* body = parseBody();
    eat(")", "after ", layer->view(), "(...");
    return make<Lay>(pos, layer, body);
  }
  if (tryEat("(")) {
    // Parentheses hold a whole body, so (let x = 1; x) is an expression.
    AST* e = parseBody();
    eat(")", "after parenthesized expression");
    return e;
  }
  if (tryEat("{")) return parseTableFields(make<App>(pos, make<Var>(pos, sym("{}")), noArgs()));
  if (tryEat("if")) return parseIf(pos);
  if (tryEat("case")) return parseCase(pos);
  if (tryEat("fun") || tryEat("λ")) {
    eat("(", "after fun");
    return parseFunctionAfterParen(pos);
  }
  // An operator reaching this point becomes a variable too, so "+" can be passed as an argument
  // like another name.
  lexer_.popFront();
  return make<Var>(pos, sym(text));
}

template <class L>
AST* ParserT<L>::parseIf(const LexPosition_t* pos) {
  AST* cond = parseBinary(0);
  const LexPosition_t* thenPos = currentPosition();
  if (!tryEat(":")) {
    eat("then", "after if condition");
    tryEat(":");
  }
  AST* thenBody = parseBody();
  // Without an else the second branch yields the same fixed string as an empty body.
  AST* elseBody = make<Str>(currentPosition(), kEmptyBody);
  const LexPosition_t* elsePos = currentPosition();
  if (tryEat("else")) {
    tryEat(":");
    elseBody = parseBody();
  }
  // The "if" is a plain application, so both branches are wrapped in functions without parameters;
  // passed bare, they would be evaluated as arguments whichever way the condition went.
  return make<App>(pos, make<Var>(pos, sym("if")),
                   NodeList{cond, make<Fun>(thenPos, ParamList{}, thenBody),
                            make<Fun>(elsePos, ParamList{}, elseBody)});
}

// Takes the next token whatever it is, so keywords, digits and quoted text all serve as field
// names.
template <class L>
AST* ParserT<L>::parseFieldName() {
  const LexPosition_t* pos = currentPosition();
  // At end of input the lexer's own failure propagates.
  const std::string_view text = view(lexer_.front());
  lexer_.popFront();
  return make<Str>(pos, text);
}

// Starts after the "(", which the caller has consumed. A trailing comma is accepted, and the
// braces around the body are required.
template <class L>
AST* ParserT<L>::parseFunctionAfterParen(const LexPosition_t* pos) {
  ParamList params;
  for (;;) {
    if (tryEat(")")) break;
    params.push_back(parseParameter());
    if (!tryEat(",")) {
      eat(")", "after function parameters");
      break;
    }
  }
  eat("{", "after function parameters");
  AST* body = parseBody();
  eat("}", "after function body");
  return make<Fun>(pos, params, body);
}

// The name and the layers may come in any order, as in "x @a @b" or "@a x". A parameter with
// layers only keeps the empty name, and a second name is an error.
template <class L>
Parameter* ParserT<L>::parseParameter() {
  Symbol* name = layers::empty();
  const LexPosition_t* namePos = nullptr;
  GcVector<Symbol*> layerList;
  while (!atClosing() && view(lexer_.front()) != ",") {
    const LexPosition_t* tokPos = currentPosition();
    std::string t = eatId("for function parameter");
    if (t == "@") {
      layerList.push_back(layerName(eatId("after @")));
      if (notes_) notes_->layerNamed(tokPos, layerList.back(), false);
    } else if (name->size() == 0) {
      name = sym(t);
      namePos = tokPos;
    } else {
      VELMOR_FAIL(ParseException, tokPos, kMsgTwoNames);
    }
  }
  Parameter* p = make<Parameter>(name, layerList);
  if (notes_ && namePos) notes_->boundName(p, namePos);
  return p;
}

// ---- case / when ---------------------------------------------------------------------------

template <class L>
class ParserT<L>::WildPattern final : public Structural<WildPattern, SinglePattern> {
 public:
  // With the inherited condition and bind, "_" binds nothing but still tests its path: {a: _}
  // requires a table with a field a, while a bare "_" tests nothing.
  static constexpr std::string_view kSimpleName = "WildPattern";
  static constexpr std::string_view kQualifiedName = "velmor.parse.WildPattern";
  WildPattern(ParserT* p, GcVector<Symbol*> path_)
      : Structural<WildPattern, SinglePattern>(p, path_) {}
  auto fields() const { return std::tie(); }
};

template <class L>
class ParserT<L>::VarPattern final : public Structural<VarPattern, SinglePattern> {
 public:
  static constexpr std::string_view kSimpleName = "VarPattern";
  static constexpr std::string_view kQualifiedName = "velmor.parse.VarPattern";
  VarPattern(ParserT* p, GcVector<Symbol*> path_, Symbol* n, const LexPosition_t* at_)
      : Structural<VarPattern, SinglePattern>(p, path_), name(n), at(at_) {}
  auto fields() const { return std::tie(name); }
  // For {a: {b: x}} the path is a, b, and the body is wrapped in a Let of x to c.a.b, where c is
  // the case variable. The structure test has to pass before this runs, as the access itself
  // checks nothing.
  AST* bind(Symbol* caseVar, AST* body) const override {
    Let* let = make<Let>(this->parser->currentPosition(), name, layers::empty(),
                         this->access(caseVar, this->path.size()), body);
    if (ParseNotes* notes = this->parser->notes_) notes->boundName(let, at);
    return let;
  }
  Symbol* name;
  const LexPosition_t* at;  // where the name is written
};

template <class L>
class ParserT<L>::ConstantPattern final : public Structural<ConstantPattern, SinglePattern> {
 public:
  static constexpr std::string_view kSimpleName = "ConstantPattern";
  static constexpr std::string_view kQualifiedName = "velmor.parse.ConstantPattern";
  ConstantPattern(ParserT* p, GcVector<Symbol*> path_, AST* v)
      : Structural<ConstantPattern, SinglePattern>(p, path_), value(v) {}
  auto fields() const { return std::tie(value); }
  AST* condition(Symbol* caseVar) const override {
    const LexPosition_t* pos = this->parser->currentPosition();
    AST* eq = make<App>(pos, make<Var>(pos, sym("==")),
                        NodeList{this->access(caseVar, this->path.size()), value});
    // The structure test comes first so that the comparison, which reads the field, runs only once
    // the field is known to exist.
    return this->conjunction(this->structureTest(caseVar), eq);
  }
  AST* value;
};

// Reads the first fieldCount names of the path from the case variable: with the path a, b, a count
// of 0 gives c, 1 gives c.a and 2 gives (c.a).b. The count must not exceed the path's length.
template <class L>
AST* ParserT<L>::SinglePattern::access(Symbol* caseVar, std::size_t fieldCount) const {
  const LexPosition_t* pos = parser->currentPosition();
  AST* tree = make<Var>(pos, caseVar);
  Symbol* dot = sym(".");
  for (std::size_t i = 0; i < fieldCount; ++i) {
    tree = make<App>(pos, make<Var>(pos, dot), NodeList{tree, make<Str>(pos, path[i]->view())});
  }
  return tree;
}

// A null side means there is nothing to test and yields the other side. Otherwise b sits in a
// function passed to "if", so it is evaluated only when a holds; when a fails the result is 0.
template <class L>
AST* ParserT<L>::SinglePattern::conjunction(AST* a, AST* b) const {
  if (!a) return b;
  if (!b) return a;
  const LexPosition_t* pos = parser->currentPosition();
  return make<App>(
      pos, make<Var>(pos, sym("if")),
      NodeList{a, make<Fun>(pos, ParamList{}, b), make<Fun>(pos, ParamList{}, make<Int>(pos, 0))});
}

// Every step checks that the value reached so far is a table and has the next field.
template <class L>
AST* ParserT<L>::SinglePattern::structureTest(Symbol* caseVar) const {
  // For the path a, b the steps are: c is a table, c has a, c.a is a table, c.a has b. Each step
  // reads only what the earlier ones have established, so their order must stay. An empty path
  // gives nullptr.
  AST* result = nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const LexPosition_t* pos = parser->currentPosition();
    AST* isTable = make<App>(pos, make<Var>(pos, sym("_istbl")), NodeList{access(caseVar, i)});
    AST* hasField = make<App>(pos, make<Var>(pos, sym(".?")),
                              NodeList{access(caseVar, i), make<Str>(pos, path[i]->view())});
    result = conjunction(result, conjunction(isTable, hasField));
  }
  return result;
}

template <class L>
AST* ParserT<L>::SinglePattern::condition(Symbol* caseVar) const {
  return structureTest(caseVar);
}

template <class L>
AST* ParserT<L>::SinglePattern::bind(Symbol*, AST* body) const {
  return body;
}

// The case value is bound to a fresh variable, so the many accesses made by the patterns evaluate
// it once. The innermost tree is a call of the first failure variable, which starts the first
// clause.
template <class L>
AST* ParserT<L>::parseCase(const LexPosition_t* pos) {
  AST* scrutinee = parseBinary(0);
  Symbol* c = sym(makeFreshName());
  Symbol* f = sym(makeFreshName());
  AST* rest = parseWhenClauses(pos, c, f, make<App>(pos, make<Var>(pos, f), noArgs()));
  return make<Let>(pos, c, layers::empty(), scrutinee, rest);
}

// Later clauses end up further out. With failure variables f0, f1, f2 and two clauses, the result
// binds f2 to a function that dies, then f1 to clause two, then f0 to clause one, and finally
// calls f0. Each clause therefore finds the next one already bound around it.
template <class L>
AST* ParserT<L>::parseWhenClauses(const LexPosition_t* pos, Symbol* c, Symbol* f, AST* k) {
  // Each clause binds the failure variable that the previous one calls; iterate rather than
  // recurse, so a long run of clauses takes no stack.
  while (tryEat("when")) {
    const LexPosition_t* p = currentPosition();
    Symbol* next = sym(makeFreshName());
    PatternList ps = parsePattern({});
    eat(":", "after when pattern");
    AST* body = parseBody();
    AST* test = patternCondition(c, ps);
    auto* then = make<Fun>(p, ParamList{}, patternBindings(body, ps, c));
    // The variable is passed uncalled, since "if" takes functions as its branches; the next clause
    // runs only if this test fails.
    auto* nextVar = make<Var>(p, next);
    auto* clause = make<App>(p, make<Var>(p, sym("if")), NodeList{test, then, nextVar});
    auto* fun = make<Fun>(p, ParamList{}, clause);
    k = make<Let>(p, f, layers::empty(), fun, k);
    f = next;
  }
  return make<Let>(pos, f, layers::empty(), make<Fun>(pos, ParamList{}, make<Die>(pos)), k);
}

// Flattens a nested pattern into a list of single patterns, each with its full path: {a: 1, b: {c:
// x}} gives the constant 1 at a and the variable x at b, c. The path is copied for each field so
// that siblings do not see each other's names.
template <class L>
typename ParserT<L>::PatternList ParserT<L>::parsePattern(const GcVector<Symbol*>& path) {
  guardDepth();
  PatternList list;
  if (tryEat("{")) {
    if (tryEat("}")) return list;
    do {
      Symbol* field = sym(eatId("in table pattern"));
      eat(":", "after field-id in table pattern");
      GcVector<Symbol*> sub = path;
      sub.push_back(field);
      for (const SinglePattern* p : parsePattern(sub)) list.push_back(p);
    } while (tryEat(","));
    eat("}", "at the end of table pattern");
    return list;
  }
  // Any expression may stand as a pattern, but only a plain variable binds. Something like x + 1
  // is compared with "==" instead.
  AST* e = parseBinary(0);
  if (e->kind == NodeKind::Var) {
    Symbol* name = static_cast<Var*>(e)->name;
    if (name->view() == "_") {
      list.push_back(make<WildPattern>(this, path));
    } else {
      list.push_back(make<VarPattern>(this, path, name, e->pos));
    }
  } else {
    list.push_back(make<ConstantPattern>(this, path, e));
  }
  return list;
}

template <class L>
AST* ParserT<L>::patternCondition(Symbol* caseVar, const PatternList& ps) {
  const LexPosition_t* pos = currentPosition();
  AST* test = nullptr;
  for (const SinglePattern* p : ps) {
    AST* t = p->condition(caseVar);
    if (!t) continue;
    test = test ? make<App>(pos, make<Var>(pos, sym("&&")), NodeList{test, t}) : t;
  }
  // With nothing to test, as for a bare variable, the condition is the constant 1, the counterpart
  // of the 0 that a failed conjunction gives.
  return test ? test : make<Int>(currentPosition(), 1);
}

template <class L>
AST* ParserT<L>::patternBindings(AST* body, const PatternList& ps, Symbol* caseVar) {
  // Each pattern wraps what the ones before it built, so the last pattern's Let is the outermost.
  for (const SinglePattern* p : ps) body = p->bind(caseVar, body);
  return body;
}

// The member definitions are visible only in this source file, so a parser over another lexer type
// needs its own instantiation here.
template class ParserT<Lexer>;

AST* parseText(std::string_view text, std::string_view filename, int32_t line, ParseNotes* notes) {
  Parser parser(Lexer(PositionedReader(text, sym(filename), line, 1)), notes);
  return parser.parseProgram();
}

}  // namespace velmor
