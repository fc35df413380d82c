// Tests of tables: shadowing, where set stores, lists, text, equality, big tables, memory reuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "velmor/layer.hpp"
#include "velmor/value.hpp"

namespace {

using namespace velmor;
using Kind = Table::Kind;
// Case tables that hold collected objects are GcVectors, so that the collector sees them.

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Many tests compare results with num(...) through EXPECT_EQ, which compares pointers. They rely
// on IntValue::of returning the same object for equal numbers, up to 992 in TableIndex.
Value* num(int64_t n) { return IntValue::of(n); }
Symbol* L(std::string_view layer) { return sym(layer); }
Symbol* kValue() { return layers::value(); }
Symbol* kMacro() { return layers::macro(); }

// Without arguments this gives a root table that forwards sets. Tests that need entries to stay
// put must pass LocalSet.
Table* table(Table* parent = nullptr, Kind kind = Kind::ForwardSet) {
  return Table::create(parent, kind, 0);
}

// A table holding the given (name, layer, value) entries itself, set in order.
struct Entry {
  std::string_view name;
  std::string_view layer;
  Value* value;
};
// LocalSet keeps each entry in the new table even when a parent already holds the name. With
// ForwardSet, setting x@value on a child whose parent has x@macro would write into the parent
// instead.
Table* with(std::initializer_list<Entry> entries, Table* parent = nullptr) {
  Table* t = table(parent, Kind::LocalSet);
  for (const auto& e : entries) t->set(sym(e.name), sym(e.layer), e.value);
  return t;
}

// Neither argument is checked, so this also builds pairs that are not lists, such as cell(num(1),
// num(2)).
Table* cell(Value* car, Value* cdr) {
  return with({{"car", "@value", car}, {"cdr", "@value", cdr}});
}

// The message of the RuntimeException that f raises, or "" when it raises none.
std::string raised(const std::function<void()>& f) {
  // Only RuntimeException is turned into text; any other exception leaves this helper and fails
  // the calling test.
  try {
    f();
  } catch (const RuntimeException& e) {
    return e.message();
  }
  return "";
}

// Gives t enough unrelated entries of its own to need the hash index.
Table* padded(Table* t) {
  // The pad names are the same for every table, so t must be a LocalSet table if its parent is
  // padded too. A forwarding child would overwrite the parent's pads and stay small itself.
  for (int i = 0; i < 20; ++i) t->set(sym("pad" + std::to_string(i)), layers::value(), num(i));
  return t;
}

// Lookup stops at the nearest table that has the name in any layer. If that table lacks the wanted
// layer, the error says "is not set in", even when a table further out has it; "not found in"
// means that no table in the chain has the name.
TEST(TableLookup, ANameHidesAllLayersOfTheSameNameFurtherOut) {
  const LexPosition_t* pos = make<LexPosition_t>(sym("t.vm"), 3, 4);
  struct Case {
    std::string_view name;
    std::string_view layer;
    Value* value;         // nullptr: get raises
    std::string message;  // what it raises
  };
  const GcVector<Case> cases = {
      {"x", "@value", num(1), ""},
      {"x", "@macro", nullptr, "\n[t.vm:3:4] 'x' is not set in @macro layer"},
      {"z", "@macro", num(30), ""},
      {"z", "@value", nullptr, "\n[t.vm:3:4] 'z' is not set in @value layer"},
      {"w", "@value", num(3), ""},
      {"y", "@value", nullptr, "\n[t.vm:3:4] 'y' not found in @value layer"},
      {"y", "@foo", nullptr, "\n[t.vm:3:4] 'y' not found in @foo layer"},
  };
  // The same chain with small tables and with tables big enough to be indexed.
  for (bool pad : {false, true}) {
    SCOPED_TRACE(pad ? "indexed" : "small");
    // Each table is padded before its child is created, so with pad on all three levels of the
    // chain are indexed, not just the one where the lookup starts.
    auto maybePad = [&](Table* t) { return pad ? padded(t) : t; };
    Table* grand = maybePad(with({{"z", "@value", num(3)}, {"w", "@value", num(3)}}));
    Table* parent = maybePad(with({{"x", "@macro", num(2)}, {"z", "@macro", num(30)}}, grand));
    Table* child = maybePad(with({{"x", "@value", num(1)}}, parent));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + std::string(c.layer));
      Symbol* n = sym(c.name);
      Symbol* l = sym(c.layer);
      // has must agree with get: it is false exactly where get raises, for hidden layers as well
      // as for unknown names.
      EXPECT_EQ(child->has(n, l), c.value != nullptr);
      if (c.value) {
        EXPECT_EQ(child->get(n, l, pos), c.value);
      } else {
        EXPECT_EQ(raised([&] { child->get(n, l, pos); }), c.message);
      }
    }
    // Hiding depends on where the lookup starts. The child cannot see x@macro, yet the parent
    // still returns 2 for it, and the outermost table still returns 3 for z@value.
    EXPECT_EQ(parent->get(sym("x"), kMacro(), pos), num(2));
    EXPECT_EQ(grand->get(sym("z"), kValue(), pos), num(3));
  }
}

// A forwarding set looks outwards for the nearest table holding the name in any layer and writes
// there. A LocalSet table ends that search, though it can still be the target if it holds the name
// itself. With no target found, the entry goes into the table set was called on: for {F, Lo, F}
// with x only in the grandparent, that is table 0.
TEST(TableSet, WhereTheEntryGoes) {
  struct Case {
    std::string label;
    std::vector<Kind> kinds;  // the table set is called on, its parent, its grandparent
    std::vector<bool> hasX;   // which of them hold x@value beforehand
    std::size_t holder;       // which of them gains x@macro
  };
  const Kind F = Kind::ForwardSet, Lo = Kind::LocalSet;
  const std::vector<Case> cases = {
      {"forward to the parent holding the name", {F, F, F}, {false, true, false}, 1},
      {"forward past parents to the grandparent", {F, F, F}, {false, false, true}, 2},
      {"the nearest holder wins", {F, F, F}, {true, true, false}, 0},
      {"name nowhere: this table", {F, F, F}, {false, false, false}, 0},
      {"local set stays here", {Lo, F, F}, {false, true, false}, 0},
      {"a local parent without the name stops the search", {F, Lo, F}, {false, false, true}, 0},
      {"a local parent holding the name gets it", {F, Lo, F}, {false, true, false}, 1},
      {"all local, name nowhere", {Lo, Lo, Lo}, {false, false, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Table* t2 = table(nullptr, c.kinds[2]);
    Table* t1 = table(t2, c.kinds[1]);
    Table* t0 = table(t1, c.kinds[0]);
    Table* chain[] = {t0, t1, t2};
    std::vector<uint32_t> before;
    for (int i = 0; i < 3; ++i) {
      // The innermost table is filled first on purpose. In "the nearest holder wins", t0 gets x
      // while no parent has it, so the entry stays there; filling t1 first would make t0 forward
      // its x to t1.
      if (c.hasX[i]) chain[i]->set(sym("x"), kValue(), num(i));
      before.push_back(chain[i]->ownCount());
    }
    // x exists beforehand in @value at most, so this adds an entry rather than replacing one, and
    // the holder's count rises by exactly one.
    t0->set(sym("x"), kMacro(), num(99));
    for (std::size_t i = 0; i < 3; ++i) {
      // Checking all three counts also catches an entry stored twice or in the wrong table.
      EXPECT_EQ(chain[i]->ownCount(), before[i] + (i == c.holder ? 1 : 0)) << "table " << i;
    }
    EXPECT_EQ(chain[c.holder]->get(sym("x"), kMacro(), nullptr), num(99));
    // The entry must also be visible from t0, which holds because no table nearer than the holder
    // has the name x to hide it.
    EXPECT_EQ(t0->get(sym("x"), kMacro(), nullptr), num(99));
  }
}

TEST(TableSet, ReplacesAnExistingEntryInPlace) {
  Table* parent = with({{"x", "@value", num(1)}, {"y", "@value", num(2)}});
  Table* forward = table(parent, Kind::ForwardSet);
  // The parent already has x@value, so the forwarded set overwrites it there and neither table
  // gains an entry.
  forward->set(sym("x"), kValue(), num(10));
  EXPECT_EQ(forward->ownCount(), 0u);
  EXPECT_EQ(parent->ownCount(), 2u);
  EXPECT_EQ(parent->get(sym("x"), kValue(), nullptr), num(10));

  Table* local = table(parent, Kind::LocalSet);
  // The first set creates a local y that hides the parent's; the second replaces that local entry,
  // so the count stays at 1.
  local->set(sym("y"), kValue(), num(20));
  local->set(sym("y"), kValue(), num(21));
  EXPECT_EQ(local->ownCount(), 1u);
  EXPECT_EQ(local->get(sym("y"), kValue(), nullptr), num(21));
  EXPECT_EQ(parent->get(sym("y"), kValue(), nullptr), num(2)) << "parent unchanged";
  EXPECT_EQ(parent->toString(), "{x:10, y:2}");
}

// Tables in a chain are separated by " / ", starting with the table itself, and an empty one
// leaves its place blank. The @value layer is not written out, and layers of one name stand
// together where the name first appeared. The bracket form needs car and cdr in @value and a chain
// of cells ending in an empty table; other fields, such as x in the last case, are then left out.
TEST(TableText, Forms) {
  Table* empty = Table::empty();
  struct Case {
    const Table* t;
    std::string text;
  };
  const GcVector<Case> cases = {
      {empty, "[]"},
      {with({{"a", "@value", num(1)}}), "{a:1}"},
      {with({{"a", "@value", num(1)}}, with({{"b", "@value", num(2)}})), "{a:1 / b:2}"},
      {table(with({{"b", "@value", num(2)}})), "{ / b:2}"},
      {with({{"a", "@value", num(1)}}, table()), "{a:1 / }"},
      {with({{"a", "@value", num(1)}},
            with({{"b", "@value", num(2)}}, with({{"c", "@value", num(3)}}))),
       "{a:1 / b:2 / c:3}"},
      {cell(num(1), empty), "[1]"},
      {cell(num(1), num(2)), "{car:1, cdr:2}"},
      {with({{"car", "@macro", num(1)}, {"cdr", "@macro", empty}}), "{car@macro:1, cdr@macro:[]}"},
      {with({{"x", "", num(1)}}), "{x(emptylayer):1}"},
      {with({{"x", "@foo", num(1)}}), "{x@foo:1}"},
      {with({{"a", "@value", num(1)}, {"b", "@value", num(2)}, {"a", "@macro", num(3)}}),
       "{a:1, a@macro:3, b:2}"},
      {with({{"b", "@value", num(1)}, {"a", "@value", num(2)}}), "{b:1, a:2}"},
      {with({{"s", "@value", StrValue::make("a b")}, {"u", "@value", BottomValue::instance()}}),
       "{s:a b, u:_|_}"},
      {with({{"t", "@value", with({{"a", "@value", num(1)}})}}), "{t:{a:1}}"},
      {Table::consList({num(1), StrValue::make("x"), with({{"a", "@value", num(1)}}), empty}),
       "[1, x, {a:1}, []]"},
      {with({{"car", "@value", num(1)}, {"x", "@value", num(5)}, {"cdr", "@value", empty}}), "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t->toString(), c.text);
}

// A list is an empty table, or a table with car and cdr in @value whose cdr is again a list. Extra
// fields do no harm, but a cdr that is a number, or a last table with entries, makes the whole
// chain a non-list.
TEST(TableList, ConsListsAndOtherTables) {
  Table* empty = Table::empty();
  struct Case {
    std::string label;
    const Table* t;
    bool isList;
    std::vector<int64_t> items;
  };
  const GcVector<Case> cases = {
      {"empty", empty, true, {}},
      {"empty child of an empty parent", table(table()), true, {}},
      {"one cell", cell(num(1), empty), true, {1}},
      {"three cells", Table::consList({num(1), num(2), num(3)}), true, {1, 2, 3}},
      {"an extra field",
       with({{"car", "@value", num(1)}, {"x", "@value", num(5)}, {"cdr", "@value", empty}}),
       true,
       {1}},
      {"cdr not a table", cell(num(1), num(2)), false, {}},
      {"ends in a non-empty table",
       cell(num(1), cell(num(2), with({{"a", "@value", num(0)}}))),
       false,
       {}},
      {"car and cdr in @macro",
       with({{"car", "@macro", num(1)}, {"cdr", "@macro", empty}}),
       false,
       {}},
      {"no car", with({{"cdr", "@value", empty}}), false, {}},
      {"own entries only in the parent", table(with({{"b", "@value", num(2)}})), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.t->isList(), c.isList);
    if (c.isList) {
      GcVector<Value*> items = c.t->toList();
      ASSERT_EQ(items.size(), c.items.size());
      // Items are compared by value with equals, so this check does not depend on shared number
      // objects.
      for (std::size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(items[i]->equals(num(c.items[i])));
    } else {
      EXPECT_EQ(raised([&] { c.t->toList(); }), "\n[??] this table is not a cons-list");
    }
  }
  EXPECT_TRUE(empty->isEmpty());
  // Emptiness covers the whole chain: a table without entries of its own is empty only if its
  // prototypes are empty too.
  EXPECT_TRUE(table(table())->isEmpty());
  EXPECT_FALSE(table(with({{"b", "@value", num(2)}}))->isEmpty());
}

// Two tables are equal when their chains hold the same names, layers and values, however these are
// split or ordered. Nested tables are compared by the same rule.
TEST(TableOrder, EqualityIgnoresOrderOfSettingAndPrototypeSplits) {
  struct Case {
    std::string label;
    const Table* a;
    const Table* b;
    bool equal;
  };
  // Each call builds new tables, so the equal cases cannot pass merely because both sides are the
  // same object.
  auto abc = [] {
    return with({{"a", "@value", num(1)}, {"b", "@macro", num(2)}, {"c", "@value", num(3)}});
  };
  const GcVector<Case> cases = {
      {"same order", abc(), abc(), true},
      {"other order", abc(),
       with({{"c", "@value", num(3)}, {"a", "@value", num(1)}, {"b", "@macro", num(2)}}), true},
      {"spread over two prototypes", abc(),
       with({{"b", "@macro", num(2)}},
            with({{"c", "@value", num(3)}}, with({{"a", "@value", num(1)}}))),
       true},
      {"empty own part", abc(), table(abc()), true},
      {"nested tables in other order",
       with({{"t", "@value", with({{"x", "@value", num(1)}, {"y", "@value", num(2)}})}}),
       with({{"t", "@value", with({{"y", "@value", num(2)}, {"x", "@value", num(1)}})}}), true},
      {"empty tables", table(table()), Table::empty(), true},
      {"a value differs", abc(),
       with({{"a", "@value", num(1)}, {"b", "@macro", num(2)}, {"c", "@value", num(4)}}), false},
      {"a layer differs", abc(),
       with({{"a", "@value", num(1)}, {"b", "@value", num(2)}, {"c", "@value", num(3)}}), false},
      {"one entry more", abc(),
       with({{"a", "@value", num(1)},
             {"b", "@macro", num(2)},
             {"c", "@value", num(3)},
             {"d", "@value", num(4)}}),
       false},
      {"a name differs", with({{"a", "@value", num(1)}}), with({{"b", "@value", num(1)}}), false},
      {"value kinds differ", with({{"a", "@value", num(1)}}),
       with({{"a", "@value", StrValue::make("1")}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.a->equals(c.b), c.equal);
    EXPECT_EQ(c.b->equals(c.a), c.equal);
    // Only the signs are compared, since the size of a compare result carries no meaning here.
    // Swapping the operands must flip the sign, and 0 must stay 0.
    EXPECT_EQ(sign(c.a->compare(c.b)), -sign(c.b->compare(c.a)));
    if (c.equal) {
      // Hashes are checked for equal tables only, because unequal tables may share a hash.
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
}

// Names n0..n99 in @value, @macro and @foo: enough entries to need the hash index.
constexpr int kNames = 100;
// The position in this array is the layer number passed to valueFor.
const char* const kIndexLayers[] = {"@value", "@macro", "@foo"};
Symbol* nameSym(int i) { return sym("n" + std::to_string(i)); }
// Layer numbers stay below 10, so each pair gets its own number: name 42 in layer 1 gives 421. A
// mixed-up entry therefore shows as a wrong value.
int64_t valueFor(int name, int layer) { return name * 10 + layer; }

TEST(TableIndex, ManyNamesAndLayers) {
  Table* t = table();
  std::vector<std::pair<int, int>> done;  // (name, layer) set so far
  // Each layer in turn over all names, so the layers of one name lie far apart.
  for (int l = 0; l < 3; ++l) {
    for (int i = 0; i < kNames; ++i) {
      t->set(nameSym(i), sym(kIndexLayers[l]), num(valueFor(i, l)));
      done.push_back({i, l});
      ASSERT_EQ(t->ownCount(), done.size());
      // Every earlier entry is looked up again after each insertion, so an entry lost while the
      // table grows is noticed at the step that lost it. That makes 45150 lookups for 300 entries.
      for (auto [n, k] : done) {
        Value* v = nullptr;
        ASSERT_EQ(t->lookup(nameSym(n), sym(kIndexLayers[k]), v), Table::Lookup::Found)
            << "n" << n << kIndexLayers[k] << " after " << done.size() << " entries";
        ASSERT_EQ(v, num(valueFor(n, k)));
      }
    }
  }
  // The names exist but not in @bar, so the indexed table must give the "is not set" message, not
  // "not found".
  for (int i = 0; i < kNames; ++i) {
    EXPECT_FALSE(t->has(nameSym(i), L("@bar")));
    EXPECT_EQ(raised([&] { t->get(nameSym(i), L("@bar"), nullptr); }),
              "\n[??] 'n" + std::to_string(i) + "' is not set in @bar layer");
  }
  EXPECT_FALSE(t->has(sym("n100"), kValue()));

  // All layers of one name print together, names in the order they first appeared.
  auto expectedText = [](int macroBase) {
    std::string s = "{";
    for (int i = 0; i < kNames; ++i) {
      if (i) s += ", ";
      // For i = 42 and macroBase 0 the three parts read n42:420, n42@macro:421, n42@foo:422,
      // although these entries were set 100 insertions apart.
      s += "n" + std::to_string(i) + ":" + std::to_string(valueFor(i, 0));
      s += ", n" + std::to_string(i) + "@macro:" + std::to_string(macroBase + valueFor(i, 1));
      s += ", n" + std::to_string(i) + "@foo:" + std::to_string(valueFor(i, 2));
    }
    return s + "}";
  };
  EXPECT_EQ(t->toString(), expectedText(0));

  // Replacing entries keeps their place and the count.
  for (int i = kNames - 1; i >= 0; --i) t->set(nameSym(i), kMacro(), num(5000 + valueFor(i, 1)));
  EXPECT_EQ(t->ownCount(), 3u * kNames);
  // The new value is 5000 + 421. It is compared as text, which needs no shared object for so large
  // a number.
  EXPECT_EQ(t->get(nameSym(42), kMacro(), nullptr)->toString(), "5421");
  EXPECT_EQ(t->toString(), expectedText(5000));

  // The same entries set the other way round, half of them in a prototype.
  Table* proto = table();
  Table* other = table(proto);
  for (int i = kNames - 1; i >= 0; --i) {
    // Odd names go to proto and even ones to other. Although other forwards its sets, the even
    // names stay in it because proto never holds them.
    Table* target = i % 2 ? proto : other;
    target->set(nameSym(i), sym("@foo"), num(valueFor(i, 2)));
    target->set(nameSym(i), kMacro(), num(5000 + valueFor(i, 1)));
    target->set(nameSym(i), kValue(), num(valueFor(i, 0)));
  }
  EXPECT_TRUE(t->equals(other));
  EXPECT_EQ(t->hash(), other->hash());

  // Setting through a forwarding child reaches the indexed table.
  Table* child = table(t);
  // t holds n7 in other layers, which is enough for the child to forward a layer that is new to
  // that name. The count of t becomes 301.
  child->set(nameSym(7), L("@bar"), num(1));
  EXPECT_EQ(child->ownCount(), 0u);
  EXPECT_EQ(t->ownCount(), 3u * kNames + 1);
  EXPECT_EQ(t->get(nameSym(7), L("@bar"), nullptr), num(1));
  // The added n7@bar is now the one difference between the two, and it must be enough to make them
  // unequal.
  EXPECT_FALSE(t->equals(other));
}

TEST(TableLongList, MillionCells) {
  // Each cell hangs in the cdr of the one before, so the tables nest a million deep. Work that
  // recursed once per cell would need far more than a usual stack.
  tricks::runOnBigStack([] {
    constexpr int64_t kCells = 1000000;
    GcVector<Value*> items;
    for (int64_t i = 0; i < kCells; ++i) items.push_back(num(i));
    Table* a = Table::consList(items);
    Table* b = Table::consList(items);
    // Only the last item of c differs, so comparing a with c has to reach the final cell before it
    // finds a difference.
    items.back() = num(-1);
    Table* c = Table::consList(items);

    EXPECT_TRUE(a->isList());
    EXPECT_EQ(a->toList().size(), static_cast<std::size_t>(kCells));
    EXPECT_EQ(a->compare(b), 0);
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_NE(a->compare(c), 0);
    EXPECT_EQ(sign(a->compare(c)), -sign(c->compare(a)));
    auto endsWith = [](const std::string& s, std::string_view tail) {
      // The length is tested first because the unsigned subtraction would wrap around for a string
      // shorter than the tail.
      return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::string text = a->toString();
    EXPECT_EQ(text.substr(0, 10), "[0, 1, 2, ");
    EXPECT_TRUE(endsWith(text, ", 999998, 999999]"));
    EXPECT_TRUE(endsWith(c->toString(), ", 999998, -1]"));
  });
}

// The kB figure of one line of /proc/self/status.
long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must stand at the start of the line. What follows is blanks, the number and "kB";
    // stol skips the blanks and stops after the digits.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  // Reached when no line starts with the key, and also when the file cannot be opened, since the
  // loop then never runs.
  return -1;
}

// Makes 20 million short-lived tables in cycles and returns the growth of the peak resident size.
long soakGrowthKb() {
  // VmHWM is the highest resident size so far, so it does not fall when memory is released. The
  // later difference thus shows the peak during the run, not what is left at its end.
  const long before = statusKb("VmHWM:");
  tricks::runOnBigStack([] {
    Symbol* peer = sym("peer");
    Symbol* self = sym("self");
    // A window of recent pairs stays alive for a while; everything older is garbage.
    GcVector<Table*> recent(30000);
    for (std::size_t i = 0; i < 10000000; ++i) {  // two tables per round
      // a is written to below, so each round needs a fresh table here; a shared one would end up
      // pointing at the last b only.
      Table* a = Table::empty();
      // b must be LocalSet. By the time b sets peer, its prototype a already has that name, and a
      // forwarding b would overwrite a's link instead of getting its own.
      Table* b = Table::create(a, Kind::LocalSet, 0);
      a->set(peer, kValue(), b);
      b->set(peer, kValue(), a);
      // b now refers to itself as well as to a, and a refers back to b. Counting references alone
      // would never free such a pair.
      b->set(self, kValue(), b);
      // The window is a ring: round 30000 overwrites slot 0 and so drops the pair of round 0. The
      // final 30000 pairs remain for the check below.
      recent[i % recent.size()] = b;
    }
    for (Table* b : recent) {
      // Both directions are checked, so a survivor whose partner was reclaimed or reused too early
      // is likely to show up here.
      if (b->get(peer, kValue(), nullptr) != b->prototype ||
          b->prototype->get(peer, kValue(), nullptr) != b) {
        std::fputs("a cycle lost its links\n", stderr);
        // Code 2 keeps broken links apart from code 1, which the test below uses for exceeding the
        // memory limits.
        std::exit(2);
      }
    }
  });
  return statusKb("VmHWM:") - before;
}

TEST(TableMemory, ShortLivedCyclesAreReclaimed) {
  // In a fresh process, so that what earlier tests left in the heap does not count.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, and its exit code decides the result. Code 0 needs growth
  // below 61440 kB and a peak below 102400 kB; the printed figures help when a limit is missed.
  EXPECT_EXIT(
      {
        long growth = soakGrowthKb();
        long peak = statusKb("VmHWM:");
        std::fprintf(stderr, "peak grew by %ld kB to %ld kB\n", growth, peak);
        std::exit(growth < 60L * 1024 && peak < 100L * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
