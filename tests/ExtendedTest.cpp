// The exact extended arithmetic, checked exhaustively against the closed form
// of the progress values and, where the build has one, the x87 unit itself.
#include "core/Extended.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Main.h"
#include "qzMaxMems.h"

namespace velkutra {
namespace {

// True where long double is the x87 type and its precision control is at 64 bits.
bool HasFullX87() {
  if (std::numeric_limits<long double>::digits != 64) return false;
  volatile long double one = 1.0L;
  volatile long double tiny = std::ldexp(1.0L, -60);
  return (one + tiny) - one != 0.0L;  // 53-bit precision would lose the tiny part
}

TEST(ExtendedTest, ProgressMatchesTheClosedFormForEveryRun) {
  // 100 k / 2L to the nearest integer, ties to even, except where the rounded
  // quotient falls just below a half: only L = 100 j, k = 59 j, giving 29.
  int dips = 0;
  for (std::int64_t blocks = 1; blocks <= 1024; ++blocks) {
    const std::int64_t steps = 2 * blocks;
    for (std::int64_t k = 1; k <= steps; ++k) {
      const std::int64_t twice = 200 * k / steps;  // floor(2 * 100k / 2L)
      const bool exactHalf = (200 * k) % steps == 0 && twice % 2 == 1;
      std::int64_t expected = (100 * k + blocks) / steps;  // nearest, halves up
      if (exactHalf && expected % 2 == 1) --expected;      // halves to even
      if (blocks % 100 == 0 && k == 59 * (blocks / 100)) {
        expected = 29;
        ++dips;
      }
      const std::int64_t actual = ProgressValue(k, steps);
      if (actual != expected) {
        ADD_FAILURE() << "k " << k << " of L " << blocks << ": " << actual << " != " << expected;
        return;
      }
    }
  }
  EXPECT_EQ(dips, 10);
}

TEST(ExtendedTest, ProgressMatchesX87) {
  if (!HasFullX87()) GTEST_SKIP() << "no 64-bit-significand long double here";
  for (std::int64_t blocks = 1; blocks <= 1024; ++blocks) {
    const std::int64_t steps = 2 * blocks;
    for (std::int64_t k = 1; k <= steps; ++k) {
      const volatile long double quotient = static_cast<long double>(k) / static_cast<long double>(steps);
      const volatile long double product = quotient * 100.0L;
      const auto expected = static_cast<std::int64_t>(std::nearbyint(product));
      if (ProgressValue(k, steps) != expected) {
        ADD_FAILURE() << "k " << k << " of L " << blocks;
        return;
      }
    }
  }
}

long double X87Megabytes(std::int32_t percent, std::int32_t totalMB) {
  const volatile long double quotient = static_cast<long double>(percent) / 100.0L;
  const volatile long double product = quotient * static_cast<long double>(totalMB);
  return std::trunc(product);
}

TEST(ExtendedTest, MegabytesMatchX87OverAWideRange) {
  if (!HasFullX87()) GTEST_SKIP() << "no 64-bit-significand long double here";
  // Every size to 32 GiB, then a sparse walk up to the largest 32-bit count.
  const auto check = [](std::int32_t totalMB) {
    for (std::int32_t percent = 1; percent <= 100; ++percent) {
      const auto expected = static_cast<std::int32_t>(X87Megabytes(percent, totalMB));
      if (MegabytesToChurn(std::int64_t{totalMB} << 20, percent) != expected) {
        ADD_FAILURE() << percent << "% of " << totalMB << " MiB";
        return false;
      }
    }
    return true;
  };
  for (std::int32_t totalMB = 0; totalMB <= 32768; ++totalMB) {
    if (!check(totalMB)) return;
  }
  for (std::int64_t totalMB = 65537; totalMB <= INT32_MAX; totalMB += totalMB / 997 + 1) {
    if (!check(static_cast<std::int32_t>(totalMB))) return;
  }
  EXPECT_TRUE(check(INT32_MAX));
}

TEST(ExtendedTest, RoundingEdges) {
  // 1/3 and 2/3 need the sticky bit; 1/2 and 3/2 are exact ties.
  EXPECT_EQ(RoundHalfEven(Divide(1, 2)), 0);
  EXPECT_EQ(RoundHalfEven(Divide(3, 2)), 2);
  EXPECT_EQ(RoundHalfEven(Divide(5, 2)), 2);
  EXPECT_EQ(RoundHalfEven(Divide(-5, 2)), -2);
  EXPECT_EQ(RoundHalfEven(Divide(2, 3)), 1);
  EXPECT_EQ(Trunc(Divide(-7, 2)), -3);
  EXPECT_EQ(Trunc(Divide(INT64_MAX, 1)), INT64_MAX);  // 63 bits: exact
  EXPECT_EQ(Trunc(ToExtended(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(Trunc(Multiply(ToExtended(3), -5)), -15);
  const Extended almostTwo = Divide(INT64_MAX, INT64_MAX / 2 + 1);  // 2 - 2^-62, exactly
  EXPECT_EQ(RoundHalfEven(almostTwo), 2);
  EXPECT_EQ(Trunc(almostTwo), 1);
  // 53 % of 100: the quotient 0.53 rounds below the exact value.
  EXPECT_EQ(Trunc(Multiply(Divide(53, 100), 100)), 52);
}

}  // namespace
}  // namespace velkutra
