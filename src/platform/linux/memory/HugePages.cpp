/*
 * Reads the huge page size from sysfs and adds up the AnonHugePages figures of smaps for a range
 * of addresses. Each mapping's first line decides whether the field lines after it count, so lines
 * must arrive in file order.
 */
#include "platform/linux/memory/HugePages.h"

#include <charconv>

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

std::optional<std::uintptr_t> ParseHex(std::string_view text) {
  std::uintptr_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops quietly at the first character that is no hex digit, so the whole text must
  // have been used up.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "7f3a00000000-7f3a40000000 rw-p 00000000 00:00 0": a mapping's first line.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> MappingRange(std::string_view line) {
  const std::string_view range = TakeWord(line);
  // Four more words and a dash in the first tell a mapping's line from a field line:
  // "AnonHugePages: 2048 kB" has too few words, and "VmFlags:" with its many flags has no dash.
  for (int word = 0; word < 4; ++word) {
    if (TakeWord(line).empty()) return std::nullopt;
  }
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto from = ParseHex(range.substr(0, dash));
  const auto to = ParseHex(range.substr(dash + 1));
  if (!from || !to || *from > *to) return std::nullopt;
  return std::pair{*from, *to};
}

// "AnonHugePages:      2048 kB", in bytes.
std::optional<std::uint64_t> AnonHugePages(std::string_view line) {
  if (TakeWord(line) != "AnonHugePages:") return std::nullopt;
  const auto value = ParseNumber(TakeWord(line));
  if (!value || TakeWord(line) != "kB" || *value > kUnlimited / 1024) return std::nullopt;
  return *value * 1024;
}

}  // namespace

std::optional<std::uint64_t> HugePageSize(const std::string& root) {
  const auto size = ReadNumberFile(root + "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
  if (!size || *size == 0 || *size == kUnlimited) return std::nullopt;
  return size;
}

void AnonHugeCount::Add(std::string_view line) {
  if (const auto range = MappingRange(line)) {
    // The first mapping turns nothing into 0 and later ones keep the total, so bytes_ holds a
    // value whenever inside_ is true.
    bytes_ = bytes_.value_or(0);
    // A mapping that only overlaps the range is left out whole, since its one figure cannot be
    // split: for [0x1000, 0x5000), the mapping 4000-6000 does not count.
    inside_ = range->first >= begin_ && range->second <= end_;
  } else if (inside_) {
    *bytes_ += AnonHugePages(line).value_or(0);
  }
}

std::optional<std::uint64_t> AnonHugeBytesIn(std::string_view smaps, std::uintptr_t begin, std::uintptr_t end) {
  AnonHugeCount count(begin, end);
  for (const std::string_view line : SplitLines(smaps)) count.Add(line);
  return count.Bytes();
}

std::optional<std::uint64_t> OwnAnonHugeBytesIn(const KernelFile& smaps, std::span<char> piece, std::uintptr_t begin,
                                                std::uintptr_t end) {
  AnonHugeCount count(begin, end);
  const int error = smaps.ForEachLine(piece, [&count](std::string_view line) { count.Add(line); });
  // A read that broke off may have missed mappings, so its partial total is dropped.
  return error == 0 ? count.Bytes() : std::nullopt;
}

}  // namespace velkutra::platform
