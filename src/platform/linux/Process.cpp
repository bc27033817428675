// Linux: the process as a good neighbour. It ends at once on SIGINT, SIGTERM,
// SIGHUP and SIGQUIT, with that signal's status, whatever its parent blocked
// and whatever the terminal does; it offers itself first to any OOM killer, and
// what it starts gets back the state it was started with; its standard
// descriptors are never left closed for a file of its own to land on, and a
// closed pipe on them ends nothing; the libraries it uses start no session
// services and wait on no bus of another user's.
#include "platform/linux/Process.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Platform.h"
#include "platform/linux/desktop/SessionBus.h"

namespace velkutra::platform {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the signal handler, so only plain flags.
volatile sig_atomic_t gBoxGroup = 0;         // process group of the warning box, or 0
volatile sig_atomic_t gStatusLineOpen = 0;   // a status line waits for its newline
volatile sig_atomic_t gStatusTerminal = -1;  // a non-blocking descriptor of its terminal

// What the program was started with, for the processes it starts.
struct InheritedState {
  struct sigaction actions[5];  // the ending signals, then SIGPIPE
  char oomScore[16] = {};
  ssize_t oomScoreLength = -1;
};
InheritedState gInherited;
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// SIGQUIT dumps a core where the user allows one (ulimit -c above 0), as it
// always does; elsewhere it ends the run as SIGTERM does, with no core and no
// crash report: a core-dump helper in core_pattern would take one whatever
// the limit.
void DumpNoCoreUnlessAllowed(int signal) {
  struct rlimit core {};
  if (signal == SIGQUIT && getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
}

void EndOnSignal(int signal) {
  const int savedErrno = errno;
  if (gBoxGroup > 0) kill(-static_cast<pid_t>(gBoxGroup), SIGKILL);
  // Only to a terminal that takes it at once: output suspended (Ctrl-S) or
  // a full buffer must not keep the memory held. SIGTTOU is blocked here, so
  // a job moved to the background meanwhile is not stopped for it.
  const int terminal = gStatusTerminal;
  if (gStatusLineOpen != 0 && terminal >= 0 && tcgetpgrp(terminal) == getpgrp()) {
    [[maybe_unused]] const ssize_t written = write(terminal, "\n", 1);
  }
  DumpNoCoreUnlessAllowed(signal);
  errno = savedErrno;
  // SA_RESETHAND has put back the default action: the signal, still blocked
  // here, ends the process with its own status as soon as the handler returns.
  raise(signal);
}

void RecordInheritedState() {
  for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
    sigaction(kRestoredSignals[i], nullptr, &gInherited.actions[i]);
  }
  const int file = open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  gInherited.oomScoreLength = read(file, gInherited.oomScore, sizeof gInherited.oomScore - 1);
  close(file);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = EndOnSignal;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
  sigaddset(&action.sa_mask, SIGTTOU);
  for (const int signal : kEndingSignals) {
    struct sigaction inherited {};
    // An ignored signal stays ignored, as nohup and background jobs expect.
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

// A parent that left them blocked would leave the run unstoppable.
void UnblockEndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// A closed 0, 1 or 2 would be the number of the next file opened, and every
// message meant for stdout or stderr would be written into that file.
void OpenClosedStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

// The churned memory is worth nothing: let any OOM killer, the kernel's or a
// daemon's, take this process before anything of the user's. Raising the
// score needs no privilege; if it fails anyway, the run goes on.
void VolunteerForTheOomKiller() {
  const int file = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (file < 0) return;
  [[maybe_unused]] const ssize_t written = write(file, "1000", 4);
  close(file);
}

}  // namespace

EndingSignalsBlocked::EndingSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

void WriteAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void MarkStatusLineOpen(bool open, int descriptor) {
  gStatusTerminal = descriptor;
  gStatusLineOpen = open ? 1 : 0;
}

void MarkBoxGroup(pid_t group) { gBoxGroup = group; }

void RestoreInheritedState() {
  for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
    sigaction(kRestoredSignals[i], &gInherited.actions[i], nullptr);
  }
  if (gInherited.oomScoreLength <= 0) return;
  const int file = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (file < 0) return;
  [[maybe_unused]] const ssize_t written =
      write(file, gInherited.oomScore, static_cast<std::size_t>(gInherited.oomScoreLength));
  close(file);
}

void PrepareProcess(int argc, char** argv) {
  if (IsBoxRole(argc, argv)) BeTheBox(argv);
  OpenClosedStandardDescriptors();
  RecordInheritedState();
  InstallSignalHandlers();
  UnblockEndingSignals();
  // Its only writes are messages nobody needs to read: a reader that has
  // gone (a closed pipe) must not end the program with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Our handlers stay: SDL would turn the signals into events nobody reads.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  GuardTheBuses();
  VolunteerForTheOomKiller();
}

}  // namespace velkutra::platform
