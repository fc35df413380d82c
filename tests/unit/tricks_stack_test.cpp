// Tests of the big stack runner and the stack guard: results, errors, deep and runaway recursion.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tricks/stack.hpp"

namespace {

struct Exhausted {
  int64_t depth;
};

const char* frame() { return static_cast<const char*>(__builtin_frame_address(0)); }

// Each level hands the next a pointer into its own frame and adds to the result after the call
// returns, so every frame stays on the stack. Returns 2n+1.
[[gnu::noinline]] int64_t descend(int64_t n, const int64_t* above, const char** deepest) {
  if (tricks::stackExhausted()) throw Exhausted{n};
  int64_t local = *above + 1;
  if (n == 0) {
    *deepest = frame();
    return local;
  }
  return descend(n - 1, &local, deepest) + 1;
}

// Recurses until the guard trips.
[[gnu::noinline]] int64_t runaway(int64_t depth, const int64_t* above) {
  if (tricks::stackExhausted()) throw Exhausted{depth};
  int64_t local = *above + 1;
  return runaway(depth + 1, &local) + 1;
}

constexpr int64_t kDeep = 1000000;

// Recursion of kDeep levels; checks that it really took stack proportional to the depth.
void deepRecursionWorks() {
  const int64_t zero = 0;
  const char* deepest = nullptr;
  const char* top = frame();
  EXPECT_EQ(descend(kDeep, &zero, &deepest), 2 * kDeep + 1);
  ASSERT_NE(deepest, nullptr);
  EXPECT_GT(top - deepest, kDeep * 16) << "the recursion did not nest";
}

TEST(BigStack, ReturnsTheResult) {
  EXPECT_EQ(tricks::runOnBigStack([] { return 42; }), 42);
  EXPECT_EQ(tricks::runOnBigStack([] { return std::string(1000, 'x'); }), std::string(1000, 'x'));
  auto owned = tricks::runOnBigStack([] { return std::make_unique<int>(7); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
  int touched = 0;
  tricks::runOnBigStack([&] { touched = 1; });
  EXPECT_EQ(touched, 1);
  // Named callables and plain functions are accepted as well as temporaries.
  auto named = [] { return 3; };
  EXPECT_EQ(tricks::runOnBigStack(named), 3);
  tricks::runOnBigStack(deepRecursionWorks);
}

TEST(BigStack, RethrowsTheException) {
  EXPECT_THROW(tricks::runOnBigStack([]() -> int { throw std::invalid_argument("bad"); }),
               std::invalid_argument);
  try {
    tricks::runOnBigStack([] { throw Exhausted{17}; });
    FAIL() << "nothing was thrown";
  } catch (const Exhausted& e) {
    EXPECT_EQ(e.depth, 17);
  }
  EXPECT_EQ(tricks::runOnBigStack([] { return 5; }), 5) << "usable again after a throw";
}

TEST(BigStack, GuardLeavesAlmostAllOfTheBigStack) {
  std::ptrdiff_t room = tricks::runOnBigStack([] { return frame() - tricks::stackLimit; });
  EXPECT_GT(room, static_cast<std::ptrdiff_t>(tricks::bigStackBytes() - (std::size_t{1} << 30)));
  EXPECT_LT(room, static_cast<std::ptrdiff_t>(tricks::bigStackBytes()));
}

TEST(BigStack, MillionLevelRecursion) {
  tricks::runOnBigStack([] { deepRecursionWorks(); });
}

TEST(BigStack, RunawayRecursionEndsInACatchableException) {
  tricks::runOnBigStack([] {
    // Touching all of the big stack would cost its whole size in memory, so the guard is
    // drawn 64 MiB below this frame for the runaway part.
    const char* saved = tricks::stackLimit;
    tricks::stackLimit = frame() - (std::size_t{64} << 20);
    int64_t reached = 0;
    try {
      const int64_t zero = 0;
      runaway(0, &zero);
    } catch (const Exhausted& e) {
      reached = e.depth;
    }
    tricks::stackLimit = saved;
    EXPECT_GT(reached, 100000);
    deepRecursionWorks();  // more work in the same call
  });
  tricks::runOnBigStack([] { deepRecursionWorks(); });
}

TEST(StackGuard, TripsBeforeTheEndOfAnOrdinaryThreadStack) {
  // A plain thread with its real limit: the guard must leave room to raise and catch.
  int64_t reached = -1;
  bool followUp = false;
  std::thread t([&] {
    tricks::initStackGuard();
    try {
      const int64_t zero = 0;
      runaway(0, &zero);
    } catch (const Exhausted& e) {
      reached = e.depth;
    }
    const int64_t zero = 0;
    const char* deepest = nullptr;
    followUp = descend(1000, &zero, &deepest) == 2001;
  });
  t.join();
  EXPECT_GT(reached, 1000);
  EXPECT_TRUE(followUp);
}

}  // namespace
