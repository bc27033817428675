// Linux process services used inside the platform layer.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace velkutra::platform {

// Shows a modal warning box with caption and text in a child process of its
// own group, and waits for it. That group ends with this process, however it
// ends, so no box outlives the program. When no box was shown, whyNot says
// why in one line where there is a reason to tell.
bool RunInBoxProcess(const char* caption, const char* text, std::string& whyNot);

// Whether the command line is that of the box child RunInBoxProcess starts,
// and then, in that process, the box itself; it never returns.
bool IsBoxRole(int argc, char** argv);
[[noreturn]] void BeTheBox(char** argv);

// Writes all of text to descriptor, or as much as it takes: a closed or full
// output ends the writing, and no one is told.
void WriteAll(int descriptor, std::string_view text);

// Whether the terminal's status line waits for its newline, which an ending
// signal then writes where the terminal takes it at once; descriptor is a
// non-blocking one of that terminal's (-1 for none).
void MarkStatusLineOpen(bool open, int descriptor);

// In a child of the program's, before it runs anything else: the signal
// dispositions and the OOM score the program was started with.
void RestoreInheritedState();

// The process group that an ending signal takes with the program (0: none).
void MarkBoxGroup(pid_t group);

// The ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) held off while it lives.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked();
  ~EndingSignalsBlocked() { Unblock(); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;
  void Unblock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace velkutra::platform
