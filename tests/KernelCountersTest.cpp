// The pressure and working-set files as the kernels write them, and as they
// may come cut short or spoilt: each figure is the line's number, or none.
#include "platform/linux/memory/guard/KernelCounters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "CountedNew.h"
#include "platform/linux/KernelFiles.h"

namespace velkutra::platform {
namespace {

const std::string kFixtures = VELKUTRA_FIXTURES;
using Figure = std::optional<std::uint64_t>;

std::string Fixture(const char* name) {
  const auto text = ReadFile(kFixtures + "/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

struct PressureCase {
  const char* fixture;
  Figure some;
  Figure full;
};

TEST(KernelCountersTest, PressureTotalsOfEachFixture) {
  const PressureCase cases[] = {
      {"pressure-some-and-full", 52016334, 51200781},
      {"pressure-without-full", 8873121, std::nullopt},  // an old kernel's cpu file has no full line
      // "12x4" is no number, "total=" has none; the second "some" does not stand in for the first.
      {"pressure-garbage", std::nullopt, std::nullopt},
      {"pressure-empty", std::nullopt, std::nullopt},
  };
  for (const auto& [fixture, some, full] : cases) {
    const PressureTotals totals = ParsePressure(Fixture(fixture));
    EXPECT_EQ(totals.someMicroseconds, some) << fixture;
    EXPECT_EQ(totals.fullMicroseconds, full) << fixture;
  }
}

TEST(KernelCountersTest, PressureLinesInAnyOrderWithTheTotalAnywhere) {
  const PressureTotals totals = ParsePressure("full total=7 avg10=0.00\nsome  avg10=1.00   total=18446744073709551615");
  EXPECT_EQ(totals.fullMicroseconds, 7u);
  EXPECT_EQ(totals.someMicroseconds, UINT64_MAX);
  EXPECT_EQ(ParsePressure("some total=18446744073709551616\n").someMicroseconds, std::nullopt) << "beyond 64 bits";
  EXPECT_EQ(ParsePressure("somewhat total=5\nsome: total=5\n").someMicroseconds, std::nullopt);
}

struct WorkingSetCase {
  const char* fixture;
  Figure refaults;
  Figure restores;
  Figure steals;
};

TEST(KernelCountersTest, RefaultsAndRestoresOfEachKernel) {
  const WorkingSetCase cases[] = {
      {"vmstat-new-kernel", 517644, 240169, 0 + 5004148},   // file and anon apart (5.9 and later)
      {"vmstat-old-kernel", 734129, 99120, 1209331 + 8812},    // the single counters of 5.8
      {"memory-stat-v2", 90145 + 17, 25683 + 3, 0 + 401772},  // a v2 group's memory.stat
      {"meminfo", std::nullopt, std::nullopt, std::nullopt},  // no such counter at all
  };
  for (const auto& [fixture, refaults, restores, steals] : cases) {
    const WorkingSetCounters counters = ParseWorkingSet(Fixture(fixture));
    EXPECT_EQ(counters.Refaults(), refaults) << fixture;
    EXPECT_EQ(counters.Restores(), restores) << fixture;
    EXPECT_EQ(counters.Steals(), steals) << fixture;
  }
}

TEST(KernelCountersTest, CountersThatAreNoNumberOrDoNotAddUp) {
  // A split counter spoilt: the other half still counts; the single one is not mixed in.
  const auto halfSpoilt = ParseWorkingSet("workingset_refault_anon x\nworkingset_refault_file 40\nworkingset_refault 9\n");
  EXPECT_EQ(halfSpoilt.refaultAnon, std::nullopt);
  EXPECT_EQ(halfSpoilt.Refaults(), 40u);
  // The sum of two halves beyond 64 bits is none, not a wrapped figure.
  const auto wide = ParseWorkingSet("workingset_refault_anon 18446744073709551615\nworkingset_refault_file 1\n");
  EXPECT_EQ(wide.Refaults(), std::nullopt);
  // A prefix of a name is another name; the first line of a name holds.
  const auto named = ParseWorkingSet("workingset_refaults 5\nworkingset_refault 6\nworkingset_refault 7\n");
  EXPECT_EQ(named.Refaults(), 6u);
}

TEST(KernelCountersTest, ParsingAllocatesNothing) {
  const std::string vmstat = Fixture("vmstat-new-kernel");
  const std::string pressure = Fixture("pressure-some-and-full");
  testing::StartCountingNew();
  const auto counters = ParseWorkingSet(vmstat);
  const auto totals = ParsePressure(pressure);
  testing::StopCountingNew();
  EXPECT_EQ(testing::CountedNews(), 0);
  EXPECT_TRUE(counters.Refaults() && totals.someMicroseconds);
}

}  // namespace
}  // namespace velkutra::platform
