// Tests of the table encoding of syntax trees: encoding, decoding back, positions, the order in
// which child encoders run, and every decoding error.
#include "velmor/valueconv.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velmor/layer.hpp"

namespace {

using namespace velmor;
using Kind = Table::Kind;

const LexPosition_t* at(std::string_view file, int32_t line, int32_t col) {
  return make<LexPosition_t>(sym(file), line, col);
}
Value* num(int64_t n) { return IntValue::of(n); }
Value* str(std::string_view s) { return StrValue::make(s); }
// Goes through BigInt; the position cases use it for numbers beyond int32_t, such as 1 << 40.
Value* big(int64_t n) { return IntValue::of(BigInt::fromInt64(n)); }

// The value of key in "@value" of a table value; the test fails when there is none.
Value* field(const Value* t, std::string_view key) {
  // EXPECT_TRUE records a failure but does not stop the function, so the same condition is tested
  // again before the cast. Returning null lets nested calls such as field(field(t, "vdef"),
  // "params") fail with a message instead of crashing.
  EXPECT_TRUE(t != nullptr && t->isTable());
  if (t == nullptr || !t->isTable()) return nullptr;
  const auto* table = static_cast<const Table*>(t);
  EXPECT_TRUE(table->has(sym(key), layers::value())) << "no field " << key;
  if (!table->has(sym(key), layers::value())) return nullptr;
  return table->get(sym(key), layers::value(), nullptr);
}
// Null becomes the word "null", so a missing field shows up as a plain text mismatch in the
// caller.
std::string text(const Value* v) { return v ? v->toString() : "null"; }
std::string fieldText(const Value* t, std::string_view key) { return text(field(t, key)); }

// A table whose entries each sit in a table of their own, the first in the root and each later
// one in a child of the previous table, so its text form is fixed: the last entry comes first.
struct Entry {
  std::string_view key;
  Value* value;
  // Most entries belong in @value; cases that name @macro check that the decoder does not look
  // there.
  std::string_view layer = "@value";
};
Table* chain(const std::vector<Entry>& entries) {
  Table* t = nullptr;
  for (const auto& e : entries) {
    // For the entries is=Var, name=v the root holds is and its child holds name, which prints as
    // {name:v / is:Var}. The error tests compare whole messages, so they depend on this order.
    t = t ? Table::create(t, Kind::LocalSet, 0) : Table::empty();
    t->set(sym(e.key), sym(e.layer), e.value);
  }
  return t ? t : Table::empty();
}
// The result is a chain of car/cdr tables, the form in which args, params and layers are encoded.
Table* list(const std::vector<Value*>& items) {
  return Table::consList(GcVector<Value*>(items.begin(), items.end()));
}

// The message of the RuntimeException that f raises, or "" when it raises none.
std::string raised(const std::function<void()>& f) {
  // Another exception type is not caught here and fails the calling test. The expected messages
  // are all non-empty, so "" cannot be mistaken for a match.
  try {
    f();
  } catch (const RuntimeException& e) {
    return e.message();
  }
  return "";
}

NodeList nodes(std::initializer_list<AST*> items) { return NodeList(items.begin(), items.end()); }
GcVector<Symbol*> names(std::initializer_list<std::string_view> items) {
  GcVector<Symbol*> out;
  for (auto s : items) out.push_back(sym(s));
  return out;
}

TEST(ValueConvEncode, VarWithPositionEncodesAndDecodesBack) {
  AST* var = make<Var>(at("f.txt", 3, 5), sym("x"));
  Table* t = treeToTable(var);
  EXPECT_EQ(t->visibleFields().size(), 3u);  // pos, is, name
  EXPECT_EQ(fieldText(t, "is"), "Var");
  EXPECT_EQ(fieldText(t, "name"), "x");
  Value* pos = field(t, "pos");
  EXPECT_EQ(fieldText(pos, "filename"), "f.txt");
  EXPECT_EQ(fieldText(pos, "lineno"), "3");
  EXPECT_EQ(fieldText(pos, "column"), "5");
  // The text "3" would look the same for a string, so the kind is checked separately.
  EXPECT_TRUE(field(pos, "lineno")->isInt());

  AST* back = tableToTree(t, nullptr);
  EXPECT_TRUE(back->equals(var));
  EXPECT_EQ(back->kind, NodeKind::Var);
  // The position is checked apart from equals, so the test does not depend on whether equals looks
  // at positions.
  ASSERT_NE(back->pos, nullptr);
  EXPECT_EQ(back->pos->toString(), "f.txt:3:5");
}

// A null position is still encoded as a full pos table, with filename nullpo and zeros. Decoding
// therefore gives a real position object, not null again.
TEST(ValueConvEncode, NodeWithoutPositionGetsNullpo) {
  Table* t = treeToTable(make<Int>(nullptr, 7));
  Value* pos = field(t, "pos");
  EXPECT_EQ(fieldText(pos, "filename"), "nullpo");
  EXPECT_EQ(fieldText(pos, "lineno"), "0");
  EXPECT_EQ(fieldText(pos, "column"), "0");
  EXPECT_EQ(fieldText(t, "data"), "7");
  EXPECT_EQ(tableToTree(t, nullptr)->pos->toString(), "nullpo:0:0");
}

TEST(ValueConvEncode, WholeTreeOfEveryKindRoundTrips) {
  // One parameter has two layers and the other has none, so both a filled and an empty layers list
  // go through the round trip.
  ParamList params;
  params.push_back(make<Parameter>(sym("p"), names({"@value", "@m"})));
  params.push_back(make<Parameter>(sym("q"), names({})));
  AST* die = make<Die>(at("t.vel", 4, 9));
  // The Int argument is 1 << 40, or 1099511627776, which would be lost if the number passed
  // through 32 bits on the way. The Die argument comes last so that its position can be found
  // again as args[2].
  AST* app = make<App>(at("t.vel", 4, 1), make<Var>(at("t.vel", 4, 1), sym("f")),
                       nodes({make<Int>(at("t.vel", 4, 3), BigInt::fromInt64(int64_t{1} << 40)),
                              make<Str>(at("t.vel", 4, 6), "s t"), die}));
  AST* fun = make<Fun>(at("t.vel", 2, 1), params, app);
  // The empty layer name is a legal value and must survive as a field holding "", not as a missing
  // field.
  AST* tree =
      make<Let>(at("t.vel", 1, 1), sym("x"), sym(""), fun,
                make<Lay>(at("t.vel", 5, 1), sym("@L"), make<Var>(at("t.vel", 5, 4), sym("x"))));
  Table* t = treeToTable(tree);

  EXPECT_EQ(fieldText(t, "layer"), "");
  Value* paramList = field(field(t, "vdef"), "params");
  // The params list is walked by hand: car is the first parameter, and the car of cdr is the
  // second.
  Value* first = field(paramList, "car");
  EXPECT_EQ(fieldText(first, "name"), "p");
  EXPECT_EQ(fieldText(first, "layers"), "[@value, @m]");
  EXPECT_EQ(fieldText(field(field(paramList, "cdr"), "car"), "layers"), "[]");
  // Parameters are not nodes: their tables carry name and layers but neither is nor pos.
  EXPECT_FALSE(static_cast<const Table*>(first)->has(sym("is"), layers::value()));
  EXPECT_FALSE(static_cast<const Table*>(first)->has(sym("pos"), layers::value()));

  AST* back = tableToTree(t, nullptr);
  EXPECT_TRUE(back->equals(tree));
  EXPECT_EQ(back->toString(), tree->toString());
  // The casts follow the shape built above: the Let's vdef is the Fun, whose funbody is the App.
  // They are valid because the equals check has compared the trees, and the ASSERT on the size
  // guards the index 2 below.
  const auto* backApp = static_cast<const App*>(
      static_cast<const Fun*>(static_cast<const Let*>(back)->vdef)->funbody);
  ASSERT_EQ(backApp->args.size(), 3u);
  EXPECT_EQ(backApp->args[2]->kind, NodeKind::Die);
  EXPECT_EQ(backApp->args[2]->pos->toString(), "t.vel:4:9");
}

TEST(ValueConvEncode, AppWithoutArgumentsHasEmptyArgs) {
  AST* app = make<App>(at("a.vel", 1, 1), make<Var>(at("a.vel", 1, 1), sym("f")), NodeList());
  Table* t = treeToTable(app);
  Value* args = field(t, "args");
  ASSERT_TRUE(args->isTable());
  // An empty argument list is an empty table, not a missing field; a missing args field is a
  // decoding error.
  EXPECT_TRUE(static_cast<const Table*>(args)->isEmpty());
  EXPECT_EQ(text(args), "[]");
  AST* back = tableToTree(t, nullptr);
  ASSERT_EQ(back->kind, NodeKind::App);
  EXPECT_TRUE(static_cast<const App*>(back)->args.empty());
}

TEST(ValueConvEncode, ChildEncoderRunsOnFunThenArgumentsFromLastToFirst) {
  auto var = [](std::string_view n) { return make<Var>(at("c.vel", 1, 1), sym(n)); };
  AST* app = make<App>(at("c.vel", 1, 1), var("f"), nodes({var("a"), var("b"), var("c")}));
  std::vector<std::string> calls;
  // encodeNode handles one node and leaves its children to the callback, whose return value goes
  // into the table as it is. Here the callback logs the name and returns a string, so both the
  // call order and the placement of results can be read back. The cast to Var holds because every
  // child in this test is a Var.
  Table* t = encodeNode(app, [&](const AST* child, std::size_t) -> Value* {
    std::string n(static_cast<const Var*>(child)->name->view());
    calls.push_back(n);
    return str(n + "!");
  });
  // The arguments are visited from c back to a, yet the finished list still reads a, b, c. A
  // callback with side effects would notice a change in this order.
  EXPECT_EQ(calls, (std::vector<std::string>{"f", "c", "b", "a"}));
  EXPECT_EQ(fieldText(t, "fun"), "f!");
  EXPECT_EQ(fieldText(t, "args"), "[a!, b!, c!]");

  calls.clear();
  AST* let = make<Let>(at("c.vel", 1, 1), sym("v"), sym("@L"), var("d"), var("e"));
  t = encodeNode(let, [&](const AST* child, std::size_t) -> Value* {
    calls.emplace_back(static_cast<const Var*>(child)->name->view());
    // Returns the running call count, so the stored numbers show the order as well: vdef gets 1
    // and expr gets 2.
    return num(static_cast<int64_t>(calls.size()));
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(fieldText(t, "vdef"), "1");
  EXPECT_EQ(fieldText(t, "expr"), "2");
  EXPECT_EQ(fieldText(t, "layer"), "@L");
}

TEST(ValueConvDecode, Positions) {
  // Die needs no fields besides is, so pos is the one thing that varies between the cases.
  auto die = [](Value* pos) { return chain({{"is", str("Die")}, {"pos", pos}}); };
  auto posTable = [](Value* line, Value* col) {
    std::vector<Entry> e = {{"filename", str("p.vel")}, {"lineno", line}};
    // A null col leaves the column entry out altogether, which differs from storing a null value.
    if (col) e.push_back({"column", col});
    return chain(e);
  };
  struct Case {
    std::string name;
    Table* node;
    std::string pos;
  };
  // A position is taken whole or not at all: one missing or mistyped part gives <nowhere>:0:0,
  // even when the others are good. Integers too big for the position are clamped instead, so 1 <<
  // 40 becomes 2147483647. The negative limit is -2147483647, one above the lowest int32_t.
  const std::vector<Case> cases = {
      {"full", die(posTable(num(3), num(4))), "p.vel:3:4"},
      {"no pos", chain({{"is", str("Die")}}), "<nowhere>:0:0"},
      {"pos without column", die(posTable(num(3), nullptr)), "<nowhere>:0:0"},
      {"pos without filename", die(chain({{"lineno", num(3)}, {"column", num(4)}})),
       "<nowhere>:0:0"},
      {"lineno not an integer", die(posTable(str("3"), num(4))), "<nowhere>:0:0"},
      {"pos not a table", die(num(1)), "<nowhere>:0:0"},
      {"pos only in @macro",
       chain({{"is", str("Die")}, {"pos", posTable(num(3), num(4)), "@macro"}}), "<nowhere>:0:0"},
      {"huge line", die(posTable(big(int64_t{1} << 40), num(4))), "p.vel:2147483647:4"},
      {"huge negative line", die(posTable(big(-(int64_t{1} << 40)), num(4))),
       "p.vel:-2147483647:4"},
      {"huge column", die(posTable(num(1), big(int64_t{1} << 40))), "p.vel:1:2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position passed in serves error messages and must not leak into the node: err.vel:1:1
    // appears in none of the expected results.
    AST* node = tableToTree(c.node, at("err.vel", 1, 1));
    ASSERT_NE(node->pos, nullptr);
    EXPECT_EQ(node->pos->toString(), c.pos);
    EXPECT_EQ(tableToPosition(c.node)->toString(), c.pos);
  }
  // Compares pointers, not text: the fallback has to be the very object that nowherePosition
  // returns.
  EXPECT_EQ(tableToPosition(chain({{"is", str("Die")}})), nowherePosition());
}

TEST(ValueConvDecode, ErrorsAreRaisedAtTheGivenPosition) {
  Value* var = chain({{"is", str("Var")}, {"name", str("v")}});
  // Has a good position of its own, n.vel:9:9, but no name. Its case shows that an error inside a
  // child is still reported at the position given to tableToTree.
  Value* nested =
      chain({{"is", str("Var")},
             {"pos", chain({{"filename", str("n.vel")}, {"lineno", num(9)}, {"column", num(9)}})}});
  auto param = [](Value* name, Value* layersList) {
    return chain({{"name", name}, {"layers", layersList}});
  };
  // The funbody is valid, so whatever error appears must come from params.
  auto fun = [&](Value* params) {
    return chain({{"is", str("Fun")}, {"params", params}, {"funbody", var}});
  };
  struct Case {
    std::string name;
    Value* value;
    std::string message;
  };
  // The checks run in a fixed order: the value is a table, is holds a string, the kind is known,
  // then the node's fields one after another. The Let cases show this by adding one field at a
  // time, which moves the complaint from name to layer, vdef and expr. A field that is present
  // with the wrong type gives a "Cannot convert" message instead, and an entry in @macro counts as
  // missing.
  const std::vector<Case> cases = {
      {"integer", num(5), "Invalid AST (not a table): 5"},
      {"string", str("x"), "Invalid AST (not a table): x"},
      {"empty table", Table::empty(), "Invalid AST (no \"is\" field): []"},
      {"integer is", chain({{"is", num(1)}}), "Invalid AST (no \"is\" field): {is:1}"},
      {"is only in @macro", chain({{"is", str("Var"), "@macro"}, {"name", str("x"), "@macro"}}),
       "Invalid AST (no \"is\" field): {name@macro:x / is@macro:Var}"},
      {"unknown is", chain({{"is", str("int")}}), "Invalid AST (unknown \"is\" field): int"},
      {"Int without data", chain({{"is", str("Int")}}),
       "Invalid AST (no \"data\" field) for \"Int\" node: {is:Int}"},
      {"Str without data", chain({{"is", str("Str")}}),
       "Invalid AST (no \"data\" field) for \"Str\" node: {is:Str}"},
      {"Var without name", chain({{"is", str("Var")}}),
       "Invalid AST (no \"name\" field) for \"Var\" node: {is:Var}"},
      {"Var with name only in @macro", chain({{"is", str("Var")}, {"name", str("x"), "@macro"}}),
       "Invalid AST (no \"name\" field) for \"Var\" node: {name@macro:x / is:Var}"},
      {"Lay without layer", chain({{"is", str("Lay")}, {"expr", var}}),
       "Invalid AST (no \"layer\" field) for \"Lay\" node: {expr:{name:v / is:Var} / is:Lay}"},
      {"Lay without expr", chain({{"is", str("Lay")}, {"layer", str("@L")}}),
       "Invalid AST (no \"expr\" field) for \"Lay\" node: {layer:@L / is:Lay}"},
      {"Let without anything", chain({{"is", str("Let")}}),
       "Invalid AST (no \"name\" field) for \"Let\" node: {is:Let}"},
      {"Let without layer", chain({{"is", str("Let")}, {"name", str("a")}}),
       "Invalid AST (no \"layer\" field) for \"Let\" node: {name:a / is:Let}"},
      {"Let without vdef", chain({{"is", str("Let")}, {"name", str("a")}, {"layer", str("")}}),
       "Invalid AST (no \"vdef\" field) for \"Let\" node: {layer: / name:a / is:Let}"},
      {"Let without expr",
       chain({{"is", str("Let")}, {"name", str("a")}, {"layer", str("")}, {"vdef", var}}),
       "Invalid AST (no \"expr\" field) for \"Let\" node: {vdef:{name:v / is:Var} / layer: / "
       "name:a / is:Let}"},
      {"App without fun", chain({{"is", str("App")}}),
       "Invalid AST (no \"fun\" field) for \"App\" node: {is:App}"},
      {"App without args", chain({{"is", str("App")}, {"fun", var}}),
       "Invalid AST (no \"args\" field) for \"App\" node: {fun:{name:v / is:Var} / is:App}"},
      {"Fun without params", chain({{"is", str("Fun")}}),
       "Invalid AST (no \"params\" field) for \"Fun\" node: {is:Fun}"},
      {"Fun without funbody", chain({{"is", str("Fun")}, {"params", Table::empty()}}),
       "Invalid AST (no \"funbody\" field) for \"Fun\" node: {params:[] / is:Fun}"},
      {"Var name an integer", chain({{"is", str("Var")}, {"name", num(5)}}),
       "Cannot convert 5 to string"},
      {"Int data a string", chain({{"is", str("Int")}, {"data", str("12")}}),
       "Cannot convert 12 to BigInt"},
      {"Str data an integer", chain({{"is", str("Str")}, {"data", num(1)}}),
       "Cannot convert 1 to string"},
      {"Lay layer an integer", chain({{"is", str("Lay")}, {"layer", num(2)}, {"expr", var}}),
       "Cannot convert 2 to string"},
      {"Lay expr not a table", chain({{"is", str("Lay")}, {"layer", str("@L")}, {"expr", num(3)}}),
       "Invalid AST (not a table): 3"},
      {"nested node with its own pos",
       chain({{"is", str("Lay")}, {"layer", str("@L")}, {"expr", nested}}),
       "Invalid AST (no \"name\" field) for \"Var\" node: "
       "{pos:{column:9 / lineno:9 / filename:n.vel} / is:Var}"},
      {"App args an integer", chain({{"is", str("App")}, {"fun", var}, {"args", num(3)}}),
       "Cannot convert 3 to AST[]"},
      {"App args holding an integer",
       chain({{"is", str("App")}, {"fun", var}, {"args", list({var, num(4)})}}),
       "Invalid AST (not a table): 4"},
      {"Fun params an integer", fun(num(3)), "Cannot convert 3 to Parameter[]"},
      {"Fun params holding an integer", fun(list({num(3)})), "Cannot convert 3 to Parameter"},
      {"parameter name an integer", fun(list({param(num(3), Table::empty())})),
       "Cannot convert 3 to string"},
      {"parameter layers an integer", fun(list({param(str("p"), num(3))})),
       "Cannot convert 3 to string[]"},
      {"parameter layers holding an integer", fun(list({param(str("p"), list({num(3)}))})),
       "Cannot convert 3 to string"},
  };
  const LexPosition_t* errorPos = at("e.vel", 4, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix is the same for every case, nested ones included, because it comes from errorPos
    // and not from the table being decoded.
    EXPECT_EQ(raised([&] { tableToTree(c.value, errorPos); }), "\n[e.vel:4:2] " + c.message);
  }
}

TEST(ValueConvDecode, ListAndParameterLookupErrorsHaveNoPosition) {
  Value* var = chain({{"is", str("Var")}, {"name", str("v")}});
  auto fun = [&](Value* params) {
    return chain({{"is", str("Fun")}, {"params", params}, {"funbody", var}});
  };
  struct Case {
    std::string name;
    Value* value;
    std::string message;
  };
  // Two shapes fail as lists: a chain whose cdr ends in the integer 2, and a table that is neither
  // empty nor made of car and cdr. The parameter cases leave out one of the two fields, and the
  // message names the layer searched instead of the node kind.
  const std::vector<Case> cases = {
      {"args not a cons list",
       chain({{"is", str("App")}, {"fun", var}, {"args", chain({{"car", var}, {"cdr", num(2)}})}}),
       "this table is not a cons-list"},
      {"args a table that is not empty", chain({{"is", str("App")}, {"fun", var}, {"args", var}}),
       "this table is not a cons-list"},
      {"parameter without name", fun(list({chain({{"layers", Table::empty()}})})),
       "'name' not found in @value layer"},
      {"parameter without layers", fun(list({chain({{"name", str("p")}})})),
       "'layers' not found in @value layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raised([&] { tableToTree(c.value, at("e.vel", 4, 2)); }), "\n[??] " + c.message);
  }
}

TEST(ValueConvDecode, DerivedNodeTableTakesTheChildsFieldAndTheParentsOthers) {
  Table* parent = treeToTable(make<Var>(at("p.vel", 1, 2), sym("x")));
  // The child sets just name, so is and pos have to be found through the parent. Decoding must
  // therefore look fields up along the parent chain instead of reading the child's own entries.
  Table* child = Table::create(parent, Kind::LocalSet, 0);
  child->set(sym("name"), layers::value(), str("y"));
  AST* node = tableToTree(child, nullptr);
  EXPECT_EQ(node->toString(), "Var(y)");
  EXPECT_EQ(node->pos->toString(), "p.vel:1:2");
  // Setting name on the child must leave the parent unchanged, so it still decodes to x.
  EXPECT_EQ(tableToTree(parent, nullptr)->toString(), "Var(x)");

  Table* app = treeToTable(make<App>(at("p.vel", 2, 1), make<Var>(at("p.vel", 2, 1), sym("f")),
                                     nodes({make<Int>(at("p.vel", 2, 3), 1)})));
  Table* swapped = Table::create(app, Kind::LocalSet, 0);
  // The same rule for a field that holds a list: the new args replaces the parent's list as a
  // whole and is not merged with it, while fun is still inherited.
  swapped->set(sym("args"), layers::value(), list({treeToTable(make<Str>(nullptr, "z"))}));
  EXPECT_EQ(tableToTree(swapped, nullptr)->toString(), "App(Var(f),[Str(z)])");
}

TEST(ValueConvLists, StringsToList) {
  Table* none = stringsToList(names({}));
  EXPECT_TRUE(none->isEmpty());
  EXPECT_EQ(text(none), "[]");
  Table* two = stringsToList(names({"a", "b"}));
  EXPECT_EQ(text(two), "[a, b]");
  ASSERT_EQ(two->toList().size(), 2u);
  // The text [a, b] does not prove what the items are, so the kind of the first is checked too.
  // The ASSERT above keeps the index valid.
  EXPECT_TRUE(two->toList()[0]->isStr());
}

}  // namespace
