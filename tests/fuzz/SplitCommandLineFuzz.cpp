// The Windows command-line split: no argument keeps a quote, and the
// arguments written back as a command line, quoted where they must be,
// split into the same arguments again.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "core/SysUtils.h"

namespace velkutra::fuzz {
namespace {

bool HasBlank(const std::string& argument) {
  for (const char c : argument) {
    if (static_cast<unsigned char>(c) <= ' ') return true;
  }
  return false;
}

// The arguments as one line; quoteAll quotes even those that need no quotes.
// An empty argument can only be the last one: a quote left open at the end.
std::string Join(const std::vector<std::string>& arguments, bool quoteAll) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i > 0) line += ' ';
    if (argument.empty()) {
      Check(i + 1 == arguments.size(), "only the last argument can be empty");
      line += '"';
    } else if (quoteAll || HasBlank(argument)) {
      line += '"' + argument + '"';
    } else {
      line += argument;
    }
  }
  return line;
}

std::string Show(const std::vector<std::string>& arguments) {
  std::string shown;
  for (const std::string& argument : arguments) shown += "[" + argument + "]";
  return shown;
}

}  // namespace
}  // namespace velkutra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkutra::fuzz;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> arguments = velkutra::SplitCommandLine(line);
  const bool quoteKept = std::any_of(arguments.begin(), arguments.end(),
                                    [](const std::string& argument) { return argument.find('"') != std::string::npos; });
  if (quoteKept) Fail("quotes are dropped", Show(arguments));
  for (const bool quoteAll : {false, true}) {
    const std::string joined = Join(arguments, quoteAll);
    const std::vector<std::string> again = velkutra::SplitCommandLine(joined);
    if (again != arguments) {
      Fail("split, rejoined and split again gives the same arguments",
           Show(arguments) + " rejoined as '" + joined + "' gave " + Show(again));
    }
  }
  return 0;
}
