// The progress line of the job: what it says, and that it ends before the end sound.
#include "JobProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeMemory.h"
#include "core/SysUtils.h"

namespace velkutra {
namespace {

using testing::FakeMemory;

class RecordingLine final : public platform::StatusLine {
 public:
  void Show(const std::string& text) override { events.push_back(text); }
  void End() override { events.push_back("<end>"); }
  std::vector<std::string> events;
};

TEST(ProgressTextTest, ShareAndMegabytes) {
  struct Case {
    std::int64_t steps;
    std::int64_t mib;
    const char* text;
  };
  const Case cases[] = {
      {0, 6144, "velkutra: 0% (0 of 6144 MiB)"},
      {1, 6144, "velkutra: 0% (0 of 6144 MiB)"},
      {6144, 6144, "velkutra: 50% (3072 of 6144 MiB)"},
      {12287, 6144, "velkutra: 99% (6143 of 6144 MiB)"},
      {12288, 6144, "velkutra: 100% (6144 of 6144 MiB)"},
      {99999, 10, "velkutra: 100% (10 of 10 MiB)"},  // never beyond the whole
      {0, 0, "velkutra: 100% (0 of 0 MiB)"},          // nothing to churn is all done
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressText(c.steps, c.mib), c.text);
}

// The job of a form on a machine of the given size, with a line attached.
std::vector<std::string> RunWithLine(std::uint64_t total, std::vector<std::string> arguments,
                                     int failAtCommit = -1) {
  FakeMemory memory(total, total);
  memory.verifyStores = false;
  memory.failAtCommit = failAtCommit;
  SetParams(std::move(arguments));
  TMainForm form(nullptr, memory);
  RecordingLine line;
  // Stands for the end sound, which the form's close query plays.
  const TCloseQueryEvent closeQuery = form.OnCloseQuery();
  form.SetOnCloseQuery([&](TObject* sender, bool& canClose) {
    line.events.push_back("<end sound>");
    closeQuery(sender, canClose);
  });
  const TJobProgress progress(form, &line);
  form.TimerTimer(form.Timer);
  SetParams({});
  return line.events;
}

TEST(JobProgressTest, CountsTheWholeJobAndEndsBeforeTheEndSound) {
  // 30 % of 16 GiB: calls of 819, 2048 and 2048 MiB churn 819 + 1024 + 1024.
  const auto events = RunWithLine(16ull << 30, {"30"});
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "velkutra: 0% (0 of 2867 MiB)");
  EXPECT_EQ(events[events.size() - 3], "velkutra: 100% (2867 of 2867 MiB)");
  EXPECT_EQ(events[events.size() - 2], "<end>");
  EXPECT_EQ(events.back(), "<end sound>");
  // Redrawn only when the text changes: about once a MiB, not at every step.
  EXPECT_LE(events.size(), 2867u + 102u);
}

TEST(JobProgressTest, JobWithoutBlocksOrWithARefusedCommitStillEndsItsLine) {
  EXPECT_EQ(RunWithLine(99ull << 20, {"1"}),
            (std::vector<std::string>{"velkutra: 100% (0 of 0 MiB)", "<end>", "<end sound>"}));
  // The system refuses the 11th block: the line stops short and still ends.
  const auto events = RunWithLine(4ull << 30, {"1"}, 10);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3], "velkutra: 12% (5 of 40 MiB)");
  EXPECT_EQ(events[events.size() - 2], "<end>");
}

TEST(JobProgressTest, WithoutALineTheFormIsUntouched) {
  FakeMemory memory;
  TMainForm form(nullptr, memory);
  const TJobProgress progress(form, nullptr);
  EXPECT_FALSE(form.qzMaxMems->OnProgress());
}

}  // namespace
}  // namespace velkutra
