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
#include "platform/linux/Collapse.h"
#include "platform/linux/RunRegion.h"

namespace velkutra::platform {
namespace {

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
  struct Case {
    std::vector<int> errors;
    std::vector<bool> collapsed;  // what three collapses in turn answer
    int calls;
    bool stopped;
  };
  const Case cases[] = {
      {{}, {true, true, true}, 3, false},
      {{EAGAIN}, {true, true, true}, 4, false},                 // pages briefly busy: once more
      {{EAGAIN, EAGAIN}, {false, true, true}, 4, false},        // still busy: that pair stays as it is
      {{EINVAL}, {false, false, false}, 1, true},               // a kernel before 6.1, or THP off for the process
      {{ENOMEM}, {false, false, false}, 1, true},               // no huge page to be had
      {{0, EAGAIN, ENOMEM}, {true, false, false}, 3, true},
      {{EBUSY}, {false, false, false}, 1, true},                // the memory group's limit
      {{EFAULT, 0}, {false, true, true}, 3, false},            // anything else: this pair only
  };
  for (const Case& c : cases) {
    script = {c.errors};
    Collapser collapser(&Scripted);
    std::vector<bool> collapsed;
    for (int pair = 0; pair < 3; ++pair) collapsed.push_back(collapser.Collapse(nullptr, RunRegion::kPairSize));
    const std::string shown = c.errors.empty() ? "none" : std::to_string(c.errors[0]);
    EXPECT_EQ(collapsed, c.collapsed) << shown;
    EXPECT_EQ(script.collapses, c.calls) << shown;
    EXPECT_EQ(collapser.Stopped(), c.stopped) << shown;
    // The next run asks again.
    script = {};
    collapser.Restart();
    EXPECT_TRUE(collapser.Collapse(nullptr, RunRegion::kPairSize)) << shown;
    EXPECT_EQ(script.collapses, 1) << shown;
  }
}

// Real pairs, every fault falling back to 4 KiB pages as where the settings
// allow no compaction or free memory has no 2 MiB: the collapses make them
// huge pages; where the kernel refuses, every block is still backed.
TEST(CollapseTest, PairsWhoseFaultsFellBackAreCollapsedOrLeftWhole) {
  struct Case {
    std::vector<int> errors;
    int calls;  // for four pairs
    bool huge;
  };
  const Case cases[] = {
      {{}, 4, true},
      {{EAGAIN}, 5, true},
      {{EINVAL}, 1, false},
      {{ENOMEM}, 1, false},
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
    const auto huge = region.HugeBytes().value_or(0);
    if (c.huge) {
      EXPECT_EQ(huge, 4 * RunRegion::kPairSize) << "every pair collapsed";
    } else {
      EXPECT_EQ(huge, 0u) << "the faults did fall back";
    }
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
  EXPECT_EQ(region.HugeBytes(), 0u);
}

}  // namespace
}  // namespace velkutra::platform
