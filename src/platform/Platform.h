// The thin layer between the portable program and the operating system.
// One implementation file per system (linux/, windows/), chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkutra::platform {

inline constexpr std::size_t kBlockSize = 1048576;  // one MiB

// Makes the process fit to run among the user's other programs, before it
// does anything else (signals, standard descriptors, OOM killers). Nothing
// where the system needs nothing. A process the program started for a part
// of its own (on Linux, the warning box) does that part here and ends.
void PrepareProcess(int argc, char** argv);

// The program's command line in UTF-8, as the system hands it over. Windows
// keeps one whole line, the program's name first, for the program to split
// (the core does); other systems split it before the program starts, and
// take their options off it (Linux: --help, --no-huge-pages and the like),
// telling them from negative numbers with isNumber, the program's own
// reading of a number.
struct CommandLine {
  std::optional<std::string> whole;
  std::vector<std::string> arguments;  // split by the system, without the program's name and its options
};
using IsNumber = std::function<bool(std::string_view)>;
CommandLine SystemCommandLine(int argc, char** argv, const IsNumber& isNumber);

// Acts on the options SystemCommandLine took off the command line. One that
// answers instead of the work (on Linux --help, --version, or an unknown
// option, a usage error) is answered, and the exit status returned: the
// program then ends, having taken no lock and played no sound. The others
// are put in force for the run, and nothing is returned. A system without
// options always returns nothing.
std::optional<int> ActOnOptions();

// Physical memory as the process can have it, in bytes; zeros when the query fails.
struct MemoryStatus {
  std::uint64_t totalPhys = 0;
  std::uint64_t availPhys = 0;
};

// The memory operations of the churn component, injectable so tests can fake them.
class MemoryServices {
 public:
  virtual ~MemoryServices() = default;
  virtual MemoryStatus QueryStatus() = 0;
  // A run of at most `blocks` blocks begins; EndRun follows once every block
  // it committed is released. A system that lays out a run's memory as a
  // whole uses them; one that takes each block on its own needs neither.
  virtual void BeginRun(std::int64_t blocks) { static_cast<void>(blocks); }
  virtual void EndRun() {}
  // A new committed, writable block of kBlockSize bytes, or nullptr.
  virtual void* CommitBlock() = 0;
  virtual void ReleaseBlock(void* block) = 0;
  // Why the last CommitBlock gave nullptr, in a few words; empty where it was
  // the safety reserve, or where nothing more is known.
  virtual std::string WhyRefused() const { return {}; }
};

// The system's own memory services.
MemoryServices& SystemMemory();

// Plays the embedded start/end sound and returns when it has finished.
// Without a sound device it returns at once.
void PlayEmbeddedSound();

// The message loop of the main thread and its window-message timers.
using TimerId = std::uintptr_t;
// Starts a repeating timer; 0 when none could be made.
TimerId StartTimer(unsigned intervalMs, std::function<void()> onTimer);
void StopTimer(TimerId timer);
// Dispatches timer messages until QuitMessageLoop is called.
void RunMessageLoop();
void QuitMessageLoop();

// The windows of the application object and of a form: on systems without
// them these are no-ops and the handles are 0.
using WindowHandle = std::uintptr_t;
WindowHandle CreateApplicationWindow(const std::string& title);
WindowHandle CreateFormWindow(const char* formRecordName);
void SetWindowTitle(WindowHandle window, const std::string& title);
void HideWindow(WindowHandle window);
void DestroyWindow(WindowHandle window);

// The named lock that marks a running instance. Testing for and taking it is
// one step. Held until Release or the end of the process.
class InstanceLock {
 public:
  explicit InstanceLock(const char* name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // True when another instance holds the lock.
  bool HeldElsewhere() const { return heldElsewhere_; }
  // True when the lock could be neither had nor found held: the run goes on
  // without a guard.
  bool Unguarded() const { return unguarded_; }
  // Gives up ownership; the lock's name stays until the process ends.
  void Release();

 private:
  // The system's handle of the lock, where the lock is one object (Windows).
  [[maybe_unused]] std::intptr_t handle_ = -1;
  bool heldElsewhere_ = false;
  bool unguarded_ = false;
};

// Someone watching the job: a terminal with its line of progress, or a log
// that keeps what the program says. Nothing is written anywhere else.
class JobWatch {
 public:
  virtual ~JobWatch() = default;
  // Rewrites the job's line of progress in place, where there is one to keep.
  virtual void ShowProgress(const std::string& text) = 0;
  // Ends that line, so what follows starts on a line of its own.
  virtual void EndProgress() = 0;
  // A line of its own (UTF-8).
  virtual void Say(const std::string& line) = 0;
  // The job is about to churn its first block; the memory figures are taken.
  virtual void JobStarting() = 0;
  // Every block is released: says what the job achieved, beside the figures taken at its start.
  virtual void JobEnded(std::int64_t mibChurned, double seconds) = 0;
};

// The job's watch, or nullptr where nobody watches (standard error a pipe, a
// file or closed, or a system where the program stays silent).
JobWatch* WatchForTheJob();

// A modal warning with one OK button, owned by whatever window is in front.
void ShowWarning(const char* caption, const char* text);

}  // namespace velkutra::platform
