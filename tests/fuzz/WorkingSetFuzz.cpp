// vmstat or memory.stat: each working-set counter is the second word of the
// first line that names it, or none; refaults and restores are the exact sum
// of the file and anonymous counters where either is there (none beyond 64
// bits), else the older kernels' single counter; the pages reclaimed are the
// sum of kswapd's and direct reclaim's where either is there.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "CounterText.h"
#include "platform/linux/memory/guard/KernelCounters.h"

namespace velkutra::fuzz {
namespace {

using Counters = std::map<std::string, std::optional<std::uint64_t>>;

Counters Reference(std::string_view text) {
  static const char* const kNames[] = {"workingset_refault_file", "workingset_refault_anon", "workingset_refault",
                                       "workingset_restore_file", "workingset_restore_anon", "workingset_restore",
                                       "pgsteal_kswapd", "pgsteal_direct"};
  Counters counters;
  for (const auto& words : LinesOfWords(text)) {
    for (const char* name : kNames) {
      if (words.empty() || words[0] != name || counters.count(name)) continue;
      counters[name] = words.size() > 1 ? Digits64(words[1]) : std::nullopt;
    }
  }
  return counters;
}

std::optional<std::uint64_t> Get(const Counters& counters, const std::string& name) {
  const auto found = counters.find(name);
  return found == counters.end() ? std::nullopt : found->second;
}

// Two counters summed where either is there (none beyond 64 bits), else the single one.
std::optional<std::uint64_t> Summed(const Counters& counters, const std::string& first, const std::string& second,
                                    const std::optional<std::uint64_t>& single) {
  const auto a = Get(counters, first), b = Get(counters, second);
  if (!a && !b) return single;
  const Wide sum = static_cast<Wide>(a.value_or(0)) + b.value_or(0);
  if (sum > kMax64) return std::nullopt;
  return static_cast<std::uint64_t>(sum);
}

std::optional<std::uint64_t> Combined(const Counters& counters, const std::string& kind) {
  return Summed(counters, kind + "_file", kind + "_anon", Get(counters, kind));
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto counters = velkutra::platform::ParseWorkingSet(text);
  const auto expected = Reference(text);
  const auto refaults = Combined(expected, "workingset_refault");
  const auto restores = Combined(expected, "workingset_restore");
  const auto steals = Summed(expected, "pgsteal_kswapd", "pgsteal_direct", std::nullopt);
  Check(counters.Refaults() == refaults, "refaults: file and anon summed, else the single counter",
        Show(counters.Refaults()) + ", expected " + Show(refaults));
  Check(counters.Restores() == restores, "restores: file and anon summed, else the single counter",
        Show(counters.Restores()) + ", expected " + Show(restores));
  Check(counters.Steals() == steals, "steals: kswapd's and direct reclaim's summed",
        Show(counters.Steals()) + ", expected " + Show(steals));
  return 0;
}
