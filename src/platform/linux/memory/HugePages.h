// What the kernel says about transparent huge pages: the size of one, and how
// much of a range of the process's own memory they back now.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/linux/KernelFile.h"

namespace velkutra::platform {

// The size of a transparent huge page (hpage_pmd_size under root); nothing on
// a kernel without them.
std::optional<std::uint64_t> HugePageSize(const std::string& root = "");

// The anonymous huge pages that /proc/PID/smaps counts in the mappings lying
// inside [begin, end), taken line by line without allocating anything.
class AnonHugeCount {
 public:
  AnonHugeCount(std::uintptr_t begin, std::uintptr_t end) : begin_(begin), end_(end) {}
  void Add(std::string_view line);
  // In bytes; nothing while no mapping has been seen.
  std::optional<std::uint64_t> Bytes() const { return bytes_; }

 private:
  std::uintptr_t begin_;
  std::uintptr_t end_;
  bool inside_ = false;
  std::optional<std::uint64_t> bytes_;
};

// The same count over smaps text.
std::optional<std::uint64_t> AnonHugeBytesIn(std::string_view smaps, std::uintptr_t begin, std::uintptr_t end);

// The same for this process now, from its smaps opened beforehand and read
// through piece; nothing where smaps cannot be read whole. Allocates nothing
// and opens nothing: a run reads it while it holds the most.
std::optional<std::uint64_t> OwnAnonHugeBytesIn(const KernelFile& smaps, std::span<char> piece, std::uintptr_t begin,
                                                std::uintptr_t end);

}  // namespace velkutra::platform
