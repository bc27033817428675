// Physical memory as a Linux process can have it: /proc/meminfo, lowered to
// the limits of the process's memory control group (v1 or v2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace velkutra::platform {

// root is prepended to every absolute path read ("" on a live system; a
// fixture folder in tests). Zeros when /proc/meminfo cannot be read.
MemoryStatus ReadMemoryStatus(const std::string& root = "");

// The memory control group that binds the process: the smallest limit on its
// path to the root, that group's usage (its page cache included) and, on v2,
// which limit it is: "memory.high of /a/b" (empty on v1, where it is always
// the hierarchical limit).
struct MemoryGroup {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
  std::string limitName;
};
// Nothing where no group on the path has a limit below the machine's memory
// (machineTotal, MemTotal where the caller has read it), or none can be read.
std::optional<MemoryGroup> ReadMemoryGroup(const std::string& root, std::optional<std::uint64_t> machineTotal);

// A control-group hierarchy the process is in: where it is mounted and the
// process's group in it.
struct Hierarchy {
  std::string mountPoint;
  std::string groupDir;
};
// The process's group in the v2 hierarchy (v2) or the v1 memory one, from
// the texts of /proc/self/cgroup and /proc/self/mountinfo; the mount point
// itself where the group's folder cannot be read. Nothing where the
// process is in no such hierarchy.
std::optional<Hierarchy> FindGroup(const std::string& root, std::string_view cgroupFile, std::string_view mountinfo,
                                   bool v2);

}  // namespace velkutra::platform
