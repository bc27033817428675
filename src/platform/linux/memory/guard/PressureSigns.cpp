/*
 * Holds the two kernel files open between samples and turns each reading into a GuardSample for
 * the working-set guard. A file that is not open or fails to read leaves its fields empty.
 */
#include "platform/linux/memory/guard/PressureSigns.h"

#include <time.h>

#include "platform/linux/memory/guard/KernelCounters.h"

namespace velkutra::platform {

void PressureSigns::Open(const std::string& root) {
  vmstat_ = KernelFile(root + "/proc/vmstat");
  pressure_ = KernelFile(root + "/proc/pressure/memory");
  open_ = true;
}

void PressureSigns::Close() {
  vmstat_.Close();
  pressure_.Close();
  open_ = false;
}

GuardSample PressureSigns::Sample(std::uint64_t atMicroseconds, std::optional<std::uint64_t> groupRefaults) {
  GuardSample sample;
  sample.atMicroseconds = atMicroseconds;
  sample.groupRefaults = groupRefaults;
  if (groupRefaults) return sample;
  if (vmstat_.IsOpen()) {
    // Both files are read into buffer_, so vmstat's text is parsed into numbers before the
    // pressure file is read over it.
    const KernelFile::Text text = vmstat_.Read(buffer_);
    if (text.error == 0) {
      const WorkingSetCounters counters = ParseWorkingSet(text.text);
      sample.refaults = counters.Refaults();
      sample.reclaimedPages = counters.Steals();
    }
  }
  if (pressure_.IsOpen()) {
    const KernelFile::Text text = pressure_.Read(buffer_);
    if (text.error == 0) sample.stallMicroseconds = ParsePressure(text.text).someMicroseconds;
  }
  return sample;
}

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before the multiplication, which a 32-bit time_t could overflow;
  // nanoseconds are rounded down: 2 s and 345678 ns give 2000345.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace velkutra::platform
