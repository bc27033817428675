#include "Main.h"

#include <algorithm>
#include <numeric>

#include "core/Extended.h"
#include "core/SysUtils.h"

namespace velkutra {

TMainForm* MainForm = nullptr;

namespace {

constexpr std::int32_t kChunkMB = 2048;  // per call; the component caps each at 1024

}  // namespace

std::int32_t PercentOf(std::string_view text) {
  if (text.empty()) text = "50";
  std::int32_t percent = 50;
  try {
    percent = StrToInt(text);
  } catch (const EConvertError&) {
    percent = 50;
  }
  if (percent > 100) percent = 100;
  if (percent < 1) percent = 1;
  return percent;
}

std::int32_t MegabytesToChurn(std::int64_t totalMemory, std::int32_t percent) {
  // Dividing by 2^20 is exact in extended precision, so this is plain division.
  const std::int32_t totalMB = WrapToInt32(Trunc(Divide(totalMemory, 1048576)));
  return WrapToInt32(Trunc(Multiply(Divide(percent, 100), totalMB)));
}

std::vector<std::int64_t> RunsOfJob(std::int32_t MB) {
  const auto capped = [](std::int64_t call) { return std::clamp<std::int64_t>(call, 0, TqzMaxMems::kMaxBlocks); };
  if (MB <= kChunkMB) return {capped(MB)};
  std::vector<std::int64_t> runs{capped(MB % kChunkMB)};
  runs.insert(runs.end(), static_cast<std::size_t>(MB / kChunkMB), capped(kChunkMB));
  return runs;
}

std::int64_t MegabytesChurnedBy(std::int32_t MB) {
  const std::vector<std::int64_t> runs = RunsOfJob(MB);
  return std::accumulate(runs.begin(), runs.end(), std::int64_t{0});
}

TMainForm::TMainForm(TComponent* AOwner) : TMainForm(AOwner, platform::SystemMemory()) {}

TMainForm::TMainForm(TComponent* AOwner, platform::MemoryServices& memory)
    : TForm(AOwner, "TMAINFORM") {
  LoadFormRecord(memory);
}

// What the stored form record holds: the components in order, their settings
// and the handlers bound to their events. The timer starts counting as soon as
// its handler is attached, before OnCreate.
void TMainForm::LoadFormRecord(platform::MemoryServices& memory) {
  Timer = new TTimer(this);
  Timer->SetName("Timer");
  Timer->SetOnTimer(Bind(this, &TMainForm::TimerTimer));

  qzMaxMems = new TqzMaxMems(this, memory);
  qzMaxMems->SetName("qzMaxMems");
  qzMaxMems->SetOnBeforeDefrag(Bind(this, &TMainForm::qzMaxMemsBeforeDefrag));
  qzMaxMems->SetOnAfterDefrag(Bind(this, &TMainForm::qzMaxMemsAfterDefrag));

  SetOnCreate(Bind(this, &TMainForm::FormCreate));
  SetOnCloseQuery(Bind(this, &TMainForm::FormCloseQuery));
}

void TMainForm::FormCreate(TObject*) { platform::PlayEmbeddedSound(); }

void TMainForm::FormCloseQuery(TObject*, bool&) { platform::PlayEmbeddedSound(); }

void TMainForm::qzMaxMemsBeforeDefrag(TObject*) { FMemWork = true; }

void TMainForm::qzMaxMemsAfterDefrag(TObject*) { FMemWork = false; }

void TMainForm::TimerTimer(TObject*) {
  Timer->SetEnabled(false);  // the job runs once
  const std::int32_t percent = PercentOf(ParamStr(1));
  Churn(MegabytesToChurn(qzMaxMems->TotalMemory(), percent));
  Close();
}

void TMainForm::Churn(std::int32_t MB) {
  if (MB <= kChunkMB) {
    qzMaxMems->DefragMemory(MB);
    return;
  }
  qzMaxMems->DefragMemory(MB % kChunkMB);
  std::int32_t remaining = MB / kChunkMB;
  do {
    // Each call is synchronous, so the component is never busy here.
    if (!FMemWork) {
      qzMaxMems->DefragMemory(kChunkMB);
      --remaining;
    }
  } while (remaining >= 1);
}

}  // namespace velkutra
