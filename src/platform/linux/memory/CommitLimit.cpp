/*
 * Works out from the kernel's text how much memory may still be committed, and how many blocks of
 * it a run may take. Lines are fed one by one into a count that gives a figure once both values
 * are known.
 */
#include "platform/linux/memory/CommitLimit.h"

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

// "Committed_AS:     205584 kB" under key, in bytes.
std::optional<std::uint64_t> FieldOfLine(std::string_view line, std::string_view key) {
  if (TakeWord(line) != key) return std::nullopt;
  const auto value = ParseNumber(TakeWord(line));
  // The bound keeps the product below from passing kUnlimited.
  if (!value || TakeWord(line) != "kB" || *value > kUnlimited / 1024) return std::nullopt;
  return *value * 1024;
}

}  // namespace

bool IsStrictOvercommit(std::string_view overcommitMemory) {
  while (!overcommitMemory.empty() && (overcommitMemory.back() == '\n' || overcommitMemory.back() == ' ')) {
    overcommitMemory.remove_suffix(1);
  }
  return overcommitMemory == "2";
}

void CommitHeadroomCount::Add(std::string_view line) {
  if (const auto limit = FieldOfLine(line, "CommitLimit:")) limit_ = limit;
  if (const auto committed = FieldOfLine(line, "Committed_AS:")) committed_ = committed;
}

std::optional<std::uint64_t> CommitHeadroomCount::Bytes() const {
  if (!limit_ || !committed_) return std::nullopt;
  // Compared first because an unsigned difference would wrap to a huge headroom.
  return *limit_ > *committed_ ? *limit_ - *committed_ : 0;
}

std::optional<std::uint64_t> CommitHeadroom(std::string_view meminfo) {
  CommitHeadroomCount count;
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    count.Add(meminfo.substr(0, end));
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
  }
  return count.Bytes();
}

std::int64_t BlocksAboveCommitReserve(std::uint64_t headroomNow, std::uint64_t headroomAtStart,
                                      std::uint64_t blockSize) {
  // With 1000 MiB at the start, 400 MiB now and 1 MiB blocks, 100 MiB stay reserved and 300 blocks
  // remain. Headroom at or below the reserve gives 0.
  const std::uint64_t reserve = headroomAtStart / 10;
  if (blockSize == 0 || headroomNow <= reserve) return 0;
  return static_cast<std::int64_t>((headroomNow - reserve) / blockSize);
}

}  // namespace velkutra::platform
