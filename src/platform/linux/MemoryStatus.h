// Physical memory as a Linux process can have it: /proc/meminfo, lowered to
// the limits of the process's memory control group (v1 or v2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace velkutra::platform {

// root is prepended to every absolute path read ("" on a live system; a
// fixture folder in tests). Zeros when /proc/meminfo cannot be read.
MemoryStatus ReadMemoryStatus(const std::string& root = "");

// The memory control group that binds the process: the smallest limit on its
// path to the root, and that group's usage (its page cache included).
struct MemoryGroup {
  std::uint64_t limit = 0;
  std::uint64_t usage = 0;
};
// Nothing where no group on the path has a limit below the machine's memory
// (machineTotal, MemTotal where the caller has read it), or none can be read.
std::optional<MemoryGroup> ReadMemoryGroup(const std::string& root, std::optional<std::uint64_t> machineTotal);

}  // namespace velkutra::platform
