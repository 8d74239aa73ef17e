// The study command end to end, driving the toy replication program.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// The exit status of a study that stops at maxruns with its stopping rule
// not met, as most of these studies do on purpose: they run a known number
// of rounds.
constexpr int kMaxrunsUnmet = 3;

const char* const kExperiments[] = {"exp_00.runs", "exp_10.runs",
                                    "exp_01.runs", "exp_11.runs"};

// The run identifiers of a saved run data file in file order, duplicates
// included, and the samples of the measure `seed` by run.
struct SavedRuns {
  std::vector<uint32_t> ids;
  std::vector<double> seeds;
};

SavedRuns savedRuns(const std::string& path) {
  SavedRuns out;
  const std::string bytes = readFile(path);
  size_t at = 0;
  while (at < bytes.size()) {
    Configuration conf;
    Metrics metrics;
    Input input(conf, metrics);
    std::istringstream is(bytes.substr(at));
    std::ostringstream copy;
    EXPECT_TRUE(input.readSingleRun(is, &copy, true, false, nullptr));
    out.ids.push_back(getU32(bytes.data() + at));
    bool valid = false;
    AvgMeasure& seed = metrics.getAvgMeasures().at("seed");
    seed.restartPopulation();
    out.seeds.push_back(seed.getPopulation().getSample(valid, 0));
    at += copy.str().size();
  }
  return out;
}

class StudyCliTest : public testing::Test {
 protected:
  // A study of two factors a and b (values 0 and 1) whose command is the toy
  // replication with `options` after its own.
  void writeStudy(const std::string& options, const std::string& measures,
                  const std::string& extra = "") {
    writeFile(file("measures.conf"), measures);
    writeFile(file("s.study"),
              "directory runs\nresponse_var resp\nfactor a 0 1\n"
              "factor b 0 1\nmeasures measures.conf\n" +
                  extra + "command " TOY_REPLICATION_BIN
                          " --a {a} --b {b} --seed {seed} " +
                  options + "\n");
  }

  RunResult study(const std::vector<std::string>& options = {"-j", "2"}) {
    std::vector<std::string> argv = {VARANTO_RUNS_BIN, "study", "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("s.study");
    return runProgram(argv, root);
  }

  std::string file(const std::string& name) const { return root + "/" + name; }
  std::string runsFile(const std::string& name) const {
    return file("runs/" + name);
  }

  // Starts over in a fresh folder `name` of the test's directory.
  void useFolder(const std::string& name) {
    root = dir.file(name);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  }

  // Every experiment file holds the runs 1 to r once each, in order, each
  // made with the seed of its run identifier.
  void expectBalanced(uint32_t r) {
    std::vector<uint32_t> ids;
    std::vector<double> seeds;
    for (uint32_t j = 1; j <= r; ++j) {
      ids.push_back(j);
      seeds.push_back(j);
    }
    for (const char* name : kExperiments) {
      SCOPED_TRACE(name);
      const SavedRuns saved = savedRuns(runsFile(name));
      EXPECT_EQ(saved.ids, ids);
      EXPECT_EQ(saved.seeds, seeds);
    }
  }

  // The report printed is the one varanto prints for the design file.
  void expectReport(const RunResult& r) {
    const RunResult v =
        runProgram({VARANTO_BIN, file("runs/design.txt")}, root);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(r.out, v.out);
    EXPECT_NE(r.out.find("resp:"), std::string::npos);
  }

  std::string experimentBytes() const {
    std::string all;
    for (const char* name : kExperiments) all += readFile(runsFile(name)) + "|";
    return all;
  }

  TempDir dir;
  std::string root = dir.path();
};

TEST_F(StudyCliTest, StopsAtTheExactRoundTheRuleGives) {
  const struct {
    const char* name;
    const char* noise;
    const char* measures;
    const char* extra;
    uint32_t rounds;
    int status;
  } kCases[] = {
      {"equal runs of a deterministic model pass at minruns", "0",
       "s resp 0 check 0.9 0.01 minruns 4 maxruns 9", "unseeded\n", 4, 0},
      {"no minruns: two runs are the least", "0",
       "s resp 0 check 0.9 0.01 maxruns 9", "unseeded\n", 2, 0},
      {"equal runs of a seeded model never pass", "0",
       "s resp 0 check 0.9 0.01 minruns 4 maxruns 6", "", 6, kMaxrunsUnmet},
      {"a check never met runs to maxruns", "3",
       "s resp 0 check 0.9 0.0001 minruns 2 maxruns 5", "", 5, kMaxrunsUnmet},
      {"maxruns wins over a larger minruns", "0",
       "s resp 0 check 0.9 0.01 minruns 8 maxruns 3", "unseeded\n", 3, 0},
      {"a target met at once stops at minruns", "1",
       "s resp 0 check 0.9 100 minruns 3 maxruns 7", "target 1000\n", 3, 0},
      {"a target never met runs to maxruns", "1",
       "s resp 0 check 0.9 100 minruns 3 maxruns 7", "target 0.000001\n", 7,
       kMaxrunsUnmet},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    useFolder("case" + std::to_string(n++));
    writeStudy(std::string("--noise ") + c.noise, c.measures, c.extra);
    const RunResult r = study();
    EXPECT_EQ(r.status, c.status) << r.err;
    // Quiet: nothing on standard error but what explains a rule not met.
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    expectBalanced(c.rounds);
    expectReport(r);
  }
}

TEST_F(StudyCliTest, ARunRecordWrittenToOutSavesTheSameStudy) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 3";
  useFolder("text");
  writeStudy("--noise 1", kMeasures);
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  const std::string text = experimentBytes();
  useFolder("record");
  writeStudy("--noise 1 --out {out}", kMeasures);
  const RunResult r = study();
  ASSERT_EQ(r.status, kMaxrunsUnmet) << r.err;
  expectBalanced(3);
  expectReport(r);
  EXPECT_TRUE(experimentBytes() == text);
}

TEST_F(StudyCliTest, AFailedReplicationRunsAgainWithItsSeed) {
  writeStudy("--noise 1 --fail-once " + dir.path(),
             "s resp 0 check 0.9 0.0001 maxruns 3");
  std::vector<std::string> args = {VARANTO_RUNS_BIN, "study", "-j", "1",
                                   "s.study"};
  const RunResult r = runProgram(args, root);
  ASSERT_EQ(r.status, kMaxrunsUnmet) << r.err;
  EXPECT_NE(r.err.find("varanto-runs: experiment a=0 b=0, seed 1: exit "
                       "status 3; running it again\n"),
            std::string::npos)
      << r.err;
  expectBalanced(3);
  expectReport(r);
}

TEST_F(StudyCliTest, ASecondFailureStopsTheStudyAndSaysHowToReproduceIt) {
  const struct {
    const char* name;
    std::string option;
    std::string why;
    std::string stderrTail;
  } kCases[] = {
      {"exit status", "--fail 2:1:0", "exit status 3",
       "  the last lines of its standard error (RUNS/work/e1-2.err):\n"
       "    toy: starting\n    toy: failing on purpose\n"},
      {"malformed line", "--malformed 2:1:0",
       "exit status 0, but RUNS/work/e1-2.out: line 3: the value "
       "\"not-a-number\" is not a finite number",
       "  its standard error (RUNS/work/e1-2.err) is empty\n"},
      {"no response", "--no-response 2:1:0",
       "exit status 0, but RUNS/work/e1-2.out: no sample of the response "
       "variable resp",
       "  its standard error (RUNS/work/e1-2.err) is empty\n"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    useFolder("case" + std::to_string(n++));
    writeStudy(c.option, "s resp 0 check 0.9 0.0001 maxruns 4");
    const RunResult r = study({"-j", "1"});
    EXPECT_EQ(r.status, 1);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(root.c_str(), real), nullptr);
    std::string expected =
        "varanto-runs: a replication failed twice: experiment a=1 b=0 "
        "(exp_10.runs), seed 2: " + c.why + "\n  command: cd " + real +
        " && " TOY_REPLICATION_BIN " --a 1 --b 0 --seed 2 " + c.option +
        "\n" + c.stderrTail +
        "varanto-runs: 5 runs saved; the same command resumes the study\n";
    for (size_t at; (at = expected.find("RUNS")) != std::string::npos;) {
      expected.replace(at, 4, std::string(real) + "/runs");
    }
    EXPECT_EQ(r.err, expected);
    // Round 1 is whole in every experiment file; seed 2 of experiment 0
    // waits in the side file.
    expectBalanced(1);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StudyCliTest, AStudyKilledAtAnyPointResumesToTheSameFiles) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 4";
  useFolder("reference");
  writeStudy("--noise 1", kMeasures);
  ASSERT_EQ(study({"-j", "1"}).status, kMaxrunsUnmet);
  const std::string reference = experimentBytes();

  // seed:a:b of the replication that kills the runner while it runs.
  const char* const kPoints[] = {"1:0:0", "1:1:1", "2:0:0", "3:0:1",
                                 "4:1:1"};
  for (const char* point : kPoints) {
    SCOPED_TRACE(point);
    useFolder(std::string("kill-") + point);
    writeStudy(std::string("--noise 1 --kill-runner ") + point + ":" +
                   file("killed"),
               kMeasures);
    const RunResult killed = study({"-j", "2"});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_TRUE(fileExists(file("killed")));
    const RunResult resumed = study({"-j", "2"});
    EXPECT_EQ(resumed.status, kMaxrunsUnmet) << resumed.err;
    EXPECT_TRUE(experimentBytes() == reference);
    expectBalanced(4);
    expectReport(resumed);
  }
}

TEST_F(StudyCliTest, ARoundHalfMovedByACrashIsMovedOnOnce) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 3";
  useFolder("reference");
  writeStudy("--noise 1", kMeasures);
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  const std::string reference = experimentBytes();

  useFolder("crashed");
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 1");
  // maxruns 1 is refused: the analysis needs two runs.
  EXPECT_EQ(study().status, 1);
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 2");
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  // The state of a crash while round 2 moved: its runs wait in the side
  // file; the first experiment file has it already, the second has half of
  // it, the others none.
  std::string side;
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string path = runsFile(kExperiments[i]);
    const std::string bytes = readFile(path);
    const std::string first = bytes.substr(0, bytes.size() / 2);
    const std::string second = bytes.substr(bytes.size() / 2);
    ASSERT_EQ(getU32(second.data()), 2u);
    putU32(side, i);
    side += second;
    if (i == 1) writeFile(path, first + second.substr(0, 9));
    if (i >= 2) writeFile(path, first);
  }
  writeFile(runsFile("pending.runs"), side);
  writeStudy("--noise 1", kMeasures);
  const RunResult r = study();
  EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
  EXPECT_TRUE(experimentBytes() == reference);
  EXPECT_TRUE(fileExists(runsFile(std::string(kExperiments[1]) + ".old")));
  expectBalanced(3);
}

TEST_F(StudyCliTest, ASecondRunnerIsRefusedByTheLock) {
  writeStudy("", "s resp 0 check 0.9 0.01 maxruns 2", "unseeded\n");
  ASSERT_EQ(::mkdir(file("runs").c_str(), 0755), 0);
  const int fd = ::open(file("runs/lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "4242", 4), 4);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult r = study();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("runs: another varanto-runs is running this study "
                       "(process 4242); wait for it to end\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fileExists(runsFile("exp_00.runs")));
  ::close(fd);
  EXPECT_EQ(study().status, 0);
}

TEST_F(StudyCliTest, ADirectoryOfAnotherStudyIsRefused) {
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 2");
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  const std::string saved = experimentBytes();
  // Other bounds are the same study, continued.
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 3");
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  expectBalanced(3);
  const std::string three = experimentBytes();
  const struct {
    const char* name;
    std::string options;
    std::string measures;
    std::string why;
  } kCases[] = {
      {"command", "--noise 2", "s resp 0 check 0.9 0.0001 maxruns 3",
       "the study file says \"command " TOY_REPLICATION_BIN
       " --a {a} --b {b} --seed {seed} --noise 2\", the directory's study "
       "\"command " TOY_REPLICATION_BIN
       " --a {a} --b {b} --seed {seed} --noise 1\""},
      {"measures", "--noise 1", "s resp 0 check 0.95 0.0001 maxruns 3",
       "the study file says \"measure s;resp;0;0;;1;0.95;0.0001\", the "
       "directory's study \"measure s;resp;0;0;;1;0.9;0.0001\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeStudy(c.options, c.measures);
    const RunResult r = study();
    EXPECT_EQ(r.status, 1);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(file("runs").c_str(), real), nullptr);
    EXPECT_EQ(r.err, "varanto-runs: " + std::string(real) +
                         ": made by a different study file (" + c.why +
                         "); use another directory, or remove this one to "
                         "start over\n");
  }
  writeFile(file("s.study"),
            "directory runs\nresponse_var resp\nfactor a 0 2\n"
            "factor b 0 1\nmeasures measures.conf\ncommand x {a} {b} {seed}\n");
  const RunResult r = study();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the study file says \"factor a 0 2\", the "
                       "directory's study \"factor a 0 1\""),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(experimentBytes() == three);
  (void)saved;
}

TEST_F(StudyCliTest, SigintEndsTheReplicationsKeepsTheRunsAndResumes) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 3";
  useFolder("reference");
  writeStudy("--noise 1", kMeasures);
  ASSERT_EQ(study({"-j", "1"}).status, kMaxrunsUnmet);
  const std::string reference = experimentBytes();

  useFolder("interrupted");
  writeStudy("--noise 1 --interrupt 2:1:0:" + file("sleeper"), kMeasures);
  const RunResult r = study({"-j", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "varanto-runs: interrupted: 5 runs saved (1 complete rounds); "
            "the same command resumes the study\n");
  // The replication's own child, in its process group, is gone too.
  const pid_t sleeper = std::stoi(readFile(file("sleeper")));
  std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
  std::string pid, name, state;
  if (stat >> pid >> name >> state) {
    EXPECT_TRUE(state == "Z" || state == "X") << state;
  }
  expectBalanced(1);

  const RunResult resumed = study({"-j", "1"});
  EXPECT_EQ(resumed.status, kMaxrunsUnmet) << resumed.err;
  EXPECT_TRUE(experimentBytes() == reference);
}

TEST_F(StudyCliTest, ProgressAndStatusSayWhatIsSaved) {
  writeStudy("", "s resp 0 check 0.9 0.01 maxruns 5", "unseeded\ntarget 5\n");
  const std::vector<std::string> status = {VARANTO_RUNS_BIN, "status",
                                           "s.study"};
  // Before the first run: nothing saved, nothing made.
  RunResult r = runProgram(status, root);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("runs: 0 complete rounds, 0 runs of later rounds "
                       "waiting\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fileExists(file("runs")));

  r = runProgram({VARANTO_RUNS_BIN, "study", "-j", "1", "s.study"}, root);
  ASSERT_EQ(r.status, 0) << r.err;
  // Not on a terminal: one line per round, then the reason to stop.
  std::istringstream lines(r.err);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("varanto-runs: round 1 complete: 0/4 experiments pass "
                       "the check, 0:0",
                       0),
            0u)
      << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("varanto-runs: round 2 complete: 4/4 experiments pass "
                       "the check, half-width 0 (target 5), 0:0",
                       0),
            0u)
      << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("varanto-runs: stopped after 2 rounds: every "
                       "experiment passes its replication check and the "
                       "effects' half-width is within the target; the design "
                       "is ",
                       0),
            0u)
      << line;

  r = runProgram(status, root);
  EXPECT_EQ(r.status, 0) << r.err;
  char real[PATH_MAX];
  ASSERT_NE(::realpath(file("runs").c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) +
                       ": 2 complete rounds, 0 runs of later rounds waiting\n"
                       "exp_00.runs a=0 b=0: 2 runs saved, 0 waiting, check "
                       "passed\n"
                       "exp_10.runs a=1 b=0: 2 runs saved, 0 waiting, check "
                       "passed\n"
                       "exp_01.runs a=0 b=1: 2 runs saved, 0 waiting, check "
                       "passed\n"
                       "exp_11.runs a=1 b=1: 2 runs saved, 0 waiting, check "
                       "passed\n"
                       "effects' half-width at 0.9: 0.000000 (target 5)\n");
}

TEST_F(StudyCliTest, AProgramThatCannotRunIsAFailedReplication) {
  writeFile(file("measures.conf"), "s resp 0 check 0.9 0.01 maxruns 2");
  writeFile(file("s.study"),
            "directory runs\nresponse_var resp\nfactor a 0 1\n"
            "measures measures.conf\ncommand ./no-such-program {a} {seed}\n");
  const RunResult r = study({"-j", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("experiment a=0 (exp_0.runs), seed 1: not started: "
                       "cannot run ./no-such-program: No such file or "
                       "directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("varanto-runs: 0 runs saved; the same command resumes "
                       "the study\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
