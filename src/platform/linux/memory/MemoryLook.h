// The files a run looks at every so many commits, found and opened once
// before its first commit: /proc/meminfo and the limits and usage of each level of the process's memory control groups (v1
// and v2) that has a limit below the machine's memory. Each look reads them
// all from their start through one buffer (the overcommit setting is read
// once, when they are found) and parses them in place: it
// allocates nothing and opens nothing, and a file that cannot be opened or
// read is what it reports, rather than figures that would be wrong. Another
// file joins as a KernelFile member opened in Open and read in Read, its
// lines parsed in place (ParseKeyedLine and KeyedField for "key value" files
// such as /proc/vmstat).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/KernelFile.h"
#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {

// What the groups allow: the smallest limit, and the least room left under
// any limit. The usage is that of the group whose limit is the smallest;
// where several report it (v1's hierarchical limit is reported by every
// group below the one that sets it), of the highest, which is where it applies.
struct GroupAllowance {
  std::uint64_t limit = kUnlimited;
  std::uint64_t room = kUnlimited;
  std::uint64_t usage = 0;
  const char* limitFile = "";          // "memory.max" or "memory.high" on v2, empty on v1
  const std::string* limitGroup = nullptr;  // the group as /proc/self/cgroup names it

  void Add(std::uint64_t groupLimit, std::uint64_t groupUsage, std::uint64_t reclaimable, bool inherited,
           const char* file, const std::string* group);
};

struct Look {
  MemoryStatus status;                         // zeros where meminfo lacks its figures
  std::optional<std::uint64_t> commitHeadroom;  // under strict overcommit only
  GroupAllowance allowance;
  std::optional<FileFailure> failure;  // a file that could not be read: no figure is to be trusted
  // Pages of the groups read back soon after they were evicted, in the widest
  // group that limits the run (its counter holds those of the groups below).
  std::optional<std::uint64_t> groupRefaults;
};

class MemoryLook {
 public:
  // Enough for meminfo (about 1.5 KiB) and a v2 memory.stat in one piece; a
  // longer file is read in pieces, and a line longer than this is a failed
  // read (EFBIG), not one cut short.
  static constexpr std::size_t kPieceSize = 4096;

  // Finds the files under root ("" on a live system) and opens them; this allocates.
  void Open(const std::string& root = "");
  // Gives the descriptors back; a failure's words stay valid until the next Open.
  void Close();
  bool IsOpen() const { return open_; }
  // Allocates nothing.
  Look Read();

 private:
  struct Level {
    bool v2 = false;
    std::string group;  // as /proc/self/cgroup names it
    KernelFile limit;   // memory.max on v2; memory.stat (its hierarchical limit) on v1
    KernelFile high;    // v2 only, where the kernel has it
    KernelFile usage;   // memory.current or memory.usage_in_bytes
    KernelFile stat;    // memory.stat on v2, where the kernel has it
  };
  struct LevelFigures {
    std::optional<std::uint64_t> limit;
    const char* limitFile = "";
    std::optional<std::uint64_t> usage;
    std::uint64_t reclaimable = 0;
    std::optional<std::uint64_t> refaults;  // evicted pages read back, the group's and those below it
  };

  void ReadOvercommit(const std::string& path);
  bool ReadOnce(const std::string& path, std::string& text);
  void FindGroups(const std::string& root, std::optional<std::uint64_t> machineTotal);
  void AddLevels(const std::string& root, std::string_view cgroupFile, std::string_view mountinfo, bool v2,
                 std::optional<std::uint64_t> machineTotal);
  std::optional<FileFailure> ReadMeminfo(Look& look);
  std::optional<std::uint64_t> ProbeLimit(const std::string& dir, bool v2);
  std::optional<FileFailure> ReadLevel(const Level& level, LevelFigures& figures);
  std::optional<FileFailure> ReadStat(const KernelFile& stat, bool v2, LevelFigures& figures);
  std::optional<FileFailure> ReadUnifiedLimit(const Level& level, LevelFigures& figures);
  std::optional<FileFailure> ReadNumber(const KernelFile& file, std::optional<std::uint64_t>& number);
  // Keeps the first failure of setting up, reported at each look; whether there was one.
  bool SetUpFailed(const std::optional<FileFailure>& failure);

  KernelFile meminfo_;
  bool strict_ = false;  // strict overcommit, as the setting was when the files were found
  std::vector<Level> levels_;
  bool open_ = false;
  std::optional<FileFailure> setUpFailure_;
  std::string failedPath_;  // what setUpFailure_ names: its own copy, as levels come and go
  std::array<char, kPieceSize> buffer_{};
};

}  // namespace velkutra::platform
