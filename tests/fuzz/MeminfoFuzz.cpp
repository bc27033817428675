// /proc/meminfo as the program reads it, from a scratch root, as a run looks
// at it and as the closing line reports it: each figure is
// the field's exact value or nothing (never wrapped), and the memory the
// process can have is never more than the total.
#include <cstdint>
#include <optional>
#include <string>

#include "KernelText.h"
#include "platform/linux/memory/MemoryReport.h"
#include "platform/linux/memory/MemoryLook.h"
#include "platform/linux/memory/MemoryStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  using namespace velkutra::platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto& root = ScratchRoot();
  root.Write("/proc/meminfo", text);

  const auto total = ReferenceField(text, "MemTotal");
  const auto available = ReferenceField(text, "MemAvailable");
  const MemoryStatus status = ReadMemoryStatus(root.Path());
  Check(status.availPhys <= status.totalPhys, "available is never more than the total",
        std::to_string(status.availPhys) + " of " + std::to_string(status.totalPhys));
  // A look reads the file a piece at a time: a line longer than a piece is a failed read, never one cut short.
  if (LongestLine(text) >= MemoryLook::kPieceSize) {
    Check(status.totalPhys == 0 && status.availPhys == 0, "a line longer than a piece gives zeros");
  } else if (total && available) {
    Check(status.totalPhys == *total, "the total is MemTotal", std::to_string(status.totalPhys) + ", " + Show(total));
    Check(status.availPhys == std::min(*available, *total), "available is MemAvailable",
          std::to_string(status.availPhys) + ", " + Show(available));
  } else {
    Check(status.totalPhys == 0 && status.availPhys == 0, "a field that cannot be read gives zeros");
  }

  const MemoryFigures figures = ReadMemoryFigures(root.Path(), 4096);
  Check(figures.free == ReferenceField(text, "MemFree"), "free is MemFree", Show(figures.free));
  Check(figures.available == available, "available is MemAvailable", Show(figures.available));
  Check(figures.cached == ReferenceField(text, "Cached"), "cached is Cached", Show(figures.cached));
  return 0;
}
