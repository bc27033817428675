// A run's look at its memory figures from the files found and opened before
// its first commit: each look reads them anew through the same descriptors,
// a file that cannot be read is the look's failure, named, and odd contents
// are figures of 0, as before.
#include "platform/linux/memory/MemoryLook.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "FakeRoot.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
constexpr std::uint64_t kMiB = 1048576;
const std::string kMeminfo = "MemTotal: 16384000 kB\nMemAvailable: 8192000 kB\nCommitLimit: 100 kB\n";

std::string MiB(std::uint64_t mib) { return std::to_string(mib * kMiB) + "\n"; }

// The process in /outer/inner of a cgroup2 mounted at the hierarchy's root;
// outer without a limit, inner with memory.max at 512 MiB.
void WriteTree(const FakeRoot& root) {
  root.Write("/proc/meminfo", kMeminfo);
  root.Write("/proc/self/cgroup", "0::/outer/inner\n");
  root.Write("/proc/self/mountinfo", "24 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n");
  for (const std::string dir : {"/sys/fs/cgroup/outer", "/sys/fs/cgroup/outer/inner"}) {
    root.Write(dir + "/cgroup.controllers", "memory\n");
    root.Write(dir + "/memory.max", "max\n");
    root.Write(dir + "/memory.current", MiB(100));
    root.Write(dir + "/memory.stat", "anon 1\ninactive_file " + std::to_string(20 * kMiB) + "\n");
  }
  root.Write("/sys/fs/cgroup/outer/inner/memory.max", MiB(512));
}

TEST(MemoryLookTest, EachLookRereadsTheFilesOpenedBeforeTheRun) {
  FakeRoot root;
  WriteTree(root);
  MemoryLook look;
  look.Open(root.Path());
  const Look first = look.Read();
  ASSERT_FALSE(first.failure) << Describe(*first.failure);
  EXPECT_EQ(first.status.totalPhys, 512 * kMiB);
  EXPECT_EQ(first.status.availPhys, (512 - 100 + 20) * kMiB) << "inactive file pages count as room";
  EXPECT_FALSE(first.commitHeadroom) << "no overcommit setting: not strict";

  // Lowered in place during the run, as a limit is: the next look sees it.
  const std::string max = "/sys/fs/cgroup/outer/inner/memory.max";
  root.Write(max, MiB(256));
  EXPECT_EQ(look.Read().status.totalPhys, 256 * kMiB);
  // A file put in the place of the one opened is not looked at: the look opens nothing.
  std::filesystem::remove(root.Path() + max);
  root.Write(max, MiB(128));
  EXPECT_EQ(look.Read().status.totalPhys, 256 * kMiB);
  look.Close();
  look.Open(root.Path());
  EXPECT_EQ(look.Read().status.totalPhys, 128 * kMiB) << "the next run finds the files anew";
}

TEST(MemoryLookTest, StrictOvercommitIsReadWhenTheFilesAreFound) {
  FakeRoot root;
  WriteTree(root);
  root.Write("/proc/meminfo", kMeminfo + "Committed_AS: 40 kB\n");
  root.Write("/proc/sys/vm/overcommit_memory", "2\n");
  MemoryLook look;
  look.Open(root.Path());
  EXPECT_EQ(look.Read().commitHeadroom, 60u * 1024);
}

TEST(MemoryLookTest, AFileThatCannotBeReadIsTheLooksFailureNamed) {
  const std::string longLine(MemoryLook::kPieceSize, 'x');
  const struct {
    const char* what;
    std::string file;      // left out where contents is "-", a folder in its place where ""
    std::string contents;
    const char* words;     // after the root
  } cases[] = {
      {"meminfo missing", "/proc/meminfo", "-", "could not open /proc/meminfo: No such file or directory"},
      {"a line of meminfo longer than a piece", "/proc/meminfo", kMeminfo + longLine + "\n",
       "could not read /proc/meminfo: File too large"},
      {"memory.stat of a limited group unreadable", "/sys/fs/cgroup/outer/inner/memory.stat", "",
       "could not read /sys/fs/cgroup/outer/inner/memory.stat: Is a directory"},
      {"memory.current of a limited group unreadable", "/sys/fs/cgroup/outer/inner/memory.current", "",
       "could not read /sys/fs/cgroup/outer/inner/memory.current: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRoot root;
    WriteTree(root);
    std::filesystem::remove(root.Path() + c.file);
    if (c.contents.empty()) std::filesystem::create_directories(root.Path() + c.file);
    if (c.contents != "-" && !c.contents.empty()) root.Write(c.file, c.contents);
    MemoryLook look;
    look.Open(root.Path());
    const Look seen = look.Read();
    ASSERT_TRUE(seen.failure);
    const std::string words = c.words;
    const std::size_t path = words.find('/');
    EXPECT_EQ(Describe(*seen.failure), words.substr(0, path) + root.Path() + words.substr(path));
    EXPECT_EQ(seen.status.totalPhys, 0u);
    EXPECT_EQ(seen.status.availPhys, 0u);
  }
}

TEST(MemoryLookTest, OddContentsAreFiguresOfZeroNotAFailure) {
  FakeRoot root;
  WriteTree(root);
  root.Write("/proc/meminfo", "MemFree: 1 kB\n");
  MemoryLook look;
  look.Open(root.Path());
  const Look seen = look.Read();
  EXPECT_FALSE(seen.failure);
  EXPECT_EQ(seen.status.totalPhys, 0u);
  EXPECT_EQ(seen.status.availPhys, 0u);
}

}  // namespace
}  // namespace velkutra::platform
