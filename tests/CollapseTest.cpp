// Pairs made huge pages by MADV_COLLAPSE: the settings that choose how, the
// refusals a run lives with, and real pairs whose faults fell back.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "FakeRoot.h"
#include "PageResidency.h"
#include "platform/linux/Collapse.h"
#include "platform/linux/HugePages.h"
#include "platform/linux/RunRegion.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
using velkutra::testing::Residency;

TEST(CollapseTest, TheSettingsSayWhetherTheFaultCompacts) {
  struct Case {
    const char* enabled;  // nullptr: no such file
    const char* defrag;
    const char* perSize;  // hugepages-2048kB/enabled, 6.8 and later
    bool compacts;
  };
  const Case cases[] = {
      {"always [madvise] never", "always defer defer+madvise [madvise] never", nullptr, true},  // the default
      {"[always] madvise never", "[always] defer defer+madvise madvise never", nullptr, true},
      {"always [madvise] never", "always defer [defer+madvise] madvise never", nullptr, true},
      {"always [madvise] never", "always [defer] defer+madvise madvise never", nullptr, false},  // wakes kcompactd only
      {"always [madvise] never", "always defer defer+madvise madvise [never]", nullptr, false},
      {"always madvise [never]", "always defer defer+madvise [madvise] never", nullptr, false},
      {"always madvise [never]", "always defer defer+madvise [madvise] never", "always inherit [madvise] never", true},
      {"[always] madvise never", "always defer defer+madvise [madvise] never", "always inherit madvise [never]", false},
      {"[always] madvise never", "always defer defer+madvise [madvise] never", "always [inherit] madvise never", true},
      {"always madvise [never]", "always defer defer+madvise [madvise] never", "always [inherit] madvise never", false},
      {nullptr, nullptr, nullptr, false},                         // a kernel without huge pages
      {"always madvise never", "always madvise never", nullptr, false},  // no choice marked
  };
  for (const Case& c : cases) {
    FakeRoot root;
    const std::string thp = "/sys/kernel/mm/transparent_hugepage/";
    if (c.enabled != nullptr) root.Write(thp + "enabled", std::string(c.enabled) + "\n");
    if (c.defrag != nullptr) root.Write(thp + "defrag", std::string(c.defrag) + "\n");
    if (c.perSize != nullptr) root.Write(thp + "hugepages-2048kB/enabled", std::string(c.perSize) + "\n");
    const char* const shown = c.enabled != nullptr ? c.enabled : "none";
    EXPECT_EQ(FaultCompacts(root.Path()), c.compacts) << shown << " / " << (c.defrag ? c.defrag : "") << " / "
                                                      << (c.perSize ? c.perSize : "");
    EXPECT_EQ(ChooseHugePageWay(root.Path()),
              c.compacts ? HugePageWay::FaultThenCollapse : HugePageWay::TouchThenCollapse)
        << shown;
  }
}

// What the seams below answer: each collapse in turn refused with the errno
// given, or (0, or past the end) answered by the kernel or with success.
struct Script {
  std::vector<int> errors;
  int collapses = 0;
  bool faultsFallBack = false;  // populations in 4 KiB pages, as where the fault may not compact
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

int ScriptedOnTheKernel(void* start, std::size_t length, int advice) {
  int result = 0;
  if (advice == Collapser::kCollapse && ScriptedRefusal(result)) return result;
  if (advice != MADV_POPULATE_WRITE || !script.faultsFallBack) return madvise(start, length, advice);
  // Not advised for huge pages while it is populated: the fault takes 4 KiB pages.
  madvise(start, length, MADV_NOHUGEPAGE);
  result = madvise(start, length, advice);
  const int error = errno;
  madvise(start, length, MADV_HUGEPAGE);
  errno = error;
  return result;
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
// allow no compaction or free memory has no 2 MiB: either way collapses them
// into huge pages; where the kernel refuses, every block is still backed.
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
  for (const auto way : {HugePageWay::FaultThenCollapse, HugePageWay::TouchThenCollapse}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "way " << static_cast<int>(way) << ", first refusal "
                                        << (c.errors.empty() ? 0 : c.errors[0]));
      script = {c.errors, 0, true};
      RunRegion region(&ScriptedOnTheKernel);
      ASSERT_TRUE(region.Open(4));
      region.SetWay(way);
      std::vector<void*> blocks;
      for (int i = 0; i < 8; ++i) blocks.push_back(region.CommitNext(2, true).block);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i], nullptr) << i;
        EXPECT_EQ(Residency(blocks[i], kBlockSize), 1) << "nothing lost: block " << i;
      }
      EXPECT_EQ(script.collapses, c.calls);
      const auto huge = region.HugeBytes().value_or(0);
      if (c.huge) {
        EXPECT_GT(huge, 0u) << "the kernel found no huge page for 8 MiB";
      } else {
        EXPECT_EQ(huge, 0u) << "the faults did fall back";
      }
    }
  }
}

// A pair backed half by half, where there was room for one block only, is
// not a huge page's worth of room: it is never collapsed.
TEST(CollapseTest, HalvesBackedOnTheirOwnAreNotCollapsed) {
  for (const auto way : {HugePageWay::FaultThenCollapse, HugePageWay::TouchThenCollapse}) {
    script = {};
    RunRegion region(&ScriptedOnTheKernel);
    ASSERT_TRUE(region.Open(1));
    region.SetWay(way);
    EXPECT_NE(region.CommitNext(1, true).block, nullptr);
    EXPECT_NE(region.CommitNext(1, true).block, nullptr);
    EXPECT_EQ(script.collapses, 0) << static_cast<int>(way);
  }
}

}  // namespace
}  // namespace velkutra::platform
