// The closing line of a run, from fixture files: the figures it compares and
// how it says them, with files missing and inside a control group.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FakeRoot.h"
#include "platform/linux/KernelFiles.h"
#include "platform/linux/memory/MemoryReport.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
constexpr std::uint64_t kMiB = 1048576;
const std::string kFixtures = VELKUTRA_FIXTURES;

// Must agree with large_free_bytes() of scripts/effect.py: tests/effect_test.py
// (test_buddyinfo_over_nodes_and_zones) expects the same figure of this fixture.
TEST(MemoryReportTest, FreeInLargeRunsAgreesWithTheExperiment) {
  const auto buddyinfo = ReadFile(kFixtures + "/buddyinfo-two-nodes");
  ASSERT_TRUE(buddyinfo);
  // Orders 9 and 10 (2 and 4 MiB with 4 KiB pages) of every zone of both nodes.
  EXPECT_EQ(FreeInLargeRuns(*buddyinfo, 4096), (1 + 1 + 118 + 4) * 2 * kMiB + (3 + 753 + 55 + 2) * 4 * kMiB);
  // With 16 KiB pages a run of 2 MiB is order 7: orders 7 to 10 count.
  EXPECT_EQ(FreeInLargeRuns(*buddyinfo, 16384),
            (0 + 3 + 762 + 80) * 2 * kMiB + (1 + 2 + 442 + 90) * 4 * kMiB + (1 + 1 + 118 + 4) * 8 * kMiB +
                (3 + 753 + 55 + 2) * 16 * kMiB);
  EXPECT_EQ(FreeInLargeRuns("", 4096), std::nullopt);
  EXPECT_EQ(FreeInLargeRuns("garbage\n", 4096), std::nullopt);
}

const char* const kMeminfoAfter =
    "MemTotal:       24567896 kB\n"
    "MemFree:        23500000 kB\n"
    "MemAvailable:   23800000 kB\n"
    "Cached:          200000 kB\n";

const char* const kBuddyinfoAfter = "Node 0, zone   Normal   0 0 0 0 0 0 0 0 0 10 1000\n";

TEST(MemoryReportTest, TheLineFromFixtures) {
  FakeRoot before, after;
  before.Copy(kFixtures + "/meminfo", "/proc/meminfo");
  before.Copy(kFixtures + "/buddyinfo-two-nodes", "/proc/buddyinfo");
  after.Write("/proc/meminfo", kMeminfoAfter);
  after.Write("/proc/buddyinfo", kBuddyinfoAfter);
  const MemoryFigures from = ReadMemoryFigures(before.Path(), 4096);
  const MemoryFigures to = ReadMemoryFigures(after.Path(), 4096);
  EXPECT_EQ(from.free, 23338000ull * 1024);
  EXPECT_EQ(from.cached, 663552ull * 1024);
  EXPECT_EQ(from.groupLimit, std::nullopt) << "no control group in the fixture";
  // 23338000 kB is 22791.0 MiB, 23820000 kB 23261.7, 663552 kB 648.
  EXPECT_EQ(ReportLine(from, to, 1024, 2.46),
            "velkutra: churned 1024 MiB in 2.5 s; free 22791 \u2192 22949 MiB (+158), available 23262 \u2192 23242 "
            "MiB (\u221220), in 2 MiB runs 3500 \u2192 4020 MiB (+520), cache \u2212453 MiB");
  // With the huge pages known, among them none at all.
  for (const std::int64_t huge : {1022, 0}) {
    EXPECT_EQ(ReportLine(from, to, 1024, 2.46, huge),
              "velkutra: churned 1024 MiB in 2.5 s, " + std::to_string(huge) +
                  " MiB of it in huge pages; free 22791 \u2192 22949 MiB (+158), available 23262 \u2192 23242 "
                  "MiB (\u221220), in 2 MiB runs 3500 \u2192 4020 MiB (+520), cache \u2212453 MiB");
  }

  // Without buddyinfo (an older or restricted kernel) that figure is left out.
  after.Write("/proc/buddyinfo", "");
  EXPECT_EQ(ReportLine(from, ReadMemoryFigures(after.Path(), 4096), 7232, 14.2),
            "velkutra: churned 7232 MiB in 14.2 s; free 22791 \u2192 22949 MiB (+158), available 23262 \u2192 "
            "23242 MiB (\u221220), cache \u2212453 MiB");
}

TEST(MemoryReportTest, NothingReadableLeavesTheChurnAlone) {
  FakeRoot empty;
  const MemoryFigures none = ReadMemoryFigures(empty.Path(), 4096);
  EXPECT_EQ(ReportLine(none, none, 0, 0.04), "velkutra: churned 0 MiB in 0.0 s");
  // A figure read only before (or only after) is no change to speak of.
  MemoryFigures before = none;
  before.free = 100 * kMiB;
  EXPECT_EQ(ReportLine(before, none, 3, 1.0), "velkutra: churned 3 MiB in 1.0 s");
}

TEST(MemoryReportTest, InsideAGroupItsUsageAndLimit) {
  FakeRoot before, after;
  for (FakeRoot* root : {&before, &after}) {
    root->Copy(kFixtures + "/meminfo", "/proc/meminfo");
    root->Write("/proc/self/cgroup", "0::/box\n");
    root->Write("/proc/self/mountinfo", "24 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    root->Write("/sys/fs/cgroup/box/cgroup.controllers", "memory\n");
    root->Write("/sys/fs/cgroup/box/memory.max", std::to_string(256 * kMiB) + "\n");
  }
  before.Write("/sys/fs/cgroup/box/memory.current", std::to_string(200 * kMiB) + "\n");
  after.Write("/sys/fs/cgroup/box/memory.current", std::to_string(20 * kMiB) + "\n");
  const MemoryFigures from = ReadMemoryFigures(before.Path(), 4096);
  const MemoryFigures to = ReadMemoryFigures(after.Path(), 4096);
  EXPECT_EQ(to.groupLimit, 256 * kMiB);
  // v1's "no limit" (a huge number) and a limit above the machine's memory bind nothing.
  for (const std::uint64_t unlimited : {9223372036854771712ull, 24567896ull * 1024}) {
    after.Write("/sys/fs/cgroup/box/memory.max", std::to_string(unlimited) + "\n");
    EXPECT_EQ(ReadMemoryFigures(after.Path(), 4096).groupLimit, std::nullopt) << unlimited;
  }
  EXPECT_EQ(ReportLine(from, to, 205, 1.25),
            "velkutra: churned 205 MiB in 1.2 s; free 22791 \u2192 22791 MiB (+0), available 23262 \u2192 23262 MiB "
            "(+0), cache +0 MiB; group 200 \u2192 20 MiB of 256 MiB (\u2212180), limit memory.max of /box");
}

}  // namespace
}  // namespace velkutra::platform
