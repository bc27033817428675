// Linux: the warning box runs in a child process of its own group. That child
// and whatever it starts (SDL draws the box in a process it forks) end with
// the program however it ends, and with the child however the child ends;
// none of them holds the caller's standard output or error, so a caller that
// reads them to the end is not kept waiting; and the wait for the display to
// answer is bounded, after which the caller is told in one line why there is
// no box. The child runs the program afresh (its own image, from the file it
// was started from, opened before the fork) with a hidden first argument, so
// that no lock another thread of the program held at the fork can bind it:
// between the fork and the exec it makes only async-signal-safe calls.
#include <SDL.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <algorithm>

#include "platform/linux/Process.h"

namespace velkutra::platform {
namespace {

// How long the display may take to accept the box's connection.
constexpr std::chrono::seconds kDisplayAnswers{20};
constexpr std::size_t kReasonKept = 4096;
constexpr std::size_t kReasonShown = 300;

pid_t gBoxProcess = 0;  // in the box child: itself, the parent its children check for

// SDL's box draws its text in the character type the locale names, and with
// none (LANG unset, or C) it draws none: take UTF-8, which the text is in.
void TakeUtf8CharacterType() {
  if (setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  setenv("LC_ALL", "C.UTF-8", 1);
}

// In every process the box child forks: it ends with the box child, which may
// have ended already.
void EndWithTheBoxProcess() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != gBoxProcess) _exit(1);
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
  void Close() {
    for (int* end : {&read, &write}) {
      if (*end >= 0) close(*end);
      *end = -1;
    }
  }
};

// The box child's first argument: no one types a control character by accident.
constexpr char kBoxRole[] = "\x01velkutra-warning-box";
enum BoxArgument { kRole = 1, kParent, kReady, kCaption, kText, kBoxArguments };

std::optional<int> Number(const char* text) {
  int value = 0;
  const char* const end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  return error == std::errc() && last == end && value >= 0 ? std::optional<int>(value) : std::nullopt;
}

// What the child needs, all made before the fork (the child allocates
// nothing): the program's file for fexecve, /dev/null, the arguments and the
// environment.
class BoxStart {
 public:
  BoxStart(const char* caption, const char* text, int ready, int reasons)
      : program_(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)),
        null_(open("/dev/null", O_RDWR | O_CLOEXEC)),
        ready_(ready),
        reasons_(reasons),
        parent_(getpid()),
        texts_{"velkutra", kBoxRole, std::to_string(parent_), std::to_string(ready), caption, text} {
    for (std::string& argument : texts_) arguments_.push_back(argument.data());
    arguments_.push_back(nullptr);
  }
  ~BoxStart() {
    for (const int descriptor : {program_, null_}) {
      if (descriptor >= 0) close(descriptor);
    }
  }
  BoxStart(const BoxStart&) = delete;
  BoxStart& operator=(const BoxStart&) = delete;

  bool Ready() const { return program_ >= 0 && null_ >= 0; }

  // Between fork and exec: async-signal-safe calls only (the parent may have
  // threads, and any lock one of them held is held for ever here).
  [[noreturn]] void Exec(EndingSignalsBlocked& blocked) const {
    // Its own process group, so one kill ends the box and every helper process.
    setpgid(0, 0);
    // Ends with the program whatever ends it (SIGKILL included, which no
    // handler sees); the program may have ended before the request was made.
    // The request holds across the exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent_) _exit(1);
    RestoreInheritedState();
    dup2(null_, STDIN_FILENO);
    dup2(null_, STDOUT_FILENO);
    dup2(reasons_, STDERR_FILENO);
    fcntl(ready_, F_SETFD, 0);  // the one descriptor of the program's the box keeps
    blocked.Unblock();
    fexecve(program_, arguments_.data(), environment_);
    constexpr char kNoExec[] = "the box's process could not run the program\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kNoExec, sizeof kNoExec - 1);
    _exit(1);
  }

 private:
  const int program_;
  const int null_;
  const int ready_;
  const int reasons_;
  const pid_t parent_;
  std::vector<std::string> texts_;
  std::vector<char*> arguments_;
  char** const environment_ = environ;
};

// The box child, in a group of its own that an ending signal takes with the
// program; -1 where no process could be forked.
pid_t StartTheBox(const BoxStart& start) {
  // No signal may come between the fork and the record of the box's group.
  EndingSignalsBlocked blocked;
  const pid_t box = fork();
  if (box == 0) start.Exec(blocked);
  if (box > 0) {
    setpgid(box, box);
    MarkBoxGroup(box);
  }
  return box;
}

bool ShowBoxHere(const char* caption, const char* text) {
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, caption, text, nullptr) == 0;
}

// What the box child wrote, in one line: the first line (what a library
// below SDL said, such as the X server's refusal), with the last (SDL's
// error) beside it.
std::string OneLine(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return "";
  std::string line = lines.size() > 1 ? lines.front() + " (" + lines.back() + ")" : lines.back();
  if (line.size() > kReasonShown) line = line.substr(0, kReasonShown) + "...";
  return line;
}

// Waits until the box child has shown its box and ended, collecting what it
// writes; false when the display does not answer in time.
bool WaitForTheBox(Pipe& ready, Pipe& reasons, std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kDisplayAnswers;
  bool answered = false;
  while (ready.read >= 0 || reasons.read >= 0) {
    pollfd watched[2] = {{ready.read, POLLIN, 0}, {reasons.read, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    const int timeout = answered ? -1 : static_cast<int>(std::max<long long>(0, left.count()));
    const int events = poll(watched, 2, timeout);
    if (events < 0 && errno == EINTR) continue;
    if (events == 0) return false;
    if (events < 0) return answered;
    char buffer[512];
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? ready : reasons).Close();
      } else if (i == 0) {
        answered = true;
      } else if (text.size() < kReasonKept) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  return true;
}

// Where the display answered, the child ends by itself; else it is ended
// now. Its group goes with it, what SDL forked included: the child, not yet
// reaped, keeps the group's number. Its wait status.
int EndTheBox(pid_t box, bool answered) {
  siginfo_t info{};
  if (answered) waitid(P_PID, static_cast<id_t>(box), &info, WEXITED | WNOWAIT);
  kill(-box, SIGKILL);
  int status = 0;
  while (waitpid(box, &status, 0) < 0 && errno == EINTR) {
  }
  MarkBoxGroup(0);
  return status;
}

}  // namespace

bool IsBoxRole(int argc, char** argv) {
  return argc == kBoxArguments && std::strcmp(argv[kRole], kBoxRole) == 0 && Number(argv[kParent]) &&
         Number(argv[kReady]);
}

// The box child, in its own image: one thread, nothing inherited but the
// environment, its standard descriptors and the pipe it says "ready" on.
void BeTheBox(char** argv) {
  if (getppid() != static_cast<pid_t>(*Number(argv[kParent]))) _exit(1);
  const int ready = *Number(argv[kReady]);
  gBoxProcess = getpid();
  pthread_atfork(nullptr, nullptr, EndWithTheBoxProcess);
  TakeUtf8CharacterType();
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");  // a box is no reason to keep the screen awake
  // The signals end the box as they end any program: SDL would turn them into
  // events that a modal box never reads.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "%s\n", SDL_GetError());
    _exit(1);
  }
  [[maybe_unused]] const ssize_t written = write(ready, "+", 1);
  close(ready);
  const bool shown = ShowBoxHere(argv[kCaption], argv[kText]);
  if (!shown) std::fprintf(stderr, "%s\n", SDL_GetError());
  _exit(shown ? 0 : 1);
}

bool RunInBoxProcess(const char* caption, const char* text, std::string& whyNot) {
  Pipe ready, reasons;
  if (!ready.Open() || !reasons.Open()) {
    ready.Close();
    return false;
  }
  pid_t box = -1;
  {
    const BoxStart start(caption, text, ready.write, reasons.write);
    if (start.Ready()) box = StartTheBox(start);
  }
  close(ready.write);
  close(reasons.write);
  ready.write = reasons.write = -1;
  if (box < 0) {
    ready.Close();
    reasons.Close();
    return ShowBoxHere(caption, text);  // no process to spare: shown here, the signals let through
  }
  std::string reported;
  const bool answered = WaitForTheBox(ready, reasons, reported);
  ready.Close();
  reasons.Close();
  const int status = EndTheBox(box, answered);
  const bool shown = answered && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!answered) {
    whyNot = "the display did not answer in " + std::to_string(kDisplayAnswers.count()) + " s";
  } else if (!shown) {
    whyNot = OneLine(reported);
    if (whyNot.empty() && WIFSIGNALED(status)) whyNot = std::string("ended by ") + strsignal(WTERMSIG(status));
  }
  return shown;
}

}  // namespace velkutra::platform
