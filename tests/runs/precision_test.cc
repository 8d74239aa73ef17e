#include "runs/precision.h"

#include <cmath>
#include <limits>
#include <string>

#include "analysis/results.h"
#include "gtest/gtest.h"
#include "measurement/stat.h"

namespace {

CheckedPopulation population(const char* statistic, int64_t bin,
                             size_t samples, double mean, double width,
                             double threshold) {
  CheckedPopulation c;
  c.measure = "lat";
  c.instance = 2;
  c.statistic = statistic;
  c.bin = bin;
  c.level = 0.95;
  c.threshold = threshold;
  c.samples = samples;
  c.mean = mean;
  c.width = width;
  c.passes = !(mean > 0 && width > threshold);
  return c;
}

TEST(PrecisionTest, EveryPopulationIsNamedAsItsEntryIsWritten) {
  EXPECT_EQ(checkedEntry(population(nullptr, -1, 2, 1, 0, 1)), "s lat 2");
  EXPECT_EQ(checkedEntry(population("q95", -1, 2, 1, 0, 1)), "d lat 2 q95");
  EXPECT_EQ(checkedEntry(population("pmf", 7, 2, 1, 0, 1)),
            "d lat 2 pmf bin 7");
}

// The width over n runs is t(level, dfPerRun (n - 1)) s / sqrt(n): the
// projection is the fewest n at which it is within the threshold, with the
// quantile of n, not the one of the runs measured.
TEST(PrecisionTest, TheProjectionTakesTheQuantileOfTheRunsItProjects) {
  const struct {
    const char* name;
    double width;
    double threshold;
    uint64_t runs;
    double level;
    double dfPerRun;
    double projected;
  } kCases[] = {
      // Twice too wide after 10 runs at 90 %: t(9) = 1.833 of the table; at
      // 33 runs t(32) = 1.65 (large-sample), and 33 >= 40 (1.65 / 1.833)^2
      // = 32.41 where 32 is not. Today's quantile would ask for 40 runs.
      {"twice too wide", 0.2, 0.1, 10, 0.9, 1, 33},
      // Just too wide: one run more, t(10) = 1.812 < 1.833 besides.
      {"just too wide", 0.1000001, 0.1, 10, 0.9, 1, 11},
      // The pooled error of 4 experiments: 4 (n - 1) degrees of freedom,
      // t(8) = 1.860 at 3 runs; 10 >= 12 (1.65 / 1.860)^2 = 9.44, while 9
      // is not (t(32) = 1.65 too) and 8 has t(28) = 1.701: 10.04 > 8.
      {"pooled over 4 experiments", 0.2, 0.1, 3, 0.9, 4, 10},
      // At 95 % after 4 runs (t(3) = 3.182), three times too wide: 16 runs
      // have t(15) = 2.131, (3 * 2 * 2.131 / 3.182)^2 = 16.15 > 16; 17 runs
      // have t(16) = 2.120, 15.98 <= 17.
      {"95 %", 0.3, 0.1, 4, 0.95, 1, 17},
      // Far too wide: the large-sample quantile, ceil(10 1e12 (1.65 /
      // 1.833)^2), computed in python.
      {"far too wide", 1e6, 1, 10, 0.9, 1, 8102946258047},
      // No number of runs meets a threshold of 0, nor narrows a width that
      // is not finite.
      {"threshold 0", 0.2, 0, 10, 0.9, 1, 0},
      {"infinite width", std::numeric_limits<double>::infinity(), 0.1, 10,
       0.9, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projectedRuns(c.width, c.threshold, c.runs, c.level,
                            c.dfPerRun),
              c.projected);
  }
}

// The same against a search of every n in turn, on a grid of cases.
TEST(PrecisionTest, TheProjectionIsTheFewestRunsThatMeetTheThreshold) {
  const auto t = [](double level, double df) {
    return studentQuantile(level, static_cast<int>(df));
  };
  for (double level : {0.9, 0.95, 0.99}) {
    for (uint64_t runs : {2u, 3u, 5u, 12u, 40u}) {
      for (double perRun : {1.0, 2.0, 8.0}) {
        for (double ratio : {1.01, 1.3, 2.0, 5.0, 20.0}) {
          SCOPED_TRACE(testing::Message() << level << " " << runs << " "
                                          << perRun << " " << ratio);
          // Squared, so that a ratio of 2 or 5 at a constant quantile
          // projects exactly ratio^2 runs.
          const double today = t(level, perRun * (runs - 1));
          uint64_t n = runs + 1;
          const auto shrink = [&] { return t(level, perRun * (n - 1)) / today; };
          while (shrink() * shrink() *
                     (ratio * ratio * static_cast<double>(runs)) >
                 static_cast<double>(n)) {
            ++n;
          }
          EXPECT_EQ(projectedRuns(0.5 * ratio, 0.5, runs, level, perRun),
                    static_cast<double>(n));
        }
      }
    }
  }
  EXPECT_EQ(projectionText(0), "no number of runs meets it");
  EXPECT_EQ(projectionText(2e16), "about 2e+16 runs would meet it");
}

TEST(PrecisionTest, TheTimeLeftFollowsTheRecentPaceOfReplications) {
  ReplicationPace pace(3);
  // Not known before two replications have ended.
  EXPECT_LT(pace.secondsLeft(0, 10), 0);
  pace.ended(10);
  EXPECT_LT(pace.secondsLeft(10, 10), 0);
  // 10 s a replication at first...
  pace.ended(20);
  pace.ended(30);
  EXPECT_DOUBLE_EQ(pace.secondsLeft(30, 10), 100);
  // ... then 1 s: the last three ends make the pace, the slow ones before
  // them forgotten.
  pace.ended(31);
  pace.ended(32);
  pace.ended(33);
  EXPECT_DOUBLE_EQ(pace.secondsLeft(33, 10), 10);
  // A pause with no end slows the pace: 13 s over the last 3 ends.
  EXPECT_DOUBLE_EQ(pace.secondsLeft(43, 10), 10 * 13.0 / 3);
  EXPECT_DOUBLE_EQ(pace.secondsLeft(43, 0), 0);
}

TEST(PrecisionTest, EachLineSaysWhyAPopulationPassesOrWhatItNeeds) {
  const struct {
    CheckedPopulation c;
    std::string line;
  } kCases[] = {
      {population(nullptr, -1, 1, 5, -0.4, 0.1),
       "s lat 2: 1 sample, no width: passes"},
      {population(nullptr, -1, 4, -2, 3, 0.1),
       "s lat 2: mean -2 not above 0: passes whatever its width"},
      {population("mean", -1, 4, 2, 0.05, 0.1),
       "d lat 2 mean: relative width 0.05 <= 0.1 at level 0.95: passes"},
      {population("cdf", 3, 4, 2, 0.3, 0.1),
       // 17 runs: the case "95 %" of the projection's test.
       "d lat 2 cdf bin 3: relative width 0.3 > 0.1 at level 0.95: about 17 "
       "runs would meet it"},
      {population(nullptr, -1, 4, 2, 0.3, 0),
       "s lat 2: relative width 0.3 > 0 at level 0.95: no number of runs "
       "meets it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describeCheck(c.c, 4), c.line);
  }
}

}  // namespace

namespace {

// Results of q0 and three effects of the half-widths `hw` over 10 rounds,
// 9 degrees of freedom each (of a paired error).
Results resultsOf(const std::vector<double>& hw) {
  Results res;
  res.errorDf = 9;
  const char* const kNames[] = {"a", "b", "a*b"};
  EffectResult mean;
  mean.name = "mean";
  mean.halfWidth = 1000;  // q0's: no target is about it
  res.effects.push_back(mean);
  for (size_t i = 0; i < hw.size(); ++i) {
    EffectResult e;
    e.name = kNames[i];
    e.order = i == 2 ? 2 : 1;
    e.halfWidth = hw[i];
    res.effects.push_back(e);
  }
  return res;
}

}  // namespace

TEST(PrecisionTest, TheTargetHoldsWhenEveryEffectIsWithinIt) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<double> hw;
    bool within;  // at the target 0.1
    std::string widest;
    double projected;
  } kCases[] = {
      // b is twice too wide after 10 runs, 9 degrees of freedom: 33 runs,
      // the case "twice too wide" of the projection's test.
      {"one effect too wide", {0.05, 0.2, 0.1}, false, "0.2 of b, the widest",
       33},
      {"every effect within", {0.05, 0.1, 0.1}, true,
       "0.1 of b, the widest", 0},
      {"one half-width for all", {0.1, 0.1, 0.1}, true,
       "0.1 of every effect", 0},
      {"the first of the widest", {0.3, 0.1, 0.3}, false,
       "0.3 of a, the widest", projectedRuns(0.3, 0.1, 10, 0.9, 1)},
      {"a half-width that is not a number", {0.05, kNaN, 0.3}, false,
       "nan of b, the widest", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const EffectWidths w = effectWidthsOf(resultsOf(c.hw), 10);
    ASSERT_EQ(w.effects.size(), 3u);
    EXPECT_EQ(w.within(0.1), c.within);
    EXPECT_EQ(w.widestText(), c.widest);
    if (!c.within) {
      EXPECT_EQ(w.projected(0.1, 0.9), c.projected);
    }
  }
  // A study of no factor: its mean is all the target can be about.
  const EffectWidths none = effectWidthsOf(resultsOf({}), 10);
  ASSERT_EQ(none.effects.size(), 1u);
  EXPECT_FALSE(none.within(0.1));
  EXPECT_TRUE(none.within(1000));
  EXPECT_EQ(none.widestText(), "1000 of every effect");
  // The pooled error of 4 experiments: 4 (n - 1) degrees of freedom, the
  // case "pooled over 4 experiments" of the projection's test.
  Results pooled = resultsOf({0.2, 0.2, 0.2});
  pooled.errorDf = 8;
  EXPECT_EQ(effectWidthsOf(pooled, 3).projected(0.1, 0.9), 10);
}
