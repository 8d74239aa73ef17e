// Whole studies on the Slurm test cluster that tools/slurm-cluster starts
// for these tests: a runner stopped or killed while job arrays of several
// rounds are in flight, or while sbatch runs; what an earlier run left found
// and ended by the next, with either executor.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::fileExists;
using testing_support::listing;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

const char* const kExperiments[] = {"exp_00.runs", "exp_10.runs",
                                    "exp_01.runs", "exp_11.runs"};
const char kMeasures[] = "s resp 0 check 0.9 0.0001 minruns 4 maxruns 4\n";

class SlurmStudy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("SLURM_CONF", VARANTO_SLURM_CONF, 1); }

  // A 2^2 study in folder `name` whose replication of a=0 b=0 holds its
  // Slurm task for a minute from seed 2 on while the file "hold" exists, and
  // whose seed 2 of a=0 b=0 ignores SIGTERM, with a child that does too,
  // while the file "stubborn" exists (their pids go to that file). `extra`
  // goes before the command.
  std::string makeStudy(const std::string& name,
                        const std::string& extra = "") {
    const std::string root = dir.file(name);
    std::filesystem::create_directories(root);
    writeFile(root + "/measures.conf", kMeasures);
    writeFile(root + "/s.study",
              "directory runs\nresponse_var resp\nfactor a 0 1\n"
              "factor b 0 1\nmeasures measures.conf\n" + extra +
                  "command " TOY_REPLICATION_BIN
                  " --a {a} --b {b} --seed {seed} --noise 1 --hold 0:0:" +
                  root + "/hold --stubborn 2:0:0:" + root + "/stubborn\n");
    return root;
  }

  // A 2^2 study in `root` with a timeout of 1 s whose replications get
  // `toyOption`.
  static void writeTimeoutStudy(const std::string& root,
                                const std::string& toyOption) {
    std::filesystem::create_directories(root);
    writeFile(root + "/measures.conf", kMeasures);
    writeFile(root + "/s.study",
              "directory runs\nresponse_var resp\nfactor a 0 1\n"
              "factor b 0 1\nmeasures measures.conf\ntimeout 1\n"
              "command " TOY_REPLICATION_BIN
              " --a {a} --b {b} --seed {seed} --noise 1 " +
                  toyOption + "\n");
  }

  // `r` stopped as seed 2 of a=1 b=0 ran past its timeout twice.
  static void expectTimedOutTwice(const RunResult& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("varanto-runs: a replication failed twice: "
                          "experiment a=1 b=0 (exp_10.runs), seed 2: ran "
                          "longer than its timeout of 1 s and was ended\n",
                          0),
              0u)
        << r.err;
  }

  // What the runners of `root` left of their arrays: folders and records.
  static std::vector<std::string> leftovers(const std::string& root) {
    std::vector<std::string> found;
    for (const std::string& name : listing(root + "/runs")) {
      if (name.rfind("slurm-", 0) == 0) found.push_back(name);
    }
    return found;
  }

  // `root` ended as a local run of the same study: its report, status and
  // saved files, with nothing of Slurm left in the queue or the folder.
  void expectLikeReference(const RunResult& r, const std::string& root,
                           const std::vector<std::string>& ids) {
    EXPECT_EQ(r.status, referenceStatus) << r.err;
    EXPECT_EQ(r.out, referenceReport);
    EXPECT_TRUE(experimentBytes(root) == experimentBytes(reference));
    EXPECT_EQ(unended(ids), "");
    EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  }

  // On Slurm with a replication per task, so that a held replication holds
  // its own task and no other (without -b the runner would soon put the
  // toy's short replications several to a task).
  static std::vector<std::string> study(const std::string& executor) {
    std::vector<std::string> argv = {VARANTO_RUNS_BIN, "study", "-q", "-e",
                                     executor, "-j", "12", "s.study"};
    if (executor == "slurm") argv.insert(argv.end() - 1, {"-b", "1"});
    return argv;
  }

  static std::string experimentBytes(const std::string& root) {
    std::string all;
    for (const char* name : kExperiments) {
      all += readFile(root + "/runs/" + name) + "|";
    }
    return all;
  }

  // Waits until the held replications of seeds 2, 3 and 4 run and every
  // other one has ended and been saved: round 1 and 9 runs of rounds 2 to 4.
  static void waitForHeldOnly(const std::string& root) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      bool holding = true;
      for (const char* f : {"e0-2.err", "e0-3.err", "e0-4.err"}) {
        const std::string path = root + "/runs/work/" + f;
        holding = holding && fileExists(path) &&
                  readFile(path) == "toy: holding\n";
      }
      if (holding &&
          runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root)
                  .out.find(": 1 complete rounds, 9 runs of later rounds "
                            "waiting\n") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    FAIL() << "the held replications did not start";
  }

  // The job ids of the arrays the runner of `root` has in flight.
  static std::vector<std::string> activeArrays(const std::string& root) {
    std::istringstream is(readFile(root + "/runs/slurm-active"));
    std::string folder, id;
    std::getline(is, folder);
    std::vector<std::string> ids;
    while (is >> id) ids.push_back(id);
    return ids;
  }

  // The tasks of `ids` that have not ended.
  static std::string unended(const std::vector<std::string>& ids) {
    if (ids.empty()) return "";
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
    const RunResult r = runProgram({"/usr/bin/squeue", "-h", "-r", "-t",
                                    "PENDING,RUNNING,COMPLETING", "-j", list,
                                    "-o", "%i %T"});
    return r.out;
  }

  // What a local run of the same study saves and prints.
  void runReference() {
    reference = makeStudy("reference");
    const RunResult r = runProgram(study("local"), reference);
    ASSERT_NE(r.out, "") << r.err;
    referenceStatus = r.status;
    referenceReport = r.out;
  }

  // Runs the local reference, then starts the study of `root` on Slurm with
  // its replications held and waits until rounds 2 to 4 are in flight, each
  // held by one task, with every other run saved.
  std::unique_ptr<Child> startHeld(const std::string& root) {
    return startHeld(root, "hold");
  }
  // The same, the replication held by the file `holder` ("hold" or
  // "stubborn"), and waiting only until it runs.
  std::unique_ptr<Child> startHeld(const std::string& root,
                                   const std::string& holder) {
    if (holder != "hold") {
      runReference();
      writeFile(root + "/" + holder, "");
      ChildOptions options;
      options.cwd = root;
      options.watchdogSeconds = 120;
      auto runner = std::make_unique<Child>(study("slurm"), options);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline &&
             readFile(root + "/" + holder).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_NE(readFile(root + "/" + holder), "");
      return runner;
    }
    runReference();
    writeFile(root + "/hold", "");
    ChildOptions options;
    options.cwd = root;
    options.watchdogSeconds = 120;
    auto runner = std::make_unique<Child>(study("slurm"), options);
    waitForHeldOnly(root);
    return runner;
  }

  TempDir dir;
  std::string reference;
  std::string referenceReport;
  int referenceStatus = -1;
};

TEST_F(SlurmStudy, AKilledRunnerLeavesArraysTheSameCommandCancelsAndFinishes) {
  const std::string root = makeStudy("killed");
  const std::unique_ptr<Child> runner = startHeld(root);
  const std::vector<std::string> ids = activeArrays(root);
  ASSERT_FALSE(ids.empty());
  runner->kill(SIGKILL);
  EXPECT_EQ(runner->finish().status, 128 + SIGKILL);
  EXPECT_NE(unended(ids), "");

  ::unlink((root + "/hold").c_str());
  const auto started = std::chrono::steady_clock::now();
  const RunResult resumed = runProgram(study("slurm"), root);
  EXPECT_EQ(resumed.status, referenceStatus) << resumed.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(45));
  EXPECT_EQ(unended(ids), "");
  EXPECT_EQ(resumed.out, referenceReport);
  EXPECT_TRUE(experimentBytes(root) == experimentBytes(reference));
  EXPECT_FALSE(fileExists(root + "/runs/slurm-active"));
}

// What a runner that died leaves, found and ended by the next run of the
// study, whatever its executor and also when nothing is left to run: a live
// array that the record names beside a finished study; after a kill between
// the two removals of a normal end, a record without its folder (as the
// runner removes them) or a folder without its record.
TEST_F(SlurmStudy, WhatAnEarlierRunLeftIsEndedByTheNextWithEitherExecutor) {
  runReference();
  const struct {
    const char* executor;
    bool record;
    bool folder;
    bool live;
  } kCases[] = {
      {"slurm", true, true, true},
      {"local", true, true, true},
      {"slurm", true, false, false},
      {"local", false, true, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string root = makeStudy("left" + std::to_string(n++));
    SCOPED_TRACE(root + " with -e " + c.executor);
    ASSERT_EQ(runProgram(study("local"), root).status, referenceStatus);
    // A live array of two tasks, or one that has ended.
    std::vector<std::string> argv = {"/usr/bin/sbatch", "--parsable", "-o",
                                     "/dev/null", "--array=0-1"};
    if (c.live) {
      argv.push_back("--wrap=sleep 300");
    } else {
      argv.insert(argv.end(), {"--wait", "--wrap=true"});
    }
    const RunResult sbatch = runProgram(argv, root);
    ASSERT_EQ(sbatch.status, 0) << sbatch.err;
    const std::string id = sbatch.out.substr(0, sbatch.out.find_first_of(";\n"));
    if (c.live) {
      ASSERT_NE(unended({id}), "");
    }
    if (c.folder) {
      std::filesystem::create_directories(root + "/runs/slurm-Ab12Cd/status");
      writeFile(root + "/runs/slurm-Ab12Cd/status/7", "old");
    }
    if (c.record) writeFile(root + "/runs/slurm-active", "slurm-Ab12Cd\n" + id + "\n");

    expectLikeReference(runProgram(study(c.executor), root), root, {id});
  }
}

// The runner is killed after Slurm accepted its first array and before it
// learned the job id: only the array's comment names the study then. The
// array's held task runs on until the next run, with either executor,
// cancels it.
TEST_F(SlurmStudy, AnArraySubmittedAsTheRunnerWasKilledIsFoundByItsComment) {
  runReference();
  int n = 0;
  for (const char* executor : {"slurm", "local"}) {
    const std::string root = makeStudy("sbatch" + std::to_string(n++));
    SCOPED_TRACE(root + " with -e " + executor);
    const std::string wrapper = root + "/bin";
    std::filesystem::create_directories(wrapper);
    writeFile(wrapper + "/sbatch",
              "#!/bin/sh\nout=$(/usr/bin/sbatch \"$@\") || exit $?\n"
              "echo \"$out\" >>" + root + "/accepted\nkill -KILL $PPID\n");
    ASSERT_EQ(::chmod((wrapper + "/sbatch").c_str(), 0755), 0);
    writeFile(root + "/hold", "");
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (wrapper + ":" + path).c_str(), 1);
    ChildOptions options;
    options.cwd = root;
    options.watchdogSeconds = 120;
    Child runner(study("slurm"), options);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(runner.finish().status, 128 + SIGKILL);
    const std::string accepted = readFile(root + "/accepted");
    const std::vector<std::string> ids = {
        accepted.substr(0, accepted.find_first_of(";\n"))};
    // Held by the replication of a=0 b=0, seed 2; not in the record.
    EXPECT_NE(unended(ids), "");
    EXPECT_EQ(activeArrays(root), std::vector<std::string>{});

    ::unlink((root + "/hold").c_str());
    expectLikeReference(runProgram(study(executor), root), root, ids);
  }
}

// Cancelled tasks that have not ended when the wait is over (here it is
// none at all, and the replication ignores SIGTERM until Slurm's SIGKILL):
// nothing is removed or run, the jobs are named and the status says so;
// once they have ended, the same command goes on.
TEST_F(SlurmStudy, CancelledTasksThatOutliveTheWaitStopTheNextRun) {
  const std::string root = makeStudy("outliving");
  const std::unique_ptr<Child> runner = startHeld(root, "stubborn");
  const std::vector<std::string> ids = activeArrays(root);
  ASSERT_FALSE(ids.empty());
  runner->kill(SIGKILL);
  EXPECT_EQ(runner->finish().status, 128 + SIGKILL);
  ::unlink((root + "/stubborn").c_str());
  std::vector<std::string> left = leftovers(root);
  // A copy of the record that was being written when the runner was
  // killed is debris, which the next run removes before anything else.
  std::erase_if(left, [](const std::string& name) {
    return name.rfind("slurm-active.", 0) == 0;
  });
  ASSERT_EQ(left.size(), 2u);

  ::setenv("VARANTO_SLURM_CANCEL_WAIT", "0", 1);
  const RunResult stopped = runProgram(study("slurm"), root);
  ::unsetenv("VARANTO_SLURM_CANCEL_WAIT");
  EXPECT_EQ(stopped.status, 5);
  EXPECT_NE(stopped.err.find("cancelled Slurm tasks of an earlier run still "
                             "run: "),
            std::string::npos)
      << stopped.err;
  bool named = false;
  for (const std::string& id : ids) {
    named = named || stopped.err.find(" " + id + "_") != std::string::npos;
  }
  EXPECT_TRUE(named) << stopped.err;
  EXPECT_EQ(leftovers(root), left);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && unended(ids) != "") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  expectLikeReference(runProgram(study("slurm"), root), root, ids);
}

// A replication past its timeout that ignores SIGTERM, with a child that
// ignores it too, or only its child: both are gone when the grace period is
// over, on the cluster as locally, and the study names the timeout.
TEST_F(SlurmStudy, ATimeoutEndsAReplicationAndAChildThatIgnoreSigterm) {
  int n = 0;
  for (const char* option : {"--stubborn", "--stubborn-child"}) {
    const std::string root = dir.file("stubborn" + std::to_string(n++));
    SCOPED_TRACE(option);
    writeTimeoutStudy(root, std::string(option) + " 2:1:0:" + root + "/pids");
    writeFile(root + "/pids", "");
    expectTimedOutTwice(runProgram(study("slurm"), root));
    std::istringstream in(readFile(root + "/pids"));
    std::vector<pid_t> seen;
    for (pid_t pid; in >> pid;) seen.push_back(pid);
    ASSERT_EQ(seen.size(), 4u) << readFile(root + "/pids");
    for (pid_t pid : seen) {
      EXPECT_TRUE(testing_support::processEnds(pid)) << pid;
    }
  }
}

TEST_F(SlurmStudy, SigintCancelsTheArraysAndKeepsEveryFinishedRun) {
  const std::string root = makeStudy("interrupted");
  const std::unique_ptr<Child> runner = startHeld(root);
  const std::vector<std::string> ids = activeArrays(root);
  ASSERT_FALSE(ids.empty());
  runner->kill(SIGINT);
  const RunResult r = runner->finish();
  EXPECT_EQ(r.status, 1);
  // Round 1 is complete; of rounds 2 to 4 every run but the held ones.
  EXPECT_EQ(r.err,
            "varanto-runs: interrupted: 13 runs saved (1 complete rounds); "
            "the same command resumes the study\n");
  EXPECT_EQ(unended(ids), "");
  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_NE(status.out.find("exp_10.runs a=1 b=0: 1 runs saved, 3 waiting"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("exp_00.runs a=0 b=0: 1 runs saved, 0 waiting"),
            std::string::npos)
      << status.out;

  ::unlink((root + "/hold").c_str());
  const RunResult resumed = runProgram(study("slurm"), root);
  EXPECT_EQ(resumed.status, referenceStatus) << resumed.err;
  EXPECT_EQ(resumed.out, referenceReport);
  EXPECT_TRUE(experimentBytes(root) == experimentBytes(reference));
  EXPECT_EQ(listing(root + "/runs/work"), std::vector<std::string>{});
}

// With three replications per task, a held one holds its task and the ones
// queued behind it in that task. A runner killed then leaves them; the same
// command cancels them and ends with the files and the report of a local
// run.
TEST_F(SlurmStudy, TasksOfSeveralReplicationsResumeAfterAKilledRunner) {
  const std::string root = makeStudy("bundled");
  runReference();
  writeFile(root + "/hold", "");
  std::vector<std::string> argv = study("slurm");
  argv.insert(argv.end() - 1, {"-b", "3"});
  ChildOptions options;
  options.cwd = root;
  options.watchdogSeconds = 120;
  Child runner(argv, options);
  const std::string held = root + "/runs/work/e0-2.err";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         !(fileExists(held) && readFile(held) == "toy: holding\n")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fileExists(held) && readFile(held) == "toy: holding\n");
  const std::vector<std::string> ids = activeArrays(root);
  ASSERT_FALSE(ids.empty());
  runner.kill(SIGKILL);
  EXPECT_EQ(runner.finish().status, 128 + SIGKILL);

  ::unlink((root + "/hold").c_str());
  const RunResult resumed = runProgram(argv, root);
  EXPECT_EQ(resumed.status, referenceStatus) << resumed.err;
  EXPECT_EQ(unended(ids), "");
  EXPECT_EQ(resumed.out, referenceReport);
  EXPECT_TRUE(experimentBytes(root) == experimentBytes(reference));
  EXPECT_FALSE(fileExists(root + "/runs/slurm-active"));
}

TEST_F(SlurmStudy, ATimeoutAndKeepGoingWorkOnTheClusterAsLocally) {
  // Seed 2 of a=1 b=0 hangs: the task launcher ends it at its timeout, the
  // second time too; with -k the other replications in flight run to their
  // end and are kept.
  const std::string root = dir.file("timeout");
  writeTimeoutStudy(root, "--hang 2:1:0:" + root + "/sleeper");
  std::vector<std::string> argv = study("slurm");
  argv.insert(argv.end() - 1, "-k");
  const RunResult r = runProgram(argv, root);
  expectTimedOutTwice(r);
  EXPECT_NE(r.err.find("varanto-runs: 1 replications failed twice; "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(testing_support::processEnds(
      std::stoi(readFile(root + "/sleeper"))));
  // Round 1 is complete; the rest of round 2 and the rounds started before
  // the second failure wait.
  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_NE(status.out.find(": 1 complete rounds, "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("exp_00.runs a=0 b=0: 1 runs saved, "),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("exp_10.runs a=1 b=0: 1 runs saved, "),
            std::string::npos)
      << status.out;
}

}  // namespace

namespace {

// Without -b, a study of short replications soon runs several of them in
// each task: after the first array the runner has seen that a replication
// takes far less than the start of a task. The array tasks that sbatch was
// asked for (a wrapper on the PATH adds up their --array ranges) are fewer
// than the replications, the runner said what it chose, and the saved files
// and the report are those of a local run.
TEST_F(SlurmStudy, WithoutBShortReplicationsGoSeveralToATask) {
  const std::string local = dir.file("local");
  const std::string root = dir.file("chosen");
  for (const std::string& folder : {local, root}) {
    std::filesystem::create_directories(folder);
    writeFile(folder + "/measures.conf",
              "s resp 0 check 0.9 0.0001 minruns 24 maxruns 24\n");
    writeFile(folder + "/s.study",
              "directory runs\nresponse_var resp\nfactor a 0 1\n"
              "factor b 0 1\nmeasures measures.conf\n"
              "command " TOY_REPLICATION_BIN
              " --a {a} --b {b} --seed {seed} --noise 1\n");
  }
  const RunResult byLocal = runProgram(
      {VARANTO_RUNS_BIN, "study", "-q", "-j", "8", "s.study"}, local);
  ASSERT_NE(byLocal.out, "") << byLocal.err;

  const std::string wrapper = root + "/bin";
  std::filesystem::create_directories(wrapper);
  writeFile(wrapper + "/sbatch",
            "#!/bin/sh\ni=0\nfor a in \"$@\"; do i=$((i + 1)); "
            "case $a in --array=*) "
            "echo \"${a#--array=}\" >>" + root + "/arrays;; esac; "
            "[ $i -eq $(($# - 1)) ] && table=$a; done\n"
            "if [ -d \"$table.claims\" ]; then echo shared; else echo own; "
            "fi >>" + root + "/tables\n"
            "exec /usr/bin/sbatch \"$@\"\n");
  ASSERT_EQ(::chmod((wrapper + "/sbatch").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (wrapper + ":" + path).c_str(), 1);
  const RunResult r = runProgram(
      {VARANTO_RUNS_BIN, "study", "-q", "-e", "slurm", "-j", "8", "s.study"},
      root);
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(r.status, byLocal.status) << r.err;
  EXPECT_EQ(r.out, byLocal.out);
  EXPECT_TRUE(experimentBytes(root) == experimentBytes(local));
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  // Every range is "0-N": N + 1 tasks.
  std::istringstream ranges(readFile(root + "/arrays"));
  std::string range;
  size_t arrayTasks = 0;
  while (ranges >> range) {
    ASSERT_EQ(range.rfind("0-", 0), 0u) << range;
    arrayTasks += std::stoul(range.substr(2)) + 1;
  }
  const size_t replications = 4 * 24;
  EXPECT_GT(arrayTasks, 0u);
  EXPECT_LT(arrayTasks, replications);
  EXPECT_NE(r.err.find(" replications per task from now on"),
            std::string::npos)
      << r.err;
  // The tasks of every array share its table, the first array's too (one
  // replication a task, before anything is known): a task that ends early
  // takes a replication whose own task has not started.
  std::istringstream tables(readFile(root + "/tables"));
  size_t arrays = 0;
  for (std::string table; tables >> table; ++arrays) {
    EXPECT_EQ(table, "shared");
  }
  EXPECT_GT(arrays, 0u);
}

}  // namespace
