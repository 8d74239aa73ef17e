#include "runs/replication_output.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "measurement/run_record.h"

namespace {

std::string fromText(const std::string& text, uint32_t run = 7) {
  std::istringstream in(text);
  return recordFromText(in, run);
}

TEST(ReplicationOutputTest, GroupsTheLinesOfANameIntoOneEntry) {
  const std::string record = fromText(
      "# a comment\n"
      "resp 0 1.5\n"
      "\n"
      "size 0 0.5 -1 0.25 0.75\n"
      "wait 3 2\n"
      "   # indented comment\n"
      "resp 1 -2.5e1\r\n"
      "size 4 0.5 -1 1 0\n");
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      fromText(c.text);
      ADD_FAILURE() << "no error";
    } catch (const OutputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ReplicationOutputTest, RefusesANameTooLongForARecord) {
  const std::string longest(kMaxNameLength - 1, 'n');
  EXPECT_NO_THROW(fromText(longest + " 0 1\n"));
  EXPECT_THROW(fromText(longest + "n 0 1\n"), OutputError);
}

TEST(ReplicationOutputTest, ChecksTheRecordOfARun) {
  const std::string good =
      RunRecordWriter(3).addAvg("resp", {{2, 1.0}}).bytes();
  EXPECT_NO_THROW(checkRecord(good, 3, "resp"));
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
       "no sample of the response variable resp"},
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
