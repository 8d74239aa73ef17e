#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "tests/measurement/failure_check.h"

namespace {

using testing_support::expectFailureOf;

void addHistogram(DstMeasure& m, unsigned id,
                  const std::vector<sample_t>& bins) {
  for (unsigned b = 0; b < bins.size(); ++b) m.addSample(bins[b], id, b);
}

// The four derived populations of `id`, in the order mean, median, q95, q99.
std::vector<Population::Samples> derived(DstMeasure& m, unsigned id) {
  return {m.getMeanPopulation(id).getSamples(),
          m.getMedianPopulation(id).getSamples(),
          m.getPercentile95Population(id).getSamples(),
          m.getPercentile99Population(id).getSamples()};
}

using Derived = std::vector<Population::Samples>;

TEST(DerivedStatisticsTest, OneHistogramGivesMeanMedianAndPercentiles) {
  struct Case {
    const char* name;
    sample_t lower;
    sample_t binSize;
    std::vector<sample_t> bins;
    sample_t mean, median, q95, q99;
  };
  const Case cases[] = {
      {"quarter half quarter", 0, 1, {0.25, 0.5, 0.25}, 2.0, 2, 3, 3},
      // 0.5 does not exceed 0.5: the median is the next bin's edge.
      {"two halves", 10, 5, {0.5, 0.5}, 17.5, 20, 20, 20},
      // Nothing exceeds the thresholds: 0, not the lower bound.
      {"all zero", 10, 5, {0, 0, 0}, 0, 0, 0, 0},
      {"one bin over every threshold", 0, 2, {1}, 2, 2, 2, 2},
      // 0.96 exceeds 0.95 but not 0.99; 0.99 itself does not exceed 0.99.
      {"between thresholds", 0, 1, {0.6, 0.36, 0.03, 0.01}, 1.45, 1, 2, 4},
      {"negative lower bound", -4, 1, {0.25, 0.75}, -2.25, -2, -2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DstMeasure m;
    m.setDistLower(c.lower);
    m.setBinSize(c.binSize);
    addHistogram(m, 0, c.bins);
    Derived d = derived(m, 0);
    ASSERT_EQ(d[0].size(), 1u);
    EXPECT_DOUBLE_EQ(d[0][0], c.mean);  // a sum of products: allow rounding
    EXPECT_EQ(d[1], Population::Samples{c.median});
    EXPECT_EQ(d[2], Population::Samples{c.q95});
    EXPECT_EQ(d[3], Population::Samples{c.q99});
  }
}

TEST(DerivedStatisticsTest, EachHistogramIsDerivedOnce) {
  DstMeasure m;
  m.setDistLower(0);
  m.setBinSize(1);
  addHistogram(m, 0, {0.25, 0.5, 0.25});
  EXPECT_EQ(derived(m, 0), (Derived{{2}, {2}, {3}, {3}}));
  EXPECT_EQ(derived(m, 0), (Derived{{2}, {2}, {3}, {3}}));

  addHistogram(m, 0, {1, 0, 0});
  EXPECT_EQ(derived(m, 0), (Derived{{2, 1}, {2, 1}, {3, 1}, {3, 1}}));

  // New bounds apply to new histograms only.
  m.setBinSize(2);
  addHistogram(m, 0, {1, 0, 0});
  EXPECT_EQ(m.getMedianPopulation(0).getSamples(),
            (Population::Samples{2, 1, 2}));
}

TEST(DerivedStatisticsTest, SlotsWithoutHistogramsDeriveNothing) {
  DstMeasure m;
  m.setDistLower(0);
  m.setBinSize(1);
  m.addSample(0.5, 1, 1);  // identifier 1 has no bin 0
  m.addSample(1, 3, 0);    // identifier 0 and 2: slots without bins
  for (unsigned id : {0u, 1u, 2u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(derived(m, id), (Derived{{}, {}, {}, {}}));
  }
  EXPECT_EQ(derived(m, 3), (Derived{{1}, {1}, {1}, {1}}));
}

// A report asks for every identifier slot in turn. With one histogram under
// a large identifier, every slot below it is empty and the walk must neither
// find samples there nor take time growing storage slot by slot.
TEST(DerivedStatisticsTest, WalkOverEverySlotOfALargeIdentifier) {
  constexpr unsigned kLarge = 200000;
  DstMeasure m;
  m.setDistLower(0);
  m.setBinSize(1);
  addHistogram(m, kLarge, {0.25, 0.5, 0.25});
  ASSERT_EQ(m.getSize(), kLarge + 1);

  std::vector<unsigned> withSamples;
  for (unsigned id = 0; id < m.getSize(); ++id) {
    if (m.getMedianPopulation(id).getSize() +
            m.getMeanPopulation(id).getSize() +
            m.getPercentile95Population(id).getSize() +
            m.getPercentile99Population(id).getSize() !=
        0) {
      withSamples.push_back(id);
    }
  }
  EXPECT_EQ(withSamples, std::vector<unsigned>{kLarge});
  EXPECT_EQ(derived(m, kLarge), (Derived{{2}, {2}, {3}, {3}}));

  // Slots created after the derived ones were lengthened: a new histogram
  // under the large identifier, one under a larger one, and the empty slot
  // that this leaves between them.
  addHistogram(m, kLarge, {1, 0, 0});
  addHistogram(m, kLarge + 2, {0, 0.75, 0.25});
  EXPECT_EQ(derived(m, kLarge + 2), (Derived{{2.25}, {2}, {3}, {3}}));
  EXPECT_EQ(derived(m, kLarge + 1), (Derived{{}, {}, {}, {}}));
  EXPECT_EQ(derived(m, kLarge), (Derived{{2, 1}, {2, 1}, {3, 1}, {3, 1}}));
  EXPECT_EQ(derived(m, 0), (Derived{{}, {}, {}, {}}));
}

TEST(DerivedStatisticsTest, MissingBoundsOrSlotsThrowACopy) {
  struct Case {
    const char* name;
    bool setSize;
    bool setLower;
    unsigned id;
  };
  const Case cases[] = {
      {"bin size only", true, false, 0},
      {"lower bound only", false, true, 0},
      {"neither", false, false, 0},
      {"identifier without slot", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DstMeasure m;
    if (c.setSize) m.setBinSize(1);
    if (c.setLower) m.setDistLower(0);
    addHistogram(m, 0, {0.5, 0.5});
    expectFailureOf(m, [&] { m.getMeanPopulation(c.id); });
    expectFailureOf(m, [&] { m.getMedianPopulation(c.id); });
    expectFailureOf(m, [&] { m.getPercentile95Population(c.id); });
    expectFailureOf(m, [&] { m.getPercentile99Population(c.id); });
    expectFailureOf(m, [&] { m.computeDerivedStatistics(c.id); });
  }
}

TEST(DerivedStatisticsTest, AShortBinFailsWithoutPartialDerivation) {
  DstMeasure m;
  m.setDistLower(0);
  m.setBinSize(1);
  addHistogram(m, 0, {0.25, 0.75});
  m.addSample(1, 0, 0);  // a second histogram whose bin 1 has not come
  expectFailureOf(m, [&] { m.getMeanPopulation(0); });
  expectFailureOf(m, [&] { m.getPercentile99Population(0); });

  // Once the bin is complete, each histogram is found derived exactly once.
  m.addSample(0, 0, 1);
  EXPECT_EQ(derived(m, 0), (Derived{{1.75, 1}, {2, 1}, {2, 1}, {2, 1}}));
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(DerivedStatisticsTest, OneHistogramAloneDerivesWhatTheMeasureDerives) {
  // Random histograms, sums near the thresholds, edges of awkward bin sizes,
  // a NaN and an infinity: the free derivation must give the measure's bits.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<std::vector<double>> histograms = {
      {0.25, 0.5, 0.25}, {0.5, 0.5}, {0, 0, 0}, {0.95, 0.04, 0.01},
      {NAN, 0.5, 0.5}, {0.1, INFINITY, 0}, {}, {1}};
  for (int n = 0; n < 200; ++n) {
    std::vector<double> h(1 + rng() % 60);
    double sum = 0;
    for (double& v : h) sum += v = unit(rng);
    for (double& v : h) v /= sum;
    histograms.push_back(h);
  }
  const double shapes[][2] = {{1, 0}, {0.1, -3.7}, {1e-3, 1e6}, {7.3, 0.3}};
  for (const auto& shape : shapes) {
    for (const std::vector<double>& h : histograms) {
      DstMeasure m;
      m.setBinSize(shape[0]);
      m.setDistLower(shape[1]);
      addHistogram(m, 0, h);
      if (h.empty()) continue;  // no histogram: nothing derived
      const HistogramStatistics s =
          deriveHistogramStatistics(shape[0], shape[1], h.data(), h.size());
      const Derived d = derived(m, 0);
      EXPECT_TRUE(sameBits(s.mean, d[0][0])) << s.mean << " " << d[0][0];
      EXPECT_TRUE(sameBits(s.median, d[1][0]));
      EXPECT_TRUE(sameBits(s.percentile95, d[2][0]));
      EXPECT_TRUE(sameBits(s.percentile99, d[3][0]));
    }
  }
}

}  // namespace
