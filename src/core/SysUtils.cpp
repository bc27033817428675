#include "SysUtils.h"

#include <utility>

namespace velkutra {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void Reject(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

// Length of a hexadecimal prefix at the start of digits, or 0.
std::size_t HexPrefixLength(std::string_view digits) {
  if (!digits.empty() && (digits[0] == '$' || digits[0] == 'x' || digits[0] == 'X')) return 1;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return 2;
  return 0;
}

std::uint32_t ParseHex(std::string_view digits, std::string_view text) {
  if (digits.empty()) Reject(text);
  std::uint32_t pattern = 0;
  int significant = 0;
  for (const char c : digits) {
    const int value = HexDigitValue(c);
    if (value < 0) Reject(text);
    // Counting starts at the first nonzero digit: $0000000012 has two significant digits, while
    // $100000000 has nine and is rejected before the shift could lose its top digit.
    if (pattern != 0 || value != 0) ++significant;
    if (significant > 8) Reject(text);
    pattern = (pattern << 4) | static_cast<std::uint32_t>(value);
  }
  return pattern;
}

// The magnitude of a decimal number, rejected beyond limit.
std::uint32_t ParseDecimal(std::string_view digits, std::uint32_t limit, std::string_view text) {
  if (digits.empty()) Reject(text);
  std::uint32_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') Reject(text);
    const auto digit = static_cast<std::uint32_t>(c - '0');
    // Tested before multiplying, so magnitude cannot overflow. With limit 2147483647 and 214748364
    // read so far, a 7 passes, but an 8 lowers the bound to 214748363 and is rejected.
    if (magnitude > (limit - digit) / 10) Reject(text);
    magnitude = magnitude * 10 + digit;
  }
  return magnitude;
}

std::vector<std::string>& Params() {
  static std::vector<std::string> params;
  return params;
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::uint32_t magnitude = 0;
  if (const std::size_t prefix = HexPrefixLength(rest); prefix != 0) {
    magnitude = ParseHex(rest.substr(prefix), text);
  } else {
    // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not.
    magnitude = ParseDecimal(rest, negative ? 0x80000000u : 0x7FFFFFFFu, text);
  }
  return WrapToInt32(negative ? 0u - magnitude : magnitude);
}

bool IsStrictInteger(std::string_view text) {
  try {
    static_cast<void>(StrToInt(text));
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

std::int32_t WrapToInt32(std::int64_t value) {
  // Two's complement wrap, written without signed overflow.
  const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
  // For 0xFFFFFFFE, ~low is 1 and the result is -1 - 1 = -2. For 0x80000000 it is -2147483647 - 1,
  // so each step fits the signed type.
  return low <= 0x7FFFFFFFu ? static_cast<std::int32_t>(low) : -static_cast<std::int32_t>(~low) - 1;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::vector<std::string> arguments;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < commandLine.size() ? commandLine[i] : '\0'; };
  for (;;) {
    // Blanks and empty pairs can alternate, so both are skipped until neither is found. The 0 that
    // at() gives past the end lets p + 1 be looked at from the last character.
    for (;;) {
      while (p < commandLine.size() && blank(commandLine[p])) ++p;
      if (at(p) == '"' && at(p + 1) == '"') {
        p += 2;
      } else {
        break;
      }
    }
    if (p >= commandLine.size()) break;
    std::string argument;
    // Quotes may open in the middle of an argument: a"b c"d becomes ab cd. An unclosed quote takes
    // the rest of the line, blanks included.
    while (p < commandLine.size() && !blank(commandLine[p])) {
      if (commandLine[p] == '"') {
        ++p;
        while (p < commandLine.size() && commandLine[p] != '"') argument += commandLine[p++];
        if (p < commandLine.size()) ++p;
      } else {
        argument += commandLine[p++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::vector<std::string> ProgramArguments(const platform::CommandLine& commandLine) {
  if (!commandLine.whole) return commandLine.arguments;
  std::vector<std::string> arguments = SplitCommandLine(*commandLine.whole);
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program itself
  return arguments;
}

void SetParams(std::vector<std::string> arguments) { Params() = std::move(arguments); }

std::string ParamStr(int index) {
  const auto& params = Params();
  if (index < 1 || static_cast<std::size_t>(index) > params.size()) return {};
  return params[static_cast<std::size_t>(index) - 1];
}

}  // namespace velkutra
