// The run-time library pieces: the strict integer conversion, one row per rule, and the command line.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/SysUtils.h"

namespace velkutra {
namespace {

std::optional<std::int32_t> Convert(const std::string& text) {
  try {
    return StrToInt(text);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

TEST(StrToIntTest, AcceptsAndRejectsByTheRules) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;  // nullopt: EConvertError
  };
  const Case cases[] = {
      // decimal, signs, leading blanks and zeros
      {"0", 0}, {"42", 42}, {"+42", 42}, {"-42", -42}, {"   7", 7}, {"0000000000000000012", 12},
      {"-0", 0}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      // out of the signed 32-bit range
      {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
      // hexadecimal prefixes, either case of digits
      {"$1E", 30}, {"$1e", 30}, {"x1E", 30}, {"X1E", 30}, {"0x64", 100}, {"0X64", 100}, {"-$1E", -30},
      {"  +0x10", 16}, {"$7FFFFFFF", INT32_MAX}, {"$80000000", INT32_MIN}, {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1}, {"-$80000000", INT32_MIN}, {"$000000000001", 1}, {"0x0", 0},
      {"$100000000", std::nullopt}, {"$123456789", std::nullopt},
      // nothing before, between or after that is not allowed
      {"", std::nullopt}, {" ", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
      {"$", std::nullopt}, {"0x", std::nullopt}, {"x", std::nullopt}, {"-0x", std::nullopt},
      {"42 ", std::nullopt}, {"\t42", std::nullopt}, {"75%", std::nullopt}, {"4 2", std::nullopt},
      {"--4", std::nullopt}, {"+-4", std::nullopt}, {"- 4", std::nullopt}, {"$G", std::nullopt},
      {"1e3", std::nullopt}, {"00x10", std::nullopt}, {"0x$10", std::nullopt}, {"abc", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.text), c.value) << "'" << c.text << "'";
}

TEST(StrToIntTest, NulInsideTheTextIsRejected) {
  EXPECT_EQ(Convert(std::string("12\0" "3", 4)), std::nullopt);
}

TEST(ParamStrTest, CountsFromOneAndIsEmptyBeyondTheEnd) {
  SetParams({"first", "second"});
  EXPECT_EQ(ParamStr(1), "first");
  EXPECT_EQ(ParamStr(2), "second");
  EXPECT_EQ(ParamStr(3), "");
  EXPECT_EQ(ParamStr(-1), "");
  SetParams({});
  EXPECT_EQ(ParamStr(1), "");
}

TEST(SplitCommandLineTest, BlanksQuotesAndEmptyPairs) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args arguments;
  };
  const Case cases[] = {
      {"Velkutra.exe", {"Velkutra.exe"}},
      {"Velkutra.exe 30", {"Velkutra.exe", "30"}},
      {"  Velkutra.exe\t 30   40 ", {"Velkutra.exe", "30", "40"}},
      {"\"C:\\Program Files\\Velkutra.exe\" 30", {"C:\\Program Files\\Velkutra.exe", "30"}},
      {"a \"\" 30", {"a", "30"}},           // an empty pair between arguments is skipped
      {"a \"3\"0", {"a", "30"}},            // quotes group and are dropped
      {"a \"75 %\"", {"a", "75 %"}},
      {"a \"unclosed 5", {"a", "unclosed 5"}},
      {"a \xEF\xBC\x91\xEF\xBC\x90", {"a", "\xEF\xBC\x91\xEF\xBC\x90"}},  // full-width digits stay as they are
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << c.line;
}

TEST(ProgramArgumentsTest, AWholeLineLosesTheProgramAndASplitOneIsKept) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(ProgramArguments({"\"C:\\Program Files\\Velkutra.exe\" 30 \"a b\"", {}}), (Args{"30", "a b"}));
  EXPECT_EQ(ProgramArguments({"Velkutra.exe", {}}), Args{});
  EXPECT_EQ(ProgramArguments({"", {}}), Args{});
  // The system's own split is taken as it is: no quote or blank is looked at again.
  EXPECT_EQ(ProgramArguments({std::nullopt, {"\"30\"", "a b"}}), (Args{"\"30\"", "a b"}));
  EXPECT_EQ(ProgramArguments({std::nullopt, {}}), Args{});
}

}  // namespace
}  // namespace velkutra
