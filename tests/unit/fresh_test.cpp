// Tests of layer classification and of fresh names drawn from the process-wide counter.
#include "velmor/fresh.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmor/layer.hpp"

namespace {

using namespace velmor;

TEST(Layers, UserLayers) {
  struct Case {
    std::string_view name;
    bool user;
  };
  // Matching is exact: @Value differs from @value in case alone and counts as a user layer, as
  // does the empty name.
  const std::vector<Case> cases = {
      {"@value", false}, {"@macro", false}, {"(rawmacro)", false},
      {"(lift)", false}, {"(noop)", false}, {"", true},
      {"@foo", true},    {"value", true},   {"@Value", true},
  };
  for (const auto& c : cases) EXPECT_EQ(layers::isUserLayer(sym(c.name)), c.user) << c.name;
  EXPECT_EQ(layers::value(), sym("@value"));
  EXPECT_EQ(layers::empty(), sym(""));
}

// The number of a fresh name "$N".
long freshNumber(const std::string& name) {
  EXPECT_EQ(name.substr(0, 1), "$") << name;
  return std::stol(name.substr(1));
}

TEST(FreshNames, SuccessiveNamesAreConsecutive) {
  long first = freshNumber(makeFreshName());
  // Holds only while no other thread draws names, since the counter is shared by the process.
  for (long k = 1; k <= 5; ++k) EXPECT_EQ(makeFreshName(), "$" + std::to_string(first + k));
}

TEST(FreshNames, DistinctAcrossThreads) {
  constexpr int kEach = 50000;
  std::vector<std::string> drawn[2];
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    // Each thread fills a vector of its own, so the counter behind makeFreshName is what the two
    // compete for.
    threads.emplace_back([&out] {
      out.reserve(kEach);
      for (int i = 0; i < kEach; ++i) out.push_back(makeFreshName());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& names : drawn) {
    long previous = -1;
    for (const auto& n : names) {
      long v = freshNumber(n);
      EXPECT_GT(v, previous) << "each thread sees rising numbers";
      previous = v;
      all.insert(n);
    }
  }
  // The set drops repeats, so a full 100000 entries mean that no name was drawn twice, within a
  // thread or across the two.
  EXPECT_EQ(all.size(), 2u * kEach);
}

}  // namespace
