#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"

namespace {

Population populationOf(const std::vector<sample_t>& samples) {
  Population p;
  for (sample_t x : samples) p.addSample(x);
  return p;
}

TEST(PopulationTest, DumpSeparatesSamplesWithCommaAndBlankOnly) {
  struct Case {
    std::vector<sample_t> samples;
    std::string expected;
  };
  const Case cases[] = {
      {{1.5, 2}, "1.5, 2"},
      {{7}, "7"},
      {{}, ""},
      {{0.1234567, -3e-7, 1e20}, "0.123457, -3e-07, 1e+20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream os;
    populationOf(c.samples).dump(os);
    EXPECT_EQ(os.str(), c.expected);
  }
}

TEST(PopulationTest, DumpUsesTheStreamsFormatting) {
  std::ostringstream os;
  os.precision(2);
  os << std::fixed;
  populationOf({1.5, 2}).dump(os);
  EXPECT_EQ(os.str(), "1.50, 2.00");
}

TEST(PopulationTest, GetSamplePastTheEndIsInvalidAndZero) {
  Population p = populationOf({4.5, 6});
  bool valid = false;
  EXPECT_EQ(p.getSample(valid, 0), 4.5);
  EXPECT_TRUE(valid);
  EXPECT_EQ(p.getSample(valid, 1), 6);
  EXPECT_TRUE(valid);
  EXPECT_EQ(p.getSample(valid, 2), 0.0);
  EXPECT_FALSE(valid);
  EXPECT_EQ(p.getSample(valid, 4000000000u), 0.0);
  EXPECT_FALSE(valid);

  EXPECT_EQ(Population().getSample(valid, 0), 0.0);
  EXPECT_FALSE(valid);
}

TEST(PopulationTest, StatisticsComeFromTheSamples) {
  Population p = populationOf({1, 2, 3});
  bool valid = false;
  EXPECT_EQ(p.mean(valid), 2.0);
  EXPECT_TRUE(valid);
  bool statValid = false;
  EXPECT_EQ(p.confInterval(valid, 0.95),
            Stat::confInterval(statValid, {1, 2, 3}, 0.95));
  EXPECT_TRUE(valid);

  Population one = populationOf({5});
  one.confInterval(valid, 0.9);
  EXPECT_FALSE(valid);
  Population().mean(valid);
  EXPECT_FALSE(valid);
}

// Storage grows by 1024 samples while the population is short, then by half
// its size, so that a population of millions of samples is not moved once
// every 1024 samples.
TEST(PopulationTest, StorageGrowsBy1024SamplesOrByHalfItsSize) {
  Population p;
  EXPECT_EQ(p.getSamples().capacity(), 0u);
  struct Step {
    unsigned size;
    size_t capacity;
  };
  // Doubling would give 2048 at 1025 too, but 4096 at 2049.
  const Step steps[] = {{1, 1024},    {1024, 1024}, {1025, 2048},
                        {2048, 2048}, {2049, 3072}, {3073, 4608},
                        {4609, 6912}, {6913, 10368}};
  for (const Step& s : steps) {
    while (p.getSize() < s.size) p.addSample(p.getSize());
    SCOPED_TRACE(s.size);
    EXPECT_EQ(p.getSamples().capacity(), s.capacity);
  }
  bool valid = false;
  EXPECT_EQ(p.getSample(valid, 3072), 3072.0);
}

TEST(PopulationTest, CopiesHoldTheirOwnSamples) {
  Population a = populationOf({1});
  Population b = a;
  b.addSample(2);
  Population c;
  c = b;
  c.addSample(3);
  EXPECT_EQ(a.getSize(), 1u);
  EXPECT_EQ(b.getSize(), 2u);
  EXPECT_EQ(c.getSize(), 3u);
}

// Populations filled side by side, as a reader fills them, outgrow their
// first storage at the same time; the storage they give up goes to the
// populations started later. No population may share storage with another.
TEST(PopulationTest, PopulationsFilledSideBySideKeepTheirOwnSamples) {
  const size_t n = 200;
  std::vector<Population> first(n);
  std::vector<Population> later(n);
  auto sample = [](size_t p, unsigned i) { return p * 1e6 + i; };
  for (unsigned i = 0; i < 2100; ++i) {
    for (size_t p = 0; p < n; ++p) {
      first[p].addSample(sample(p, i));
      if (i >= 1100 && i < 1600) later[p].addSample(sample(n + p, i - 1100));
    }
  }
  // Copies take storage of their own, and give it back when they go.
  for (size_t p = 0; p < n; p += 2) {
    Population copy = later[p];
    copy.addSample(-1.0);
    later[p] = copy;
  }

  auto expect = [&](const Population& population, size_t p, unsigned size,
                    bool copied) {
    Population::Samples want;
    for (unsigned i = 0; i < size; ++i) want.push_back(sample(p, i));
    if (copied) want.push_back(-1.0);
    EXPECT_EQ(population.getSamples(), want);
  };
  for (size_t p = 0; p < n; ++p) {
    SCOPED_TRACE(p);
    expect(first[p], p, 2100, false);
    expect(later[p], n + p, 500, p % 2 == 0);
  }
}

}  // namespace
