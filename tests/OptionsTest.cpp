// The Linux program's options: what is an option, where it may stand, and
// what is handed to the core, read with the core's own reading of a number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/SysUtils.h"
#include "platform/linux/Options.h"

namespace velkutra::platform {
namespace {

using Answer = Options::Answer;
using Arguments = std::vector<std::string>;

TEST(OptionsTest, TellsOptionsFromThePercentageAndTyposFromBoth) {
  struct Case {
    Arguments given;
    Answer answer;
    Arguments handedOn;  // to the core, where the work goes on
    bool noHugePages = false;
  };
  const Case cases[] = {
      {{}, Answer::Run, {}},
      {{"30"}, Answer::Run, {"30"}},
      // numbers the strict conversion takes stay percentages, and clamp to 1
      {{"-20"}, Answer::Run, {"-20"}},
      {{"-$14"}, Answer::Run, {"-$14"}},
      {{"-0x1"}, Answer::Run, {"-0x1"}},
      // words that are no numbers still count as 50, as they always did
      {{"abc"}, Answer::Run, {"abc"}},
      {{"75%"}, Answer::Run, {"75%"}},
      {{""}, Answer::Run, {""}},
      {{" -20"}, Answer::Run, {" -20"}},  // a leading space: no option, a number
      // typos of options, and what only looks like a number, start nothing
      {{"--hlep", "1"}, Answer::UnknownOption, {}},
      {{"-x"}, Answer::UnknownOption, {}},
      {{"-"}, Answer::UnknownOption, {}},
      {{"-20abc"}, Answer::UnknownOption, {}},
      {{"-99999999999"}, Answer::UnknownOption, {}},  // beyond 32 bits: no number
      {{"--help=all"}, Answer::UnknownOption, {}},
      {{"--no-huge-pages=1"}, Answer::UnknownOption, {}},
      {{"--no-huge"}, Answer::UnknownOption, {}},  // no abbreviations
      {{"-hV"}, Answer::UnknownOption, {}},        // nor clusters
      // options anywhere, before or after the percentage
      {{"--no-huge-pages", "30"}, Answer::Run, {"30"}, true},
      {{"30", "--no-huge-pages"}, Answer::Run, {"30"}, true},
      {{"30", "--hlep"}, Answer::UnknownOption, {}},
      {{"30", "--help"}, Answer::Help, {}},
      // further arguments go to the core, which ignores them
      {{"1", "extra", "-5"}, Answer::Run, {"1", "extra", "-5"}},
      // -- ends the options: what follows is handed on as it is
      {{"--"}, Answer::Run, {}},
      {{"--", "-20"}, Answer::Run, {"-20"}},
      {{"--", "--hlep"}, Answer::Run, {"--hlep"}},
      {{"--no-huge-pages", "--", "-x", "--"}, Answer::Run, {"-x", "--"}, true},
      // the first option that answers decides
      {{"-h"}, Answer::Help, {}},
      {{"--help"}, Answer::Help, {}},
      {{"-V"}, Answer::Version, {}},
      {{"--version", "--help"}, Answer::Version, {}},
      {{"--help", "--hlep"}, Answer::Help, {}},
      {{"--hlep", "--help"}, Answer::UnknownOption, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.given) shown += "'" + argument + "' ";
    SCOPED_TRACE(shown);
    const Options options = ReadOptions(c.given, IsStrictInteger);
    EXPECT_EQ(options.answer, c.answer);
    if (c.answer == Answer::Run) {
      EXPECT_EQ(options.arguments, c.handedOn);
      EXPECT_EQ(options.noHugePages, c.noHugePages);
    }
  }
}

TEST(OptionsTest, AnUnknownOptionIsNamedAsGiven) {
  EXPECT_EQ(ReadOptions({"30", "--no-huge-pages", "-x", "--hlep"}, IsStrictInteger).unknown, "-x");
  EXPECT_EQ(ReadOptions({"-"}, IsStrictInteger).unknown, "-");
}

}  // namespace
}  // namespace velkutra::platform
