/*
 * Turns the text of the kernel's pressure and working-set files into optional counters, cutting
 * views off the front of the caller's text line by line and word by word. Both parsers share the
 * helpers below, and the first line of a name settles its field. Adding the split counters up is
 * left to the methods of WorkingSetCounters, which work out a total on request.
 */
#include "platform/linux/memory/guard/KernelCounters.h"

#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

// The next line of text, taken off its front, without its newline.
std::string_view TakeLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // Without a closing newline the rest is the last line and text ends up empty. Each call on
  // non-empty text shortens it, which is what ends the parsers' loops.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// "total=N" among a pressure line's words; nothing where it is missing or no number.
std::optional<std::uint64_t> TotalOf(std::string_view words) {
  constexpr std::string_view kTotal = "total=";
  for (std::string_view word = TakeWord(words); !word.empty(); word = TakeWord(words)) {
    if (word.substr(0, kTotal.size()) == kTotal) return ParseNumber(word.substr(kTotal.size()));
  }
  return std::nullopt;
}

// Sets a field from the first line that names it only: a later line of the
// same name (there is none in the kernel's files) cannot change it.
void SetOnce(std::optional<std::uint64_t>& field, bool& seen, std::optional<std::uint64_t> value) {
  if (seen) return;
  // Marked even when value is empty: an unreadable first line leaves the field missing, not open
  // to a later one.
  seen = true;
  field = value;
}

std::optional<std::uint64_t> SumOrSingle(const std::optional<std::uint64_t>& first,
                                         const std::optional<std::uint64_t>& second,
                                         const std::optional<std::uint64_t>& single) {
  // One half is enough to set the single counter aside, the missing half counting as 0: 300 file
  // pages and no anonymous figure give 300.
  if (!first && !second) return single;
  const std::uint64_t a = first.value_or(0);
  const std::uint64_t b = second.value_or(0);
  // Checked before adding, as an unsigned sum too large for 64 bits would wrap to a small one.
  if (a > kUnlimited - b) return std::nullopt;
  return a + b;
}

}  // namespace

PressureTotals ParsePressure(std::string_view text) {
  PressureTotals totals;
  bool someSeen = false;
  bool fullSeen = false;
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    const std::string_view kind = TakeWord(line);
    if (kind == "some") SetOnce(totals.someMicroseconds, someSeen, TotalOf(line));
    if (kind == "full") SetOnce(totals.fullMicroseconds, fullSeen, TotalOf(line));
  }
  return totals;
}

std::optional<std::uint64_t> WorkingSetCounters::Refaults() const {
  return SumOrSingle(refaultFile, refaultAnon, refault);
}

std::optional<std::uint64_t> WorkingSetCounters::Restores() const {
  return SumOrSingle(restoreFile, restoreAnon, restore);
}

std::optional<std::uint64_t> WorkingSetCounters::Steals() const {
  return SumOrSingle(stealKswapd, stealDirect, std::nullopt);
}

WorkingSetCounters ParseWorkingSet(std::string_view text) {
  WorkingSetCounters counters;
  struct Key {
    std::string_view name;
    std::optional<std::uint64_t> WorkingSetCounters::*field;
    bool seen;
  };
  Key keys[] = {
      {"workingset_refault_file", &WorkingSetCounters::refaultFile, false},
      {"workingset_refault_anon", &WorkingSetCounters::refaultAnon, false},
      {"workingset_refault", &WorkingSetCounters::refault, false},
      {"workingset_restore_file", &WorkingSetCounters::restoreFile, false},
      {"workingset_restore_anon", &WorkingSetCounters::restoreAnon, false},
      {"workingset_restore", &WorkingSetCounters::restore, false},
      {"pgsteal_kswapd", &WorkingSetCounters::stealKswapd, false},
      {"pgsteal_direct", &WorkingSetCounters::stealDirect, false},
  };
  while (!text.empty()) {
    std::string_view line = TakeLine(text);
    const std::string_view name = TakeWord(line);
    for (Key& key : keys) {
      // Whole names are compared, so workingset_refault does not match workingset_refault_file. No
      // two keys share a name, so a line's value word is taken once at most.
      if (name == key.name) SetOnce(counters.*key.field, key.seen, ParseNumber(TakeWord(line)));
    }
  }
  return counters;
}

}  // namespace velkutra::platform
