// /proc/buddyinfo: the free memory in runs of 2 MiB or more is the exact sum
// a 128-bit reference works out, or nothing where that sum does not fit 64
// bits; never a wrapped figure. The page size comes from the input's last
// bytes: mostly a power of two, as the system's always is, else any number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "platform/linux/memory/MemoryReport.h"

namespace velkutra::fuzz {
namespace {

constexpr Wide kLargeRun = 2 * 1048576;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" ,", at)) != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(" ,", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

std::optional<std::uint64_t> Reference(std::string_view text, std::uint64_t pageSize) {
  if (pageSize == 0) return std::nullopt;
  std::size_t minOrder = 0;
  while ((static_cast<Wide>(pageSize) << minOrder) < kLargeRun) ++minOrder;
  bool zone = false;
  Wide total = 0;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const auto words = Words(text.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;
    if (words.size() < 5 || words[0] != "Node" || words[2] != "zone") continue;
    zone = true;
    for (std::size_t order = minOrder; order + 4 < words.size(); ++order) {
      const auto count = Digits64(words[order + 4]);
      if (!count || *count == 0) continue;  // a word that is no count adds nothing
      if (order >= 64) return std::nullopt;
      const Wide block = static_cast<Wide>(pageSize) << order;
      if (block > kMax64 || static_cast<Wide>(*count) * block > kMax64) return std::nullopt;
      total += static_cast<Wide>(*count) * block;
      if (total > kMax64) return std::nullopt;
    }
  }
  if (!zone) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  FuzzedDataProvider input(data, size);
  const auto shape = input.ConsumeIntegral<std::uint8_t>();
  const std::uint64_t pageSize =
      (shape & 0x80) ? input.ConsumeIntegral<std::uint64_t>() : std::uint64_t{1} << (shape % 64);
  const std::string text = input.ConsumeRemainingBytesAsString();
  const auto figure = velkutra::platform::FreeInLargeRuns(text, pageSize);
  const auto expected = Reference(text, pageSize);
  Check(figure == expected, "the free memory in large runs is the exact sum, or nothing beyond 64 bits",
        Show(figure) + ", expected " + Show(expected) + " with pages of " + std::to_string(pageSize));
  return 0;
}
