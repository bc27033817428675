// A pressure file (/proc/pressure/memory, memory.pressure): the "some" and
// "full" totals are those of the first line of each kind, its first
// total= word's digits, or none where that is no number or beyond 64 bits.
#include <cstdint>
#include <optional>
#include <string>

#include "CounterText.h"
#include "platform/linux/memory/guard/KernelCounters.h"

namespace velkutra::fuzz {
namespace {

struct Expected {
  std::optional<std::uint64_t> some, full;
};

Expected Reference(std::string_view text) {
  Expected expected;
  bool someSeen = false, fullSeen = false;
  for (const auto& words : LinesOfWords(text)) {
    if (words.empty()) continue;
    const bool some = words[0] == "some", full = words[0] == "full";
    if ((!some || someSeen) && (!full || fullSeen)) continue;
    std::optional<std::uint64_t> total;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].rfind("total=", 0) == 0) {
        total = Digits64(std::string_view(words[i]).substr(6));
        break;
      }
    }
    (some ? expected.some : expected.full) = total;
    (some ? someSeen : fullSeen) = true;
  }
  return expected;
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto totals = velkutra::platform::ParsePressure(text);
  const auto expected = Reference(text);
  Check(totals.someMicroseconds == expected.some, "some is the first some line's total",
        Show(totals.someMicroseconds) + ", expected " + Show(expected.some));
  Check(totals.fullMicroseconds == expected.full, "full is the first full line's total",
        Show(totals.fullMicroseconds) + ", expected " + Show(expected.full));
  return 0;
}
