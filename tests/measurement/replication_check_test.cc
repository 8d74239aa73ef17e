/*
 * Tests how Input decides that enough runs have been made: by the run bounds together with the
 * confidence test, by that test alone, or on the saved data file named in the configuration.
 * Records are built as bytes, and readSingleRun() stores their samples in Metrics, where the check
 * finds them; the saved-data tests write the bytes to a file and leave the reading to
 * checkSavedData(). The configuration is parsed before records are read, since outside recover
 * mode its descriptors decide what is stored.
 */
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "tests/measurement/failure_check.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::expectFailureOf;
using testing_support::TempDir;
using testing_support::writeFile;

// A configuration read from a measure configuration file, with the Input and
// the container that go with it.
class Checker {
 public:
  explicit Checker(const std::string& confText) {
    // `input` is constructed with `conf` before this body runs, while the configuration is still
    // empty. The tests therefore depend on `input` seeing what parse() puts into `conf`
    // afterwards.
    writeFile(dir.file("conf"), confText);
    conf.parse(dir.file("conf"));
  }

  // Reads every record of `bytes` as the collection reads saved runs.
  void feed(const std::string& bytes) {
    // No copy is written and recover mode is off, so the descriptors in `confText` decide which
    // samples are stored. The loop ends with the stream; a cut record throws out of here instead.
    std::istringstream is(bytes);
    while (input.readSingleRun(is, nullptr, false, false, nullptr)) {
    }
  }

  TempDir dir;
  Configuration conf;
  Metrics metrics;
  Input input{conf, metrics};
};

// Runs 1, 2, ... each with one sample of the averaged measure `name`,
// instance `instance`.
std::string averagedRuns(const std::vector<double>& samples,
                         const std::string& name = "delay",
                         uint32_t instance = 0) {
  std::string bytes;
  // Identifiers have to differ within one stream: a record whose identifier was already read is
  // passed over, and its sample would be missing. {10, 12} gives run 1 with 10 and run 2 with 12.
  uint32_t run = 0;
  for (double x : samples)
    RunRecordWriter(++run).addAvg(name, {{instance, x}}).appendTo(bytes);
  return bytes;
}

// Samples `count` apart from one another, starting at 10: wide enough to
// fail any small threshold.
std::vector<double> spreadSamples(unsigned count) {
  std::vector<double> samples;
  for (unsigned k = 0; k < count; ++k) samples.push_back(10.0 + k);
  return samples;
}

TEST(ReplicationCheckTest, BoundsComeFirstThenTheConfidenceTest) {
  struct Case {
    uint32_t minRuns;
    uint32_t maxRuns;
    unsigned runs;
    bool whenPrecise;    // check() when the confidence test passes
    bool whenImprecise;  // check() when it fails
  };
  // With bounds 3 and 10, two runs are too few even if precise, three are judged by the confidence
  // test, and ten are enough whatever it says. A minimum of 0 still needs two runs before that
  // test counts, so {0, 5, 1} fails, while a maximum of 0 is reached with no run at all.
  const Case cases[] = {
      {3, 10, 10, true, true},  {3, 10, 11, true, true},
      {3, 10, 2, false, false}, {3, 10, 3, true, false},
      {0, 0, 0, true, true},    {0, 5, 0, false, false},
      {0, 5, 1, false, false},  {0, 5, 2, true, false},
      {0, 5, 4, true, false},   {0, 5, 5, true, true},
      {5, 5, 4, false, false},  {5, 5, 5, true, true},
  };
  for (const Case& c : cases) {
    for (bool precise : {true, false}) {
      SCOPED_TRACE("min " + std::to_string(c.minRuns) + ", max " +
                   std::to_string(c.maxRuns) + ", runs " +
                   std::to_string(c.runs) +
                   (precise ? ", precise" : ", imprecise"));
      // "out" leaves the samples untested, so the confidence test passes for any spread. "check"
      // with 0.0001 fails from two runs on, as 10 and 11 already lie too far apart.
      Checker checker("minruns " + std::to_string(c.minRuns) + " maxruns " +
                      std::to_string(c.maxRuns) + " s delay 0 " +
                      (precise ? "out 0.9" : "check 0.95 0.0001"));
      checker.feed(averagedRuns(spreadSamples(c.runs)));
      ASSERT_EQ(checker.input.getRunIdentifiers().size(), c.runs);
      EXPECT_EQ(checker.input.check(),
                precise ? c.whenPrecise : c.whenImprecise);
    }
  }
}

// The half-width at level 0.95 of the population {10 - 1, 10 + 1}: samples
// 10 - d and 10 + d have d times this half-width.
double unitHalfWidth() {
  // For two samples 10 - d and 10 + d the standard error is exactly d, so the half-width is
  // proportional to d and this one value scales to any wanted width.
  Population p;
  p.addSample(9.0);
  p.addSample(11.0);
  bool valid = false;
  return p.confInterval(valid, 0.95);
}

TEST(ReplicationCheckTest, AveragedInstancesPassByRelativeWidth) {
  // The threshold applies to the full width over the mean. A half-width of 0.4 gives 0.8 / 10 =
  // 0.08, within 0.1; 0.6 gives 1.2 / 10 = 0.12, beyond it. Comparing half-widths, 0.04 and 0.06,
  // would let both pass.
  const double d04 = 0.4 / unitHalfWidth();
  const double d06 = 0.6 / unitHalfWidth();
  struct Case {
    const char* name;
    std::string conf;
    std::string runs;
    bool expected;
  };
  // The pair {1, 100} is far too wide for 0.0001, so where it passes, the instance was left out of
  // the test rather than found precise.
  const Case cases[] = {
      {"half-width 0.4 around 10 passes at 0.1", "s delay 0 check 0.95 0.1",
       averagedRuns({10 - d04, 10 + d04}), true},
      {"half-width 0.6 around 10 fails at 0.1", "s delay 0 check 0.95 0.1",
       averagedRuns({10 - d06, 10 + d06}), false},
      {"mean 0 passes", "s delay 0 check 0.95 0.0001", averagedRuns({-50, 50}),
       true},
      {"negative mean passes", "s delay 0 check 0.95 0.0001",
       averagedRuns({-15, -5}), true},
      {"one sample passes", "s delay 0 check 0.95 1e-300", averagedRuns({10}),
       true},
      {"check not set", "s delay 0 out 0.95", averagedRuns({1, 100}), true},
      {"instance without descriptor", "s delay 0 check 0.95 0.0001",
       averagedRuns({1, 100}, "delay", 1), true},
      {"default descriptor below an inserted one",
       "s delay 2 check 0.95 0.0001", averagedRuns({1, 100}), true},
      {"descriptor of another measure", "s other 0 check 0.95 0.0001",
       averagedRuns({1, 100}), true},
      {"no descriptors", "", averagedRuns({1, 100}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "s other" and empty configurations store nothing from a record;
    // recover mode puts the samples in whatever the descriptors say.
    Checker checker(c.conf);
    std::istringstream is(c.runs);
    while (checker.input.readSingleRun(is, nullptr, true, false, nullptr)) {
    }
    EXPECT_EQ(checker.input.checkConfidence(), c.expected);
  }
}

TEST(ReplicationCheckTest, CursorsRestartAfterAWalkAndStayOnAFailure) {
  std::string runs;
  // Instance 1 of b gets 10 and 20, the other three instances 10 and 11. Only that one is marked
  // check; its relative width, about 8.5, lies between the two thresholds tried, 0.0001 and 1000.
  RunRecordWriter(1)
      .addAvg("a", {{0, 10}, {1, 10}})
      .addAvg("b", {{0, 10}, {1, 10}})
      .appendTo(runs);
  RunRecordWriter(2)
      .addAvg("a", {{0, 11}, {1, 11}})
      .addAvg("b", {{0, 11}, {1, 20}})
      .appendTo(runs);
  const std::string relevant = "s a 0 out 0.9 s a 1 out 0.9 s b 0 out 0.9 ";
  for (bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "b's instance 1 fails" : "everything passes");
    Checker checker(relevant + "s b 1 check 0.95 " +
                    (failing ? "0.0001" : "1000"));
    checker.feed(runs);
    std::map<std::string, AvgMeasure>& measures =
        checker.metrics.getAvgMeasures();
    EXPECT_EQ(checker.input.checkConfidence(), !failing);
    EXPECT_EQ(measures.at("a").getPopulationId(), 0u);
    // After a failure the cursor names the instance that failed; after a full walk it has to be
    // back at 0 so that the next check starts from the beginning.
    EXPECT_EQ(measures.at("b").getPopulationId(), failing ? 1u : 0u);
  }
}

// Runs with one histogram of the distribution measure size, instance 0, over
// bins of width 1 from 0.
std::string histogramRuns(const std::vector<std::vector<double>>& histograms) {
  std::string bytes;
  uint32_t run = 0;
  for (const std::vector<double>& h : histograms)
    RunRecordWriter(++run).addDst("size", 1.0, 0.0, {{0, h}}).appendTo(bytes);
  return bytes;
}

TEST(ReplicationCheckTest, DistributionInstancesAreTestedOnCheckedStatistics) {
  // Each histogram puts its 95th percentile at the upper edge of bin 1,
  // while the bins themselves vary from run to run.
  const std::string steadyTail =
      histogramRuns({{0.5, 0.5, 0, 0}, {0.3, 0.7, 0, 0}, {0.6, 0.4, 0, 0}});
  // All weight sits in bin 0, then 3, then 1, so the upper edges, and with them q95, are 1, 4 and
  // 2: far too spread for a threshold of 0.01.
  const std::string movingTail =
      histogramRuns({{1, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}});
  struct Case {
    const char* name;
    std::string conf;
    std::string runs;
    bool expected;
  };
  const Case cases[] = {
      {"q95 alone, steady", "d size 0 q95 check 0.95 0.01", steadyTail, true},
      {"pmf, varying bins", "d size 0 pmf check 0.95 0.01", steadyTail, false},
      {"cdf, varying bins", "d size 0 cdf check 0.95 0.01", steadyTail, false},
      {"q95 alone, moving", "d size 0 q95 check 0.95 0.01", movingTail, false},
      {"q99 alone, moving", "d size 0 q99 check 0.95 0.01", movingTail, false},
      {"mean, moving", "d size 0 mean check 0.95 0.01", movingTail, false},
      {"median, moving", "d size 0 median check 0.95 0.01", movingTail, false},
      {"q95 marked for output only", "d size 0 q95 out 0.95", movingTail, true},
      {"no descriptor for the instance", "d size 1 q95 check 0.95 0.01",
       movingTail, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checker checker(c.conf);
    std::istringstream is(c.runs);
    while (checker.input.readSingleRun(is, nullptr, true, false, nullptr)) {
    }
    EXPECT_EQ(checker.input.checkConfidence(), c.expected);
  }
}

TEST(ReplicationCheckTest, CheckedPopulationsAreTheOnesTheCheckTestsInItsOrder) {
  Checker checker(
      "s delay 0 check 0.9 0.5 s delay 1 out 0.9 d size 0 q95 check 0.95 "
      "0.01 d size 0 pmf check 0.95 0.01");
  std::string bytes;
  const std::vector<std::vector<double>> bins = {
      {0.5, 0.5}, {0.3, 0.7}, {0.6, 0.4}};
  // delay 0 gets 10, 11, 12 and delay 1 gets 100, 200, 300. Each histogram reaches 0.95 only in
  // bin 1, which keeps q95 constant while both pmf bins vary.
  for (uint32_t run = 1; run <= 3; ++run) {
    RunRecordWriter(run)
        .addAvg("delay", {{0, 9.0 + run}, {1, 100.0 * run}})
        .addDst("size", 1.0, 0.0, {{0, bins[run - 1]}})
        .appendTo(bytes);
  }
  checker.feed(bytes);
  const std::vector<CheckedPopulation> all =
      checker.input.checkedPopulations();
  // delay 1 is not checked; the pmf's bins come before q95, as the check
  // takes them.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].measure, "delay");
  EXPECT_EQ(all[0].statistic, nullptr);
  EXPECT_EQ(all[0].bin, -1);
  // delay 0 holds 10, 11, 12: mean 11, half-width t(0.95, 2) / sqrt(3),
  // with t = 2.920 in the confidence interval's table.
  EXPECT_EQ(all[0].samples, 3u);
  EXPECT_DOUBLE_EQ(all[0].mean, 11.0);
  // The samples have standard deviation 1, so the relative width is 2 * 1.686 / 11, about 0.307,
  // below the threshold of 0.5.
  EXPECT_NEAR(all[0].width, 2 * 2.920 / std::sqrt(3.0) / 11.0, 1e-12);
  EXPECT_EQ(all[0].level, 0.9);
  EXPECT_EQ(all[0].threshold, 0.5);
  EXPECT_TRUE(all[0].passes);
  for (int h = 0; h < 2; ++h) {
    EXPECT_STREQ(all[1 + h].statistic, "pmf");
    EXPECT_EQ(all[1 + h].bin, h);
    EXPECT_FALSE(all[1 + h].passes);
  }
  EXPECT_STREQ(all[3].statistic, "q95");
  EXPECT_EQ(all[3].bin, -1);
  EXPECT_EQ(all[3].level, 0.95);
  // The check stops at the first that fails.
  EXPECT_FALSE(checker.input.checkConfidence());
}

TEST(ReplicationCheckTest, StatisticThatCannotBeDerivedFails) {
  // The second histogram lacks bin 2: its mean cannot be derived, and the
  // distribution measure's failure passes through the check.
  Checker checker("d size 0 q95 check 0.95 0.01");
  // Reading has to succeed here: bins 0 and 1 receive two samples and bin 2 only one, and the
  // mismatch is to surface when the check derives its statistics.
  checker.feed(histogramRuns({{0.5, 0.25, 0.25}, {0.5, 0.5}}));
  DstMeasure& size = checker.metrics.getDstMeasures().at("size");
  expectFailureOf(size, [&] { checker.input.checkConfidence(); });
}

TEST(ReplicationCheckTest, SavedDataAreCheckedByConfidenceAlone) {
  struct Case {
    const char* name;
    std::string bounds;
    const char* saved;  // nullptr: no file; "/": a directory
    std::string runs;
    bool expected;
  };
  const std::string precise = averagedRuns({10, 10});
  // A missing file or a directory gives false, not a failure. So does a single run, although one
  // sample alone passes checkConfidence(). Two runs do not reach minruns 5, yet the result is
  // true.
  const Case cases[] = {
      {"missing file", "", nullptr, "", false},
      {"directory", "", "/", "", false},
      {"one run", "", "x", averagedRuns({10}), false},
      {"two precise runs", "", "x", precise, true},
      {"two imprecise runs", "", "x", averagedRuns({1, 100}), false},
      {"bounds play no part", "minruns 5 maxruns 9 ", "x", precise, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string saved = dir.file("runs.dat");
    if (c.saved != nullptr && std::string(c.saved) == "/") {
      ASSERT_EQ(::mkdir(saved.c_str(), 0777), 0);
    } else if (c.saved != nullptr) {
      writeFile(saved, c.runs);
    }
    Checker checker("save " + saved + " " + c.bounds +
                    "s delay 0 check 0.95 0.01");
    EXPECT_EQ(checker.input.checkSavedData(), c.expected);
  }
}

TEST(ReplicationCheckTest, DamagedSavedDataAreAFailureThatAsksForARepair) {
  TempDir dir;
  const std::string saved = dir.file("runs.dat");
  const std::string first =
      RunRecordWriter(1).addAvg("delay", {{0, 1}}).bytes();
  const std::string second =
      RunRecordWriter(2).addAvg("delay", {{0, 2}}).bytes();
  // Ten bytes of the second record hold its identifier, one count and two bytes more, so reading
  // has to fail inside it. The offset in the message is where the damaged record starts, 38 here,
  // not where the bytes run out at 48.
  writeFile(saved, first + second.substr(0, 10));
  Checker checker("save " + saved + " s delay 0 check 0.95 0.01");

  const Input thrown =
      expectFailureOf(checker.input, [&] { checker.input.checkSavedData(); });
  EXPECT_EQ(thrown.getFailure(),
            saved + ": cut record at byte offset " +
                std::to_string(first.size()) +
                "; the saved run data file is damaged: repair it first");
}

}  // namespace
