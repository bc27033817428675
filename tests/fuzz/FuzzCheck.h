// What every fuzz target shares: a broken property stops the run with the
// input saved, as a sanitizer report would, and exact wide arithmetic for
// the slow references the targets compare against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace velkutra::fuzz {

__extension__ typedef unsigned __int128 Wide;

inline constexpr Wide kMax64 = static_cast<Wide>(UINT64_MAX);

// libFuzzer saves the input that aborts. The detail is shown with bytes
// outside printable ASCII escaped.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = {}) {
  std::string shown;
  for (const char c : detail) {
    const auto byte = static_cast<unsigned char>(c);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += (byte >= ' ' && byte < 0x7f) ? std::string(1, c) : std::string(escaped);
  }
  std::fprintf(stderr, "broken property: %s%s%s\n", what, detail.empty() ? "" : ": ", shown.c_str());
  std::abort();
}

inline void Check(bool holds, const char* what, const std::string& detail = {}) {
  if (!holds) Fail(what, detail);
}

inline std::string Show(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

// The value of text as decimal digits only, worked out in 128 bits; nothing
// for an empty text, any other character, or a value beyond 64 bits.
inline std::optional<std::uint64_t> Digits64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Wide value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<Wide>(c - '0');
    if (value > kMax64) return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace velkutra::fuzz
