/*
 * Computes the mean of a sample vector and the half-width of its confidence interval, and parses
 * confidence levels. The interval is the standard error, from the variance over n - 1, times a
 * quantile chosen by level band and degrees of freedom. Nothing is kept between calls.
 */
#include "measurement/stat.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

// Row df - 1, one column per band: two-sided 90, 95, 97.5 and 99 %.
const double Stat::t_table[30][4] = {
    {6.314, 12.706, 25.452, 63.657}, {2.920, 4.303, 6.205, 9.925},
    {2.353, 3.182, 4.177, 5.841},    {2.132, 2.776, 3.495, 4.604},
    {2.015, 2.571, 3.163, 4.032},    {1.943, 2.447, 2.969, 3.707},
    {1.895, 2.365, 2.841, 3.499},    {1.860, 2.306, 2.752, 3.355},
    {1.833, 2.262, 2.685, 3.250},    {1.812, 2.228, 2.634, 3.169},
    {1.796, 2.201, 2.593, 3.106},    {1.782, 2.179, 2.560, 3.055},
    {1.771, 2.160, 2.533, 3.012},    {1.761, 2.145, 2.510, 2.977},
    {1.753, 2.131, 2.490, 2.947},    {1.746, 2.120, 2.473, 2.921},
    {1.740, 2.110, 2.458, 2.898},    {1.734, 2.101, 2.445, 2.878},
    {1.729, 2.093, 2.433, 2.861},    {1.725, 2.086, 2.423, 2.845},
    {1.721, 2.080, 2.414, 2.831},    {1.717, 2.074, 2.405, 2.819},
    {1.714, 2.069, 2.398, 2.807},    {1.711, 2.064, 2.391, 2.797},
    {1.708, 2.060, 2.385, 2.787},    {1.706, 2.056, 2.379, 2.779},
    {1.703, 2.052, 2.373, 2.771},    {1.701, 2.048, 2.368, 2.763},
    {1.699, 2.045, 2.364, 2.756},    {1.697, 2.042, 2.360, 2.750},
};

double studentQuantile(double cl, int df) {
  // Large-sample (normal) quantiles of the four levels 90, 95, 97.5, 99 %.
  static const double kLargeSample[4] = {1.65, 1.96, 2.24, 2.58};
  int band;
  // A level between bands takes the next higher one, so 0.92 uses the 95 % column; above 0.99 the
  // 99 % column still serves.
  if (cl <= 0.90) {
    band = 0;
  } else if (cl <= 0.95) {
    band = 1;
  } else if (cl <= 0.975) {
    band = 2;
  } else {
    band = 3;  // also a cl that is not a number
  }
  if (df <= 0) return std::numeric_limits<double>::quiet_NaN();
  // At 95 %, df 30 gives 2.042 from the last row and df 31 steps to 1.96.
  if (df <= 30) return Stat::t_table[df - 1][band];
  return kLargeSample[band];
}

double Stat::t_student(double cl, int df) { return studentQuantile(cl, df); }

double Stat::mean(bool& valid, const std::vector<sample_t>& samples) {
  if (samples.empty()) {
    valid = false;
    return -1.0;
  }
  valid = true;
  double sum = 0;
  for (sample_t x : samples) sum += x;
  return sum / samples.size();
}

double Stat::confInterval(bool& valid, const std::vector<sample_t>& samples,
                          double cl) {
  const size_t n = samples.size();
  // Fewer than two samples give no interval, whatever the level: there is no
  // variance to estimate.
  if (n < 2) {
    valid = false;
    return -1.0;
  }
  valid = true;
  double avg = mean(valid, samples);
  double sum = 0;
  for (sample_t x : samples) sum += (x - avg) * (x - avg);
  double variance = sum / (n - 1);
  // Tested before the quantile lookup, which would take 2.0 for the 99 % band.
  if (cl == 2.0) return std::sqrt(variance) / 2;
  // Samples 1, 2, 3 at 0.95: variance 1, df 2, so 4.303 * sqrt(1 / 3), about 2.48.
  return t_student(cl, static_cast<int>(n - 1)) * std::sqrt(variance / n);
}

bool readConfidenceLevel(const char* text, double& level) {
  // strtod skips leading white space by itself, so " 0.95" has to be turned away here.
  if (*text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
    return false;
  }
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The negated range test also rejects NaN, for which both comparisons are false.
  if (*end != '\0' || !(v > 0 && v < 1)) return false;
  level = v;
  return true;
}
