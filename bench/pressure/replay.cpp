// The guard on the probe's traces: each CSV of bench/pressure/probe.py is
// looked at every sample (10 ms) from the run's first commit, with the
// baseline of the second before it, in each way the guard could be fed.
// Says for each where the guard would have stopped the run, or that it
// would have let it go on.
//
//     build/native/bench/pressure_replay /tmp/velkutra-guard-probe/*.csv
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/memory/guard/WorkingSetGuard.h"

namespace {

using velkutra::platform::GuardSample;
using velkutra::platform::WorkingSetGuard;
using Row = std::map<std::string, double>;

constexpr double kHeldMiB = 32;  // resident beyond this: the run holds blocks

std::vector<Row> ReadCsv(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) names.push_back(name);
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    Row row;
    std::string field;
    for (std::size_t i = 0; i < names.size() && std::getline(fields, field, ','); ++i) row[names[i]] = std::stod(field);
    rows.push_back(row);
  }
  return rows;
}

struct Feed {
  const char* name;
  bool refaults;       // the refault counters given
  const char* stall;   // the column taken for the machine's stall, or none
  bool others;         // the group of others' stall given too
  bool ownTakenOff;    // the run's own call time given
};

GuardSample Sample(const Row& row, const Feed& feed) {
  GuardSample sample{static_cast<std::uint64_t>(row.at("time_s") * 1e6), std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt};
  if (feed.refaults) sample.refaults = static_cast<std::uint64_t>(row.at("refault_file") + row.at("refault_anon"));
  if (feed.stall) sample.stallMicroseconds = static_cast<std::uint64_t>(row.at(feed.stall));
  if (feed.others) sample.othersStallMicroseconds = static_cast<std::uint64_t>(row.at("others_some_us"));
  return sample;
}

// The sample of the run's first commit; none where it held nothing.
std::optional<std::size_t> FirstCommit(const std::vector<Row>& rows) {
  std::size_t first = 0;
  while (first < rows.size() && rows[first].at("resident_mib") <= kHeldMiB) ++first;
  if (first == 0 || first == rows.size()) return std::nullopt;
  return first;
}

// The MiB the run had committed when the group's page cache first fell: the
// first page of others' cache it took.
void SayFirstTaken(const std::vector<Row>& rows) {
  const auto first = FirstCommit(rows);
  if (!first) return;
  const double before = rows[*first - 1].at("cache_mib");
  double committed = 0;
  double last = 0;
  for (std::size_t i = *first; i < rows.size(); ++i) {
    const double resident = rows[i].at("resident_mib");
    committed += resident > last ? resident - last : 0;
    last = resident;
    if (rows[i].at("cache_mib") < before - 1) {
      std::printf("  %-34s at %.2f s, %.0f MiB committed\n", "(the group's cache first falls)",
                  rows[i].at("time_s") - rows[*first - 1].at("time_s"), committed);
      return;
    }
  }
}

void Replay(const std::vector<Row>& rows, const Feed& feed) {
  const auto found = FirstCommit(rows);
  if (!found) return;
  const std::size_t first = *found;
  const std::size_t base = first - 1;
  std::size_t start = base;
  while (start > 0 && rows[start].at("time_s") > rows[base].at("time_s") - 1.0) --start;
  WorkingSetGuard guard;
  guard.Baseline(Sample(rows[start], feed), Sample(rows[base], feed));
  double committed = 0;
  double last = 0;

  std::size_t end = rows.size();
  while (end > first && rows[end - 1].at("resident_mib") <= kHeldMiB) --end;
  for (std::size_t i = first; i < end; ++i) {  // across the run's calls, as the job goes on
    const double resident = rows[i].at("resident_mib");
    committed += resident > last ? resident - last : 0;
    last = resident;
    const double own = feed.ownTakenOff ? rows[i].at("call_us") - rows[base].at("call_us") : 0;
    const auto verdict = guard.Look(Sample(rows[i], feed), static_cast<std::uint64_t>(own));
    if (verdict.Stop()) {
      std::printf("  %-34s stops at %.2f s, %.0f MiB committed: %.*s\n", feed.name,
                  rows[i].at("time_s") - rows[base].at("time_s"), committed,
                  static_cast<int>(verdict.Reason().size()), verdict.Reason().data());
      return;
    }
  }
  std::printf("  %-34s goes on (%.0f MiB committed)\n", feed.name, committed);
}

}  // namespace

int main(int count, char** paths) {
  const Feed feeds[] = {
      {"refaults, machine some less own", true, "some_us", false, true},
      {"refaults alone (no PSI)", true, nullptr, false, true},
      {"machine some less own", false, "some_us", false, true},
      {"machine full less own", false, "full_us", false, true},
      {"a group of others' some", false, nullptr, true, true},
      {"machine some, own not taken off", false, "some_us", false, false},
  };
  for (int i = 1; i < count; ++i) {
    std::printf("%s\n", paths[i]);
    const auto rows = ReadCsv(paths[i]);
    if (!rows.empty() && rows[0].count("cache_mib")) SayFirstTaken(rows);
    for (const Feed& feed : feeds) Replay(rows, feed);
  }
  return 0;
}
