// Tests of the small-object allocators: objects of every size class are distinct, keep their
// bytes through collections, and are taken back only once nothing points at them.
#include <gc/gc.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tricks/gc.hpp"

namespace {

using tricks::GcVector;

// Fills n bytes at p with a pattern that names the object and the byte.
void fill(char* p, std::size_t n, std::size_t id) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(id * 31 + i);
}
bool intact(const char* p, std::size_t n, std::size_t id) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != static_cast<char>(id * 31 + i)) return false;
  }
  return true;
}

// Many live objects of each size, pointer-free and scanned, across more than one batch:
// overlapping objects or a batch member the collector took back would break a pattern.
TEST(GcAlloc, ObjectsOfEverySizeStayDistinctThroughCollections) {
  struct Kept {
    char* bytes;
    std::size_t size;
  };
  GcVector<Kept> kept;
  (void)tricks::allocAtomic(1);
  // This thread allocates through the batches (the first thread to allocate owns them).
  ASSERT_EQ(tricks::detail::FreeLists::owner, tricks::detail::threadTag());
  std::size_t id = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 1; size <= 300; size += 7) {
      for (int i = 0; i < 600; ++i, ++id) {
        char* atomic = tricks::allocAtomic(size);
        fill(atomic, size, id);
        kept.push_back({atomic, size});
        auto* scanned = static_cast<char*>(tricks::allocSmall(size < 8 ? 8 : size));
        fill(scanned, size < 8 ? 8 : size, id + 1);
        kept.push_back({scanned, size < 8 ? 8 : size});
        ++id;
        if (i % 5 == 0) (void)tricks::allocAtomic(size);  // garbage between the kept ones
      }
    }
    GC_gcollect();
  }
  id = 0;
  for (std::size_t i = 0; i < kept.size(); ++i, ++id) {
    ASSERT_TRUE(intact(kept[i].bytes, kept[i].size, id)) << "object " << i;
  }
}

}  // namespace
