// Tests of the structural-class convention: text form, ordering, equality and hash from fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tricks/gc.hpp"
#include "tricks/structural.hpp"

namespace {

using tricks::GcString;
using tricks::GcVector;
using tricks::make;
// Case tables that hold collected objects are GcVectors, so that the collector sees them.

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// The qualified names order Node < Leaf < Nothing although the simple names do not.
class Leaf final : public tricks::Structural<Leaf> {
 public:
  static constexpr std::string_view kSimpleName = "Leaf";
  static constexpr std::string_view kQualifiedName = "test.b.Leaf";
  explicit Leaf(int32_t v) : value(v) {}
  auto fields() const { return std::tie(value); }
  int32_t value;
};

class Node final : public tricks::Structural<Node> {
 public:
  static constexpr std::string_view kSimpleName = "Node";
  static constexpr std::string_view kQualifiedName = "test.a.Node";
  Node(int32_t n, std::string_view s, std::vector<int32_t> leaves, const Leaf* c)
      : num(n), text(s), child(c) {
    for (int32_t v : leaves) kids.push_back(make<Leaf>(v));
  }
  auto fields() const { return std::tie(num, text, kids, child); }
  int32_t num;
  GcString text;
  GcVector<const Leaf*> kids;
  const Leaf* child;
};

class Nothing final : public tricks::Structural<Nothing> {
 public:
  static constexpr std::string_view kSimpleName = "Nothing";
  static constexpr std::string_view kQualifiedName = "test.c.Nothing";
  auto fields() const { return std::tie(); }
};

const Leaf* leaf(int32_t v) { return make<Leaf>(v); }

TEST(StructuralText, SimpleNameAndOwnFields) {
  struct Case {
    const tricks::Object* object;
    std::string text;
  };
  const GcVector<Case> cases = {
      {make<Node>(1, "a b", std::vector<int32_t>{2, -3}, leaf(4)),
       "Node(1,a b,[Leaf(2), Leaf(-3)],Leaf(4))"},
      {make<Node>(5, "x", std::vector<int32_t>{7}, nullptr), "Node(5,x,[Leaf(7)],null)"},
      // An empty list prints nothing at all, not even brackets.
      {make<Node>(0, "", std::vector<int32_t>{}, nullptr), "Node(0,,,null)"},
      {make<Leaf>(-2147483647 - 1), "Leaf(-2147483648)"},
      {make<Nothing>(), "Nothing()"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.object->toString(), c.text);
}

TEST(StructuralOrder, SameClassComparesOwnFieldsInOrder) {
  struct Case {
    const Node* a;
    const Node* b;
    int expected;  // sign of a.compare(b)
  };
  using V = std::vector<int32_t>;
  auto node = [](int32_t n, std::string_view s, V l, const Leaf* c) {
    return make<Node>(n, s, std::move(l), c);
  };
  const GcVector<Case> cases = {
      // The first field that differs decides, whatever follows.
      {node(1, "z", V{9, 9}, leaf(9)), node(2, "a", V{}, nullptr), -1},
      {node(-5, "a", V{}, nullptr), node(3, "a", V{}, nullptr), -1},
      {node(1, "b", V{}, nullptr), node(1, "a", V{9}, leaf(9)), 1},
      // Strings: bytes are signed, so 0x80..0xFF sort before ASCII; a proper prefix is smaller.
      {node(1, "ab", V{}, nullptr), node(1, "abc", V{}, nullptr), -1},
      {node(1, "", V{}, nullptr), node(1, "\x01", V{}, nullptr), -1},
      {node(1, "\xff", V{}, nullptr), node(1, "a", V{}, nullptr), -1},
      {node(1, "\x80", V{}, nullptr), node(1, "\x7f", V{}, nullptr), -1},
      {node(1, "\xc3\xa9", V{}, nullptr), node(1, "\xc3\xa8", V{}, nullptr), 1},
      // Lists: element-wise, then the shorter first.
      {node(1, "a", V{1, 2}, nullptr), node(1, "a", V{1, 3}, nullptr), -1},
      {node(1, "a", V{1, 2}, nullptr), node(1, "a", V{1, 2, -100}, nullptr), -1},
      {node(1, "a", V{}, nullptr), node(1, "a", V{-100}, nullptr), -1},
      {node(1, "a", V{5}, nullptr), node(1, "a", V{1, 9}, nullptr), 1},
      // An empty reference is smaller than any object.
      {node(1, "a", V{}, nullptr), node(1, "a", V{}, leaf(-100)), -1},
      {node(1, "a", V{}, leaf(3)), node(1, "a", V{}, leaf(2)), 1},
      // Equal content built separately.
      {node(1, "a", V{1, 2}, leaf(3)), node(1, "a", V{1, 2}, leaf(3)), 0},
      {node(0, "", V{}, nullptr), node(0, "", V{}, nullptr), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a->toString() + " vs " + c.b->toString());
    EXPECT_EQ(sign(c.a->compare(c.b)), c.expected);
    EXPECT_EQ(sign(c.b->compare(c.a)), -c.expected);
    EXPECT_EQ(c.a->equals(c.b), c.expected == 0);
    if (c.expected == 0) {
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
}

TEST(StructuralOrder, DifferentClassesCompareQualifiedNames) {
  // Increasing by qualified name; contents would order them the other way.
  const GcVector<const tricks::Object*> ordered = {
      make<Node>(100, "zzz", std::vector<int32_t>{100}, leaf(100)),
      make<Leaf>(-100),
      make<Nothing>(),
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_GT(ordered[i]->compare(nullptr), 0) << "an object is greater than an empty reference";
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE(ordered[i]->toString() + " vs " + ordered[j]->toString());
      EXPECT_EQ(sign(ordered[i]->compare(ordered[j])), i < j ? -1 : (i > j ? 1 : 0));
    }
  }
}

TEST(StructuralHash, WrappingSumOfOwnFieldHashes) {
  const Leaf* a = leaf(-1);
  const Leaf* b = leaf(2);
  const Node* n = make<Node>(-7, "text", std::vector<int32_t>{-1, 2}, a);
  uint32_t expected = tricks::fieldHash(int32_t{-7}) + tricks::fieldHash(GcString("text")) +
                      a->hash() + b->hash() + a->hash();
  EXPECT_EQ(n->hash(), expected);
  const Node* bare = make<Node>(-7, "text", std::vector<int32_t>{}, nullptr);
  EXPECT_EQ(bare->hash(), tricks::fieldHash(int32_t{-7}) + tricks::fieldHash(GcString("text")))
      << "empty list and empty reference add nothing";
  EXPECT_EQ(make<Nothing>()->hash(), 0u);
}

}  // namespace
