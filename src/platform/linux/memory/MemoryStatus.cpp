#include "platform/linux/memory/MemoryStatus.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/KernelFiles.h"
#include "platform/linux/memory/MemoryLook.h"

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
    // Asked without opening it: there may be no descriptor to spare.
    if (access((groupDir + (v2 ? "/cgroup.controllers" : "/memory.stat")).c_str(), R_OK) != 0) groupDir = mountPoint;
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

MemoryStatus ReadMemoryStatus(const std::string& root) {
  MemoryLook look;
  look.Open(root);
  return look.Read().status;
}

std::optional<MemoryGroup> ReadMemoryGroup(const std::string& root, std::optional<std::uint64_t> machineTotal) {
  MemoryLook look;
  look.Open(root);
  const GroupAllowance allowance = look.Read().allowance;
  // v1 writes "no limit" as a huge number: a limit the machine cannot reach binds nothing.
  if (allowance.limit == kUnlimited || (machineTotal && allowance.limit >= *machineTotal)) return std::nullopt;
  std::string name;
  if (*allowance.limitFile != '\0' && allowance.limitGroup != nullptr) {
    name = std::string(allowance.limitFile) + " of " + *allowance.limitGroup;
  }
  return MemoryGroup{allowance.limit, allowance.usage, name};
}

}  // namespace velkutra::platform
