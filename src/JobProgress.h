// The main form's job as a line of progress: the share of the whole job done
// and the MiB churned of the MiB to churn. It listens to the churn
// component's progress event and ends its line in the form's close query,
// before the end sound.
#pragma once

#include <cstdint>
#include <string>

#include "Main.h"
#include "platform/Platform.h"

namespace velkutra {

class TJobProgress {
 public:
  // Attaches nothing when there is no line to write to.
  TJobProgress(TMainForm& form, platform::StatusLine* line);
  TJobProgress(const TJobProgress&) = delete;
  TJobProgress& operator=(const TJobProgress&) = delete;

 private:
  void Step();
  void End();

  platform::StatusLine* FLine;
  std::int64_t FMibToChurn = -1;  // worked out at the first step, once the job has started
  std::int64_t FStepsDone = 0;
  std::string FShown;
  TMainForm& FForm;
};

// What the line says after stepsDone of the job's steps (each block is
// committed once and released once), with mibToChurn MiB in the whole job.
std::string ProgressText(std::int64_t stepsDone, std::int64_t mibToChurn);

}  // namespace velkutra
