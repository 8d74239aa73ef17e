#ifndef VARANTO_MEASUREMENT_STAT_H_
#define VARANTO_MEASUREMENT_STAT_H_

#include <vector>

// A sample value.
typedef double sample_t;

// Quantile of Student's t distribution for the two-sided confidence level `cl`
// (a fraction) and `df` degrees of freedom, from the fixed 30-row table; above
// 30 degrees of freedom the large-sample values 1.65, 1.96, 2.24 and 2.58 of
// the four bands. Returns NaN for df <= 0, which lies outside the table.
double studentQuantile(double cl, int df);

// Reads a confidence level: `text` whole is a number strictly between 0 and
// 1 (0.95, not 95). Sets `level` and returns true; returns false, `level`
// unchanged, for anything else. Every tool and file that takes a level
// checks it here, so that they agree on what a level is.
bool readConfidenceLevel(const char* text, double& level);

// Sample mean and confidence interval of a vector of samples. Every call
// writes `valid`; a result with `valid` false is -1.0 and means nothing.
class Stat {
 public:
  static double mean(bool& valid, const std::vector<sample_t>& samples);

  // Half-width of the confidence interval of the mean at level `cl`. A `cl`
  // of exactly 2.0 selects the spread mode: half the standard deviation.
  static double confInterval(bool& valid, const std::vector<sample_t>& samples,
                             double cl);

 private:
  friend double studentQuantile(double cl, int df);

  static double t_student(double cl, int df);
  static const double t_table[30][4];
};

#endif  // VARANTO_MEASUREMENT_STAT_H_
