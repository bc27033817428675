#include "Extended.h"

namespace velkutra {
namespace {

std::uint64_t Magnitude(std::int64_t value) {
  // Negating in unsigned arithmetic is well defined also for INT64_MIN.
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

int BitLength(std::uint64_t value) {
  int length = 0;
  while (value != 0) {
    ++length;
    value >>= 1;
  }
  return length;
}

// A 128-bit unsigned magnitude, enough for a 64-bit significand times a 64-bit factor.
// Written out because 32-bit targets have no 128-bit integer type.
struct U128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};

U128 MultiplyWide(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
  const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  U128 result;
  result.low = (middle << 32) | (p00 & 0xFFFFFFFFu);
  result.high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
  return result;
}

// Rounds a 64-bit significand with its next lower bit (guard) and whether any
// bit below that is set (sticky) to nearest, ties to even.
Extended RoundToSignificand(bool negative, std::uint64_t significand, int exponent, bool guard,
                            bool sticky) {
  if (guard && (sticky || (significand & 1u) != 0)) {
    ++significand;
    if (significand == 0) {  // carried out of the top bit: 2^64 = 2^63 * 2
      significand = std::uint64_t{1} << 63;
      ++exponent;
    }
  }
  return Extended{negative, significand, exponent};
}

}  // namespace

Extended ToExtended(std::int64_t value) {
  std::uint64_t magnitude = Magnitude(value);
  if (magnitude == 0) return Extended{};
  const int shift = 64 - BitLength(magnitude);
  return Extended{value < 0, magnitude << shift, -shift};
}

Extended Divide(std::int64_t numerator, std::int64_t denominator) {
  const std::uint64_t n = Magnitude(numerator);
  const std::uint64_t d = Magnitude(denominator);
  if (n == 0) return Extended{};
  const bool negative = (numerator < 0) != (denominator < 0);
  // Long division, one quotient bit at a time, until the quotient has 64
  // significant bits; then one guard bit and the remainder as sticky bit.
  std::uint64_t quotient = n / d;
  std::uint64_t remainder = n % d;
  int fractionBits = 0;
  const auto nextBit = [&]() {
    // remainder < d; doubling it may need one bit beyond 64, so compare first.
    const bool bit = remainder >= d - remainder;
    remainder = bit ? remainder - (d - remainder) : remainder * 2;
    return bit;
  };
  while ((quotient >> 63) == 0) {
    quotient = (quotient << 1) | (nextBit() ? 1u : 0u);
    ++fractionBits;
  }
  const bool guard = nextBit();
  const bool sticky = remainder != 0;
  return RoundToSignificand(negative, quotient, -fractionBits, guard, sticky);
}

Extended Multiply(const Extended& value, std::int64_t factor) {
  const std::uint64_t f = Magnitude(factor);
  if (value.significand == 0 || f == 0) return Extended{};
  const bool negative = value.negative != (factor < 0);
  const U128 product = MultiplyWide(value.significand, f);
  if (product.high == 0) {
    // value.significand has its top bit set, so this happens only for f == 1.
    return Extended{negative, product.low, value.exponent};
  }
  // Keep the top 64 of the product's bits; shift is at most 64.
  const int shift = BitLength(product.high);
  const std::uint64_t significand =
      shift == 64 ? product.high : (product.high << (64 - shift)) | (product.low >> shift);
  const std::uint64_t dropped =
      shift == 64 ? product.low : product.low & ((std::uint64_t{1} << shift) - 1);
  const bool guard = ((dropped >> (shift - 1)) & 1u) != 0;
  const bool sticky = (dropped & ((std::uint64_t{1} << (shift - 1)) - 1)) != 0;
  return RoundToSignificand(negative, significand, value.exponent + shift, guard, sticky);
}

namespace {

// The integer part of |value| and what is left below it, as a fraction of 2^64.
struct Split {
  std::uint64_t integer = 0;
  std::uint64_t fraction = 0;  // fraction / 2^64
  bool fractionSticky = false;  // bits below even that
};

Split SplitMagnitude(const Extended& value) {
  Split split;
  if (value.significand == 0) return split;
  if (value.exponent >= 0) {
    split.integer = value.significand << value.exponent;  // caller's range guarantees no overflow
    return split;
  }
  const int shift = -value.exponent;
  if (shift < 64) {
    split.integer = value.significand >> shift;
    split.fraction = value.significand << (64 - shift);
  } else if (shift < 128) {
    split.fraction = value.significand >> (shift - 64);
    split.fractionSticky = shift > 64 && (value.significand << (128 - shift)) != 0;
  } else {
    split.fractionSticky = true;
  }
  return split;
}

std::int64_t WithSign(bool negative, std::uint64_t magnitude) {
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t Trunc(const Extended& value) {
  return WithSign(value.negative, SplitMagnitude(value).integer);
}

std::int64_t RoundHalfEven(const Extended& value) {
  const Split split = SplitMagnitude(value);
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  std::uint64_t integer = split.integer;
  const bool above = split.fraction > kHalf || (split.fraction == kHalf && split.fractionSticky);
  const bool tie = split.fraction == kHalf && !split.fractionSticky;
  if (above || (tie && (integer & 1u) != 0)) ++integer;
  return WithSign(value.negative, integer);
}

}  // namespace velkutra
