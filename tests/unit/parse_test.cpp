// Unit tests of the parser: tree shapes and desugarings, positions, failures and deep input.
#include "velmor/parse.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "velmor/fresh.hpp"

namespace velmor {
namespace {

// The tree's text form, or the failure's text form when parsing fails.
std::string treeText(std::string_view src) {
  // Turning a failure into text makes a row that does not parse a plain mismatch, which shows the
  // reason and lets the remaining rows run.
  try {
    return parseText(src, "t")->toString();
  } catch (const Exception& e) {
    return "failed: " + e.text();
  }
}

// Expected trees write fresh names as $1, $2, ...: the first, second, ... name drawn after
// the one the test draws itself just before parsing.
std::string withFreshNames(const std::string& expected, int base) {
  static const std::regex kFresh(R"(\$(\d+))");
  std::string out;
  // last marks the end of the part already copied. The result is built in a second string because
  // the matches hold iterators into expected, which must not change while the loop runs.
  auto last = expected.cbegin();
  for (std::sregex_iterator it(expected.begin(), expected.end(), kFresh), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    // With base 41, $1 becomes $42 and $3 becomes $44. A name that occurs several times in a tree
    // gets the same number each time.
    out += "$" + std::to_string(base + std::stoi((*it)[1].str()));
    last = (*it)[0].second;
  }
  out.append(last, expected.cend());
  return out;
}

// Asking for the number uses up a name, so the next one the parser draws is this number plus 1,
// the $1 of the expected trees.
int lastFreshNumber() { return std::stoi(makeFreshName().substr(1)); }

// tree is a std::string, not a view, because several rows are put together from pieces around
// kEmpty, and a view of such a sum would dangle.
struct TreeCase {
  std::string_view src;
  std::string tree;
};

// What stands in for an empty program, function body, branch or clause: an ordinary string literal
// node, not a null.
const std::string kEmpty = "Str((empty function body))";

// Much of the syntax is rewritten into calls and Lets. An operator becomes a call of the variable
// with its name, e{x: 1} a call of .= with table, key and value, and a; b a Let named _ whose
// layer is empty. if becomes a call too, with each branch wrapped in a function without
// parameters, and a missing else branch holds kEmpty. A program that ends in a declaration yields
// the declared name, inside a Lay if it has a layer; a @macro declaration yields Str((macro
// definition)) instead.
TEST(Parser, TreeShapes) {
  // A case binds its subject to the first fresh name and gives each clause a function under a name
  // of its own. For case e when 1: a when 2: b, $1 is e, $2 and $3 are the clauses, and $4 is the
  // function that dies when nothing matched. The Lets run from $4 down to $2, since a clause names
  // the next one as its else branch. A table pattern asks _istbl before it looks for a field. With
  // {a: y, b: y} the binding from a is the innermost, so the body sees that one.
  const std::vector<TreeCase> cases = {
      // empty programs
      {"", kEmpty},
      {"# only a comment\n  # and another", kEmpty},
      {"()", kEmpty},
      // literals and names
      {"012", "Int(12)"},
      {"\"12\"", "Str(12)"},
      {"123456789012345678901234567890", "Int(123456789012345678901234567890)"},
      {"12ab", "Var(12ab)"},
      {"\"(\"", "Str(()"},
      {"\"if\"", "Str(if)"},
      {"[", "Var([)"},
      {"else", "Var(else)"},
      {"...", "Die()"},
      {"f(...)", "App(Var(f),[Die()])"},
      // operators
      {"1 + 2 * 3", "App(Var(+),[Int(1), App(Var(*),[Int(2), Int(3)])])"},
      {"1 - 2 - 3", "App(Var(-),[App(Var(-),[Int(1), Int(2)]), Int(3)])"},
      {"1 - (2 - 3)", "App(Var(-),[Int(1), App(Var(-),[Int(2), Int(3)])])"},
      {"a == b != c", "App(Var(!=),[App(Var(==),[Var(a), Var(b)]), Var(c)])"},
      {"a != b == c", "App(Var(!=),[Var(a), App(Var(==),[Var(b), Var(c)])])"},
      {"0 - 1", "App(Var(-),[Int(0), Int(1)])"},
      {"-(1)", "App(Var(-),[Int(1)])"},
      {"+(1, 2)", "App(Var(+),[Int(1), Int(2)])"},
      {"+", "Var(+)"},
      // field access
      {"a.b.c", "App(Var(.),[App(Var(.),[Var(a), Str(b)]), Str(c)])"},
      {"a.?b", "App(Var(.?),[Var(a), Str(b)])"},
      {"t.\"a b\"", "App(Var(.),[Var(t), Str(a b)])"},
      {"t. +", "App(Var(.),[Var(t), Str(+)])"},
      {"t.fun", "App(Var(.),[Var(t), Str(fun)])"},
      {"(t.f)(1)", "App(App(Var(.),[Var(t), Str(f)]),[Int(1)])"},
      // calls and table extensions
      {"f()", "App(Var(f),)"},
      {"f(a,)", "App(Var(f),[Var(a)])"},
      {"f(1, 2,)", "App(Var(f),[Int(1), Int(2)])"},
      {"f(\"(\")", "App(Var(f),[Str(()])"},
      {"f(1)(2)", "App(App(Var(f),[Int(1)]),[Int(2)])"},
      {"f(1){x: 2}", "App(Var(.=),[App(Var(f),[Int(1)]), Str(x), Int(2)])"},
      {"e{}", "Var(e)"},
      {"e{x: 1}(2)", "App(App(Var(.=),[Var(e), Str(x), Int(1)]),[Int(2)])"},
      // table literals
      {"{}", "App(Var({}),)"},
      {"{x: 1, y: 2}",
       "App(Var(.=),[App(Var(.=),[App(Var({}),), Str(x), Int(1)]), Str(y), Int(2)])"},
      {"{\"a b\": 1, if: 2}",
       "App(Var(.=),[App(Var(.=),[App(Var({}),), Str(a b), Int(1)]), Str(if), Int(2)])"},
      {"{a: 1}{b: 2}",
       "App(Var(.=),[App(Var(.=),[App(Var({}),), Str(a), Int(1)]), Str(b), Int(2)])"},
      // sequences
      {"a; b", "Let(_,,Var(a),Var(b))"},
      {"a in b", "Let(_,,Var(a),Var(b))"},
      {"a;", "Var(a)"},
      {"a; b;", "Let(_,,Var(a),Var(b))"},
      {"(a;)", "Var(a)"},
      // declarations
      {"let x = 1; let y = 2; x + y", "Let(x,,Int(1),Let(y,,Int(2),App(Var(+),[Var(x), Var(y)])))"},
      {"let x = 1", "Let(x,,Int(1),Var(x))"},
      {"let x = 1;", "Let(x,,Int(1),Var(x))"},
      {"var x = 1 in y", "Let(x,,Int(1),Var(y))"},
      {"(let x = 1 in)", "Let(x,,Int(1),Var(x))"},
      {"(let x = 1; x + 1)", "Let(x,,Int(1),App(Var(+),[Var(x), Int(1)]))"},
      {"def f(a, b){a}; f(1, 2)",
       "Let(f,,Fun([Parameter(a,), Parameter(b,)],Var(a)),App(Var(f),[Int(1), Int(2)]))"},
      {"let f(x){x}", "Let(f,,Fun([Parameter(x,)],Var(x)),Var(f))"},
      {"def +(a, b){a}", "Let(+,,Fun([Parameter(a,), Parameter(b,)],Var(a)),Var(+))"},
      {"let = = 1", "Let(=,,Int(1),Var(=))"},
      {"let \"a b\" = 1", "Let(a b,,Int(1),Var(a b))"},
      {"let then = 1; then", "Let(then,,Int(1),Var(then))"},
      {"@foo x = 1", "Let(x,@foo,Int(1),Lay(@foo,Var(x)))"},
      {"@foo x = 1; x", "Let(x,@foo,Int(1),Var(x))"},
      {"@value x = 1", "Let(x,@value,Int(1),Lay(@value,Var(x)))"},
      {"@foo f(y){y}", "Let(f,@foo,Fun([Parameter(y,)],Var(y)),Lay(@foo,Var(f)))"},
      {"@macro m(x){x}", "Let(m,@macro,Fun([Parameter(x,)],Var(x)),Str((macro definition)))"},
      {"@macro m = 1;", "Let(m,@macro,Int(1),Str((macro definition)))"},
      {"@@foo = fun(x){x}", "Let(@foo,(lift),Fun([Parameter(x,)],Var(x)),Lay((lift),Var(@foo)))"},
      {"@@foo(x){x}", "Let(@foo,(lift),Fun([Parameter(x,)],Var(x)),Lay((lift),Var(@foo)))"},
      {"@@foo(x){x}; 1", "Let(@foo,(lift),Fun([Parameter(x,)],Var(x)),Int(1))"},
      {"@@foo = 1 in 2", "Let(@foo,(lift),Int(1),Int(2))"},
      // layered execution: not a declaration, the attempt backtracks
      {"@macro(x)", "Lay(@macro,Var(x))"},
      {"@foo(1); 2", "Let(_,,Lay(@foo,Int(1)),Int(2))"},
      {"@foo()", "Lay(@foo," + kEmpty + ")"},
      {"@foo(let x = 1; x)", "Lay(@foo,Let(x,,Int(1),Var(x)))"},
      {"@foo(x)(1)", "App(Lay(@foo,Var(x)),[Int(1)])"},
      {"1 + @foo(2)", "App(Var(+),[Int(1), Lay(@foo,Int(2))])"},
      // if
      {"if c: 1", "App(Var(if),[Var(c), Fun(,Int(1)), Fun(," + kEmpty + ")])"},
      {"if c then 1", "App(Var(if),[Var(c), Fun(,Int(1)), Fun(," + kEmpty + ")])"},
      {"if c then", "App(Var(if),[Var(c), Fun(," + kEmpty + "), Fun(," + kEmpty + ")])"},
      {"if c then 1 else", "App(Var(if),[Var(c), Fun(,Int(1)), Fun(," + kEmpty + ")])"},
      {"if c then 1 else 2", "App(Var(if),[Var(c), Fun(,Int(1)), Fun(,Int(2))])"},
      {"if c then: 1 else: 2", "App(Var(if),[Var(c), Fun(,Int(1)), Fun(,Int(2))])"},
      {"if c: 1 else 2", "App(Var(if),[Var(c), Fun(,Int(1)), Fun(,Int(2))])"},
      {"if c then let x = 1; x else 2",
       "App(Var(if),[Var(c), Fun(,Let(x,,Int(1),Var(x))), Fun(,Int(2))])"},
      {"if a then if b then 1 else 2",
       "App(Var(if),[Var(a), Fun(,App(Var(if),[Var(b), Fun(,Int(1)), Fun(,Int(2))])), Fun(," +
           kEmpty + ")])"},
      // function literals
      {"fun(x){x}", "Fun([Parameter(x,)],Var(x))"},
      {"λ(x){x}", "Fun([Parameter(x,)],Var(x))"},
      {"fun(x,){x}", "Fun([Parameter(x,)],Var(x))"},
      {"fun(){}", "Fun(," + kEmpty + ")"},
      {"fun(x @value @macro, @L y, @a z @b){x}",
       "Fun([Parameter(x,[@value, @macro]), Parameter(y,[@L]), Parameter(z,[@a, @b])],Var(x))"},
      {"fun(@value){1}", "Fun([Parameter(,[@value])],Int(1))"},
      {"fun(\"a b\"){1}", "Fun([Parameter(a b,)],Int(1))"},
      {"fun(x){x}(1)", "App(Fun([Parameter(x,)],Var(x)),[Int(1)])"},
      // case
      {"case 1", "Let($1,,Int(1),Let($2,,Fun(,Die()),App(Var($2),)))"},
      {"case x when 1: 2",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[App(Var(==),[Var($1), "
       "Int(1)]), Fun(,Int(2)), Var($3)])),App(Var($2),))))"},
      {"case x when y: y",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[Int(1), "
       "Fun(,Let(y,,Var($1),Var(y))), Var($3)])),App(Var($2),))))"},
      {"case x when (y): y",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[Int(1), "
       "Fun(,Let(y,,Var($1),Var(y))), Var($3)])),App(Var($2),))))"},
      {"case x when _: 0",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[Int(1), Fun(,Int(0)), "
       "Var($3)])),App(Var($2),))))"},
      {"case x when {}: 0",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[Int(1), Fun(,Int(0)), "
       "Var($3)])),App(Var($2),))))"},
      {"case x when 1:",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[App(Var(==),[Var($1), "
       "Int(1)]), Fun(," +
           kEmpty + "), Var($3)])),App(Var($2),))))"},
      {"case e when 1: a when 2: b",
       "Let($1,,Var(e),Let($4,,Fun(,Die()),"
       "Let($3,,Fun(,App(Var(if),[App(Var(==),[Var($1), Int(2)]), Fun(,Var(b)), Var($4)])),"
       "Let($2,,Fun(,App(Var(if),[App(Var(==),[Var($1), Int(1)]), Fun(,Var(a)), Var($3)])),"
       "App(Var($2),)))))"},
      {"case x when {a: y}: y",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),["
       "App(Var(if),[App(Var(_istbl),[Var($1)]), Fun(,App(Var(.?),[Var($1), Str(a)])), "
       "Fun(,Int(0))]), "
       "Fun(,Let(y,,App(Var(.),[Var($1), Str(a)]),Var(y))), Var($3)])),App(Var($2),))))"},
      {"case x when {a: y, b: y}: y",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),[App(Var(&&),["
       "App(Var(if),[App(Var(_istbl),[Var($1)]), Fun(,App(Var(.?),[Var($1), Str(a)])), "
       "Fun(,Int(0))]), "
       "App(Var(if),[App(Var(_istbl),[Var($1)]), Fun(,App(Var(.?),[Var($1), Str(b)])), "
       "Fun(,Int(0))])]), "
       "Fun(,Let(y,,App(Var(.),[Var($1), Str(b)]),Let(y,,App(Var(.),[Var($1), Str(a)]),"
       "Var(y)))), Var($3)])),App(Var($2),))))"},
      {"case x when {a: {b: 1}}: 0",
       "Let($1,,Var(x),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),["
       // the structure test: table, has a, a is a table, a has b; then the comparison
       "App(Var(if),[App(Var(if),["
       "App(Var(if),[App(Var(_istbl),[Var($1)]), Fun(,App(Var(.?),[Var($1), Str(a)])), "
       "Fun(,Int(0))]), "
       "Fun(,App(Var(if),[App(Var(_istbl),[App(Var(.),[Var($1), Str(a)])]), "
       "Fun(,App(Var(.?),[App(Var(.),[Var($1), Str(a)]), Str(b)])), Fun(,Int(0))])), "
       "Fun(,Int(0))]), "
       "Fun(,App(Var(==),[App(Var(.),[App(Var(.),[Var($1), Str(a)]), Str(b)]), Int(1)])), "
       "Fun(,Int(0))]), "
       "Fun(,Int(0)), Var($3)])),App(Var($2),))))"},
      {"case a when 1: case b when 2: 3 when 4: 5",
       "Let($1,,Var(a),Let($3,,Fun(,Die()),Let($2,,Fun(,App(Var(if),["
       "App(Var(==),[Var($1), Int(1)]), "
       "Fun(,Let($4,,Var(b),Let($7,,Fun(,Die()),"
       "Let($6,,Fun(,App(Var(if),[App(Var(==),[Var($4), Int(4)]), Fun(,Int(5)), Var($7)])),"
       "Let($5,,Fun(,App(Var(if),[App(Var(==),[Var($4), Int(2)]), Fun(,Int(3)), Var($6)])),"
       "App(Var($5),)))))), "
       "Var($3)])),App(Var($2),))))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    // Drawn anew for each row, because the rows use up different numbers of names: none for 1 + 2
    // * 3, two for case 1, and four for the case with two clauses. It must come before the parse
    // on the next line.
    int base = lastFreshNumber();
    EXPECT_EQ(treeText(c.src), withFreshNames(c.tree, base));
  }
}

// Every pair of operators, written a X b Y c, groups by the operators' levels: the tighter
// one (or, on one level, the left one) is applied first. "." and ".?" take a field name.
TEST(Parser, OperatorLevelsAndAssociativity) {
  // Listed from loosest to tightest, so the index is the level. != and == have levels of their
  // own, which is why a == b != c and a != b == c both group the == first. The 25 operators give
  // 625 programs.
  const std::vector<std::vector<std::string>> levels = {{"||"},
                                                        {"&&"},
                                                        {"!="},
                                                        {"=="},
                                                        {"<", "<=", ">", ">="},
                                                        {"|"},
                                                        {"^"},
                                                        {"&"},
                                                        {"<<", ">>", "<<<", ">>>"},
                                                        {"+", "-"},
                                                        {"~"},
                                                        {"*", "/", "%"},
                                                        {"^^", "**"},
                                                        {".", ".?"}};
  auto app = [](const std::string& op, const std::string& l, const std::string& r) {
    return "App(Var(" + op + "),[" + l + ", " + r + "])";
  };
  // A dot takes what follows it as a field name, so its right side is a Str where other operators
  // have a Var.
  auto right = [](const std::string& op, const std::string& name) {
    return (op[0] == '.' ? "Str(" : "Var(") + name + ")";
  };
  for (std::size_t lx = 0; lx < levels.size(); ++lx) {
    for (const auto& x : levels[lx]) {
      for (std::size_t ly = 0; ly < levels.size(); ++ly) {
        for (const auto& y : levels[ly]) {
          std::string src = "a " + x + " b " + y + " c";
          SCOPED_TRACE(src);
          // An equal or higher level on the left means that x is applied first. For + and *,
          // levels 9 and 11, the second form is chosen and b * c becomes the right operand; for -
          // and +, both 9, the first form gives (a - b) + c. In the second form b is the left
          // operand of y, so it is a Var even if y is a dot.
          std::string expected = lx >= ly ? app(y, app(x, "Var(a)", right(x, "b")), right(y, "c"))
                                          : app(x, "Var(a)", app(y, "Var(b)", right(y, "c")));
          EXPECT_EQ(treeText(src), expected);
        }
      }
    }
  }
}

// The child of a node: 0 is the function of an App, the definition of a Let or the body of
// a Lay or Fun; i > 0 is the i-th argument of an App or the body of a Let.
const AST* child(const AST* n, int i) {
  // The casts rely on kind naming the node's real class. Lay and Fun have one child and ignore i;
  // the remaining kinds give null, which the caller checks before the next step.
  switch (n->kind) {
    case NodeKind::App: {
      auto* a = static_cast<const App*>(n);
      return i == 0 ? a->fun : a->args.at(i - 1);
    }
    case NodeKind::Let: {
      auto* l = static_cast<const Let*>(n);
      return i == 0 ? l->vdef : l->expr;
    }
    case NodeKind::Lay:
      return static_cast<const Lay*>(n)->expr;
    case NodeKind::Fun:
      return static_cast<const Fun*>(n)->funbody;
    default:
      return nullptr;
  }
}

TEST(Parser, NodePositions) {
  struct Case {
    std::string_view src;
    // Child numbers to follow from the root; an empty path means the root itself.
    std::vector<int> path;
    std::string pos;
  };
  const std::vector<Case> cases = {
      // an operator application takes its left operand's position, its Var the operator's
      {"  x - y - z", {}, "t:1:3"},
      {"  x - y - z", {0}, "t:1:9"},
      {"  x - y - z", {1}, "t:1:3"},
      {"  x - y - z", {1, 0}, "t:1:5"},
      {"\n  f(1)(2)", {}, "t:2:3"},
      {"let x = 1", {}, "t:1:1"},
      {"let x = 1", {1}, "t:1:5"},
      {"@foo x = 1", {1}, "t:1:6"},
      {"@@foo = 1", {1}, "t:1:1"},
      {"@@foo = 1", {1, 0}, "t:1:1"},
      {"a; b", {1}, "t:1:4"},
      // if: the then branch at the token after the condition, the else branch at the token
      // after the then body
      {"if c then 1", {0}, "t:1:1"},
      {"if c then 1", {2}, "t:1:6"},
      {"if c then 1", {3}, "EOF:0:0"},
      {"if c: 1 else 2", {2}, "t:1:5"},
      {"if c: 1 else 2", {3}, "t:1:9"},
      // table fields all carry the first key's position; the new table the brace's
      {"x{a: 1, b: 2}", {}, "t:1:3"},
      {"x{a: 1, b: 2}", {2}, "t:1:3"},
      {"x{a: 1, b: 2}", {1, 2}, "t:1:3"},
      {"x{a: 1, b: 2}", {3}, "t:1:12"},
      {"{a: 1}", {1}, "t:1:1"},
      // case: the outer parts at "case", a clause at its pattern, its test at the token
      // after its body
      {"case x when 1: 2\nwhen 3: 4", {}, "t:1:1"},
      {"case x when 1: 2\nwhen 3: 4", {1, 0, 0}, "t:1:1"},
      {"case x when 1: 2\nwhen 3: 4", {1, 1, 1, 1}, "t:1:1"},
      {"case x when 1: 2\nwhen 3: 4", {1, 1, 1, 0, 0}, "t:1:13"},
      {"case x when 1: 2\nwhen 3: 4", {1, 1, 1, 0, 0, 1}, "t:2:1"},
      {"case x when 1: 2\nwhen 3: 4", {1, 1, 0}, "t:2:6"},
      {"case x when 1: 2\nwhen 3: 4", {1, 1, 0, 0, 1}, "EOF:0:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src << " at path of length " << c.path.size());
    const AST* n = parseText(c.src, "t");
    for (int i : c.path) {
      // Checked before each step because child reads n->kind at once; a path that leaves the tree
      // then fails the test instead of crashing it.
      ASSERT_NE(n, nullptr);
      n = child(n, i);
    }
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->pos, nullptr);
    EXPECT_EQ(n->pos->toString(), c.pos);
  }
}

// Eof stands for UnexpectedEOF, Parse for ParseException, and Plain for an Exception that is not a
// PositionedFailure.
enum class Failure { Eof, Parse, Plain };

struct FailCase {
  std::string_view src;
  Failure kind;
  // For Eof and Parse rows this is the part after the position; for Plain rows it is the whole
  // message.
  std::string message;
  std::string pos;  // empty for a plain failure
};

std::string expectedFor(std::string_view text, std::string_view ctx, bool eof) {
  return format(eof ? kFmtExpectedEOF : kFmtExpected, {text, ctx});
}

// Some rows fail for a reason that is not obvious. In if (c) { a: 1 } the braces are taken as
// fields added to (c), so then is still missing at the end. In {a: 1,} the closing brace after the
// comma is read as the next key, so a colon is missing. -1 is the variable - with a 1 left over,
// and t.f(1) stops before its bracket, since a field access is not called without parentheses
// around it. A quoted "then" or "L" does not count as the keyword or a layer name.
TEST(Parser, Failures) {
  const std::string eofPos = "EOF:0:0";
  const std::string noExpr(kMsgEofInExpression);
  const std::string id(kMsgIdExpected);
  // Running out of input is mostly reported at EOF:0:0, but f(1, points at the 1, and an
  // unterminated literal at its opening quote. a. fails in the lexer, which is asked for a field
  // name after its last token, so that failure has the lexer's message and no position.
  const std::vector<FailCase> cases = {
      // the input runs out where the grammar still needs a token
      {"f(", Failure::Eof, std::string(kMsgArgsNotClosed), eofPos},
      {"f(1,", Failure::Eof, std::string(kMsgArgsNotClosed), "t:1:3"},
      {"f(1", Failure::Eof, expectedFor(")", "after function parameters", true), eofPos},
      {"let", Failure::Eof, id + "after let", eofPos},
      {"let x", Failure::Eof, expectedFor("=", "after let", true), eofPos},
      {"var x", Failure::Eof, expectedFor("=", "after var", true), eofPos},
      {"let x =", Failure::Eof, noExpr, eofPos},
      {"let f(x)", Failure::Eof, expectedFor("{", "after function parameters", true), eofPos},
      {"def f(", Failure::Eof, expectedFor(")", "after function parameters", true), eofPos},
      {"if c", Failure::Eof, expectedFor("then", "after if condition", true), eofPos},
      {"if (c) { a: 1 }", Failure::Eof, expectedFor("then", "after if condition", true), eofPos},
      {"fun", Failure::Eof, expectedFor("(", "after fun", true), eofPos},
      {"λ", Failure::Eof, expectedFor("(", "after fun", true), eofPos},
      {"fun(", Failure::Eof, expectedFor(")", "after function parameters", true), eofPos},
      {"fun(x @", Failure::Eof, id + "after @", eofPos},
      {"fun(x)", Failure::Eof, expectedFor("{", "after function parameters", true), eofPos},
      {"fun(x){", Failure::Eof, expectedFor("}", "after function body", true), eofPos},
      {"fun(x){x", Failure::Eof, expectedFor("}", "after function body", true), eofPos},
      {"{", Failure::Eof, id + "for table key", eofPos},
      {"{a", Failure::Eof, expectedFor(":", "after table key", true), eofPos},
      {"{a:", Failure::Eof, noExpr, eofPos},
      {"{a: 1", Failure::Eof, expectedFor("}", "for the end of table literal", true), eofPos},
      {"{a: 1,}", Failure::Eof, expectedFor(":", "after table key", true), eofPos},
      {"(", Failure::Eof, expectedFor(")", "after parenthesized expression", true), eofPos},
      {"(a", Failure::Eof, expectedFor(")", "after parenthesized expression", true), eofPos},
      {"@", Failure::Eof, id + "after @", eofPos},
      {"@@", Failure::Eof, id + "after @@", eofPos},
      {"@@L", Failure::Eof, expectedFor("=", "after @@L", true), eofPos},
      {"@@L =", Failure::Eof, noExpr, eofPos},
      {"@L", Failure::Eof, id + "after @L", eofPos},
      {"@L x", Failure::Eof, expectedFor("=", "after @L", true), eofPos},
      {"@L(", Failure::Eof, expectedFor(")", "after @L(...", true), eofPos},
      {"1 + @L(2", Failure::Eof, expectedFor(")", "after @L(...", true), eofPos},
      {"\"abc", Failure::Eof, std::string(kMsgQuoteNotTerminated), "t:1:1"},
      {"f(\"abc", Failure::Eof, std::string(kMsgQuoteNotTerminated), "t:1:3"},
      {"case", Failure::Eof, noExpr, eofPos},
      {"case x when", Failure::Eof, noExpr, eofPos},
      {"case x when 1", Failure::Eof, expectedFor(":", "after when pattern", true), eofPos},
      {"case x when {", Failure::Eof, id + "in table pattern", eofPos},
      {"case x when {a", Failure::Eof, expectedFor(":", "after field-id in table pattern", true),
       eofPos},
      {"case x when {a: 1", Failure::Eof, expectedFor("}", "at the end of table pattern", true),
       eofPos},
      // "." and ".?" at the very end
      {"a.", Failure::Plain, std::string(kMsgLexerAtEnd), ""},
      {"a.?", Failure::Plain, std::string(kMsgLexerAtEnd), ""},
      {"a.b.", Failure::Plain, std::string(kMsgLexerAtEnd), ""},
      // the tokens do not form a program
      {"-1", Failure::Parse, std::string(kMsgTokensLeft), "t:1:2"},
      {"]", Failure::Parse, std::string(kMsgTokensLeft), "t:1:1"},
      {"a => b", Failure::Parse, std::string(kMsgTokensLeft), "t:1:3"},
      {"t.f(1)", Failure::Parse, std::string(kMsgTokensLeft), "t:1:4"},
      {"let x = 1;\n  y z", Failure::Parse, std::string(kMsgTokensLeft), "t:2:5"},
      {"fun(x y){x}", Failure::Parse, std::string(kMsgTwoNames), "t:1:7"},
      {"let x 1", Failure::Parse, expectedFor("=", "after let", false), "t:1:7"},
      {"{a: 1,} x", Failure::Parse, expectedFor(":", "after table key", false), "t:1:9"},
      {"{a: 1 b: 2}", Failure::Parse, expectedFor("}", "for the end of table literal", false),
       "t:1:7"},
      {"f(a; b)", Failure::Parse, expectedFor(")", "after function parameters", false), "t:1:4"},
      {"fun(x) x", Failure::Parse, expectedFor("{", "after function parameters", false), "t:1:8"},
      {"fun x", Failure::Parse, expectedFor("(", "after fun", false), "t:1:5"},
      {"if c \"then\" 1", Failure::Parse, expectedFor("then", "after if condition", false),
       "t:1:6"},
      {"@\"L\"(1)", Failure::Parse, id + "for layer ID", "t:1:2"},
      {"@L(1 2)", Failure::Parse, expectedFor(")", "after @L(...", false), "t:1:6"},
      {"case x when 1 2", Failure::Parse, expectedFor(":", "after when pattern", false), "t:1:15"},
      {"case x when {a 1}: 2", Failure::Parse,
       expectedFor(":", "after field-id in table pattern", false), "t:1:16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    try {
      parseText(c.src, "t");
      ADD_FAILURE() << "no failure raised";
    } catch (const Exception& e) {
      // Null when the failure has no position; Plain rows need exactly that, and the checks after
      // the switch need the opposite.
      auto* positioned = dynamic_cast<const PositionedFailure*>(&e);
      switch (c.kind) {
        case Failure::Eof:
          EXPECT_NE(dynamic_cast<const UnexpectedEOF*>(&e), nullptr) << e.text();
          break;
        case Failure::Parse:
          EXPECT_NE(dynamic_cast<const ParseException*>(&e), nullptr) << e.text();
          break;
        case Failure::Plain:
          EXPECT_EQ(positioned, nullptr) << e.text();
          EXPECT_EQ(e.message(), c.message);
          // Acts on the loop, not the switch: a plain failure has no position, so the checks below
          // do not apply to it.
          continue;
      }
      ASSERT_NE(positioned, nullptr);
      ASSERT_TRUE(positioned->hasPos());
      EXPECT_EQ(positioned->pos()->toString(), c.pos);
      // Compares the whole message, so a call stack that was not empty would break it by adding
      // lines after the text.
      EXPECT_EQ(e.message(), "\n[" + c.pos + "] " + c.message);
    }
  }
}

// Deep input is tried both on the test's own stack and on the big stack. Either the input
// is handled as usual or the nesting is refused with a ParseException; it never crashes.
template <class F>
void onBothStacks(F&& check) {
  {
    SCOPED_TRACE("own stack");
    check();
  }
  {
    SCOPED_TRACE("big stack");
    // check runs a second time here, so it must leave its captures as they were; the failures it
    // expects are caught inside it.
    tricks::runOnBigStack([&] { check(); });
  }
}

TEST(ParserLimits, MillionOpenParenthesesFailCleanly) {
  // Nothing closes the brackets, so a parser that gets through them all runs out of input, while
  // one that refuses the depth raises a ParseException. Either outcome passes, and a normal return
  // does not.
  const std::string src(1000000, '(');
  onBothStacks([&] {
    try {
      parseText(src, "t");
      ADD_FAILURE() << "no failure raised";
    } catch (const UnexpectedEOF& e) {
      EXPECT_EQ(e.pos()->toString(), "EOF:0:0");
      EXPECT_NE(e.message().find(expectedFor(")", "after parenthesized expression", true)),
                std::string::npos);
    } catch (const ParseException&) {
      // the nesting was refused
    }
  });
}

TEST(ParserLimits, MillionNestedCallsParseOrFailCleanly) {
  constexpr std::size_t kDepth = 1000000;
  std::string src;
  // Each level adds f( and ), three characters, and the 1 in the middle is the one extra.
  src.reserve(kDepth * 3 + 1);
  for (std::size_t i = 0; i < kDepth; ++i) src += "f(";
  src += '1';
  src.append(kDepth, ')');
  onBothStacks([&] {
    try {
      const AST* n = parseText(src, "t");
      std::size_t depth = 0;
      // Goes down in a loop because a recursive walk would need a stack a million frames deep. For
      // the same reason just the innermost node is turned into text.
      while (n->kind == NodeKind::App) {
        n = static_cast<const App*>(n)->args.at(0);
        ++depth;
      }
      EXPECT_EQ(depth, kDepth);
      EXPECT_EQ(n->toString(), "Int(1)");
    } catch (const ParseException&) {
      // the nesting was refused
    }
  });
}

TEST(ParserLimits, TenMegabyteProgramParses) {
  const std::string stmt = "let v = v + 1;\n";
  // The division rounds down, so 1 is added to reach the full size: 10485760 / 15 is 699050, and
  // 699051 statements make 10485765 characters.
  const std::size_t count = (std::size_t{10} << 20) / stmt.size() + 1;
  std::string src;
  src.reserve(count * stmt.size());
  for (std::size_t i = 0; i < count; ++i) src += stmt;
  // Runs on the big stack alone and catches nothing: unlike the deep nesting above, a long run of
  // statements has to parse. The count comes back as the lambda's result.
  std::size_t lets = tricks::runOnBigStack([&] {
    const AST* n = parseText(src, "t");
    std::size_t k = 0;
    // Each statement is the body of the Let before it, so the tree is as deep as the program is
    // long and is walked in a loop. Nothing follows the last one, so its body is its own name,
    // which gives Var(v).
    while (n->kind == NodeKind::Let) {
      n = static_cast<const Let*>(n)->expr;
      ++k;
    }
    EXPECT_EQ(n->toString(), "Var(v)");
    return k;
  });
  EXPECT_EQ(lets, count);
}

}  // namespace
}  // namespace velmor
