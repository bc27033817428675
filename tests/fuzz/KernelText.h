// Slow references for the kernel's text files, written apart from the
// readers: a "key value [kB]" field found line by line, a file of one
// number, and a scratch root
// folder that the readers which take a root read from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FakeRoot.h"
#include "FuzzCheck.h"

namespace velkutra::fuzz {

// The value of the first line whose first word (less one ':') is key and
// which has a second word, in bytes where the third word is kB; nothing
// where that value is no number or does not fit 64 bits.
inline std::optional<std::uint64_t> ReferenceField(std::string_view text, std::string_view key) {
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    std::string_view words[3];
    std::size_t count = 0;
    for (std::size_t at = 0; count < 3;) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) break;
      const std::size_t end = std::min(line.find(' ', at), line.size());
      words[count++] = line.substr(at, end - at);
      at = end;
    }
    if (count < 2) continue;
    if (words[0] != key && words[0] != std::string(key) + ":") continue;
    const auto value = Digits64(words[1]);
    if (!value) return std::nullopt;
    const Wide bytes = static_cast<Wide>(*value) * (count == 3 && words[2] == "kB" ? 1024 : 1);
    if (bytes > kMax64) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
  }
  return std::nullopt;
}

// A file of one number: "max" (no limit, all ones) or digits, with any
// newlines and spaces after them.
inline std::optional<std::uint64_t> ReferenceNumberFile(std::string_view text) {
  const std::size_t end = text.find_last_not_of("\n ");
  const std::string_view trimmed = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
  if (trimmed == "max") return UINT64_MAX;
  return Digits64(trimmed);
}

// The length of the longest line, its newline left out.
inline std::size_t LongestLine(std::string_view text) {
  std::size_t longest = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    longest = std::max(longest, end);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return longest;
}

// One root for the whole run: its files are written again for each input.
inline const testing::FakeRoot& ScratchRoot() {
  static const testing::FakeRoot root;
  return root;
}

}  // namespace velkutra::fuzz
