#include "platform/linux/memory/MemoryLook.h"

#include <unistd.h>

#include <algorithm>

#include "platform/linux/memory/CommitLimit.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::platform {

void GroupAllowance::Add(std::uint64_t groupLimit, std::uint64_t groupUsage, std::uint64_t reclaimable,
                         bool inherited, const char* file, const std::string* group) {
  if (groupLimit == kUnlimited) return;
  // Inactive file pages are reclaimed before the group runs out, so they count as room.
  const std::uint64_t used = groupUsage - std::min(groupUsage, reclaimable);
  if (groupLimit < limit || (inherited && groupLimit == limit)) {
    limit = groupLimit;
    usage = groupUsage;
    limitFile = file;
    limitGroup = group;
  }
  room = std::min(room, groupLimit - std::min(groupLimit, used));
}

namespace {

// A file never asked for is no failure; nor one the kernel may lack (a group level without the file, a kernel
// without the setting): not there is no failure; any other error is.
std::optional<FileFailure> OpenFailure(const KernelFile& file, bool mayBeAbsent) {
  if (file.IsOpen() || file.Path().empty() || (mayBeAbsent && file.Absent())) return std::nullopt;
  return file.OpenFailure();
}

}  // namespace

bool MemoryLook::SetUpFailed(const std::optional<FileFailure>& failure) {
  if (!failure || setUpFailure_) return setUpFailure_.has_value();
  failedPath_ = failure->path;
  setUpFailure_ = FileFailure{failure->action, failedPath_.c_str(), failure->error};
  return true;
}

void MemoryLook::Open(const std::string& root) {
  Close();
  open_ = true;
  levels_.clear();
  setUpFailure_.reset();
  failedPath_.clear();
  // One file at a time until the groups are found, meminfo kept open last:
  // where descriptors are scarce, a level that binds nothing costs none.
  ReadOvercommit(root + "/proc/sys/vm/overcommit_memory");
  meminfo_ = KernelFile(root + "/proc/meminfo");
  // On after a failure: what the groups allow is still worth knowing outside a run.
  SetUpFailed(OpenFailure(meminfo_, false));
  Look look;
  if (meminfo_.IsOpen()) SetUpFailed(ReadMeminfo(look));
  meminfo_.Close();
  const bool known = look.status.totalPhys > 0;
  FindGroups(root, known ? std::optional(look.status.totalPhys) : std::nullopt);
  meminfo_ = KernelFile(root + "/proc/meminfo");
  SetUpFailed(OpenFailure(meminfo_, false));
}

// Read once for the run, and not kept open: the setting is the machine's, not
// one that changes while a run holds its blocks. None (an older kernel, a
// fixture) is the heuristic default.
void MemoryLook::ReadOvercommit(const std::string& path) {
  strict_ = false;
  const KernelFile file(path);
  if (file.Absent() || SetUpFailed(OpenFailure(file, true))) return;
  const KernelFile::Text mode = file.Read(buffer_);
  if (!SetUpFailed(mode.error != 0 ? std::optional(file.Failure("read", mode.error)) : std::nullopt)) {
    strict_ = IsStrictOvercommit(mode.text);
  }
}

// The text of a file read once and closed again before the next is opened.
bool MemoryLook::ReadOnce(const std::string& path, std::string& text) {
  const KernelFile file(path);
  // A process outside any group (a fixture without them) has no group to read.
  if (file.Absent() || SetUpFailed(OpenFailure(file, true))) return false;
  if (const int error = file.ReadAll(text); error != 0) return !SetUpFailed(file.Failure("read", error));
  return true;
}

void MemoryLook::FindGroups(const std::string& root, std::optional<std::uint64_t> machineTotal) {
  std::string cgroupFile;
  std::string mountinfo;
  if (!ReadOnce(root + "/proc/self/cgroup", cgroupFile) || !ReadOnce(root + "/proc/self/mountinfo", mountinfo)) {
    return;
  }
  for (const bool v2 : {true, false}) AddLevels(root, cgroupFile, mountinfo, v2, machineTotal);
}

// Every level up to the root may set a limit; the smallest binds. The mount
// point is included: in a cgroup namespace (a container, a delegated
// subtree) it may be the run's own group, or the limited group above it; on
// v1 a container's own group, whose hierarchical limit also holds the limits
// above it that it cannot see. The machine's root group has no limits. A
// level whose limit the machine cannot reach binds nothing, and is not kept.
void MemoryLook::AddLevels(const std::string& root, std::string_view cgroupFile, std::string_view mountinfo,
                           bool v2, std::optional<std::uint64_t> machineTotal) {
  const auto hierarchy = FindGroup(root, cgroupFile, mountinfo, v2);
  if (!hierarchy) return;
  std::string dir = hierarchy->groupDir;
  while (true) {
    const std::string group = dir.substr(hierarchy->mountPoint.size());
    const auto limit = ProbeLimit(dir, v2);
    if (limit && *limit < machineTotal.value_or(kUnlimited)) {
      Level level{v2, group.empty() ? "/" : group,
                  KernelFile(dir + (v2 ? "/memory.max" : "/memory.stat")),
                  v2 ? KernelFile(dir + "/memory.high") : KernelFile(),
                  KernelFile(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes")),
                  v2 ? KernelFile(dir + "/memory.stat") : KernelFile()};
      const bool opened = level.limit.IsOpen() && level.usage.IsOpen();
      if (!SetUpFailed(OpenFailure(level.limit, true)) && !SetUpFailed(OpenFailure(level.usage, true)) &&
          !SetUpFailed(OpenFailure(level.high, true)) && !SetUpFailed(OpenFailure(level.stat, true)) && opened) {
        LevelFigures figures;
        if (!SetUpFailed(ReadLevel(level, figures)) && figures.usage) levels_.push_back(std::move(level));
      }
    }
    if (dir.size() <= hierarchy->mountPoint.size()) break;
    dir.erase(dir.rfind('/'));
  }
}

void MemoryLook::Close() {
  open_ = false;
  meminfo_.Close();
  for (Level& level : levels_) {
    level.limit.Close();
    level.high.Close();
    level.usage.Close();
    level.stat.Close();
  }
}

std::optional<FileFailure> MemoryLook::ReadNumber(const KernelFile& file, std::optional<std::uint64_t>& number) {
  const KernelFile::Text text = file.Read(buffer_);
  if (text.error != 0) return file.Failure("read", text.error);
  number = NumberText(text.text);
  return std::nullopt;
}

std::optional<FileFailure> MemoryLook::ReadMeminfo(Look& look) {
  KeyedField total("MemTotal");
  KeyedField available("MemAvailable");
  CommitHeadroomCount headroom;
  const int error = meminfo_.ForEachLine(buffer_, [&](std::string_view line) {
    headroom.Add(line);
    if (const auto keyed = ParseKeyedLine(line)) {
      total.Add(*keyed);
      available.Add(*keyed);
    }
  });
  if (error != 0) return meminfo_.Failure("read", error);
  if (total.Value() && available.Value()) look.status = {*total.Value(), *available.Value()};
  if (strict_) look.commitHeadroom = headroom.Bytes();
  return std::nullopt;
}

// A level's limit, read with only its limit files open and closed again: a
// level that binds nothing holds none of the run's descriptors.
std::optional<std::uint64_t> MemoryLook::ProbeLimit(const std::string& dir, bool v2) {
  Level probe{v2, {}, KernelFile(dir + (v2 ? "/memory.max" : "/memory.stat")),
              v2 ? KernelFile(dir + "/memory.high") : KernelFile(), {}, {}};
  if (SetUpFailed(OpenFailure(probe.limit, true)) || SetUpFailed(OpenFailure(probe.high, true))) return std::nullopt;
  if (!probe.limit.IsOpen()) return std::nullopt;
  LevelFigures figures;
  if (SetUpFailed(v2 ? ReadUnifiedLimit(probe, figures) : ReadStat(probe.limit, false, figures))) return std::nullopt;
  return figures.limit;
}

std::optional<FileFailure> MemoryLook::ReadLevel(const Level& level, LevelFigures& figures) {
  figures = {};
  if (const auto failure = ReadNumber(level.usage, figures.usage)) return failure;
  if (const auto failure = ReadStat(level.v2 ? level.stat : level.limit, level.v2, figures)) return failure;
  return level.v2 ? ReadUnifiedLimit(level, figures) : std::nullopt;
}

// memory.stat: the inactive file pages, and on v1 the hierarchical limit.
std::optional<FileFailure> MemoryLook::ReadStat(const KernelFile& stat, bool v2, LevelFigures& figures) {
  if (!stat.IsOpen()) return std::nullopt;
  KeyedField limit(v2 ? "" : "hierarchical_memory_limit");
  KeyedField reclaimable(v2 ? "inactive_file" : "total_inactive_file");
  // The working set's refaults, for the guard: v1's own counters leave out the groups below.
  KeyedField refaultFile(v2 ? "workingset_refault_file" : "total_workingset_refault_file");
  KeyedField refaultAnon(v2 ? "workingset_refault_anon" : "total_workingset_refault_anon");
  const int error = stat.ForEachLine(buffer_, [&](std::string_view line) {
    if (const auto keyed = ParseKeyedLine(line)) {
      limit.Add(*keyed);
      reclaimable.Add(*keyed);
      refaultFile.Add(*keyed);
      refaultAnon.Add(*keyed);
    }
  });
  if (error != 0) return stat.Failure("read", error);
  figures.reclaimable = reclaimable.Value().value_or(0);
  if (refaultFile.Value() || refaultAnon.Value()) {
    figures.refaults = refaultFile.Value().value_or(0) + refaultAnon.Value().value_or(0);
  }
  if (!v2) figures.limit = limit.Value();
  return std::nullopt;
}

// The limit of one v2 level: the lower of memory.max and memory.high, and
// which it is. Above memory.high the kernel refuses nothing but stalls every
// process of the group while it reclaims, for as long as the group stays
// above it (minutes for a run that fills the group): a program that means to
// stay clear of trouble treats it as the limit it is for systemd's
// MemoryHigh= and container runtimes. No memory.high, or an unreadable one,
// leaves memory.max.
std::optional<FileFailure> MemoryLook::ReadUnifiedLimit(const Level& level, LevelFigures& figures) {
  if (const auto failure = ReadNumber(level.limit, figures.limit)) return failure;
  figures.limitFile = "memory.max";
  std::optional<std::uint64_t> high;
  if (level.high.IsOpen()) {
    if (const auto failure = ReadNumber(level.high, high)) return failure;
  }
  if (figures.limit && high && *high < *figures.limit) {
    figures.limit = high;
    figures.limitFile = "memory.high";
  }
  return std::nullopt;
}

Look MemoryLook::Read() {
  Look look;
  look.failure = setUpFailure_;
  if (!look.failure) look.failure = ReadMeminfo(look);
  for (const Level& level : levels_) {
    LevelFigures figures;
    if (const auto failure = ReadLevel(level, figures)) {
      if (!look.failure) look.failure = failure;
      continue;
    }
    if (figures.refaults) look.groupRefaults = std::max(look.groupRefaults.value_or(0), *figures.refaults);
    if (figures.limit && figures.usage) {
      look.allowance.Add(*figures.limit, *figures.usage, figures.reclaimable, !level.v2, figures.limitFile,
                         &level.group);
    }
  }
  if (look.failure) {
    look.status = {};
    look.commitHeadroom.reset();
    return look;
  }
  look.status.totalPhys = std::min(look.status.totalPhys, look.allowance.limit);
  look.status.availPhys = std::min({look.status.availPhys, look.allowance.room, look.status.totalPhys});
  return look;
}

}  // namespace velkutra::platform
