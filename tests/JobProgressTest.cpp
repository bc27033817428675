// The job as a watcher sees it: what the progress line says, how often it is
// drawn, the line when the reserve stops a run, and the order of it all
// against the end sound.
#include "JobProgress.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "FakeMemory.h"
#include "core/SysUtils.h"

namespace velkutra {
namespace {

using testing::FakeMemory;
using Time = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kGiB = 1ull << 30;

class RecordingWatch final : public platform::JobWatch {
 public:
  void ShowProgress(const std::string& text) override { events.push_back(text); }
  void EndProgress() override { events.push_back("<end>"); }
  void Say(const std::string& line) override { events.push_back("<say> " + line); }
  void JobStarting() override { events.push_back("<starting>"); }
  void JobEnded(std::int64_t mib, double seconds) override {
    events.push_back("<ended> " + std::to_string(mib));
    endedAfter = seconds;
  }
  std::vector<std::string> events;
  double endedAfter = -1;
};

// A clock that moves on by a fixed step each time it is read.
struct SteppingClock {
  std::chrono::microseconds step;
  Time now{};
  int reads = 0;
  TJobProgress::Clock Function() {
    return [this] {
      ++reads;
      return now += step;
    };
  }
};

struct Job {
  std::uint64_t total = 4 * kGiB;
  std::vector<std::string> arguments;
  int failAtCommit = -1;
  std::chrono::microseconds clockStep{0};
  std::string refusal{};
};

struct Seen {
  std::vector<std::string> events;
  double seconds = -1;
  Time clockEnd{};
};

// The job of a form on a machine of the given size, with a watch attached.
Seen RunJob(const Job& job) {
  FakeMemory memory(job.total, job.total);
  memory.verifyStores = false;
  memory.failAtCommit = job.failAtCommit;
  memory.refusal = job.refusal;
  SetParams(job.arguments);
  TMainForm form(nullptr, memory);
  RecordingWatch watch;
  // Stands for the end sound, which the form's close query plays.
  const TCloseQueryEvent closeQuery = form.OnCloseQuery();
  form.SetOnCloseQuery([&](TObject* sender, bool& canClose) {
    watch.events.push_back("<end sound>");
    closeQuery(sender, canClose);
  });
  SteppingClock clock{job.clockStep};
  {
    const TJobProgress progress(form, &watch, clock.Function());
    form.TimerTimer(form.Timer);
  }
  SetParams({});
  return {watch.events, watch.endedAfter, clock.now};
}

std::vector<std::string> Lines(const std::vector<std::string>& events) {
  std::vector<std::string> lines;
  for (const std::string& event : events) {
    if (event.rfind("velkutra: ", 0) == 0) lines.push_back(event);
  }
  return lines;
}

TEST(ProgressTextTest, ShareOfStepsAndMegabytesCommitted) {
  struct Case {
    std::int64_t committed, released, mib;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, 6144, "velkutra: 0% (0 of 6144 MiB)"},
      {1, 0, 6144, "velkutra: 0% (1 of 6144 MiB)"},
      {1024, 1024, 2048, "velkutra: 50% (1024 of 2048 MiB)"},
      {6144, 6143, 6144, "velkutra: 99% (6144 of 6144 MiB)"},
      {6144, 6144, 6144, "velkutra: 100% (6144 of 6144 MiB)"},
      {626, 626, 1024, "velkutra: 61% (626 of 1024 MiB)"},  // a run the reserve stopped
      {99999, 99999, 10, "velkutra: 100% (99999 of 10 MiB)"},  // the share never beyond the whole
      {0, 0, 0, "velkutra: 100% (0 of 0 MiB)"},                // nothing to churn is all done
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressText(c.committed, c.released, c.mib), c.text);
}

TEST(ProgressTextTest, StoppedSaysHowMuchOfWhatWasChurned) {
  EXPECT_EQ(StoppedText(0, 1, 1024, 1024), "");
  EXPECT_EQ(StoppedText(1, 1, 626, 1024), "velkutra: stopped at 626 of 1024 MiB: the memory left is the reserve");
  EXPECT_EQ(StoppedText(2, 3, 2500, 2867),
            "velkutra: 2 of 3 runs stopped early, 2500 of 2867 MiB churned: the memory left is the reserve");
}

TEST(JobProgressTest, RunsOfTheJobAreTheFormsCalls) {
  for (const std::int32_t mb : {0, 1, 40, 1024, 1025, 2048, 2049, 4915, 8192, 100000}) {
    const auto runs = RunsOfJob(mb);
    EXPECT_EQ(std::accumulate(runs.begin(), runs.end(), std::int64_t{0}), MegabytesChurnedBy(mb)) << mb;
  }
  EXPECT_EQ(RunsOfJob(4915), (std::vector<std::int64_t>{819, 1024, 1024}));
  EXPECT_EQ(RunsOfJob(8192), (std::vector<std::int64_t>{0, 1024, 1024, 1024, 1024}));
}

TEST(JobProgressTest, CountsTheWholeJobAndEndsBeforeTheEndSound) {
  // 30 % of 16 GiB: calls of 819, 2048 and 2048 MiB churn 819 + 1024 + 1024.
  const Seen seen = RunJob({.total = 16 * kGiB, .arguments = {"30"}, .clockStep = std::chrono::milliseconds(1)});
  ASSERT_GE(seen.events.size(), 5u);
  EXPECT_EQ(seen.events[0], "<starting>");
  EXPECT_EQ(seen.events[1], "velkutra: 0% (1 of 2867 MiB)");
  const std::vector<std::string> tail(seen.events.end() - 4, seen.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"velkutra: 100% (2867 of 2867 MiB)", "<end>", "<ended> 2867",
                                            "<end sound>"}));
}

TEST(JobProgressTest, RedrawnAtMostTenTimesASecond) {
  for (const auto step : {std::chrono::microseconds(0), std::chrono::microseconds(300),
                          std::chrono::microseconds(20000), std::chrono::microseconds(250000)}) {
    const Seen seen = RunJob({.total = 16 * kGiB, .arguments = {"30"}, .clockStep = step});
    const auto lines = Lines(seen.events);
    const auto elapsed = seen.clockEnd - Time{};
    // One draw at the start, then one per full interval, and the last state.
    const auto bound = 2 + elapsed / TJobProgress::kRedrawInterval;
    EXPECT_LE(static_cast<std::int64_t>(lines.size()), bound) << step.count();
    EXPECT_EQ(lines.back(), "velkutra: 100% (2867 of 2867 MiB)") << step.count();
    if (step >= TJobProgress::kRedrawInterval) {
      EXPECT_GT(lines.size(), 2867u) << "every change is drawn: each commit, then each percent";
    }
  }
}

TEST(JobProgressTest, TheJobTakesTheClocksTime) {
  const Seen seen = RunJob({.arguments = {"1"}, .clockStep = std::chrono::milliseconds(10)});
  // The clock is read at the start of the job and at its end, and in between only to draw.
  EXPECT_GT(seen.seconds, 0.0);
  EXPECT_LE(seen.seconds, std::chrono::duration<double>(seen.clockEnd - Time{}).count());
}

TEST(JobProgressTest, ARunTheReserveStopsSaysSoAndShowsWhatWasCommitted) {
  // 1 % of 4 GiB is one run of 40 MiB; the system refuses the 11th block.
  const Seen seen = RunJob({.arguments = {"1"}, .failAtCommit = 10});
  const std::vector<std::string> tail(seen.events.end() - 5, seen.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "velkutra: 25% (10 of 40 MiB)", "<end>",
                      "<say> velkutra: stopped at 10 of 40 MiB: the memory left is the reserve", "<ended> 10",
                      "<end sound>"}));
}

TEST(JobProgressTest, ARunTheSystemStopsSaysWhatStoppedIt) {
  const Seen seen =
      RunJob({.arguments = {"1"}, .failAtCommit = 10, .refusal = "the system gave no more (mmap: Out of memory)"});
  EXPECT_EQ(seen.events.end()[-3],
            "<say> velkutra: stopped at 10 of 40 MiB: the system gave no more (mmap: Out of memory)");
}

TEST(JobProgressTest, EveryRunOfAJobStoppedEarly) {
  // 30 % of 16 GiB: three runs; the 101st block and every one after it are refused.
  const Seen seen = RunJob({.total = 16 * kGiB, .arguments = {"30"}, .failAtCommit = 100});
  const std::vector<std::string> tail(seen.events.end() - 4, seen.events.end() - 1);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "<end>",
                      "<say> velkutra: 3 of 3 runs stopped early, 100 of 2867 MiB churned: the memory left is "
                      "the reserve",
                      "<ended> 100"}));
}

TEST(JobProgressTest, JobWithoutBlocksStillEndsItsLine) {
  EXPECT_EQ(RunJob({.total = 99ull << 20, .arguments = {"1"}}).events,
            (std::vector<std::string>{"<starting>", "velkutra: 100% (0 of 0 MiB)", "<end>", "<ended> 0",
                                      "<end sound>"}));
}

// A memory whose size could not be read: the job has nothing to churn, and says why.
TEST(JobProgressTest, AJobOfNothingSaysWhyWhereTheMemorysSizeWasUnreadable) {
  const struct {
    std::uint64_t total;
    std::string why;
    std::vector<std::string> said;
  } cases[] = {
      {0, "could not open /proc/meminfo: Too many open files",
       {"<say> velkutra: the size of the memory is unknown: could not open /proc/meminfo: Too many open files"}},
      {0, "", {}},             // odd contents: nothing known, nothing to say
      {99ull << 20, "", {}},  // a machine too small for 1 %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Seen seen = RunJob({.total = c.total, .arguments = {"1"}, .refusal = c.why});
    std::vector<std::string> said;
    for (const std::string& event : seen.events) {
      if (event.starts_with("<say>")) said.push_back(event);
    }
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(seen.events.end()[-2], "<ended> 0");
  }
}

TEST(JobProgressTest, WithoutAWatchTheFormIsUntouched) {
  FakeMemory memory;
  TMainForm form(nullptr, memory);
  const TNotifyEvent before = form.qzMaxMems->OnBeforeDefrag();
  const TJobProgress progress(form, nullptr);
  EXPECT_FALSE(form.qzMaxMems->OnProgress());
  EXPECT_EQ(form.qzMaxMems->OnBeforeDefrag().target_type(), before.target_type());
}

}  // namespace
}  // namespace velkutra
