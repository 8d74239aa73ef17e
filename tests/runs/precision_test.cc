#include "runs/precision.h"

#include <limits>
#include <string>

#include "gtest/gtest.h"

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

TEST(PrecisionTest, TheProjectionShrinksTheWidthAsOneOverTheRootOfTheRuns) {
  // Twice too wide after 10 runs: four times the runs.
  EXPECT_EQ(projectedRuns(0.2, 0.1, 10), 40);
  // Just too wide: one run more at least.
  EXPECT_EQ(projectedRuns(0.1000001, 0.1, 10), 11);
  // No number of runs meets a threshold of 0, nor narrows a width that is
  // not finite.
  EXPECT_EQ(projectedRuns(0.2, 0, 10), 0);
  EXPECT_EQ(projectedRuns(std::numeric_limits<double>::infinity(), 0.1, 10),
            0);
  EXPECT_EQ(projectionText(0), "no number of runs meets it");
  EXPECT_EQ(projectionText(2e16), "about 2e+16 runs would meet it");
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
       "d lat 2 cdf bin 3: relative width 0.3 > 0.1 at level 0.95: about 36 "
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
