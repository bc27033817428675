// A run's memory on Linux: the huge-page figures the kernel gives, the pairs
// carved out of 2 MiB-aligned memory, and whole runs with huge pages on and
// off for the process.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "FakeRoot.h"
#include "FallenBackFaults.h"
#include "PageResidency.h"
#include "platform/linux/memory/HugePages.h"
#include "platform/linux/KernelFiles.h"
#include "platform/linux/memory/LinuxMemory.h"
#include "platform/linux/memory/RunRegion.h"
#include "qzMaxMems.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;
using velkutra::testing::FaultsFallBack;
using velkutra::testing::Residency;
constexpr std::uint64_t kMiB = 1048576;

std::uintptr_t Address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

TEST(HugePagesTest, SmapsCountsOnlyMappingsInsideTheRange) {
  const char* const smaps =
      "00400000-00600000 r-xp 00000000 fe:01 123 /usr/bin/velkutra\n"
      "AnonHugePages:      2048 kB\n"
      "7f0000000000-7f0000400000 rw-p 00000000 00:00 0 \n"
      "Size:               4096 kB\n"
      "AnonHugePages:      4096 kB\n"
      "VmFlags: rd wr mr mw me ac hg dd\n"
      "7f0000400000-7f0000800000 ---p 00000000 00:00 0 \n"
      "AnonHugePages:         0 kB\n"
      "7f0000800000-7f0000c00000 rw-p 00000000 00:00 0 \n"
      "AnonHugePages:      2048 kB\n"
      "7f0000c00000-7f0001000000 rw-p 00000000 00:00 0 \n"  // reaches past the range's end
      "AnonHugePages:      4096 kB\n";
  EXPECT_EQ(AnonHugeBytesIn(smaps, 0x7f0000000000, 0x7f0000e00000), 6 * kMiB);
  EXPECT_EQ(AnonHugeBytesIn(smaps, 0x7f2000000000, 0x7f2000200000), 0u) << "no mapping there";
  EXPECT_EQ(AnonHugeBytesIn("", 0, UINTPTR_MAX), std::nullopt);
  EXPECT_EQ(AnonHugeBytesIn("AnonHugePages: 2048 kB\n", 0, UINTPTR_MAX), std::nullopt) << "no mapping line";
}

TEST(HugePagesTest, HugePageSizeOrNoneWithoutTransparentHugePages) {
  struct Case {
    const char* text;  // nullptr: no such file, as on a kernel without them
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {{"2097152\n", 2 * kMiB}, {"536870912\n", 512 * kMiB}, {nullptr, std::nullopt},
                        {"0\n", std::nullopt}, {"lots\n", std::nullopt}};
  for (const Case& c : cases) {
    FakeRoot root;
    if (c.text != nullptr) root.Write("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", c.text);
    EXPECT_EQ(HugePageSize(root.Path()), c.size) << (c.text ? c.text : "missing");
  }
}

// The flags of the mapping holding address, from /proc/self/smaps ("hg": advised
// for huge pages; "dd": left out of core dumps); empty when none holds it.
std::vector<std::string> MappingFlags(const void* address) {
  const std::string smaps = ReadFile("/proc/self/smaps").value_or("");
  bool inside = false;
  for (const std::string_view line : SplitLines(smaps)) {
    const auto words = SplitWords(line);
    const std::size_t dash = words.empty() ? std::string_view::npos : words[0].find('-');
    if (dash != std::string_view::npos && words.size() >= 5 && line.find(':') > dash) {
      const auto from = std::stoull(std::string(words[0].substr(0, dash)), nullptr, 16);
      const auto to = std::stoull(std::string(words[0].substr(dash + 1)), nullptr, 16);
      inside = Address(address) >= from && Address(address) < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return {words.begin() + 1, words.end()};
    }
  }
  return {};
}

bool Has(const std::vector<std::string>& flags, const char* flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

TEST(RunRegionTest, RoomDecidesWhetherAPairIsBackedWhole) {
  struct Case {
    std::vector<std::int64_t> room;    // room offered for each commit in turn
    std::vector<std::int64_t> backed;  // blocks backed for it, or -1 for refused
  };
  const Case cases[] = {
      {{2, 5, 2, 5}, {2, 0, 2, 0}},  // room for pairs: each first block brings its partner
      {{1, 1, 9, 9}, {1, 1, 2, 0}},  // room for one block: each half on its own
      {{0, 2, 2}, {-1, 2, 0}},       // no room: refused, and the block is offered again
      {{2, 0, 2}, {2, 0, 2}},        // the partner is backed already: it needs no room
  };
  for (const Case& c : cases) {
    RunRegion region;
    ASSERT_TRUE(region.Open(2));
    std::vector<std::int64_t> backed;
    std::vector<void*> blocks;
    for (const std::int64_t room : c.room) {
      const RunRegion::Commit commit = region.CommitNext(room, true);
      backed.push_back(commit.block == nullptr ? -1 : commit.backed);
      if (commit.block != nullptr) blocks.push_back(commit.block);
    }
    EXPECT_EQ(backed, c.backed) << c.room.size();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(Address(blocks[0]) % RunRegion::kPairSize, 0u) << "pairs on 2 MiB boundaries";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(Address(blocks[i]), Address(blocks[0]) + i * kBlockSize) << "one after another";
      EXPECT_EQ(Residency(blocks[i], kBlockSize), 1) << i;
    }
  }
}

TEST(RunRegionTest, APairGoesBackWholeOnceNeitherOfItsBlocksIsHeld) {
  RunRegion region;
  ASSERT_TRUE(region.Open(2));
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(region.CommitNext(2, true).block);
  EXPECT_EQ(region.BlocksLeft(), 0);
  EXPECT_EQ(region.CommitNext(2, true).block, nullptr) << "the region is used up";
  region.Release(blocks[0]);
  EXPECT_EQ(Residency(blocks[0], RunRegion::kPairSize), 1) << "half a huge page is not given back";
  region.Release(blocks[1]);
  EXPECT_EQ(Residency(blocks[0], RunRegion::kPairSize), 0) << "the whole pair is";
  EXPECT_EQ(Residency(blocks[2], RunRegion::kPairSize), 1) << "the next pair is still held";
  EXPECT_TRUE(region.Contains(blocks[0])) << "its address space stays the region's";
  region.Close();
  EXPECT_EQ(Residency(blocks[0], 2 * RunRegion::kPairSize), -2) << "all of it unmapped";

  // A run that ends after the first block of a pair: its partner goes with the region.
  ASSERT_TRUE(region.Open(2));
  void* const lone = region.CommitNext(2, true).block;
  region.Release(lone);
  EXPECT_EQ(Residency(lone, RunRegion::kPairSize), 1);
  region.Close();
  EXPECT_EQ(Residency(lone, RunRegion::kPairSize), -2);
}

TEST(LinuxMemoryRunTest, BlocksOfEveryLayoutAreBackedAndLeftOutOfCoreDumps) {
  struct Case {
    LinuxMemory::Layout layout;
    std::int64_t blocks;
  };
  const Case cases[] = {{LinuxMemory::Layout::HugePages, 8}, {LinuxMemory::Layout::HugePages, 7},
                        {LinuxMemory::Layout::HugePages, 1}, {LinuxMemory::Layout::Blocks, 3}};
  for (const Case& c : cases) {
    for (const auto backing : {LinuxMemory::Backing::MapPopulate, LinuxMemory::Backing::Faults}) {
      SCOPED_TRACE(::testing::Message() << "blocks " << c.blocks << ", layout "
                                      << static_cast<int>(c.layout) << ", backing " << static_cast<int>(backing));
      LinuxMemory memory(backing, c.layout);
      memory.BeginRun(c.blocks);
      std::vector<void*> blocks;
      for (std::int64_t i = 0; i < c.blocks; ++i) blocks.push_back(memory.CommitBlock());
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_NE(blocks[i], nullptr) << i;
        static_cast<volatile unsigned char*>(blocks[i])[kBlockSize - 1] = 1;
        if (backing != LinuxMemory::Backing::Faults) {
          EXPECT_EQ(Residency(blocks[i], kBlockSize), 1) << i;
        }
        const auto flags = MappingFlags(blocks[i]);
        EXPECT_TRUE(Has(flags, "dd")) << i;
        // Pairs are advised for huge pages; an odd run's last block is a mapping of its own.
        const bool paired = c.layout == LinuxMemory::Layout::HugePages && i < blocks.size() / 2 * 2;
        EXPECT_EQ(Has(flags, "hg"), paired) << i;
      }
      for (void* block : blocks) memory.ReleaseBlock(block);
      memory.EndRun();
      for (void* block : blocks) EXPECT_EQ(Residency(block, kBlockSize), -2) << "unmapped";
    }
  }
}

// What a run of 16 blocks held in huge pages when it held the most, read
// from smaps then, and what the memory services counted.
struct HugeFigures {
  std::uint64_t atPeak = 0;
  std::uint64_t counted = 0;
  std::int64_t progress = 0;
};

// advise: the calls that back the pairs, madvise's (nullptr) or a seam.
HugeFigures RunSixteenBlocks(Collapser::Advise advise = nullptr) {
  LinuxMemory memory(LinuxMemory::Backing::MapPopulate, LinuxMemory::Layout::HugePages, advise);
  TqzMaxMems component(nullptr, memory);
  HugeFigures figures;
  component.SetOnProgress([&](TObject*, std::int64_t progress) {
    if (progress == 50) {  // the last commit: every block held
      char piece[4096];
      figures.atPeak = OwnAnonHugeBytesIn(KernelFile("/proc/self/smaps"), piece, 0, UINTPTR_MAX).value_or(UINT64_MAX);
    }
    figures.progress = progress;
  });
  component.DefragMemory(16);
  figures.counted = memory.HugePageBytes().value_or(UINT64_MAX);
  return figures;
}

// The same run in a child whose huge pages are off (PR_SET_THP_DISABLE, which
// children inherit); progress -1 where the child could not say.
HugeFigures RunSixteenBlocksWithoutHugePages(Collapser::Advise advise) {
  HugeFigures figures{UINT64_MAX, UINT64_MAX, -1};
  int channel[2];
  if (pipe(channel) != 0) return figures;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    HugeFigures own;
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0) own = RunSixteenBlocks(advise);
    const bool sent = write(channel[1], &own, sizeof own) == sizeof own;
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  const bool received = child > 0 && read(channel[0], &figures, sizeof figures) == sizeof figures;
  close(channel[0]);
  int status = 0;
  const bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return received && exited ? figures : HugeFigures{UINT64_MAX, UINT64_MAX, -1};
}

// Wherever the kernel has huge pages at all, whatever its settings: where
// every fault falls back to 4 KiB pages (as under defrag never, or enabled
// never), the collapses still make the pairs huge pages, which sysfs does
// not stop; and the run counts them.
TEST(LinuxMemoryRunTest, ARunIsBackedByHugePagesEvenWhereEveryFaultFallsBack) {
  ASSERT_EQ(HugePageSize(), RunRegion::kPairSize) << "a kernel without transparent huge pages of 2 MiB";
  for (const Collapser::Advise advise : {Collapser::Advise{nullptr}, &FaultsFallBack}) {
    SCOPED_TRACE(advise == nullptr ? "the system's settings" : "every fault falls back");
    const HugeFigures figures = RunSixteenBlocks(advise);
    EXPECT_EQ(figures.progress, 100);
    // The run's own share of what smaps showed for the whole process.
    EXPECT_LE(figures.counted, figures.atPeak);
    // 16 MiB the kernel finds, compacting if it must, on any machine fit to test on.
    EXPECT_GT(figures.counted, 0u);
    EXPECT_EQ(figures.counted % RunRegion::kPairSize, 0u);
  }
}

// Every fault falls back and the kernel has no huge page for any collapse:
// the run goes on in 4 KiB pages to its end, and counts none.
int NoHugePageToBeHad(void* start, std::size_t length, int advice) {
  if (advice != Collapser::kCollapse) return FaultsFallBack(start, length, advice);
  errno = ENOMEM;
  return -1;
}

TEST(LinuxMemoryRunTest, WhereTheKernelRefusesEveryCollapseNothingIsLostAndNoneIsCounted) {
  const HugeFigures figures = RunSixteenBlocks(&NoHugePageToBeHad);
  EXPECT_EQ(figures.progress, 100) << "a full run";
  EXPECT_EQ(figures.counted, 0u);
}

// What a process (or a service unit) gets when huge pages are switched off
// for it: the administrator's way to keep a run off them. No collapse
// overrides it: the run works as before, in 4 KiB pages, in either way.
TEST(LinuxMemoryRunTest, WithHugePagesOffForTheProcessARunFallsBackTo4KiBPages) {
  for (const Collapser::Advise advise : {Collapser::Advise{nullptr}, &FaultsFallBack}) {
    SCOPED_TRACE(advise == nullptr ? "the system's settings" : "every fault falls back");
    const HugeFigures figures = RunSixteenBlocksWithoutHugePages(advise);
    EXPECT_EQ(figures.progress, 100) << "a full run";
    EXPECT_EQ(figures.atPeak, 0u);
    EXPECT_EQ(figures.counted, 0u);
  }
}

}  // namespace
}  // namespace velkutra::platform
