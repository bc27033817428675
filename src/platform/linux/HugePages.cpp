/*
 * Reads the huge page size from sysfs and adds up the AnonHugePages figures of smaps text for one
 * address range. The sum is one pass over the lines: a mapping's first line decides whether the
 * figures after it count, until the next such line. A failed read gives nothing, which is not the
 * same as a count of 0.
 */
#include "platform/linux/HugePages.h"

#include <charconv>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

std::optional<std::uintptr_t> ParseHex(std::string_view text) {
  std::uintptr_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "7f3a00000000-7f3a40000000 rw-p 00000000 00:00 0": a mapping's first line.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> MappingRange(std::string_view line) {
  const auto words = SplitWords(line);
  // A line such as "AnonHugePages: 2048 kB" has three words and stops here; a longer field line
  // falls at the missing dash.
  if (words.size() < 5) return std::nullopt;
  const std::size_t dash = words[0].find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto from = ParseHex(words[0].substr(0, dash));
  const auto to = ParseHex(words[0].substr(dash + 1));
  if (!from || !to || *from > *to) return std::nullopt;
  return std::pair{*from, *to};
}

}  // namespace

std::optional<std::uint64_t> HugePageSize(const std::string& root) {
  const auto size = ReadNumberFile(root + "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
  if (!size || *size == 0 || *size == kUnlimited) return std::nullopt;
  return size;
}

std::optional<std::uint64_t> AnonHugeBytesIn(std::string_view smaps, std::uintptr_t begin, std::uintptr_t end) {
  std::optional<std::uint64_t> total;
  bool inside = false;
  for (const std::string_view line : SplitLines(smaps)) {
    if (const auto range = MappingRange(line)) {
      // The first mapping turns nothing into 0, so text whose mappings all lie outside the range
      // gives 0. It also makes the dereference below valid, as inside is only set after it.
      total = total.value_or(0);
      // A mapping that crosses an edge counts for nothing: for [0x1000, 0x5000), one at
      // 0x4000-0x6000 is left out whole.
      inside = range->first >= begin && range->second <= end;
    } else if (inside && line.starts_with("AnonHugePages:")) {
      *total += FindField(line, "AnonHugePages").value_or(0);
    }
  }
  return total;
}

std::optional<std::uint64_t> OwnAnonHugeBytesIn(std::uintptr_t begin, std::uintptr_t end) {
  const auto smaps = ReadFile("/proc/self/smaps");
  return smaps ? AnonHugeBytesIn(*smaps, begin, end) : std::nullopt;
}

}  // namespace velkutra::platform
