// Who gets the closing lines: the journal only where JOURNAL_STREAM names the
// very file on standard error; a terminal without UTF-8 gets ASCII; the
// progress line fits the terminal's width, where the terminal can redraw it.
#include "platform/linux/watch/JobWatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace velkutra::platform {
namespace {

// Checks four plain functions of the job watch against fixed inputs, so no real terminal or
// journal is needed. StreamOf builds the device:inode text from fstat, the form JOURNAL_STREAM
// has, so the matching text comes from the very descriptor that is then tested.
std::string StreamOf(int descriptor) {
  struct stat info {};
  fstat(descriptor, &info);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST(JobWatchTest, JournalStreamMustNameTheFileOnTheDescriptor) {
  // Both files stay open until the end: the inode of a closed temporary file could be given out
  // again, and the two streams might then be equal.
  std::FILE* const file = std::tmpfile();
  std::FILE* const other = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);
  const int descriptor = fileno(file);
  const std::string stream = StreamOf(descriptor);
  EXPECT_TRUE(IsJournalStream(stream.c_str(), descriptor));
  EXPECT_FALSE(IsJournalStream(StreamOf(fileno(other)).c_str(), descriptor)) << "another file";
  const std::string device = stream.substr(0, stream.find(':'));
  // Near misses of a true match. With a stream of 5:12 they include 5:, 5:x, 5:12x, 5:12:1 and
  // -5:12, so both numbers must be there and nothing may stand before, between or after them.
  for (const std::string& text : {std::string(), std::string(":"), device + ":", std::string(":1"), device + ":x",
                                 stream + "x", stream + ":1", " " + stream, "-" + stream}) {
    EXPECT_FALSE(IsJournalStream(text.c_str(), descriptor)) << "'" << text << "'";
  }
  // getenv gives null for a variable that is not set.
  EXPECT_FALSE(IsJournalStream(nullptr, descriptor));
  EXPECT_FALSE(IsJournalStream(stream.c_str(), -1)) << "a closed descriptor";
  std::fclose(other);
  std::fclose(file);
}

TEST(JobWatchTest, AsciiForTerminalsWithoutUtf8) {
  // The arrow becomes two characters and the minus sign U+2212 one, so the ASCII text can be wider
  // than the original.
  EXPECT_EQ(InAscii("free 341 \u2192 1194 MiB (+853), cache \u2212445 MiB; group 2 \u2192 1 MiB (\u22121)"),
            "free 341 -> 1194 MiB (+853), cache -445 MiB; group 2 -> 1 MiB (-1)");
  EXPECT_EQ(InAscii("velkutra: 100% (1 of 1 MiB)"), "velkutra: 100% (1 of 1 MiB)");
}

TEST(JobWatchTest, TheProgressLineFitsTheTerminal) {
  const std::string line = "velkutra: 37% (2273 of 6144 MiB)";  // 32 characters
  struct Case {
    unsigned columns;
    std::string fitted;
  };
  // A text fits only if it is shorter than the width. Without its 10-character prefix the line has
  // 22 characters and needs 23 columns; the bare 37% needs 4, and below that nothing is shown.
  const Case cases[] = {
      {0, line},  // width unknown
      {80, line},
      {33, line},
      {32, "37% (2273 of 6144 MiB)"},  // the last column stays free: no wrap
      {23, "37% (2273 of 6144 MiB)"},
      {22, "37%"},
      {4, "37%"},
      {3, ""},
      {1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FitToWidth(line, c.columns), c.fitted) << c.columns;
}

TEST(JobWatchTest, OnlyATerminalThatCanRedrawALineGetsTheProgressLine) {
  EXPECT_TRUE(CanRedrawLine("xterm-256color"));
  EXPECT_TRUE(CanRedrawLine("linux"));
  EXPECT_TRUE(CanRedrawLine("vt100"));
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* term : {static_cast<const char*>(nullptr), "", "dumb", "unknown"}) {
    EXPECT_FALSE(CanRedrawLine(term)) << (term ? term : "(unset)");
  }
}

}  // namespace
}  // namespace velkutra::platform
