// Several responses in one pass, and histogram statistics as responses: every
// output equals, bit for bit, that of the response analysed alone.
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "nlohmann/json.hpp"
#include "tests/support/test_support.h"

namespace {

using json = nlohmann::json;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr uint32_t kRuns = 5;

// Histogram h of instance 2 in run j of experiment e: four bins whose mass
// moves with e and j, so that its statistics differ between runs.
std::vector<double> histogram(uint32_t e, uint32_t j) {
  const double a = 0.1 + 0.05 * e + 0.013 * j;
  const double b = 0.3 - 0.02 * j;
  return {a, b, 0.95 - a - b, 0.05};
}

class ResponsesCliTest : public testing::Test {
 protected:
  // Two factors A and B; measures t (instances 0 and 1), u (instance 0, and
  // 3 in experiment 0 only), z and v, and the histograms h.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
    std::string design =
        "savefile_dir data\nresponse_var t\nnum_pr_factors 2 A B\n";
    for (uint32_t e = 0; e < 4; ++e) {
      const std::string name = "e" + std::to_string(e) + ".sav";
      design += name + " A " + std::to_string(e & 1) + " B " +
                std::to_string(e >> 1) + "\n";
      std::string bytes;
      for (uint32_t j = 0; j < kRuns; ++j) {
        RunRecordWriter w(j + 1);
        const double y = 1.0 / (3 + j) + e * 0.7 + (e == 3 ? 0.1 * j : 0);
        w.addAvg("t", {{0, y}, {1, y * y + 0.1 * j}});
        RunRecordWriter::Samples u = {{0, 2 * y + 1e-9 * j}};
        if (e == 0) u.push_back({3, 1});
        w.addAvg("u", u);
        // z has a zero, which the multiplicative model refuses; v misses
        // a run in experiment 1.
        w.addAvg("z", {{0, e == 2 && j == 3 ? 0.0 : y}});
        if (e != 1 || j != 4) w.addAvg("v", {{0, y * 3}});
        w.addDst("h", 0.25, 1.5, {{2, histogram(e, j)}});
        w.appendTo(bytes);
      }
      writeFile(dir.file("data/" + name), bytes);
    }
    writeFile(dir.file("design"), design);
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VARANTO_BIN);
    args.push_back("design");
    return runProgram(args, dir.path());
  }

  std::string file(const std::string& name) { return readFile(dir.file(name)); }

  TempDir dir;
};

TEST_F(ResponsesCliTest, SeveralResponsesEqualTheirSingleAnalysesBitForBit) {
  const RunResult many =
      run({"--responses=t:1,h:2:q99,u,t,h:2:mean", "--json=m.json",
           "--csv=c.csv", "-r", "r.dat", "-q", "q.dat", "-m"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(many.err, "");
  const json doc = json::parse(file("m.json"));
  ASSERT_EQ(doc["responses"].size(), 5u);

  const struct {
    const char* label;  // as the names of its files say it
    std::vector<std::string> alone;
  } kCases[] = {{"t-1", {"-o", "t", "-n", "1"}},
                {"h-2-q99", {"-o", "h:2:q99"}},
                {"u-0", {"-o", "u", "-n", "0"}},
                {"t-0", {"-o", "t", "-n", "0"}},
                {"h-2-mean", {"-o", "h:2:mean"}}};
  std::string reports;
  for (size_t n = 0; n < 5; ++n) {
    const auto& c = kCases[n];
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = c.alone;
    for (const char* a : {"--json=s.json", "--csv=s.csv", "-r", "sr.dat", "-q",
                          "sq.dat", "-m"}) {
      args.push_back(a);
    }
    const RunResult alone = run(args);
    ASSERT_EQ(alone.status, 0) << alone.err;
    std::string label = c.label;
    for (char& ch : label) ch = ch == '-' ? ':' : ch;
    reports += (n > 0 ? "\n== " : "== ") + label + " ==\n" + alone.out;
    // Every number is the shortest text of its double: equal texts, equal
    // bits.
    EXPECT_EQ(doc["responses"][n].dump(), json::parse(file("s.json")).dump());
    EXPECT_EQ(file(std::string("r-") + c.label + ".dat"), file("sr.dat"));
    EXPECT_EQ(file(std::string("q-") + c.label + ".dat"), file("sq.dat"));
    EXPECT_EQ(file(std::string("c-") + c.label + ".csv"), file("s.csv"));
  }
  EXPECT_EQ(many.out, reports);
  EXPECT_EQ(doc["responses"][1]["context"]["statistic"], "q99");
  EXPECT_EQ(doc["responses"][1]["context"]["instance"], 2);
  EXPECT_EQ(doc["responses"][1]["context"]["response_variable"], "h:2:q99");
}

TEST_F(ResponsesCliTest, StandardOutputTakesEachResponsesFilesAfterItsReport) {
  const RunResult many =
      run({"--responses=t:1,u", "--csv=-", "-r", "-", "-q", "/dev/null"});
  ASSERT_EQ(many.status, 0) << many.err;
  std::string expected;
  for (const auto& [label, alone] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"t:1", {"-o", "t", "-n", "1"}}, {"u:0", {"-o", "u"}}}) {
    std::vector<std::string> args = alone;
    for (const char* a : {"--csv=s.csv", "-r", "sr.dat", "-q", "sq.dat"}) {
      args.push_back(a);
    }
    const RunResult one = run(args);
    ASSERT_EQ(one.status, 0) << one.err;
    expected += (expected.empty() ? "== " : "\n== ") + label + " ==\n" +
                one.out + file("sr.dat") + file("s.csv");
  }
  EXPECT_EQ(many.out, expected);
  EXPECT_FALSE(testing_support::fileExists(dir.file("--t-1")));
}

// With the report alone asked for, no sample is kept: what the report needs
// is summed while the files are read. Reports, warnings and failures must be
// those of each response analysed alone, in both models.
TEST_F(ResponsesCliTest, TheReportAloneEqualsTheSingleAnalyses) {
  const struct {
    const char* label;
    std::vector<std::string> alone;
  } kResponses[] = {{"t:1", {"-o", "t", "-n", "1"}},
                    {"h:2:q99", {"-o", "h:2:q99"}},
                    {"u", {"-o", "u", "-n", "0"}},
                    {"v", {"-o", "v", "-n", "0"}},
                    {"z", {"-o", "z", "-n", "0"}}};
  for (const bool log10Scale : {false, true}) {
    SCOPED_TRACE(log10Scale ? "-m" : "additive");
    std::string list;
    std::string out;
    std::string err;
    int status = 0;
    // A report of unequal counts ends with status 4 and a last line saying
    // so; several responses say it once, after the last report.
    bool unequal = false;
    const std::string unequalLine =
        "varanto: the experiments hold unequal numbers of runs: the report "
        "above is not that of a balanced design (exit status 4)\n";
    for (const auto& r : kResponses) {
      list += (list.empty() ? "" : ",") + std::string(r.label);
      std::vector<std::string> args = r.alone;
      if (log10Scale) args.push_back("-m");
      const RunResult alone = run(args);
      std::string label = r.label;
      if (label.find(':') == std::string::npos) label += ":0";
      out += (out.empty() ? "== " : "\n== ") + label + " ==\n" + alone.out;
      // The single analysis writes its visual test files after the report.
      std::string ownErr = alone.err;
      if (alone.status == 4) {
        unequal = true;
        ASSERT_TRUE(ownErr.ends_with(unequalLine)) << ownErr;
        ownErr.resize(ownErr.size() - unequalLine.size());
      } else {
        status = alone.status;
      }
      err += ownErr;
      if (status != 0) break;
    }
    if (status == 0 && unequal) err += unequalLine;
    std::vector<std::string> args = {"--responses=" + list};
    if (log10Scale) args.push_back("-m");
    const RunResult many = run(args);
    EXPECT_EQ(many.status, status != 0 ? status : unequal ? 4 : 0);
    // Under -m, z's zero ends the analysis in experiment 2.
    EXPECT_EQ(status, log10Scale ? 1 : 0);
    EXPECT_TRUE(unequal);
    EXPECT_EQ(many.out, out);
    EXPECT_EQ(many.err, err);
    EXPECT_NE(err.find("v'"), std::string::npos) << err;  // the count warning
  }
}

// The files of several responses are written while the next response is
// analysed; a failure still ends the run as it would one response after
// the other: the files of the responses before it are whole, and the JSON
// document, never finished, is not left.
TEST_F(ResponsesCliTest, AFailureKeepsTheFilesOfTheResponsesBeforeIt) {
  const std::vector<std::string> outputs = {"--json=m.json", "--csv=c.csv",
                                            "-m"};
  std::vector<std::string> args = outputs;
  args.insert(args.begin(), "--responses=t:1,u,z");
  RunResult r = run(args);
  // Under -m, z's zero ends the analysis in experiment 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("e2.sav"), std::string::npos) << r.err;
  EXPECT_FALSE(testing_support::fileExists(dir.file("m.json")));
  for (const auto& [label, alone] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"t-1", {"-o", "t", "-n", "1", "--csv=s.csv", "-m"}},
           {"u-0", {"-o", "u", "--csv=s.csv", "-m"}}}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(run(alone).status, 0);
    EXPECT_EQ(file("c-" + label + ".csv"), file("s.csv"));
  }

  // A CSV file that cannot take its place (a folder has its name).
  ASSERT_EQ(::mkdir(dir.file("c-t-0.csv").c_str(), 0755), 0);
  args = outputs;
  args.insert(args.begin(), "--responses=t:1,t,u");
  r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("varanto: c-t-0.csv: cannot "), std::string::npos)
      << r.err;
  EXPECT_FALSE(testing_support::fileExists(dir.file("m.json")));
}

TEST_F(ResponsesCliTest, AHistogramStatisticIsTheLibrarysDerivationPerRun) {
  const RunResult r =
      run({"--responses=h:2:mean,h:2:median,h:2:q95,h:2:q99", "--json=m.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(file("m.json"));
  for (uint32_t e = 0; e < 4; ++e) {
    DstMeasure h;
    for (uint32_t j = 0; j < kRuns; ++j) {
      const std::vector<double> bins = histogram(e, j);
      for (unsigned b = 0; b < bins.size(); ++b) h.addSample(bins[b], 2, b);
    }
    h.setBinSize(0.25);
    h.setDistLower(1.5);
    const Population* derived[] = {
        &h.getMeanPopulation(2), &h.getMedianPopulation(2),
        &h.getPercentile95Population(2), &h.getPercentile99Population(2)};
    for (int s = 0; s < 4; ++s) {
      SCOPED_TRACE(std::to_string(e) + " " + std::to_string(s));
      double sum = 0;
      for (double y : derived[s]->getSamples()) sum += y;
      const json& x = doc["responses"][s]["experiments"][e];
      EXPECT_EQ(x["r"], kRuns);
      EXPECT_EQ(x["mean_response"].get<double>(), sum / kRuns);
    }
  }
}

TEST_F(ResponsesCliTest, AllIsEveryAveragedInstanceThatEveryExperimentHolds) {
  // The responses asked for need no response_var in the design.
  std::string design = file("design");
  design.erase(design.find("response_var t\n"), 15);
  writeFile(dir.file("design"), design);
  const RunResult r = run({"--responses=all", "-r", "r.dat", "-q", "q.dat"});
  // v's experiments hold different numbers of samples: status 4.
  ASSERT_EQ(r.status, 4) << r.err;
  std::vector<std::string> headings;
  size_t at = 0;
  while ((at = r.out.find("== ", at)) != std::string::npos) {
    const size_t end = r.out.find(" ==", at + 3);
    headings.push_back(r.out.substr(at + 3, end - at - 3));
    at = end + 3;
  }
  // u's instance 3 is in one experiment only; h is no averaged measure.
  EXPECT_EQ(headings, (std::vector<std::string>{"t:0", "t:1", "u:0", "v:0",
                                                "z:0"}));
  EXPECT_EQ(file("r-u-0.dat").empty(), false);
}

TEST_F(ResponsesCliTest, ResponsesThatCannotBeAnalysedAreNamed) {
  for (const char* list : {"--responses=t:x", "--responses=h:1:q90",
                           "--responses=t,,u", "--responses="}) {
    SCOPED_TRACE(list);
    const RunResult r = run({list});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("=="), std::string::npos);
  }
  RunResult r = run({"--responses=h:5:q99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data/e0.sav: the distribution measure 'h' has no "
                       "histogram of instance 5"),
            std::string::npos)
      << r.err;
  // A response may not share its column's name with a factor.
  r = run({"--responses=t,A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("varanto: design: factor 'A' has the name of the response "
                 "variable"),
      std::string::npos)
      << r.err;
  r = run({"-o", "t:0:q99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data/e0.sav: holds no distribution measure 't'"),
            std::string::npos)
      << r.err;
}

}  // namespace
