// The churn component driven through fake memory services.
#include "qzMaxMems.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeMemory.h"

namespace velkutra {
namespace {

using testing::FakeMemory;

// A component on fake memory whose events are written to a log.
class ChurnTest : public ::testing::Test {
 protected:
  // Each handler records its event before it calls the test's hook, so an event stays in the log
  // even when its hook aborts the run or throws.
  ChurnTest() : component(nullptr, memory) {
    component.SetOnBeforeDefrag([this](TObject* sender) {
      EXPECT_EQ(sender, &component);
      events.push_back("before");
      if (onBefore) onBefore();
    });
    component.SetOnProgress([this](TObject* sender, std::int64_t progress) {
      EXPECT_EQ(sender, &component);
      progressValues.push_back(progress);
      std::ostringstream event;
      // The live count is taken while the event is raised, which shows whether the block was
      // committed or released before it.
      event << "progress " << progress << " live " << memory.LiveBlocks();
      events.push_back(event.str());
      // The number is the size of progressValues, so a test that clears the vector also restarts
      // the numbering at 1.
      if (onProgress) onProgress(static_cast<int>(progressValues.size()));
    });
    component.SetOnAfterDefrag([this](TObject* sender) {
      EXPECT_EQ(sender, &component);
      events.push_back("after");
      if (onAfter) onAfter();
    });
  }

  // The log check covers only the entries still there, so a test that clears the log drops the
  // earlier ones from it.
  void ExpectAllReleasedAndTouched() const {
    EXPECT_EQ(memory.LiveBlocks(), 0);
    EXPECT_EQ(memory.untouchedReleases, 0);
    for (const auto& entry : memory.log) EXPECT_NE(entry, "bad release");
  }

  // Members are built in this order and destroyed in reverse, so the memory exists before the
  // component that is given it and outlives it.
  FakeMemory memory;
  TqzMaxMems component;
  std::vector<std::string> events;
  std::vector<std::int64_t> progressValues;
  std::function<void()> onBefore;
  std::function<void(int)> onProgress;  // with the number of the progress event, from 1
  std::function<void()> onAfter;
};

// Zero and negative limits all mean no blocks, down to the smallest 64-bit value, and the run
// still raises its outer two events.
TEST_F(ChurnTest, RunWithoutBlocksRaisesOnlyBeforeAndAfter) {
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-5}, INT64_MIN}) {
    events.clear();
    component.DefragMemory(limit);
    EXPECT_EQ(events, (std::vector<std::string>{"before", "after"})) << limit;
  }
  EXPECT_EQ(memory.commits, 0);
}

// Four blocks give ten events: "before" at 0, the commits at 1 to 4, the releases at 5 to 8 and
// "after" at 9.
TEST_F(ChurnTest, CommitsAllBlocksBeforeReleasingThemInOrder) {
  component.DefragMemory(4);
  EXPECT_EQ(memory.log, (std::vector<std::string>{"C0", "C1", "C2", "C3", "R0", "R1", "R2", "R3"}));
  EXPECT_EQ(events.front(), "before");
  EXPECT_EQ(events.back(), "after");
  EXPECT_EQ(events[1], "progress 12 live 1");  // the progress event follows its block's commit
  EXPECT_EQ(events[5], "progress 62 live 3");  // ... and its block's release
  ExpectAllReleasedAndTouched();
}

// Each block counts as two steps, a commit and a release. With limit 4 a step is 12.5 percent, so
// step 1 gives 12, step 3 (37.5) gives 38 and step 5 (62.5) gives 62.
TEST_F(ChurnTest, ProgressValuesRoundHalfToEven) {
  struct Case {
    std::int64_t limit;
    std::vector<std::int64_t> values;
  };
  const Case cases[] = {
      {1, {50, 100}},
      {3, {17, 33, 50, 67, 83, 100}},
      {4, {12, 25, 38, 50, 62, 75, 88, 100}},
  };
  for (const auto& c : cases) {
    progressValues.clear();
    component.DefragMemory(c.limit);
    EXPECT_EQ(progressValues, c.values) << c.limit;
  }
}

// Steps are half a percent here. Step 59 is 29.5, which half to even would make 30, yet 29 is
// expected; exact integer arithmetic in the component would change this value and fail the test.
TEST_F(ChurnTest, ProgressOfAHundredBlocksDipsAtTheFiftyNinthStep) {
  component.DefragMemory(100);
  ASSERT_EQ(progressValues.size(), 200u);
  EXPECT_EQ(std::vector<std::int64_t>(progressValues.begin() + 56, progressValues.begin() + 61),
            (std::vector<std::int64_t>{28, 29, 29, 30, 30}));
}

// The limits lie above the cap, up to the largest 64-bit value. A capped run has 1024 commits and
// as many releases, hence 2048 progress events that still end at 100.
TEST_F(ChurnTest, RunsAreCappedAt1024Blocks) {
  for (const std::int64_t limit : {std::int64_t{1500}, std::int64_t{2048}, INT64_MAX}) {
    memory.ClearLog();
    progressValues.clear();
    // The commit counter runs on over the loop, so each run is measured by its difference.
    const int commitsBefore = memory.commits;
    component.DefragMemory(limit);
    memory.verifyStores = false;  // once is enough, and the fill is slow
    EXPECT_EQ(memory.commits - commitsBefore, 1024) << limit;
    ASSERT_EQ(progressValues.size(), 2048u) << limit;
    EXPECT_EQ(progressValues.back(), 100);
    EXPECT_EQ(memory.log[1023], "C1023");
    EXPECT_EQ(memory.log[1024], "R0");
  }
  ExpectAllReleasedAndTouched();
}

// The third progress event comes after the third commit, so three blocks are live when the abort
// is seen. They are released in order, without progress events of their own.
TEST_F(ChurnTest, AbortInCommitPhaseReleasesWhatWasCommitted) {
  onProgress = [this](int n) {
    if (n == 3) component.Abort();
  };
  component.DefragMemory(4);
  EXPECT_EQ(progressValues, (std::vector<std::int64_t>{12, 25, 38}));
  EXPECT_EQ(memory.log, (std::vector<std::string>{"C0", "C1", "C2", "R0", "R1", "R2"}));
  EXPECT_EQ(events.back(), "after");
  ExpectAllReleasedAndTouched();
}

// Event 6 is the second release, R1. The abort silences progress from there on, but R2 and R3 must
// still follow.
TEST_F(ChurnTest, AbortInReleasePhaseReleasesTheRestWithoutProgress) {
  onProgress = [this](int n) {
    if (n == 6) component.Abort();
  };
  component.DefragMemory(4);
  EXPECT_EQ(progressValues, (std::vector<std::int64_t>{12, 25, 38, 50, 62, 75}));
  EXPECT_EQ(memory.log, (std::vector<std::string>{"C0", "C1", "C2", "C3", "R0", "R1", "R2", "R3"}));
  EXPECT_EQ(events.back(), "after");
  ExpectAllReleasedAndTouched();
}

// The request made in OnBeforeDefrag survives the start of the run and is acted on only after the
// first block is committed and reported.
TEST_F(ChurnTest, AbortFromBeforeDefragEndsTheRunAtTheFirstBlock) {
  onBefore = [this] { component.Abort(); };
  component.DefragMemory(4);
  EXPECT_EQ(events, (std::vector<std::string>{"before", "progress 12 live 1", "after"}));
  EXPECT_EQ(memory.log, (std::vector<std::string>{"C0", "R0"}));

  // A run without blocks never tests the request; the next call clears it.
  events.clear();
  // The hook is still set, so this run leaves an abort request pending. The hook is removed before
  // the next call, which must then run in full.
  component.DefragMemory(0);
  onBefore = nullptr;
  component.DefragMemory(2);
  // The values were not cleared: one comes from the aborted run, none from the run without blocks
  // and four from the run of two.
  EXPECT_EQ(progressValues.size(), 1u + 4u);
  ExpectAllReleasedAndTouched();
}

TEST_F(ChurnTest, AbortWhileIdleIsClearedByTheNextRun) {
  component.Abort();
  component.DefragMemory(3);
  EXPECT_EQ(progressValues.size(), 6u);
  EXPECT_EQ(progressValues.back(), 100);
}

// The nested call clears the request made just before it, so the outer run goes on to 100. Its own
// limit of 10 has no effect: only the outer two blocks are committed.
TEST_F(ChurnTest, NestedCallIsIgnoredButClearsAPendingAbort) {
  onProgress = [this](int n) {
    if (n == 1) {
      component.Abort();
      const auto eventsBefore = events.size();
      component.DefragMemory(10);  // busy: returns at once, no events
      EXPECT_EQ(events.size(), eventsBefore);
    }
  };
  component.DefragMemory(2);
  EXPECT_EQ(progressValues, (std::vector<std::int64_t>{25, 50, 75, 100}));
  EXPECT_EQ(memory.commits, 2);
  ExpectAllReleasedAndTouched();
}

// The component must already be idle when it raises OnAfterDefrag, or the call made there would be
// ignored as nested. The counter lets only the first "after" start another run, which ends the
// recursion.
TEST_F(ChurnTest, NewRunFromAfterDefragRunsInFull) {
  int runs = 0;
  onAfter = [this, &runs] {
    if (++runs == 1) component.DefragMemory(2);
  };
  component.DefragMemory(1);
  EXPECT_EQ(events, (std::vector<std::string>{"before", "progress 50 live 1", "progress 100 live 0", "after",
                                              "before", "progress 25 live 1", "progress 50 live 2",
                                              "progress 75 live 1", "progress 100 live 0", "after"}));
  EXPECT_EQ(runs, 2);
  ExpectAllReleasedAndTouched();
}

// Commits are numbered from 0, so failing at 2 lets two blocks through. Of ten steps two are
// reported, as 10 and 20, and the refused commit raises no progress event.
TEST_F(ChurnTest, RefusedCommitEndsTheRunCleanly) {
  memory.failAtCommit = 2;
  component.DefragMemory(5);
  EXPECT_EQ(memory.log, (std::vector<std::string>{"C0", "C1", "R0", "R1"}));
  EXPECT_EQ(progressValues, (std::vector<std::int64_t>{10, 20}));
  EXPECT_EQ(events.back(), "after");
  ExpectAllReleasedAndTouched();

  // The commit counter equals the number of the next attempt, so the first commit of this run is
  // the one refused.
  memory.failAtCommit = memory.commits;  // refused at once: still a clean run
  events.clear();
  component.DefragMemory(3);
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
}

// With three blocks, event 2 throws with two blocks live and event 5 throws during the releases,
// with one left. The exception reaches the caller, the blocks are given back, and "after" is not
// raised.
TEST_F(ChurnTest, ThrowingHandlerLeaksNothingAndLeavesTheComponentUsable) {
  struct Case {
    const char* where;
    int progressEvent;  // throw at this progress event; 0: from OnBeforeDefrag
  };
  const Case cases[] = {{"before", 0}, {"commit phase", 2}, {"release phase", 5}};
  for (const auto& c : cases) {
    events.clear();
    progressValues.clear();
    onBefore = [&] {
      if (c.progressEvent == 0) throw std::runtime_error("from handler");
    };
    onProgress = [&](int n) {
      if (n == c.progressEvent) throw std::runtime_error("from handler");
    };
    EXPECT_THROW(component.DefragMemory(3), std::runtime_error) << c.where;
    EXPECT_EQ(memory.LiveBlocks(), 0) << c.where;
    EXPECT_NE(events.back(), "after") << c.where;

    // The hooks go before the second run so that it cannot throw, and the values are cleared so
    // that the count of six is this run's alone.
    onBefore = nullptr;
    onProgress = nullptr;
    progressValues.clear();
    component.DefragMemory(3);  // idle again: a full run
    EXPECT_EQ(progressValues.size(), 6u) << c.where;
    EXPECT_EQ(events.back(), "after") << c.where;
  }
  ExpectAllReleasedAndTouched();
}

// The memory services learn each run's extent, capped as the run is, before
// its first block, and its end once every block is back, however it ends.
TEST_F(ChurnTest, TheMemoryServicesSeeEachRunBeginAndEnd) {
  struct Case {
    const char* what;
    std::int64_t limit;
    std::function<void()> arrange;
    const char* begin;
  };
  const Case cases[] = {
      {"a full run", 4, [] {}, "begin 4 live 0"},
      {"capped", INT64_MAX, [this] { memory.verifyStores = false; }, "begin 1024 live 0"},
      {"no blocks", -5, [] {}, "begin 0 live 0"},
      {"refused commit", 5, [this] { memory.failAtCommit = memory.commits + 2; }, "begin 5 live 0"},
      {"aborted", 4, [this] { onProgress = [this](int n) { if (n == 3) component.Abort(); }; }, "begin 4 live 0"},
      {"handler throws", 4,
       [this] { onProgress = [](int n) { if (n == 2) throw std::runtime_error("from handler"); }; },
       "begin 4 live 0"},
  };
  for (const Case& c : cases) {
    memory.runs.clear();
    onProgress = nullptr;
    // No commit has number -1, so this turns refusal off. The resets come before arrange, which
    // may set the same members again.
    memory.failAtCommit = -1;
    c.arrange();
    try {
      component.DefragMemory(c.limit);
    } catch (const std::runtime_error&) {
    }
    // The whole list is compared, so a second begin or end in one run would fail too.
    EXPECT_EQ(memory.runs, (std::vector<std::string>{c.begin, "end live 0"})) << c.what;
  }
  ExpectAllReleasedAndTouched();
}

// FreeMemory returns total less free: 8 less 3 gives 5 GiB. After the change it gives 16 less 1,
// so it uses the new total and not the snapshot, which would give 7.
TEST(ChurnMemoryTest, TotalIsTakenOnceAndFreeMemoryIsTheMemoryInUse) {
  FakeMemory memory(8ull << 30, 3ull << 30);
  const TqzMaxMems component(nullptr, memory);
  EXPECT_EQ(component.TotalMemory(), std::int64_t{8} << 30);
  EXPECT_EQ(component.FreeMemory(), std::int64_t{5} << 30);

  memory.SetStatus(16ull << 30, 1ull << 30);
  EXPECT_EQ(component.TotalMemory(), std::int64_t{8} << 30);  // the snapshot stays
  EXPECT_EQ(component.FreeMemory(), std::int64_t{15} << 30);  // read anew each time
}

// The total is divided into blocks of 1 MiB, rounded down: one byte short of 2 MiB gives one
// block, and 8 GiB would give 8192 but stops at the cap.
TEST(ChurnMemoryTest, DefragAllChurnsAtMostOneRunOfTheCap) {
  struct Case {
    std::uint64_t total;
    int blocks;
  };
  const Case cases[] = {{8ull << 30, 1024}, {300ull << 20, 300}, {(2ull << 20) - 1, 1}, {0, 0}};
  for (const auto& c : cases) {
    FakeMemory memory(c.total, 0);
    memory.verifyStores = false;  // the stores are checked above
    TqzMaxMems component(nullptr, memory);
    component.DefragAll();
    EXPECT_EQ(memory.commits, c.blocks) << c.total;
    EXPECT_EQ(memory.LiveBlocks(), 0);
  }
}

// The component must come from new, since its owner deletes it, and the test must not delete it
// again. The memory is a local declared first, so it outlives both.
TEST(ChurnMemoryTest, IsDestroyedWithItsOwner) {
  FakeMemory memory;
  auto* owner = new TComponent(nullptr);
  auto* component = new TqzMaxMems(owner, memory);
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), component);
  delete owner;  // deletes the component too; the sanitizer build catches a leak or double free
}

}  // namespace
}  // namespace velkutra
