// Input whose samples need more memory than there is must end the tools with
// a message and status 1, before any output file is touched: never an abort,
// a kill or a half-written file. Input that only names large identifiers
// needs no such memory: a distribution measure and a configuration keep
// what is stored under each identifier, not a slot for every identifier
// below it. The tools run in a child under a small address space limit, so
// that an allocation fails for real on any machine.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/memory_limit.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::fileExists;
using testing_support::kAddressSanitizer;
using testing_support::listing;
using testing_support::readFile;
using testing_support::runChild;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr rlim_t kMiB = 1024 * 1024;

// One run whose histogram "size" has one instance, `instance`.
std::string histogramRun(uint32_t instance) {
  return RunRecordWriter(1)
      .addAvg("thr", {{0, 1.0}})
      .addDst("size", 0.5, 0.0, {{instance, {0.25, 0.75}}})
      .bytes();
}

// One run of the measure "thr": one sample of each of `instances`
// instances, 12 bytes of file apiece.
std::string manyInstances(uint32_t instances) {
  RunRecordWriter::Samples samples;
  samples.reserve(instances);
  for (uint32_t i = 0; i < instances; ++i) samples.push_back({i, 1.0 + i});
  return RunRecordWriter(1).addAvg("thr", samples).bytes();
}

// One run whose histogram "size" has one two-bin histogram under each of
// `instances` instances, 12 bytes of file apiece.
std::string manyHistograms(uint32_t instances) {
  RunRecordWriter::Histograms histograms;
  histograms.reserve(instances);
  for (uint32_t i = 0; i < instances; ++i)
    histograms.push_back({i, {0.5, 0.5}});
  return RunRecordWriter(1).addDst("size", 1.0, 0.0, histograms).bytes();
}

class OutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer) {
      GTEST_SKIP() << "programs built with AddressSanitizer cannot run "
                      "under an address space limit";
    }
  }

  std::string file(const std::string& name) const { return dir.file(name); }

  TempDir dir;
};

TEST_F(OutOfMemoryTest, InputAskingForTooMuchMemoryEndsWithAMessage) {
  const std::string study =
      "savefile_dir . response_var thr num_pr_factors 0 runs.dat\n";
  const struct {
    const char* name;
    std::string conf;
    std::string runs;
    rlim_t addressSpace;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // Two populations of room for 1024 samples each, for every histogram.
      {"report of a hundred thousand histograms",
       "",
       manyHistograms(100000),
       256 * kMiB,
       {VARANTO_RUNS_BIN, "report", "-p", "rep-", "runs.dat"},
       "varanto-runs: runs.dat: out of memory\n"},
      // However small the store keeps a population, two million of them
      // take more than 64 MiB.
      {"analysis of two million instances",
       "",
       manyInstances(2000000),
       64 * kMiB,
       {VARANTO_BIN, "study"},
       "varanto: out of memory while loading the saved run data files\n"
       "Terminated: Cannot allocate memory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    writeFile(work.file("conf"), c.conf);
    writeFile(work.file("study"), study);
    if (!c.runs.empty()) writeFile(work.file("runs.dat"), c.runs);
    const std::vector<std::string> before = listing(work.path());

    ChildOptions options;
    options.cwd = work.path();
    options.addressSpace = c.addressSpace;
    const RunResult r = runChild(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // No file was made or changed: no command file, no report files, no
    // visual test files.
    EXPECT_EQ(listing(work.path()), before);
    if (!c.runs.empty()) {
      EXPECT_EQ(readFile(work.file("runs.dat")), c.runs);
    }
  }
}

// Which allocation fails first depends on the machine: one that stores a
// sample, or one made while the failure is reported. The hardest case is
// when none succeeds after the first failure: each command still names the
// file it was working on.
TEST_F(OutOfMemoryTest, WhicheverAllocationFailsTheMessageNamesTheFile) {
  std::string conf = "save runs.dat\n";
  for (int i = 0; i < 10000; ++i)
    conf += "d size " + std::to_string(i) + " pmf check 0.9 0.1\n";
  writeFile(file("conf"), conf);
  // Ten thousand histograms take some 300 MiB.
  writeFile(file("runs.dat"), manyHistograms(10000));
  const std::vector<std::string> before = listing(dir.path());
  const struct {
    std::vector<std::string> args;
    size_t budget;
    std::string file;
  } cases[] = {
      {{"report", "-p", "rep-", "runs.dat"}, 1 * kMiB, "runs.dat"},
      {{"report", "-p", "rep-", "runs.dat"}, 50 * kMiB, "runs.dat"},
      {{"check", "conf"}, 1 * kMiB, "conf"},
      {{"check", "conf"}, 50 * kMiB, "runs.dat"},
      {{"list", "conf"}, 1 * kMiB, "conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.budget));
    std::vector<std::string> args = {
        "/usr/bin/env", "LD_PRELOAD=" MALLOC_BUDGET_LIB,
        "VARANTO_MALLOC_BUDGET=" + std::to_string(c.budget), VARANTO_RUNS_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildOptions options;
    options.cwd = dir.path();
    const RunResult r = runChild(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varanto-runs: " + c.file + ": out of memory\n");
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// Large identifiers cost memory only where something is stored under them:
// each tool loads such input in a small address space and does its work.
TEST_F(OutOfMemoryTest, LargeIdentifiersLoadInLittleMemory) {
  // Two runs of "delay" under identifier 2000000000 and of a histogram
  // under identifier 3000000000; `spread` makes the histograms differ.
  const auto twoRuns = [](double spread) {
    std::string runs;
    for (uint32_t run : {1u, 2u}) {
      const double low = run == 1 ? 0.5 : 0.5 + spread;
      RunRecordWriter(run)
          .addAvg("delay", {{2000000000u, 10.0 + run / 10.0}})
          .addDst("size", 1.0, 0.0, {{3000000000u, {low, 1.0 - low}}})
          .appendTo(runs);
    }
    return runs;
  };
  const std::string checked =
      "save runs.dat s delay 2000000000 check 0.9 0.1\n"
      "d size 3000000000 q95 check 0.9 0.1\n";
  const std::string collected =
      "save runs.dat maxruns 1 s delay 2000000000 out 0.9\n";
  const std::string delivery =
      RunRecordWriter(5).addAvg("delay", {{2000000000u, 1.0}}).bytes();
  const struct {
    const char* name;
    std::string conf;
    std::string runs;
    std::string in;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"averaged descriptor 100000000, 22 bytes",
       "s x 100000000 out 0.9\n",
       "",
       "",
       {VARANTO_RUNS_BIN, "list", "conf"},
       0,
       "s x 100000000 out 0.9\n",
       ""},
      {"distribution descriptor 30000000",
       "d x 30000000 q95 out 0.9\n",
       "",
       "",
       {VARANTO_RUNS_BIN, "list", "conf"},
       0,
       "d x 30000000 q95 out 0.9\n",
       ""},
      {"negative identifier, read as 4294967295",
       "d size -1 pmf out 0.9",
       "",
       "",
       {VARANTO_RUNS_BIN, "list", "conf"},
       0,
       "d size 4294967295 pmf out 0.9\n",
       ""},
      {"check, precise",
       checked,
       twoRuns(0.0),
       "",
       {VARANTO_RUNS_BIN, "check", "conf"},
       0,
       "runs.dat: 2 runs: precise enough\n"
       "  s delay 2000000000: relative width 0.0622069 <= 0.1 at level 0.9: "
       "passes\n"
       "  d size 3000000000 q95: relative width 0 <= 0.1 at level 0.9: "
       "passes\n",
       ""},
      // The 95th percentiles are 2 and 1: the histogram is checked too.
      {"check, histograms not precise",
       checked,
       twoRuns(0.48),
       "",
       {VARANTO_RUNS_BIN, "check", "conf"},
       3,
       "runs.dat: 2 runs: not precise enough\n"
       "  s delay 2000000000: relative width 0.0622069 <= 0.1 at level 0.9: "
       "passes\n"
       "  d size 3000000000 q95: relative width 4.20933 > 0.1 at level 0.9: "
       // 2 (4.20933 / 0.1)^2 (1.65 / 6.314)^2 = 241.9996 (python): the
       // quantile of the runs projected, not t(1) = 6.314.
       "about 242 runs would meet it\n",
       ""},
      {"collect",
       collected,
       "",
       delivery,
       {VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
       0,
       "",
       "varanto-runs: run 5 received: 1 run held, min 0, max 1, "
       "check passed\n"},
      {"report of a histogram under instance 2^26, 89 bytes",
       "",
       histogramRun(67108864u),
       "",
       {VARANTO_RUNS_BIN, "report", "runs.dat"},
       0,
       "averaged measure = thr\n"
       "(0) = 1 [1, -1]\n"
       "distribution measure = size\n"
       "(67108864, 0) = 0.25 [0.25, -1]\n"
       "(67108864, 1) = 0.75 [0.75, -1]\n"
       "(67108864, 0) = 0.25 [0.25, -1]\n"
       "(67108864, 1) = 1 [1, -1]\n"
       "(67108864) median = 1 [1, -1]\n"
       "(67108864) mean   = 0.875 [0.875, -1]\n"
       "(67108864) q95    = 1 [1, -1]\n"
       "(67108864) q99    = 1 [1, -1]\n",
       ""},
  };
  ASSERT_EQ(histogramRun(67108864u).size(), 89u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    writeFile(work.file("conf"), c.conf);
    if (!c.runs.empty()) writeFile(work.file("runs.dat"), c.runs);
    if (!c.in.empty()) writeFile(work.file("in"), c.in);

    ChildOptions options;
    options.cwd = work.path();
    options.addressSpace = 256 * kMiB;
    testing_support::expectRun(runChild(c.args, options), c.status, c.out,
                               c.err);
    if (!c.in.empty()) {
      EXPECT_EQ(readFile(work.file("runs.dat")), c.in);
    }
  }
}

// Every report file of the histogram under identifier 3000000000.
TEST_F(OutOfMemoryTest, AReportOfALargeIdentifierWritesItsFiles) {
  writeFile(file("runs.dat"), histogramRun(3000000000u));
  ChildOptions options;
  options.cwd = dir.path();
  options.addressSpace = 256 * kMiB;
  const RunResult r = runChild(
      {VARANTO_RUNS_BIN, "report", "-p", "rep-", "-t", "A", "runs.dat"},
      options);
  EXPECT_EQ(r.status, 0) << r.err;
  const struct {
    const char* file;
    const char* text;
  } files[] = {
      {"rep-thr.dat", "A,0,1,-1\n"},
      {"rep-size_pmf.dat",
       "A,3000000000,0.5,0.25,-1\nA,3000000000,1,0.75,-1\n"},
      {"rep-size_cdf.dat", "A,3000000000,0.5,0.25,-1\nA,3000000000,1,1,-1\n"},
      {"rep-size_q50.dat", "A,3000000000,1,-1\n"},
      {"rep-size_avg.dat", "A,3000000000,0.875,-1\n"},
      {"rep-size_95.dat", "A,3000000000,1,-1\n"},
      {"rep-size_99.dat", "A,3000000000,1,-1\n"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    EXPECT_EQ(readFile(file(f.file)), f.text);
  }
}

// The analysis stores no histogram values and keys averaged samples by
// identifier, so identifiers in the billions cost it nothing.
TEST_F(OutOfMemoryTest, AnalysisAllocatesNothingForLargeIdentifiers) {
  writeFile(file("study"),
            "savefile_dir . response_var thr num_pr_factors 0 runs.dat\n");
  std::string runs = histogramRun(4294967295u);
  RunRecordWriter(2)
      .addAvg("thr", {{0, 3.0}, {4294967295u, 7.0}})
      .addDst("size", 0.5, 0.0, {{3000000000u, {1.0}}})
      .appendTo(runs);
  writeFile(file("runs.dat"), runs);
  ChildOptions options;
  options.cwd = dir.path();
  options.addressSpace = 1024 * kMiB;
  const RunResult r = runChild({VARANTO_BIN, "study"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(file("response.dat")), "2 -1\n2 1\n");
}

// The limit in force in a running program, from /proc; 0 when unlimited.
uint64_t addressSpaceLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max address space", 0) != 0) continue;
    std::istringstream fields(line.substr(17));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? 0 : std::stoull(soft);
  }
  ADD_FAILURE() << "no address space limit in /proc/" << pid << "/limits";
  return 0;
}

// Waits until `pid` runs `program` and sleeps: the program has set its
// limit and waits to open a named pipe. False after 30 seconds without.
bool waitsInProgram(pid_t pid, const std::string& program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string wanted = std::filesystem::canonical(program).string();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
    std::ifstream stat(proc + "/stat");
    std::string pidField, name, state;
    stat >> pidField >> name >> state;
    if (!ec && exe.string() == wanted && state == "S") return true;
  }
  return false;
}

// The physical memory and swap of the machine, in bytes.
uint64_t machineMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  uint64_t total = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemTotal:" || key == "SwapTotal:") total += kib * 1024;
    std::getline(meminfo, key);
  }
  return total;
}

// Each tool is caught waiting to open a named pipe (the design file, the
// incoming run file), and its limits are read meanwhile.
TEST_F(OutOfMemoryTest, ToolsBoundTheirAddressSpaceByTheMachinesMemory) {
  ASSERT_EQ(mkfifo(file("study").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(file("in").c_str(), 0600), 0);
  writeFile(file("conf"), "save runs.dat maxruns 2\n");
  const std::vector<std::string> tools[] = {
      {VARANTO_BIN, "study"},
      {VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
  };
  for (const auto& args : tools) {
    SCOPED_TRACE(args[0]);
    for (rlim_t lower : {rlim_t{0}, 1024 * kMiB}) {
      SCOPED_TRACE(lower);
      ChildOptions options;
      options.cwd = dir.path();
      options.addressSpace = lower;
      Child tool(args, options);
      ASSERT_TRUE(waitsInProgram(tool.id(), args[0]));
      const uint64_t limit = addressSpaceLimitOf(tool.id());
      if (lower != 0) {
        EXPECT_EQ(limit, lower);  // a lower limit is never raised
      } else {
        EXPECT_GT(limit, 0u);
        EXPECT_LE(limit, machineMemory());
      }
      tool.kill(SIGKILL);
      EXPECT_EQ(tool.finish().status, 128 + SIGKILL);
    }
  }
}

TEST(AvailableMemoryTest, IsMemAvailablePlusSwapFree) {
  const struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"MemTotal:  100 kB\nMemFree: 20 kB\nMemAvailable:  50 kB\n"
       "SwapTotal: 30 kB\nSwapFree: 10 kB\n",
       60 * 1024},
      {"MemTotal:  100 kB\nMemAvailable:  50 kB\n", 50 * 1024},
      {"MemTotal:  100 kB\nMemFree: 20 kB\nSwapFree: 10 kB\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream meminfo(c.text);
    EXPECT_EQ(availableMemory(meminfo), c.bytes);
  }
}

}  // namespace
