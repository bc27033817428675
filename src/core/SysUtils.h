// The small part of a run-time library the program needs: the strict
// text-to-integer conversion with its exception, and the command-line arguments.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace velkutra {

class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The low 32 bits of value as a signed integer, as storing into a 32-bit integer does.
std::int32_t WrapToInt32(std::int64_t value);

// Strict conversion to a signed 32-bit integer. Accepts leading blanks (spaces
// only), one sign, then either decimal digits in the signed 32-bit range or a
// prefix $, x, X, 0x or 0X with one to eight significant hexadecimal digits (a
// 32-bit pattern, taken as signed; a minus sign negates it with wrap-around).
// Leading zeros are fine; nothing may follow the digits. Throws EConvertError.
std::int32_t StrToInt(std::string_view text);
// Whether StrToInt takes text.
bool IsStrictInteger(std::string_view text);

// Splits a whole command line the way the run-time library always has: every
// character up to the space separates arguments, double quotes group and are
// dropped, and empty "" pairs between arguments are skipped. The first item
// is the program itself. Works on UTF-8, whose multi-byte characters are never
// taken for blanks or quotes.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The program's arguments without its name: those the system split, or the
// whole line split as above.
std::vector<std::string> ProgramArguments(const platform::CommandLine& commandLine);

// The program's arguments without the program name; set once by the main block.
void SetParams(std::vector<std::string> arguments);
// The index-th argument counting from 1, or "" where there is none.
std::string ParamStr(int index);

}  // namespace velkutra
