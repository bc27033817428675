// The guard on traces shaped like those measured (docs/pressure.md): a run
// pressing out cold cache stalls only itself and goes on; one pressing out a
// neighbour's hot set stops within a look of the first page read back; a
// machine that refaults anyway goes on; missing counters fall back.
#include "platform/linux/memory/guard/WorkingSetGuard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CountedNew.h"

namespace velkutra::platform {
namespace {

using Figure = std::optional<std::uint64_t>;
using Counter = std::function<Figure(double seconds)>;
constexpr double kLook = 0.016;       // a look every 32 MiB at 2 GiB/s
constexpr double kFirstCommit = 1.0;  // the baseline: program start to the first commit
constexpr double kRunEnd = 3.0;

// A counter growing at a rate, from a start, by steps of whole units.
Counter Rate(double perSecond, double from = 0, std::uint64_t atZero = 1000) {
  return [=](double t) -> Figure {
    return atZero + static_cast<std::uint64_t>(perSecond * (t > from ? t - from : 0));
  };
}
Counter Plus(Counter a, Counter b, std::uint64_t atZero = 1000) {
  return [=](double t) -> Figure { return *a(t) + *b(t) - atZero; };
}
const Counter kUnreadable = [](double) -> Figure { return std::nullopt; };

struct Trace {
  const char* name;
  Counter refaults;
  Counter stall;        // the machine's some, us
  Counter othersStall;  // a group of others' some, us
  double ownCallShare;  // of the run's time, in its memory calls
  std::optional<double> stopsBy;  // seconds; none: goes on to the end
  const char* reason;
};

GuardSample At(const Trace& trace, double t) {
  return {static_cast<std::uint64_t>(t * 1e6), trace.refaults(t), trace.stall(t), trace.othersStall(t), std::nullopt,
          std::nullopt};
}

// The first look that stops, in seconds, and its verdict; none where the run goes on to its end.
std::optional<std::pair<double, GuardVerdict>> FirstStop(const Trace& trace) {
  WorkingSetGuard guard;
  guard.Baseline(At(trace, 0), At(trace, kFirstCommit));
  for (double t = kFirstCommit + kLook; t <= kRunEnd; t += kLook) {
    const auto own = static_cast<std::uint64_t>((t - kFirstCommit) * trace.ownCallShare * 1e6);
    const GuardVerdict verdict = guard.Look(At(trace, t), own);
    if (verdict.Stop()) return std::make_pair(t, verdict);
  }
  return std::nullopt;
}

constexpr double kHotTaken = 1.45;  // the first hot page pressed out, after the free memory
// A hot set pressed out: read back at 53000 to 173000 pages a second as measured.
const Counter kHotRefaults = Plus(Rate(30), Rate(53000, kHotTaken));

TEST(WorkingSetGuardTest, TracesOfEachKindOfMachine) {
  const Trace traces[] = {
      // Cold cache: a few refaults as before, the machine stalls ~20 ms a second, all of it the run's.
      {"cold cache, own stall only", Rate(30), Rate(22000, kFirstCommit, 1000) , kUnreadable, 0.9, {}, ""},
      {"cold cache with the baseline's own stall", Plus(Rate(30), Rate(0)), Plus(Rate(300), Rate(22000, kFirstCommit)),
       kUnreadable, 0.9, {}, ""},
      // The same stall with the run hardly in its calls is others'.
      {"stall beyond the run's own calls", Rate(30), Rate(40000, kFirstCommit), kUnreadable, 0.01, kFirstCommit + 0.4,
       "others stalled on memory: "},
      {"hot set pressed out", kHotRefaults, Rate(25000, kFirstCommit), kUnreadable, 0.9, kHotTaken + kLook,
       "others' cache read back: "},
      // A busy machine refaulting 3000 pages a second anyway, in bursts of a tenth of a second.
      {"noise at the baseline rate", [](double t) -> Figure { return 1000 + 300 * static_cast<std::uint64_t>(t * 10); },
       Rate(22000, kFirstCommit), kUnreadable, 0.9, {}, ""},
      {"psi off: the refaults alone", kHotRefaults, kUnreadable, kUnreadable, 0.9, kHotTaken + kLook,
       "others' cache read back: "},
      {"psi off, cold cache", Rate(30), kUnreadable, kUnreadable, 0.9, {}, ""},
      {"nothing readable", kUnreadable, kUnreadable, kUnreadable, 0.9, {}, ""},
      // A group of others stalls only for them, whatever the run's own calls.
      {"a group of others stalled", Rate(30), Rate(0), Rate(50000, kFirstCommit), 1.0, kFirstCommit + 0.25,
       "others stalled on memory: "},
      {"a group of others quiet, the machine stalled by the run", Rate(30), Rate(80000, kFirstCommit), Rate(0), 0.05,
       {}, ""},
  };
  for (const Trace& trace : traces) {
    const auto stop = FirstStop(trace);
    if (!trace.stopsBy) {
      EXPECT_FALSE(stop) << trace.name << ": stopped at " << stop->first << " s: " << stop->second.Reason();
      continue;
    }
    ASSERT_TRUE(stop) << trace.name;
    EXPECT_LE(stop->first, *trace.stopsBy + 1e-9) << trace.name;
    EXPECT_EQ(stop->second.Reason().substr(0, std::string(trace.reason).size()), trace.reason) << trace.name;
  }
}

TEST(WorkingSetGuardTest, TheReasonSaysHowMuchInHowLong) {
  WorkingSetGuard guard;
  guard.Baseline({0, 1000, 5000, {}, {}, {}}, {1000000, 1000, 5000, {}, {}, {}});
  EXPECT_EQ(guard.Look({1400000, 2840, 5000, {}, {}, {}}, 0).Reason(), "others' cache read back: 1840 pages refaulted in 0.4 s");
  EXPECT_EQ(guard.Look({1500000, 1000, 5000 + 45000, {}, {}, {}}, 10000).Reason(),
            "others stalled on memory: 35 ms in 0.5 s");
  EXPECT_FALSE(guard.Look({1500000, 1000 + 256, 5000 + 20000, {}, {}, {}}, 10000).Stop()) << "within the slacks";
}

// In a memory group the machine's counters are left out: the group's own
// refaults stop the run, beyond its baseline as the machine's would.
TEST(WorkingSetGuardTest, AGroupsRefaultsAloneStopARunInTheGroup) {
  WorkingSetGuard guard;
  const auto inGroup = [](std::uint64_t at, std::uint64_t refaults) {
    return GuardSample{at, std::nullopt, std::nullopt, std::nullopt, refaults, std::nullopt};
  };
  guard.Baseline(inGroup(0, 500), inGroup(1000000, 600));
  EXPECT_FALSE(guard.Look(inGroup(1500000, 600 + 100 + 256), 0).Stop()) << "the baseline's rate twice, and the slack";
  EXPECT_EQ(guard.Look(inGroup(1500000, 600 + 100 + 256 + 1000), 0).Reason(),
            "others' cache read back: 1256 pages refaulted in 0.5 s");
}

TEST(WorkingSetGuardTest, CountersThatGoBackOrComeAndGoAreNoEvidence) {
  WorkingSetGuard guard;
  guard.Baseline({0, 5000, 9000, 9000, {}, {}}, {1000000, 5000, 9000, 9000, {}, {}});
  // A group made anew counts from 0; a counter unreadable at one look and back at the next.
  EXPECT_FALSE(guard.Look({1100000, 10, 12, 3, {}, {}}, 0).Stop());
  EXPECT_FALSE(guard.Look({1200000, {}, {}, {}, {}, {}}, 0).Stop());
  EXPECT_TRUE(guard.Look({1300000, 5000 + 257, {}, {}, {}, {}}, 0).Stop());
  // A counter unreadable at the baseline stays out of the run's looks.
  WorkingSetGuard blind;
  blind.Baseline({0, {}, 0, {}, {}, {}}, {1000000, {}, 0, {}, {}, {}});
  EXPECT_FALSE(blind.Look({1100000, 900000, 0, 900000, {}, {}}, 0).Stop());
  // Before any baseline there is nothing to judge by.
  EXPECT_FALSE(WorkingSetGuard().Look({1100000, 900000, 900000, 900000, {}, {}}, 0).Stop());
}

// The sign to look at every commit: the kernel reclaiming beyond what it
// reclaimed anyway in the baseline's second, at twice its rate.
TEST(WorkingSetGuardTest, ReclaimBeyondTheBaselinesRateIsTheRunsOwn) {
  const auto at = [](std::uint64_t microseconds, Figure reclaimed) {
    return GuardSample{microseconds, 1000, 0, {}, {}, reclaimed};
  };
  struct Case {
    const char* name;
    Figure atStart, atFirstCommit, now;  // now is half a second after the first commit
    bool reclaiming;
  };
  const Case cases[] = {
      {"nothing reclaimed", 70, 70, 70, false},
      {"the run's first page taken", 70, 70, 71, true},
      {"kswapd busy anyway: within twice its rate", 1000, 3000, 3000 + 2000, false},
      {"kswapd busy anyway, and the run beside it", 1000, 3000, 3000 + 2001, true},
      {"no such counter (an old kernel's per-zone names)", {}, {}, {}, false},
      {"unreadable at the baseline", 70, {}, 9000, false},
      {"counting from 0 again", 70, 70, 3, false},
  };
  for (const Case& c : cases) {
    WorkingSetGuard guard;
    guard.Baseline(at(0, c.atStart), at(1000000, c.atFirstCommit));
    EXPECT_EQ(guard.Reclaiming(at(1500000, c.now)), c.reclaiming) << c.name;
  }
  EXPECT_FALSE(WorkingSetGuard().Reclaiming(at(1500000, 9000))) << "before any baseline";
}

TEST(WorkingSetGuardTest, ALookAllocatesNothing) {
  WorkingSetGuard guard;
  guard.Baseline({0, 1000, 0, {}, {}, {}}, {1000000, 1000, 0, {}, {}, {}});
  testing::StartCountingNew();
  const bool stop = guard.Look({1400000, 900000, 0, {}, {}, {}}, 0).Stop();
  testing::StopCountingNew();
  EXPECT_TRUE(stop);
  EXPECT_EQ(testing::CountedNews(), 0);
}

}  // namespace
}  // namespace velkutra::platform
