// Tests of the arena: marks and release, moving the last object down, ownership by one
// thread, and that the collector keeps what only the arena points at.
#include <gc/gc.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tricks/arena.hpp"
#include "tricks/gc.hpp"

using tricks::Arena;

namespace {

TEST(Arena, ReleaseAndKeepOnly) {
  char* m = Arena::mark();
  ASSERT_NE(m, nullptr);  // the test thread is the first to ask, so it owns the arena
  void* a = Arena::alloc(37);
  void* b = Arena::alloc(8);
  ASSERT_EQ(a, m);
  EXPECT_EQ(static_cast<char*>(b), m + 40);  // sizes round up to whole words
  EXPECT_TRUE(Arena::since(m, a));
  EXPECT_TRUE(Arena::since(m, b));
  std::memcpy(b, "1234567", 8);
  EXPECT_EQ(Arena::keepOnly(m, b, 8), m);
  EXPECT_EQ(std::memcmp(m, "1234567", 8), 0);
  EXPECT_EQ(Arena::mark(), m + 8);
  Arena::release(m);
  EXPECT_EQ(Arena::mark(), m);
  EXPECT_FALSE(Arena::since(m, a));
}

TEST(Arena, OtherThreadsGetNothing) {
  char* m = Arena::mark();
  ASSERT_NE(m, nullptr);
  char* theirMark = m;
  void* theirs = m;
  std::thread other([&] {
    theirMark = Arena::mark();
    theirs = Arena::alloc(16);
    Arena::release(theirMark);  // does nothing
  });
  other.join();
  EXPECT_EQ(theirMark, nullptr);
  EXPECT_EQ(theirs, nullptr);
  EXPECT_EQ(Arena::mark(), m);
}

constexpr int kObjects = 2000;
GC_word hidden[kObjects];  // cleared by the collector when the object goes

// Each object is known only to its arena slot (and, hidden, to the collector's link).
[[gnu::noinline]] void fill(void** slots) {
  for (int i = 0; i < kObjects; ++i) {
    void* obj = GC_MALLOC(64);
    slots[i] = obj;
    hidden[i] = GC_HIDE_POINTER(obj);
    GC_general_register_disappearing_link(reinterpret_cast<void**>(&hidden[i]), obj);
  }
}

TEST(Arena, CollectorKeepsWhatItHolds) {
  char* m = Arena::mark();
  ASSERT_NE(m, nullptr);
  auto** slots = static_cast<void**>(Arena::alloc(kObjects * sizeof(void*)));
  ASSERT_NE(slots, nullptr);
  fill(slots);
  GC_gcollect();
  int alive = 0;
  for (int i = 0; i < kObjects; ++i) alive += hidden[i] != 0;
  EXPECT_EQ(alive, kObjects);
  Arena::release(m);
}

}  // namespace
