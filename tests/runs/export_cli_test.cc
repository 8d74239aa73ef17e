// varanto-runs export end to end: the table of a study and of run files,
// checked against the records written and the library's own derivation.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ChildOptions;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// The fields of a CSV line, quotes undone.
std::vector<std::string> csvFields(const std::string& line) {
  // One empty field is open from the start, so a line with n unquoted commas gives n + 1 fields,
  // empty ones included.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one character; skipping its second half keeps
      // that from being taken for the closing quote.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Lines are cut before quotes are looked at, so a field must not hold a newline; the names written
// here hold commas at most. The newline that ends the text adds no empty row, which lets the tests
// compare exact row counts.
std::vector<std::vector<std::string>> csvLines(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) rows.push_back(csvFields(line));
  return rows;
}

// Compares representations, since == would take -0.0 for 0.0 and let a lost sign pass.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// The samples written into every record: values that only an exact text
// reads back, and the non-finite ones.
const double kAwkward[] = {0.1 + 0.2,
                           1.0 / 3,
                           5e-324,
                           -1.7976931348623157e308,
                           123456789012345678.0,
                           -0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};

// Run `run` of experiment `e`: resp of instances 0 and 7, a histogram of
// "lat, ms" (a name to quote) of instance 2.
RunRecordWriter record(uint32_t run, uint32_t e) {
  RunRecordWriter w(run);
  // The index walks through kAwkward: run 3 of experiment 3 gets (3 + 3) % 8 = 6, infinity. The
  // sample of instance 7 tells runs and experiments apart, 32 standing for run 3 of experiment 2.
  w.addAvg("resp", {{0, kAwkward[(run + e) % 8]}, {7, run * 10.0 + e}});
  const double third = 1.0 / 3;
  // The lower bound moves with the experiment, so a statistic taken from another experiment's file
  // shows up as a wrong value.
  w.addDst("lat, ms", 0.1, 0.7 * e, {{2, {third, third, third}}});
  return w;
}

// Gives each test a directory of its own. The commands run with it as their working directory and
// so take bare file names, while the test reaches the same files through file().
class ExportCliTest : public testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir.file(name); }

  TempDir dir;
};

TEST_F(ExportCliTest, AStudyGivesOneRowPerRunMeasureInstanceAndStatistic) {
  writeFile(file("s.study"),
            "directory runs\nresponse_var resp\nfactor rate 0.5 0.9\n"
            "factor disc fifo s,jf\nmeasures m.conf\n"
            "command true {rate} {disc} {seed}\n");
  writeFile(file("m.conf"), "s resp 0 check 0.9 0.1 maxruns 4\n");
  ASSERT_EQ(::mkdir(file("runs").c_str(), 0755), 0);
  // Bit 0 of the index is the level of rate and bit 1 that of disc, while the digits in a file
  // name follow the order of the factors: index 1 is rate high and disc low, thus exp_10.
  const char* const names[] = {"exp_00.runs", "exp_10.runs", "exp_01.runs",
                               "exp_11.runs"};
  for (uint32_t e = 0; e < 4; ++e) {
    std::string bytes;
    for (uint32_t run = 1; run <= 3; ++run) record(run, e).appendTo(bytes);
    // A run read before is passed over, as the run reader does.
    record(2, 9).appendTo(bytes);
    writeFile(file("runs/") + names[e], bytes);
  }

  const RunResult r = runProgram(
      {VARANTO_RUNS_BIN, "export", "-o", "table.csv", "s.study"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto rows = csvLines(readFile(file("table.csv")));
  // The header, then for each of 4 experiments and 3 runs 2 samples of resp and 4 statistics of
  // the histogram: 73 rows. The repeated run 2 would add 6 rows per experiment if it were not
  // passed over.
  ASSERT_EQ(rows.size(), 1 + 4 * 3 * (2 + 4));
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"experiment", "rate", "rate_level",
                                      "disc", "disc_level", "run", "measure",
                                      "instance", "statistic", "value"}));
  const char* const statistics[] = {"mean", "median", "q95", "q99"};
  size_t n = 1;
  for (uint32_t e = 0; e < 4; ++e) {
    // The library's derivation of this experiment's histogram.
    DstMeasure lat;
    lat.setBinSize(0.1);
    lat.setDistLower(0.7 * e);
    for (unsigned b = 0; b < 3; ++b) lat.addSample(1.0 / 3, 2, b);
    // Every run of an experiment carries the same histogram, so one derivation serves all three.
    // lat was fed a single run, whose result is sample 0.
    const double derived[] = {lat.getMeanPopulation(2).getSamples()[0],
                              lat.getMedianPopulation(2).getSamples()[0],
                              lat.getPercentile95Population(2).getSamples()[0],
                              lat.getPercentile99Population(2).getSamples()[0]};
    const std::vector<std::string> lead = {
        names[e], (e & 1) ? "0.9" : "0.5", (e & 1) ? "1" : "-1",
        (e & 2) ? "s,jf" : "fifo", (e & 2) ? "1" : "-1"};
    for (uint32_t run = 1; run <= 3; ++run) {
      SCOPED_TRACE(std::string(names[e]) + " run " + std::to_string(run));
      struct Expected {
        const char* measure;
        const char* instance;
        const char* statistic;
        double value;
      };
      std::vector<Expected> expected = {
          {"resp", "0", "sample", kAwkward[(run + e) % 8]},
          {"resp", "7", "sample", run * 10.0 + e}};
      for (int s = 0; s < 4; ++s) {
        expected.push_back({"lat, ms", "2", statistics[s], derived[s]});
      }
      for (const Expected& x : expected) {
        // n runs on across experiments and runs, so the order of the rows is tested too. The
        // assertion stops the test before it reads past the end of a short table.
        ASSERT_LT(n, rows.size());
        const std::vector<std::string>& row = rows[n++];
        ASSERT_EQ(row.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 5), lead);
        EXPECT_EQ(row[5], std::to_string(run));
        EXPECT_EQ(row[6], x.measure);
        EXPECT_EQ(row[7], x.instance);
        EXPECT_EQ(row[8], x.statistic);
        // strtod reads Inf and -Inf; every value reads back bit for bit.
        EXPECT_TRUE(sameBits(std::strtod(row[9].c_str(), nullptr), x.value))
            << row[9];
      }
    }
  }
}

TEST_F(ExportCliTest, RunFilesAreExportedUpToADamagedRecordWhichFails) {
  std::string whole;
  record(1, 0).appendTo(whole);
  writeFile(file("a.sav"), whole);
  std::string cut;
  record(1, 1).appendTo(cut);
  // Where the second record begins: the error must name this offset, not the place where the bytes
  // run out.
  const size_t firstLength = cut.size();
  record(2, 1).appendTo(cut);
  cut.resize(cut.size() - 5);
  writeFile(file("b.sav"), cut);
  writeFile(file("old.csv"), "kept\n");

  const RunResult toFile = runProgram(
      {VARANTO_RUNS_BIN, "export", "-o", "old.csv", "-r", "a.sav", "b.sav"},
      dir.path());
  EXPECT_EQ(toFile.status, 1);
  EXPECT_EQ(toFile.err,
            "varanto-runs: b.sav: a record cut short at byte offset " +
                std::to_string(firstLength) +
                "; the rows of the records before it are written "
                "(varanto-runs repair b.sav keeps the whole records)\n");
  // A file named by -o is replaced only by a whole table.
  EXPECT_EQ(readFile(file("old.csv")), "kept\n");

  // On standard output the rows of the whole records do appear: 6 of a.sav and 6 of the first
  // record of b.sav. The cut record makes the status 1, and none.sav adds no row.
  const RunResult out = runProgram(
      {VARANTO_RUNS_BIN, "export", "-r", "a.sav", "b.sav", "none.sav"},
      dir.path());
  EXPECT_EQ(out.status, 1);
  const auto rows = csvLines(out.out);
  ASSERT_EQ(rows.size(), 1u + 6 + 6);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"experiment", "run", "measure",
                                      "instance", "statistic", "value"}));
  EXPECT_EQ(rows[1][0], "a.sav");
  EXPECT_EQ(rows[12][0], "b.sav");
  EXPECT_EQ(rows[12][1], "1");
}

TEST_F(ExportCliTest, ThePathOfTheTableIsWrittenByWhatItNames) {
  std::string bytes;
  for (uint32_t run = 1; run <= 500; ++run) record(run, 0).appendTo(bytes);
  writeFile(file("a.sav"), bytes);
  // The table written to standard output is the reference for the other destinations below.
  const RunResult plain =
      runProgram({VARANTO_RUNS_BIN, "export", "-r", "a.sav"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;

  // "-" is standard output.
  const RunResult dash = runProgram(
      {VARANTO_RUNS_BIN, "export", "-o", "-", "-r", "a.sav"}, dir.path());
  EXPECT_EQ(dash.status, 0) << dash.err;
  // A bare comparison under EXPECT_TRUE keeps a failure from printing both tables, 3001 lines
  // each.
  EXPECT_TRUE(dash.out == plain.out);

  // A named pipe gets the table, read by another process, and stays a pipe.
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  // The reader has to be started first: opening a named pipe for writing waits until another
  // process opens it for reading. cat ends once the writer has closed its end, and finish() then
  // collects what it read.
  testing_support::Child reader({"/bin/cat", file("pipe")});
  const RunResult toPipe = runProgram(
      {VARANTO_RUNS_BIN, "export", "-o", "pipe", "-r", "a.sav"}, dir.path());
  const RunResult read = reader.finish();
  EXPECT_EQ(toPipe.status, 0) << toPipe.err;
  EXPECT_EQ(read.status, 0);
  EXPECT_TRUE(read.out == plain.out);
  struct stat st;
  // lstat looks at the name itself; a table moved into place by a rename would show here as a
  // regular file.
  ASSERT_EQ(::lstat(file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link stays a link; the file it names is the table.
  writeFile(file("old.csv"), "old\n");
  ASSERT_EQ(::symlink("old.csv", file("link.csv").c_str()), 0);
  const RunResult toLink = runProgram(
      {VARANTO_RUNS_BIN, "export", "-o", "link.csv", "-r", "a.sav"},
      dir.path());
  EXPECT_EQ(toLink.status, 0) << toLink.err;
  ASSERT_EQ(::lstat(file("link.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(readFile(file("old.csv")) == plain.out);
}

TEST_F(ExportCliTest, MissingFilesAndUnwritableOutputsAreNamed) {
  std::string bytes;
  for (uint32_t run = 1; run <= 2000; ++run) record(run, 0).appendTo(bytes);
  writeFile(file("a.sav"), bytes);
  // A file that is not there has no runs: a warning, and the others go on.
  RunResult r = runProgram(
      {VARANTO_RUNS_BIN, "export", "-r", "none.sav", "a.sav"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "varanto-runs: warning: none.sav: no such file: no runs\n");
  EXPECT_EQ(csvLines(r.out).size(), 1u + 2000 * 6);

  // A full disk under standard output: no silently short table.
  ChildOptions limited;
  limited.cwd = dir.path();
  // 12000 rows take far more than 4096 bytes, so the table cannot fit under the limit and a write
  // must fail.
  limited.fileSize = 4096;
  r = runChild({VARANTO_RUNS_BIN, "export", "-r", "a.sav"}, limited);
  EXPECT_EQ(r.status, 1);
  // rfind from position 0 matches a prefix only; what follows it is the system's own wording.
  EXPECT_EQ(r.err.rfind("varanto-runs: standard output: cannot write: ", 0), 0u)
      << r.err;

  r = runProgram(
      {VARANTO_RUNS_BIN, "export", "-o", "no/dir/t.csv", "-r", "a.sav"},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varanto-runs: no/dir/t.csv: cannot create: " +
                       std::string(std::strerror(ENOENT)) + "\n");

  // Usage errors: no operand, two study files.
  EXPECT_EQ(runProgram({VARANTO_RUNS_BIN, "export"}, dir.path()).status, 2);
  // Several operands are accepted with -r, for run files, but only one study at a time. Status 2
  // sets usage errors apart from failures, which give 1.
  EXPECT_EQ(
      runProgram({VARANTO_RUNS_BIN, "export", "a", "b"}, dir.path()).status, 2);
}

}  // namespace
