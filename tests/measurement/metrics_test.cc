/*
 * Tests a container that keeps averaged and distribution measures by name, in one map each. The
 * argument count of addSample picks the map: three arguments go to an averaged measure, four to a
 * distribution measure. The tests fill a container and read the measures through references into
 * its maps. The later tests share a fixture that feeds samples to checkConfidence, then check its
 * result and where it leaves the cursors of the measures.
 */
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "tests/measurement/failure_check.h"

namespace {

using testing_support::expectFailureOf;

std::vector<std::string> avgNames(Metrics& m) {
  std::vector<std::string> names;
  for (const auto& entry : m.getAvgMeasures()) names.push_back(entry.first);
  return names;
}

TEST(MetricsTest, NewContainerIsEmpty) {
  Metrics m;
  EXPECT_EQ(m.getName(), "Metrics");
  EXPECT_TRUE(m.getAvgMeasures().empty());
  EXPECT_TRUE(m.getDstMeasures().empty());
  EXPECT_TRUE(m.getFailure().empty());
}

TEST(MetricsTest, OneNameMayHoldAnAveragedAndADistributionMeasure) {
  Metrics m;
  m.addSample("delay", 1.5, 0);
  m.addSample("delay", 0.5, 0, 0);
  ASSERT_EQ(m.getAvgMeasures().size(), 1u);
  ASSERT_EQ(m.getDstMeasures().size(), 1u);
  AvgMeasure& avg = m.getAvgMeasures().at("delay");
  DstMeasure& dst = m.getDstMeasures().at("delay");
  EXPECT_EQ(avg.getPopulation(0).getSamples(), Population::Samples{1.5});
  EXPECT_EQ(dst.getPopulation(0, 0).getSamples(), Population::Samples{0.5});
  // Each measure is an object of its own, numbered after the container.
  EXPECT_GT(avg.getId(), m.getId());
  EXPECT_NE(avg.getId(), dst.getId());
}

TEST(MetricsTest, SamplesGoToThePopulationOfTheirIdentifier) {
  Metrics m;
  m.addSample("thr", 1, 2);
  m.addSample("thr", 2, 2);
  m.addSample("thr", 3, 5);
  AvgMeasure& thr = m.getAvgMeasures().at("thr");
  EXPECT_EQ(thr.getSize(), 2u);
  EXPECT_EQ(thr.getPopulation(2).getSamples(), (Population::Samples{1, 2}));
  EXPECT_EQ(thr.getPopulation(5).getSamples(), Population::Samples{3});
  // The measure is the container's own: changes through the map stay.
  thr.addSample(4, 5);
  EXPECT_EQ(m.getAvgMeasures().at("thr").getPopulation(5).getSize(), 2u);
}

TEST(MetricsTest, BoundsAloneCreateADistributionMeasureWithoutSlots) {
  Metrics m;
  m.setBinSize("size", 0.5);
  m.setDistLower("lower", -2);
  DstMeasure& size = m.getDstMeasures().at("size");
  EXPECT_EQ(size.getSize(), 0u);
  EXPECT_TRUE(size.getBinSizeSet());
  EXPECT_FALSE(size.getDistLowerSet());
  EXPECT_EQ(size.getBinSize(), 0.5);
  DstMeasure& lower = m.getDstMeasures().at("lower");
  EXPECT_FALSE(lower.getBinSizeSet());
  EXPECT_EQ(lower.getDistLower(), -2.0);
  EXPECT_TRUE(m.getAvgMeasures().empty());

  // The reference taken above must stay good while the measure gets its first slot and its second
  // bound, so the container has to update the measure in place.
  m.addSample("size", 1, 0, 0);
  m.setDistLower("size", 3);
  EXPECT_EQ(m.getDstMeasures().size(), 2u);
  EXPECT_EQ(size.getSize(), 1u);
  EXPECT_EQ(size.getDistLower(), 3.0);
}

TEST(MetricsTest, MeasuresAreWalkedInByteOrderOfTheirNames) {
  Metrics m;
  // Plain byte values decide: 'Z' is 0x5A, '_' is 0x5F and 'a' is 0x61. A name that is a prefix of
  // another, as al is of alpha, comes first.
  for (const char* name : {"beta", "alpha", "Zeta", "al", "_x"}) {
    m.addSample(name, 1, 0);
  }
  EXPECT_EQ(avgNames(m),
            (std::vector<std::string>{"Zeta", "_x", "al", "alpha", "beta"}));
}

TEST(MetricsTest, CopyKeepsNumbersAndSamples) {
  Metrics m;
  m.addSample("thr", 1, 0);
  Metrics copy(m);
  // The new sample must not show in the original, although the copy keeps the same identifiers:
  // equal numbers do not mean shared samples.
  copy.addSample("thr", 2, 0);
  EXPECT_EQ(copy.getId(), m.getId());
  EXPECT_EQ(copy.getAvgMeasures().at("thr").getId(),
            m.getAvgMeasures().at("thr").getId());
  EXPECT_EQ(m.getAvgMeasures().at("thr").getPopulation(0).getSize(), 1u);
}

// Confidence check. With cl 2.0 the half-width is half the standard
// deviation: {8, 10, 12} has mean 10 and half-width 1, a ratio of 0.2.
class CheckConfidenceTest : public ::testing::Test {
 protected:
  void add(const std::string& name, unsigned id,
           const std::vector<sample_t>& samples) {
    for (sample_t x : samples) metrics.addSample(name, x, id);
  }
  bool check(std::set<std::string> names, double th) {
    return metrics.checkConfidence(names, 2.0, th);
  }

  Metrics metrics;
};

TEST_F(CheckConfidenceTest, ComparesTheRelativeWidthStrictly) {
  add("thr", 0, {8, 10, 12});
  struct Case {
    double th;
    bool expected;
  };
  // The ratio takes the full interval, 2 / 10 = 0.2. A threshold equal to it passes; 0.15 and 0
  // lie below it and fail.
  const Case cases[] = {{0.25, true}, {0.2, true}, {0.15, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.th);
    EXPECT_EQ(check({"thr"}, c.th), c.expected);
  }
}

TEST_F(CheckConfidenceTest, ChecksOnlyNamedAveragedMeasures) {
  add("wide", 0, {1, 100, 1000});
  metrics.addSample("thr", 5, 0, 0);  // a distribution measure, one sample
  EXPECT_TRUE(check({}, 0.1));
  // An averaged measure with one sample would fail. Here thr exists only as a distribution measure
  // and nothing does not exist, so both names are passed over.
  EXPECT_TRUE(check({"thr", "nothing"}, 0.1));
  EXPECT_FALSE(check({"wide"}, 0.1));

  Metrics onlyDistributions;
  onlyDistributions.addSample("wide", 5, 0, 0);
  std::set<std::string> names = {"wide"};
  EXPECT_TRUE(onlyDistributions.checkConfidence(names, 0.9, 0.1));
}

TEST_F(CheckConfidenceTest, OneSampleFailsWhateverTheThreshold) {
  add("thr", 0, {8, 10, 12});
  add("thr", 4, {7});
  // Identifier 0 passes at this threshold, so the failure comes from identifier 4: one sample
  // gives no interval to compare.
  EXPECT_FALSE(check({"thr"}, 1e300));
  AvgMeasure& thr = metrics.getAvgMeasures().at("thr");
  EXPECT_EQ(thr.getPopulationId(), 4u);  // the cursor stays on the failure
}

TEST_F(CheckConfidenceTest, NonPositiveMeansPassWithoutAWidthTest) {
  add("negative", 0, {-8, -10, -1000});
  add("zero", 1, {-5, 5});
  // With a threshold of 0 a positive ratio would fail, and the mean of 0 would make the ratio a
  // division by zero.
  EXPECT_TRUE(check({"negative", "zero"}, 0));
}

TEST_F(CheckConfidenceTest, StopsAtTheFirstFailingMeasure) {
  add("a", 0, {8, 10, 12});
  add("a", 1, {1, 50, 100});
  add("a", 2, {8, 10, 12});
  add("b", 0, {8, 10, 12});
  add("c", 0, {8, 10, 12});
  // Population 1 of a has mean 50.3 and a full width of about 49.5, a ratio near 0.98, so the walk
  // stops before population 2 and before b.
  EXPECT_FALSE(check({"a", "b"}, 0.25));
  AvgMeasure& a = metrics.getAvgMeasures().at("a");
  AvgMeasure& b = metrics.getAvgMeasures().at("b");
  EXPECT_EQ(a.getPopulationId(), 1u);
  expectFailureOf(b, [&] { b.getPopulation(); });  // never walked

  // A measure that passes is left with its cursor at the end.
  EXPECT_TRUE(check({"b"}, 0.25));
  expectFailureOf(b, [&] { b.getPopulationId(); });
}

}  // namespace
