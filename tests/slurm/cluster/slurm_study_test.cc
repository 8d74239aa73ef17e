// Whole studies on the Slurm test cluster that tools/slurm-cluster starts
// for these tests: a runner stopped or killed while job arrays of several
// rounds are in flight.

#include <signal.h>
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
  // Slurm task for a minute from seed 2 on while the file "hold" exists.
  std::string makeStudy(const std::string& name) {
    const std::string root = dir.file(name);
    std::filesystem::create_directories(root);
    writeFile(root + "/measures.conf", kMeasures);
    writeFile(root + "/s.study",
              "directory runs\nresponse_var resp\nfactor a 0 1\n"
              "factor b 0 1\nmeasures measures.conf\ncommand " TOY_REPLICATION_BIN
              " --a {a} --b {b} --seed {seed} --noise 1 --hold 0:0:" +
                  root + "/hold\n");
    return root;
  }

  static std::vector<std::string> study(const std::string& executor) {
    return {VARANTO_RUNS_BIN, "study", "-q", "-e", executor, "-j", "12",
            "s.study"};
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
  std::filesystem::create_directories(root);
  writeFile(root + "/measures.conf", kMeasures);
  writeFile(root + "/s.study",
            "directory runs\nresponse_var resp\nfactor a 0 1\n"
            "factor b 0 1\nmeasures measures.conf\ntimeout 1\n"
            "command " TOY_REPLICATION_BIN
            " --a {a} --b {b} --seed {seed} --noise 1 --hang 2:1:0:" +
                root + "/sleeper\n");
  std::vector<std::string> argv = study("slurm");
  argv.insert(argv.end() - 1, "-k");
  const RunResult r = runProgram(argv, root);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("varanto-runs: a replication failed twice: experiment "
                        "a=1 b=0 (exp_10.runs), seed 2: ran longer than its "
                        "timeout of 1 s and was ended\n",
                        0),
            0u)
      << r.err;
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
