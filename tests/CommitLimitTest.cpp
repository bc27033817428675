// Strict overcommit: the commit headroom read from the kernel's text, and the
// tenth of it a run leaves to everyone else.
#include "platform/linux/memory/CommitLimit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velkutra::platform {
namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(CommitLimitTest, StrictOnlyWhereTheModeIsTwo) {
  EXPECT_TRUE(IsStrictOvercommit("2\n"));
  EXPECT_TRUE(IsStrictOvercommit("2"));
  for (const char* text : {"0\n", "1\n", "", "22\n", "\n", "20"}) EXPECT_FALSE(IsStrictOvercommit(text)) << text;
}

TEST(CommitLimitTest, HeadroomIsTheLimitLessWhatIsCommitted) {
  struct Case {
    const char* meminfo;
    std::optional<std::uint64_t> headroom;
  };
  const Case cases[] = {
      {"MemTotal:       24567896 kB\nCommitLimit:     1000000 kB\nCommitted_AS:     385600 kB\nVmallocTotal: 1 kB\n",
       614400ull * 1024},
      {"Committed_AS:     385600 kB\nCommitLimit:      1000000 kB", 614400ull * 1024},  // any order, no last newline
      {"CommitLimit:      1000000 kB\nCommitted_AS:    1200000 kB\n", 0},  // more committed than the limit now allows
      {"CommitLimit:      1000000 kB\n", std::nullopt},
      {"CommitLimit:      lots kB\nCommitted_AS:     385600 kB\n", std::nullopt},
      {"CommitLimit 1000000 kB\nCommitted_AS 385600 kB\n", std::nullopt},  // not the kernel's keys
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CommitHeadroom(c.meminfo), c.headroom) << c.meminfo;
}

TEST(CommitLimitTest, TheRunLeavesATenthOfTheHeadroomItBeganWith) {
  struct Case {
    std::uint64_t now, atStart;
    std::int64_t blocks;
  };
  const Case cases[] = {
      {600 * kMiB, 600 * kMiB, 540},  // the first look
      {61 * kMiB, 600 * kMiB, 1},     // the last block above the reserve
      {60 * kMiB, 600 * kMiB, 0},     // the reserve itself
      {0, 600 * kMiB, 0},
      {0, 0, 0},
      {700 * kMiB, 600 * kMiB, 640},  // someone gave memory back: the reserve stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlocksAboveCommitReserve(c.now, c.atStart, kMiB), c.blocks) << c.now << " of " << c.atStart;
  }
}

}  // namespace
}  // namespace velkutra::platform
