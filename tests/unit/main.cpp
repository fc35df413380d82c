// Test entry: the collector must be running before any test allocates.
#include <gtest/gtest.h>

#include "tricks/gc.hpp"
#include "tricks/stack.hpp"

int main(int argc, char** argv) {
  tricks::initMemory();
  tricks::initStackGuard();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
