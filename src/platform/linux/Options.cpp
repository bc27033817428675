// Linux: the command line's options, read off before the core sees the
// arguments, and acted on before the program takes its lock or plays a sound.
#include "platform/linux/Options.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Platform.h"
#include "platform/linux/Process.h"

namespace velkutra::platform {
namespace {

// ReadOptions has its own list of the option names, so an option added or renamed there needs the
// same change in this text.
constexpr std::string_view kUsage =
    "Usage: velkutra [OPTION]... [PERCENT]\n"
    "Put physical memory under pressure, once: commit PERCENT % (1 to 100, 50 by\n"
    "default) of the memory the process can have in blocks of 1 MiB, at most\n"
    "1024 MiB at a time, write every page, then give it all back. A short sound\n"
    "marks the start and the end; only one instance runs at a time.\n"
    "\n"
    "PERCENT is read as an integer: leading spaces (not tabs), at most one sign,\n"
    "then decimal digits, or a hexadecimal number of up to 32 bits after $, x or\n"
    "0x (0x1e is 30), and nothing after it; the value is clamped to 1..100, so\n"
    "-20 gives 1. Anything else (75%, 2.5, abc, a decimal number beyond the\n"
    "32-bit range) counts as 50. Arguments after PERCENT are ignored.\n"
    "\n"
    "  -h, --help           show this text and exit\n"
    "  -V, --version        show the version and exit\n"
    "      --no-huge-pages  keep the run in 4 KiB pages: no transparent huge\n"
    "                       pages, whatever the system's settings\n"
    "\n"
    "Options may stand before or after PERCENT; '--' ends them. Any other\n"
    "argument that begins with '-' and is not a number is an error (exit status\n"
    "2), and nothing runs.\n"
    "\n"
    "See velkutra(1).\n";

// "-" too, which names no file here and is no number.
bool BeginsAsAnOption(const std::string& argument) { return !argument.empty() && argument[0] == '-'; }

// What the options SystemCommandLine read ask for, until ActOnOptions acts.
Options& ReadFromTheCommandLine() {
  // Built on the first call and shared by SystemCommandLine, which fills it, and ActOnOptions,
  // which reads it. Until it is filled the answer is Run and noHugePages is false, so acting on it
  // too early does nothing.
  static Options options;
  return options;
}

// Off for the process, and for good: no fault, collapse or khugepaged scan
// makes a huge page of its memory, whatever the run asks for.
std::optional<int> KeepOffHugePages() {
  if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0) return std::nullopt;
  // Built before WriteAll runs, since a write in there can change errno.
  const std::string message = std::string("velkutra: --no-huge-pages: huge pages could not be switched off (prctl: ") +
                              std::strerror(errno) + ")\n";
  WriteAll(STDERR_FILENO, message);
  return 1;
}

}  // namespace

Options ReadOptions(const std::vector<std::string>& arguments, const IsNumber& isNumber) {
  Options options;
  bool optionsEnded = false;
  for (const std::string& argument : arguments) {
    // The number test comes before the option names, so -20 is passed on as an argument while
    // --typo ends up as the unknown option. After '--' everything is passed on, even --help or a
    // second '--'.
    if (optionsEnded || !BeginsAsAnOption(argument) || isNumber(argument)) {
      options.arguments.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h") {
      options.answer = Options::Answer::Help;
    } else if (argument == "--version" || argument == "-V") {
      options.answer = Options::Answer::Version;
    } else if (argument == "--no-huge-pages") {
      options.noHugePages = true;
    } else {
      options.answer = Options::Answer::UnknownOption;
      options.unknown = argument;
    }
    // --no-huge-pages leaves the answer at Run, so reading goes on: --no-huge-pages 30 --help 40
    // gives noHugePages, the arguments {30} and Help, and 40 is never read.
    if (options.answer != Options::Answer::Run) break;
  }
  return options;
}

CommandLine SystemCommandLine(int argc, char** argv, const IsNumber& isNumber) {
  Options& options = ReadFromTheCommandLine();
  // Skips the program's name; with argc 0 both ends of the range are argv and the list is empty.
  // An unknown option is only stored here, and ActOnOptions reports it.
  options = ReadOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), isNumber);
  return CommandLine{std::nullopt, options.arguments};
}

// A value is the status to end with: 0 after help or version, 2 for an unknown option, 1 where
// huge pages could not be switched off.
std::optional<int> ActOnOptions() {
  const Options& options = ReadFromTheCommandLine();
  switch (options.answer) {
    case Options::Answer::Help:
      WriteAll(STDOUT_FILENO, kUsage);
      return 0;
    case Options::Answer::Version:
      WriteAll(STDOUT_FILENO, "velkutra " VELKUTRA_VERSION "\n");
      return 0;
    case Options::Answer::UnknownOption:
      WriteAll(STDERR_FILENO, "velkutra: unknown option '" + options.unknown + "'; see 'velkutra --help'\n");
      return 2;
    case Options::Answer::Run:
      break;
  }
  // Reached only when the answer is Run, so --no-huge-pages --help leaves the process's huge-page
  // setting alone.
  if (options.noHugePages) return KeepOffHugePages();
  return std::nullopt;
}

}  // namespace velkutra::platform
