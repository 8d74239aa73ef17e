#include <algorithm>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;

const char* const kRunFiles[] = {
    "c1g_d4_fifo.sav",      "c1g_d4_deadline.sav",  "c1g_d12_fifo.sav",
    "c1g_d12_deadline.sav", "c8g_d4_fifo.sav",      "c8g_d4_deadline.sav",
    "c8g_d12_fifo.sav",     "c8g_d12_deadline.sav",
};

// The report `out` has one line for each of `names`, in that order, each
// beginning with its name.
template <size_t N>
void expectReportLines(const std::string& out, const char* const (&names)[N]) {
  std::istringstream lines(out);
  std::string line;
  for (const std::string name : names) {
    ASSERT_TRUE(std::getline(lines, line)) << name;
    EXPECT_EQ(line.substr(0, name.size()), name);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

const std::string kExample =
    std::string(VARANTO_SOURCE_DIR) + "/examples/storage";

TEST(ExampleStudyTest, GeneratorWritesTheCommittedRunFiles) {
  TempDir dir;
  const RunResult r = runProgram(
      {std::string(VARANTO_BINARY_DIR) + "/examples/make_storage_study",
       dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file : kRunFiles) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readFile(dir.file(file)), readFile(kExample + "/data/" + file));
  }
}

// The storage example's command, run from the repository root.
TEST(ExampleStudyTest, RunsFromTheRepositoryRoot) {
  TempDir dir;
  const RunResult r =
      runProgram({VARANTO_BIN, "-r", dir.file("res"), "-q", dir.file("qq"),
                  "examples/storage/study.design"},
                 VARANTO_SOURCE_DIR);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // q0, three main effects, three two-factor interactions, the three-factor
  // one and the errors, in that order.
  const char* const names[] = {
      "resp_time:",   "cache:",       "disks:",       "sched:",
      "cache*disks:", "cache*sched:", "disks*sched:", "cache*disks*sched:",
      "errors per:"};
  expectReportLines(r.out, names);
  // Eight experiments of six runs: 48 residuals in each file.
  for (const std::string& file : {dir.file("res"), dir.file("qq")}) {
    const std::string text = readFile(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);
  }
}

// The README's first command: the queue example study run end to end, in a
// folder of its own (the study file's directory and replication path moved
// there), then its report printed again by varanto from the design file the
// study wrote.
TEST(ExampleStudyTest, QueueStudyRunsEndToEndAndVarantoRepeatsItsReport) {
  TempDir dir;
  std::string study = readFile(std::string(VARANTO_SOURCE_DIR) +
                               "/examples/queue/study.conf");
  const std::string sim = "../../build/examples/queue_sim";
  const size_t at = study.find(sim);
  ASSERT_NE(at, std::string::npos) << "the example no longer names " << sim;
  study.replace(at, sim.size(), QUEUE_SIM_BIN);
  testing_support::writeFile(dir.file("study.conf"), study);
  testing_support::writeFile(
      dir.file("measures.conf"),
      readFile(std::string(VARANTO_SOURCE_DIR) + "/examples/queue/measures.conf"));

  const RunResult r = runProgram(
      {VARANTO_RUNS_BIN, "study", "-q", "-j", "2", dir.file("study.conf")});
  ASSERT_EQ(r.status, 0) << r.err;
  const char* const names[] = {
      "resp_time:",         "discipline:",           "rate:",
      "servers:",           "rate*discipline:",      "rate*servers:",
      "servers*discipline:", "rate*servers*discipline:", "errors per:"};
  expectReportLines(r.out, names);

  const RunResult again =
      runProgram({VARANTO_BIN, "-r", dir.file("res"), "-q", dir.file("qq"),
                  dir.file("runs/design.txt")},
                 dir.path());
  EXPECT_EQ(again.out, r.out) << again.err;
}

}  // namespace
