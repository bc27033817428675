// The program's main block: one instance at a time, a hidden application, the
// main form's one-shot job in the message loop, exit code 0 (or the
// system's options answered instead).
#include <optional>

#include "JobProgress.h"
#include "Main.h"
#include "core/Classes.h"
#include "core/SysUtils.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
  using namespace velkutra;
  platform::PrepareProcess(argc, argv);
  SetParams(ProgramArguments(platform::SystemCommandLine(argc, argv, IsStrictInteger)));
  if (const std::optional<int> status = platform::ActOnOptions()) return *status;

  TApplication application;
  platform::InstanceLock instance("Velkutra/Dovetrail");
  if (instance.HeldElsewhere()) {
    platform::ShowWarning("Velkutra", "既に起動しています。");
    return 0;
  }
  Application->Initialize();
  Application->SetTitle("Velkutra");
  Application->SetShowMainForm(false);
  Application->CreateForm(MainForm);
  platform::JobWatch* const watch = platform::WatchForTheJob();
  // Said where the closing line goes: a second instance may run meanwhile.
  if (instance.Unguarded() && watch != nullptr) {
    watch->Say("velkutra: no instance lock could be had; this run goes on without one");
  }
  const TJobProgress progress(*MainForm, watch);
  platform::HideWindow(Application->Handle());
  Application->Run();
  instance.Release();
  return 0;
}
