// What a run achieved, in the figures a user can check: free, available and
// cached memory, free memory in runs of 2 MiB or more, and the control
// group's usage, read once before the job and once after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkutra::platform {

// In bytes; a figure whose file could not be read is left out.
struct MemoryFigures {
  std::optional<std::uint64_t> free;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> cached;
  std::optional<std::uint64_t> freeInLargeRuns;
  std::optional<std::uint64_t> groupUsage;
  std::optional<std::uint64_t> groupLimit;
  std::string groupLimitName;  // "memory.high of /a/b" on v2 (see MemoryGroup)
};

// root is prepended to every path read, as for ReadMemoryStatus.
MemoryFigures ReadMemoryFigures(const std::string& root, std::uint64_t pageSize);
MemoryFigures ReadMemoryFigures();

// Free memory of /proc/buddyinfo held in blocks of 2 MiB or more, over every
// node and zone; nothing when the text has no zone, or the sum does not fit
// 64 bits.
std::optional<std::uint64_t> FreeInLargeRuns(std::string_view buddyinfo, std::uint64_t pageSize);

// "velkutra: churned 230 MiB in 1.2 s, 230 MiB of it in huge pages; free 341 →
// 1194 MiB (+853), ...; group 20 → 200 MiB of 256 MiB (+180), limit
// memory.high of /a/b" with every figure known both before and after (UTF-8
// arrows and minus signs); the huge pages where they are known; the limit's
// name where it is known (v2).
std::string ReportLine(const MemoryFigures& before, const MemoryFigures& after, std::int64_t mibChurned,
                       double seconds, std::optional<std::int64_t> mibInHugePages = std::nullopt);

}  // namespace velkutra::platform
