// The commands of varanto-runs called in the test's own process, one after
// another: each must start its option parsing afresh and leave nothing
// behind for the next.

#include "runs/commands.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Runs varanto-runs with `args` in this process.
int runs(std::vector<std::string> args) {
  args.insert(args.begin(), "varanto-runs");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return runVarantoRuns(static_cast<int>(args.size()), argv.data());
}

std::string record(uint32_t id, double x) {
  return RunRecordWriter(id).addAvg("delay", {{0, x}}).bytes();
}

TEST(CommandsTest, RunInOneProcessOneAfterAnother) {
  TempDir dir;
  const std::string saved = dir.file("runs.dat");
  const std::string sound = record(1, 10) + record(2, 12);
  const std::string damaged = sound + record(3, 11).substr(0, 9);
  writeFile(dir.file("conf"),
            "save " + saved + " minruns 3 maxruns 3 s delay 0 check 0.9 "
            "0.0001\n");
  writeFile(saved, damaged);

  struct Step {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Step steps[] = {
      // Parsing stops inside the cluster "-ha": the next call starts afresh.
      {"help in a cluster", {"report", "-ha", saved}, kExitSuccess},
      {"check of a damaged file", {"check", dir.file("conf")}, kExitFailure},
      {"level out of range", {"report", "-c", "2", saved}, kExitUsageError},
      {"damaged file", {"report", "-c", "0.95", saved}, kExitFailure},
      {"repair", {"repair", saved}, kExitSuccess},
      {"report after the repair", {"report", "-a", "-c", "0.5", saved},
       kExitSuccess},
      {"check", {"check", dir.file("conf")}, kExitNotPrecise},
      {"time-out out of range",
       {"collect", "-t", "0", dir.file("conf"), dir.file("in"),
        dir.file("cmd")},
       kExitUsageError},
      {"unknown command", {"gather"}, kExitUsageError},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(runs(step.args), step.status);
  }
  EXPECT_EQ(readFile(saved), sound);
  EXPECT_EQ(readFile(saved + ".old"), damaged);
  EXPECT_FALSE(fileExists(dir.file("cmd")));
}

}  // namespace
