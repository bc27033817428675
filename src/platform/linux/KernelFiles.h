// The text files of /proc and /sys as the memory figures need them: read
// whole, split into lines and words, numbers checked digit by digit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkutra::platform {

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::optional<std::string> ReadFile(const std::string& path);
std::vector<std::string_view> SplitLines(std::string_view text);
// Words separated by spaces (and, with commas, by commas too).
std::vector<std::string_view> SplitWords(std::string_view line, bool commas = false);
// A decimal number of digits only; nothing on overflow.
std::optional<std::uint64_t> ParseNumber(std::string_view text);
// The value of "key value [unit]" lines (meminfo, memory.stat), in bytes where the unit is kB (KiB).
std::optional<std::uint64_t> FindField(std::string_view text, std::string_view key);
// A file holding one number, or "max" (kUnlimited).
std::optional<std::uint64_t> ReadNumberFile(const std::string& path);

}  // namespace velkutra::platform
