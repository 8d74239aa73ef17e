/*
 * Runs the statistical analysis on studies with known samples and compares its report and its
 * residual and quantile files with hand-worked numbers, a separate reference computation or a
 * least-squares fit. The fixture writes a study to files, loads it and completes the sign table; a
 * test then computes the effects, which both the report and the visual files build on, while the
 * report also needs the squares. Further tests cover inputs at the edge: one sample each, unequal
 * counts, NaN, samples that are not positive, absent instances and files that cannot be opened or
 * written.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "tests/analysis/reference_analysis.h"
#include "tests/analysis/study_files.h"
#include "tests/support/test_support.h"

namespace {

using reference::Experiment;
using reference::Study;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Serves both as a sample and as the t value where no degree of freedom is left.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The worked example: factor A, samples {9, 11} at the low level and
// {19, 21} at the high level.
Study workedExample() {
  // The means are 10 and 20, so the overall mean is 15 and the effect of A is 5; each sample lies
  // 1 away from its mean.
  return {"thr", {"A"}, {{"lo.sav", 0, {9, 11}}, {"hi.sav", 1, {19, 21}}}};
}

// A study of k factors whose experiment s is at levels s, with samples that
// differ by experiment and by sample.
Study generated(std::vector<std::string> factors, size_t r) {
  Study s{"thr", factors, {}};
  for (uint32_t e = 0; e < (1u << factors.size()); ++e) {
    std::vector<double> samples;
    for (size_t j = 0; j < r; ++j) {
      // Bit 0 of e is the first factor's level. For e = 5 and j = 0 this gives 10 + 3 + 0 + 2 + 0
      // = 15. The third term needs the first and third factors high, so with two factors it stays
      // 0.
      samples.push_back(10 + 3 * (e & 1) + 5 * ((e >> 1) & 1) +
                        2 * (e & 1) * (e >> 2) + ((j * 7 + e) % 5) * 0.5);
    }
    s.experiments.push_back({"e" + std::to_string(e) + ".sav", e, samples});
  }
  return s;
}

// Runs the analysis steps on designs whose run files the tests write.
class AnalysisTest : public testing::Test {
 protected:
  // Writes the files of `s`, every experiment's samples under instance `id`
  // (and twice each plus one under `id` + 1), and loads them into a new
  // `cfg` up to the complete sign table.
  void load(const Study& s, unsigned id = 0) {
    reference::writeStudyFiles(s, dir.file("design"), dir.file("data"), id);
    // A fresh object on each load keeps tests that load several studies in a loop independent of
    // the study before.
    cfg = std::make_unique<config>();
    cfg->parseConfigFile(dir.file("design"), "", "");
    cfg->loadData();
    cfg->completeMatrix();
  }

  // Runs the effects, the squares and the report; returns the report.
  std::string report(bool molModel, double cl = 0.9, bool idValid = false,
                     unsigned id = 0) {
    // The squares build on the effects and the report on both, so this order is fixed. Calling
    // report again on the same object recomputes them for the model and instance asked for.
    cfg->compEffects(molModel, idValid, id);
    cfg->compSquares(idValid, id);
    // Flushing before the capture keeps text buffered earlier out of it; flushing after the report
    // makes sure that all of it is in.
    fflush(stdout);
    testing::internal::CaptureStdout();
    cfg->printOutput(cl);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // Needs compEffects to have run on the loaded study, but not compSquares. Only the two file
  // contents of the returned result are filled.
  reference::Result visualFiles(bool idValid = false, unsigned id = 0) {
    cfg->saveVerifyData(dir.file("res"), dir.file("qq"), idValid, id);
    reference::Result files;
    files.residuals = readFile(dir.file("res"));
    files.quantiles = readFile(dir.file("qq"));
    return files;
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
};

TEST_F(AnalysisTest, WorkedExampleReport) {
  load(workedExample());
  // A explains 4 * 5^2 = 100 and the errors 4 * 1^2 = 4, so A's share is 100 / 104. The half-width
  // is the t value 2.92 at 2 degrees of freedom times sqrt(4 / 2) / sqrt(4) = 0.707107.
  EXPECT_EQ(report(false),
            "thr:15.000000[+-2.064752]\n"
            "A:5.000000 [+-2.064752],per=96.153846%\n"
            "errors per:3.846154%\n");
  EXPECT_EQ(cfg->sst, 104);
  EXPECT_EQ(cfg->sse, 4);
}

TEST_F(AnalysisTest, MultiplicativeModelAveragesTheLogarithmsOfTheSamples) {
  // Logarithms {0, 2} and {1, 3}: means 1 and 2, where the logarithms of
  // the raw means (50.5 and 500.5) would give 2.201 and 0.498.
  const Study s{
      "thr", {"A"}, {{"lo.sav", 0, {1, 100}}, {"hi.sav", 1, {10, 1000}}}};
  load(s);
  // A explains 4 * 0.5^2 = 1 and the errors again 4, hence 20 % and 80 %. As the errors match
  // those of the worked example, so does the half-width.
  const std::string text = report(true);
  EXPECT_EQ(text,
            "thr:1.500000[+-2.064752]\n"
            "A:0.500000 [+-2.064752],per=20.000000%\n"
            "errors per:80.000000%\n");
  EXPECT_EQ(text, reference::analyse(s, true, 2.92).report);
}

// Least-squares coefficients of `y` on the columns of `x` (rows of equal
// length), from the normal equations by Gaussian elimination with pivoting.
std::vector<double> leastSquares(const std::vector<std::vector<double>>& x,
                                 const std::vector<double>& y) {
  const size_t p = x[0].size();
  // Each of the p rows holds a row of X'X and, in the extra last column, the matching element of
  // X'y. The columns of x must be linearly independent, or a pivot becomes 0; x must have at least
  // one row.
  std::vector<std::vector<double>> a(p, std::vector<double>(p + 1, 0));
  for (size_t row = 0; row < x.size(); ++row) {
    for (size_t i = 0; i < p; ++i) {
      for (size_t j = 0; j < p; ++j) a[i][j] += x[row][i] * x[row][j];
      a[i][p] += x[row][i] * y[row];
    }
  }
  for (size_t c = 0; c < p; ++c) {
    // Taking the largest remaining element as the pivot avoids dividing by a zero or tiny one. The
    // swap moves the right-hand side along with its row.
    size_t pivot = c;
    for (size_t i = c + 1; i < p; ++i) {
      if (std::fabs(a[i][c]) > std::fabs(a[pivot][c])) pivot = i;
    }
    std::swap(a[c], a[pivot]);
    // Clearing the column above the pivot as well as below leaves a diagonal matrix, so each
    // coefficient is then one division with no back substitution.
    for (size_t i = 0; i < p; ++i) {
      if (i == c) continue;
      const double f = a[i][c] / a[c][c];
      // Starting at column c is enough, because the pivot row is already zero to the left of it.
      for (size_t j = c; j <= p; ++j) a[i][j] -= f * a[c][j];
    }
  }
  std::vector<double> b(p);
  for (size_t i = 0; i < p; ++i) b[i] = a[i][p] / a[i][i];
  return b;
}

// The numbers of report lines "name:effect..." and "...,per=share%", by
// name; the errors' share under "errors".
void parseReport(const std::string& text, std::map<std::string, double>& effects,
                 std::map<std::string, double>& shares) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    // ASSERT macros return from the enclosing function, so this helper must return void, and its
    // results come back through the two maps.
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string name = line.substr(0, colon);
    const size_t per = line.find("per");
    if (per != std::string::npos) {
      // Searching from "per" onwards skips the effect and the half-width: in "A:0.500000
      // [+-2.064752],per=20.000000%" the first digit found is the 2 of 20.
      shares[name == "errors per" ? "errors" : name] =
          std::stod(line.substr(line.find_first_of("-0123456789", per)));
    }
    // stod stops at the first character that is not part of the number, here the space or the
    // bracket before the half-width.
    if (name != "errors per") effects[name] = std::stod(line.substr(colon + 1));
  }
}

TEST_F(AnalysisTest, MultiplicativeModelIsTheLeastSquaresFitOfTheLogarithms) {
  // Responses spread over two decades, with a multiplicative interaction.
  Study s{"thr", {"A", "B", "C"}, {}};
  // Listing the experiments out of level order makes the fit depend on the levels given in the
  // design, not on positions.
  const uint32_t order[] = {5, 0, 3, 6, 1, 7, 2, 4};
  for (uint32_t e : order) {
    std::vector<double> samples;
    for (int j = 0; j < 4; ++j) {
      // For e = 7 and j = 0 this is 3 * 10 * 0.5 * 4 * 1.3 = 78. C acts only through the factor 4
      // when all three are high, which the logarithm spreads over all the interactions.
      samples.push_back(3.0 * (e & 1 ? 10 : 1) * (e & 2 ? 0.5 : 2) *
                        (e == 7 ? 4 : 1) * (1 + 0.1 * ((j * 5 + e) % 4)));
    }
    s.experiments.push_back({"e" + std::to_string(e) + ".sav", e, samples});
  }
  load(s);
  std::map<std::string, double> effects;
  std::map<std::string, double> shares;
  parseReport(report(true), effects, shares);

  // The fit of log10(y) on the identity and the 7 factor products, one row
  // per sample, with the columns named as the report names them.
  std::vector<std::vector<double>> x;
  std::vector<double> y;
  for (const Experiment& e : s.experiments) {
    for (double sample : e.samples) {
      std::vector<double> row;
      for (uint32_t set = 0; set < 8; ++set) {
        double sign = 1;
        for (uint32_t f = 0; f < 3; ++f) {
          // For set 3 (A*B) with only A high the factors are 1 and -1, so the sign is -1. Set 0
          // keeps 1 and becomes the constant column of the fit.
          if (set >> f & 1) sign *= e.levels >> f & 1 ? 1 : -1;
        }
        row.push_back(sign);
      }
      x.push_back(row);
      y.push_back(std::log10(sample));
    }
  }
  const std::vector<double> b = leastSquares(x, y);
  // Indexed by the same bit sets as the columns of x: 6 is binary 110, hence B*C.
  const char* names[] = {"thr", "A", "B", "A*B", "C", "A*C", "B*C", "A*B*C"};
  double total = 0;
  for (uint32_t set = 0; set < 8; ++set) {
    SCOPED_TRACE(names[set]);
    // Checked before the lookup, since operator[] would quietly add a missing name with the value
    // 0.
    ASSERT_EQ(effects.count(names[set]), 1u);
    // The report prints six decimals, so the numbers read back agree with the fit only to about
    // that precision.
    EXPECT_NEAR(effects[names[set]], b[set], 1e-6);
  }
  double ssy = 0;
  double sse = 0;
  double mean = 0;
  for (size_t row = 0; row < y.size(); ++row) mean += y[row] / y.size();
  for (size_t row = 0; row < y.size(); ++row) {
    double fit = 0;
    for (uint32_t set = 0; set < 8; ++set) fit += b[set] * x[row][set];
    // The errors are measured from the fitted value and the total variation from the overall mean;
    // their ratio is the share that the report gives to the errors.
    sse += (y[row] - fit) * (y[row] - fit);
    ssy += (y[row] - mean) * (y[row] - mean);
  }
  // The errors' own share is in the map too, so the sum must reach 100.
  for (const auto& [name, share] : shares) total += share;
  EXPECT_NEAR(total, 100, 1e-4);
  EXPECT_NEAR(shares["errors"], 100 * sse / ssy, 1e-4);
}

TEST_F(AnalysisTest, MultiplicativeModelRefusesResponsesThatAreNotPositive) {
  for (double bad : {0.0, -2.5}) {
    SCOPED_TRACE(bad);
    Study s = workedExample();
    // Takes the place of the sample 21 in hi.sav. Zero is included because its logarithm is not
    // finite either.
    s.experiments[1].samples[1] = bad;
    load(s);
    // The message shows the sample in the stream's default format, "0" and "-2.5", so the expected
    // text is made the same way.
    std::ostringstream value;
    value << bad;
    try {
      cfg->compEffects(true, false, 0);
      ADD_FAILURE() << "no failure";
    } catch (const DesignFailure& f) {
      EXPECT_EQ(std::string(f.what()),
                dir.file("data") + "/hi.sav: the response variable 'thr' "
                "has the sample " + value.str() +
                    ": the multiplicative model needs positive responses");
      EXPECT_EQ(f.getErrno(), EINVAL);
    }
    // The additive model takes them as they are.
    EXPECT_NO_THROW(cfg->compEffects(false, false, 0));
  }
}

TEST_F(AnalysisTest, OneExperimentReportsItsMeanAndTheErrorsOnly) {
  // With no factor there is nothing to explain and all variation is error: the squared deviations
  // sum to 2, and 2.92 * sqrt(2 / 2) / sqrt(3) = 1.685863.
  load({"thr", {}, {{"only.sav", 0, {1, 2, 3}}}});
  EXPECT_EQ(report(false),
            "thr:2.000000[+-1.685863]\nerrors per:100.000000%\n");
}

// Each case supplies the t value for its confidence level and its 2^k * (r - 1) degrees of
// freedom: k = 2 with r = 3 has 4 * 2 = 8, hence 1.860 at 90 %. With k = 3 and r = 5 there are 32.
// A case whose samples are changed needs its t value looked up again.
TEST_F(AnalysisTest, ReportsMatchTheFormulas) {
  const struct {
    const char* name;
    Study study;
    bool molModel;
    double cl;
    double t;
  } cases[] = {
      {"k = 2", generated({"load", "buffer"}, 3), false, 0.9, 1.860},
      {"factors declared B then A", generated({"B", "A"}, 3), false, 0.95,
       2.306},
      {"k = 3, over 30 degrees of freedom", generated({"A", "B", "C"}, 5),
       false, 0.99, 2.58},
      {"k = 2 multiplicative", generated({"load", "buffer"}, 4), true, 0.9,
       1.782},
      {"k = 3 multiplicative", generated({"A", "B", "C"}, 2), true, 0.96,
       2.752},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.study);
    EXPECT_EQ(report(c.molModel, c.cl),
              reference::analyse(c.study, c.molModel, c.t).report);
  }
}

// The sign of NaN depends on the operand order the compiler picks.
std::string unsignedNaN(std::string text) {
  // Removes the second minus sign of a negative NaN. The shortened "[+-nan]" no longer matches, so
  // the loop ends.
  for (size_t at; (at = text.find("[+--nan]")) != std::string::npos;) {
    text.erase(at + 2, 1);
  }
  return text;
}

TEST_F(AnalysisTest, OneSampleEachGivesNonFiniteHalfWidths) {
  // One sample per experiment equals its own mean, so the errors are 0 at 4 * (1 - 1) = 0 degrees
  // of freedom, and 0 / 0 gives NaN. The effects stay finite: (10 + 13.5 + 16 + 19.5) / 4 = 14.75.
  const Study s = generated({"A", "B"}, 1);
  load(s);
  const std::string text = unsignedNaN(report(false));
  EXPECT_EQ(text.substr(0, text.find('\n')), "thr:14.750000[+-nan]");
  EXPECT_EQ(text, unsignedNaN(reference::analyse(s, false, kNaN).report));
  EXPECT_EQ(cfg->sse, 0);
}

TEST_F(AnalysisTest, ChosenInstanceReplacesTheFirstOne) {
  const Study low = generated({"A", "B"}, 3);
  Study high = generated({"A", "B"}, 3);
  for (Experiment& e : high.experiments) {
    // The same formula that the files use for their second instance, so this study describes what
    // instance 4 holds.
    for (double& y : e.samples) y = y * 2 + 1;
  }
  // Instance 4 holds the samples of `high`.
  load(low, 3);
  const std::string first = report(false);
  EXPECT_EQ(first, reference::analyse(low, false, 1.860).report);
  // Naming the first instance explicitly must give the same report as naming none.
  EXPECT_EQ(report(false, 0.9, true, 3), first);
  EXPECT_EQ(report(false, 0.9, true, 4),
            reference::analyse(high, false, 1.860).report);
  EXPECT_EQ(visualFiles(true, 4).residuals,
            reference::analyse(high, false, 1.860).residuals);
}

TEST_F(AnalysisTest, MissingInstanceNamesTheFileThenFailsAsTheMeasure) {
  // The files hold instances 3 and 4 only, so 9 is found in no experiment and the first one,
  // lo.sav, is reported. The thrown object carries just a name; the file and the instance are told
  // on standard error.
  load(workedExample(), 3);
  testing::internal::CaptureStderr();
  try {
    cfg->compEffects(false, true, 9);
    ADD_FAILURE() << "no failure";
  } catch (const Object& o) {
    EXPECT_EQ(o.getName(), "AvgMeasure");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "varanto: " + dir.file("data") +
                "/lo.sav: the response variable 'thr' has no population of "
                "instance 9\n");
}

TEST_F(AnalysisTest, ExperimentWithoutTheResponseVariableIsADesignFailure) {
  // hi.sav holds no run, so no sample of the response variable.
  Study s = workedExample();
  s.experiments[1].samples.clear();
  load(s);
  try {
    cfg->compEffects(false, false, 0);
    ADD_FAILURE() << "no failure";
  } catch (const DesignFailure& f) {
    EXPECT_EQ(std::string(f.what()),
              dir.file("data") +
                  "/hi.sav: holds no averaged measure 'thr' (the response "
                  "variable)");
    EXPECT_EQ(f.getErrno(), EINVAL);
  }
}

// Unequal counts: every sample is used, r is the harmonic mean of the
// counts (the unweighted-means analysis), the errors are the samples'
// deviations from their experiment's mean at N - 2^k degrees of freedom,
// and the variation is allocated over those sums of squares.
TEST_F(AnalysisTest, DifferentSampleCountsTakeTheHarmonicMeanOfTheCounts) {
  // The counts become 4, 3, 4 and 2. With the harmonic mean r = 3 the formulas for equal counts
  // can still be applied to the experiment means.
  Study s = generated({"A", "B"}, 4);
  s.experiments[1].samples.pop_back();
  s.experiments[3].samples.resize(2);
  load(s);
  testing::internal::CaptureStderr();
  const std::string text = report(false);
  const std::string data = dir.file("data");
  // 4 / (1/4 + 1/3 + 1/4 + 1/2) = 48 / 16 = 3.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "varanto: warning: the experiments hold different numbers of "
            "samples of 'thr' (2 in " +
                data + "/e3.sav, 3 in " + data + "/e1.sav, 4 in " + data +
                "/e0.sav); the pooled analysis uses every sample, with r = "
                "3, the harmonic mean of the counts (unweighted means)\n");
  // The same by hand: experiment means, effects by signs, the errors.
  double means[4];
  double sse = 0;
  size_t total = 0;
  for (size_t i = 0; i < 4; ++i) {
    const std::vector<double>& y = s.experiments[i].samples;
    double sum = 0;
    for (double v : y) sum += v;
    means[i] = sum / y.size();
    for (double v : y) sse += (v - means[i]) * (v - means[i]);
    total += y.size();
  }
  const double rh = 3;
  const char* names[4] = {"thr", "A", "B", "A*B"};
  double q[4];
  double ss[4];
  for (uint32_t c = 0; c < 4; ++c) {
    q[c] = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      // c & ~i keeps the factors of column c that are low in experiment i; an odd number of them
      // makes the product of signs negative. For c = 3 and i = 1 only B is low, so the sign is
      // minus.
      const bool minus = __builtin_popcount(c & ~i) % 2 == 1;
      q[c] += (minus ? -means[i] : means[i]) / 4;
    }
    // The sum of squares of a column is 2^k * r * q^2, here with the harmonic mean in the place of
    // r. Column 0 is the mean and is left out of the total below.
    ss[c] = 4 * rh * q[c] * q[c];
  }
  const double sst = ss[1] + ss[2] + ss[3] + sse;
  const int df = static_cast<int>(total) - 4;  // 13 - 4 = 9
  ASSERT_EQ(df, 9);
  // The report is compared character by character, so these single-precision roundings belong to
  // the expected text; computing in double could change a last printed digit.
  const float se = sqrtf(static_cast<float>(sse / df));
  const double sq = se / sqrtf(static_cast<float>(4 * rh));
  const double half = 1.833 * sq;  // the t table's 90 % quantile at 9 df
  std::string expected =
      reference::format("%s:%f[+-%f]\n", names[0], q[0], half);
  for (uint32_t c : {1u, 2u, 3u}) {
    expected += reference::format("%s:%f [+-%f],per=%f%%\n", names[c], q[c],
                                  half, 100 * ss[c] / sst);
  }
  char errors[64];
  std::snprintf(errors, sizeof errors, "errors per:%f%%\n", 100 * sse / sst);
  EXPECT_EQ(text, expected + errors);
  EXPECT_TRUE(cfg->hasUnequalCounts());
  // A rounding-tolerant comparison, because summing reciprocals such as 1/3 need not give exactly
  // 3.
  EXPECT_DOUBLE_EQ(cfg->getPooledRuns(), 3);
}

TEST_F(AnalysisTest, VisualFilesOfTheWorkedExample) {
  load(workedExample());
  cfg->compEffects(false, false, 0);
  const reference::Result files = visualFiles();
  // Each line holds the experiment's mean, then the residual, in the order of the experiments and
  // their samples.
  EXPECT_EQ(files.residuals, "10 -1\n10 1\n20 -1\n20 1\n");
  // The residuals are sorted and each is paired with a normal quantile. The first of four stands
  // at (1 - 0.5) / 4 = 0.125, and 4.91 * (0.125^0.14 - 0.875^0.14) = -1.14921. Equal residuals
  // still get different quantiles, by their place.
  EXPECT_EQ(files.quantiles,
            "-1.14921 -1\n-0.317299 -1\n0.317299 1\n1.14921 1\n");
}

TEST_F(AnalysisTest, QuantilesOfOneAndTwoResiduals) {
  load({"thr", {}, {{"only.sav", 0, {5}}}});
  cfg->compEffects(false, false, 0);
  // A single residual stands at 0.5, whose quantile is 0.
  EXPECT_EQ(visualFiles().quantiles, "0 0\n");
  load({"thr", {}, {{"only.sav", 0, {1, 3}}}});
  cfg->compEffects(false, false, 0);
  // Two residuals stand at 0.25 and 0.75, so their quantiles differ only in sign.
  EXPECT_EQ(visualFiles().quantiles, "-0.672345 -1\n0.672345 1\n");
}

TEST_F(AnalysisTest, VisualFilesFollowTheModelScale) {
  for (bool molModel : {false, true}) {
    SCOPED_TRACE(molModel ? "multiplicative" : "additive");
    const Study s = generated({"A", "B", "C"}, 3);
    load(s);
    cfg->compEffects(molModel, false, 0);
    // The t value affects neither file, so 0 is passed.
    const reference::Result expected = reference::analyse(s, molModel, 0);
    const reference::Result files = visualFiles();
    EXPECT_EQ(files.residuals, expected.residuals);
    EXPECT_EQ(files.quantiles, expected.quantiles);
  }
}

TEST_F(AnalysisTest, QuantileFileOrdersResidualsOfEverySignAndMagnitude) {
  // Residuals of both signs over 24 orders of magnitude, with ties; then
  // with a negative zero beside zeros, and with a NaN.
  Study spread{"thr", {"A", "B"}, {}};
  for (uint32_t e = 0; e < 4; ++e) {
    std::vector<double> samples;
    for (int j = 0; j < 300; ++j) {
      const int i = j + static_cast<int>(e);
      // The first factor runs from -5 to 5 and the exponent from -12 to 12. The pattern repeats
      // after 11 * 25 = 275 values of i, so 300 samples contain exact ties.
      samples.push_back((i * 37 % 11 - 5.0) * std::pow(10.0, i * 13 % 25 - 12));
    }
    spread.experiments.push_back({"e" + std::to_string(e) + ".sav", e, samples});
  }
  Study zeros = spread;
  for (size_t j = 0; j < 300; ++j) {
    // A negative zero compares equal to zero but prints as "-0", so its place among the zeros is
    // visible in the file.
    zeros.experiments[1].samples[j] = j % 3 == 1 ? -0.0 : 0.0;  // mean 0
  }
  Study nan = spread;
  // One NaN makes the mean of this experiment NaN, and with it all 300 of its residuals.
  // Comparisons with NaN are false, so a plain less-than gives no usable sort order for them.
  nan.experiments[2].samples.back() = kNaN;
  for (const Study* s : {&spread, &zeros, &nan}) {
    load(*s);
    cfg->compEffects(false, false, 0);
    const reference::Result expected = reference::analyse(*s, false, 0);
    const reference::Result files = visualFiles();
    EXPECT_EQ(files.residuals, expected.residuals);
    EXPECT_EQ(files.quantiles, expected.quantiles);
  }
}

TEST_F(AnalysisTest, VisualFilesReplaceOldOnes) {
  writeFile(dir.file("res"), "old\n");
  writeFile(dir.file("qq"), "old\n");
  load(workedExample());
  cfg->compEffects(false, false, 0);
  const reference::Result files = visualFiles();
  // Only the beginning is compared: a file that was appended to would still start with "old".
  EXPECT_EQ(files.residuals.substr(0, 6), "10 -1\n");
  EXPECT_EQ(files.quantiles.substr(0, 12), "-1.14921 -1\n");
}

TEST_F(AnalysisTest, VisualFileThatCannotBeOpenedIsADesignFailure) {
  load(workedExample());
  cfg->compEffects(false, false, 0);
  // The directory itself does not exist, so creating the file fails with ENOENT even for a
  // privileged user.
  const std::string absent = dir.file("absent/file");
  try {
    cfg->saveVerifyData(absent, dir.file("qq"), false, 0);
    ADD_FAILURE() << "no failure";
  } catch (const DesignFailure& f) {
    EXPECT_EQ(std::string(f.what()),
              absent + ": cannot open the residual file");
    EXPECT_EQ(f.getErrno(), ENOENT);
  }
  // The residual file is opened first, and its failure must leave no quantile file behind.
  EXPECT_FALSE(fileExists(dir.file("qq")));
  try {
    cfg->saveVerifyData(dir.file("res"), absent, false, 0);
    ADD_FAILURE() << "no failure";
  } catch (const DesignFailure& f) {
    EXPECT_EQ(std::string(f.what()),
              absent + ": cannot open the quantile file");
    EXPECT_EQ(f.getErrno(), ENOENT);
  }
}

TEST_F(AnalysisTest, VisualFileThatCannotBeWrittenWholeIsADesignFailure) {
  load(workedExample());
  cfg->compEffects(false, false, 0);
  // A file size limit of 0 makes every write to a regular file fail, as a
  // full disk does.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  struct rlimit none = saved;
  none.rlim_cur = 0;
  // By default SIGXFSZ ends the process; when it is ignored, the write returns the error EFBIG
  // instead.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  std::string what = "(no failure)";
  int err = 0;
  try {
    cfg->saveVerifyData(dir.file("res"), dir.file("qq"), false, 0);
  } catch (const DesignFailure& f) {
    what = f.what();
    err = f.getErrno();
  }
  // The limit and the handler are restored before the checks, because a failed check prints a
  // message, and that write would fail too if the output goes to a regular file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(what, dir.file("res") + ": cannot write the residual file");
  EXPECT_EQ(err, EFBIG);
}

}  // namespace
