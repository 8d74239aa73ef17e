// The task table and status files of the Slurm executor, and the launcher
// `varanto-runs slurm-task` that runs a task on a node: no cluster needed.

#include "runs/slurm_task.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;
using Kind = ReplicationOutcome::Kind;

// Strings that a shell, a line reader or a length field would mangle.
const std::vector<std::string> kAwkwardWords = {
    "",           "a b",
    "'single'",   "\"double\"",
    "$(touch x)", "; ls",
    "tab\there",  "new\nline",
    "back\\",     std::string("nul\0byte", 8),
    "12:ab,",     "%a %A"};

SlurmTask awkwardTask(size_t n) {
  SlurmTask t;
  t.statusPath = "/status/" + kAwkwardWords[n % kAwkwardWords.size()];
  t.replication.workDir = "dir " + std::to_string(n);
  t.replication.stdoutPath = kAwkwardWords[(n + 1) % kAwkwardWords.size()];
  t.replication.stderrPath = "err:" + std::to_string(n) + ",";
  t.replication.argv = {"prog"};
  for (size_t i = 0; i < n; ++i) t.replication.argv.push_back(kAwkwardWords[i]);
  // Whole milliseconds, the table's unit.
  t.replication.timeout = static_cast<double>(n * 1250) / 1000.0;
  return t;
}

TEST(SlurmTaskTable, EveryTaskComesBackByteForByte) {
  std::vector<SlurmTask> tasks;
  for (size_t n = 0; n <= kAwkwardWords.size(); ++n)
    tasks.push_back(awkwardTask(n));
  const std::string table = encodeSlurmTasks(tasks);
  for (size_t n = 0; n < tasks.size(); ++n) {
    SCOPED_TRACE("task " + std::to_string(n));
    SlurmTask t;
    std::string error;
    ASSERT_TRUE(decodeSlurmTask(table, n, t, error)) << error;
    EXPECT_EQ(t.statusPath, tasks[n].statusPath);
    EXPECT_EQ(t.replication.workDir, tasks[n].replication.workDir);
    EXPECT_EQ(t.replication.stdoutPath, tasks[n].replication.stdoutPath);
    EXPECT_EQ(t.replication.stderrPath, tasks[n].replication.stderrPath);
    EXPECT_EQ(t.replication.argv, tasks[n].replication.argv);
    EXPECT_EQ(t.replication.timeout, tasks[n].replication.timeout);
  }
  SlurmTask t;
  std::string error;
  EXPECT_FALSE(decodeSlurmTask(table, tasks.size(), t, error));
  EXPECT_EQ(error, "no task 13 (the table holds 13)");
}

TEST(SlurmTaskTable, EveryCutOrChangedByteIsRefusedOrReadSafely) {
  const std::string table = encodeSlurmTasks({awkwardTask(3), awkwardTask(5)});
  // A table cut anywhere before its end never yields its last task.
  for (size_t size = 0; size < table.size(); ++size) {
    SCOPED_TRACE("cut at " + std::to_string(size));
    SlurmTask t;
    std::string error;
    EXPECT_FALSE(decodeSlurmTask(table.substr(0, size), 1, t, error));
    EXPECT_FALSE(error.empty());
  }
  // A changed byte never makes the reader run past the end or allocate by a
  // length it has not checked (the sanitizer build would tell).
  for (size_t at = 0; at < table.size(); ++at) {
    for (char c : {'\0', '9', ':', ','}) {
      std::string changed = table;
      changed[at] = c;
      SlurmTask t;
      std::string error;
      for (size_t index = 0; index < 2; ++index) {
        if (!decodeSlurmTask(changed, index, t, error)) {
          EXPECT_FALSE(error.empty());
        }
      }
    }
  }
  SlurmTask t;
  std::string error;
  EXPECT_FALSE(decodeSlurmTask("99999999999999999999:", 0, t, error));
  EXPECT_EQ(error, "not a task table");
}

TEST(SlurmTaskStatus, OutcomesRoundTripAndJunkIsRefused) {
  const std::vector<ReplicationOutcome> outcomes = {
      {Kind::kExited, 0, ""},
      {Kind::kExited, 255, ""},
      {Kind::kSignalled, SIGSEGV, ""},
      {Kind::kTimedOut, 0, ""},
      {Kind::kNotStarted, 0, "cannot run x: No such file or directory"}};
  for (const ReplicationOutcome& o : outcomes) {
    const std::string text = encodeSlurmStatus(o);
    SCOPED_TRACE(text);
    ReplicationOutcome back;
    ASSERT_TRUE(decodeSlurmStatus(text, back));
    EXPECT_EQ(back.kind, o.kind);
    EXPECT_EQ(back.status, o.status);
    EXPECT_EQ(back.detail, o.detail);
  }
  for (const char* junk :
       {"", "exited 3", "exited\n", "exited 256\n", "exited -1\n",
        "exited 3x\n", "killed 9\n", "exited 0\ntimes 1.5\n",
        "exited 0\ntimes 1.5 2\n", "exited 0\ntimes -1.0 2.0\n",
        "exited 0\ntimes 1.0 2.0", "times 1.0 2.0\n",
        "exited 0\ntimes 1.0 2.0 3.0\n"}) {
    SCOPED_TRACE(junk);
    ReplicationOutcome back;
    EXPECT_FALSE(decodeSlurmStatus(junk, back));
  }
}

// The launcher's times of a replication come back with its outcome, also
// after a reason that holds a newline; a file without them leaves the times
// unknown.
TEST(SlurmTaskStatus, TimesRoundTripBesideTheOutcome) {
  const std::vector<ReplicationOutcome> outcomes = {
      {Kind::kExited, 3, ""},
      {Kind::kTimedOut, 0, ""},
      {Kind::kNotStarted, 0, "cannot run a\ntimes 1.0 2.0: No such file"}};
  for (const ReplicationOutcome& o : outcomes) {
    const std::string text = encodeSlurmStatus(o, {12.25, 0.5});
    SCOPED_TRACE(text);
    ReplicationOutcome back;
    SlurmTiming timing;
    ASSERT_TRUE(decodeSlurmStatus(text, back, &timing));
    EXPECT_EQ(back.kind, o.kind);
    EXPECT_EQ(back.status, o.status);
    EXPECT_EQ(back.detail, o.detail);
    EXPECT_EQ(timing.sinceTaskStart, 12.25);
    EXPECT_EQ(timing.ran, 0.5);
  }
  ReplicationOutcome back;
  SlurmTiming timing{1, 1};
  ASSERT_TRUE(decodeSlurmStatus("exited 0\n", back, &timing));
  EXPECT_LT(timing.sinceTaskStart, 0);
  EXPECT_LT(timing.ran, 0);
}

// Whether the file at `path` appears within 30 s.
bool appears(const std::string& path) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!testing_support::fileExists(path) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing_support::fileExists(path);
}

// The launcher as Slurm starts it on a node, on a one-task table.
class SlurmTaskLauncher : public ::testing::Test {
 protected:
  void writeTable(const std::vector<std::string>& argv, double timeout) {
    SlurmTask t;
    t.statusPath = dir.file("status");
    t.replication.workDir = dir.path();
    t.replication.stdoutPath = dir.file("out");
    t.replication.stderrPath = dir.file("err");
    t.replication.argv = argv;
    t.replication.timeout = timeout;
    writeFile(dir.file("table"), encodeSlurmTasks({t}));
  }
  RunResult launch(const std::vector<std::string>& argv,
                   const std::string& index = "0", double timeout = 0) {
    writeTable(argv, timeout);
    return runProgram(
        {VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), index});
  }
  // The process whose pid the replication wrote to `name` has ended (a
  // zombie at most): it was in the replication's process group.
  void expectEnded(const std::string& name) {
    const std::string pid = readFile(dir.file(name));
    EXPECT_TRUE(testing_support::processEnds(std::stoi(pid)));
  }
  ReplicationOutcome status() {
    ReplicationOutcome o;
    EXPECT_TRUE(decodeSlurmStatus(readFile(dir.file("status")), o));
    return o;
  }

  TempDir dir;
};

TEST_F(SlurmTaskLauncher, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  for (const std::string& w : kAwkwardWords)
    if (w.find('\0') == std::string::npos) argv.push_back(w);
  const RunResult r = launch(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (size_t i = 2; i < argv.size(); ++i) expected += "[" + argv[i] + "]\n";
  EXPECT_EQ(readFile(dir.file("out")), expected);
  EXPECT_FALSE(testing_support::fileExists(dir.file("x")));
  const ReplicationOutcome o = status();
  EXPECT_EQ(o.kind, Kind::kExited);
  EXPECT_EQ(o.status, 0);
}

TEST_F(SlurmTaskLauncher, RecordsExitStatusSignalAndFailureToStart) {
  struct Case {
    std::vector<std::string> argv;
    int launcherStatus;
    Kind kind;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "exit 3"}, 3, Kind::kExited, 3, ""},
      {{"sh", "-c", "kill -USR1 $$"},
       128 + SIGUSR1,
       Kind::kSignalled,
       SIGUSR1,
       ""},
      // The launcher ignores SIGPIPE; the replication must not inherit that.
      {{"sh", "-c",
        "(yes; echo $? >st) | head -n 1 >/dev/null; exit $(cat st)"},
       128 + SIGPIPE,
       Kind::kExited,
       128 + SIGPIPE,
       ""},
      // Nor the address space bound varanto-runs puts on itself.
      {{"sh", "-c", "test \"$(ulimit -v)\" = \"$(ulimit -H -v)\""},
       0,
       Kind::kExited,
       0,
       ""},
      {{"/no/such/program"},
       127,
       Kind::kNotStarted,
       0,
       "cannot run /no/such/program: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const RunResult r = launch(c.argv);
    EXPECT_EQ(r.status, c.launcherStatus) << r.err;
    const ReplicationOutcome o = status();
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.detail, c.detail);
  }
  // The last left its reason where its error output would have been.
  EXPECT_EQ(readFile(dir.file("err")),
            "varanto-runs slurm-task: cannot run /no/such/program: No such "
            "file or directory\n");
}

// The status file tells how long the replication ran and when, in the
// task's life, it ended: at least the 0.3 s it slept, and no sooner than it
// ran.
TEST_F(SlurmTaskLauncher, TheStatusHoldsTheReplicationsTimes) {
  const RunResult r = launch({"sleep", "0.3"});
  EXPECT_EQ(r.status, 0) << r.err;
  ReplicationOutcome o;
  SlurmTiming timing;
  ASSERT_TRUE(decodeSlurmStatus(readFile(dir.file("status")), o, &timing));
  EXPECT_EQ(o.kind, Kind::kExited);
  EXPECT_GE(timing.ran, 0.3);
  EXPECT_GE(timing.sinceTaskStart, timing.ran);
}

TEST_F(SlurmTaskLauncher, RunsInItsFolderWithItsOwnOutputFiles) {
  const RunResult r = launch({"sh", "-c", "pwd; echo oops >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(readFile(dir.file("out")), dir.path() + "\n");
  EXPECT_EQ(readFile(dir.file("err")), "oops\n");
}

TEST_F(SlurmTaskLauncher, ABadTableOrIndexWritesNoStatus) {
  RunResult r = launch({"true"}, "1");
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "varanto-runs slurm-task: " + dir.file("table") +
                       ": no task 1 (the table holds 1)\n");
  r = launch({"true"}, "x");
  EXPECT_EQ(r.err, "varanto-runs slurm-task: not a task index: x\n");
  r = runProgram({VARANTO_RUNS_BIN, "slurm-task", dir.file("none"), "0"});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "varanto-runs slurm-task: " + dir.file("none") +
                       ": cannot open: No such file or directory\n");
  EXPECT_FALSE(testing_support::fileExists(dir.file("status")));
}

// A replication that leaves a child behind in its process group and
// sleeps.
const std::vector<std::string> kSleeper = {
    "sh", "-c", "sleep 60 & echo $! >child; echo started >started; sleep 60"};

TEST_F(SlurmTaskLauncher, AReplicationPastItsTimeoutIsEndedWithItsGroup) {
  const RunResult r = launch(kSleeper, "0", 0.3);
  EXPECT_EQ(r.status, 124) << r.err;
  const ReplicationOutcome o = status();
  EXPECT_EQ(o.kind, Kind::kTimedOut);
  expectEnded("child");
  // One that ends in time is not touched.
  EXPECT_EQ(launch({"sh", "-c", "exit 4"}, "0", 30).status, 4);
  EXPECT_EQ(status().kind, Kind::kExited);
}

TEST_F(SlurmTaskLauncher, ASignalEndingTheLauncherEndsTheReplicationsGroup) {
  writeTable(kSleeper, 0);
  testing_support::Child launcher(
      {VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), "0"});
  ASSERT_TRUE(appears(dir.file("started")));
  launcher.kill(SIGTERM);
  // The launcher ends by the signal, as the cluster's cancel meant, and
  // writes no status: the runner learns of the cancel from the cluster.
  EXPECT_EQ(launcher.finish().status, 128 + SIGTERM);
  EXPECT_FALSE(testing_support::fileExists(dir.file("status")));
  expectEnded("child");
}

}  // namespace

namespace {

// A table of `argvs`, each task with its own status and output files in
// `dir` ("status-N", "out-N").
void writeTableOf(const TempDir& dir,
                  const std::vector<std::vector<std::string>>& argvs) {
  std::vector<SlurmTask> tasks;
  for (size_t n = 0; n < argvs.size(); ++n) {
    SlurmTask t;
    t.statusPath = dir.file("status-" + std::to_string(n));
    t.replication.workDir = dir.path();
    t.replication.stdoutPath = dir.file("out-" + std::to_string(n));
    t.replication.stderrPath = dir.file("err-" + std::to_string(n));
    t.replication.argv = argvs[n];
    tasks.push_back(std::move(t));
  }
  writeFile(dir.file("table"), encodeSlurmTasks(tasks));
}

// Array tasks given COUNT share the table: each runs, one after another,
// every task that it claims first, from its own first (INDEX * COUNT) round
// to the start; none runs twice. The launcher's status is the first
// failure's.
TEST(SlurmTaskBundles, ArrayTasksShareTheTableAndRunEachTaskOnce) {
  TempDir dir;
  // Each appends its number to "order" on start and end.
  const auto table = [&](int count, const char* sleep) {
    std::vector<std::vector<std::string>> argvs;
    for (int n = 0; n < count; ++n) {
      const std::string k = std::to_string(n);
      argvs.push_back({"sh", "-c",
                       "echo " + k + " >>order; sleep " + sleep + "; echo " +
                           k + " >>order; exit " + (n == 2 ? "5" : "0")});
    }
    writeTableOf(dir, argvs);
    std::filesystem::remove_all(dir.file("table.claims"));
    std::filesystem::create_directory(dir.file("table.claims"));
    ::unlink(dir.file("order").c_str());
  };
  const auto launch = [&](const char* index) {
    return runProgram(
        {VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), index, "2"});
  };
  table(5, "0.05");
  RunResult r = launch("1");
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(readFile(dir.file("order")), "2\n2\n3\n3\n4\n4\n0\n0\n1\n1\n");
  for (int n = 0; n < 5; ++n) {
    ReplicationOutcome o;
    ASSERT_TRUE(decodeSlurmStatus(
        readFile(dir.file("status-" + std::to_string(n))), o));
    EXPECT_EQ(o.kind, Kind::kExited);
    EXPECT_EQ(o.status, n == 2 ? 5 : 0);
  }
  // Nothing is left for a task that starts later.
  r = launch("0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("order")), "2\n2\n3\n3\n4\n4\n0\n0\n1\n1\n");

  // One replication a task, and the table's claims folder: shared all the
  // same, from the task's own entry.
  table(5, "0");
  r = runProgram({VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), "3"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(readFile(dir.file("order")), "3\n3\n4\n4\n0\n0\n1\n1\n2\n2\n");

  // Three at once: every task runs exactly once, none two at a time in one
  // launcher.
  table(12, "0.1");
  std::vector<std::unique_ptr<testing_support::Child>> launchers;
  for (const char* index : {"0", "2", "5"}) {
    launchers.push_back(std::make_unique<testing_support::Child>(
        std::vector<std::string>{VARANTO_RUNS_BIN, "slurm-task",
                                 dir.file("table"), index, "2"}));
  }
  for (auto& l : launchers) l->finish();
  std::map<std::string, int> lines;
  std::istringstream order(readFile(dir.file("order")));
  for (std::string line; std::getline(order, line);) ++lines[line];
  EXPECT_EQ(lines.size(), 12u);
  for (const auto& [k, times] : lines) EXPECT_EQ(times, 2) << k;

  // Past the table, a count that is no count, no folder for the claims.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"6", "2"}, {"0", "0"}, {"0", "1001"},
        {"0", "x"}}) {
    r = runProgram({VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), args[0],
                    args[1]});
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err, "");
  }
  table(1, "0");
  std::filesystem::remove_all(dir.file("table.claims"));
  ::unlink(dir.file("status-0").c_str());
  r = launch("0");
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find("table.claims/: no such folder"), std::string::npos)
      << r.err;
  EXPECT_FALSE(testing_support::fileExists(dir.file("status-0")));
}

// The runner adds replications to the table of an array whose tasks run
// (the whole table written anew): a task that has taken every entry reads
// the table again and takes those added that no other task claimed. A
// table gone by then adds none.
TEST(SlurmTaskBundles, ATaskTakesTheEntriesAddedToItsTable) {
  TempDir dir;
  std::vector<std::vector<std::string>> argvs;
  for (int n = 0; n < 4; ++n) {
    argvs.push_back({"sh", "-c", "echo " + std::to_string(n) + " >>order"});
  }
  // The second replication puts the table of four in place of the one of
  // two, as the runner would while it runs.
  argvs[1][2] += "; mv table.grown table";
  writeTableOf(dir, argvs);
  std::filesystem::rename(dir.file("table"), dir.file("table.grown"));
  writeTableOf(dir, {argvs[0], argvs[1]});
  std::filesystem::create_directory(dir.file("table.claims"));
  // Another task has the last one.
  writeFile(dir.file("table.claims/3"), "7\n");
  RunResult r = runProgram(
      {VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), "0", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir.file("order")), "0\n1\n2\n");
  EXPECT_TRUE(testing_support::fileExists(dir.file("status-2")));
  EXPECT_FALSE(testing_support::fileExists(dir.file("status-3")));
  EXPECT_EQ(readFile(dir.file("table.claims/2")), "0\n");

  // The table removed while the last replication runs: the task ends with
  // what it ran.
  argvs[1][2] = "echo 1 >>order; rm table";
  writeTableOf(dir, {argvs[0], argvs[1]});
  std::filesystem::remove_all(dir.file("table.claims"));
  std::filesystem::create_directory(dir.file("table.claims"));
  ::unlink(dir.file("order").c_str());
  r = runProgram({VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), "0", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir.file("order")), "0\n1\n");
}

// The cluster's cancel ends the running replication; those after it in the
// same array task never start.
TEST(SlurmTaskBundles, ASignalEndsTheRunningOneAndStartsNoOther) {
  TempDir dir;
  writeTableOf(dir, {{"true"}, kSleeper, {"sh", "-c", "echo ran >ran"}});
  std::filesystem::create_directory(dir.file("table.claims"));
  testing_support::Child launcher(
      {VARANTO_RUNS_BIN, "slurm-task", dir.file("table"), "0", "3"});
  ASSERT_TRUE(appears(dir.file("started")));
  launcher.kill(SIGTERM);
  EXPECT_EQ(launcher.finish().status, 128 + SIGTERM);
  EXPECT_TRUE(testing_support::fileExists(dir.file("status-0")));
  EXPECT_FALSE(testing_support::fileExists(dir.file("status-1")));
  EXPECT_FALSE(testing_support::fileExists(dir.file("status-2")));
  EXPECT_FALSE(testing_support::fileExists(dir.file("ran")));
  const std::string pid = readFile(dir.file("child"));
  EXPECT_TRUE(testing_support::processEnds(std::stoi(pid)));
}

}  // namespace
