/*
 * Runs the analysis program as a child process on a small study and checks what it does when a
 * saved run data file is cut short or missing. The fixture gives each test its own directory with
 * a design file and four data files of three runs. A test spoils one of those files, starts the
 * program, and compares the exit status, both output streams and, after a repair, the files left
 * on disk. The expected messages contain full paths, so they are built from the same helpers that
 * wrote the files.
 */
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeFile;

// Same order as the experiment lines of the design in SetUp, so index 2 is load 1, buffer 0.
const char* const kFiles[] = {"run_ll.sav", "run_lh.sav", "run_hl.sav",
                              "run_hh.sav"};

// Three runs of one experiment, numbered from `first`.
std::string runs(uint32_t first, double delay) {
  std::string out;
  for (uint32_t id = first; id < first + 3; ++id) {
    // The sample grows with the run number, so runs(1, 30.0) holds 31, 32 and 33 and the runs of a
    // file differ.
    RunRecordWriter(id)
        .addAvg("delay", {{0, delay + id}})
        .addDst("size", 1.0, 0.0, {{0, {0.5, 0.5}}})
        .appendTo(out);
  }
  return out;
}

// A study of two factors whose design file is "design" and whose saved run
// data files lie in "data".
class LoadingCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    writeFile(dir.file("design"), "savefile_dir " + data +
                                      "\nresponse_var delay\n"
                                      "num_pr_factors 2 load buffer\n"
                                      "run_ll.sav load 0 buffer 0\n"
                                      "run_lh.sav load 0 buffer 1\n"
                                      "run_hl.sav load 1 buffer 0\n"
                                      "run_hh.sav load 1 buffer 1\n");
    for (int i = 0; i < 4; ++i) {
      // The bases are 10, 20, 30 and 40, which is why runs(1, 30.0) reproduces file(2) byte for
      // byte.
      writeFile(file(i), runs(1, 10.0 * (i + 1)));
    }
  }
  std::string file(int i) const { return data + "/" + kFiles[i]; }
  testing_support::RunResult run() {
    return runProgram({VARANTO_BIN, dir.file("design")}, dir.path());
  }

  TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this one calls
  // dir.file().
  const std::string data = dir.file("data");
};

TEST_F(LoadingCliTest, DamagedFileIsRepairedAndStopsTheRunUntilRunAgain) {
  const std::string sound = runs(1, 30.0);
  // Three whole records and the first 21 bytes of a fourth, so the reported offset of the cut is
  // sound.size().
  const std::string damaged =
      sound +
      RunRecordWriter(4).addAvg("delay", {{0, 1.0}}).bytes().substr(0, 21);
  writeFile(file(2), damaged);

  const testing_support::RunResult first = run();
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "One savefile is bad!\nvaranto: " + file(2) +
                           ": damaged (cut record at byte offset " +
                           std::to_string(sound.size()) +
                           "); repaired, original bytes kept in " + file(2) +
                           ".old\nTerminated: Invalid argument\n");
  EXPECT_EQ(readFile(file(2)), sound);
  EXPECT_EQ(readFile(file(2) + ".old"), damaged);

  // Loading now passes; whatever the later steps say, it is not about the
  // saved run data files.
  const testing_support::RunResult second = run();
  EXPECT_EQ(second.err.find("One savefile is bad!"), std::string::npos);
  EXPECT_EQ(second.err.find(".sav"), std::string::npos);
  EXPECT_EQ(readFile(file(2)), sound);
  EXPECT_EQ(readFile(file(2) + ".old"), damaged);
}

TEST_F(LoadingCliTest, FileThatCannotBeOpenedEndsTheRunWithItsCause) {
  ASSERT_EQ(remove(file(1).c_str()), 0);
  const testing_support::RunResult r = run();
  EXPECT_EQ(r.status, 1);
  // The instance number depends on how many objects came before.
  const std::string head = "Exception raised by the instance #";
  const std::string tail = " of class Input. ";
  // The sizes are unsigned: on shorter output the subtractions below would wrap round, so the test
  // stops here.
  ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const std::string number =
      r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "varanto: " + file(1) +
                       ": cannot open for reading: No such file or directory\n"
                       "Terminated: No such file or directory\n");
}

}  // namespace
