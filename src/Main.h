// TMainForm: the program's only form, never shown. About a second after it is
// loaded it churns the share of physical memory named by the first argument,
// then closes itself, which ends the program. A sound marks start and end.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/Classes.h"
#include "qzMaxMems.h"

namespace velkutra {

class TMainForm : public TForm {
 public:
  explicit TMainForm(TComponent* AOwner);
  // For tests: the churn component works on the given memory services.
  TMainForm(TComponent* AOwner, platform::MemoryServices& memory);

  // Components created from the form record, in this order.
  TTimer* Timer = nullptr;
  TqzMaxMems* qzMaxMems = nullptr;

  void FormCreate(TObject* Sender);
  void FormCloseQuery(TObject* Sender, bool& CanClose);
  void TimerTimer(TObject* Sender);
  void qzMaxMemsBeforeDefrag(TObject* Sender);
  void qzMaxMemsAfterDefrag(TObject* Sender);

 private:
  void LoadFormRecord(platform::MemoryServices& memory);
  void Churn(std::int32_t MB);

  bool FMemWork = false;
};

extern TMainForm* MainForm;

// The job's arithmetic, kept apart so it can be checked on its own.
// The percentage named by the argument text: 50 when it is empty or not a
// strict integer, then clamped to 1..100.
std::int32_t PercentOf(std::string_view text);
// Percent % of the total, in whole MiB, with the rounding of 80-bit extended
// arithmetic: (Percent / 100) * TotalMB, truncated.
std::int32_t MegabytesToChurn(std::int64_t totalMemory, std::int32_t percent);
// The MiB of each of the job's calls of DefragMemory for a share of MB, as
// TMainForm makes them and the component caps them.
std::vector<std::int64_t> RunsOfJob(std::int32_t MB);
// The MiB that those calls churn in all.
std::int64_t MegabytesChurnedBy(std::int32_t MB);

}  // namespace velkutra
