/*
 * Drives DstMeasure through its public calls and checks what it keeps per identifier and bin: mass
 * and cumulative populations, slot counts, bounds with their flags, copies and failures. Most
 * tests fill a measure through addHistogram or addSample and read it back through samplesOf, while
 * failing queries go through expectFailureOf, which wants a thrown copy of the measure. Cumulative
 * values come from a running sum that measures share and bin 0 restarts, so a test that checks
 * them begins with bin 0 to be independent of whatever ran before.
 */
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "tests/measurement/failure_check.h"

namespace {

using testing_support::expectFailureOf;

// Passes one histogram: bins 0, 1, ... in order, as the run reader does.
void addHistogram(DstMeasure& m, unsigned id,
                  const std::vector<sample_t>& bins) {
  for (unsigned b = 0; b < bins.size(); ++b) m.addSample(bins[b], id, b);
}

std::vector<sample_t> samplesOf(const Population& p) {
  return {p.getSamples().begin(), p.getSamples().end()};
}

TEST(DstMeasureTest, NewMeasureIsEmptyWithUnsetBounds) {
  DstMeasure m;
  EXPECT_EQ(m.getName(), "DstMeasure");
  EXPECT_EQ(m.getSize(), 0u);
  // An unset bound reads as 0, which is also a legal value, so the flags alone tell the two apart.
  EXPECT_FALSE(m.getBinSizeSet());
  EXPECT_FALSE(m.getDistLowerSet());
  EXPECT_EQ(m.getBinSize(), 0.0);
  EXPECT_EQ(m.getDistLower(), 0.0);
}

TEST(DstMeasureTest, BinsGetMassAndCumulativePopulations) {
  DstMeasure m;
  addHistogram(m, 0, {0.25, 0.5, 0.25});
  // Sums of powers of two are exact in binary, so the running totals 0.25, 0.75 and 1.0 can be
  // compared without a tolerance.
  const std::vector<sample_t> mass = {0.25, 0.5, 0.25};
  const std::vector<sample_t> cumulative = {0.25, 0.75, 1.0};
  for (unsigned b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(samplesOf(m.getPopulation(0, b)), std::vector<sample_t>{mass[b]});
    EXPECT_EQ(samplesOf(m.getPopulationCDF(0, b)),
              std::vector<sample_t>{cumulative[b]});
  }

  // A second histogram adds one more sample to each bin. Its bin 0 restarts the sum, so bin 2 gets
  // 0.5 + 0.5 + 0 = 1.0 and not 2.0.
  addHistogram(m, 0, {0.5, 0.5, 0.0});
  EXPECT_EQ(samplesOf(m.getPopulation(0, 1)),
            (std::vector<sample_t>{0.5, 0.5}));
  EXPECT_EQ(samplesOf(m.getPopulationCDF(0, 2)),
            (std::vector<sample_t>{1.0, 1.0}));
  EXPECT_EQ(m.getSize(), 1u);
  EXPECT_EQ(m.getSize(0), 3u);
}

TEST(DstMeasureTest, ALargeIdentifierAndBinCreateEmptySlotsBelowThem) {
  DstMeasure m;
  m.addSample(0.5, 2, 3);
  // Sizes are the largest index plus one: identifier 2 gives 3 slots and bin 3 gives 4 bins. The
  // bins below 3 may be asked about with getValid, but reading their populations fails.
  EXPECT_EQ(m.getSize(), 3u);
  EXPECT_EQ(m.getSize(0), 0u);
  EXPECT_EQ(m.getSize(1), 0u);
  EXPECT_EQ(m.getSize(2), 4u);
  EXPECT_TRUE(m.getValid(2, 3));
  for (unsigned b = 0; b < 3; ++b) EXPECT_FALSE(m.getValid(2, b));
  expectFailureOf(m, [&] { m.getPopulation(2, 0); });
  expectFailureOf(m, [&] { m.getPopulationCDF(2, 2); });
  EXPECT_EQ(samplesOf(m.getPopulation(2, 3)), std::vector<sample_t>{0.5});
}

TEST(DstMeasureTest, OutOfRangeQueriesThrowACopyAndChangeNothing) {
  DstMeasure m;
  // Leaves identifier 0 with two bins, identifier 1 as an empty slot and identifier 2 with one
  // bin, so that the table can step just past each of these limits.
  addHistogram(m, 0, {0.5, 0.5});
  m.addSample(1.0, 2, 0);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the measure reaches
    // them as the argument.
    void (*call)(DstMeasure&);
  };
  const Case cases[] = {
      {"getSize(3)", [](DstMeasure& d) { d.getSize(3); }},
      {"getValid(3, 0)", [](DstMeasure& d) { d.getValid(3, 0); }},
      {"getValid(0, 2)", [](DstMeasure& d) { d.getValid(0, 2); }},
      {"getValid(1, 0)", [](DstMeasure& d) { d.getValid(1, 0); }},
      {"getValid(0, max)", [](DstMeasure& d) { d.getValid(0, 4294967295u); }},
      {"getPopulation(3, 0)", [](DstMeasure& d) { d.getPopulation(3, 0); }},
      {"getPopulation(0, 2)", [](DstMeasure& d) { d.getPopulation(0, 2); }},
      {"getPopulation(1, 0)", [](DstMeasure& d) { d.getPopulation(1, 0); }},
      {"getPopulationCDF(3, 0)",
       [](DstMeasure& d) { d.getPopulationCDF(3, 0); }},
      {"getPopulationCDF(2, 1)",
       [](DstMeasure& d) { d.getPopulationCDF(2, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailureOf(m, [&] { c.call(m); });
    // Checked after each failed query, since a lookup that created the slot or bin it was asked
    // for would show up here.
    EXPECT_EQ(m.getSize(), 3u);
    EXPECT_EQ(m.getSize(0), 2u);
  }
}

TEST(DstMeasureTest, RunningSumIsSharedAndResetOnlyByBinZero) {
  DstMeasure first;
  DstMeasure second;
  // The sum stands at 0.75 after this, then goes to 0.75 + 0.125 = 0.875 in the other measure and
  // to 0.9375 with the next 0.0625.
  addHistogram(first, 0, {0.25, 0.5});
  // No bin 0: continues the previous histogram's total, across measures.
  second.addSample(0.125, 0, 1);
  EXPECT_EQ(samplesOf(second.getPopulationCDF(0, 1)),
            std::vector<sample_t>{0.875});
  // And across identifiers of one measure.
  first.addSample(0.0625, 1, 2);
  EXPECT_EQ(samplesOf(first.getPopulationCDF(1, 2)),
            std::vector<sample_t>{0.9375});
  second.addSample(0.5, 0, 0);
  EXPECT_EQ(samplesOf(second.getPopulationCDF(0, 0)),
            std::vector<sample_t>{0.5});
}

TEST(DstMeasureTest, SettersReplaceValuesAndKeepFlags) {
  DstMeasure m;
  m.setBinSize(0.5);
  EXPECT_TRUE(m.getBinSizeSet());
  EXPECT_FALSE(m.getDistLowerSet());
  m.setBinSize(2);
  EXPECT_EQ(m.getBinSize(), 2.0);
  m.setDistLower(-1);
  // Setting the value that an unset bound also reads as must still leave the flag on.
  m.setDistLower(0);
  EXPECT_EQ(m.getDistLower(), 0.0);
  EXPECT_TRUE(m.getBinSizeSet());
  EXPECT_TRUE(m.getDistLowerSet());
}

TEST(DstMeasureTest, ManyIdentifiersAndBinsKeepTheirSamples) {
  DstMeasure m;
  // Past several growth steps of the bins.
  for (unsigned id = 0; id < 2100; id += 7) m.addSample(id, id, 0);
  for (unsigned b = 0; b < 3000; ++b) m.addSample(b, 5, b);
  EXPECT_EQ(m.getSize(), 2094u);
  EXPECT_EQ(m.getSize(5), 3000u);
  EXPECT_EQ(samplesOf(m.getPopulation(2093, 0)), std::vector<sample_t>{2093});
  EXPECT_EQ(samplesOf(m.getPopulation(5, 2999)), std::vector<sample_t>{2999});
  EXPECT_EQ(m.getSize(6), 0u);
}

TEST(DstMeasureTest, CopiesKeepNumberBoundsAndSamples) {
  DstMeasure m;
  m.setBinSize(3);
  addHistogram(m, 1, {1});
  DstMeasure copy(m);
  // Must reach the copy alone: the original keeps one sample in this bin while the copy has two.
  copy.addSample(0.5, 1, 0);
  EXPECT_EQ(copy.getId(), m.getId());
  EXPECT_EQ(copy.getBinSize(), 3.0);
  EXPECT_TRUE(copy.getBinSizeSet());
  EXPECT_EQ(m.getPopulation(1, 0).getSize(), 1u);
  EXPECT_EQ(copy.getPopulation(1, 0).getSize(), 2u);
}

// True when the kernel refuses an allocation of `bytes` outright: it does
// not overcommit without limit and the memory and swap together are smaller.
bool allocationMustFail(double bytes) {
  std::ifstream mode("/proc/sys/vm/overcommit_memory");
  int overcommit = 1;
  // A mode that cannot be read counts like mode 1, so the caller skips the test instead of risking
  // a huge allocation that succeeds.
  if (!(mode >> overcommit) || overcommit == 1) return false;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
  double total = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    if (key == "MemTotal:" || key == "SwapTotal:") total += kib * 1024;
    // Drops the rest of the line, such as the kB unit, so that the next read starts at a key.
    std::getline(meminfo, unit);
  }
  return total > 0 && total < bytes;
}

// Bin 4294967295 needs 2^32 bins: memory runs out before any bin is made (no
// wrap of the count to 0), and the measure stays as it was, without a slot
// for an identifier that was new.
TEST(DstMeasureTest, TheLargestBinRunsOutOfMemoryCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on huge allocations";
#endif
  if (!allocationMustFail(4294967296.0 * sizeof(Population))) {
    GTEST_SKIP() << "this machine might grant the memory";
  }
  DstMeasure m;
  addHistogram(m, 1, {0.5, 0.5});
  // Covers an identifier with bins, an empty slot below it, and a new identifier that would raise
  // getSize() from 2 to 4294967295 if it were left behind.
  EXPECT_THROW(m.addSample(1, 1, 4294967295u), std::bad_alloc);
  EXPECT_THROW(m.addSample(1, 0, 4294967295u), std::bad_alloc);
  EXPECT_THROW(m.addSample(1, 4294967295u, 4294967295u), std::bad_alloc);
  EXPECT_EQ(m.getSize(), 2u);
  EXPECT_EQ(m.getInstanceIds(), std::vector<unsigned>{1});
  EXPECT_EQ(m.getSize(0), 0u);
  EXPECT_EQ(m.getSize(1), 2u);
  expectFailureOf(m, [&] { m.getValid(0, 0); });
  expectFailureOf(m, [&] { m.getPopulation(4294967295u, 0); });
  m.addSample(0.25, 0, 1);
  EXPECT_TRUE(m.getValid(0, 1));
}

// Only the identifiers stored take memory: histograms under identifiers up
// to 4294967295 are kept as under small ones, the slots between them are
// empty, and a walk over getInstanceIds() finds the stored ones in order.
TEST(DstMeasureTest, IdentifiersUpToTheLargestAreStoredSparsely) {
  DstMeasure m;
  // Identifiers go in from largest to smallest, so the rising order expected below cannot come
  // from the order of insertion.
  addHistogram(m, 4294967295u, {0.5, 0.5});
  addHistogram(m, 67108864, {1});
  addHistogram(m, 3, {0.25});
  // 2^32 slots do not fit the count: it stops at the largest it can say.
  EXPECT_EQ(m.getSize(), 4294967295u);
  EXPECT_EQ(m.getInstanceIds(),
            (std::vector<unsigned>{3, 67108864, 4294967295u}));
  EXPECT_EQ(m.getSize(4294967295u), 2u);
  EXPECT_EQ(samplesOf(m.getPopulationCDF(4294967295u, 1)),
            std::vector<sample_t>{1.0});
  EXPECT_EQ(samplesOf(m.getPopulation(67108864, 0)), std::vector<sample_t>{1});
  // Direct neighbours of the stored identifiers, plus 0. For an empty slot the bin count is an
  // ordinary 0, while a query for one of its bins fails.
  for (unsigned empty : {0u, 4u, 67108863u, 4294967294u}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(m.getSize(empty), 0u);
    expectFailureOf(m, [&] { m.getValid(empty, 0); });
    expectFailureOf(m, [&] { m.getPopulationCDF(empty, 0); });
  }
}

}  // namespace
