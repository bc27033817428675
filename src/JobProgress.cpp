#include "JobProgress.h"

#include <algorithm>

#include "core/SysUtils.h"

namespace velkutra {

std::string ProgressText(std::int64_t stepsDone, std::int64_t mibToChurn) {
  const std::int64_t steps = 2 * mibToChurn;
  const std::int64_t done = std::clamp<std::int64_t>(stepsDone, 0, steps);
  const std::int64_t percent = steps == 0 ? 100 : done * 100 / steps;
  return "velkutra: " + std::to_string(percent) + "% (" + std::to_string(done / 2) + " of " +
         std::to_string(mibToChurn) + " MiB)";
}

TJobProgress::TJobProgress(TMainForm& form, platform::StatusLine* line) : FLine(line), FForm(form) {
  if (FLine == nullptr) return;
  form.qzMaxMems->SetOnProgress([this](TObject*, std::int64_t) { Step(); });
  const TCloseQueryEvent closeQuery = form.OnCloseQuery();
  form.SetOnCloseQuery([this, closeQuery](TObject* sender, bool& canClose) {
    End();
    if (closeQuery) closeQuery(sender, canClose);
  });
}

void TJobProgress::Step() {
  if (FMibToChurn < 0) {
    const std::int32_t mb = MegabytesToChurn(FForm.qzMaxMems->TotalMemory(), PercentOf(ParamStr(1)));
    FMibToChurn = MegabytesChurnedBy(mb);
  }
  ++FStepsDone;
  std::string text = ProgressText(FStepsDone, FMibToChurn);
  if (text == FShown) return;
  FLine->Show(text);
  FShown = std::move(text);
}

void TJobProgress::End() {
  // A job without blocks has had no step to show: say so, then end the line.
  if (FShown.empty()) FLine->Show(ProgressText(0, 0));
  FLine->End();
}

}  // namespace velkutra
