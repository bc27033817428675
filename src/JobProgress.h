// The main form's job as someone watching it sees it: a line of progress
// with the share of the whole job done and the MiB committed of the MiB to
// churn, redrawn at most ten times a second; a line when the safety reserve
// stopped a run early; and what the job achieved, said by the platform's
// watch. It listens to the churn component's events and ends in the form's
// close query, before the end sound.
//
// Its handlers run while a run holds all the memory the system would give, so
// they never let an allocation's failure out: the progress line is made in a
// buffer of its own, and whatever is said to the watch in a string is left
// unsaid where memory for the string is refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Main.h"
#include "platform/Platform.h"

namespace velkutra {

// The progress line in a buffer of its own, so that making it allocates nothing.
class ProgressLine {
 public:
  ProgressLine() = default;
  ProgressLine(std::int64_t committed, std::int64_t released, std::int64_t mibToChurn);
  std::string_view Text() const { return {text_.data(), size_}; }

 private:
  std::array<char, 80> text_{};
  std::size_t size_ = 0;
};

class TJobProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // Attaches nothing when nobody watches.
  TJobProgress(TMainForm& form, platform::JobWatch* watch, Clock clock = std::chrono::steady_clock::now);
  TJobProgress(const TJobProgress&) = delete;
  TJobProgress& operator=(const TJobProgress&) = delete;

 private:
  void RunStarts();
  void Step();
  void RunEnds();
  void JobEnds();
  void Redraw(bool always);

  platform::JobWatch* FWatch;
  Clock FClock;
  TMainForm& FForm;
  std::vector<std::int64_t> FRuns;  // the MiB of each run of the job, worked out when it starts
  std::int64_t FMibToChurn = 0;
  bool FStarted = false;
  std::chrono::steady_clock::time_point FStartTime;
  std::size_t FRunIndex = 0;
  std::int64_t FRunSize = 0;
  std::int64_t FRunSteps = 0;
  std::int64_t FCommitted = 0;  // over the whole job
  std::int64_t FReleased = 0;
  std::int64_t FRunsStopped = 0;
  std::optional<std::string> FWhyStopped;  // the last stopped run's; nothing where it could not be had
  std::string FWhyNothing;  // why a job has no memory to churn, where the system says
  ProgressLine FShown;
  std::chrono::steady_clock::time_point FLastDraw;
};

// What the line says with blocks committed and released of mibToChurn.
std::string ProgressText(std::int64_t committed, std::int64_t released, std::int64_t mibToChurn);

// The line after a job whose runs (of runs in all) a refused commit stopped
// early, with why (the system's words; empty: the safety reserve; nothing:
// not known); empty when none was stopped.
std::string StoppedText(std::int64_t runsStopped, std::size_t runs, std::int64_t committed,
                        std::int64_t mibToChurn, std::optional<std::string_view> why = std::string_view{});

}  // namespace velkutra
