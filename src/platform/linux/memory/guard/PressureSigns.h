// The machine's signs that others pay for a run's memory, read as a look
// reads its files: /proc/vmstat's refaults and /proc/pressure/memory's stall,
// opened once before the run and read from their start into a buffer of
// their own, so a sample allocates nothing and opens nothing. A file the
// kernel does not have (PSI off: no /proc/pressure, or reads refused with
// EOPNOTSUPP) or cannot give leaves its figure out of the sample, and the
// guard judges by the others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/KernelFile.h"
#include "platform/linux/memory/guard/WorkingSetGuard.h"

namespace velkutra::platform {

class PressureSigns {
 public:
  // vmstat is about 4 KiB on today's kernels; a longer one is left out, not cut.
  static constexpr std::size_t kBufferSize = 16384;

  // Opens the files under root ("" on a live system; this allocates).
  void Open(const std::string& root = "");
  bool IsOpen() const { return open_; }
  void Close();
  // The counters now, at the given monotonic time. Where a memory group
  // limits the run (groupRefaults, as the run's look has just read them), the
  // run presses only on that group: its refaults alone are the sign, and the
  // machine's counters, which mix in every other group's trouble, are left
  // out (and not read).
  GuardSample Sample(std::uint64_t atMicroseconds, std::optional<std::uint64_t> groupRefaults);

 private:
  KernelFile vmstat_;
  KernelFile pressure_;
  bool open_ = false;
  std::array<char, kBufferSize> buffer_{};
};

// A monotonic clock in microseconds, read without allocating.
std::uint64_t MonotonicMicroseconds();

}  // namespace velkutra::platform
