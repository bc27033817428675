// The limit of a v2 memory group: the lower of memory.max and memory.high at
// every level up to the root of what the process sees, read from small
// fixture trees, and the closing line that names it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "FakeRoot.h"
#include "platform/linux/memory/MemoryReport.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMachine = 16384000ull * 1024;

std::string MiB(std::uint64_t mib) { return std::to_string(mib * kMiB) + "\n"; }

// The process in /outer/inner of a cgroup2 mounted at the hierarchy's root,
// each level's files given ("" leaves a file out).
struct Level {
  const char* max;
  const char* high;
  std::uint64_t currentMiB;
};

void WriteLevel(const FakeRoot& root, const std::string& dir, const Level& level) {
  root.Write(dir + "/cgroup.controllers", "memory\n");
  if (*level.max != '\0') root.Write(dir + "/memory.max", level.max);
  if (*level.high != '\0') root.Write(dir + "/memory.high", level.high);
  root.Write(dir + "/memory.current", MiB(level.currentMiB));
}

void WriteTree(const FakeRoot& root, const Level& outer, const Level& inner) {
  root.Write("/proc/meminfo", "MemTotal: 16384000 kB\nMemAvailable: 8192000 kB\n");
  root.Write("/proc/self/cgroup", "0::/outer/inner\n");
  root.Write("/proc/self/mountinfo", "24 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n");
  WriteLevel(root, "/sys/fs/cgroup/outer", outer);
  WriteLevel(root, "/sys/fs/cgroup/outer/inner", inner);
}

TEST(GroupLimitTest, TheLowerOfMaxAndHighAtEveryLevelBinds) {
  const std::string m512 = MiB(512), m384 = MiB(384), m256 = MiB(256);
  const struct {
    const char* what;
    Level outer, inner;
    std::uint64_t limitMiB, usageMiB;
    const char* name;
  } cases[] = {
      {"memory.max on the group", {"max\n", "max\n", 300}, {m512.c_str(), "max\n", 100}, 512, 100,
       "memory.max of /outer/inner"},
      {"memory.high below memory.max on the group", {"max\n", "max\n", 300}, {m512.c_str(), m256.c_str(), 100},
       256, 100, "memory.high of /outer/inner"},
      {"memory.high below an unlimited memory.max", {"max\n", "max\n", 300}, {"max\n", m256.c_str(), 100}, 256,
       100, "memory.high of /outer/inner"},
      {"memory.high on the parent", {"max\n", m384.c_str(), 300}, {m512.c_str(), "max\n", 100}, 384, 300,
       "memory.high of /outer"},
      {"memory.max on the parent below the group's memory.high",
       {m256.c_str(), "max\n", 300}, {"max\n", m384.c_str(), 100}, 256, 300, "memory.max of /outer"},
      {"memory.high above memory.max: the max binds", {"max\n", "max\n", 300}, {m256.c_str(), m512.c_str(), 100},
       256, 100, "memory.max of /outer/inner"},
      {"a kernel without memory.high", {"max\n", "", 300}, {m384.c_str(), "", 100}, 384, 100,
       "memory.max of /outer/inner"},
      {"an unreadable memory.high", {"max\n", "?\n", 300}, {m384.c_str(), "-1\n", 100}, 384, 100,
       "memory.max of /outer/inner"},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    WriteTree(root, c.outer, c.inner);
    const MemoryStatus status = ReadMemoryStatus(root.Path());
    // The share and the reserve are taken from the total.
    EXPECT_EQ(status.totalPhys, c.limitMiB * kMiB) << c.what;
    const auto group = ReadMemoryGroup(root.Path(), kMachine);
    ASSERT_TRUE(group.has_value()) << c.what;
    EXPECT_EQ(group->limit, c.limitMiB * kMiB) << c.what;
    EXPECT_EQ(group->usage, c.usageMiB * kMiB) << c.what;
    EXPECT_EQ(group->limitName, c.name) << c.what;
  }
}

// Room is left under memory.high as under memory.max: a parent's memory.high
// with a sibling's usage in it leaves the run only what is under it.
TEST(GroupLimitTest, RoomUnderAParentsHighCountsTheSiblings) {
  FakeRoot root;
  const std::string high = MiB(400);
  WriteTree(root, {"max\n", high.c_str(), 350}, {"max\n", "max\n", 20});
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 400 * kMiB);
  EXPECT_EQ(status.availPhys, 50 * kMiB);
}

// Seen through a cgroup namespace (a container, or a subtree delegated to a
// user and entered with unshare -C), the run's group is the root of what it
// sees: the cgroup2 mounted there is that group. Its limit was never read.
TEST(GroupLimitTest, TheGroupAtTheRootOfItsNamespace) {
  FakeRoot root;
  root.Write("/proc/meminfo", "MemTotal: 16384000 kB\nMemAvailable: 8192000 kB\n");
  root.Write("/proc/self/cgroup", "0::/\n");
  root.Write("/proc/self/mountinfo", "30 20 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  WriteLevel(root, "/sys/fs/cgroup", {MiB(512).c_str(), MiB(300).c_str(), 10});
  const auto group = ReadMemoryGroup(root.Path(), kMachine);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->limit, 300 * kMiB);
  EXPECT_EQ(group->limitName, "memory.high of /");
  EXPECT_EQ(ReadMemoryStatus(root.Path()).availPhys, 290 * kMiB);
}

TEST(GroupLimitTest, TheClosingLineNamesTheLimitOnV2Only) {
  MemoryFigures before, after;
  before.groupUsage = 20 * kMiB;
  after.groupUsage = 200 * kMiB;
  after.groupLimit = 256 * kMiB;
  EXPECT_EQ(ReportLine(before, after, 180, 2.0),
            "velkutra: churned 180 MiB in 2.0 s; group 20 \u2192 200 MiB of 256 MiB (+180)")
      << "v1: no name";
  after.groupLimitName = "memory.high of /a/b";
  EXPECT_EQ(ReportLine(before, after, 180, 2.0),
            "velkutra: churned 180 MiB in 2.0 s; group 20 \u2192 200 MiB of 256 MiB (+180), limit memory.high of /a/b");
}

}  // namespace
}  // namespace velkutra::platform
