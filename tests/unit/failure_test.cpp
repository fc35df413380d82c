// Tests of source positions, the failure classes' composed messages and the call stack.
#include <gc/gc.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmor/callstack.hpp"

namespace {

using namespace velmor;
// Case tables that hold collected objects are GcVectors, so that the collector sees them.

const LexPosition_t* at(std::string_view file, int32_t line, int32_t col) {
  return make<LexPosition_t>(sym(file), line, col);
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Leaves the call stack as it found it, whatever a test pushed.
class FailureTest : public ::testing::Test {
 protected:
  // The expected messages below list the whole call stack, so one leftover entry would change
  // them.
  void SetUp() override { ASSERT_EQ(CallStack::current().size(), 0u); }
  void TearDown() override {
    while (CallStack::current().size() > 0) CallStack::current().pop();
  }
};

TEST(LexPosition, Text) {
  EXPECT_EQ(at("a.txt", 2, 7)->toString(), "a.txt:2:7");
  EXPECT_EQ(at("dir/f g.vm", 0, -1)->toString(), "dir/f g.vm:0:-1");
  EXPECT_EQ(endOfInputPosition()->toString(), "EOF:0:0");
  EXPECT_EQ(nowherePosition()->toString(), "<nowhere>:0:0");
  // Compares pointers: both calls must give the same object. The end-of-input position is checked
  // by value only.
  EXPECT_EQ(nowherePosition(), nowherePosition());
  EXPECT_TRUE(endOfInputPosition()->equals(endOfInputPosition()));
}

TEST(LexPosition, OrderFileThenLineThenColumn) {
  struct Case {
    const LexPosition_t* a;
    const LexPosition_t* b;
    int expected;
  };
  // File decides first, then line, then column: a:3:1 comes after a:2:99 because the lines already
  // differ.
  const GcVector<Case> cases = {
      {at("a", 2, 1), at("a", 10, 1), -1},  // lines are numbers, not text
      {at("a", 9, 9), at("b", 1, 1), -1},
      {at("a", 1, 2), at("a", 1, 10), -1},
      {at("a", 3, 1), at("a", 2, 99), 1},
      {at("a", -1, 5), at("a", 0, 0), -1},
      {at("ab", 1, 1), at("a", 1, 1), 1},
      {at("\xc3\xa9", 1, 1), at("a", 1, 1), -1},  // bytes are signed
      {at("a", 4, 4), at("a", 4, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a->toString() + " vs " + c.b->toString());
    EXPECT_EQ(sign(c.a->compare(c.b)), c.expected);
    EXPECT_EQ(sign(c.b->compare(c.a)), -c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
}

TEST_F(FailureTest, MessageWithoutPositionOrCalls) {
  RuntimeException e("m", "x.cpp", 3);
  EXPECT_EQ(e.message(), "\n[??] m");
  EXPECT_FALSE(e.hasPos());
  EXPECT_STREQ(e.what(), "\n[??] m");
}

TEST_F(FailureTest, MessageListsTheCallStackInnermostFirst) {
  const LexPosition_t* outer = at("a.txt", 9, 1);
  const LexPosition_t* pos = at("a.txt", 2, 7);
  CallStack::current().push(outer, sym("f"));
  CallStack::current().push(nullptr, sym("g"));
  ParseException e(pos, "m", "x.cpp", 3);
  EXPECT_EQ(e.message(), "\n[a.txt:2:7] m\n[??] g\n[a.txt:9:1] f");
  ASSERT_TRUE(e.hasPos());
  EXPECT_TRUE(e.pos()->equals(pos));
}

TEST_F(FailureTest, TextNamesClassFileAndLine) {
  const LexPosition_t* pos = at("a.txt", 2, 7);
  // The table below keeps plain pointers to these three, so they must outlive it.
  const UnexpectedEOF eof(pos, "m", "src/x.cpp", 12);
  const ParseException parse(pos, "m", "y.cpp", 1);
  const RuntimeException runtime("boom", "z.cpp", 40);
  struct Case {
    const Exception* error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&eof, "velmor.failure.UnexpectedEOF@src/x.cpp(12): \n[a.txt:2:7] m"},
      {&parse, "velmor.failure.ParseException@y.cpp(1): \n[a.txt:2:7] m"},
      {&runtime, "velmor.failure.RuntimeException@z.cpp(40): \n[??] boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error->text(), c.text);
  EXPECT_EQ(LexException(pos, "m", "w.cpp", 2).qualifiedName(), "velmor.failure.LexException");

  try {
    VELMOR_FAIL(RuntimeException, pos, "raised");
  } catch (const Exception& e) {
    EXPECT_EQ(e.qualifiedName(), "velmor.failure.RuntimeException");
    EXPECT_EQ(std::string(e.file()), __FILE__);
    EXPECT_EQ(e.text(), std::string("velmor.failure.RuntimeException@") + __FILE__ + "(" +
                            std::to_string(e.line()) + "): \n[a.txt:2:7] raised");
  }
}

TEST_F(FailureTest, GuardedCallsUnwindTheCallStack) {
  CallStack& cs = CallStack::current();
  PushCallStack base(at("a", 1, 1), sym("base"));
  const std::size_t before = cs.size();
  try {
    PushCallStack a(at("a", 2, 1), sym("a"));
    PushCallStack b(nullptr, sym("b"));
    EXPECT_EQ(cs.size(), before + 2 * 2);  // two entries of two words
    VELMOR_FAIL(RuntimeException, nullptr, "inner");
  } catch (const RuntimeException& e) {
    EXPECT_EQ(cs.size(), before);
    EXPECT_EQ(e.message(), "\n[??] inner\n[??] b\n[a:2:1] a\n[a:1:1] base");
  }
  EXPECT_EQ(cs.size(), before);
}

TEST_F(FailureTest, LongTracesLeaveOutTheMiddle) {
  // The sizes sit around the point where cutting begins: 2 * kTraceKeep entries are shown in full,
  // and one more makes the trace leave out exactly one.
  const std::size_t sizes[] = {
      0, 1, 2 * kTraceKeep - 1, 2 * kTraceKeep, 2 * kTraceKeep + 1, 3 * kTraceKeep + 7, 600};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    for (std::size_t i = 0; i < n; ++i) {
      CallStack::current().push(i % 2 ? nullptr : at("f", static_cast<int32_t>(i), 1),
                                sym("c" + std::to_string(i)));
    }
    auto line = [](std::size_t i) {
      return (i % 2 ? std::string("\n[??] c") : "\n[f:" + std::to_string(i) + ":1] c") +
             std::to_string(i);
    };
    // The kTraceKeep innermost and the kTraceKeep outermost entries, and one line in between
    // when that leaves any out.
    const bool cut = n > 2 * kTraceKeep;
    std::string expected = "\n[??] m";
    for (std::size_t i = n; i-- > 0;) {
      // The loop goes from innermost to outermost and skips kTraceKeep up to n - kTraceKeep - 1.
      // The summary is written at the last skipped index, so it appears once, between the two kept
      // parts; for n = 2 * kTraceKeep + 1 the single skipped index writes "1 calls left out".
      if (cut && i < n - kTraceKeep && i >= kTraceKeep) {
        if (i == kTraceKeep) {
          expected += "\n[...] " + std::to_string(n - 2 * kTraceKeep) + " calls left out";
        }
        continue;
      }
      expected += line(i);
    }
    EXPECT_EQ(RuntimeException("m", "x.cpp", 1).message(), expected);
    while (CallStack::current().size() > 0) CallStack::current().pop();
  }
}

// A run of tail calls compacted as it grows prints what the whole run would: the trace at its
// newest entry at every point, and at the end the trace as it stood at the newest entry that
// repositions. Runs start at several depths (among the oldest entries or above them) and mix
// entries of one and two words.
TEST_F(FailureTest, CompactedRunsPrintWhatTheWholeRunWould) {
  static GcVector<EntrySite> sites;
  for (int k = 0; k < 7; ++k) sites.push_back({at("site", k + 1, 1), sym("s" + std::to_string(k))});
  auto traces = [](std::size_t below, unsigned every, bool compact) {
    CallStack& cs = CallStack::current();
    std::vector<std::string> out;
    for (std::size_t k = 0; k < below; ++k)
      cs.push(at("below", static_cast<int32_t>(k), 1), sym("b"));
    const std::size_t from = cs.size();
    for (int step = 0; step < 2500; ++step) {
      const bool repositions = step % every == 0;
      if (step % 3 == 0) {
        cs.push(at("run", step, 1), sym("r"), repositions);
      } else {
        cs.push(&sites[static_cast<std::size_t>(step) % sites.size()], repositions);
      }
      if (compact) cs.compactRun(from);
      if (step % 101 == 0) out.push_back(composeMessage(nullptr, "m"));
    }
    out.push_back(composeMessage(nullptr, "m"));
    const std::size_t r = cs.newestRepositioning(from);
    if (r != CallStack::npos) {
      cs.truncate(r + 1);
      out.push_back(composeMessage(at("x", 1, 1), "m"));
    }
    cs.truncate(0);
    return out;
  };
  for (std::size_t below : {0, 3, 49, 120}) {
    for (unsigned every : {1u, 40u, 997u, 100000u}) {
      SCOPED_TRACE("below " + std::to_string(below) + ", repositioning every " +
                   std::to_string(every));
      const std::vector<std::string> whole = traces(below, every, false);
      const std::vector<std::string> compacted = traces(below, every, true);
      ASSERT_EQ(whole.size(), compacted.size());
      for (std::size_t k = 0; k < whole.size(); ++k) EXPECT_EQ(compacted[k], whole[k]) << k;
    }
  }
}

// A deep call stack leaves its first buffer for reserved memory; the collector must still
// keep what only its entries hold, and the entries must survive giving pages back.
constexpr int kDeep = 200000;
// Addresses are stored hidden because plain pointers in a global array would keep the positions
// alive themselves, and the count of survivors would say nothing about the call stack.
GC_word hiddenPositions[kDeep];  // cleared by the collector when the position goes

// Kept out of line so that pos lives in this function's frame rather than the caller's, where the
// collector might find a stray copy.
[[gnu::noinline]] void pushFresh(CallStack& cs) {
  for (int i = 0; i < kDeep; ++i) {
    const LexPosition_t* pos = at("deep", i + 1, 1);
    hiddenPositions[i] = GC_HIDE_POINTER(pos);
    GC_general_register_disappearing_link(reinterpret_cast<void**>(&hiddenPositions[i]), pos);
    cs.push(pos, sym("f"));
  }
}

// The position of the entry k from the bottom (entries pushed with a position and a label take
// two words).
std::string positionOf(const CallStack& cs, std::size_t k) {
  std::size_t i = 0;
  for (; k > 0; --k) i += cs.entryWordsAt(i);
  return cs.entryAt(i + cs.entryWordsAt(i) - 1).pos->toString();
}

TEST_F(FailureTest, DeepEntriesKeepTheirPositions) {
  CallStack& cs = CallStack::current();
  pushFresh(cs);
  GC_gcollect();
  int alive = 0;
  for (int i = 0; i < kDeep; ++i) alive += hiddenPositions[i] != 0;
  EXPECT_EQ(alive, kDeep);
  EXPECT_EQ(positionOf(cs, kDeep - 1), "deep:" + std::to_string(kDeep) + ":1");
  cs.truncate(2 * 10);  // ten entries of two words
  cs.releaseUnused();
  cs.push(at("after", 1, 1), sym("g"));
  EXPECT_EQ(positionOf(cs, 10), "after:1:1");
  EXPECT_EQ(positionOf(cs, 9), "deep:10:1");
  pushFresh(cs);  // past the pages given back
  EXPECT_EQ(positionOf(cs, 11 + kDeep - 1), "deep:" + std::to_string(kDeep) + ":1");
  // All of it given back, then taken again.
  cs.releaseAll();
  EXPECT_EQ(cs.size(), 0u);
  pushFresh(cs);
  GC_gcollect();
  alive = 0;
  for (int i = 0; i < kDeep; ++i) alive += hiddenPositions[i] != 0;
  EXPECT_EQ(alive, kDeep);
  cs.releaseAll();
}

}  // namespace
