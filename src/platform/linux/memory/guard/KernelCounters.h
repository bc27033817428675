// The kernel's counters of others paying for a run's memory: memory pressure
// (PSI: /proc/pressure/memory, a v2 group's memory.pressure) and the pages
// read back soon after they were evicted (/proc/vmstat, a v2 group's
// memory.stat). Parsed from text the caller has read into a buffer of its
// own; nothing here allocates, so a run may parse while it holds its blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkutra::platform {

// The stall totals of a pressure file, in microseconds: "some" (at least one
// task stalled on memory) and "full" (all of them). Either line may be missing
// or unreadable.
struct PressureTotals {
  std::optional<std::uint64_t> someMicroseconds;
  std::optional<std::uint64_t> fullMicroseconds;
};

PressureTotals ParsePressure(std::string_view text);

// The working-set counters of vmstat or memory.stat: evicted pages read back
// (refaults) and those of them that had been part of the working set when
// they went (restores). Kernels before 5.9 have one counter of each kind
// (workingset_refault; workingset_restore from 5.8).
struct WorkingSetCounters {
  std::optional<std::uint64_t> refaultFile;
  std::optional<std::uint64_t> refaultAnon;
  std::optional<std::uint64_t> refault;  // the single counter of older kernels
  std::optional<std::uint64_t> restoreFile;
  std::optional<std::uint64_t> restoreAnon;
  std::optional<std::uint64_t> restore;
  // Pages the kernel took back, by kswapd and in direct reclaim (file and
  // anonymous together): where these grow, a commit may evict someone's cache.
  std::optional<std::uint64_t> stealKswapd;
  std::optional<std::uint64_t> stealDirect;

  // Pages read back, file and anonymous together where the kernel splits
  // them, else the single counter; nothing where neither is there or the sum
  // does not fit.
  std::optional<std::uint64_t> Refaults() const;
  std::optional<std::uint64_t> Restores() const;
  // Reclaimed pages, the two ways summed; nothing where neither is there.
  std::optional<std::uint64_t> Steals() const;
};

WorkingSetCounters ParseWorkingSet(std::string_view text);

}  // namespace velkutra::platform
