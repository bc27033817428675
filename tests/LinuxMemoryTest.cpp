// The Linux memory figures, read from small fixture trees, and the real blocks.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "FakeRoot.h"
#include "platform/linux/memory/LinuxMemory.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
constexpr std::uint64_t kMiB = 1048576;

const char* const kMeminfo =
    "MemTotal:       16384000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    8192000 kB\n"
    "Cached:          2000000 kB\n";

TEST(MemoryStatusTest, PlainMachine) {
  FakeRoot root;
  root.Write("/proc/meminfo", kMeminfo);
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 16384000ull * 1024);
  EXPECT_EQ(status.availPhys, 8192000ull * 1024);
}

TEST(MemoryStatusTest, MissingOrBrokenMeminfoGivesZeros) {
  for (const char* text : {"", "MemTotal: 100 kB\n", "MemTotal: lots kB\nMemAvailable: 5 kB\n"}) {
    FakeRoot root;
    if (*text != '\0') root.Write("/proc/meminfo", text);
    const MemoryStatus status = ReadMemoryStatus(root.Path());
    EXPECT_EQ(status.totalPhys, 0u) << text;
    EXPECT_EQ(status.availPhys, 0u) << text;
  }
}

TEST(MemoryStatusTest, Version2UsesTheSmallestLimitOnThePath) {
  FakeRoot root;
  root.Write("/proc/meminfo", kMeminfo);
  root.Write("/proc/self/cgroup", "0::/outer/inner\n");
  root.Write("/proc/self/mountinfo",
             "24 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  root.Write("/sys/fs/cgroup/cgroup.controllers", "memory\n");
  root.Write("/sys/fs/cgroup/outer/cgroup.controllers", "memory\n");
  root.Write("/sys/fs/cgroup/outer/memory.max", std::to_string(512 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/outer/memory.current", std::to_string(400 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/outer/memory.stat", "anon 1\ninactive_file " + std::to_string(100 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/outer/inner/cgroup.controllers", "memory\n");
  root.Write("/sys/fs/cgroup/outer/inner/memory.max", "max\n");
  root.Write("/sys/fs/cgroup/outer/inner/memory.current", std::to_string(50 * kMiB) + "\n");
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 512 * kMiB);
  // Room under the outer limit: 512 - (400 - 100 reclaimable) MiB.
  EXPECT_EQ(status.availPhys, 212 * kMiB);
}

TEST(MemoryStatusTest, Version1HierarchicalLimitInAContainer) {
  FakeRoot root;
  root.Write("/proc/meminfo", kMeminfo);
  root.Write("/proc/self/cgroup", "9:pids:/\n4:memory:/docker/abc\n0::/\n");
  // The container sees only its own group, mounted at the hierarchy's root.
  root.Write("/proc/self/mountinfo",
             "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
             "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  root.Write("/sys/fs/cgroup/memory/memory.stat",
             "cache 0\nhierarchical_memory_limit " + std::to_string(256 * kMiB) +
                 "\ntotal_inactive_file " + std::to_string(6 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(70 * kMiB) + "\n");
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 256 * kMiB);
  EXPECT_EQ(status.availPhys, 192 * kMiB);
}

// The case a single hierarchical figure misses: the limit is the parent's,
// and a sibling group uses most of it.
TEST(MemoryStatusTest, Version1CountsTheUsageOfEveryLimitedAncestor) {
  FakeRoot root;
  root.Write("/proc/meminfo", kMeminfo);
  root.Write("/proc/self/cgroup", "4:memory:/parent/ours\n");
  root.Write("/proc/self/mountinfo", "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  const std::string unlimited = "9223372036854771712";
  root.Write("/sys/fs/cgroup/memory/memory.stat", "hierarchical_memory_limit " + unlimited + "\n");
  root.Write("/sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(4096 * kMiB) + "\n");
  const std::string limit = std::to_string(256 * kMiB);
  root.Write("/sys/fs/cgroup/memory/parent/memory.stat",
             "hierarchical_memory_limit " + limit + "\ntotal_inactive_file " + std::to_string(4 * kMiB) + "\n");
  // Our 10 MiB and the sibling's 200 MiB.
  root.Write("/sys/fs/cgroup/memory/parent/memory.usage_in_bytes", std::to_string(210 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/memory/parent/ours/memory.stat", "hierarchical_memory_limit " + limit + "\n");
  root.Write("/sys/fs/cgroup/memory/parent/ours/memory.usage_in_bytes", std::to_string(10 * kMiB) + "\n");
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 256 * kMiB);
  EXPECT_EQ(status.availPhys, (256 - (210 - 4)) * kMiB);
  // The closing line's group is the one whose limit applies, the parent.
  const auto group = ReadMemoryGroup(root.Path(), 16384000 * 1024ull);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->usage, 210 * kMiB);
  EXPECT_EQ(group->limit, 256 * kMiB);
}

TEST(MemoryStatusTest, UnlimitedOrOverfullGroups) {
  FakeRoot root;
  root.Write("/proc/meminfo", kMeminfo);
  root.Write("/proc/self/cgroup", "4:memory:/a\n");
  root.Write("/proc/self/mountinfo", "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
  root.Write("/sys/fs/cgroup/memory/a/memory.stat", "hierarchical_memory_limit 9223372036854771712\n");
  root.Write("/sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1000\n");
  EXPECT_EQ(ReadMemoryStatus(root.Path()).totalPhys, 16384000ull * 1024);

  // Usage above the limit (it happens briefly): no room, not a wrapped huge figure.
  root.Write("/sys/fs/cgroup/memory/a/memory.stat", "hierarchical_memory_limit " + std::to_string(64 * kMiB) + "\n");
  root.Write("/sys/fs/cgroup/memory/a/memory.usage_in_bytes", std::to_string(65 * kMiB) + "\n");
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  EXPECT_EQ(status.totalPhys, 64 * kMiB);
  EXPECT_EQ(status.availPhys, 0u);
}

TEST(MemoryStatusTest, LiveSystemGivesPlausibleFigures) {
  const MemoryStatus status = ReadMemoryStatus();
  EXPECT_GT(status.totalPhys, 0u);
  EXPECT_GT(status.availPhys, 0u);
  EXPECT_LE(status.availPhys, status.totalPhys);
}

TEST(SafetyReserveTest, ATenthOfWhatTheProcessCanHaveAndAtLeast32MiB) {
  struct Case {
    std::uint64_t total;
    std::uint64_t reserve;
  };
  const Case cases[] = {
      {0, 32 * kMiB},                        // a figure that could not be read
      {256 * kMiB, 32 * kMiB},               // a small group: the floor
      {320 * kMiB, 32 * kMiB},               // where a tenth meets the floor
      {2048 * kMiB, 2048 * kMiB / 10},       // a group of 2 GiB
      {24ull << 30, (24ull << 30) / 10},     // this project's machine: 2457.6 MiB
      {1ull << 40, (1ull << 40) / 10},       // a large machine: no upper bound
  };
  for (const Case& c : cases) EXPECT_EQ(SafetyReserve(c.total), c.reserve) << c.total;
}

// A figure of /proc/self/status given in kB, in bytes.
std::uint64_t OwnStatusBytes(const std::string& field) {
  std::string status;
  std::getline(std::ifstream("/proc/self/status") >> std::ws, status, '\0');
  return std::stoull(status.substr(status.find(field + ":") + field.size() + 1)) * 1024;
}

// Runs check in a child process, whose limits are its own, and expects it to hold.
void ExpectInAChild(const std::function<bool()>& check) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(check() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's status: " << status;
}

// A block the system will not map (here under RLIMIT_AS) is refused with the
// system's reason.
TEST(LinuxMemoryTest, ABlockTheSystemRefusesSaysWhy) {
  ExpectInAChild([] {
    LinuxMemory memory;
    void* const first = memory.CommitBlock();  // looks at the memory status, which needs room of its own
    const rlimit limit{OwnStatusBytes("VmSize") + kBlockSize / 2, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    return first != nullptr && memory.CommitBlock() == nullptr && memory.WhyRefused().find("mmap") != std::string::npos;
  });
}

// In a run of huge pages, memory is made writable a pair at a time; a pair
// the system will not make writable (here over RLIMIT_DATA) is refused with
// the call and the system's reason, not taken for the reserve.
TEST(LinuxMemoryTest, APairTheSystemRefusesSaysWhy) {
  ExpectInAChild([] {
    LinuxMemory memory(LinuxMemory::Backing::MapPopulate, LinuxMemory::Layout::HugePages);
    memory.BeginRun(4);
    void* const first = memory.CommitBlock();   // backs the first pair whole
    void* const second = memory.CommitBlock();  // its partner, backed already
    const rlimit limit{OwnStatusBytes("VmData") + kBlockSize / 2, RLIM_INFINITY};
    setrlimit(RLIMIT_DATA, &limit);
    return first != nullptr && second != nullptr && memory.CommitBlock() == nullptr &&
           memory.WhyRefused().find("mprotect") != std::string::npos;
  });
}

// Under a limit on address space that refuses a whole run's reservation, the
// run reserves the most pairs that fit, and carves its blocks out of them.
TEST(LinuxMemoryTest, ARunUnderALimitOnAddressSpaceReservesWhatFits) {
  ExpectInAChild([] {
    const rlimit limit{OwnStatusBytes("VmSize") + 300 * kMiB, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
    RunRegion region;
    if (!region.Open(RunRegion::kMaxPairs)) return false;
    const std::int64_t blocks = region.BlocksLeft();
    const RunRegion::Commit commit = region.CommitNext(2, true);
    return blocks >= 2 * 140 && blocks < 2 * 150 && commit.block != nullptr && region.Contains(commit.block);
  });
}

TEST(LinuxMemoryTest, BlocksAreBackedWritableMappings) {
  for (const auto backing :
       {LinuxMemory::Backing::Populate, LinuxMemory::Backing::MapPopulate, LinuxMemory::Backing::Faults}) {
    LinuxMemory memory(backing);
    void* const block = memory.CommitBlock();
    ASSERT_NE(block, nullptr);
    static_cast<volatile unsigned char*>(block)[kBlockSize - 1] = 1;
    const auto pages = kBlockSize / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(block, kBlockSize, resident.data()), 0);
    if (backing != LinuxMemory::Backing::Faults) {
      for (const unsigned char page : resident) EXPECT_TRUE(page & 1);
    }
    memory.ReleaseBlock(block);
  }
}

}  // namespace
}  // namespace velkutra::platform
