// The study command end to end, driving the toy replication program.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "runs/study_file.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::listing;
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
  std::vector<double> resps;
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
    const auto resp = metrics.getAvgMeasures().find("resp");
    if (resp != metrics.getAvgMeasures().end()) {
      resp->second.restartPopulation();
      out.resps.push_back(resp->second.getPopulation().getSample(valid, 0));
    }
    at += copy.str().size();
  }
  return out;
}

// The process `pidFile` names has ended (a zombie at most): it was in the
// process group of a replication that was ended.
void expectEnded(const std::string& pidFile) {
  EXPECT_TRUE(testing_support::processEnds(std::stoi(readFile(pidFile))));
}

// The lines of `text`.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// `r` is a study that stopped at the second failure of experiment a=1 b=0's
// seed 2, for `why`.
void expectFailedTwice(const RunResult& r, const std::string& why) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("varanto-runs: a replication failed twice: "
                        "experiment a=1 b=0 (exp_10.runs), seed 2: " +
                            why + "\n",
                        0),
            0u)
      << r.err;
}

class StudyCliTest : public testing::Test {
 protected:
  // A study of two factors a and b (values 0 and 1) whose command is the toy
  // replication with `options` after its own.
  void writeStudy(const std::string& options, const std::string& measures,
                  const std::string& extra = "") {
    writeFile(file("measures.conf"), measures);
    writeFile(file("s.study"),
              "directory runs\nresponse_var " + responseVar +
                  "\nfactor a 0 1\nfactor b 0 1\nmeasures measures.conf\n" +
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
  void expectReport(const RunResult& r, const std::string& model = "paired") {
    const RunResult v =
        runProgram({VARANTO_BIN, file("runs/design.txt")}, root);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(r.out, v.out);
    EXPECT_NE(r.out.find("resp:"), std::string::npos);
    // The design carries the factors' values for the analysis's outputs,
    // and the study's error model: its runs are paired by seed, unless its
    // seeds are independent.
    const std::string design = readFile(file("runs/design.txt"));
    EXPECT_NE(design.find("factor_values a 0 1\nfactor_values b 0 1\n"),
              std::string::npos);
    EXPECT_NE(design.find("\nerror_model " + model + "\n"), std::string::npos);
  }

  // Runs the study (noise 1) to two rounds in the current folder and
  // returns each experiment file's two runs, of round 1 and of round 2.
  std::vector<std::pair<std::string, std::string>> twoRounds() {
    writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 2");
    EXPECT_EQ(study().status, kMaxrunsUnmet);
    std::vector<std::pair<std::string, std::string>> runs;
    for (const char* name : kExperiments) {
      const std::string bytes = readFile(runsFile(name));
      runs.emplace_back(bytes.substr(0, bytes.size() / 2),
                        bytes.substr(bytes.size() / 2));
      EXPECT_EQ(getU32(runs.back().second.data()), 2u);
    }
    return runs;
  }

  // Runs the study (noise 1) with the toy's replication `point` (seed:a:b)
  // killing the runner, then again: the files end as `reference`.
  void expectKilledAndResumed(const std::string& point, const char* measures,
                              const std::string& extra,
                              const std::string& reference) {
    writeStudy("--noise 1 --kill-runner " + point + ":" + file("killed"),
               measures, extra);
    const RunResult killed = study({"-j", "2"});
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_TRUE(fileExists(file("killed")));
    const RunResult resumed = study({"-j", "2"});
    EXPECT_EQ(resumed.status, kMaxrunsUnmet) << resumed.err;
    EXPECT_TRUE(experimentBytes() == reference);
    expectReport(resumed,
                 extra.find("seeds independent") != std::string::npos
                     ? "pooled"
                     : "paired");
  }

  std::string experimentBytes() const {
    std::string all;
    for (const char* name : kExperiments) all += readFile(runsFile(name)) + "|";
    return all;
  }

  TempDir dir;
  std::string root = dir.path();
  // The response variable of the studies writeStudy() writes.
  std::string responseVar = "resp";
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
      {"maxruns equal to minruns", "0",
       "s resp 0 check 0.9 0.01 minruns 3 maxruns 3", "unseeded\n", 3, 0},
      {"a target met at once stops at minruns", "1",
       "s resp 0 check 0.9 100 minruns 3 maxruns 7", "target 1000\n", 3, 0},
      // The toy's noise, common to all experiments of a seed, leaves no
      // error to effects paired by seed: scaled by a, it does.
      {"a target never met runs to maxruns", "1 --scale 1",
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

TEST_F(StudyCliTest, AHistogramStatisticIsAResponseStoppingRuleIncluded) {
  // lat's 99th percentile: the upper edge of its second bin, 1, in every
  // run; its check passes at minruns, and the effects are all 0.
  writeFile(file("measures.conf"),
            "d lat 0 q99 check 0.9 0.01 minruns 3 maxruns 6\n");
  writeFile(file("s.study"),
            "directory runs\nresponse_var lat:0:q99\nfactor a 0 1\n"
            "factor b 0 1\nmeasures measures.conf\ntarget 0.5\n"
            "command " TOY_REPLICATION_BIN " --a {a} --b {b} --seed {seed}\n");
  const RunResult r = study();
  EXPECT_EQ(r.status, 0) << r.err;
  expectBalanced(3);
  EXPECT_EQ(r.out.rfind("lat:0:q99:1.000000[+-0.000000]\n", 0), 0u) << r.out;
  const RunResult v = runProgram({VARANTO_BIN, file("runs/design.txt")}, root);
  EXPECT_EQ(v.out, r.out);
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
       "variable resp; the replication printed seed and the histograms of "
       "lat",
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
    expectKilledAndResumed(point, kMeasures, "", reference);
    expectBalanced(4);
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
  const auto runs = twoRounds();
  // The state of a crash while round 2 moved: its runs wait in the side
  // file; the first experiment file has it already, the second has half of
  // it, the others none.
  std::string side;
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string path = runsFile(kExperiments[i]);
    const auto& [first, second] = runs[i];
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

// The levels of the experiments of kExperiments (bit 0: a, bit 1: b).
const uint64_t kExperimentLevels[] = {0, 1, 2, 3};

// The toy replication's response for a = bit 0 and b = bit 1 of `levels`
// and the seed `seed`, noise 1, as its source computes it.
double toyResponse(uint64_t levels, uint32_t seed) {
  const double noise =
      (seed % 2 != 0 ? 1.0 : -1.0) * static_cast<double>(1 + seed % 3);
  return 10.0 + 2.0 * static_cast<double>(levels & 1) +
         3.0 * static_cast<double>(levels >> 1) + noise;
}

TEST_F(StudyCliTest, IndependentSeedsGiveEachExperimentItsOwnToReproduce) {
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 3",
             "seeds independent\n");
  const StudyFile own = readStudyFile(file("s.study"));
  ASSERT_TRUE(own.independentSeeds);
  RunResult r = study();
  ASSERT_EQ(r.status, kMaxrunsUnmet) << r.err;
  expectReport(r, "pooled");
  std::set<uint32_t> every;
  std::vector<std::string> before;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kExperiments[i]);
    const SavedRuns saved = savedRuns(runsFile(kExperiments[i]));
    ASSERT_EQ(saved.ids.size(), 3u);
    ASSERT_EQ(saved.resps.size(), 3u);
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t id = saved.ids[j];
      EXPECT_EQ(id, replicationSeed(own, kExperimentLevels[i], j + 1));
      // The model ran with the seed its run is saved with, and running it
      // with that seed gives the response saved.
      EXPECT_EQ(saved.seeds[j], id);
      EXPECT_EQ(saved.resps[j], toyResponse(kExperimentLevels[i], id));
      every.insert(id);
    }
    before.push_back(readFile(runsFile(kExperiments[i])));
  }
  EXPECT_EQ(every.size(), 12u);
  EXPECT_EQ(every.count(1) + every.count(2) + every.count(3), 0u);
  const SavedRuns exp10 = savedRuns(runsFile("exp_10.runs"));
  const RunResult again = runProgram(
      {TOY_REPLICATION_BIN, "--a", "1", "--b", "0", "--seed",
       std::to_string(exp10.ids[1]), "--noise", "1"},
      root);
  EXPECT_NE(again.out.find("\nresp 0 " + [&] {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g\n", exp10.resps[1]);
    return std::string(text);
  }()),
            std::string::npos)
      << again.out;

  // Continued to 5 rounds: the runs saved are taken for rounds 1 to 3, and
  // rounds 4 and 5 follow with their own seeds.
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 5",
             "seeds independent\n");
  r = study();
  ASSERT_EQ(r.status, kMaxrunsUnmet) << r.err;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kExperiments[i]);
    const std::string bytes = readFile(runsFile(kExperiments[i]));
    EXPECT_EQ(bytes.compare(0, before[i].size(), before[i]), 0);
    const SavedRuns saved = savedRuns(runsFile(kExperiments[i]));
    std::vector<uint32_t> ids;
    for (uint32_t j = 1; j <= 5; ++j) {
      ids.push_back(replicationSeed(own, kExperimentLevels[i], j));
    }
    EXPECT_EQ(saved.ids, ids);
    EXPECT_EQ(saved.seeds, std::vector<double>(ids.begin(), ids.end()));
  }
  expectReport(r, "pooled");
}

TEST_F(StudyCliTest, AStudyOfIndependentSeedsKilledResumesToTheSameFiles) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 3";
  useFolder("reference");
  writeStudy("--noise 1", kMeasures, "seeds independent\n");
  ASSERT_EQ(study({"-j", "1"}).status, kMaxrunsUnmet);
  const std::string reference = experimentBytes();
  const StudyFile own = readStudyFile(file("s.study"));

  // The runner is killed by the replication of round 2 of a=0 b=1, some
  // runs of round 2 and 3 waiting in the side file.
  useFolder("killed");
  expectKilledAndResumed(
      std::to_string(replicationSeed(own, kExperimentLevels[2], 2)) + ":0:1",
      kMeasures, "seeds independent\n", reference);
}

TEST_F(StudyCliTest, ChangingTheSeedsOfAStudyWithSavedRunsIsRefused) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 3";
  const struct {
    const char* name;
    const char* made;
    const char* then;
    const char* why;
  } kCases[] = {
      {"common, then independent", "", "seeds independent\n",
       "the study file says \"seeds independent\", the directory's study "
       "\"seeds common\""},
      {"independent, then common", "seeds independent\n", "seeds common\n",
       "the study file says \"seeds common\", the directory's study \"seeds "
       "independent\""},
      {"independent, then no entry", "seeds independent\n", "",
       "the study file says \"seeds common\", the directory's study \"seeds "
       "independent\""},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    useFolder("case" + std::to_string(n++));
    writeStudy("--noise 1", kMeasures, c.made);
    ASSERT_EQ(study().status, kMaxrunsUnmet);
    const std::string saved = experimentBytes();
    writeStudy("--noise 1", kMeasures, c.then);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(file("runs").c_str(), real), nullptr);
    for (const char* command : {"study", "status", "analyse"}) {
      SCOPED_TRACE(command);
      const RunResult r =
          runProgram({VARANTO_RUNS_BIN, command, "s.study"}, root);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(std::string(real) +
                           ": made by a different study file (" + c.why +
                           "); use another directory, or remove this one "
                           "to start over\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_TRUE(experimentBytes() == saved);
  }
}

// A runner killed between making a temporary file and renaming it leaves
// the file behind; the next run removes it, and nothing else.
TEST_F(StudyCliTest, TheNextRunRemovesWhatAKilledRunLeftHalfMade) {
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 2");
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  const char* const kDebris[] = {
      "pending.runs.Ab12Cd", "design.txt.XyZ123",    "study.key.q1w2e3",
      "exp_10.runs.zzzzzz",  "exp_01.runs.old.a1B2c3", "pending.runs.old.000000",
  };
  const char* const kKept[] = {
      "notes.txt.abcdef",    // not a file of the study
      "pending.runs.bak",    // not the six characters of a temporary file
      "exp_12.runs.abcdef",  // not an experiment's name
      "study.key.ab-def",
  };
  for (const char* name : kDebris) writeFile(runsFile(name), "half");
  for (const char* name : kKept) writeFile(runsFile(name), "mine");
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 3");
  const RunResult r = study();
  ASSERT_EQ(r.status, kMaxrunsUnmet) << r.err;
  for (const char* name : kDebris) EXPECT_FALSE(fileExists(runsFile(name))) << name;
  for (const char* name : kKept) EXPECT_EQ(readFile(runsFile(name)), "mine") << name;
  expectBalanced(3);
}

// A path that the design file cannot name is refused before anything is
// made in it: no directory, no lock, no work folder.
TEST_F(StudyCliTest, AnUnusableDirectoryIsRefusedBeforeAnythingIsMade) {
  useFolder("with space");
  writeStudy("", "s resp 0 check 0.9 0.01 maxruns 2");
  char real[PATH_MAX];
  ASSERT_NE(::realpath(root.c_str(), real), nullptr);
  const RunResult r = study();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varanto-runs: " + std::string(real) +
                       "/runs: the study directory's path holds white "
                       "space, which a design file cannot name\n");
  EXPECT_FALSE(fileExists(file("runs")));
}

// A study folder copied or moved elsewhere: status, study and analyse work
// on the runs of the directory the study file names there, never on those
// of the directory the study was made in.
class MovedStudyTest : public StudyCliTest {
 protected:
  // Runs the study of folder `name` to `maxruns` rounds; returns its report.
  std::string runTo(const std::string& name, int maxruns) {
    root = dir.file(name);
    writeFile(file("measures.conf"),
              "s resp 0 check 0.9 0.0001 maxruns " + std::to_string(maxruns));
    const RunResult r = study();
    EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
    return r.out;
  }

  RunResult command(const std::string& name, const std::string& what) {
    return runProgram({VARANTO_RUNS_BIN, what, "s.study"}, dir.file(name));
  }

  // The status of folder `name`, its directory's path replaced by "DIR".
  std::string status(const std::string& name) {
    const RunResult r = command(name, "status");
    EXPECT_EQ(r.status, 0) << r.err;
    char real[PATH_MAX];
    if (::realpath(dir.file(name + "/runs").c_str(), real) == nullptr) {
      return "no directory";
    }
    std::string out = r.out;
    for (size_t at; (at = out.find(real)) != std::string::npos;) {
      out.replace(at, std::strlen(real), "DIR");
    }
    return out;
  }

  void SetUp() override {
    useFolder("original");
    writeStudy("--noise 1", "");
    twoRounds = runTo("original", 2);
    twoRoundsStatus = status("original");
    ASSERT_NE(twoRoundsStatus.find("half-width"), std::string::npos);
  }

  std::string twoRounds;
  std::string twoRoundsStatus;
};

TEST_F(MovedStudyTest, ACopyAnalysesItsOwnRunsWhileTheOriginalGoesOn) {
  std::filesystem::copy(dir.file("original"), dir.file("copy"),
                        std::filesystem::copy_options::recursive);
  const std::string four = runTo("original", 4);
  ASSERT_NE(four, twoRounds);
  EXPECT_EQ(status("copy"), twoRoundsStatus);
  // The copy's design file names the copy's directory now.
  const RunResult v =
      runProgram({VARANTO_BIN, "runs/design.txt"}, dir.file("copy"));
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, twoRounds);
  const RunResult a = command("copy", "analyse");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, twoRounds);
  EXPECT_TRUE(fileExists(dir.file("copy/runs/response.dat")));
  // The copy goes on by itself to the same runs as the original.
  EXPECT_EQ(runTo("copy", 4), four);
  EXPECT_EQ(readFile(dir.file("copy/runs/exp_11.runs")),
            readFile(dir.file("original/runs/exp_11.runs")));
}

TEST_F(MovedStudyTest, AnalyseWritesTheVisualTestFilesOnlyWhereAsked) {
  const std::string folder = dir.file("original");
  // Those of the study's own report go; analyse makes none of its own.
  ASSERT_EQ(::unlink((folder + "/runs/response.dat").c_str()), 0);
  ASSERT_EQ(::unlink((folder + "/runs/quantile.dat").c_str()), 0);
  const std::vector<std::string> before = listing(folder);
  const std::vector<std::string> runsBefore = listing(folder + "/runs");
  for (const std::string responses : {"", "--responses=all"}) {
    SCOPED_TRACE(responses);
    std::vector<std::string> argv = {VARANTO_RUNS_BIN, "analyse"};
    if (!responses.empty()) argv.push_back(responses);
    argv.push_back("s.study");
    const RunResult a = runProgram(argv, folder);
    EXPECT_EQ(a.status, 0) << a.err;
    if (responses.empty()) {
      EXPECT_EQ(a.out, twoRounds);
    }
    EXPECT_EQ(listing(folder), before);
    EXPECT_EQ(listing(folder + "/runs"), runsBefore);
  }
  // Asked for, they are where -r says, and the other under its default
  // name, as varanto itself writes them.
  const RunResult asked = runProgram(
      {VARANTO_RUNS_BIN, "analyse", "-r", "res.txt", "s.study"}, folder);
  EXPECT_EQ(asked.status, 0) << asked.err;
  const RunResult v = runProgram(
      {VARANTO_BIN, "-r", "v-res.txt", "-q", "v-qq.txt", "runs/design.txt"},
      folder);
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(readFile(folder + "/res.txt"), readFile(folder + "/v-res.txt"));
  EXPECT_EQ(readFile(folder + "/quantile.dat"),
            readFile(folder + "/v-qq.txt"));
}

TEST_F(MovedStudyTest, AMovedStudyGoesOnWhereItIs) {
  std::filesystem::rename(dir.file("original"), dir.file("moved"));
  EXPECT_EQ(status("moved"), twoRoundsStatus);
  const RunResult a = command("moved", "analyse");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, twoRounds);
  const std::string three = runTo("moved", 3);
  const RunResult v =
      runProgram({VARANTO_BIN, "runs/design.txt"}, dir.file("moved"));
  EXPECT_EQ(v.out, three);
  EXPECT_FALSE(fileExists(dir.file("original")));
}

TEST_F(MovedStudyTest, ACopyWhoseOriginalIsDeletedStillAnalyses) {
  std::filesystem::copy(dir.file("original"), dir.file("copy"),
                        std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(dir.file("original"));
  EXPECT_EQ(status("copy"), twoRoundsStatus);
  const RunResult a = command("copy", "analyse");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, twoRounds);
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
  const std::string two = experimentBytes();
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
      {"another stored measure", "--noise 1",
       "s resp 0 check 0.9 0.0001 s seed 0 out 0.9 maxruns 3",
       "the study file says \"stored s;seed;0\", the directory's study "
       "\"(nothing)\""},
      {"another instance stored", "--noise 1",
       "s resp 1 check 0.9 0.0001 maxruns 3",
       "the study file says \"stored s;resp;1\", the directory's study "
       "\"stored s;resp;0\""},
  };
  char real[PATH_MAX];
  ASSERT_NE(::realpath(file("runs").c_str(), real), nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeStudy(c.options, c.measures);
    const RunResult r = study();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varanto-runs: " + std::string(real) +
                         ": made by a different study file (" + c.why +
                         "); use another directory, or remove this one to "
                         "start over\n");
  }
  // A response variable the measure configuration does not store is
  // refused before the directory is looked at, and the runs stay.
  responseVar = "seed";
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 3");
  RunResult r = study();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varanto-runs: measures.conf"
                       ": stores no averaged measure seed, the response "
                       "variable of s.study: add an entry 's seed 0 out "
                       "0.90' (it stores resp)\n");
  writeFile(file("s.study"),
            "directory runs\nresponse_var resp\nfactor a 0 2\n"
            "factor b 0 1\nmeasures measures.conf\ncommand x {a} {b} {seed}\n");
  r = study();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the study file says \"factor a 0 2\", the "
                       "directory's study \"factor a 0 1\""),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(experimentBytes() == two);
}

// What only decides when the study stops, or how its runs are checked, may
// change: the saved runs serve unchanged.
TEST_F(StudyCliTest, ChecksLevelsAndAStoredResponseMayChange) {
  writeStudy("--noise 1", "s resp 0 out 0.9 s seed 0 out 0.9 maxruns 2");
  ASSERT_EQ(study().status, 0);
  const struct {
    const char* name;
    std::string measures;
    std::string extra;
  } kSteps[] = {
      {"a check added to a stored measure",
       "s resp 0 check 0.9 0.0001 s seed 0 out 0.9 maxruns 3", ""},
      {"its level and width", "s resp 0 check 0.95 0.5 s seed 0 out 0.99 "
       "maxruns 4", "target 100\n"},
  };
  uint32_t rounds = 2;
  for (const auto& c : kSteps) {
    SCOPED_TRACE(c.name);
    writeStudy("--noise 1", c.measures, c.extra);
    const RunResult r = study();
    EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
    expectBalanced(++rounds);
    expectReport(r);
  }
  // The response variable: another averaged measure stored.
  responseVar = "seed";
  writeStudy("--noise 1", kSteps[1].measures, kSteps[1].extra);
  const RunResult r = study();
  EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
  EXPECT_NE(r.out.find("seed:"), std::string::npos) << r.out;
  expectBalanced(4);
}

// Directories made while the key held the checks' options go on as before.
TEST_F(StudyCliTest, AKeyThatHoldsTheChecksOptionsStillServes) {
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 2");
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  writeFile(runsFile("study.key"),
            "# varanto-runs study key: the study that made this directory\n"
            "response_var resp\nfactor a 0 1\nfactor b 0 1\n"
            "command " TOY_REPLICATION_BIN
            " --a {a} --b {b} --seed {seed} --noise 1\n"
            "measure s;resp;0;0;;1;0.9;0.0001\n");
  writeStudy("--noise 1", "s resp 0 check 0.95 0.001 maxruns 3");
  const RunResult r = study();
  EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
  expectBalanced(3);
}

// A first attempt that saved no run ties the directory to nothing.
TEST_F(StudyCliTest, ADirectoryWithNoSavedRunTakesTheNewStudyFile) {
  writeFile(file("measures.conf"), "s resp 0 check 0.9 0.01 maxruns 2");
  writeFile(file("s.study"),
            "directory runs\nresponse_var resp\nfactor a 0 1\n"
            "factor b 0 1\nmeasures measures.conf\n"
            "command ./no-such-program {a} {b} {seed}\n");
  ASSERT_EQ(study({"-j", "1"}).status, 1);
  ASSERT_TRUE(fileExists(runsFile("study.key")));
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 2");
  const RunResult r = study();
  EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
  expectBalanced(2);
  expectReport(r);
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
  expectEnded(file("sleeper"));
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
  // The time left is an estimate at the pace of the last replications.
  EXPECT_NE(line.find(" elapsed, about "), std::string::npos) << line;
  EXPECT_NE(line.find(" left to maxruns"), std::string::npos) << line;
  EXPECT_EQ(r.err.find("at most"), std::string::npos) << r.err;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("varanto-runs: round 2 complete: 4/4 experiments pass "
                       "the check, half-width 0 of every effect (target "
                       "5), 0:0",
                       0),
            0u)
      << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("varanto-runs: stopped after 2 rounds: every "
                       "experiment passes its replication check and every "
                       "effect's half-width is within the target; the design "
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
                       "effects' half-width at 0.9: 0.000000 of every "
                       "effect (target 5)\n");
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

TEST_F(StudyCliTest, ACommandThatCannotVaryIsRefusedBeforeAnythingRuns) {
  const char kHead[] =
      "directory runs\nresponse_var resp\nfactor a 0 1\nfactor b 0 1\n"
      "measures measures.conf\n";
  const std::string toy = TOY_REPLICATION_BIN;
  const struct {
    const char* name;
    std::string rest;
    std::string error;
  } kCases[] = {
      {"a factor no placeholder names",
       "command " + toy + " --a {a} --b 1 --seed {seed}\n",
       "s.study:4: factor b is not passed to the command"},
      {"no seed", "command " + toy + " --a {a} --b {b} --seed 7\n",
       "s.study:6: the command passes no {seed}: every run of an experiment "
       "would be the same; pass {seed} to the model, or write \"unseeded\" "
       "for a model that seeds itself or is deterministic"},
  };
  writeFile(file("measures.conf"), "s resp 0 check 0.9 0.01 maxruns 3\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(file("s.study"), kHead + c.rest);
    const RunResult r = study();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varanto-runs: " + c.error + "\n");
    EXPECT_FALSE(fileExists(file("runs")));
  }
  // A model that seeds itself says so, and runs.
  writeFile(file("s.study"),
            std::string(kHead) + "unseeded\ncommand " + toy +
                " --a {a} --b {b} --seed 7 --noise 1\n");
  const RunResult r = study();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(StudyCliTest, EqualRunsAreNamedAndNeverCountAsPrecise) {
  // Experiment a=1 b=0 gives one response whatever its seed; the others
  // vary. The check is loose enough for any two runs that differ.
  writeStudy("--noise 1 --steady 1:0", "s resp 0 check 0.9 100 maxruns 4");
  const RunResult r = study();
  EXPECT_EQ(r.status, kMaxrunsUnmet);
  EXPECT_EQ(r.err,
            "varanto-runs: warning: experiment a=1 b=0 (exp_10.runs): all 2 "
            "runs give resp = 12, as from a model that ignores its seed; it "
            "never counts as precise (\"unseeded\" in the study file takes "
            "equal runs as they are)\n"
            "varanto-runs: stopped at maxruns (4) with the stopping rule not "
            "met (exit status 3):\n"
            "  exp_10.runs a=1 b=0: all 4 runs give resp = 12, as from a "
            "model that ignores its seed: no number of runs makes it "
            "precise\n");
  expectBalanced(4);
  expectReport(r);

  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(
                "exp_00.runs a=0 b=0: 4 runs saved, 0 waiting, check passed\n"
                "exp_10.runs a=1 b=0: 4 runs saved, 0 waiting, check not "
                "passed\n"
                "  all 4 runs give resp = 12, as from a model that ignores its "
                "seed: no number of runs makes it precise\n"
                "exp_01.runs a=0 b=1: 4 runs saved, 0 waiting, check passed\n"),
            std::string::npos)
      << status.out;

  // Said to be deterministic, the same runs are precise: the same study,
  // whose key neither "unseeded" nor "timeout" enters, now meets its rule.
  writeStudy("--noise 1 --steady 1:0", "s resp 0 check 0.9 100 maxruns 4",
             "unseeded\ntimeout 100\n");
  const RunResult again = study();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, r.out);
  // From the start, it is precise at once.
  useFolder("unseeded");
  writeStudy("--noise 1 --steady 1:0", "s resp 0 check 0.9 100 maxruns 4",
             "unseeded\n");
  const RunResult unseeded = study();
  EXPECT_EQ(unseeded.status, 0) << unseeded.err;
  // Nothing but the paired report's note: at r = 2 each effect's interval
  // has 1 degree of freedom, and the pooled one would be far narrower.
  const std::string note =
      "varanto: note: the pooled analysis would have made ";
  EXPECT_EQ(unseeded.err.rfind(note, 0), 0u) << unseeded.err;
  EXPECT_EQ(unseeded.err.find('\n'), unseeded.err.size() - 1) << unseeded.err;
  expectBalanced(2);
}

TEST_F(StudyCliTest, StoppingAtMaxrunsSaysWhatFallsShortAndByHowMuch) {
  // The noise scaled by 1 + a: a's effect moves with it, the others not.
  writeStudy("--noise 1 --scale 1", "s resp 0 check 0.9 0.0001 maxruns 3",
             "target 0.01\n");
  const RunResult r = study();
  EXPECT_EQ(r.status, kMaxrunsUnmet);
  expectBalanced(3);
  expectReport(r);
  const std::vector<std::string> lines = linesOf(r.err);
  ASSERT_EQ(lines.size(), 7u) << r.err;
  EXPECT_EQ(lines[0],
            "varanto-runs: stopped at maxruns (3) with the stopping rule not "
            "met (exit status 3):");
  // The toy's responses over seeds 1 to 3 are 10 + 2a + 3b plus (1 + a)
  // times 2, -3 and 1: a standard deviation of (1 + a) sqrt(7) around the
  // mean 10 + 2a + 3b. With
  // t(0.95, 2 degrees of freedom) = 2.920 (the confidence interval's table
  // of quantiles), the relative width is
  // 2 t sqrt(7) / sqrt(3) / mean. The width shrinks with the square root of
  // the runs and with the quantile of the runs projected: so many runs that
  // the quantile is the table's large-sample 1.65, and the runs that would
  // meet 0.0001 are 3 (width / 0.0001)^2 (1.65 / 2.920)^2.
  const double kT = 2.920;
  const double kLarge = 1.65;
  const double means[] = {10, 12, 13, 15};
  double most = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kExperiments[i]);
    const std::string head = std::string("  ") + kExperiments[i] + " a=" +
                             std::to_string(i & 1) + " b=" +
                             std::to_string(i >> 1) +
                             ": s resp 0: relative width ";
    ASSERT_EQ(lines[i + 1].rfind(head, 0), 0u) << lines[i + 1];
    double width = 0;
    double runs = 0;
    char tail[64] = {};
    ASSERT_EQ(std::sscanf(lines[i + 1].c_str() + head.size(),
                          "%lf > 0.0001 at level 0.9: about %lf %63[^\n]",
                          &width, &runs, tail),
              3)
        << lines[i + 1];
    EXPECT_STREQ(tail, "runs would meet it");
    const double expected =
        2 * kT * (1 + (i & 1)) * std::sqrt(7.0 / 3.0) / means[i];
    EXPECT_NEAR(width, expected, 1e-5 * expected);
    const double projected = 3 * (expected / 0.0001) *
                             (expected / 0.0001) * (kLarge / kT) *
                             (kLarge / kT);
    EXPECT_NEAR(runs, projected, 1e-4 * projected);
    most = std::max(most, runs);
  }
  double hw = 0;
  double hwRuns = 0;
  ASSERT_EQ(std::sscanf(lines[5].c_str(),
                        "  the half-width %lf of a, the widest, > the target "
                        "0.01: about %lf runs would meet it",
                        &hw, &hwRuns),
            2)
      << lines[5];
  // Paired by seed, a's effect of seed j is (1/4) (2 (2 e_j) - 2 e_j) = e_j
  // / 2 away from its value: 1, -1.5 and 0.5 for e = 2, -3, 1, a standard
  // deviation of sqrt(1.75) and s_q = sqrt(1.75 / 3); b's and a*b's noise
  // cancels (their half-width 0). The half-width t(0.95, 2) s_q with t =
  // 2.920; projected as above: 3 (hw / 0.01)^2 (1.65 / 2.920)^2 = 47643.75,
  // n - 1 degrees of freedom far above the table's 30.
  EXPECT_NEAR(hw, kT * std::sqrt(1.75 / 3), 1e-4);
  EXPECT_EQ(hwRuns, 47644);
  EXPECT_EQ(lines[6], "  about " + std::to_string(static_cast<long>(most)) +
                          " runs in all would meet them: raise maxruns and "
                          "run the same command to go on");

  // status says the same of every experiment, and of the half-width.
  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_EQ(status.status, 0) << status.err;
  const std::vector<std::string> said = linesOf(status.out);
  ASSERT_EQ(said.size(), 10u) << status.out;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(said[1 + 2 * i], std::string(kExperiments[i]) + " a=" +
                                   std::to_string(i & 1) + " b=" +
                                   std::to_string(i >> 1) +
                                   ": 3 runs saved, 0 waiting, check not "
                                   "passed");
    EXPECT_EQ(said[2 + 2 * i],
              "  " + lines[i + 1].substr(lines[i + 1].find("s resp")));
  }
  EXPECT_NE(said[9].find("(target 0.01); about " +
                         std::to_string(static_cast<long>(hwRuns)) +
                         " runs would meet it"),
            std::string::npos)
      << said[9];
}

TEST_F(StudyCliTest, AReplicationThatDiesBySignalAfterItsOutputIsAFailure) {
  // It writes every line of a sound run, then dies: its run is not saved,
  // neither the first time nor the second.
  writeStudy("--noise 1 --die 2:1:0:9", "s resp 0 check 0.9 0.0001 maxruns 4");
  expectFailedTwice(study({"-j", "1"}), "ended by signal 9 (Killed)");
  expectBalanced(1);
  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_NE(status.out.find("exp_10.runs a=1 b=0: 1 runs saved, 0 waiting"),
            std::string::npos)
      << status.out;
}

TEST_F(StudyCliTest, AReplicationPastItsTimeoutIsEndedWithItsProcessGroup) {
  const struct {
    const char* name;
    std::string timeoutEntry;
    std::vector<std::string> options;
  } kCases[] = {
      // Long enough for a sound replication on a loaded machine under the
      // sanitizers.
      {"from the study file", "timeout 2.5\n", {"-j", "2"}},
      {"-T over the study file", "timeout 1000\n", {"-j", "2", "-T", "2.5"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    useFolder("case" + std::to_string(n++));
    writeStudy("--noise 1 --hang 2:1:0:" + file("sleeper"),
               "s resp 0 check 0.9 0.0001 maxruns 3", c.timeoutEntry);
    expectFailedTwice(study(c.options),
                      "ran longer than its timeout of 2.5 s and was ended");
    expectEnded(file("sleeper"));
    expectBalanced(1);
  }
}

// A replication that outlives SIGTERM at its timeout: both its process and
// a child ignore it, or only the child (which then outlives its parent, so
// that only a kill of the group at reaping reaches it). Each is gone once
// the grace period is over, the second attempt's too.
TEST_F(StudyCliTest, ATimeoutEndsAReplicationAndAChildThatIgnoreSigterm) {
  int n = 0;
  for (const char* option : {"--stubborn", "--stubborn-child"}) {
    SCOPED_TRACE(option);
    useFolder("stubborn" + std::to_string(n++));
    const std::string pids = file("pids");
    writeFile(pids, "");
    writeStudy(std::string("--noise 1 ") + option + " 2:1:0:" + pids,
               "s resp 0 check 0.9 0.0001 maxruns 3", "timeout 1\n");
    expectFailedTwice(study({"-j", "2"}),
                      "ran longer than its timeout of 1 s and was ended");
    std::istringstream in(readFile(pids));
    std::vector<pid_t> seen;
    for (pid_t pid; in >> pid;) seen.push_back(pid);
    // Two attempts, each a process and its child.
    ASSERT_EQ(seen.size(), 4u) << readFile(pids);
    for (pid_t pid : seen) {
      EXPECT_TRUE(testing_support::processEnds(pid)) << pid;
    }
  }
}

// A study that never used Slurm asks nothing of it: a squeue on the PATH
// that would fail, leaving a mark, is not called, and a folder of the
// user's that looks like one of the runner's stays. A record of arrays left by
// a runner on Slurm makes the local run ask, and as squeue fails, stop with
// its words before anything runs or goes.
TEST_F(StudyCliTest, TheLocalExecutorAsksSlurmOnlyWhenARunLeftArrays) {
  const std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  writeFile(bin + "/squeue",
            "#!/bin/sh\ntouch " + bin + "/asked\n"
            "echo 'squeue: no cluster here' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((bin + "/squeue").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  useFolder("study");
  writeStudy("--noise 1", "s resp 0 check 0.9 0.0001 maxruns 3");
  // A folder of the user's named like one of the runner's: neither a sign
  // of Slurm nor removed.
  std::filesystem::create_directories(file("runs/slurm-Mine01"));
  writeFile(file("runs/slurm-Mine01/notes"), "mine");
  const RunResult fresh = study();
  const bool askedFresh = fileExists(bin + "/asked");
  std::filesystem::create_directories(file("runs/slurm-Ab12Cd"));
  writeFile(file("runs/slurm-active"), "slurm-Ab12Cd\n17\n");
  const RunResult recorded = study();
  ::setenv("PATH", path.c_str(), 1);

  // Its rule cannot hold by maxruns: status 3, every round run.
  EXPECT_EQ(fresh.status, 3) << fresh.err;
  EXPECT_FALSE(askedFresh);
  EXPECT_EQ(readFile(file("runs/slurm-Mine01/notes")), "mine");
  expectBalanced(3);
  EXPECT_EQ(recorded.status, 1);
  EXPECT_NE(recorded.err.find("squeue: no cluster here"), std::string::npos)
      << recorded.err;
  EXPECT_TRUE(fileExists(bin + "/asked"));
  EXPECT_TRUE(fileExists(file("runs/slurm-active")));
  EXPECT_TRUE(fileExists(file("runs/slurm-Ab12Cd")));
}

TEST_F(StudyCliTest, KeepGoingRunsTheRoundToItsEndAndReportsEveryFailure) {
  writeStudy("--noise 1 --fail 2:1:0 --fail 2:0:1",
             "s resp 0 check 0.9 0.0001 maxruns 4");
  const RunResult r = study({"-j", "1", "-k"});
  EXPECT_EQ(r.status, 1);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(root.c_str(), real), nullptr);
  const std::string runs = std::string(real) + "/runs";
  const auto report = [&](const char* a, const char* b, int index) {
    const std::string e = std::to_string(index);
    return std::string("varanto-runs: a replication failed twice: ") +
           "experiment a=" + a + " b=" + b + " (exp_" + a + b +
           ".runs), seed 2: exit status 3\n  command: cd " + real + " && " +
           TOY_REPLICATION_BIN " --a " + a + " --b " + b +
           " --seed 2 --noise 1 --fail 2:1:0 --fail 2:0:1\n"
           "  the last lines of its standard error (" + runs + "/work/e" + e +
           "-2.err):\n    toy: starting\n    toy: failing on purpose\n";
  };
  EXPECT_EQ(r.err, report("1", "0", 1) + report("0", "1", 2) +
                       "varanto-runs: 2 replications failed twice; 6 runs "
                       "saved; the same command resumes the study\n");
  // Round 1 whole; of round 2, the two runs that did not fail wait; no run
  // of round 3 was started.
  expectBalanced(1);
  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_NE(status.out.find(": 1 complete rounds, 2 runs of later rounds "
                            "waiting\n"),
            std::string::npos)
      << status.out;
  EXPECT_FALSE(fileExists(runsFile("work/e0-3.out")));
}

TEST_F(StudyCliTest, ARoundWaitingForAnyOneExperimentIsNeverMovedWithoutIt) {
  const char kMeasures[] = "s resp 0 check 0.9 0.0001 maxruns 3";
  useFolder("reference");
  writeStudy("--noise 1", kMeasures);
  ASSERT_EQ(study().status, kMaxrunsUnmet);
  const std::string reference = experimentBytes();

  // Crash states after round 1, with experiment `missing`'s run of round 2
  // never finished: the others' runs of round 2 wait in the side file, or
  // (a state no sound runner leaves, but a lost side file does) are in
  // their experiment files already.
  for (const bool moved : {false, true}) {
    for (uint32_t missing = 0; missing < 4; ++missing) {
      const std::string name = std::string(moved ? "moved" : "waiting") +
                                "-without-" + std::to_string(missing);
      SCOPED_TRACE(name);
      useFolder(name);
      const auto runs = twoRounds();
      std::string side;
      for (uint32_t i = 0; i < 4; ++i) {
        const std::string path = runsFile(kExperiments[i]);
        const auto& [first, second] = runs[i];
        if (i == missing || !moved) writeFile(path, first);
        if (i != missing && !moved) {
          putU32(side, i);
          side += second;
        }
      }
      writeFile(runsFile("pending.runs"), side);
      writeStudy("--noise 1", kMeasures);
      const RunResult r = study();
      EXPECT_EQ(r.status, kMaxrunsUnmet) << r.err;
      expectBalanced(3);
      EXPECT_TRUE(experimentBytes() == reference);
    }
  }
}

}  // namespace

namespace {

// While a fold-over's experiments catch up, no half-width is known, and
// status and progress say why rather than count complete rounds.
TEST_F(StudyCliTest, AFoldOverCatchingUpSaysWhyNoHalfWidthIsKnown) {
  writeFile(file("measures.conf"), "s resp 0 check 0.9 0.01 minruns 3 maxruns 9");
  const std::string text =
      "directory runs\nresponse_var resp\nfactor a 0 1\nfactor b 0 1\n"
      "factor c 0 1\nmeasures measures.conf\ngenerator c = a*b\n"
      "target 0.5\nunseeded\ncommand " TOY_REPLICATION_BIN
      " --a {a} --b {b} --more {c} --seed {seed} --hold 0:0:" +
      file("hold") + "\n";
  writeFile(file("s.study"), text);
  ASSERT_EQ(study().status, 0);
  // The fold-over's experiment a=0 b=0 holds at seed 2, past its timeout,
  // twice: the study stops with its round 1 alone.
  writeFile(file("hold"), "");
  writeFile(file("s.study"), text + "foldover\n");
  const RunResult r = runProgram(
      {VARANTO_RUNS_BIN, "study", "-j", "1", "-T", "0.3", "s.study"}, root);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("varanto-runs: round 1 complete: "), std::string::npos)
      << r.err;
  for (const std::string& line : linesOf(r.err)) {
    if (line.find(" complete: ") == std::string::npos) continue;
    EXPECT_NE(line.find(", half-width not known while the experiments a "
                        "fold-over added catch up, "),
              std::string::npos)
        << line;
  }
  const RunResult status =
      runProgram({VARANTO_RUNS_BIN, "status", "s.study"}, root);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(": 1 complete rounds, "), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\neffects' half-width: not known while the "
                            "experiments a fold-over added catch up (1 of "
                            "the 3 rounds the others hold) (target 0.5)\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("not known before 2 complete rounds"),
            std::string::npos)
      << status.out;
}

TEST_F(StudyCliTest, AFractionRunsThenItsFoldOverContinuesTheSameStudy) {
  writeFile(file("measures.conf"), "s resp 0 check 0.9 0.01 minruns 3 maxruns 9");
  const std::string text =
      "directory runs\nresponse_var resp\nfactor a 0 1\nfactor b 0 1\n"
      "factor c 0 1\nfactor d 0 1\nfactor e 0 1\nmeasures measures.conf\n"
      "generator d = a*b\ngenerator e = -a*c\n"
      // The toy's runs of one experiment are equal: a deterministic model.
      "unseeded\n"
      "command " TOY_REPLICATION_BIN
      " --a {a} --b {b} --more {c} --more {d} --more {e} --seed {seed}\n";
  writeFile(file("s.study"), text);
  const RunResult design =
      runProgram({VARANTO_RUNS_BIN, "design", "s.study"}, root);
  EXPECT_EQ(design.status, 0) << design.err;
  EXPECT_NE(design.out.find("design: a 2^(5-2) fraction, 8 experiments of 5 "
                            "factors\n"),
            std::string::npos)
      << design.out;
  EXPECT_NE(design.out.find("resolution: III\n"), std::string::npos);

  const RunResult first = study();
  ASSERT_EQ(first.status, 0) << first.err;
  expectReport(first);
  // One line per alias set: a main effect with the interactions aliased
  // with it.
  EXPECT_NE(first.out.find("\na=b*d=-c*e:"), std::string::npos) << first.out;
  const std::string designFile = readFile(file("runs/design.txt"));
  EXPECT_NE(designFile.find("generator d = a*b\ngenerator e = -a*c\n"),
            std::string::npos);
  std::vector<std::string> files;
  std::string before;
  for (const char* name : {"exp_00010", "exp_10001", "exp_01000",
                           "exp_11011", "exp_00111", "exp_10100",
                           "exp_01101", "exp_11110"}) {
    files.push_back(name + std::string(".runs"));
    before += readFile(runsFile(files.back())) + "|";
  }
  EXPECT_EQ(savedRuns(runsFile("exp_00010.runs")).ids,
            (std::vector<uint32_t>{1, 2, 3}));

  writeFile(file("s.study"), text + "foldover\n");
  const RunResult second = study();
  ASSERT_EQ(second.status, 0) << second.err;
  expectReport(second);
  // The experiments run before are left as they were; their mirror images
  // ran with the same seeds.
  std::string after;
  for (const std::string& f : files) after += readFile(runsFile(f)) + "|";
  EXPECT_EQ(after, before);
  for (const std::string& f : files) {
    std::string mirror = f;
    for (size_t i = 4; i < 9; ++i) mirror[i] = mirror[i] == '0' ? '1' : '0';
    SCOPED_TRACE(mirror);
    const SavedRuns saved = savedRuns(runsFile(mirror));
    EXPECT_EQ(saved.ids, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(saved.seeds, (std::vector<double>{1, 2, 3}));
  }
  const RunResult combined =
      runProgram({VARANTO_RUNS_BIN, "design", "s.study"}, root);
  EXPECT_NE(combined.out.find("16 experiments of 5 factors (the fraction and "
                              "its fold-over of every factor)\n"),
            std::string::npos)
      << combined.out;
  EXPECT_NE(combined.out.find("resolution: IV\n"), std::string::npos);
  // Every main effect is clear of two-factor interactions now.
  EXPECT_NE(second.out.find("\na:"), std::string::npos) << second.out;

  // A fold-over catching up: the mirrors hold runs 1 and 2 only. The paired
  // report leaves out seed 3 of the fraction's experiments, the pooled one
  // takes r as the harmonic mean, 16 / (8/3 + 8/2) = 2.4; neither ends 0.
  for (const std::string& f : files) {
    std::string mirror = f;
    for (size_t i = 4; i < 9; ++i) mirror[i] = mirror[i] == '0' ? '1' : '0';
    const std::string bytes = readFile(runsFile(mirror));
    writeFile(runsFile(mirror), bytes.substr(0, bytes.size() / 3 * 2));
  }
  const RunResult paired =
      runProgram({VARANTO_RUNS_BIN, "analyse", "s.study"}, root);
  EXPECT_EQ(paired.status, 4) << paired.err;
  EXPECT_NE(paired.out.find("\na:"), std::string::npos) << paired.out;
  EXPECT_NE(paired.err.find("the paired analysis left out 8 runs"),
            std::string::npos)
      << paired.err;
  EXPECT_NE(paired.err.find("(exit status 4)\n"), std::string::npos);
  const RunResult pooled =
      runProgram({VARANTO_RUNS_BIN, "analyse", "--pooled", "s.study"}, root);
  EXPECT_EQ(pooled.status, 4) << pooled.err;
  EXPECT_NE(pooled.err.find("with r = 2.4, the harmonic mean of the counts"),
            std::string::npos)
      << pooled.err;
}

}  // namespace
