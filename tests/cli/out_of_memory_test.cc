// Input that asks for more memory than there is (an instance identifier in
// the billions gives a distribution measure or a configuration a slot for
// every identifier below it) must end the tools with a message and status
// 1, before any output file is touched: never an abort, a kill or a
// half-written file. The tools run in a child under a small address space
// limit, so that the allocation fails for real on any machine.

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
      {"averaged descriptor 2000000000",
       "s delay 2000000000 out 0.9",
       "",
       1024 * kMiB,
       {VARANTO_RUNS_BIN, "list", "conf"},
       "varanto-runs: conf: out of memory\n"},
      {"negative identifier, read as 4294967295",
       "d size -1 pmf out 0.9",
       "",
       1024 * kMiB,
       {VARANTO_RUNS_BIN, "list", "conf"},
       "varanto-runs: conf: out of memory\n"},
      {"check",
       "save runs.dat s delay 2000000000 check 0.9 0.1",
       "",
       1024 * kMiB,
       {VARANTO_RUNS_BIN, "check", "conf"},
       "varanto-runs: conf: out of memory\n"},
      {"collect",
       "save runs.dat maxruns 5 s delay 2000000000 out 0.9",
       "",
       1024 * kMiB,
       {VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
       "varanto-runs: conf: out of memory\n"},
      {"histogram instance 3000000000",
       "",
       histogramRun(3000000000u),
       1024 * kMiB,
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
