#include "analysis/number_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>

// The fast path finds the six significant digits with exact integer
// arithmetic, so it needs no error bound: a finite |v| = m × 2^e (m the
// 53-bit significand) scaled by 10^s is m × 5^s × 2^(e+s) for s >= 0 and
// m × 2^(e-k) / 5^k for s = -k < 0. With |s| <= 27 every 5^|s| is below
// 2^63, so each product, shift and quotient below fits 128 bits without
// loss, and the fraction left over is compared with one half exactly. That
// decides the rounding, ties to even included, from the exact binary value,
// as to_chars does. Everything else (zero aside) goes to to_chars itself:
// infinities, NaNs, subnormals, and magnitudes whose scale exceeds 27,
// i.e. below about 1e-22 or from about 1e32 on.

namespace {

// Writes `v` the slow way, through the function whose text is the contract.
char* appendByToChars(char* at, double v) {
  return std::to_chars(at, at + kGeneral6Max, v, std::chars_format::general, 6)
      .ptr;
}

#ifdef __SIZEOF_INT128__

__extension__ typedef unsigned __int128 Wide;

// The largest |s| for which the scaling by 10^s is done here.
constexpr int kMaxScale = 27;  // 5^27 < 2^63

constexpr std::array<uint64_t, kMaxScale + 1> kPow5 = [] {
  std::array<uint64_t, kMaxScale + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= kMaxScale; ++i) p[i] = p[i - 1] * 5;
  return p;
}();

// y = m × 2^e × 10^s, exactly, as its integer part and whether rounding it
// to an integer, to nearest and ties to even, goes up. False when the
// operands would not fit 128 bits (never for the magnitudes the caller
// passes, where y < 10^7 and |s| <= kMaxScale).
bool scale(uint64_t m, int e, int s, Wide& whole, bool& up) {
  if (s >= 0) {
    // y = m × 5^s / 2^shift with m × 5^s < 2^53 × 2^63.
    const Wide p = static_cast<Wide>(m) * kPow5[s];
    const int shift = -(e + s);
    if (shift < 1 || shift > 127) return false;
    whole = p >> shift;
    const Wide fraction = p & ((static_cast<Wide>(1) << shift) - 1);
    const Wide half = static_cast<Wide>(1) << (shift - 1);
    up = fraction > half || (fraction == half && (whole & 1) != 0);
    return true;
  }
  // y = m × 2^t / 5^k: the power of two goes to whichever side keeps it
  // an integer, m < 2^53 and 5^k < 2^63.
  const int k = -s;
  const int t = e - k;
  if (t > 64 || t < -64) return false;
  const Wide num = t >= 0 ? static_cast<Wide>(m) << t : static_cast<Wide>(m);
  const Wide den =
      t >= 0 ? static_cast<Wide>(kPow5[k]) : static_cast<Wide>(kPow5[k]) << -t;
  whole = num / den;
  const Wide rest = num % den;
  up = rest > den - rest || (rest == den - rest && (whole & 1) != 0);
  return true;
}

// Writes digits (six of them, 100000 to 999999, the first nonzero) with
// decimal exponent x, i.e. the number digits × 10^(x-5), in %g's layout.
char* writeGeneral(char* at, bool negative, uint32_t digits, int x) {
  char text[6];
  for (int i = 5; i >= 0; --i) {
    text[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  int count = 6;  // the digits up to the last nonzero one
  while (text[count - 1] == '0') --count;

  if (negative) *at++ = '-';
  if (x < -4 || x >= 6) {
    *at++ = text[0];
    if (count > 1) {
      *at++ = '.';
      at = std::copy(text + 1, text + count, at);
    }
    *at++ = 'e';
    *at++ = x < 0 ? '-' : '+';
    const int power = x < 0 ? -x : x;
    if (power >= 100) *at++ = static_cast<char>('0' + power / 100);
    *at++ = static_cast<char>('0' + power / 10 % 10);
    *at++ = static_cast<char>('0' + power % 10);
  } else if (x >= 0) {
    // All x + 1 integer digits, zeros included, then the fraction if any.
    at = std::copy(text, text + x + 1, at);
    if (count > x + 1) {
      *at++ = '.';
      at = std::copy(text + x + 1, text + count, at);
    }
  } else {
    *at++ = '0';
    *at++ = '.';
    at = std::fill_n(at, -x - 1, '0');
    at = std::copy(text, text + count, at);
  }
  return at;
}

#endif  // __SIZEOF_INT128__

}  // namespace

char* appendGeneral6(char* at, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const bool negative = (bits >> 63) != 0;
  if ((bits << 1) == 0) {
    if (negative) *at++ = '-';
    *at++ = '0';
    return at;
  }
#ifdef __SIZEOF_INT128__
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return appendByToChars(at, v);
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int e = biased - 1075;  // |v| = m × 2^e
  // 2^(biased-1023) <= |v| < 2^(biased-1022), so the decimal exponent of |v|
  // is floor((biased-1023) × log10 2), computed here exactly for every
  // normal double, or one more.
  const int estimate = ((biased - 1023) * 78913) >> 18;
  if (estimate < -kMaxScale + 5 || estimate + 1 > kMaxScale + 5) {
    return appendByToChars(at, v);
  }
  for (int x = estimate; x <= estimate + 1; ++x) {
    // |v| × 10^(5-x) lies in [10^5, 10^6) exactly when x is the exponent.
    Wide whole;
    bool up;
    if (!scale(m, e, 5 - x, whole, up) || whole < 100000) break;
    if (whole >= 1000000) continue;
    uint32_t digits = static_cast<uint32_t>(whole) + (up ? 1 : 0);
    int exponent = x;
    if (digits == 1000000) {  // 999999.5 and up round to the next power
      digits = 100000;
      ++exponent;
    }
    return writeGeneral(at, negative, digits, exponent);
  }
#endif
  return appendByToChars(at, v);
}
