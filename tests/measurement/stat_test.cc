/*
 * Checks the Student quantile, and the mean and confidence half-width of samples, against literal
 * values. The quantile comes first because the half-width rests on it: quantile times
 * sqrt(variance / n), with n - 1 degrees of freedom. Whether a result is valid comes back through
 * a bool reference beside the number, so a test sets that flag beforehand to the opposite of what
 * it expects.
 */
#include "measurement/stat.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct QuantileCase {
  double cl;
  int df;
  double expected;
};

TEST(StudentQuantileTest, ReadsTheTableAndTheLargeSampleValuesByBand) {
  // A level between two columns takes the next higher one: 0.91 reads 2.228 from the 0.95 column.
  // NaN ends in the 0.99 column, as does a level above it.
  const QuantileCase cases[] = {
      {0.90, 1, 6.314},  {0.95, 2, 4.303},  {0.99, 30, 2.750},
      {0.91, 10, 2.228}, {0.5, 5, 2.015},   {1.5, 3, 5.841},
      {0.95, 31, 1.96},  {0.90, 31, 1.65},  {0.99, 1000, 2.58},
      {0.90, 30, 1.697}, {0.97, 31, 2.24},  {0.975, 12, 2.560},
      {NAN, 4, 4.604},   {0.0, 1, 6.314},
  };
  for (const QuantileCase& c : cases) {
    SCOPED_TRACE("cl " + std::to_string(c.cl) + " df " + std::to_string(c.df));
    EXPECT_EQ(studentQuantile(c.cl, c.df), c.expected);
  }
}

TEST(StudentQuantileTest, NoDegreesOfFreedomGivesNaN) {
  EXPECT_TRUE(std::isnan(studentQuantile(0.9, 0)));
  EXPECT_TRUE(std::isnan(studentQuantile(0.99, -1)));
}

TEST(StatTest, MeanOfNoSamplesIsInvalid) {
  bool valid = true;
  EXPECT_EQ(Stat::mean(valid, {}), -1.0);
  EXPECT_FALSE(valid);
  EXPECT_EQ(Stat::mean(valid, {2, 4}), 3.0);
  EXPECT_TRUE(valid);
}

std::string sixDecimals(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", x);
  return buf;
}

TEST(StatTest, ConfidenceIntervalHalfWidths) {
  // Mean 2, variance 1, 2 degrees of freedom: 4.303 * sqrt(1 / 3) = 2.484338.
  const std::vector<sample_t> three = {1, 2, 3};
  bool valid = false;
  EXPECT_EQ(sixDecimals(Stat::confInterval(valid, three, 0.95)), "2.484338");
  EXPECT_TRUE(valid);
  EXPECT_EQ(sixDecimals(Stat::confInterval(valid, three, 0.90)), "1.685863");
  EXPECT_EQ(Stat::confInterval(valid, three, 2.0), 0.5);
  EXPECT_TRUE(valid);

  std::vector<sample_t> many;
  for (int i = 0; i < 40; ++i) many.push_back(i % 2);  // variance 40/(4*39)
  double variance = 10.0 / 39.0;
  EXPECT_DOUBLE_EQ(Stat::confInterval(valid, many, 0.95),
                   1.96 * std::sqrt(variance / 40));
}

TEST(StatTest, FewerThanTwoSamplesGiveNoIntervalAtAnyLevel) {
  for (double cl : {0.90, 2.0, 0.0, 1.0, 5.0, -1.0}) {
    for (const std::vector<sample_t>& s :
         {std::vector<sample_t>{}, std::vector<sample_t>{7}}) {
      SCOPED_TRACE("cl " + std::to_string(cl) + " n " + std::to_string(s.size()));
      bool valid = true;
      EXPECT_EQ(Stat::confInterval(valid, s, cl), -1.0);
      EXPECT_FALSE(valid);
    }
  }
}

}  // namespace
