#include "platform/linux/watch/JobWatch.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/Platform.h"
#include "platform/linux/KernelFiles.h"
#include "platform/linux/memory/LinuxMemory.h"
#include "platform/linux/memory/MemoryReport.h"
#include "platform/linux/Process.h"
#include "platform/linux/watch/TerminalLine.h"

namespace velkutra::platform {
namespace {

bool LocaleIsUtf8() { return LocaleCodeset() == "UTF-8"; }

// Takes the figures at the start and says what changed at the end, and how
// much of what the job's runs held was in huge pages. Figures that cannot be
// read, for want of memory too, are left out of the line.
class Watch : public JobWatch {
 public:
  void JobStarting() override {
    before_ = FiguresUnlessRefused();
    hugeBefore_ = SystemLinuxMemory().HugePageBytes().value_or(0);
    uncountedBefore_ = SystemLinuxMemory().RunsNotCounted();
  }
  void JobEnded(std::int64_t mibChurned, double seconds) override {
    const auto huge = SystemLinuxMemory().HugePageBytes();
    std::optional<std::int64_t> hugeMiB;
    if (huge) hugeMiB = static_cast<std::int64_t>((*huge - hugeBefore_) / 1048576);
    // A run whose huge pages could not be counted leaves the job's sum short: none is said, and why.
    if (SystemLinuxMemory().RunsNotCounted() != uncountedBefore_) {
      hugeMiB.reset();
      try {
        Say("velkutra: the huge pages are not counted: " + SystemLinuxMemory().WhyNotCounted());
      } catch (const std::bad_alloc&) {
      }
    }
    try {
      Say(ReportLine(before_, FiguresUnlessRefused(), mibChurned, seconds, hugeMiB));
    } catch (const std::bad_alloc&) {
      Say(ReportLine({}, {}, mibChurned, seconds, hugeMiB));  // the shortest line, with what the run knows itself
    }
  }

 private:
  static MemoryFigures FiguresUnlessRefused() {
    try {
      return ReadMemoryFigures();
    } catch (const std::bad_alloc&) {
      return {};
    }
  }

  MemoryFigures before_;
  int uncountedBefore_ = 0;
  std::uint64_t hugeBefore_ = 0;
};

// The terminal on standard error. Only the foreground job draws its line:
// a background job's carriage returns would wipe what the user is typing.
// SIGTTOU is held off while writing, so the job is never stopped for it
// even where the job is moved to the background between look and write;
// lines of their own are written from the background only where the
// terminal lets background jobs write (TOSTOP off).
class TerminalWatch final : public Watch {
 public:
  // Never waits for the terminal (see TerminalLine): the run holds memory.
  void ShowProgress(const std::string& text) override {
    static const bool redraws = CanRedrawLine(std::getenv("TERM"));
    const int terminal = NonBlockingTerminal();
    if (!redraws || terminal < 0 || !InForeground()) return;
    const std::string fitted = FitToWidth(text, Columns());
    if (fitted.empty() && !open_) return;
    WithTtouHeld([&] { line_.Redraw(terminal, fitted); });
    open_ = true;
    MarkStatusLineOpen(true, terminal);
  }
  // After the run: its last state is drawn whole, however long it takes.
  void EndProgress() override {
    if (!open_) return;
    if (InForeground()) WithTtouHeld([&] { line_.Finish(STDERR_FILENO); });
    if (MayWriteLines()) Write("\n");
    open_ = false;
    MarkStatusLineOpen(false, -1);
  }
  void Say(const std::string& line) override {
    EndProgress();
    static const bool utf8 = LocaleIsUtf8();
    if (MayWriteLines()) Write((utf8 ? line : InAscii(line)) + "\n");
  }

 private:
  // The terminal opened anew, so that its own flags are its own: a write
  // that would wait fails instead, and the shell's descriptor is untouched.
  static int NonBlockingTerminal() {
    static const int terminal = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return terminal;
  }
  static unsigned Columns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  static bool InForeground() { return tcgetpgrp(STDERR_FILENO) == getpgrp(); }
  static bool MayWriteLines() {
    termios settings{};
    return InForeground() || (tcgetattr(STDERR_FILENO, &settings) == 0 && (settings.c_lflag & TOSTOP) == 0);
  }
  template <typename Writing>
  static void WithTtouHeld(const Writing& writing) {
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    writing();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  static void Write(const std::string& text) {
    WithTtouHeld([&] { WriteAll(STDERR_FILENO, text); });
  }

  TerminalLine line_;
  bool open_ = false;
};

// The systemd journal on standard error: lines only, each with the
// journal's priority prefix (<6>, informational). The journal names the
// program itself, so the line does not.
class JournalWatch final : public Watch {
 public:
  void ShowProgress(const std::string&) override {}
  void EndProgress() override {}
  void Say(const std::string& line) override {
    constexpr std::string_view kName = "velkutra: ";
    std::string_view text = line;
    if (text.starts_with(kName)) text.remove_prefix(kName.size());
    WriteAll(STDERR_FILENO, "<6>" + std::string(text) + "\n");
  }
};

}  // namespace

std::string LocaleCodeset() {
  const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return {};
  std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return codeset;
}

// "DEVICE:INODE", both decimal digits only.
bool IsJournalStream(const char* journalStream, int descriptor) {
  if (journalStream == nullptr) return false;
  const std::string_view text = journalStream;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto device = ParseNumber(text.substr(0, colon));
  const auto inode = ParseNumber(text.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat info {};
  return fstat(descriptor, &info) == 0 && info.st_dev == *device && info.st_ino == *inode;
}

std::string InAscii(std::string line) {
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"\u2192", "->"}, {"\u2212", "-"}}) {
    for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
      line.replace(at, from.size(), to);
    }
  }
  return line;
}

std::string FitToWidth(const std::string& progress, unsigned columns) {
  if (columns == 0 || progress.size() < columns) return progress;
  std::string_view text = progress;
  if (const std::size_t name = text.find(": "); name != std::string_view::npos) text.remove_prefix(name + 2);
  if (text.size() < columns) return std::string(text);
  text = text.substr(0, text.find(' '));
  return text.size() < columns ? std::string(text) : std::string();
}

bool CanRedrawLine(const char* term) {
  if (term == nullptr) return false;
  const std::string_view name = term;
  return !name.empty() && name != "dumb" && name != "unknown";
}

JobWatch* WatchForTheJob() {
  if (isatty(STDERR_FILENO) == 1) {
    static TerminalWatch terminal;
    return &terminal;
  }
  if (IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) {
    static JournalWatch journal;
    return &journal;
  }
  return nullptr;
}

}  // namespace velkutra::platform
