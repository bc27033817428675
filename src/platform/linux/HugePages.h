// What the kernel says about transparent huge pages: the size of one, and how
// much of a range of the process's own memory they back now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkutra::platform {

// The size of a transparent huge page (hpage_pmd_size under root); nothing on
// a kernel without them.
std::optional<std::uint64_t> HugePageSize(const std::string& root = "");

// Bytes of anonymous huge pages that /proc/PID/smaps text counts in the
// mappings lying inside [begin, end); nothing when the text holds no mapping.
std::optional<std::uint64_t> AnonHugeBytesIn(std::string_view smaps, std::uintptr_t begin, std::uintptr_t end);

// The same for this process now; nothing where smaps cannot be read.
std::optional<std::uint64_t> OwnAnonHugeBytesIn(std::uintptr_t begin, std::uintptr_t end);

}  // namespace velkutra::platform
