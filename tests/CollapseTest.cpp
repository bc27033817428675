// Pairs made huge pages by MADV_COLLAPSE: the refusals a run lives with, and
// real pairs whose faults fell back to 4 KiB pages.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "FallenBackFaults.h"
#include "PageResidency.h"
#include "platform/linux/memory/Collapse.h"
#include "platform/linux/memory/RunRegion.h"

namespace velkutra::platform {
namespace {

char piece[4096];  // smaps read a piece at a time

using velkutra::testing::FaultsFallBack;
using velkutra::testing::Residency;

// What the seams below answer: each collapse in turn refused with the errno
// given, or (0, or past the end) answered by the kernel or with success.
struct Script {
  std::vector<int> errors;
  int collapses = 0;
};
Script script;

bool ScriptedRefusal(int& result) {
  const auto call = static_cast<std::size_t>(script.collapses++);
  if (call >= script.errors.size() || script.errors[call] == 0) return false;
  errno = script.errors[call];
  result = -1;
  return true;
}

int Scripted(void*, std::size_t, int) {
  int result = 0;
  ScriptedRefusal(result);
  return result;
}

// The kernel's answers but for the refusals scripted, every fault falling back.
int ScriptedOnTheKernel(void* start, std::size_t length, int advice) {
  int result = 0;
  if (advice == Collapser::kCollapse && ScriptedRefusal(result)) return result;
  return FaultsFallBack(start, length, advice);
}

TEST(CollapseTest, RefusalsAreRetriedOnceOrEndCollapsingForTheRun) {
  constexpr int kInARow = Collapser::kRefusalsInARow;
  const std::vector<int> short_of_memory(kInARow, ENOMEM);
  std::vector<int> refused_between(kInARow - 1, ENOMEM);
  refused_between.push_back(0);  // one huge page had: the count starts again
  refused_between.insert(refused_between.end(), kInARow - 1, ENOMEM);
  struct Case {
    const char* name;
    std::vector<int> errors;
    int pairs;
    int collapsed;  // how many of the pairs in turn the collapse answered true
    int calls;
    bool stopped;
  };
  const Case cases[] = {
      {"none refused", {}, 3, 3, 3, false},
      {"pages briefly busy: once more", {EAGAIN}, 3, 3, 4, false},
      {"still busy: that pair stays as it is", {EAGAIN, EAGAIN}, 3, 2, 4, false},
      {"a kernel before 6.1, or THP off for the process", {EINVAL}, 3, 0, 1, true},
      {"the memory group's limit", {EBUSY}, 3, 0, 1, true},
      {"anything else: this pair only", {EFAULT, 0}, 3, 2, 3, false},
      {"one huge page refused: compaction deferred, the next pair asks", {ENOMEM}, 3, 2, 3, false},
      {"busy, then refused, counts as one refusal", {0, EAGAIN, ENOMEM}, 3, 2, 4, false},
      {"refused pair after pair: memory is short", short_of_memory, kInARow + 2, 0, kInARow, true},
      {"refusals with a huge page between them", refused_between, 2 * kInARow, 2, 2 * kInARow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = {c.errors};
    Collapser collapser(&Scripted);
    int collapsed = 0;
    bool answered_after_stopping = false;
    for (int pair = 0; pair < c.pairs; ++pair) {
      const bool huge = collapser.Collapse(nullptr, RunRegion::kPairSize);
      collapsed += huge ? 1 : 0;
      answered_after_stopping |= huge && collapser.Stopped();
    }
    EXPECT_EQ(collapsed, c.collapsed);
    EXPECT_EQ(script.collapses, c.calls);
    EXPECT_EQ(collapser.Stopped(), c.stopped);
    EXPECT_FALSE(answered_after_stopping);
    // The next run asks again, its count of refusals new.
    script = {std::vector<int>(kInARow - 1, ENOMEM)};
    collapser.Restart();
    for (int pair = 0; pair < kInARow; ++pair) collapser.Collapse(nullptr, RunRegion::kPairSize);
    EXPECT_EQ(script.collapses, kInARow);
    EXPECT_FALSE(collapser.Stopped()) << "refusals of the last run count for none";
  }
}

// Real pairs, every fault falling back to 4 KiB pages as where the settings
// allow no compaction or free memory has no 2 MiB: the collapses make them
// huge pages; where the kernel refuses, every block is still backed.
TEST(CollapseTest, PairsWhoseFaultsFellBackAreCollapsedOrLeftWhole) {
  struct Case {
    std::vector<int> errors;
    int calls;  // for four pairs
    int hugePairs;
  };
  const Case cases[] = {
      {{}, 4, 4},
      {{EAGAIN}, 5, 4},
      {{EINVAL}, 1, 0},
      {{ENOMEM}, 4, 3},                                                  // the next three asked again
      {std::vector<int>(Collapser::kRefusalsInARow, ENOMEM), 4, 0},  // every one refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first refusal " << (c.errors.empty() ? 0 : c.errors[0]));
    script = {c.errors};
    RunRegion region(&ScriptedOnTheKernel);
    ASSERT_TRUE(region.Open(4));
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(region.CommitNext(2, true).block);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_NE(blocks[i], nullptr) << i;
      EXPECT_EQ(Residency(blocks[i], kBlockSize), 1) << "nothing lost: block " << i;
    }
    EXPECT_EQ(script.collapses, c.calls);
    EXPECT_EQ(region.HugeBytes(KernelFile("/proc/self/smaps"), piece).value_or(0),
              static_cast<std::size_t>(c.hugePairs) * RunRegion::kPairSize)
        << "the pairs collapsed are huge pages, the rest fell back";
    // The next run asks again.
    region.RestartCollapses();
    script = {};
    region.Close();
    ASSERT_TRUE(region.Open(1));
    EXPECT_NE(region.CommitNext(2, true).block, nullptr);
    EXPECT_EQ(script.collapses, 1);
  }
}

// A pair backed half by half, where there was room for one block only, is
// not a huge page's worth of room: it is never collapsed.
TEST(CollapseTest, HalvesBackedOnTheirOwnAreNotCollapsed) {
  script = {};
  RunRegion region(&ScriptedOnTheKernel);
  ASSERT_TRUE(region.Open(1));
  EXPECT_NE(region.CommitNext(1, true).block, nullptr);
  EXPECT_NE(region.CommitNext(1, true).block, nullptr);
  EXPECT_EQ(script.collapses, 0);
  EXPECT_EQ(region.HugeBytes(KernelFile("/proc/self/smaps"), piece), 0u);
}

}  // namespace
}  // namespace velkutra::platform
