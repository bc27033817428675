// Linux: the process as a good neighbour. It ends at once on SIGINT, SIGTERM
// and SIGHUP, with that signal's status; its warning box ends with it however
// it ends; it offers itself first to any OOM killer; its standard descriptors
// are never left closed for a file of its own to land on, and a closed pipe
// on them ends nothing.
#include "platform/linux/Process.h"

#include <SDL.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

namespace velkutra::platform {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler, so only plain flags.
volatile sig_atomic_t gBoxGroup = 0;         // process group of the warning box, or 0
volatile sig_atomic_t gStatusLineOpen = 0;   // a status line waits for its newline
// The box child's signal for "the program has ended", sent by the kernel.
constexpr int kParentEnded = SIGTERM;

void EndOnSignal(int signal) {
  const int savedErrno = errno;
  if (gBoxGroup > 0) kill(-static_cast<pid_t>(gBoxGroup), SIGKILL);
  if (gStatusLineOpen != 0) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, "\n", 1);
  }
  errno = savedErrno;
  // SA_RESETHAND has put back the default action: the signal, still blocked
  // here, ends the process with its own status as soon as the handler returns.
  raise(signal);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = EndOnSignal;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kEndingSignals) {
    struct sigaction inherited {};
    // An ignored signal stays ignored, as nohup and background jobs expect.
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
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

class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalBlock() { Unblock(); }
  void Unblock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_;
};

// SDL's box draws its text in the character type the locale names, and with
// none (LANG unset, or C) it draws none: take UTF-8, which the text is in.
void TakeUtf8CharacterType() {
  if (setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  setenv("LC_ALL", "C.UTF-8", 1);
}

// In the box child: the whole group goes, SDL's helper processes with it.
void EndBoxGroup(int) { kill(0, SIGKILL); }

// Makes the box child end when the program ends, whatever ends it (SIGKILL
// and SIGQUIT included, which no handler of the program sees). The program
// may have ended between the fork and the request: then it goes at once.
void EndWithParent(pid_t parent) {
  ::signal(kParentEnded, EndBoxGroup);
  prctl(PR_SET_PDEATHSIG, kParentEnded);
  if (getppid() != parent) _exit(1);
}

}  // namespace

void WriteAll(int descriptor, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(descriptor, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void MarkStatusLineOpen(bool open) { gStatusLineOpen = open ? 1 : 0; }

void PrepareProcess() {
  OpenClosedStandardDescriptors();
  InstallSignalHandlers();
  // Its only writes are messages nobody needs to read: a reader that has
  // gone (a closed pipe) must not end the program with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Our handlers stay: SDL would turn the signals into events nobody reads.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  VolunteerForTheOomKiller();
}

bool RunInBoxProcess(const std::function<bool()>& showBox) {
  pid_t box = -1;
  {
    // No signal may come between the fork and the record of the box's group.
    SignalBlock blocked;
    const pid_t parent = getpid();
    box = fork();
    if (box == 0) {
      // Its own process group, so one kill ends the box and any helper
      // process SDL forks to draw it.
      setpgid(0, 0);
      for (const int signal : kEndingSignals) ::signal(signal, SIG_DFL);
      EndWithParent(parent);
      blocked.Unblock();
      TakeUtf8CharacterType();
      _exit(showBox() ? 0 : 1);
    }
    if (box < 0) return showBox();
    setpgid(box, box);
    gBoxGroup = box;
  }
  int status = 0;
  while (waitpid(box, &status, 0) < 0 && errno == EINTR) {
  }
  gBoxGroup = 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velkutra::platform
