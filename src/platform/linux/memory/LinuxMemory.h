// The Linux memory services. A run's blocks are carved, two by two, out of
// memory the kernel is asked to back with transparent huge pages (see
// RunRegion); a block committed outside a run, and the last block of a run
// of an odd number of them, is a private anonymous mapping of its own. Every
// block is backed before it is handed out, and refused while it would leave
// less than a safety reserve of the memory the process can have, or, under
// strict overcommit, of the commit headroom. Nothing here allocates while a
// run holds blocks, or lets an allocation's failure out of a commit or a
// release: a refusal is kept as the call and its errno, worded later.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <optional>

#include "platform/Platform.h"
#include "platform/linux/KernelFile.h"
#include "platform/linux/memory/MemoryLook.h"
#include "platform/linux/memory/RunRegion.h"
#include "platform/linux/memory/guard/PressureSigns.h"
#include "platform/linux/memory/guard/WorkingSetGuard.h"

namespace velkutra::platform {

// The memory a commit must leave available: a tenth of the total the process
// can have, and at least 32 MiB. Linux overcommits, so without it a large run
// would end in the OOM killer instead of a refused commit; and user-space OOM
// killers commonly act once less than a tenth is available.
std::uint64_t SafetyReserve(std::uint64_t totalPhys);

class LinuxMemory final : public MemoryServices {
 public:
  enum class Backing {
    Populate,     // the kernel backs the whole block in one call (MADV_POPULATE_WRITE)
    MapPopulate,  // the mapping call backs it (MAP_POPULATE), checked with mincore; pairs as Populate
    Faults,       // the first store to each page backs it
  };
  enum class Layout {
    HugePages,  // a run's blocks in pairs of 2 MiB-aligned memory advised for huge pages
    Blocks,     // every block a mapping of its own, 4 KiB pages
  };
  // HugePages where the kernel's huge page is 2 MiB, Blocks elsewhere (no
  // transparent huge pages, or pages of another size).
  static Layout SystemLayout();

  // advise: the calls that back a run's pairs, madvise's (nullptr); a seam for tests.
  explicit LinuxMemory(Backing backing = Backing::MapPopulate, Layout layout = SystemLayout(),
                       Collapser::Advise advise = nullptr)
      : backing_(backing), layout_(layout), region_(advise) {}

  MemoryStatus QueryStatus() override;
  void BeginRun(std::int64_t blocks) override;
  void EndRun() override;
  void* CommitBlock() override;
  void ReleaseBlock(void* block) override;
  std::string WhyRefused() const override;

  // Bytes of the runs' blocks that were in huge pages when each run held the
  // most, over every run so far; nothing until a run has been looked at.
  std::optional<std::uint64_t> HugePageBytes() const { return hugeBytes_; }
  // Runs so far whose huge pages could not be counted (smaps could not be
  // opened), and why the last of them could not.
  int RunsNotCounted() const { return runsNotCounted_; }
  std::string WhyNotCounted() const { return Describe(smaps_.OpenFailure()); }

 private:
  // Why the last commit gave no block.
  enum class Refused { Not, Reserve, CommitReserve, System, Unreadable, Guarded };
  struct Refusal {
    Refused kind = Refused::Not;
    const char* call = "";  // where the system refused, and its errno
    int error = 0;
    FileFailure file;  // the file a look could not open or read
  };

  bool HasRoomForBlock();
  void Look();
  void TakeRoom(std::int64_t blocks);
  // The guard's samples: at the first look at memory (the program's start),
  // then before the job's first commit, then every few commits.
  GuardSample SampleSigns(std::optional<std::uint64_t> groupRefaults);
  void StartGuard(std::optional<std::uint64_t> groupRefaults);
  void BaselineGuard();
  bool GuardStops();

  Backing backing_;
  Layout layout_;
  RunRegion region_;
  bool peakSeen_ = false;               // the run's huge pages are counted
  std::optional<std::uint64_t> hugeBytes_;
  std::int64_t blocksOfRoom_ = 0;      // blocks that fit above the reserves at the last look
  int commitsSinceLook_ = 0;
  std::int64_t runBacked_ = 0;         // blocks of memory the run has backed so far
  bool commitBinds_ = false;           // the commit reserve, not the memory one, set the room
  // Under strict overcommit: the commit headroom as it was when the run began.
  std::optional<std::uint64_t> commitHeadroomAtStart_;
  Refusal refusal_;
  MemoryLook look_;  // the run's files, opened before its first commit
  KernelFile smaps_;  // the process's own mappings, for the run's huge pages
  std::array<char, 4096> smapsPiece_{};
  int runsNotCounted_ = 0;
  std::string statusFailure_;  // why the memory figures could not be read, outside a run
  // The working-set guard: once it stops a run, the job takes no more.
  PressureSigns signs_;
  WorkingSetGuard guard_;
  std::optional<GuardSample> startSample_;
  bool guardBaselined_ = false;
  std::optional<std::uint64_t> groupRefaults_;  // at the last look, where a group limits the run
  std::uint64_t ownCallMicroseconds_ = 0;     // in the run's commits since the baseline
  int commitsSinceSigns_ = 0;
  bool reclaiming_ = false;  // the kernel reclaimed beyond the baseline since the job began
  GuardVerdict stopped_;
};

// The system's memory services, as the Linux layer's own code sees them.
LinuxMemory& SystemLinuxMemory();

}  // namespace velkutra::platform
