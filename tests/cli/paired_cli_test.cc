// varanto's choice of error model on the command line and in the design
// file, and the exit status of a report of unequal run counts.

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

const char* const kFactors[] = {"buffer", "link", "prio"};

// Response of experiment `levels` (bit f: factor f high) in run j: the
// shared part of seed j moves buffer's effect.
double response(uint32_t levels, int j) {
  const double buffer = (levels & 1) != 0 ? 1 : -1;
  const double shared = (j * 5 % 7) - 3;
  return 40 - 6 * buffer - 9 * ((levels >> 1) & 1) + shared * (1 + 0.5 * buffer) +
         0.25 * ((j * 3 + static_cast<int>(levels)) % 7);
}

class PairedCliTest : public testing::Test {
 protected:
  // Writes the design file (with `extra` lines) and every experiment's
  // runs of seeds 1 to 5, and those of `more` in experiment 3.
  void writeStudy(const std::string& extra = "",
                  const std::vector<int>& more = {}) {
    mkdir(dir.file("data").c_str(), 0755);
    std::string design = "savefile_dir data\nresponse_var delay\n" + extra +
                         "num_pr_factors 3 buffer link prio\n";
    for (uint32_t levels = 0; levels < 8; ++levels) {
      const std::string file = "exp" + std::to_string(levels) + ".sav";
      design += file;
      for (uint32_t f = 0; f < 3; ++f) {
        design += std::string(" ") + kFactors[f] +
                  ((levels >> f & 1) != 0 ? " 1" : " 0");
      }
      design += "\n";
      std::vector<int> seeds = {1, 2, 3, 4, 5};
      if (levels == 3) seeds.insert(seeds.end(), more.begin(), more.end());
      std::string bytes;
      for (int j : seeds) {
        RunRecordWriter(static_cast<uint32_t>(j))
            .addAvg("delay", {{0, response(levels, j)}})
            .appendTo(bytes);
      }
      writeFile(dir.file("data/" + file), bytes);
    }
    writeFile(dir.file("design"), design);
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VARANTO_BIN);
    args.push_back("design");
    return runProgram(args, dir.path());
  }

  TempDir dir;
};

// The line of effect `name` in a report.
std::string line(const std::string& report, const std::string& name) {
  const size_t at = report.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  return report.substr(at + 1, report.find('\n', at + 1) - at - 1);
}

TEST_F(PairedCliTest, PairedReportGivesEachEffectItsOwnInterval) {
  writeStudy();
  const RunResult paired = run({"--paired"});
  ASSERT_EQ(paired.status, 0) << paired.err;
  // buffer by hand: its estimate from each seed's eight runs, their
  // standard deviation over sqrt(5), times the t table's 90 % quantile at
  // 4 degrees of freedom, 2.132.
  std::vector<double> q;
  for (int j = 1; j <= 5; ++j) {
    double sum = 0;
    for (uint32_t levels = 0; levels < 8; ++levels) {
      sum += ((levels & 1) != 0 ? 1 : -1) * response(levels, j);
    }
    q.push_back(sum / 8);
  }
  double mean = 0;
  for (double x : q) mean += x / 5;
  double ss = 0;
  for (double x : q) ss += (x - mean) * (x - mean);
  char expected[128];
  std::snprintf(expected, sizeof expected, "buffer:%f [+-%f],per=", mean,
                2.132 * std::sqrt(ss / 4) / std::sqrt(5.0));
  EXPECT_EQ(line(paired.out, "buffer").rfind(expected, 0), 0u)
      << paired.out << expected;
  // The intervals differ from effect to effect; the pooled ones do not.
  const std::string link = line(paired.out, "link");
  const auto interval = [](const std::string& l) {
    return l.substr(l.find("[+-"), l.find(']') - l.find("[+-"));
  };
  EXPECT_NE(interval(line(paired.out, "buffer")), interval(link));
  const RunResult pooled = run({"--pooled"});
  ASSERT_EQ(pooled.status, 0) << pooled.err;
  EXPECT_EQ(interval(line(pooled.out, "buffer")),
            interval(line(pooled.out, "link")));
  // Without an option a plain design file is analysed pooled.
  const RunResult plain = run({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, pooled.out);
  EXPECT_EQ(plain.err, pooled.err);
  // A design file that says "error_model paired" is analysed paired unless
  // --pooled says otherwise.
  writeStudy("error_model paired\n");
  EXPECT_EQ(run({}).out, paired.out);
  EXPECT_EQ(run({"--pooled"}).out, pooled.out);
  // The JSON names the model and carries each effect's own figures.
  ASSERT_EQ(run({"--json=o.json"}).status, 0);
  const std::string json = readFile(dir.file("o.json"));
  EXPECT_NE(json.find("\"error_model\": \"paired\""), std::string::npos);
  EXPECT_NE(json.find("\"df\": 4"), std::string::npos);
}

TEST_F(PairedCliTest, UnequalCountsPrintTheReportAndEndWithStatusFour) {
  const std::string last =
      "varanto: the experiments hold unequal numbers of runs: the report "
      "above is not that of a balanced design (exit status 4)\n";
  // Experiment 3 holds seeds 6 and 9 besides 1 to 5.
  writeStudy("", {6, 9});
  const RunResult paired = run({"--paired"});
  EXPECT_EQ(paired.status, 4);
  EXPECT_NE(paired.out.find("buffer:"), std::string::npos);
  EXPECT_NE(paired.err.find("the paired analysis left out 2 runs"),
            std::string::npos)
      << paired.err;
  EXPECT_TRUE(paired.err.ends_with(last)) << paired.err;
  // Left out, they leave the report of seeds 1 to 5.
  const RunResult pooled = run({});
  EXPECT_EQ(pooled.status, 4);
  EXPECT_NE(pooled.err.find("harmonic mean"), std::string::npos);
  EXPECT_TRUE(pooled.err.ends_with(last)) << pooled.err;
  writeStudy();
  const RunResult even = run({"--paired"});
  EXPECT_EQ(even.status, 0);
  EXPECT_EQ(paired.out, even.out);
}

TEST_F(PairedCliTest, AnUnknownErrorModelNamesTheDesignLine) {
  writeStudy("error_model mixed\n");
  const RunResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("design:3: error_model 'mixed': not paired or pooled"),
            std::string::npos)
      << r.err;
}

}  // namespace
