/*
 * Tests the step between the text a replication prints and the binary record of its run.
 * recordFromText turns lines into a record, which is compared with the bytes RunRecordWriter makes
 * from the expected values, and checkRecord judges a finished record against a run number and a
 * response variable. Both refuse their input by throwing OutputError, whose exact text the tables
 * of cases spell out. One test follows a record further, through the export command and through
 * the reader used by the analysis.
 */
#include "runs/replication_output.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

// The default run is the identifier the expected records are built with, as it is their first
// field.
std::string fromText(const std::string& text, uint32_t run = 7) {
  std::istringstream in(text);
  return recordFromText(in, run);
}

TEST(ReplicationOutputTest, GroupsTheLinesOfANameIntoOneEntry) {
  // Three words make a sample, five or more a histogram. Comments, blank lines and a carriage
  // return before the newline leave no trace.
  const std::string record = fromText(
      "# a comment\n"
      "resp 0 1.5\n"
      "\n"
      "size 0 0.5 -1 0.25 0.75\n"
      "wait 3 2\n"
      "   # indented comment\n"
      "resp 1 -2.5e1\r\n"
      "size 4 0.5 -1 1 0\n");
  // Samples come before histograms whatever the order of the lines: wait is printed after size and
  // stored ahead of it.
  const std::string expected =
      RunRecordWriter(7)
          .addAvg("resp", {{0, 1.5}, {1, -25.0}})
          .addAvg("wait", {{3, 2.0}})
          .addDst("size", 0.5, -1.0, {{0, {0.25, 0.75}}, {4, {1.0, 0.0}}}, 2)
          .bytes();
  EXPECT_EQ(record, expected);
}

TEST(ReplicationOutputTest, EmptyOutputIsAnEmptyRecord) {
  EXPECT_EQ(fromText(""), RunRecordWriter(7).bytes());
}

TEST(ReplicationOutputTest, RefusesMalformedLinesWithTheirNumber) {
  const struct {
    const char* text;
    const char* message;
  } kCases[] = {
      {"resp 0\n",
       "line 1: expected NAME ID VALUE or NAME ID BIN_SIZE LOWER_BOUND V1 ... "
       "VN, found 2 words"},
      {"# ok\nsize 0 0.5 0\n",
       "line 2: expected NAME ID VALUE or NAME ID BIN_SIZE LOWER_BOUND V1 ... "
       "VN, found 4 words"},
      {"resp x 1\n",
       "line 1: the instance identifier \"x\" is not a number from 0 to "
       "4294967295"},
      {"resp -1 1\n",
       "line 1: the instance identifier \"-1\" is not a number from 0 to "
       "4294967295"},
      {"resp 4294967296 1\n",
       "line 1: the instance identifier \"4294967296\" is not a number from 0 "
       "to 4294967295"},
      {"resp 0 1.5x\n", "line 1: the value \"1.5x\" is not a finite number"},
      {"resp 0 nan\n", "line 1: the value \"nan\" is not a finite number"},
      {"resp 0 1e999\n", "line 1: the value \"1e999\" is not a finite number"},
      {"size 0 0.5 0 1 inf\n",
       "line 1: the bin value \"inf\" is not a finite number"},
      {"resp 0 1\nresp 0 2\n", "line 2: a second sample of resp 0 in one run"},
      {"size 0 0.5 0 1\nsize 0 0.5 0 1\n",
       "line 2: a second histogram of size 0 in one run"},
      {"size 0 0.5 0 1 2\nsize 1 0.5 0 1\n",
       "line 2: the histograms of size differ in bin size, lower bound or "
       "number of values from the one on line 1"},
      {"size 0 0.5 0 1\nsize 1 0.25 0 1\n",
       "line 2: the histograms of size differ in bin size, lower bound or "
       "number of values from the one on line 1"},
      // Neither counts nor probabilities.
      {"resp 0 1\nh 3 1 0 0 0 0\n",
       "line 2: the values of the histogram of h 3 sum to 0: no bin holds "
       "anything"},
      {"h 0 1 0 2 -1 1\n",
       "line 1: the bin value \"-1\" is negative: a histogram holds counts or "
       "probabilities"},
      {"h 0 1 0 1e308 1e308\n",
       "line 1: the values of the histogram of h 0 sum to more than a double "
       "holds: no bin holds anything"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      fromText(c.text);
      // Reached only if nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const OutputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ReplicationOutputTest, AHistogramOfCountsIsStoredAsTheShareOfEachBin) {
  // Each share worked out by hand: a count over the total of its line.
  const struct {
    const char* text;
    // The sum of a line decides: 0.5 and 1.5 add up to 2 and are divided by it, while 0.333333
    // twice and 0.333334 add up to 1 and are kept.
    std::vector<double> stored;
  } kCases[] = {
      {"h 0 1 0 10 10 10 10\n", {0.25, 0.25, 0.25, 0.25}},
      {"h 0 1 0 3 1 0 4\n", {3.0 / 8, 1.0 / 8, 0.0, 4.0 / 8}},
      {"h 0 1 0 0 0 7\n", {0.0, 0.0, 1.0}},
      // Weights that are not whole numbers are counts too.
      {"h 0 1 0 0.5 1.5\n", {0.25, 0.75}},
      // Probabilities, also as printed with six digits, stay as written.
      {"h 0 1 0 0.1 0.2 0.7\n", {0.1, 0.2, 0.7}},
      {"h 0 1 0 0.333333 0.333333 0.333334\n",
       {0.333333, 0.333333, 0.333334}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string expected =
        RunRecordWriter(7)
            .addDst("h", 1.0, 0.0, {{0, c.stored}},
                    static_cast<uint32_t>(c.stored.size()))
            .bytes();
    EXPECT_EQ(fromText(c.text), expected);
  }
}

TEST(ReplicationOutputTest, ExportAndAnalysisTakeTheSameStatisticsOfCounts) {
  // Counts 50 30 14 4 2 of 100 in bins of width 1 from 0: shares .5 .3 .14
  // .04 .02, cumulated .5 .8 .94 .98 1. A statistic is the upper edge of the
  // first bin whose cumulated share passes its level; the mean weighs the
  // upper edges 1..5: .5 + .6 + .42 + .16 + .1 = 1.78.
  const std::string record = fromText("h 0 1 0 50 30 14 4 2\n", 1);
  testing_support::TempDir dir;
  testing_support::writeFile(dir.file("runs"), record);
  const testing_support::RunResult r = testing_support::runProgram(
      {VARANTO_RUNS_BIN, "export", "-r", dir.file("runs")});
  ASSERT_EQ(r.status, 0) << r.err;
  // A row opens with the path as it was given, then run, measure and instance, so the statistic
  // follows this prefix and the value comes one comma later.
  const std::string row = dir.file("runs") + ",1,h,0,";
  // The median is 2, not 1, as the first bin reaches .5 without passing it; q95 is 4 because .94
  // falls short of .95 and .98 passes it.
  for (const auto& [statistic, value] :
       std::vector<std::pair<std::string, double>>{
           {"mean", 1.78}, {"median", 2}, {"q95", 4}, {"q99", 5}}) {
    SCOPED_TRACE(statistic);
    const size_t at = r.out.find(row + statistic + ",");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double exported =
        std::stod(r.out.substr(at + row.size() + statistic.size() + 1));
    EXPECT_NEAR(exported, value, 1e-12);
  }

  // The analysis reads the same record into the measure it analyses.
  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  std::istringstream is(record);
  ASSERT_TRUE(input.readSingleRun(is, nullptr, true, false, nullptr));
  DstMeasure& h = metrics.getDstMeasures().at("h");
  bool valid = false;
  EXPECT_NEAR(h.getMeanPopulation(0).getSample(valid, 0), 1.78, 1e-12);
  EXPECT_EQ(h.getMedianPopulation(0).getSample(valid, 0), 2.0);
  EXPECT_EQ(h.getPercentile95Population(0).getSample(valid, 0), 4.0);
  EXPECT_EQ(h.getPercentile99Population(0).getSample(valid, 0), 5.0);
  EXPECT_TRUE(valid);
}

TEST(ReplicationOutputTest, RefusesANameTooLongForARecord) {
  // One less than the limit, since a name is stored with its terminating zero byte, which counts
  // towards its length.
  const std::string longest(kMaxNameLength - 1, 'n');
  EXPECT_NO_THROW(fromText(longest + " 0 1\n"));
  EXPECT_THROW(fromText(longest + "n 0 1\n"), OutputError);
}

TEST(ReplicationOutputTest, ChecksTheRecordOfARun) {
  // The response is sampled in instance 2 alone, so checkRecord must accept it without an instance
  // 0.
  const std::string good =
      RunRecordWriter(3).addAvg("resp", {{2, 1.0}}).bytes();
  EXPECT_NO_THROW(checkRecord(good, 3, "resp"));
  // The names in a message are sorted, loss before wait although wait was written first, and
  // histograms are listed apart.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } kCases[] = {
      {"nothing", "", "no run record"},
      {"cut in the identifier", good.substr(0, 2), "a run record cut short"},
      {"another run", RunRecordWriter(4).addAvg("resp", {{0, 1}}).bytes(),
       "the run record is of run 4, not of the seed 3"},
      {"no response", RunRecordWriter(3).addAvg("wait", {{0, 1}}).bytes(),
       "no sample of the response variable resp; the replication printed "
       "wait"},
      {"no response among several",
       RunRecordWriter(3)
           .addAvg("wait", {{0, 1}})
           .addAvg("loss", {{2, 0.5}})
           .addDst("size", 1, 0, {{0, {1.0}}}, 1)
           .bytes(),
       "no sample of the response variable resp; the replication printed "
       "loss, wait and the histograms of size"},
      {"nothing printed", RunRecordWriter(3).bytes(),
       "no sample of the response variable resp; the replication printed no "
       "measure"},
      {"bytes after", good + "x", "bytes after the run record"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      checkRecord(c.bytes, 3, "resp");
      ADD_FAILURE() << "no error";
    } catch (const OutputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Every cut of a whole record is refused.
  for (size_t n = 4; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(checkRecord(good.substr(0, n), 3, "resp"), OutputError);
  }
}

TEST(ReplicationOutputTest, AHistogramOfAHugeInstanceIdentifierIsCheapToCheck) {
  // Stored, its identifier would size the measure: 300 million slots.
  const std::string record =
      fromText("resp 0 1\nsize 300000000 0.5 0 0.25 0.75\n", 3);
  EXPECT_NO_THROW(checkRecord(record, 3, "resp"));
}

}  // namespace
