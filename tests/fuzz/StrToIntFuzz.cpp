// The strict conversion of the program's argument: whatever it accepts equals
// a slow reference that works digit by digit in 64 bits, it rejects what the
// reference rejects, and the decimal and hexadecimal text of any 32-bit
// value converts back to that value.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/SysUtils.h"

namespace velkutra::fuzz {
namespace {

std::optional<std::int64_t> DigitValue(char c, int base) {
  std::int64_t value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  if (value < 0 || value >= base) return std::nullopt;
  return value;
}

// The low 32 bits of value, read as a signed 32-bit integer.
std::int32_t Low32(std::int64_t value) {
  std::int64_t low = value % 4294967296LL;
  if (low < 0) low += 4294967296LL;
  if (low >= 2147483648LL) low -= 4294967296LL;
  return static_cast<std::int32_t>(low);
}

std::optional<std::int32_t> Reference(std::string_view text) {
  std::size_t at = text.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  const bool negative = text[at] == '-';
  if (text[at] == '-' || text[at] == '+') ++at;
  int base = 10;
  if (at < text.size() && (text[at] == '$' || text[at] == 'x' || text[at] == 'X')) {
    base = 16;
    at += 1;
  } else if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
    base = 16;
    at += 2;
  }
  if (at == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    const auto digit = DigitValue(text[at], base);
    if (!digit) return std::nullopt;
    value = value * base + *digit;
    // Beyond 32 bits nothing is accepted, and 64 bits hold the next digit.
    if (value > 4294967295LL) return std::nullopt;
  }
  if (base == 16) return Low32(negative ? -value : value);
  if (negative ? value > 2147483648LL : value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<std::int32_t> Convert(std::string_view text) {
  try {
    return StrToInt(text);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

std::string Show32(const std::optional<std::int32_t>& value) {
  return value ? std::to_string(*value) : std::string("rejected");
}

// The texts of value that must convert back to it, spelt as the first byte says.
void RoundTrip(std::int32_t value, std::uint8_t spelling) {
  const auto pattern = static_cast<std::uint32_t>(value);
  const char* const hexPrefixes[] = {"$", "x", "X", "0x", "0X"};
  char hex[16];
  std::snprintf(hex, sizeof hex, (spelling & 1) ? "%X" : "%x", pattern);
  const std::string blanks(spelling >> 5, ' ');
  const std::string zeros((spelling >> 3) & 3, '0');
  const std::int64_t wide = value;
  const std::string sign = wide < 0 ? "-" : (spelling & 2) ? "+" : "";
  const std::string texts[] = {
      std::to_string(value),
      blanks + sign + zeros + std::to_string(wide < 0 ? -wide : wide),
      blanks + hexPrefixes[(spelling >> 1) % 5] + zeros + hex,
  };
  for (const std::string& text : texts) {
    const auto back = Convert(text);
    Check(back == value, "a 32-bit value's text converts back", "'" + text + "' gave " + Show32(back));
  }
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto converted = Convert(text);
  const auto expected = Reference(text);
  Check(converted == expected, "the conversion agrees with the digit-by-digit reference",
        "'" + std::string(text) + "' gave " + Show32(converted) + ", expected " + Show32(expected));
  if (size >= 5) {
    std::int32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    RoundTrip(value, data[4]);
  }
  return 0;
}
