// The Linux program's options. They may stand anywhere among the arguments,
// as in any GNU command, so that both `velkutra --no-huge-pages 30` (a unit's
// ExecStart=) and `velkutra 30 --no-huge-pages` (typed) do what they say;
// `--` ends them. An argument that begins with '-' and is neither an option
// nor a number the strict conversion takes (-20 still is a percentage) is a
// usage error, so that no typo starts a run. What is left goes to the core:
// its first item is the percentage, and the rest is ignored, as on Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace velkutra::platform {

struct Options {
  enum class Answer {
    Run,            // the work goes on
    Help,           // --help: the usage text instead
    Version,        // --version: the version instead
    UnknownOption,  // a usage error: `unknown` names the argument
  };
  Answer answer = Answer::Run;
  std::string unknown;
  bool noHugePages = false;
  std::vector<std::string> arguments;  // the core's: the percentage first
};

// The options among arguments (without the program's name), read from the
// left; the first that answers instead of the work (help, version, an
// unknown one) decides, and what follows it is not read.
Options ReadOptions(const std::vector<std::string>& arguments, const IsNumber& isNumber);

}  // namespace velkutra::platform
