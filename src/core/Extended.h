// Exact emulation of the few x87 extended-precision (64-bit significand)
// operations the program relies on, in integer arithmetic, so that results are
// the same on every compiler and CPU: where long double is only 64 bits wide,
// and where a 32-bit Windows run-time has set the x87 precision to 53 bits.
#pragma once

#include <cstdint>

namespace velkutra {

// A finite extended value: (-1)^negative * significand * 2^exponent, with the
// significand's top bit set (or the whole value zero).
struct Extended {
  bool negative = false;
  std::uint64_t significand = 0;
  int exponent = 0;
};

// Exact conversion of an integer (every 64-bit integer fits a 64-bit significand).
Extended ToExtended(std::int64_t value);

// numerator / denominator, rounded to 64 bits, nearest, ties to even.
// The denominator must not be zero.
Extended Divide(std::int64_t numerator, std::int64_t denominator);

// value * factor, rounded to 64 bits, nearest, ties to even.
Extended Multiply(const Extended& value, std::int64_t factor);

// Integer conversions of the x87 unit: truncation toward zero, and rounding to
// the nearest integer with ties to even (the default rounding mode).
// Both assume the result fits a signed 64-bit integer.
std::int64_t Trunc(const Extended& value);
std::int64_t RoundHalfEven(const Extended& value);

}  // namespace velkutra
