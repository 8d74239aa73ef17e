// The Slurm executor against the real single-node cluster that
// tools/slurm-cluster starts for these tests (MaxArraySize 5).

#include "runs/slurm_executor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;
using Kind = ReplicationOutcome::Kind;

// The full path of a program on the PATH (runProgram takes no other).
std::string onPath(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':'))
    if (::access((folder + "/" + name).c_str(), X_OK) == 0)
      return folder + "/" + name;
  ADD_FAILURE() << name << " not found on the PATH";
  return name;
}

class SlurmArrays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SLURM_CONF", VARANTO_SLURM_CONF, 1);
  }

  SlurmArrays() {
    // Names that sbatch's file name patterns and a shell would both mangle.
    options.spoolDir = dir.file("spool %a $(x) dir");
    options.maxInFlight = 12;
    options.launcher = VARANTO_RUNS_BIN;
    options.extraOptions = "--job-name=" + jobName();
  }

  // A name of this test's jobs, to find them in the queue.
  static std::string jobName() {
    const ::testing::TestInfo* info =
        ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("t-") + info->name() + "-" + std::to_string(::getpid());
  }

  // A replication in its own folder, whose output goes to NAME.out and
  // NAME.err there.
  Replication replication(const std::string& name,
                          const std::vector<std::string>& argv) {
    const std::string folder = dir.file("work " + name);
    std::filesystem::create_directories(folder);
    return {argv, folder, folder + "/" + name + ".out",
            folder + "/" + name + ".err"};
  }

  // The distinct job arrays the cluster knows by this test's job name.
  // The job arrays the cluster knows by this test's job name: the number
  // of tasks of each, by job id.
  static std::map<std::string, size_t> arraysSubmitted() {
    const RunResult r = runProgram({onPath("squeue"), "-h", "-r", "-t", "all",
                                    "-n", jobName(), "-o", "%F"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, size_t> tasks;
    std::istringstream is(r.out);
    std::string id;
    while (is >> id) ++tasks[id];
    return tasks;
  }

  // The tasks of this test's jobs that are waiting or running.
  static std::string unendedTasks() {
    const RunResult r =
        runProgram({onPath("squeue"), "-h", "-r", "-t", "PENDING,RUNNING", "-n",
                    jobName(), "-o", "%i %T"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Runs `reps` as the study runner does: as many at once as the executor
  // takes, the next as others end, until all have ended or `stopFd` is
  // readable (then the executor cancels the rest, which come back as
  // kKilled "CANCELLED"). Outcomes in the order of `reps`; `endOrder` gets
  // the replications in the order the executor handed them back.
  std::vector<ReplicationOutcome> runAll(const std::vector<Replication>& reps,
                                         int stopFd = -1,
                                         std::vector<size_t>* endOrder = nullptr) {
    SlurmExecutor executor(options);
    std::vector<ReplicationOutcome> outcomes(reps.size());
    std::vector<bool> ended(reps.size(), false);
    const auto take = [&](const std::vector<Executor::Ended>& done) {
      for (const Executor::Ended& e : done) {
        outcomes[e.key] = e.outcome;
        ended[e.key] = true;
        if (endOrder != nullptr) endOrder->push_back(e.key);
      }
    };
    size_t next = 0;
    for (;;) {
      while (executor.getRoom() > 0 && next < reps.size()) {
        ReplicationOutcome refused;
        EXPECT_TRUE(executor.start(next, reps[next], refused)) << refused.detail;
        ++next;
      }
      // A count the executor chooses puts more replications in flight.
      if (options.perTask != 0) {
        EXPECT_LE(executor.getRunning(), options.maxInFlight);
      }
      if (executor.getRunning() == 0) break;
      take(executor.wait(stopFd));
      pollfd p{stopFd, POLLIN, 0};
      if (stopFd >= 0 && ::poll(&p, 1, 0) > 0) {
        take(executor.cancelAll());
        for (size_t i = 0; i < reps.size(); ++i) {
          if (!ended[i]) outcomes[i] = {Kind::kKilled, 0, "CANCELLED"};
        }
        break;
      }
    }
    submissions = executor.getSubmissions();
    return outcomes;
  }

  TempDir dir;
  SlurmOptions options;
  size_t submissions = 0;
};

void expectOutcome(const ReplicationOutcome& o, Kind kind, int status,
                   const std::string& detail) {
  EXPECT_EQ(static_cast<int>(o.kind), static_cast<int>(kind)) << o.detail;
  EXPECT_EQ(o.status, status);
  EXPECT_EQ(o.detail, detail);
}

TEST_F(SlurmArrays, TwelveReplicationsStartedAtOnceGoInAsThreeArraysOfAtMostFive) {
  std::vector<Replication> reps;
  for (int i = 0; i < 12; ++i) {
    reps.push_back(replication(
        std::to_string(i),
        {"sh", "-c",
         "echo task $0 in \"$(pwd)\"; echo err $0 >&2; exit $(($0 % 4))",
         std::to_string(i)}));
  }
  const std::vector<ReplicationOutcome> outcomes = runAll(reps);
  ASSERT_EQ(outcomes.size(), reps.size());
  EXPECT_EQ(submissions, 3u);  // sbatch calls: one per array
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("replication " + std::to_string(i));
    expectOutcome(outcomes[i], Kind::kExited, i % 4, "");
    EXPECT_EQ(readFile(reps[i].stdoutPath),
              "task " + std::to_string(i) + " in " + reps[i].workDir + "\n");
    EXPECT_EQ(readFile(reps[i].stderrPath), "err " + std::to_string(i) + "\n");
  }
  // As few arrays as MaxArraySize 5 allows.
  std::multiset<size_t> sizes;
  for (const auto& [id, tasks] : arraysSubmitted()) sizes.insert(tasks);
  EXPECT_EQ(sizes, (std::multiset<size_t>{2, 5, 5}));
  // The call leaves nothing of its own behind in the spool folder.
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());
}

// Two replications per task: twelve started at once make six tasks, in
// arrays of at most five tasks, whose tasks share their array's
// replications.
TEST_F(SlurmArrays, TasksOfSeveralReplicationsShareTheirArraysReplications) {
  options.perTask = 2;
  std::vector<Replication> reps;
  for (int i = 0; i < 12; ++i) {
    reps.push_back(replication(
        std::to_string(i),
        {"sh", "-c", "echo task $0; exit $(($0 % 3))", std::to_string(i)}));
  }
  std::vector<ReplicationOutcome> outcomes = runAll(reps);
  ASSERT_EQ(outcomes.size(), reps.size());
  EXPECT_EQ(submissions, 2u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("replication " + std::to_string(i));
    expectOutcome(outcomes[i], Kind::kExited, i % 3, "");
    EXPECT_EQ(readFile(reps[i].stdoutPath), "task " + std::to_string(i) + "\n");
  }
  std::multiset<size_t> sizes;
  for (const auto& [id, tasks] : arraysSubmitted()) sizes.insert(tasks);
  EXPECT_EQ(sizes, (std::multiset<size_t>{1, 5}));
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());

  // One task of three: the cluster ends it while it runs the second; the
  // third, which no task claimed, is gone with the array.
  options.perTask = 3;
  reps = {replication("first", {"echo", "first"}),
          replication("cancel", {"sh", "-c",
                                 "scancel \"${SLURM_ARRAY_JOB_ID}_${SLURM_"
                                 "ARRAY_TASK_ID}\"; exec sleep 60"}),
          replication("never", {"echo", "never"})};
  outcomes = runAll(reps);
  ASSERT_EQ(outcomes.size(), reps.size());
  expectOutcome(outcomes[0], Kind::kExited, 0, "");
  expectOutcome(outcomes[1], Kind::kKilled, 0, "CANCELLED");
  expectOutcome(outcomes[2], Kind::kKilled, 0, "CANCELLED");
  EXPECT_FALSE(fileExists(reps[2].stdoutPath));
  EXPECT_EQ(unendedTasks(), "");
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());
}

TEST_F(SlurmArrays, ReplicationsFlowPastASlowOneWithNoBarrier) {
  // Four in flight; the first holds its slot for seconds while the other
  // nine start as slots free and end.
  options.maxInFlight = 4;
  std::vector<Replication> reps = {
      replication("slow", {"sh", "-c", "sleep 4; echo slow"})};
  for (int i = 1; i < 10; ++i) {
    reps.push_back(replication(std::to_string(i), {"echo", std::to_string(i)}));
  }
  std::vector<size_t> order;
  const std::vector<ReplicationOutcome> outcomes = runAll(reps, -1, &order);
  for (size_t i = 0; i < reps.size(); ++i) {
    SCOPED_TRACE(i);
    expectOutcome(outcomes[i], Kind::kExited, 0, "");
  }
  ASSERT_EQ(order.size(), reps.size());
  EXPECT_EQ(order.back(), 0u);
  // Each submission holds what was started since the last one.
  EXPECT_GE(submissions, 2u);
  EXPECT_LE(submissions, 8u);
  size_t tasks = 0;
  for (const auto& [id, n] : arraysSubmitted()) tasks += n;
  EXPECT_EQ(tasks, reps.size());
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());
}

// With the count chosen, replications started while every task an array
// may have in flight still has to start or runs go to that array's table,
// and its tasks take them as they end theirs: one array for all. Each task
// takes a whole node here, so that the array's tasks run one at a time.
// A replication added to an array whose tasks are all gone by then never
// runs there: the runner takes it back and submits it anew.
TEST_F(SlurmArrays, ReplicationsJoinTheTableOfAnArrayWhoseTasksStillRun) {
  options.perTask = 0;
  options.maxInFlight = 3;
  // Every slot of the cluster but one is held by a job that sleeps, so that
  // an array's tasks start one at a time.
  const std::string holders = jobName() + "-hold";
  const RunResult node = runProgram({onPath("scontrol"), "show", "node"});
  const size_t cpus = node.out.find("CPUTot=");
  ASSERT_NE(cpus, std::string::npos) << node.out;
  const size_t slots = 4 * std::stoul(node.out.substr(cpus + 7));
  for (size_t held = 0; held + 1 < slots; held += 5) {
    const RunResult r = runProgram(
        {onPath("sbatch"), "--job-name=" + holders, "--output=/dev/null",
         "--array=0-" + std::to_string(std::min<size_t>(slots - held - 1, 5) - 1),
         "--wrap=sleep 300"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct Release {
    std::string name;
    ~Release() { runProgram({onPath("scancel"), "-n", name}); }
  } release{holders};
  for (int i = 0; i < 300; ++i) {
    const RunResult r = runProgram({onPath("squeue"), "-h", "-r", "-t",
                                    "RUNNING", "-n", holders, "-o", "%i"});
    if (std::count(r.out.begin(), r.out.end(), '\n') + 1 ==
        static_cast<long>(slots)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<Replication> reps;
  for (int i = 0; i < 9; ++i) {
    reps.push_back(replication(
        std::to_string(i),
        {"sh", "-c", "sleep 0.5; echo " + std::to_string(i)}));
  }
  std::vector<ReplicationOutcome> outcomes = runAll(reps);
  for (size_t i = 0; i < reps.size(); ++i) {
    SCOPED_TRACE(i);
    expectOutcome(outcomes[i], Kind::kExited, 0, "");
    EXPECT_EQ(readFile(reps[i].stdoutPath), std::to_string(i) + "\n");
  }
  EXPECT_EQ(submissions, 1u);
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());

  // The first of three to run ends at once, the next cancels the array; the
  // three started after the first ended were added to its table.
  const std::string first = dir.file("first");
  reps.clear();
  for (int i = 0; i < 3; ++i) {
    reps.push_back(replication(
        "c" + std::to_string(i),
        {"sh", "-c",
         "if mkdir '" + first + "' 2>/dev/null; then echo first; else "
         "sleep 1; scancel \"$SLURM_ARRAY_JOB_ID\"; exec sleep 60; fi"}));
  }
  for (int i = 0; i < 3; ++i) {
    reps.push_back(
        replication("a" + std::to_string(i), {"echo", std::to_string(i)}));
  }
  outcomes = runAll(reps);
  int firsts = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (outcomes[i].kind == Kind::kExited) {
      ++firsts;
      EXPECT_EQ(readFile(reps[i].stdoutPath), "first\n");
    } else {
      expectOutcome(outcomes[i], Kind::kKilled, 0, "CANCELLED");
    }
  }
  EXPECT_EQ(firsts, 1);
  for (size_t i = 3; i < reps.size(); ++i) {
    SCOPED_TRACE(i);
    expectOutcome(outcomes[i], Kind::kExited, 0, "");
    EXPECT_EQ(readFile(reps[i].stdoutPath), std::to_string(i - 3) + "\n");
  }
  EXPECT_EQ(submissions, 2u);
  // The task that ran the last replication may still be ending.
  std::string left = unendedTasks();
  for (int i = 0; i < 300 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = unendedTasks();
  }
  EXPECT_EQ(left, "");
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());
}

TEST_F(SlurmArrays, EveryWayAReplicationEndsComesBackAsItsOutcome) {
  const std::vector<std::string> awkward = {"a b",
                                            "'single'",
                                            "\"double\"",
                                            "$(touch pwned)",
                                            "; touch pwned",
                                            "back\\slash",
                                            "*",
                                            "%a %j",
                                            "tab\tnew\nline",
                                            ""};
  std::vector<std::string> printArgs = {"printf", "[%s]\\n"};
  printArgs.insert(printArgs.end(), awkward.begin(), awkward.end());
  const std::vector<Replication> reps = {
      replication("printf", printArgs),
      replication("signal", {"sh", "-c", "kill -USR1 $$"}),
      replication("missing", {"/no/such/program", "x"}),
      // Ended by the cluster, as a time limit or a node failure would.
      replication("cancel", {"sh", "-c",
                             "scancel \"${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_"
                             "TASK_ID}\"; exec sleep 60"}),
  };
  const std::vector<ReplicationOutcome> outcomes = runAll(reps);
  ASSERT_EQ(outcomes.size(), reps.size());
  expectOutcome(outcomes[0], Kind::kExited, 0, "");
  std::string expected;
  for (const std::string& w : awkward) expected += "[" + w + "]\n";
  EXPECT_EQ(readFile(reps[0].stdoutPath), expected);
  EXPECT_FALSE(fileExists(reps[0].workDir + "/pwned"));
  expectOutcome(outcomes[1], Kind::kSignalled, SIGUSR1, "");
  expectOutcome(outcomes[2], Kind::kNotStarted, 0,
                "cannot run /no/such/program: No such file or directory");
  expectOutcome(outcomes[3], Kind::kKilled, 0, "CANCELLED");
  EXPECT_EQ(unendedTasks(), "");
}

TEST_F(SlurmArrays, AStopCancelsTheArraysAndKeepsWhatEnded) {
  // One task at a time: each has ended whole when the next starts.
  options.maxInFlight = 1;
  const std::vector<Replication> reps = {
      replication("quick", {"echo", "done"}),
      replication("crash", {"sh", "-c", "kill -USR1 $$"}),
      replication("slow", {"sh", "-c", "echo started; exec sleep 60"}),
      replication("pending", {"echo", "never"}),
  };
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::thread stopper([&] {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           !(fileExists(reps[2].stdoutPath) &&
             readFile(reps[2].stdoutPath) == "started\n"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(stop[1], "x", 1), 1);
  });
  const std::vector<ReplicationOutcome> outcomes = runAll(reps, stop[0]);
  stopper.join();
  ::close(stop[0]);
  ::close(stop[1]);
  ASSERT_EQ(outcomes.size(), reps.size());
  expectOutcome(outcomes[0], Kind::kExited, 0, "");
  expectOutcome(outcomes[1], Kind::kSignalled, SIGUSR1, "");
  expectOutcome(outcomes[2], Kind::kKilled, 0, "CANCELLED");
  expectOutcome(outcomes[3], Kind::kKilled, 0, "CANCELLED");
  EXPECT_FALSE(fileExists(reps[3].stdoutPath));
  EXPECT_EQ(unendedTasks(), "");
}

TEST_F(SlurmArrays, ArraysLeftByARunnerThatDiedAreCancelledBeforeAnyRuns) {
  // What a runner killed while it waited leaves behind: a running array and
  // the file that names it.
  const RunResult leftover =
      runProgram({onPath("sbatch"), "--parsable", "--job-name=" + jobName(),
                  "--output=/dev/null", "--wrap", "exec sleep 300"});
  ASSERT_EQ(leftover.status, 0) << leftover.err;
  const std::string leftoverId =
      leftover.out.substr(0, leftover.out.find_first_of(";\n"));
  std::filesystem::create_directories(options.spoolDir + "/slurm-gone");
  writeFile(options.spoolDir + "/slurm-gone/table-0", "");
  writeFile(options.spoolDir + "/slurm-active",
            "slurm-gone\n" + leftoverId + "\n");
  // As every run of a study does before anything runs.
  std::string running;
  EXPECT_TRUE(endEarlierArrays(options.spoolDir, true, running)) << running;
  const std::vector<ReplicationOutcome> outcomes =
      runAll({replication("new", {"true"})});
  ASSERT_EQ(outcomes.size(), 1u);
  expectOutcome(outcomes[0], Kind::kExited, 0, "");
  const RunResult state = runProgram(
      {onPath("squeue"), "-h", "-t", "all", "-j", leftoverId, "-o", "%T"});
  EXPECT_EQ(state.out, "CANCELLED\n") << state.err;
  EXPECT_TRUE(testing_support::listing(options.spoolDir).empty());
}

TEST_F(SlurmArrays, ALauncherMissingOnTheNodeIsReportedWithTheShellsWords) {
  options.launcher = "/no/such/varanto-runs";
  const std::vector<ReplicationOutcome> outcomes =
      runAll({replication("r", {"true"})});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(static_cast<int>(outcomes[0].kind),
            static_cast<int>(Kind::kKilled));
  EXPECT_EQ(outcomes[0].detail.rfind("FAILED: ", 0), 0u) << outcomes[0].detail;
  EXPECT_NE(outcomes[0].detail.find("/no/such/varanto-runs: not found"),
            std::string::npos)
      << outcomes[0].detail;
}

// Runs `call`, which must throw std::runtime_error, and returns its message.
template <typename Call>
std::string failureOf(Call call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

TEST_F(SlurmArrays, FailuresOfTheSlurmCommandsThrowNamingTheCommand) {
  const std::vector<Replication> reps = {replication("r", {"true"})};
  options.extraOptions = "--no-such-option";
  const std::string sbatch =
      failureOf([&] { runAll(reps); });
  // Words that a shell would split or expand are quoted, so that the
  // command can be tried by hand.
  EXPECT_EQ(sbatch.rfind("sbatch --job-name=varanto-runs '--chdir=" +
                             dir.path() + "/spool %a $(x) dir/slurm-",
                         0),
            0u)
      << sbatch;
  EXPECT_NE(sbatch.find("--no-such-option"), std::string::npos) << sbatch;
  EXPECT_NE(sbatch.find(": exit status 255: sbatch: unrecognized option"),
            std::string::npos)
      << sbatch;

  writeFile(dir.file("bad.conf"), "NoSuchKey=1\n");
  ::setenv("SLURM_CONF", dir.file("bad.conf").c_str(), 1);
  const std::string scontrol =
      failureOf([&] { runAll(reps); });
  ::setenv("SLURM_CONF", VARANTO_SLURM_CONF, 1);
  EXPECT_EQ(scontrol.rfind("scontrol show config: exit status 1: ", 0), 0u)
      << scontrol;
  EXPECT_NE(scontrol.find("unrecognized key: NoSuchKey"), std::string::npos)
      << scontrol;
  EXPECT_FALSE(fileExists(reps[0].stdoutPath));
}

}  // namespace
