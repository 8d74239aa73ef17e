#include "analysis/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

// The fast path scales |v| by a power of ten into [10^5, 10^6) in double
// arithmetic and rounds the result to the six significant digits, leaving
// to to_chars every case where the scaling error could change the text.
//
// Error bound. The decimal exponent x comes from the binary exponent and a
// comparison of |v| with the double nearest 10^(x+1), so it may be one off
// when |v| is that close to a power of ten. Then y = |v| × p, with p the
// double nearest 10^s, s = 5 - x: p = 10^s (1 + a) and the product rounds
// once, so y = Y (1 + a)(1 + b) with Y = |v| × 10^s exactly and |a|, |b| <=
// 2^-53. y is used only when it lies in [10^5, 10^6); then Y < 10^6 (1 +
// 2^-51) and |y - Y| <= 2^-51 Y < 5e-10 = d. The six digits are those of y
// rounded to an integer, kept only when the fraction of y is farther than
// kMargin (2^-24, about 6e-8, over a hundred times d) from one half, so Y
// rounds to the same integer as y. If Y lies in [10^5, 10^6) too, x is its
// exponent and the text is Y's. If not, Y lies within d of 10^5 or 10^6,
// so its six digits are 100000 at the exponent of the power of ten just
// above it, and so are the ones taken from y: y < 10^5 + d rounds to 100000
// at x, y > 10^6 - d rounds to 10^6, which carries to 100000 at x + 1.
// Everything else goes to to_chars: a fraction near one half (exact ties
// included), y outside [10^5, 10^6), infinities, NaNs, subnormals, and
// magnitudes beyond the table, below about 1e-45 or from about 1e50 on.

namespace {

// Magnitudes are scaled by 10^s for s in [kMinScale, kMaxScale] only.
constexpr int kMinScale = -50;
constexpr int kMaxScale = 50;

// 10^s at index s - kMinScale, each the double nearest it.
constexpr double kPow10[kMaxScale - kMinScale + 1] = {
    1e-50, 1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43, 1e-42, 1e-41, 1e-40,
    1e-39, 1e-38, 1e-37, 1e-36, 1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29,
    1e-28, 1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19, 1e-18,
    1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9,  1e-8,  1e-7,
    1e-6,  1e-5,  1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,   1e3,   1e4,
    1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,  1e15,
    1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,
    1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,
    1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,
    1e49,  1e50};

// How close to one half the fraction of a scaled magnitude may come before
// to_chars decides the rounding.
constexpr double kMargin = 0x1p-24;

// "00", "01", ..., "99".
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes `v` the slow way, through the function whose text is the contract.
char* appendByToChars(char* at, double v) {
  return std::to_chars(at, at + kGeneral6Max, v, std::chars_format::general, 6)
      .ptr;
}

// Writes the number digits × 10^(x-5), digits in [100000, 999999] and x in
// [-99, 99], in %g's layout. Whole blocks of digits are written and the end
// then placed after the last one kept, so characters past the end may be
// overwritten too, all within kGeneral6Max of `at`.
char* writeGeneral(char* at, bool negative, uint32_t digits, int x) {
  char text[6];
  std::memcpy(text, &kPairs[2 * (digits / 10000)], 2);
  std::memcpy(text + 2, &kPairs[2 * (digits / 100 % 100)], 2);
  std::memcpy(text + 4, &kPairs[2 * (digits % 100)], 2);
  int count = 6;  // the digits up to the last nonzero one (text[0] is not 0)
  while (text[count - 1] == '0') --count;

  *at = '-';  // kept by a negative number only
  at += negative ? 1 : 0;
  if (x < -4 || x >= 6) {  // d.ddddde+xx
    at[0] = text[0];
    at[1] = '.';
    std::memcpy(at + 2, text + 1, 5);
    at += count > 1 ? count + 1 : 1;
    *at++ = 'e';
    *at++ = x < 0 ? '-' : '+';
    std::memcpy(at, &kPairs[2 * (x < 0 ? -x : x)], 2);  // |x| <= 51 here
    return at + 2;
  }
  if (x >= 0) {  // the x + 1 integer digits, zeros included, then the rest
    for (int i = 0; i < 6; ++i) at[i <= x ? i : i + 1] = text[i];
    at[x + 1] = '.';
    return at + (count > x + 1 ? count + 1 : x + 1);
  }
  std::memcpy(at, "0.000", 5);  // 0. and -x - 1 zeros, then the digits
  std::memcpy(at + 1 - x, text, 6);
  return at + 1 - x + count;
}

}  // namespace

char* appendGeneral6(char* at, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const bool negative = (bits >> 63) != 0;
  if ((bits << 1) == 0) {
    if (negative) *at++ = '-';
    *at++ = '0';
    return at;
  }
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return appendByToChars(at, v);
  // 2^(biased-1023) <= |v| < 2^(biased-1022), so the decimal exponent of |v|
  // is floor((biased-1023) × log10 2), which the next line computes exactly
  // for every normal double, or one more.
  const int estimate = ((biased - 1023) * 78913) >> 18;
  // Room in the table for 10^(estimate+1) and 10^(5-x).
  if (estimate < 5 - kMaxScale || estimate + 1 > kMaxScale) {
    return appendByToChars(at, v);
  }
  const double magnitude = std::fabs(v);
  int x = estimate;
  if (magnitude >= kPow10[estimate + 1 - kMinScale]) ++x;
  const double y = magnitude * kPow10[5 - x - kMinScale];
  // Outside only when |v| is within rounding of a power of ten.
  if (y < 1e5 || y >= 1e6) return appendByToChars(at, v);
  const auto whole = static_cast<uint32_t>(y);
  const double fraction = y - whole;  // exact: both lie in [2^16, 2^20)
  if (std::fabs(fraction - 0.5) <= kMargin) return appendByToChars(at, v);
  uint32_t digits = whole + (fraction > 0.5 ? 1 : 0);
  if (digits == 1000000) {  // 999999.5 and up round to the next power
    digits = 100000;
    ++x;
  }
  return writeGeneral(at, negative, digits, x);
}

void appendFixed6(std::string& out, double v) {
  // The longest text: "-" and the 309 integer digits of the largest double,
  // then the point and six decimals.
  char text[320];
  const std::to_chars_result written = std::to_chars(
      text, text + sizeof text, v, std::chars_format::fixed, 6);
  out.append(text, written.ptr);
}
