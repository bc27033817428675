// The one-shot job of the main form, driven with fake memory.
#include "Main.h"

#include <gtest/gtest.h>

#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "FakeMemory.h"
#include "core/SysUtils.h"

namespace velkutra {
namespace {

using testing::FakeMemory;

constexpr std::uint64_t kGiB = 1ull << 30;

// Runs the timer job of a main form on a machine of the given size and
// returns the blocks committed by each DefragMemory run, in order.
std::vector<int> RunJob(std::uint64_t totalMemory, std::vector<std::string> arguments) {
  FakeMemory memory(totalMemory, totalMemory);
  memory.verifyStores = false;  // the component's own tests check the stores
  SetParams(std::move(arguments));
  TMainForm form(nullptr, memory);
  std::vector<int> runs;
  int commitsAtStart = 0;
  const TNotifyEvent before = form.qzMaxMems->OnBeforeDefrag();
  const TNotifyEvent after = form.qzMaxMems->OnAfterDefrag();
  form.qzMaxMems->SetOnBeforeDefrag([&](TObject* sender) {
    commitsAtStart = memory.commits;
    before(sender);
  });
  form.qzMaxMems->SetOnAfterDefrag([&](TObject* sender) {
    runs.push_back(memory.commits - commitsAtStart);
    after(sender);
  });
  form.TimerTimer(form.Timer);
  EXPECT_FALSE(form.Timer->Enabled());
  EXPECT_EQ(memory.LiveBlocks(), 0);
  SetParams({});
  return runs;
}

TEST(MainFormTest, WorkedExamples) {
  struct Case {
    std::uint64_t total;
    std::vector<std::string> arguments;
    std::int32_t megabytes;
    std::vector<int> runs;  // blocks of each DefragMemory call
  };
  const Case cases[] = {
      {16 * kGiB, {}, 8192, {0, 1024, 1024, 1024, 1024}},
      {16 * kGiB, {"30"}, 4915, {819, 1024, 1024}},
      {4 * kGiB, {"30"}, 1228, {1024}},
      {4 * kGiB, {"abc"}, 2048, {1024}},
      {4 * kGiB, {"0"}, 40, {40}},
      {4 * kGiB, {"250"}, 4096, {0, 1024, 1024}},
      {4 * kGiB, {"30", "90"}, 1228, {1024}},  // further arguments are ignored
      {4 * kGiB, {""}, 2048, {1024}},          // an empty argument counts as absent
      {99ull << 20, {"1"}, 0, {0}},            // under 100 MiB at 1 %: one empty run
      {4098ull << 20, {"50"}, 2049, {1, 1024}},
      {4096ull << 20, {"50"}, 2048, {1024}},
  };
  for (const auto& c : cases) {
    const std::string text = c.arguments.empty() ? "" : c.arguments[0];
    std::ostringstream label;
    label << (c.total >> 20) << " MiB, argument '" << text << "'";
    EXPECT_EQ(MegabytesToChurn(static_cast<std::int64_t>(c.total), PercentOf(text)), c.megabytes) << label.str();
    const std::vector<int> runs = RunJob(c.total, c.arguments);
    EXPECT_EQ(runs, c.runs) << label.str();
    // What a progress line counts on: the MiB the job's calls really churn.
    EXPECT_EQ(MegabytesChurnedBy(c.megabytes), std::accumulate(runs.begin(), runs.end(), 0)) << label.str();
  }
}

TEST(MainFormTest, PercentOfTheArgument) {
  struct Case {
    const char* text;
    std::int32_t percent;
  };
  const Case cases[] = {
      {"", 50},         {"abc", 50},        {"75%", 50},  {"75", 75},        {"$1E", 30},
      {"0x64", 100},    {"-20", 1},         {"0", 1},     {"101", 100},      {"2147483648", 50},
      {"$FFFFFFFF", 1}, {"$100000000", 50}, {"  42", 42}, {"42 ", 50},       {"\t42", 50},
      {"100", 100},     {"1", 1},           {"+7", 7},    {"2147483647", 100}, {"-2147483648", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentOf(c.text), c.percent) << "'" << c.text << "'";
}

TEST(MainFormTest, MegabytesFollowExtendedRounding) {
  struct Case {
    std::int32_t percent;
    std::int64_t totalMB;
    std::int32_t megabytes;
  };
  const Case cases[] = {
      {53, 100, 52}, {84, 75, 62}, {59, 100, 58}, {50, 100, 50},  // the rounded quotient can lose one
      {100, 16384, 16384}, {1, 99, 0}, {30, 16384, 4915}, {1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MegabytesToChurn(c.totalMB << 20, c.percent), c.megabytes) << c.percent << "% of " << c.totalMB;
  }
  // Bytes below a whole MiB do not count.
  EXPECT_EQ(MegabytesToChurn((100ll << 20) + 1048575, 100), 100);
}

TEST(MainFormTest, OwnsTimerAndComponentInRecordOrder) {
  FakeMemory memory;
  TMainForm form(nullptr, memory);
  ASSERT_EQ(form.ComponentCount(), 2);
  EXPECT_EQ(form.Components(0), form.Timer);
  EXPECT_EQ(form.Components(1), form.qzMaxMems);
  EXPECT_EQ(form.Timer->Name(), "Timer");
  EXPECT_EQ(form.qzMaxMems->Name(), "qzMaxMems");
  EXPECT_EQ(form.Timer->Interval(), 1000u);
  EXPECT_TRUE(form.Timer->Enabled());
  EXPECT_TRUE(form.Timer->OnTimer());
  EXPECT_FALSE(form.qzMaxMems->OnProgress());
  EXPECT_TRUE(form.OnCreate());
  EXPECT_TRUE(form.OnCloseQuery());
}

}  // namespace
}  // namespace velkutra
