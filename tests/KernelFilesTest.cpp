// The kernel's files read line by line through a fixed buffer, as a run reads
// them while it holds its blocks.
#include "platform/linux/KernelFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeRoot.h"

namespace velkutra::platform {
namespace {

using velkutra::testing::FakeRoot;

std::vector<std::string> LinesOf(const std::string& path, bool* failed = nullptr) {
  FileLines lines(path.c_str());
  std::vector<std::string> seen;
  while (const auto line = lines.Next()) seen.emplace_back(*line);
  if (failed != nullptr) *failed = lines.Failed();
  return seen;
}

TEST(FileLinesTest, LinesAcrossTheBufferAndOneTooLongForIt) {
  const std::string across(8000, 'a');      // with the lines before it, ends beyond the first buffer's worth
  const std::string tooLong(20000, 'b');    // more than a buffer: its start comes, the rest is dropped
  FakeRoot root;
  root.Write("/text", "one\n\n" + across + "\n" + tooLong + "\nafter\nlast without newline");
  const std::vector<std::string> lines = LinesOf(root.Path() + "/text");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], across);
  EXPECT_EQ(lines[3], tooLong.substr(0, lines[3].size()));
  EXPECT_GE(lines[3].size(), 4096u);
  EXPECT_EQ(lines[4], "after");
  EXPECT_EQ(lines[5], "last without newline");
}

TEST(FileLinesTest, NothingFromAMissingFileOrAFolder) {
  FakeRoot root;
  EXPECT_TRUE(LinesOf(root.Path() + "/missing").empty());
  bool failed = false;
  EXPECT_TRUE(LinesOf(root.Path(), &failed).empty());
  EXPECT_TRUE(failed) << "a read that fails is not the end of a file";
}

TEST(FileLinesTest, TakeWordSkipsRunsOfSpaces) {
  std::string_view text = "  AnonHugePages:    2048 kB ";
  EXPECT_EQ(TakeWord(text), "AnonHugePages:");
  EXPECT_EQ(TakeWord(text), "2048");
  EXPECT_EQ(TakeWord(text), "kB");
  EXPECT_EQ(TakeWord(text), "");
  EXPECT_EQ(TakeWord(text), "");
}

}  // namespace
}  // namespace velkutra::platform
