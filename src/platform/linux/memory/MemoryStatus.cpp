#include "platform/linux/memory/MemoryStatus.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t end = std::min(options.find(','), options.size());
    if (options.substr(0, end) == option) return true;
    options = end == options.size() ? std::string_view{} : options.substr(end + 1);
  }
  return false;
}

// The group path of the process in the v2 hierarchy (v2 == true) or the v1 memory one.
std::optional<std::string> GroupPath(std::string_view cgroupFile, bool v2) {
  for (const std::string_view line : SplitLines(cgroupFile)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool match = v2 ? (id == "0" && controllers.empty()) : HasOption(controllers, "memory");
    if (match) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

// Finds the mount of the hierarchy in mountinfo and maps the group path into it.
std::optional<Hierarchy> FindHierarchy(const std::string& root, std::string_view mountinfo,
                                       const std::string& groupPath, bool v2) {
  for (const std::string_view line : SplitLines(mountinfo)) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS":
    // the separator comes after the six fixed fields.
    const auto words = SplitWords(line);
    if (words.size() < 10) continue;
    const auto separator = std::find(words.begin() + 6, words.end(), "-");
    if (words.end() - separator < 4) continue;
    const std::string_view fsType = separator[1];
    const std::string_view superOptions = separator[3];
    const bool match = v2 ? fsType == "cgroup2" : (fsType == "cgroup" && HasOption(superOptions, "memory"));
    if (!match) continue;
    const std::string mountRoot(words[3]);
    const std::string mountPoint = root + std::string(words[4]);
    // Inside a container the mount may start below the path the process sees:
    // a folder of that path, not any path that starts with the same letters.
    std::string relative = groupPath;
    const bool belowMountRoot = relative.starts_with(mountRoot) &&
                                (relative.size() == mountRoot.size() || relative[mountRoot.size()] == '/' ||
                                 mountRoot.ends_with('/'));
    if (mountRoot != "/" && belowMountRoot) relative = relative.substr(mountRoot.size());
    if (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (!relative.empty() && relative.front() != '/') relative.insert(relative.begin(), '/');
    std::string groupDir = mountPoint + relative;
    if (!ReadFile(groupDir + (v2 ? "/cgroup.controllers" : "/memory.stat"))) groupDir = mountPoint;
    return Hierarchy{mountPoint, groupDir};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Hierarchy> FindGroup(const std::string& root, std::string_view cgroupFile, std::string_view mountinfo,
                                   bool v2) {
  const auto groupPath = GroupPath(cgroupFile, v2);
  if (!groupPath) return std::nullopt;
  return FindHierarchy(root, mountinfo, *groupPath, v2);
}

namespace {

// What the groups allow: the smallest limit, and the least room left under any limit.
// The usage is that of the group whose limit is the smallest; where several
// report it (v1's hierarchical limit is reported by every group below the
// one that sets it), of the highest, which is where it applies.
struct GroupAllowance {
  std::uint64_t limit = kUnlimited;
  std::uint64_t room = kUnlimited;
  std::uint64_t usage = 0;
  std::string limitName;

  void Add(std::uint64_t groupLimit, std::uint64_t groupUsage, std::uint64_t reclaimable, bool inherited = false,
           std::string name = {}) {
    if (groupLimit == kUnlimited) return;
    // Inactive file pages are reclaimed before the group runs out, so they count as room.
    const std::uint64_t used = groupUsage - std::min(groupUsage, reclaimable);
    if (groupLimit < limit || (inherited && groupLimit == limit)) {
      limit = groupLimit;
      usage = groupUsage;
      limitName = std::move(name);
    }
    room = std::min(room, groupLimit - std::min(groupLimit, used));
  }
};

// The limit of one v2 level: the lower of memory.max and memory.high, and
// which it is. Above memory.high the kernel refuses nothing but stalls every
// process of the group while it reclaims, for as long as the group stays
// above it (minutes for a run that fills the group): a program that means to
// stay clear of trouble treats it as the limit it is for systemd's
// MemoryHigh= and container runtimes. No memory.high, or an unreadable one,
// leaves memory.max.
struct LevelLimit {
  std::uint64_t bytes = kUnlimited;
  const char* file = "memory.max";
};

std::optional<LevelLimit> ReadLevelLimit(const std::string& dir) {
  const auto max = ReadNumberFile(dir + "/memory.max");
  if (!max) return std::nullopt;
  const auto high = ReadNumberFile(dir + "/memory.high");
  if (high && *high < *max) return LevelLimit{*high, "memory.high"};
  return LevelLimit{*max, "memory.max"};
}

void AddVersion2(const Hierarchy& hierarchy, GroupAllowance& allowance) {
  // Every level up to the root may set a limit; the smallest one binds. The
  // mount point is included: in a cgroup namespace (a container, a delegated
  // subtree) it may be the run's own group, or the limited group above it.
  // The machine's root group has no limits to read.
  std::string dir = hierarchy.groupDir;
  while (true) {
    const auto limit = ReadLevelLimit(dir);
    const auto usage = ReadNumberFile(dir + "/memory.current");
    if (limit && usage) {
      const auto stat = ReadFile(dir + "/memory.stat");
      // The group as the process's own /proc/self/cgroup names it.
      const std::string path = dir.substr(hierarchy.mountPoint.size());
      allowance.Add(limit->bytes, *usage, stat ? FindField(*stat, "inactive_file").value_or(0) : 0, false,
                    std::string(limit->file) + " of " + (path.empty() ? "/" : path));
    }
    if (dir.size() <= hierarchy.mountPoint.size()) break;
    dir.erase(dir.rfind('/'));
  }
}

void AddVersion1(const Hierarchy& hierarchy, GroupAllowance& allowance) {
  // A limit on any level binds, with that level's usage, which counts its
  // children (siblings of ours among them). The mount point is included: in
  // a container it is the container's own group, whose hierarchical limit
  // also holds the limits above it that the container cannot see.
  std::string dir = hierarchy.groupDir;
  while (true) {
    const auto stat = ReadFile(dir + "/memory.stat");
    const auto usage = ReadNumberFile(dir + "/memory.usage_in_bytes");
    if (stat && usage) {
      if (const auto limit = FindField(*stat, "hierarchical_memory_limit")) {
        allowance.Add(*limit, *usage, FindField(*stat, "total_inactive_file").value_or(0), true);
      }
    }
    if (dir.size() <= hierarchy.mountPoint.size()) break;
    dir.erase(dir.rfind('/'));
  }
}

GroupAllowance ReadGroupAllowance(const std::string& root) {
  GroupAllowance allowance;
  const auto cgroupFile = ReadFile(root + "/proc/self/cgroup");
  const auto mountinfo = ReadFile(root + "/proc/self/mountinfo");
  if (!cgroupFile || !mountinfo) return allowance;
  for (const bool v2 : {true, false}) {
    const auto hierarchy = FindGroup(root, *cgroupFile, *mountinfo, v2);
    if (!hierarchy) continue;
    if (v2) {
      AddVersion2(*hierarchy, allowance);
    } else {
      AddVersion1(*hierarchy, allowance);
    }
  }
  return allowance;
}

}  // namespace

MemoryStatus ReadMemoryStatus(const std::string& root) {
  const auto meminfo = ReadFile(root + "/proc/meminfo");
  if (!meminfo) return {};
  const auto total = FindField(*meminfo, "MemTotal");
  const auto available = FindField(*meminfo, "MemAvailable");
  if (!total || !available) return {};
  const GroupAllowance allowance = ReadGroupAllowance(root);
  MemoryStatus status;
  status.totalPhys = std::min(*total, allowance.limit);
  status.availPhys = std::min({*available, allowance.room, status.totalPhys});
  return status;
}

std::optional<MemoryGroup> ReadMemoryGroup(const std::string& root, std::optional<std::uint64_t> machineTotal) {
  const GroupAllowance allowance = ReadGroupAllowance(root);
  // v1 writes "no limit" as a huge number: a limit the machine cannot reach binds nothing.
  if (allowance.limit == kUnlimited || (machineTotal && allowance.limit >= *machineTotal)) return std::nullopt;
  return MemoryGroup{allowance.limit, allowance.usage, allowance.limitName};
}

}  // namespace velkutra::platform
