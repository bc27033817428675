// Whether a run is making others pay for its memory: their cache read back
// soon after the run pressed it out (refaults), or their tasks stalled on
// memory. Pure logic: the caller reads the kernel's counters (KernelCounters.h)
// and its clock, and hands each look's figures in; nothing here allocates.
//
// The machine's pressure counts the run's own stall too (reclaim and
// compaction for its own pages, in its own calls), so the run's time in its
// memory calls is taken off it; a group that holds others but not the run
// needs no such correction and is used where the caller has one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkutra::platform {

// One reading of the counters, each missing where it could not be read.
struct GuardSample {
  std::uint64_t atMicroseconds = 0;                      // a monotonic clock
  std::optional<std::uint64_t> refaults;                 // pages, WorkingSetCounters::Refaults()
  std::optional<std::uint64_t> stallMicroseconds;        // the machine's "some" total
  std::optional<std::uint64_t> othersStallMicroseconds;  // "some" of a group of others, not the run
  std::optional<std::uint64_t> groupRefaults;            // pages, of the memory group that limits the run
  std::optional<std::uint64_t> reclaimedPages;           // the machine's, WorkingSetCounters::Steals()
};

struct GuardBudget {
  // Refaults beyond twice what the baseline rate predicts: the slack is a
  // MiB of pages, less than a hundredth of a second of a hot set read back.
  std::uint64_t refaultSlackPages = 256;
  // Others' stall beyond twice the baseline's: senpai's original budget
  // (10 ms in 6 s) over a run of seconds.
  std::uint64_t stallSlackMicroseconds = 10000;
  unsigned baselineFactor = 2;
};

class GuardVerdict {
 public:
  bool Stop() const { return length_ > 0; }
  // Why to stop, in words ("others' cache read back: 1840 pages refaulted in
  // 0.4 s"); empty to go on.
  std::string_view Reason() const { return {text_.data(), length_}; }

 private:
  friend class WorkingSetGuard;
  void Say(const char* format, std::uint64_t amount, double seconds);

  std::array<char, 96> text_{};
  std::size_t length_ = 0;
};

class WorkingSetGuard {
 public:
  explicit WorkingSetGuard(GuardBudget budget = {}) : budget_(budget) {}

  // The baseline: a sample at the program's start and one just before the
  // run's first commit, a second apart. Its rates are what others do anyway.
  void Baseline(const GuardSample& atStart, const GuardSample& beforeFirstCommit);

  // A look during the run: the counters now and the run's own time in its
  // memory calls (monotonic time spent inside them) since the baseline's end.
  GuardVerdict Look(const GuardSample& now, std::uint64_t ownCallMicroseconds) const;

  // Whether the kernel reclaims beyond the baseline's rate: from here on a
  // commit may press out someone's cache, and a hot page taken is read back
  // within a second, so the caller looks at every commit, not every few.
  bool Reclaiming(const GuardSample& now) const;

 private:
  // What a counter grew beyond the baseline's rate (times the factor) since the baseline.
  std::optional<std::uint64_t> Beyond(const std::optional<std::uint64_t> GuardSample::*counter,
                                      const GuardSample& now, std::uint64_t alsoAllowed) const;

  GuardBudget budget_;
  GuardSample start_;
  GuardSample base_;
  bool hasBaseline_ = false;
};

}  // namespace velkutra::platform
