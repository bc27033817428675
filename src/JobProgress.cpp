#include "JobProgress.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <numeric>

#include "core/SysUtils.h"

namespace velkutra {
namespace {

// Says something to the watch, in strings it makes; where memory for them is
// refused it is left unsaid, and false, rather than ending the program.
template <class Saying>
bool SayUnlessRefused(Saying&& saying) {
  try {
    saying();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

ProgressLine::ProgressLine(std::int64_t committed, std::int64_t released, std::int64_t mibToChurn) {
  const std::int64_t steps = 2 * mibToChurn;
  const std::int64_t done = std::clamp<std::int64_t>(committed + released, 0, steps);
  const std::int64_t percent = steps == 0 ? 100 : done * 100 / steps;
  char* out = text_.data();
  char* const end = text_.data() + text_.size();
  const auto put = [&](std::string_view words) {
    const std::size_t count = std::min(words.size(), static_cast<std::size_t>(end - out));
    out = std::copy_n(words.data(), count, out);
  };
  const auto number = [&](std::int64_t value) { out = std::to_chars(out, end, value).ptr; };
  put("velkutra: ");
  number(percent);
  put("% (");
  number(committed);
  put(" of ");
  number(mibToChurn);
  put(" MiB)");
  size_ = static_cast<std::size_t>(out - text_.data());
}

std::string ProgressText(std::int64_t committed, std::int64_t released, std::int64_t mibToChurn) {
  return std::string(ProgressLine(committed, released, mibToChurn).Text());
}

std::string StoppedText(std::int64_t runsStopped, std::size_t runs, std::int64_t committed,
                        std::int64_t mibToChurn, std::optional<std::string_view> why) {
  if (runsStopped == 0) return {};
  const std::string share = std::to_string(committed) + " of " + std::to_string(mibToChurn) + " MiB";
  std::string reason;
  if (why) reason = ": " + (why->empty() ? std::string("the memory left is the reserve") : std::string(*why));
  if (runs == 1) return "velkutra: stopped at " + share + reason;
  return "velkutra: " + std::to_string(runsStopped) + " of " + std::to_string(runs) + " runs stopped early, " +
         share + " churned" + reason;
}

TJobProgress::TJobProgress(TMainForm& form, platform::JobWatch* watch, Clock clock)
    : FWatch(watch), FClock(std::move(clock)), FForm(form) {
  if (FWatch == nullptr) return;
  FRuns = RunsOfJob(MegabytesToChurn(FForm.qzMaxMems->TotalMemory(), PercentOf(ParamStr(1))));
  FMibToChurn = std::accumulate(FRuns.begin(), FRuns.end(), std::int64_t{0});
  // Nothing to churn of a share of memory: its size may not have been readable.
  if (FMibToChurn == 0) SayUnlessRefused([this] { FWhyNothing = FForm.qzMaxMems->Memory().WhyRefused(); });
  TqzMaxMems& churn = *form.qzMaxMems;
  churn.SetOnProgress([this](TObject*, std::int64_t) { Step(); });
  const TNotifyEvent before = churn.OnBeforeDefrag();
  churn.SetOnBeforeDefrag([this, before](TObject* sender) {
    RunStarts();
    if (before) before(sender);
  });
  const TNotifyEvent after = churn.OnAfterDefrag();
  churn.SetOnAfterDefrag([this, after](TObject* sender) {
    RunEnds();
    if (after) after(sender);
  });
  const TCloseQueryEvent closeQuery = form.OnCloseQuery();
  form.SetOnCloseQuery([this, closeQuery](TObject* sender, bool& canClose) {
    JobEnds();
    if (closeQuery) closeQuery(sender, canClose);
  });
}

void TJobProgress::RunStarts() {
  if (!FStarted) {
    FStarted = true;
    SayUnlessRefused([this] { FWatch->JobStarting(); });
    FStartTime = FClock();
  }
  FRunSize = FRunIndex < FRuns.size() ? FRuns[FRunIndex] : 0;
  ++FRunIndex;
  FRunSteps = 0;
}

// The component reports each commit, then each release, of its run.
void TJobProgress::Step() {
  if (++FRunSteps <= FRunSize) {
    ++FCommitted;
  } else {
    ++FReleased;
  }
  Redraw(false);
}

// A run with fewer steps than twice its size was stopped by a refused
// commit, and its blocks were released without a step each.
void TJobProgress::RunEnds() {
  if (FRunSteps >= 2 * FRunSize) return;
  ++FRunsStopped;
  FWhyStopped.reset();
  SayUnlessRefused([this] { FWhyStopped = FForm.qzMaxMems->Memory().WhyRefused(); });
  const std::int64_t committed = std::min(FRunSteps, FRunSize);
  FReleased += committed - (FRunSteps - committed);
  Redraw(false);
}

void TJobProgress::JobEnds() {
  Redraw(true);
  SayUnlessRefused([this] { FWatch->EndProgress(); });
  SayUnlessRefused([this] {
    const std::string stopped = StoppedText(FRunsStopped, FRuns.size(), FCommitted, FMibToChurn, FWhyStopped);
    if (!stopped.empty()) FWatch->Say(stopped);
    if (!FWhyNothing.empty()) FWatch->Say("velkutra: the size of the memory is unknown: " + FWhyNothing);
  });
  if (FStarted) {
    const std::chrono::duration<double> took = FClock() - FStartTime;
    SayUnlessRefused([&] { FWatch->JobEnded(FCommitted, took.count()); });
  }
}

// Only a changed line is drawn, and at most once a redraw interval, but the
// last state of the job always. A redraw the watch has no memory for is
// dropped; a later one draws the line.
void TJobProgress::Redraw(bool always) {
  const ProgressLine line(FCommitted, FReleased, FMibToChurn);
  if (line.Text() == FShown.Text()) return;
  const auto now = FClock();
  if (!always && !FShown.Text().empty() && now - FLastDraw < kRedrawInterval) return;
  if (!SayUnlessRefused([&] { FWatch->ShowProgress(std::string(line.Text())); })) return;
  FShown = line;
  FLastDraw = now;
}

}  // namespace velkutra
