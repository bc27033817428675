#include "platform/linux/memory/guard/WorkingSetGuard.h"

#include <algorithm>
#include <cstdio>

namespace velkutra::platform {
namespace {

constexpr double kMicrosecondsPerSecond = 1e6;

// b − a for counters that only grow; a counter that went back (a group made
// anew) gives no evidence.
std::uint64_t Growth(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

}  // namespace

void GuardVerdict::Say(const char* format, std::uint64_t amount, double seconds) {
  const int written = std::snprintf(text_.data(), text_.size(), format, static_cast<unsigned long long>(amount),
                                    seconds);
  length_ = written <= 0 ? 0 : std::min(static_cast<std::size_t>(written), text_.size() - 1);
}

void WorkingSetGuard::Baseline(const GuardSample& atStart, const GuardSample& beforeFirstCommit) {
  start_ = atStart;
  base_ = beforeFirstCommit;
  hasBaseline_ = true;
}

std::optional<std::uint64_t> WorkingSetGuard::Beyond(const std::optional<std::uint64_t> GuardSample::*counter,
                                                     const GuardSample& now, std::uint64_t alsoAllowed) const {
  const auto& before = start_.*counter;
  const auto& base = base_.*counter;
  const auto& current = now.*counter;
  if (!base || !current) return std::nullopt;
  const std::uint64_t grown = Growth(*base, *current);
  double predicted = 0;
  const std::uint64_t span = Growth(start_.atMicroseconds, base_.atMicroseconds);
  if (before && span > 0) {
    const double rate = static_cast<double>(Growth(*before, *base)) / static_cast<double>(span);
    predicted = rate * static_cast<double>(Growth(base_.atMicroseconds, now.atMicroseconds)) * budget_.baselineFactor;
  }
  const double allowed = predicted + static_cast<double>(alsoAllowed);
  if (static_cast<double>(grown) <= allowed) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(grown) - allowed);
}

bool WorkingSetGuard::Reclaiming(const GuardSample& now) const {
  if (!hasBaseline_) return false;
  const auto reclaimed = Beyond(&GuardSample::reclaimedPages, now, 0);
  return reclaimed && *reclaimed > 0;
}

GuardVerdict WorkingSetGuard::Look(const GuardSample& now, std::uint64_t ownCallMicroseconds) const {
  GuardVerdict verdict;
  if (!hasBaseline_) return verdict;
  const double seconds =
      static_cast<double>(Growth(base_.atMicroseconds, now.atMicroseconds)) / kMicrosecondsPerSecond;

  // The machine's, and the group's where the run has one: in a container the
  // machine's counter mixes in every other group's noise.
  for (const auto counter : {&GuardSample::refaults, &GuardSample::groupRefaults}) {
    const auto refaults = Beyond(counter, now, 0);
    if (refaults && *refaults > budget_.refaultSlackPages) {
      verdict.Say("others' cache read back: %llu pages refaulted in %.1f s", *refaults, seconds);
      return verdict;
    }
  }
  // A group of others stalls only for others; the machine stalls for the run
  // too, as long as the run was in its memory calls at most.
  const bool ofOthers = base_.othersStallMicroseconds && now.othersStallMicroseconds;
  const auto stall = ofOthers ? Beyond(&GuardSample::othersStallMicroseconds, now, 0)
                              : Beyond(&GuardSample::stallMicroseconds, now, ownCallMicroseconds);
  if (stall && *stall > budget_.stallSlackMicroseconds) {
    verdict.Say("others stalled on memory: %llu ms in %.1f s", *stall / 1000, seconds);
  }
  return verdict;
}

}  // namespace velkutra::platform
