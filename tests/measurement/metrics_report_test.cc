/*
 * Runs both forms of Metrics::dump, the listing into a stream and the report files under a path
 * prefix, and compares their text exactly. Averaged measures are written before distributions, and
 * each kind goes in name order, so the files or lines present after a failure show where the
 * output stopped. A distribution without bounds ends the dump with a copy of that DstMeasure,
 * whereas a file that cannot be opened or written ends it with a copy of the Metrics object that
 * carries the message. The file tests write below a temporary directory that belongs to the
 * fixture.
 */
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "tests/measurement/failure_check.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::expectFailureOf;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::TempDir;

// Bins are passed in rising order from 0 because bin 0 restarts the cumulative sum and later bins
// add to it.
void addHistogram(Metrics& m, const std::string& name, unsigned id,
                  const std::vector<sample_t>& bins) {
  for (unsigned b = 0; b < bins.size(); ++b) m.addSample(name, bins[b], id, b);
}

// thr: identifier 3 holds 1 and 3, mean 2; at cl 0.95 with one degree of
// freedom the half-width is 12.706 * sqrt(2 / 2) = 12.706.
// Zeta: one sample, which has no interval: half-width -1.
// size: lower bound 0, bin size 1 (bin j has upper edge j + 1).
//   identifier 0: twice the histogram 0.25, 0.5, 0.25 (zero half-widths),
//   identifier 1: 0, 1; identifier 2: no bins; identifier 3: 1.
// empty: bounds only, no identifier slot.
class MetricsReportTest : public ::testing::Test {
 protected:
  MetricsReportTest() {
    metrics.addSample("thr", 1, 3);
    metrics.addSample("thr", 3, 3);
    metrics.addSample("Zeta", 5, 0);
    metrics.setDistLower("size", 0);
    metrics.setBinSize("size", 1);
    addHistogram(metrics, "size", 0, {0.25, 0.5, 0.25});
    addHistogram(metrics, "size", 0, {0.25, 0.5, 0.25});
    // A mass of 0 is still a sample, so bin 0 of identifier 1 gets its own line in the output,
    // unlike a bin that was never filled.
    addHistogram(metrics, "size", 1, {0, 1});
    addHistogram(metrics, "size", 3, {1});
    // Creates the measure without a slot. Its lower bound stays unset, which does no harm as long
    // as no slot leads the dump to ask for derived populations.
    metrics.setBinSize("empty", 2);
  }

  std::string listing(bool dist) {
    std::ostringstream os;
    metrics.dump(os, 0.95, dist);
    return os.str();
  }

  // The test framework builds a new fixture for each test, so samples added to metrics and files
  // left in dir do not reach the next one.
  TempDir dir;
  Metrics metrics;
};

// Each line shows the identifier, its samples, and then the mean and half-width in brackets. Zeta
// precedes thr because upper-case letters sort before lower-case ones in byte order.
const char kAveragedListing[] =
    "averaged measure = Zeta\n"
    "(0) = 5 [5, -1]\n"
    "averaged measure = thr\n"
    "(3) = 1, 3 [2, 12.706]\n";

TEST_F(MetricsReportTest, ListingWithoutDistributions) {
  metrics.addSample("nobounds", 1, 0, 0);  // would fail if it were read
  EXPECT_EQ(listing(false), kAveragedListing);
}

TEST_F(MetricsReportTest, ListingWithDistributions) {
  // Within a slot the mass lines come first, then the cumulative lines under the same (identifier,
  // bin) labels, then the derived lines. For identifier 0 the mean is 0.25 * 1 + 0.5 * 2 + 0.25 *
  // 3 = 2. The median is 2 because the sum first exceeds 0.5 in bin 1, at 0.75, and both
  // percentiles are 3 because only the full sum exceeds 0.95 and 0.99. Identifier 2 has no bins
  // and leaves no line.
  EXPECT_EQ(listing(true), std::string(kAveragedListing) +
                               "distribution measure = empty\n"
                               "distribution measure = size\n"
                               "(0, 0) = 0.25, 0.25 [0.25, 0]\n"
                               "(0, 1) = 0.5, 0.5 [0.5, 0]\n"
                               "(0, 2) = 0.25, 0.25 [0.25, 0]\n"
                               "(0, 0) = 0.25, 0.25 [0.25, 0]\n"
                               "(0, 1) = 0.75, 0.75 [0.75, 0]\n"
                               "(0, 2) = 1, 1 [1, 0]\n"
                               "(0) median = 2, 2 [2, 0]\n"
                               "(0) mean   = 2, 2 [2, 0]\n"
                               "(0) q95    = 3, 3 [3, 0]\n"
                               "(0) q99    = 3, 3 [3, 0]\n"
                               "(1, 0) = 0 [0, -1]\n"
                               "(1, 1) = 1 [1, -1]\n"
                               "(1, 0) = 0 [0, -1]\n"
                               "(1, 1) = 1 [1, -1]\n"
                               "(1) median = 2 [2, -1]\n"
                               "(1) mean   = 2 [2, -1]\n"
                               "(1) q95    = 2 [2, -1]\n"
                               "(1) q99    = 2 [2, -1]\n"
                               "(3, 0) = 1 [1, -1]\n"
                               "(3, 0) = 1 [1, -1]\n"
                               "(3) median = 1 [1, -1]\n"
                               "(3) mean   = 1 [1, -1]\n"
                               "(3) q95    = 1 [1, -1]\n"
                               "(3) q99    = 1 [1, -1]\n");
}

TEST_F(MetricsReportTest, ListingStopsAtADistributionWithoutBounds) {
  metrics.addSample("raw", 0.5, 0, 0);  // neither bound set
  // Refers to the stored measure itself, so that its name and instance number can be compared with
  // those of the thrown copy.
  DstMeasure& raw = metrics.getDstMeasures().at("raw");
  std::ostringstream os;
  expectFailureOf(raw, [&] { metrics.dump(os, 0.95, true); });
  // Its bin lines come before the derived populations are read.
  const std::string text = os.str();
  const std::string tail =
      "distribution measure = raw\n(0, 0) = 0.5 [0.5, -1]\n"
      "(0, 0) = 0.5 [0.5, -1]\n";
  // Keeps the subtraction below from wrapping around when the text is too short. Comparing the
  // very end also shows that nothing of size, which sorts after raw, was listed.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(MetricsReportTest, ReportFilesHoldOneLinePerPopulationOrBin) {
  const std::string prefix = dir.path() + "/r-";
  metrics.dump(prefix, "A", 0.95, true);
  struct Expected {
    const char* file;
    const char* text;
  };
  // Fields are the label passed to dump, the identifier, for bin files the bin's upper edge, then
  // the mean and half-width. Bin 0 of size therefore appears as 1, its edge 0 + 1 * 1, and not as
  // 0.
  const Expected files[] = {
      {"thr.dat", "A,3,2,12.706\n"},
      {"Zeta.dat", "A,0,5,-1\n"},
      {"size_pmf.dat",
       "A,0,1,0.25,0\nA,0,2,0.5,0\nA,0,3,0.25,0\n"
       "A,1,1,0,-1\nA,1,2,1,-1\n"
       "A,3,1,1,-1\n"},
      {"size_cdf.dat",
       "A,0,1,0.25,0\nA,0,2,0.75,0\nA,0,3,1,0\n"
       "A,1,1,0,-1\nA,1,2,1,-1\n"
       "A,3,1,1,-1\n"},
      {"size_q50.dat", "A,0,2,0\nA,1,2,-1\nA,3,1,-1\n"},
      {"size_avg.dat", "A,0,2,0\nA,1,2,-1\nA,3,1,-1\n"},
      {"size_95.dat", "A,0,3,0\nA,1,2,-1\nA,3,1,-1\n"},
      {"size_99.dat", "A,0,3,0\nA,1,2,-1\nA,3,1,-1\n"},
  };
  for (const Expected& f : files) {
    SCOPED_TRACE(f.file);
    EXPECT_EQ(readFile(prefix + f.file), f.text);
  }
  // A measure without identifier slots has no file at all.
  for (const char* suffix : {".dat", "_pmf.dat", "_cdf.dat", "_q50.dat"}) {
    EXPECT_FALSE(fileExists(prefix + "empty" + suffix)) << suffix;
  }
}

TEST_F(MetricsReportTest, ReportFilesAreAppendedTo) {
  const std::string prefix = dir.path() + "/";
  metrics.dump(prefix, "first run", 0.95, true);
  // The second report reads the same populations again without deriving more samples. Identifier 1
  // keeps its half-width of -1 in size_q50.dat; a second derived sample of 2 would have turned it
  // into 0.
  metrics.dump(prefix, "x=2", 0.95, true);
  EXPECT_EQ(readFile(prefix + "thr.dat"),
            "first run,3,2,12.706\nx=2,3,2,12.706\n");
  EXPECT_EQ(readFile(prefix + "size_q50.dat"),
            "first run,0,2,0\nfirst run,1,2,-1\nfirst run,3,1,-1\n"
            "x=2,0,2,0\nx=2,1,2,-1\nx=2,3,1,-1\n");
}

TEST_F(MetricsReportTest, WithoutDistributionsOnlyAveragedFilesAreWritten) {
  // Has no bounds, so the dump would throw here if it touched distributions at all.
  metrics.addSample("nobounds", 1, 0, 0);
  const std::string prefix = dir.path() + "/";
  metrics.dump(prefix, "A", 0.95, false);
  EXPECT_TRUE(fileExists(prefix + "thr.dat"));
  EXPECT_FALSE(fileExists(prefix + "size_pmf.dat"));
  EXPECT_FALSE(fileExists(prefix + "nobounds_pmf.dat"));
}

TEST_F(MetricsReportTest, EmptySlotsAndEmptyDerivedPopulations) {
  Metrics m;
  m.setDistLower("gap", 10);
  m.setBinSize("gap", 5);
  // The edges are 15 and 20. The mean is 0.5 * 15 + 0.5 * 20 = 17.5, and the median is 20 because
  // the first sum of 0.5 does not exceed 0.5.
  addHistogram(m, "gap", 1, {0.5, 0.5});  // slot 0 has no bins
  m.setDistLower("hollow", 0);
  m.setBinSize("hollow", 1);
  // Without a bin 0 the running sum goes on from the 1 that gap ended with, so the cumulative
  // sample stored here is 1.5. The mass is still 0.5, at the upper edge 0 + 2 * 1 = 2.
  m.addSample("hollow", 0.5, 0, 1);  // bin 0 never filled: nothing derived
  const std::string prefix = dir.path() + "/";
  m.dump(prefix, "A", 0.95, true);

  EXPECT_EQ(readFile(prefix + "gap_pmf.dat"), "A,1,15,0.5,-1\nA,1,20,0.5,-1\n");
  EXPECT_EQ(readFile(prefix + "gap_cdf.dat"), "A,1,15,0.5,-1\nA,1,20,1,-1\n");
  EXPECT_EQ(readFile(prefix + "gap_q50.dat"), "A,1,20,-1\n");
  EXPECT_EQ(readFile(prefix + "gap_avg.dat"), "A,1,17.5,-1\n");

  EXPECT_EQ(readFile(prefix + "hollow_pmf.dat"), "A,0,2,0.5,-1\n");
  for (const char* suffix : {"_q50.dat", "_avg.dat", "_95.dat", "_99.dat"}) {
    // A file for a derived statistic appears only once there is a population with samples to
    // write, so hollow gets none of the four.
    EXPECT_FALSE(fileExists(prefix + "hollow" + suffix)) << suffix;
  }
}

// The bin files of a slot without bins are opened all the same: blocking
// the first one stops the report at slot 0.
TEST_F(MetricsReportTest, SlotsWithoutBinsStillOpenTheirBinFiles) {
  Metrics m;
  m.setDistLower("gap", 0);
  m.setBinSize("gap", 1);
  m.addSample("gap", 1, 1, 0);
  const std::string prefix = dir.path() + "/";
  const std::string blocked = prefix + "gap_pmf.dat";
  // A directory cannot be opened for writing, whatever the user's permissions, which makes the
  // failure and its system message predictable.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  Metrics failed = expectFailureOf(m, [&] { m.dump(prefix, "A", 0.95, true); });
  EXPECT_EQ(failed.getFailure(), "cannot open " + blocked + ": Is a directory");
  // The mass file is opened before the cumulative one, so the failure leaves no trace of the
  // latter.
  EXPECT_FALSE(fileExists(prefix + "gap_cdf.dat"));
}

TEST_F(MetricsReportTest, FileNameEndsAtTheFirstLineBreak) {
  Metrics m;
  m.addSample("thr", 1, 0);
  m.addSample("a\nb", 2, 0);
  // The cut applies to the whole path, prefix included. Both measures end up in the file pre,
  // without measure name or suffix, and the one named with a line break comes first because a
  // sorts before t.
  m.dump(dir.path() + "/pre\nfix/", "A", 0.95, false);
  EXPECT_EQ(readFile(dir.path() + "/pre"), "A,0,2,-1\nA,0,1,-1\n");

  // Here the break lies in a measure name, so that file loses the rest of the name and its suffix,
  // while thr.dat is unaffected.
  m.dump(dir.path() + "/", "B", 0.95, false);
  EXPECT_EQ(readFile(dir.path() + "/a"), "B,0,2,-1\n");
  EXPECT_EQ(readFile(dir.path() + "/thr.dat"), "B,0,1,-1\n");
}

TEST_F(MetricsReportTest, ADistributionWithoutBoundsFailsAfterItsBinFiles) {
  metrics.addSample("raw", 0.5, 0, 0);  // neither bound set: edges from 0
  DstMeasure& raw = metrics.getDstMeasures().at("raw");
  const std::string prefix = dir.path() + "/";
  expectFailureOf(raw, [&] { metrics.dump(prefix, "A", 0.95, true); });
  // With both bounds reading 0, the upper edge of bin 0 is 0 + 1 * 0 = 0, which is the third
  // field. The bin files need no set bounds; the derived populations asked for next do.
  EXPECT_EQ(readFile(prefix + "raw_pmf.dat"), "A,0,0,0.5,-1\n");
  EXPECT_EQ(readFile(prefix + "raw_cdf.dat"), "A,0,0,0.5,-1\n");
  EXPECT_FALSE(fileExists(prefix + "raw_q50.dat"));
  EXPECT_FALSE(fileExists(prefix + "size_pmf.dat"));  // after raw by name
}

// Only the slots that hold something are walked: a histogram under identifier
// 2^26 lists and reports like one under identifier 0, at once.
TEST_F(MetricsReportTest, ALargeIdentifierListsAndReportsOnlyItsSlot) {
  Metrics m;
  m.setDistLower("far", 0);
  m.setBinSize("far", 1);
  // Both edges, 1 and 2, have mass 0.5, which gives the mean 1.5. The median is 2, as the sum must
  // exceed 0.5 and not just reach it.
  addHistogram(m, "far", 67108864, {0.5, 0.5});
  std::ostringstream os;
  m.dump(os, 0.95, true);
  EXPECT_EQ(os.str(),
            "distribution measure = far\n"
            "(67108864, 0) = 0.5 [0.5, -1]\n"
            "(67108864, 1) = 0.5 [0.5, -1]\n"
            "(67108864, 0) = 0.5 [0.5, -1]\n"
            "(67108864, 1) = 1 [1, -1]\n"
            "(67108864) median = 2 [2, -1]\n"
            "(67108864) mean   = 1.5 [1.5, -1]\n"
            "(67108864) q95    = 2 [2, -1]\n"
            "(67108864) q99    = 2 [2, -1]\n");

  const std::string prefix = dir.path() + "/";
  m.dump(prefix, "A", 0.95, true);
  EXPECT_EQ(readFile(prefix + "far_pmf.dat"),
            "A,67108864,1,0.5,-1\nA,67108864,2,0.5,-1\n");
  EXPECT_EQ(readFile(prefix + "far_cdf.dat"),
            "A,67108864,1,0.5,-1\nA,67108864,2,1,-1\n");
  EXPECT_EQ(readFile(prefix + "far_avg.dat"), "A,67108864,1.5,-1\n");
  EXPECT_EQ(readFile(prefix + "far_99.dat"), "A,67108864,2,-1\n");
}

// Without bounds the derived populations of slot 0 stop a report, also when
// slot 0 holds nothing: the bins of later slots are never written.
TEST_F(MetricsReportTest, WithoutBoundsAnEmptySlotZeroStopsTheReport) {
  Metrics m;
  m.addSample("raw", 0.5, 5, 0);
  DstMeasure& raw = m.getDstMeasures().at("raw");
  std::ostringstream os;
  expectFailureOf(raw, [&] { m.dump(os, 0.95, true); });
  // Slot 0 adds no bin lines, and asking for its derived populations throws, so the sample under
  // identifier 5 is not reached.
  EXPECT_EQ(os.str(), "distribution measure = raw\n");

  const std::string prefix = dir.path() + "/";
  expectFailureOf(raw, [&] { m.dump(prefix, "A", 0.95, true); });
  EXPECT_EQ(readFile(prefix + "raw_pmf.dat"), "");
  EXPECT_EQ(readFile(prefix + "raw_cdf.dat"), "");
}

// Every kind of report file fails alike when it cannot be opened: here a
// directory stands where the file would be.
TEST_F(MetricsReportTest, AFileThatCannotBeOpenedThrowsACopyNamingIt) {
  for (const char* suffix : {".dat", "_pmf.dat", "_cdf.dat", "_q50.dat",
                             "_avg.dat", "_95.dat", "_99.dat"}) {
    SCOPED_TRACE(suffix);
    // A new directory for each suffix, so that neither the blocking directory nor the appended
    // lines of an earlier round affect this one.
    TempDir out;
    const std::string prefix = out.path() + "/";
    // The plain suffix belongs to averaged measures and the others to distributions, so the
    // blocked name must come from the matching kind.
    const std::string name = std::string(suffix) == ".dat" ? "thr" : "size";
    const std::string blocked = prefix + name + suffix;
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    Metrics failed = expectFailureOf(
        metrics, [&] { metrics.dump(prefix, "A", 0.95, true); });
    EXPECT_EQ(failed.getFailure(),
              "cannot open " + blocked + ": Is a directory");
    // The message is kept in the object that was dumped as well as in the thrown copy.
    EXPECT_EQ(metrics.getFailure(), failed.getFailure());
    // Files before the blocked one keep their lines; none after it is made.
    EXPECT_EQ(readFile(prefix + "Zeta.dat"), "A,0,5,-1\n");
    // Left out for the last suffix because the blocking directory itself occupies that path.
    if (std::string(suffix) != "_99.dat") {
      EXPECT_FALSE(fileExists(prefix + "size_99.dat"));
    }
  }
}

TEST_F(MetricsReportTest, AMissingDirectoryCannotBeOpened) {
  const std::string prefix = dir.path() + "/missing/";
  Metrics failed =
      expectFailureOf(metrics, [&] { metrics.dump(prefix, "A", 0.95, false); });
  // Zeta.dat is the first file the report opens, and dump does not create the directory for it.
  EXPECT_EQ(failed.getFailure(),
            "cannot open " + prefix + "Zeta.dat: No such file or directory");
}

TEST_F(MetricsReportTest, AWriteErrorThrowsACopyNamingTheFile) {
  // The line break ends the file name at the full device.
  Metrics failed = expectFailureOf(
      metrics, [&] { metrics.dump("/dev/full\n", "A", 0.95, false); });
  EXPECT_EQ(failed.getFailure(),
            "write error on /dev/full: No space left on device");
}

}  // namespace
