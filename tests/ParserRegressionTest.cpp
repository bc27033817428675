// Faults the fuzz targets (tests/fuzz) found in the Linux readers, each with
// the input that shows it; the fuzzer's own inputs are in its seeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "FakeRoot.h"
#include "platform/linux/KernelFiles.h"
#include "platform/linux/memory/MemoryReport.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
constexpr std::uint64_t kMiB = 1048576;
const std::string kFixtures = VELKUTRA_FIXTURES;

// 2^43 free blocks of 2 MiB are 2^64 bytes, which wrapped to nothing, and a
// block order past the 63rd shifted the page size out of its 64 bits.
TEST(ParserRegressionTest, FreeInLargeRunsBeyond64BitsIsLeftOutNotWrapped) {
  const auto buddyinfo = ReadFile(kFixtures + "/buddyinfo-beyond-64-bits");
  ASSERT_TRUE(buddyinfo);
  EXPECT_EQ(FreeInLargeRuns(*buddyinfo, 4096), std::nullopt);

  std::string orders = "Node 0, zone Normal";
  for (int order = 0; order < 64; ++order) orders += " 0";
  EXPECT_EQ(FreeInLargeRuns(orders + " 0\n", 4096), 0u) << "no block of that order";
  EXPECT_EQ(FreeInLargeRuns(orders + " 1\n", 4096), std::nullopt) << "one block of 2^64 pages";
  EXPECT_EQ(FreeInLargeRuns("Node 0, zone Normal 0 0 0 0 0 0 0 0 0 1\n", std::uint64_t{1} << 62), std::nullopt)
      << "pages too large to shift";
}

// A line whose "-" came among the first six fields was taken for the
// hierarchy's mount, with the wrong folder, and hid the real mount.
TEST(ParserRegressionTest, MountinfoSeparatorComesAfterTheFixedFields) {
  FakeRoot root;
  root.Write("/proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
  root.Write("/proc/self/cgroup", "0::/a\n");
  root.Copy(kFixtures + "/mountinfo-short-line", "/proc/self/mountinfo");
  root.Write("/sys/fs/cgroup/a/cgroup.controllers", "memory\n");
  root.Write("/sys/fs/cgroup/a/memory.max", std::to_string(512 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/a/memory.current", std::to_string(100 * kMiB) + "\n");
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 512 * kMiB);
  EXPECT_EQ(status.availPhys, 412 * kMiB);
}

// The mount's root was cut from any group path that began with the same
// letters: /docker/abc2 became the group /2 of a mount rooted at /docker/abc.
TEST(ParserRegressionTest, GroupPathIsMappedBelowTheMountRootByWholeFolders) {
  FakeRoot root;
  const std::string mount = root.Path() + "/sys/fs/cgroup/memory";
  for (const char* group : {"", "/2", "/x"}) root.Write("/sys/fs/cgroup/memory" + std::string(group) + "/memory.stat", "");
  const std::string mountinfo = "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  const struct {
    const char* cgroup;
    std::string groupDir;
  } cases[] = {
      {"4:memory:/docker/abc2\n", mount},
      {"4:memory:/docker/abc/x\n", mount + "/x"},
      {"4:memory:/docker/abc\n", mount},
  };
  for (const auto& c : cases) {
    const auto found = FindGroup(root.Path(), c.cgroup, mountinfo, false);
    ASSERT_TRUE(found) << c.cgroup;
    EXPECT_EQ(found->mountPoint, mount) << c.cgroup;
    EXPECT_EQ(found->groupDir, c.groupDir) << c.cgroup;
  }
}

}  // namespace
}  // namespace velkutra::platform
