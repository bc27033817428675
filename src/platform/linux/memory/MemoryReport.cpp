#include "platform/linux/memory/MemoryReport.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <vector>

#include "platform/linux/KernelFiles.h"
#include "platform/linux/memory/MemoryStatus.h"

namespace velkutra::platform {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kLargeRun = 2 * kMiB;  // a huge page's worth of contiguous memory

// count blocks of 2^order pages, in bytes; nothing where that does not fit 64 bits.
std::optional<std::uint64_t> BlockBytes(std::uint64_t count, std::uint64_t pageSize, std::size_t order) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  if (order >= 64 || pageSize > (kMost >> order)) return std::nullopt;
  const std::uint64_t block = pageSize << order;
  if (count > kMost / block) return std::nullopt;
  return count * block;
}

std::int64_t RoundedMiB(std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + kMiB / 2) / kMiB); }

std::string Signed(std::int64_t value) {
  return (value < 0 ? "\u2212" : "+") + std::to_string(value < 0 ? -value : value);
}

// "free 341 → 1194 MiB (+853)"; empty unless both figures are known.
std::string Change(const char* name, const std::optional<std::uint64_t>& before,
                   const std::optional<std::uint64_t>& after, const std::string& unit = "MiB") {
  if (!before || !after) return {};
  const std::int64_t from = RoundedMiB(*before);
  const std::int64_t to = RoundedMiB(*after);
  return std::string(name) + " " + std::to_string(from) + " \u2192 " + std::to_string(to) + " " + unit + " (" +
         Signed(to - from) + ")";
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

// Keep in step with large_free_bytes() in scripts/velkutra_effect/procfs.py,
// which computes the same figure for the experiment (both tests read the
// same fixture). A figure beyond 64 bits is left out here rather than wrapped.
std::optional<std::uint64_t> FreeInLargeRuns(std::string_view buddyinfo, std::uint64_t pageSize) {
  if (pageSize == 0) return std::nullopt;
  unsigned minOrder = 0;
  while ((pageSize << minOrder) < kLargeRun) ++minOrder;
  std::optional<std::uint64_t> total;
  for (const std::string_view line : SplitLines(buddyinfo)) {
    // "Node 0, zone   Normal   1504    907 ...": free blocks of order 0, 1, ...
    const auto words = SplitWords(line, true);
    if (words.size() < 5 || words[0] != "Node" || words[2] != "zone") continue;
    total = total.value_or(0);
    for (std::size_t order = minOrder; order + 4 < words.size(); ++order) {
      const auto count = ParseNumber(words[order + 4]);
      if (!count || *count == 0) continue;
      const auto bytes = BlockBytes(*count, pageSize, order);
      if (!bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - *total) return std::nullopt;
      *total += *bytes;
    }
  }
  return total;
}

MemoryFigures ReadMemoryFigures(const std::string& root, std::uint64_t pageSize) {
  MemoryFigures figures;
  std::optional<std::uint64_t> machineTotal;
  if (const auto meminfo = ReadFile(root + "/proc/meminfo")) {
    machineTotal = FindField(*meminfo, "MemTotal");
    figures.free = FindField(*meminfo, "MemFree");
    figures.available = FindField(*meminfo, "MemAvailable");
    figures.cached = FindField(*meminfo, "Cached");
  }
  if (const auto buddyinfo = ReadFile(root + "/proc/buddyinfo")) {
    figures.freeInLargeRuns = FreeInLargeRuns(*buddyinfo, pageSize);
  }
  if (const auto group = ReadMemoryGroup(root, machineTotal)) {
    figures.groupUsage = group->usage;
    figures.groupLimit = group->limit;
    figures.groupLimitName = group->limitName;
  }
  return figures;
}

MemoryFigures ReadMemoryFigures() {
  return ReadMemoryFigures("", static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
}

std::string ReportLine(const MemoryFigures& before, const MemoryFigures& after, std::int64_t mibChurned,
                       double seconds, std::optional<std::int64_t> mibInHugePages) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  std::string line = "velkutra: churned " + std::to_string(mibChurned) + " MiB in " + time + " s";
  if (mibInHugePages) line += ", " + std::to_string(*mibInHugePages) + " MiB of it in huge pages";
  std::string cache;
  if (before.cached && after.cached) {
    cache = "cache " + Signed(RoundedMiB(*after.cached) - RoundedMiB(*before.cached)) + " MiB";
  }
  const std::string machine = Join({Change("free", before.free, after.free),
                                    Change("available", before.available, after.available),
                                    Change("in 2 MiB runs", before.freeInLargeRuns, after.freeInLargeRuns),
                                    cache},
                                   ", ");
  if (!machine.empty()) line += "; " + machine;
  // Inside a limited group, what the group holds is what the run could change.
  if (after.groupLimit) {
    const std::string limit = "MiB of " + std::to_string(RoundedMiB(*after.groupLimit)) + " MiB";
    const std::string group = Change("group", before.groupUsage, after.groupUsage, limit);
    if (!group.empty()) line += "; " + group;
    // Which limit it is, since v2 has two on every level and the one that binds may be a parent's.
    if (!group.empty() && !after.groupLimitName.empty()) line += ", limit " + after.groupLimitName;
  }
  return line;
}

}  // namespace velkutra::platform
