#include "analysis/number_text.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The text the formatting must reproduce.
std::string toCharsText(double v) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, v,
                                         std::chars_format::general, 6)
                               .ptr);
}

// Compares appendGeneral6 with to_chars' general format at precision 6 on
// each value offered, counting the differences and reporting the first few.
class General6Checker {
 public:
  ~General6Checker() {
    EXPECT_EQ(mismatches, 0u) << "of " << checked << " values";
  }

  void check(double v) {
    ++checked;
    const std::string want = toCharsText(v);
    // Room for exactly kGeneral6Max characters, then guard bytes that must
    // stay as they are.
    char text[kGeneral6Max + 8];
    std::fill(std::begin(text), std::end(text), '#');
    char* const end = appendGeneral6(text, v);
    const std::string got(text, end);
    const bool guarded = end <= text + kGeneral6Max &&
                         std::all_of(text + kGeneral6Max, std::end(text),
                                     [](char c) { return c == '#'; });
    if (got == want && guarded) return;
    if (++mismatches <= 10) {
      char bits[32];
      std::snprintf(
          bits, sizeof bits, "%016llx",
          static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
      ADD_FAILURE() << "bits " << bits << ": got \"" << got
                    << "\", to_chars gives \"" << want << "\""
                    << (guarded ? "" : " (wrote past the bound)");
    }
  }

  // `v` and its `steps` nearest neighbours on either side.
  void checkAround(double v, int steps) {
    check(v);
    double below = v;
    double above = v;
    for (int i = 0; i < steps; ++i) {
      below = std::nextafter(below, -HUGE_VAL);
      above = std::nextafter(above, HUGE_VAL);
      check(below);
      check(above);
    }
  }

 private:
  uint64_t checked = 0;
  uint64_t mismatches = 0;
};

// The double nearest to the decimal `text`.
double parse(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

TEST(NumberTextTest, EdgeCasesMatchToChars) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double denormMin = std::numeric_limits<double>::denorm_min();
  General6Checker checker;
  const std::vector<double> groups[] = {
      // Zeros, infinities, NaNs, subnormals, the ends of the normal range.
      {0.0, inf, nan, denormMin, DBL_MIN / 2, DBL_MIN, DBL_MAX},
      // Where the layout changes (decimal exponents -5, -4, 5 and 6) and
      // where rounding carries into the next power of ten.
      {1e-5, 1e-4, 1e5, 1e6, 999999.0, 999999.4, 999999.5, 999999.6, 9.999995,
       99999.95, 9.999995e-5, 0.00001234565, 0.0001234565, 123456.0, 120000.0,
       100000.0},
      // Ties in decimal, with an exact binary value or not.
      {0.5, 1.5, 2.5, 1234565.0, 1234575.0, 100000.5, 100001.5, 12345.25,
       12345.75, 1.000005},
      // Repeating binary fractions, integers beyond 2^52, and very large and
      // very small magnitudes.
      {0.1, 1.0 / 3, 2.0 / 3, 4.5035996273704955e15, 9007199254740993.0, 1e-45,
       1e-46, 1e49, 1e50, 1e51, 9.999995e49, 9.999995e-46}};
  for (const std::vector<double>& group : groups) {
    for (double v : group) {
      checker.checkAround(v, 3);
      checker.checkAround(-v, 3);
    }
  }
  for (int p = -60; p <= 60; ++p) {
    checker.checkAround(parse("1e" + std::to_string(p)), 3);
    checker.checkAround(parse("-9.999995e" + std::to_string(p)), 3);
  }
}

// Ties with an exact binary value: seven significant digits, the last a
// 5, which ties the sixth digit, as in 1234565 × 10^j and in
// (10 d + 5) / 10^j = (2 d + 1) / (2^j 5^(j-1)) when 5^(j-1) divides
// 2 d + 1. They round up or down by the parity of the sixth digit.
TEST(NumberTextTest, ExactTiesRoundToEven) {
  General6Checker checker;
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    const uint64_t d = 100000 + rng() % 900000;
    double scaleUp = 1;
    for (int j = 0; j <= 8; ++j) {  // (10 d + 5) × 10^j < 2^53
      const double v = static_cast<double>(10 * d + 5) * scaleUp;
      checker.check(v);
      checker.check(-v);
      scaleUp *= 10;
    }
  }
  for (int j = 1; j <= 9; ++j) {
    uint64_t step = 1;  // 5^(j-1)
    for (int i = 1; i < j; ++i) step *= 5;
    // c = 2 d + 1 for the six-digit d, an odd multiple of `step`; about
    // 20000 of them for each j, all of them once they are fewer.
    const uint64_t stride = 2 * step * std::max<uint64_t>(1, 45 / step);
    for (uint64_t c = step; c < 2000000; c += stride) {
      if (c < 200001) continue;
      const double v = std::ldexp(static_cast<double>(c / step), -j);
      checker.check(v);
      checker.checkAround(-v, 1);
    }
  }
}

// Decimal ties d.ddddd5 × 10^e at every scale, which no double hits
// exactly, and their neighbours on either side, where the exact binary
// value alone decides.
TEST(NumberTextTest, NearTiesMatchToChars) {
  General6Checker checker;
  std::mt19937_64 rng(11);
  for (int n = 0; n < 300000; ++n) {
    const uint64_t d = 100000 + rng() % 900000;
    const int e = static_cast<int>(rng() % 120) - 60;
    checker.checkAround(parse(std::to_string(d) + "5e" + std::to_string(e)), 2);
  }
  // The carry from 999999.5 to 1000000 at each scale.
  for (int e = -60; e <= 60; ++e) {
    checker.checkAround(parse("9999995e" + std::to_string(e)), 20);
  }
}

TEST(NumberTextTest, RandomValuesMatchToChars) {
  General6Checker checker;
  std::mt19937_64 rng(13);
  // Any bit pattern: every exponent, subnormals, NaNs with payloads.
  for (int n = 0; n < 500000; ++n) checker.check(std::bit_cast<double>(rng()));
  // Residual-like values.
  std::uniform_real_distribution<double> residual(-1e4, 1e4);
  for (int n = 0; n < 1000000; ++n) checker.check(residual(rng));
  // Magnitudes spread evenly over the scales the fast path covers and
  // beyond.
  std::uniform_real_distribution<double> power(-50, 60);
  for (int n = 0; n < 1000000; ++n) {
    const double v = std::pow(10.0, power(rng));
    checker.check(n % 2 == 0 ? v : -v);
  }
}

}  // namespace

// appendFixed6 must write what printf's "%f" writes, the report's format:
// signed zeros, NaNs of both signs, infinities, the extremes, values that
// lie exactly halfway between two six-decimal texts (2^-7 = 0.0078125 rounds
// to even), their neighbours, and random bit patterns of every magnitude.
TEST(NumberTextTest, FixedMatchesPrintf) {
  std::vector<double> values = {
      0.0, -0.0, 1.0, -1.0, 0.5, 0.0078125, -0.0078125, 0.0234375,
      2.5e-7, 4.999999e-7, 5e-7, 1e-6, 0.1, 123456.7890125, 1e15, 1e22, 1e300,
      DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN()};
  // Every multiple of 2^-7 up to 4 ends in the digit 5 at the seventh
  // decimal or is exact: ties and plain values, with their neighbours.
  for (int n = -512; n <= 512; ++n) {
    const double v = n / 128.0;
    values.push_back(v);
    values.push_back(std::nextafter(v, 10.0));
    values.push_back(std::nextafter(v, -10.0));
  }
  std::mt19937_64 random(20261218);
  for (int n = 0; n < 200000; ++n) {
    const double v = std::bit_cast<double>(random());
    // Magnitudes up to 1e30 mostly, so that the decimals matter.
    values.push_back(std::fabs(v) < 1e30 ? v : std::ldexp(v, -1000));
  }
  int mismatches = 0;
  std::string got;
  for (double v : values) {
    char want[400];
    std::snprintf(want, sizeof want, "%f", v);
    got.clear();
    appendFixed6(got, v);
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::bit_cast<uint64_t>(v) << ": got \""
                    << got << "\", printf gives \"" << want << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}
