#include "analysis/results.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "tests/analysis/reference_analysis.h"
#include "tests/analysis/study_files.h"
#include "tests/support/test_support.h"

namespace {

using reference::memoryCache;
using reference::Study;
using testing_support::TempDir;

// An unreplicated 2^3 study whose responses are built from chosen effects:
// q0 = 50, A = 10, B = -6, C = 0.5, A*B = 2.5, A*C = -0.8, B*C = 0.3,
// A*B*C = 1.2.
//
// Lenth's method by hand: the |q| sorted are 0.3 0.5 0.8 1.2 2.5 6 10, so
// median |q| = 1.2 and s0 = 1.5 x 1.2 = 1.8. The |q| below 2.5 s0 = 4.5
// are 0.3 0.5 0.8 1.2 2.5, of median 0.8: PSE = 1.5 x 0.8 = 1.2. With m = 7
// effects the margin of error is t[0.95; 7/3] x 1.2, t lying between the
// table's 2.920 (2 df) and 2.353 (3 df): between 2.82 and 3.51. Only A and B
// exceed it.
Study unreplicated() {
  const double effects[8] = {50, 10, -6, 2.5, 0.5, -0.8, 0.3, 1.2};
  Study s{"thr", {"A", "B", "C"}, {}};
  for (uint32_t levels : {5, 0, 3, 6, 1, 7, 2, 4}) {  // any order will do
    double y = 0;
    for (uint32_t c = 0; c < 8; ++c) {
      // Column c's sign: the product of its factors' signs.
      const bool negative = __builtin_popcount(c & ~levels) % 2 == 1;
      y += negative ? -effects[c] : effects[c];
    }
    s.experiments.push_back(
        {"e" + std::to_string(levels) + ".sav", levels, {y}});
  }
  return s;
}

// Writes the study's files, runs the analysis steps on them and reads the
// results.
class ResultsTest : public testing::Test {
 protected:
  Results analyse(const Study& s, bool molModel = false,
                  ResultSettings settings = {}) {
    // Instance 3 holds the samples, instance 4 twice them plus one.
    reference::writeStudyFiles(s, dir.file("design"), dir.file("data"), 3);
    cfg = std::make_unique<config>();
    cfg->parseConfigFile(dir.file("design"), "", "");
    cfg->loadData();
    cfg->completeMatrix();
    cfg->compEffects(molModel, settings.instance.has_value(),
                     settings.instance.value_or(0));
    cfg->compSquares(settings.instance.has_value(),
                     settings.instance.value_or(0));
    return computeResults(*cfg, settings);
  }

  const EffectResult& effect(const Results& r, const std::string& name) {
    for (const EffectResult& e : r.effects) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no effect " << name;
    return r.effects.front();
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
};

TEST_F(ResultsTest, AccessorsIndexColumnsByFactorBits) {
  analyse(memoryCache());
  ASSERT_EQ(cfg->getNumColumns(), 4u);
  EXPECT_EQ(cfg->getColumnName(0), "perf");
  EXPECT_EQ(cfg->getColumnName(1), "memory");
  EXPECT_EQ(cfg->getColumnName(2), "cache");
  EXPECT_EQ(cfg->getColumnName(3), "memory*cache");
  const double q[] = {41, 21.5, 9.5, 5};
  for (uint32_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    EXPECT_DOUBLE_EQ(cfg->getEffect(c), q[c]);
    EXPECT_DOUBLE_EQ(cfg->getSquare(c), 12 * q[c] * q[c]);
  }
  // Experiment 2 (a0b1): memory low, cache high.
  EXPECT_EQ(cfg->getSign(2, 0), 1);
  EXPECT_EQ(cfg->getSign(2, 1), -1);
  EXPECT_EQ(cfg->getSign(2, 2), 1);
  EXPECT_EQ(cfg->getSign(2, 3), -1);
  EXPECT_EQ(cfg->getExperimentPath(1), dir.file("data") + "/a1b0.sav");
  EXPECT_EQ(cfg->getRuns(), 3);
  EXPECT_FALSE(cfg->getLogScale());
  EXPECT_EQ(cfg->getResponseSamples(3), (std::vector<double>{75, 75, 81}));
}

TEST_F(ResultsTest, AccessorsFollowTheInstanceAndTheScale) {
  ResultSettings byId;
  byId.instance = 4;
  analyse(memoryCache(), true, byId);
  EXPECT_TRUE(cfg->getLogScale());
  const std::vector<double> samples = cfg->getResponseSamples(0);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_DOUBLE_EQ(samples[0], std::log10(31.0));
  EXPECT_DOUBLE_EQ(samples[2], std::log10(25.0));
}

TEST_F(ResultsTest, MemoryCacheExampleMatchesTheTextbook) {
  const Results r = analyse(memoryCache());
  EXPECT_EQ(r.r, 3);
  EXPECT_EQ(r.errorDf, 8);
  EXPECT_DOUBLE_EQ(r.sst, 7032);
  EXPECT_DOUBLE_EQ(r.sse, 102);
  EXPECT_NEAR(r.se, 3.5707, 1e-4);            // sqrt(102 / 8)
  EXPECT_DOUBLE_EQ(r.quantile.value, 1.860);  // the table's t[0.95; 8]
  EXPECT_EQ(r.quantile.method, "table");
  EXPECT_NEAR(r.errorsPercent, 1.45, 0.005);
  ASSERT_EQ(r.effects.size(), 4u);
  const struct {
    const char* name;
    double q;
    double percent;
  } expected[] = {{"memory", 21.5, 78.9},
                  {"cache", 9.5, 15.4},
                  {"memory*cache", 5, 4.3}};  // declared order
  EXPECT_EQ(r.effects[0].name, "perf");
  EXPECT_DOUBLE_EQ(r.effects[0].q, 41);
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(expected[j].name);
    const EffectResult& e = r.effects[j + 1];
    EXPECT_EQ(e.name, expected[j].name);
    EXPECT_DOUBLE_EQ(e.q, expected[j].q);
    EXPECT_NEAR(e.variationPercent, expected[j].percent, 0.05);
    // 1.86 x s_e / sqrt(12) = 1.92
    EXPECT_NEAR(e.halfWidth, 1.92, 0.005);
    EXPECT_DOUBLE_EQ(e.lower, e.q - e.halfWidth);
    EXPECT_EQ(e.significant, true);
  }
  // t = 5 / 1.0308 = 4.85 lies between the table's t[0.995; 8] = 3.355 and
  // t[0.9995; 8] = 5.041: 0.001 < p < 0.01.
  EXPECT_GT(r.effects[3].pValue, 0.001);
  EXPECT_LT(r.effects[3].pValue, 0.01);
  EXPECT_LT(r.effects[1].pValue, 0.001);  // memory: t = 20.9

  // The full model predicts each experiment's mean; its interval is
  // 1.86 x s_e / sqrt(r) = 1.86 x 3.5707 / sqrt(3) = 3.8345 wide each side.
  const double means[] = {15, 48, 24, 77};
  ASSERT_EQ(r.experiments.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(r.experiments[i].mean, means[i]);
    EXPECT_NEAR(r.experiments[i].predicted, means[i], 1e-12);
    EXPECT_NEAR(r.experiments[i].halfWidth, 3.8345, 5e-5);
    EXPECT_EQ(r.experiments[i].r, 3u);
  }
  EXPECT_EQ(r.experiments[2].levels, (std::vector<int32_t>{-1, 1}));
}

TEST_F(ResultsTest, ExactQuantileReplacesTheTable) {
  ResultSettings exact;
  exact.exactT = true;
  exact.cl = 0.9;
  const Results r = analyse(memoryCache(), false, exact);
  EXPECT_EQ(r.quantile.method, "exact");
  EXPECT_NEAR(r.quantile.value, 1.8595, 5e-5);
  EXPECT_DOUBLE_EQ(r.effects[1].halfWidth, r.quantile.value * r.sq);
}

TEST_F(ResultsTest, UnreplicatedDesignUsesLenthsMethod) {
  const Study s = unreplicated();
  const Results r = analyse(s);
  // The effects predict every response exactly.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(r.experiments[i].predicted, s.experiments[i].samples[0], 1e-12)
        << i;
  }
  EXPECT_TRUE(r.useLenth);
  EXPECT_NEAR(r.lenth.s0, 1.8, 1e-12);
  EXPECT_NEAR(r.lenth.pse, 1.2, 1e-12);
  EXPECT_DOUBLE_EQ(r.lenthQuantile.df, 7.0 / 3);
  EXPECT_GT(r.lenthQuantile.value, 2.353);
  EXPECT_LT(r.lenthQuantile.value, 2.920);
  EXPECT_NEAR(r.lenthMargin, r.lenthQuantile.value * 1.2, 1e-12);
  EXPECT_DOUBLE_EQ(significanceLine(r), r.lenthMargin);
  for (const EffectResult& e : r.effects) {
    SCOPED_TRACE(e.name);
    EXPECT_FALSE(std::isfinite(e.halfWidth));  // s_e has no degree of freedom
    EXPECT_EQ(e.significant, e.name == "A" || e.name == "B" || e.name == "thr");
    // Lenth's t is q / PSE with m / 3 degrees of freedom; significant
    // exactly when p is below 1 - the level.
    EXPECT_NEAR(e.t, e.q / 1.2, 1e-9);
    EXPECT_EQ(e.pValue < 0.1, *e.significant);
  }
  EXPECT_NEAR(effect(r, "A*B").q, 2.5, 1e-12);
  EXPECT_FALSE(std::isfinite(r.experiments[0].halfWidth));
}

TEST_F(ResultsTest, EffectsThatAreNotFiniteAreJudgedNeitherWay) {
  // A response of infinity (a sample of a simulation that overflowed):
  // every effect is infinite.
  Study s = memoryCache();
  s.experiments[0].samples = {INFINITY, INFINITY, INFINITY};
  for (size_t r : {3, 1}) {
    SCOPED_TRACE(r);
    for (auto& x : s.experiments) x.samples.resize(r);
    const Results res = analyse(s);
    EXPECT_EQ(res.useLenth, r == 1);
    for (const EffectResult& e : res.effects) {
      SCOPED_TRACE(e.name);
      EXPECT_TRUE(std::isinf(e.q));
      EXPECT_FALSE(e.significant.has_value());
      EXPECT_TRUE(std::isnan(e.pValue));
    }
  }
}

TEST(LenthPseTest, EdgeCases) {
  EXPECT_TRUE(std::isnan(lenthPse({}).pse));
  EXPECT_TRUE(std::isnan(lenthPse({1, 2, INFINITY}).pse));
  // A single effect: s0 = 1.5 |q|, and |q| < 2.5 s0 always.
  EXPECT_DOUBLE_EQ(lenthPse({-4}).pse, 6);
  // Most effects 0: no |q| is below 2.5 s0 = 0.
  EXPECT_EQ(lenthPse({0, 0, 3}).pse, 0);
  // An even count takes the mean of the middle two: median {1,2,3,100} = 2.5,
  // s0 = 3.75, 100 >= 9.375 is left out, PSE = 1.5 x 2 = 3.
  EXPECT_DOUBLE_EQ(lenthPse({1, -100, 3, 2}).pse, 3);
}

TEST(StudentTTest, QuantilesMatchThePublishedTable) {
  const struct {
    double cl;
    double df;
    double t;
  } cases[] = {{0.90, 1, 6.314},   {0.95, 2, 4.303},  {0.90, 8, 1.860},
               {0.975, 10, 2.634}, {0.99, 30, 2.750}, {0.95, 30, 2.042}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cl << " " << c.df);
    EXPECT_NEAR(exactStudentQuantile(c.cl, c.df), c.t, 5e-4);
    // The two-sided p-value of the tabulated quantile is 1 - the level.
    EXPECT_NEAR(studentPValue(c.t, c.df), 1 - c.cl, 2e-4);
    EXPECT_NEAR(studentPValue(-c.t, c.df), 1 - c.cl, 2e-4);
  }
  // Between the table's rows, and the normal limit.
  EXPECT_GT(exactStudentQuantile(0.9, 2.5), 2.353);
  EXPECT_LT(exactStudentQuantile(0.9, 2.5), 2.920);
  EXPECT_NEAR(exactStudentQuantile(0.95, 1e9), 1.959964, 1e-6);
  EXPECT_EQ(studentPValue(0, 5), 1);
  EXPECT_EQ(studentPValue(INFINITY, 5), 0);
  for (double bad : {0.0, 1.0, -0.5, 1.5, double{NAN}}) {
    EXPECT_TRUE(std::isnan(exactStudentQuantile(bad, 5))) << bad;
  }
  EXPECT_TRUE(std::isnan(exactStudentQuantile(0.9, 0)));
  EXPECT_TRUE(std::isnan(studentPValue(1, 0)));
  EXPECT_TRUE(std::isnan(studentPValue(NAN, 3)));
}

}  // namespace
