// Tests of syntax tree nodes: exact text forms, ordering, and positions ignored by compare/hash.
#include "velmor/ast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace velmor;
// Case tables that hold collected objects are GcVectors, so that the collector sees them.

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

const LexPosition_t* at(int32_t line, int32_t col = 1) {
  return make<LexPosition_t>(sym("t.vm"), line, col);
}

// Here and in the builders below the position is null unless a test passes one.
// PositionsTakeNoPart relies on that to pair a node that has a position with an equal one that has
// none.
AST* num(int32_t n, const LexPosition_t* p = nullptr) { return make<Int>(p, n); }
AST* str(std::string_view s, const LexPosition_t* p = nullptr) { return make<Str>(p, s); }
AST* var(std::string_view n, const LexPosition_t* p = nullptr) { return make<Var>(p, sym(n)); }
AST* app(AST* f, NodeList args, const LexPosition_t* p = nullptr) { return make<App>(p, f, args); }
// Layer names become symbols in the order given, and the text form keeps that order: {"@value",
// "@macro"} prints as [@value, @macro]. With no layers the part after the comma stays empty, as in
// Parameter(x,).
Parameter* param(std::string_view n, std::vector<std::string_view> ls = {}) {
  GcVector<Symbol*> layers;
  for (auto l : ls) layers.push_back(sym(l));
  return make<Parameter>(sym(n), layers);
}
AST* fun(ParamList ps, AST* body, const LexPosition_t* p = nullptr) {
  return make<Fun>(p, ps, body);
}
AST* let(std::string_view n, std::string_view layer, AST* d, AST* e,
         const LexPosition_t* p = nullptr) {
  return make<Let>(p, sym(n), sym(layer), d, e);
}
// e may be null: the tests below expect such a node to print as Lay(@macro,null) and to sort
// before one with a body.
AST* lay(std::string_view layer, AST* e, const LexPosition_t* p = nullptr) {
  return make<Lay>(p, sym(layer), e);
}

// Fields are joined by a bare comma, while list items are joined by a comma and a space inside
// brackets. An empty list prints as nothing at all, not as [], so a call without arguments reads
// App(Var(f),).
TEST(AstText, ExactForms) {
  struct Case {
    const Object* node;
    std::string text;
  };
  const GcVector<Case> cases = {
      {num(42), "Int(42)"},
      {num(-7), "Int(-7)"},
      {make<Int>(nullptr, *BigInt::fromDecimal("-123456789012345678901234567890")),
       "Int(-123456789012345678901234567890)"},
      {str("a b"), "Str(a b)"},
      {str(""), "Str()"},
      {var("+"), "Var(+)"},
      {lay("@macro", num(1)), "Lay(@macro,Int(1))"},
      {lay("@macro", nullptr), "Lay(@macro,null)"},
      {let("x", "", num(1), var("x")), "Let(x,,Int(1),Var(x))"},
      {let("x", "@value", num(1), var("x")), "Let(x,@value,Int(1),Var(x))"},
      {app(var("+"), {num(1), num(2)}), "App(Var(+),[Int(1), Int(2)])"},
      {app(var("f"), {}), "App(Var(f),)"},
      {app(app(var("f"), {num(1)}), {}), "App(App(Var(f),[Int(1)]),)"},
      {fun({param("x"), param("y", {"@value", "@macro"})}, var("x")),
       "Fun([Parameter(x,), Parameter(y,[@value, @macro])],Var(x))"},
      {fun({}, var("x")), "Fun(,Var(x))"},
      {make<Die>(at(3)), "Die()"},
      {param("x", {"@value"}), "Parameter(x,[@value])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node->toString(), c.text);
}

TEST(AstOrder, NodeClassesInNameOrder) {
  // App < Die < Fun < Int < Lay < Let < Str < Var, whatever the contents.
  const GcVector<AST*> ordered = {
      app(var("z"), {num(9)}),
      make<Die>(nullptr),
      fun({param("z")}, num(9)),
      num(999),
      lay("@z", num(9)),
      let("z", "@z", num(9), num(9)),
      str("zzz"),
      var("a"),
  };
  // Takes each pair in both orders and each node with itself: 8 nodes give 64 comparisons, and the
  // 8 with i == j must yield 0.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // compare accepts null and must place it before the node.
    EXPECT_GT(ordered[i]->compare(nullptr), 0);
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE(ordered[i]->toString() + " vs " + ordered[j]->toString());
      EXPECT_EQ(sign(ordered[i]->compare(ordered[j])), i < j ? -1 : (i > j ? 1 : 0));
    }
  }
}

// In each row but the last, a sorts before b, and the rows show which field decides first. Let a
// with definition 9 comes before Let b with definition 1, so the name outranks the definition; f
// with one argument comes before g with none, so the function outranks the arguments. The first
// byte of \xc3\xa9 counts as negative, which puts that text before "a".
TEST(AstOrder, WithinAClass) {
  struct Case {
    const Object* a;
    const Object* b;
    int expected;
  };
  const GcVector<Case> cases = {
      {num(-7), num(42), -1},
      {num(42), make<Int>(nullptr, *BigInt::fromDecimal("100000000000000000000")), -1},
      {str("\xc3\xa9"), str("a"), -1},
      {str("ab"), str("abc"), -1},
      {var("a"), var("b"), -1},
      {let("x", "", num(1), var("x")), let("x", "@value", num(1), var("x")), -1},
      {let("a", "@value", num(9), var("x")), let("b", "", num(1), var("x")), -1},
      {let("x", "@value", num(1), var("x")), let("x", "@value", num(1), var("y")), -1},
      {lay("@macro", nullptr), lay("@macro", num(1)), -1},
      {lay("@macro", num(5)), lay("@value", num(1)), -1},
      {app(var("f"), {}), app(var("f"), {num(1)}), -1},
      {app(var("f"), {num(1), num(2)}), app(var("f"), {num(1), num(3)}), -1},
      {app(var("f"), {num(9)}), app(var("g"), {}), -1},
      {fun({}, var("x")), fun({param("x")}, var("x")), -1},
      {fun({param("x")}, var("x")), fun({param("x", {"@value"})}, var("x")), -1},
      {param("x", {"@macro"}), param("x", {"@value"}), -1},
      {param("a", {"@value"}), param("b"), -1},
      {make<Die>(at(1)), make<Die>(at(2)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a->toString() + " vs " + c.b->toString());
    EXPECT_EQ(sign(c.a->compare(c.b)), c.expected);
    EXPECT_EQ(sign(c.b->compare(c.a)), -c.expected);
  }
}

TEST(AstOrder, PositionsTakeNoPart) {
  struct Case {
    AST* a;
    AST* b;
  };
  // The two nodes of a row differ in positions alone, at the top and inside children, and some
  // rows set a null position against a real one.
  const GcVector<Case> cases = {
      {num(5, at(1)), num(5, at(2))},
      {num(5, nullptr), num(5, at(2))},
      {str("s", at(1, 1)), str("s", at(1, 9))},
      {var("v", at(1)), var("v", endOfInputPosition())},
      {app(var("f", at(1)), {num(1, at(2)), str("x", at(3))}, at(4)),
       app(var("f", at(10)), {num(1, at(20)), str("x", at(30))}, at(40))},
      {let("x", "@macro", num(1, at(1)), lay("@value", var("x", at(2)), at(3)), at(4)),
       let("x", "@macro", num(1), lay("@value", var("x"), nullptr), nowherePosition())},
      {fun({param("p", {"@value"})}, var("p", at(1)), at(2)),
       fun({param("p", {"@value"})}, var("p", at(7)), at(8))},
      {make<Die>(at(1)), make<Die>(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a->toString());
    EXPECT_EQ(c.a->compare(c.b), 0);
    EXPECT_TRUE(c.a->equals(c.b));
    // Equal nodes must hash alike, or a table keyed by hash would miss a node that was read from
    // another place in the source.
    EXPECT_EQ(c.a->hash(), c.b->hash());
  }
  // Die is given a position here, so the 0 also shows that the position stays out of the hash.
  EXPECT_EQ(make<Die>(at(5))->hash(), 0u) << "a class with no fields hashes to 0";
}

TEST(AstApp, KeepsItsOwnArgumentList) {
  NodeList args = {num(1), num(2)};
  auto* node = make<App>(nullptr, var("f"), args);
  // The caller's list is both lengthened and overwritten. A node that kept a reference to it would
  // now have three arguments and print Str(changed) first.
  args.push_back(num(3));
  args[0] = str("changed");
  EXPECT_EQ(node->args.size(), 2u);
  EXPECT_EQ(node->toString(), "App(Var(f),[Int(1), Int(2)])");
}

}  // namespace
