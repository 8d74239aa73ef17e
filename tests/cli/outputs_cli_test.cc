/*
 * Runs the varanto program on small two-level factorial studies with known figures and checks what
 * its output options leave behind: JSON, CSV, the plot directory and the HTML page. A test writes
 * a design file and run files into the fixture's temporary directory, starts the program there,
 * and compares the exit status, stdout and stderr before it reads the files back. The study must
 * be written before the run, because the arguments are names relative to that directory. Expected
 * reports come from the reference analysis, and the small parsers for CSV, SVG and HTML here let
 * one output be checked against another. Drawing uses the installed gnuplot unless a test replaces
 * the PATH.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/analysis/reference_analysis.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using reference::memoryCache;
using reference::Study;
using testing_support::fileExists;
using testing_support::listing;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// An unreplicated 2^3 study (responses from q0 = 50, A = 10, B = -6,
// C = 0.5, A*B = 2.5, A*C = -0.8, B*C = 0.3, A*B*C = 1.2: Lenth's PSE is
// 1.2, see tests/analysis/results_test.cc). Its response variable holds
// every character the outputs must quote: ' for gnuplot, , and " for CSV
// and JSON, & and < for the SVG.
Study unreplicated() {
  // Bit 0 of `levels` is A, bit 1 is B and bit 2 is C, a set bit meaning the high level. y[0],
  // with all three low, is 50 - 10 + 6 - 0.5 + 2.5 - 0.8 + 0.3 - 1.2 = 46.3. Changing one response
  // shifts all the effects above, and with them the Lenth figures that several tests expect.
  Study s{"it's,\"a&b<c\"", {"A", "B", "C"}, {}};
  const double y[8] = {46.3, 65.3, 31.1, 55.3, 50.7, 61.7, 31.9, 57.7};
  for (uint32_t levels = 0; levels < 8; ++levels) {
    // One sample per experiment leaves no degrees of freedom for the error, which is what makes
    // the program turn to Lenth's method. The file name carries the level number, so e5.sav
    // (binary 101) is A high, B low, C high.
    s.experiments.push_back(
        {"e" + std::to_string(levels) + ".sav", levels, {y[levels]}});
  }
  return s;
}

// The part of an SVG that gnuplot draws for plot `n` of its plot command.
std::string plotGroup(const std::string& svg, int n) {
  // The closing quote belongs to the search text: without it plot 1 would also match the groups of
  // plot 10 or of a panel's 1a.
  const std::string open = "<g id=\"gnuplot_plot_" + std::to_string(n) + "\"";
  const size_t begin = svg.find(open);
  if (begin == std::string::npos) return "";
  // The group is taken to end where the next plot's group begins. For the last plot there is no
  // such group, and the rest of the SVG is returned, so anything drawn after it is counted too.
  const size_t end =
      svg.find("<g id=\"gnuplot_plot_" + std::to_string(n + 1) + "\"", begin);
  return svg.substr(begin, end == std::string::npos ? end : end - begin);
}

// The search resumes one character after each match, so overlapping matches count separately. The
// needles used here cannot overlap themselves, which makes the result the plain number of
// occurrences.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Parses by a two-state scan that appends to the last field of the last row, so there is always a
// current field to add to. The text "1,5" in quotes stays one field, while the same text without
// quotes becomes two. An empty text gives no rows.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  // Fields are split on commas outside double quotes; "" inside quotes is
  // one quote.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool inQuotes = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuotes) {
      // A doubled quote must be tested before the single one. Otherwise the first of the pair
      // would end the quoted part, and a comma later in the same field would split it.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        // Steps over the second quote of the pair, which would otherwise be read as the end of the
        // field's quoted part.
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      // The new row starts with one empty field, matching the initial state, so that the next
      // character has somewhere to go.
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  // Each line end opens a new row, so a text that ends in one leaves an empty row behind. This
  // relies on the final line end: without it the last real row would be dropped.
  rows.pop_back();  // after the last line end
  return rows;
}

// Google Test builds a new fixture object for each test, so each one starts with its own `dir` and
// has to write its own study.
class OutputsCliTest : public testing::Test {
 protected:
  // The design file "design" and one run file per experiment under "data",
  // one run record per sample, in the directory, or in its subdirectory
  // `at` (made here).
  void writeStudy(const Study& s, const std::string& at = "") {
    const std::string base = at.empty() ? dir.path() : dir.file(at);
    if (!at.empty()) {
      // A failed ASSERT returns from this helper only, not from the calling test. The directory
      // must not exist yet, so a study can be written once per `at`; a test that needs two studies
      // gives them different subdirectories.
      ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((base + "/data").c_str(), 0755), 0);
    writeFile(base + "/design", s.designFile("data"));
    // The samples of an experiment go into one file as consecutive records numbered from 1, so
    // three samples make one file with the records 1, 2 and 3. The file names must be those the
    // design file refers to under "data".
    for (const reference::Experiment& e : s.experiments) {
      std::string bytes;
      for (size_t j = 0; j < e.samples.size(); ++j) {
        RunRecordWriter(static_cast<uint32_t>(j + 1))
            .addAvg(s.respVar, {{0, e.samples[j]}})
            .appendTo(bytes);
      }
      writeFile(base + "/data/" + e.file, bytes);
    }
  }

  // The arguments are taken by value because the program's path is put in front of them. The
  // child's working directory is the study's, so "design" and "out.json" are found and created
  // there and not where the test was started.
  RunResult run(std::vector<std::string> args, const std::string& at = "") {
    args.insert(args.begin(), VARANTO_BIN);
    return runProgram(args, at.empty() ? dir.path() : dir.file(at));
  }

  // run() with `path` as the PATH, where varanto looks for gnuplot.
  RunResult runOnPath(const std::string& path, std::vector<std::string> args) {
    // env is named by its full path, so that starting it does not depend on the PATH being
    // replaced. It changes the variable for the child alone; the test process keeps its own and
    // can still run other programs.
    args.insert(args.begin(), {"/usr/bin/env", "PATH=" + path, VARANTO_BIN});
    return runProgram(args, dir.path());
  }

  // A text that is not valid JSON makes the parser throw, which Google Test reports as a failure
  // of the running test.
  json readJson(const std::string& name) {
    return json::parse(readFile(dir.file(name)));
  }

  TempDir dir;
};

// Every documented field, with its type: "n" number, "n?" number or null,
// "i" integer, "s" string, "b?" boolean or null, "a" array, "o" object, "o?"
// object or null.
struct Field {
  // A JSON pointer relative to the document passed to checkFields, which is the whole output for
  // the context table and a single array element or object for the others.
  const char* pointer;
  const char* type;
};
// The nullable entries are those a study may be unable to supply. With one sample per experiment,
// for example, s_e and the t quantile's value are null while Lenth's object is present; with
// replicated samples it is the other way round.
const Field kContextFields[] = {{"/context/design_file", "s"},
                                {"/context/response_variable", "s"},
                                {"/context/model", "s"},
                                {"/context/scale", "s"},
                                {"/context/k", "i"},
                                {"/context/factors", "a"},
                                {"/context/factor_values", "o"},
                                {"/context/r", "i"},
                                {"/context/runs_total", "i"},
                                {"/context/error_df", "i"},
                                {"/context/error_model", "s"},
                                {"/context/runs_left_out", "i"},
                                {"/context/confidence_level", "n"},
                                {"/context/t_quantile/value", "n?"},
                                {"/context/t_quantile/level", "n"},
                                {"/context/t_quantile/df", "n"},
                                {"/context/t_quantile/method", "s"},
                                {"/context/s_e", "n?"},
                                {"/context/s_q", "n?"},
                                {"/context/sst", "n?"},
                                {"/context/sse", "n?"},
                                {"/context/significance", "s"},
                                {"/context/lenth", "o?"},
                                {"/errors/variation_percent", "n?"},
                                {"/effects", "a"},
                                {"/experiments", "a"}};
// Pointers within one element of "effects". The mean response is listed there as an effect of
// order 0 and must have the same fields, its share of the variation being null.
const Field kEffectFields[] = {{"/name", "s"},
                               {"/order", "i"},
                               {"/q", "n?"},
                               {"/s_q", "n?"},
                               {"/df", "n"},
                               {"/half_width", "n?"},
                               {"/lower", "n?"},
                               {"/upper", "n?"},
                               {"/variation_percent", "n?"},
                               {"/t", "n?"},
                               {"/p_value", "n?"},
                               {"/significant", "b?"},
                               {"/pooled_variance_ratio", "n?"}};
const Field kExperimentFields[] = {{"/file", "s"},
                                   {"/levels", "o"},
                                   {"/values", "o"},
                                   {"/r", "i"},
                                   {"/mean_response", "n?"},
                                   {"/predicted_response", "n?"},
                                   {"/ci_half_width", "n?"},
                                   {"/ci_lower", "n?"},
                                   {"/ci_upper", "n?"}};
// Looked up only when "/context/lenth" is an object, that is, when the study was judged by Lenth's
// method.
const Field kLenthFields[] = {{"/s0", "n?"},
                              {"/pse", "n?"},
                              {"/t_quantile/value", "n?"},
                              {"/t_quantile/df", "n"},
                              {"/margin_of_error", "n?"}};

bool hasType(const json& v, const std::string& type) {
  // The question mark only adds null as an allowed value. For any other value the first letter
  // decides, so "n?" accepts null and 1.5 but not "1.5".
  const bool orNull = type.back() == '?';
  if (orNull && v.is_null()) return true;
  switch (type[0]) {
    case 'n':
      return v.is_number();
    case 'i':
      // Stricter than 'n': the parser keeps 12 and 12.0 apart, and only the first is an integer
      // here. A count written with a decimal point would therefore fail, while 'n' accepts both.
      return v.is_number_integer();
    case 's':
      return v.is_string();
    case 'b':
      return v.is_boolean();
    case 'a':
      return v.is_array();
    case 'o':
      return v.is_object();
  }
  // Reached for a letter the switch does not know, so that a mistyped entry in a field table fails
  // instead of passing unnoticed.
  return false;
}

// The array is taken by reference so that its length N is deduced and a table can grow without a
// count to maintain. Fields present in the document but absent from the table are not reported.
template <size_t N>
void checkFields(const json& doc, const Field (&fields)[N],
                 const std::string& where) {
  for (const Field& f : fields) {
    SCOPED_TRACE(where + f.pointer);
    const json::json_pointer p(f.pointer);
    // Must stop the function: at() on a missing pointer throws, and the trace naming the field
    // would be less clear than this failure.
    ASSERT_TRUE(doc.contains(p));
    EXPECT_TRUE(hasType(doc.at(p), f.type)) << doc.at(p).dump();
  }
}

void checkSchema(const json& doc) {
  checkFields(doc, kContextFields, "");
  for (const json& e : doc["effects"]) checkFields(e, kEffectFields, "effect");
  for (const json& x : doc["experiments"]) {
    checkFields(x, kExperimentFields, "experiment");
    // Iterating over a JSON object yields its values, so this looks at each factor's level without
    // needing the factor names.
    for (const json& level : x["levels"]) {
      EXPECT_TRUE(level == 1 || level == -1) << level;
    }
  }
  if (!doc["context"]["lenth"].is_null()) {
    checkFields(doc["context"]["lenth"], kLenthFields, "lenth");
  }
}

// Checks against the textbook study of two factors with three samples each. Its numbers tie
// together: the means 15, 48, 24 and 77 give q = 41, 21.5, 9.5 and 5, and the error has 4 x (3 -
// 1) = 8 degrees of freedom.
TEST_F(OutputsCliTest, JsonAndCsvCarryTheMemoryCacheFigures) {
  const Study s = memoryCache();
  writeStudy(s);
  const RunResult plain = run({"design"});
  // One option takes its name after an equals sign and the other as a separate argument, so both
  // spellings are exercised. The run without options comes first to give the report that this one
  // must reproduce.
  const RunResult r = run({"--json=out.json", "--csv", "out.csv", "design"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, plain.out);  // the report does not change
  EXPECT_EQ(r.out, reference::analyse(s, false, 1.860).report);

  const json doc = readJson("out.json");
  checkSchema(doc);
  const json& c = doc["context"];
  EXPECT_EQ(c["design_file"], "design");
  EXPECT_EQ(c["response_variable"], "perf");
  EXPECT_TRUE(c["instance"].is_null());
  EXPECT_EQ(c["model"], "additive");
  EXPECT_EQ(c["k"], 2);
  EXPECT_EQ(c["factors"], json({"memory", "cache"}));
  EXPECT_EQ(c["r"], 3);
  EXPECT_EQ(c["runs_total"], 12);
  EXPECT_EQ(c["error_df"], 8);
  EXPECT_EQ(c["error_model"], "pooled");
  EXPECT_EQ(c["runs_left_out"], 0);
  EXPECT_EQ(c["confidence_level"], 0.9);
  EXPECT_EQ(c["t_quantile"]["value"], 1.86);
  EXPECT_EQ(c["t_quantile"]["method"], "table");
  // SST is the sum 12 x (21.5² + 9.5² + 5²) + SSE = 5547 + 1083 + 300 + 102 = 7032. The figures
  // are whole numbers, so they are compared exactly.
  EXPECT_EQ(c["sst"], 7032);
  EXPECT_EQ(c["sse"], 102);
  // s_e = sqrt(SSE / error_df) = sqrt(102 / 8) = 3.5707, and s_q = s_e / sqrt(12) = 1.0308. The
  // errors' share below is 102 / 7032 = 1.45 %.
  EXPECT_NEAR(c["s_e"].get<double>(), 3.5707, 5e-5);
  EXPECT_NEAR(c["s_q"].get<double>(), 1.0308, 5e-5);
  EXPECT_EQ(c["significance"], "confidence_interval");
  EXPECT_TRUE(c["lenth"].is_null());
  EXPECT_NEAR(doc["errors"]["variation_percent"].get<double>(), 1.45, 0.005);

  const struct {
    const char* name;
    int order;
    double q;
    // The share is 12 q² / SST: memory has 5547 / 7032 = 78.9 %. The mean takes no part in the
    // variation, so it has no share; NAN marks that here because it cannot be confused with a real
    // percentage.
    double percent;  // NaN: null
  } effects[] = {{"perf", 0, 41, NAN},  // declared order
                 {"memory", 1, 21.5, 78.9},
                 {"cache", 1, 9.5, 15.4},
                 {"memory*cache", 2, 5, 4.3}};
  const auto rows = csvRows(readFile(dir.file("out.csv")));
  // One header row and four effects. This has to stop the test when it fails, since the loop below
  // indexes the rows directly.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{
                         "name", "order", "q", "half_width", "lower", "upper",
                         "variation_percent", "t", "p_value", "significant",
                         "low", "high", "s_q", "df"}));
  ASSERT_EQ(doc["effects"].size(), 4u);
  for (size_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(effects[j].name);
    const json& e = doc["effects"][j];
    EXPECT_EQ(e["name"], effects[j].name);
    EXPECT_EQ(e["order"], effects[j].order);
    EXPECT_EQ(e["q"], effects[j].q);
    // 1.86 x 1.0308 = 1.917. All effects share this value, because in the pooled model they share
    // s_q and the degrees of freedom.
    EXPECT_NEAR(e["half_width"].get<double>(), 1.92, 0.005);
    // An exact comparison of doubles: the limit must be the difference of the two values as
    // written, so the JSON has to carry enough digits for both to read back unchanged.
    EXPECT_EQ(e["lower"].get<double>(),
              e["q"].get<double>() - e["half_width"].get<double>());
    if (std::isnan(effects[j].percent)) {
      EXPECT_TRUE(e["variation_percent"].is_null());
    } else {
      EXPECT_NEAR(e["variation_percent"].get<double>(), effects[j].percent,
                  0.05);
    }
    EXPECT_EQ(e["significant"], true);
    // The CSV row holds the JSON's values, null as an empty field, each
    // number reading back as the same double.
    const std::vector<std::string>& row = rows[j + 1];
    ASSERT_EQ(row.size(), 14u);
    // The design gives no factor values.
    EXPECT_EQ(row[10], "");
    EXPECT_EQ(row[11], "");
    // These are the first ten CSV columns in file order, so the index in this array is also the
    // column. The remaining four, low, high, s_q and df, are checked separately around it.
    const char* keys[] = {"name",
                          "order",
                          "q",
                          "half_width",
                          "lower",
                          "upper",
                          "variation_percent",
                          "t",
                          "p_value",
                          "significant"};
    // The pooled model: every effect has s_q = s_e / sqrt(12) = 1.0308 at
    // 8 degrees of freedom (the textbook's figures), and no ratio.
    EXPECT_EQ(std::stod(row[12]), e["s_q"].get<double>());
    EXPECT_NEAR(e["s_q"].get<double>(), 1.0308, 5e-5);
    EXPECT_EQ(row[13], "8");
    EXPECT_EQ(e["df"], 8);
    EXPECT_TRUE(e["pooled_variance_ratio"].is_null());
    // The type is taken from the JSON value, not from the column, so a value that turns null in
    // one output must turn empty in the other.
    for (size_t f = 0; f < 10; ++f) {
      SCOPED_TRACE(keys[f]);
      const json& v = e[keys[f]];
      if (v.is_null()) {
        EXPECT_EQ(row[f], "");
      } else if (v.is_string()) {
        EXPECT_EQ(row[f], v.get<std::string>());
      } else if (v.is_boolean()) {
        EXPECT_EQ(row[f], v.get<bool>() ? "true" : "false");
      } else {
        EXPECT_EQ(std::stod(row[f]), v.get<double>());
      }
    }
  }
  // memory*cache: t = 5 / 1.0308 = 4.85, between t[0.995; 8] = 3.355 and
  // t[0.9995; 8] = 5.041 of the published table.
  EXPECT_GT(doc["effects"][3]["p_value"].get<double>(), 0.001);
  EXPECT_LT(doc["effects"][3]["p_value"].get<double>(), 0.01);

  const double means[] = {15, 48, 24, 77};
  const json& xs = doc["experiments"];
  ASSERT_EQ(xs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(xs[i]["file"], "data/" + s.experiments[i].file);
    EXPECT_EQ(xs[i]["r"], 3);
    EXPECT_EQ(xs[i]["mean_response"], means[i]);
    EXPECT_NEAR(xs[i]["predicted_response"].get<double>(), means[i], 1e-12);
    // 1.86 x s_e / sqrt(3)
    EXPECT_NEAR(xs[i]["ci_half_width"].get<double>(), 3.8345, 5e-5);
  }
  // Experiment 1 has memory high and cache low, which fixes the order of the means above: memory
  // changes fastest, then cache.
  EXPECT_EQ(xs[1]["levels"], json({{"memory", 1}, {"cache", -1}}));
}

TEST_F(OutputsCliTest, FactorValuesOfTheDesignReachTheJsonAndTheCsv) {
  const Study s = memoryCache();
  writeStudy(s);
  // The report is taken before the design is rewritten, to show that adding factor values leaves
  // it unchanged.
  const RunResult plain = run({"design"});
  // Only cache has values; a comma in a value is quoted in the CSV.
  writeFile(dir.file("design"), s.designFile("data") +
                                    "factor_values cache 1,5 8\n");
  const RunResult r = run({"--json=out.json", "--csv=out.csv", "design"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  const json doc = readJson("out.json");
  checkSchema(doc);
  EXPECT_EQ(doc["context"]["factor_values"],
            json::parse(R"({"memory": null, "cache": {"low": "1,5",
                                                      "high": "8"}})"));
  for (const json& x : doc["experiments"]) {
    EXPECT_TRUE(x["values"]["memory"].is_null());
    // The value follows the experiment's own level: the first name after the factor is used at -1
    // and the second at 1.
    EXPECT_EQ(x["values"]["cache"], x["levels"]["cache"] == 1 ? "8" : "1,5");
  }
  const auto rows = csvRows(readFile(dir.file("out.csv")));
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::string> lowHigh[] = {
      {"perf", "", ""}, {"memory", "", ""}, {"cache", "1,5", "8"},
      {"memory*cache", "", ""}};
  for (size_t j = 0; j < 4; ++j) {
    ASSERT_EQ(rows[j + 1].size(), 14u);
    // Columns 10 and 11 are low and high. They are filled for a factor that has values and stay
    // empty for the mean, for memory and for the interaction.
    EXPECT_EQ((std::vector<std::string>{rows[j + 1][0], rows[j + 1][10],
                                        rows[j + 1][11]}),
              lowHigh[j]);
  }
}

TEST_F(OutputsCliTest, UnreplicatedStudyIsJudgedByLenthsMethod) {
  const Study s = unreplicated();
  writeStudy(s);
  const RunResult plain = run({"design"});
  const RunResult r = run({"--json=out.json", "--csv=out.csv", "design"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, plain.out);
  const json doc = readJson("out.json");
  checkSchema(doc);
  const json& c = doc["context"];
  EXPECT_EQ(c["response_variable"], s.respVar);
  EXPECT_EQ(c["error_df"], 0);
  EXPECT_TRUE(c["s_e"].is_null());
  EXPECT_TRUE(c["t_quantile"]["value"].is_null());
  EXPECT_EQ(c["significance"], "lenth");
  // Worked from the seven |q| values 0.3, 0.5, 0.8, 1.2, 2.5, 6 and 10: the median is 1.2, so s0 =
  // 1.5 x 1.2 = 1.8. Those below 2.5 x 1.8 = 4.5 have the median 0.8, which gives PSE = 1.5 x 0.8
  // = 1.2.
  EXPECT_NEAR(c["lenth"]["s0"].get<double>(), 1.8, 1e-12);
  EXPECT_NEAR(c["lenth"]["pse"].get<double>(), 1.2, 1e-12);
  // Seven effects divided by three. The fraction is kept, so the quantile lies between the table's
  // rows for 2 and 3 degrees of freedom; hence the bounds on the margin instead of one expected
  // number.
  EXPECT_EQ(c["lenth"]["t_quantile"]["df"], 7.0 / 3);
  EXPECT_EQ(c["lenth"]["t_quantile"]["level"], 0.9);
  // Between t[0.95; 3] = 2.353 and t[0.95; 2] = 2.920, times 1.2.
  const double margin = c["lenth"]["margin_of_error"].get<double>();
  EXPECT_GT(margin, 2.353 * 1.2);
  EXPECT_LT(margin, 2.920 * 1.2);

  const auto rows = csvRows(readFile(dir.file("out.csv")));
  ASSERT_EQ(rows.size(), 9u);
  for (size_t j = 0; j < 8; ++j) {
    const json& e = doc["effects"][j];
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_TRUE(e["half_width"].is_null());
    // The rule is applied again from the JSON's own margin, so the flag, the margin and q must
    // agree with each other. The mean, q = 50, passes through the same comparison and counts as
    // significant.
    const bool big = std::fabs(e["q"].get<double>()) > margin;
    EXPECT_EQ(e["significant"], big);
    EXPECT_EQ(rows[j + 1][0], e["name"].get<std::string>());
    EXPECT_EQ(rows[j + 1][3], "");  // half_width
    EXPECT_EQ(rows[j + 1][9], big ? "true" : "false");
  }
  EXPECT_EQ(doc["effects"][1]["name"], "A");
  EXPECT_EQ(doc["effects"][1]["significant"], true);
  EXPECT_EQ(doc["effects"][4]["name"], "A*B");
  EXPECT_EQ(doc["effects"][4]["significant"], false);
  // Without an estimate of the error there is no confidence interval, for an experiment's mean as
  // for an effect.
  EXPECT_TRUE(doc["experiments"][0]["ci_half_width"].is_null());
}

TEST_F(OutputsCliTest, ExactTUsesStudentsQuantileInEveryOutput) {
  const Study s = memoryCache();
  writeStudy(s);
  const RunResult r =
      run({"--exact-t", "-c", "0.9", "--json=out.json", "design"});
  EXPECT_EQ(r.status, 0);
  // t[0.95; 8] = 1.859548 to six decimals, instead of the table's 1.860.
  EXPECT_EQ(r.out, reference::analyse(s, false, 1.8595480375).report);
  const json doc = readJson("out.json");
  EXPECT_EQ(doc["context"]["t_quantile"]["method"], "exact");
  EXPECT_NEAR(doc["context"]["t_quantile"]["value"].get<double>(), 1.859548,
              5e-7);
}

// The files of every figure in `dir`, sorted; without the SVGs when
// gnuplot has not drawn them.
std::vector<std::string> figureFiles(bool drawn) {
  // Nothing is sorted here: stems and types are written in alphabetical order, so the names come
  // out in the order the directory listing is compared in. A new figure has to be inserted at its
  // place.
  std::vector<std::string> names;
  for (const char* stem : {"effects", "halfnormal", "interactions",
                           "main_effects", "qq", "residuals"}) {
    for (const char* type : {"dat", "gp", "svg"}) {
      if (drawn || std::string(type) != "svg") {
        names.push_back(std::string(stem) + "." + type);
      }
    }
  }
  return names;
}

bool hasText(const std::string& svg, const std::string& text) {
  // Matches a whole text element, so looking for "C" does not find "A*B*C". The text must be given
  // as the SVG spells it, with & and < escaped.
  return svg.find("<text>" + text + "</text>") != std::string::npos;
}

// The width and height of the plot's frame: the last closed path gnuplot
// draws before the first plot.
struct Extent {
  // The zeros are also the answer when no frame is found, so a caller must check for a plausible
  // size before comparing two extents.
  double width = 0;
  double height = 0;
};
Extent frame(const std::string& svg) {
  const size_t plots = svg.find("<g id=\"gnuplot_plot_1\"");
  // Both searches run backwards from the first plot: first to the end of the last closed path,
  // then from there to where that path starts. Searching forwards would find some earlier path,
  // such as the background.
  const size_t z = svg.rfind(" Z  '", plots);
  const size_t path = svg.rfind("d='M", z);
  if (plots == std::string::npos || z == std::string::npos ||
      path == std::string::npos) {
    return {};
  }
  // Starts after the four characters d='M and stops before the closing Z, leaving corners
  // separated by spaces. For "10,20 L110,20 L110,70 L10,70" the result is a width of 100 and a
  // height of 50.
  std::istringstream corners(svg.substr(path + 4, z - path - 4));
  // The minimum starts at plus infinity and the maximum at minus infinity, so the first corner
  // replaces both, whatever its coordinates and wherever the path begins.
  double x[2] = {INFINITY, -INFINITY};
  double y[2] = {INFINITY, -INFINITY};
  std::string point;
  while (corners >> point) {
    if (point[0] == 'L') point.erase(0, 1);
    const size_t comma = point.find(',');
    const double px = std::stod(point.substr(0, comma));
    const double py = std::stod(point.substr(comma + 1));
    x[0] = std::min(x[0], px);
    x[1] = std::max(x[1], px);
    y[0] = std::min(y[0], py);
    y[1] = std::max(y[1], py);
  }
  return {x[1] - x[0], y[1] - y[0]};
}

TEST_F(OutputsCliTest, PlotsAreDrawnByGnuplot) {
  const Study s = memoryCache();
  writeStudy(s);
  const RunResult r = run({"--plot=figs", "design"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Compares the complete listing, so a leftover temporary file in the plot directory fails the
  // test as surely as a missing figure.
  EXPECT_EQ(listing(dir.file("figs")), figureFiles(true));
  const struct {
    const char* name;
    std::vector<std::string> texts;  // title and axis labels
    const char* mark;                // how gnuplot draws one bar or point
    // One per effect or sample in the first plot's group, plus the key's
    // sample where gnuplot draws it there (an opaque key, as in qq.svg, is
    // drawn again after the plots, in groups of its own).
    size_t marks;
  } figures[] = {
      {"effects",
       {"Pareto chart of the effects on perf", "|q| (linear scale)",
        "significant", "confidence interval half-width (90 %)"},
       "<polygon",
       3 + 1},
      {"halfnormal",
       {"Half-normal plot of the effects on perf", "half-normal quantile",
        "|q| (linear scale)", "memory", "cache", "memory*cache",
        "noise: |q| = s_q x quantile"},
       "<use xlink:href='#gpPt6'",
       0 + 1},  // every effect is significant
      {"main_effects",
       {"Main effects on perf: mean response at each level (dashed: the "
        "mean of all experiments)",
        "memory", "cache", "mean response (linear scale)", "low", "high"},
       "<use xlink:href='#gpPt6'",
       2},
      {"interactions",
       {"Interactions on perf: the largest two-factor interaction "
        "(parallel lines: no interaction)",
        "memory*cache, q = 5", "memory", "cache low", "cache high",
        "mean response (linear scale)"},
       "<use xlink:href='#gpPt6'",
       2},
      {"residuals",
       {"Residuals of perf against the predicted response",
        "predicted response (linear scale)", "residual (linear scale)"},
       "<use xlink:href='#gpPt6'",
       12},
      {"qq",
       {"Normal Q-Q plot of the residuals of perf", "normal quantile",
        "residual (linear scale)"},
       "<use xlink:href='#gpPt6'",
       12},
  };
  for (const auto& f : figures) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(std::string("figs/") + f.name + ".svg");
    // Only checks that the SVG is well-formed XML, which unescaped text from the design would
    // break. The content is checked by the searches that follow.
    const RunResult lint = runProgram({"/usr/bin/xmllint", "--noout", path});
    EXPECT_EQ(lint.status, 0) << lint.err;
    const std::string svg = readFile(path);
    for (const std::string& text : f.texts) {
      EXPECT_TRUE(hasText(svg, text)) << text;
    }
    // The panels of a multiplot number their plots 1a, 1b, ...
    const int first = svg.find("gnuplot_plot_1a") == std::string::npos ? 1 : 0;
    // An ordinary figure is cut out by plotGroup(). In a multiplot the part from 1a to 2a is the
    // first panel's first plot, so the marks counted are its two points, one for each level, and
    // not those of both panels.
    const std::string group =
        first == 1 ? plotGroup(svg, 1)
                   : svg.substr(svg.find("<g id=\"gnuplot_plot_1a\""),
                                svg.find("<g id=\"gnuplot_plot_2a\"") -
                                    svg.find("<g id=\"gnuplot_plot_1a\""));
    EXPECT_EQ(count(group, f.mark), f.marks);
  }
  // One gnuplot draws the figures in turn: the Pareto chart's own tic
  // labels must not replace the residual plot's numbered axis (15 to 77).
  EXPECT_TRUE(hasText(readFile(dir.file("figs/residuals.svg")), " 40"));
  // The significance line is the 90 % half-width, 1.86 x 1.0308 = 1.92.
  const std::string script = readFile(dir.file("figs/effects.gp"));
  // Searches the script instead of the drawing, where the value would appear only as a coordinate.
  EXPECT_NE(script.find("1.917"), std::string::npos) << script;
  // The bars by decreasing |q| from the top: memory, cache, memory*cache.
  EXPECT_NE(script.find("('memory' 3, 'cache' 2, 'memory*cache' 1)"),
            std::string::npos);
}

TEST_F(OutputsCliTest, FactorPlotsFollowTheDeclaredOrder) {
  // Declared "memory cache": the report lists cache first, the plots
  // memory. Experiment means 15, 48, 24, 77.
  writeStudy(memoryCache());
  // In the data, 0 stands for low and 1 for high. Memory's low mean is (15 + 24) / 2 = 19.5 and
  // its high mean (48 + 77) / 2 = 62.5; cache has (15 + 48) / 2 = 31.5 and (24 + 77) / 2 = 50.5.
  ASSERT_EQ(run({"--plot=figs", "design"}).status, 0);
  EXPECT_NE(readFile(dir.file("figs/main_effects.dat"))
                .find("# memory\n0 19.5\n1 62.5\n\n\n# cache\n0 31.5\n1 "
                      "50.5\n\n\n"),
            std::string::npos);
  // Rows are memory's levels and columns cache's: 15 and 24 are the means at low memory with cache
  // low and high. Exchanging the factors would give the rows 15 48 and 24 77.
  EXPECT_NE(readFile(dir.file("figs/interactions.dat"))
                .find("# memory*cache\n0 15 24\n1 48 77\n"),
            std::string::npos);
  const std::string svg = readFile(dir.file("figs/main_effects.svg"));
  EXPECT_LT(svg.find("<text>memory</text>"), svg.find("<text>cache</text>"));
  // Half-normal quantiles of (3 + i - 0.5) / 6: 0.2104, 0.6745, 1.383.
  const std::string half = readFile(dir.file("figs/halfnormal.dat"));
  // The points are in increasing |q|, the reverse of the Pareto chart, because the quantiles
  // increase with the rank i. Cache, with |q| = 9.5, is second and gets the middle quantile.
  EXPECT_NE(half.find("# 1 memory*cache\n# 2 cache\n# 3 memory\n0.2104"),
            std::string::npos)
      << half;
  EXPECT_NE(half.find("\n0.6744897501960818 9.5 9.5 1\n"), std::string::npos);
}

TEST_F(OutputsCliTest, FactorValuesNameTheLevelsInThePlotsAndThePage) {
  writeStudy(memoryCache());
  // Appends to the design that writeStudy() made, so the study must be written first; the new line
  // names values for memory alone.
  writeFile(dir.file("design"), readFile(dir.file("design")) +
                                    "factor_values memory 1GiB 8GiB\n");
  ASSERT_EQ(run({"--plot=figs", "--html=page.html", "design"}).status, 0);
  // memory has values; cache, without, keeps low and high.
  const std::string main = readFile(dir.file("figs/main_effects.gp"));
  EXPECT_NE(main.find("set xtics ('1GiB' 0, '8GiB' 1)"), std::string::npos);
  EXPECT_NE(main.find("set xtics ('low' 0, 'high' 1)"), std::string::npos);
  const std::string svg = readFile(dir.file("figs/interactions.svg"));
  EXPECT_TRUE(hasText(svg, "1GiB"));
  EXPECT_TRUE(hasText(svg, "cache low"));
  const std::string page = readFile(dir.file("page.html"));
  EXPECT_NE(page.find("memory (<span class=\"low\">1GiB</span> to <span "
                      "class=\"high\">8GiB</span>), cache"),
            std::string::npos);
  // The file a1b0.sav is memory high and cache low. The named value and the plain word must both
  // keep the class that marks the level.
  EXPECT_NE(page.find("<tr><td>data/a1b0.sav</td><td><span "
                      "class=\"high\">8GiB</span></td><td><span "
                      "class=\"low\">low</span></td>"),
            std::string::npos);
}

TEST_F(OutputsCliTest, EveryResponseAxisSaysItsScale) {
  writeStudy(memoryCache());
  // Both runs write to the same directory, so the second also shows that existing figures are
  // replaced: one left over from the first would still say linear scale.
  for (const bool log : {false, true}) {
    SCOPED_TRACE(log ? "-m" : "additive");
    std::vector<std::string> args = {"--plot=figs", "design"};
    if (log) args.insert(args.begin(), "-m");
    ASSERT_EQ(run(args).status, 0);
    const std::string scale = log ? " (log10 scale)" : " (linear scale)";
    const struct {
      const char* figure;
      std::vector<std::string> axes;
    } cases[] = {
        {"effects", {"|q|"}},
        {"halfnormal", {"|q|"}},
        {"main_effects", {"mean response"}},
        {"interactions", {"mean response"}},
        {"residuals", {"predicted response", "residual"}},
        {"qq", {"residual"}},
    };
    for (const auto& c : cases) {
      const std::string svg =
          readFile(dir.file(std::string("figs/") + c.figure + ".svg"));
      for (const std::string& axis : c.axes) {
        EXPECT_TRUE(hasText(svg, axis + scale)) << c.figure << ": " << axis;
      }
    }
  }
}

TEST_F(OutputsCliTest, ParetoChartOfManyEffectsDrawsTheLargest) {
  Study s{"thr", {"a", "b", "c", "d", "e", "f"}, {}};
  for (uint32_t levels = 0; levels < 64; ++levels) {
    // The response is a sum of separate contributions of the bits, so the interactions vanish
    // apart from rounding. Factor a dominates with q = 3.5 + 0.05 = 3.55. The chart therefore has
    // bars of both kinds, and the check below has to add the two groups.
    const double y = 100 + 7 * (levels & 1) + 0.1 * levels;
    s.experiments.push_back(
        {"e" + std::to_string(levels) + ".sav", levels, {y, y + 1}});
  }
  writeStudy(s);
  EXPECT_EQ(run({"--plot=figs", "design"}).status, 0);
  const std::string svg = readFile(dir.file("figs/effects.svg"));
  EXPECT_TRUE(hasText(svg,
                      "Pareto chart of the effects on thr (the 40 largest of "
                      "63)"));
  // 40 bars, significant or not, and the two kinds' key samples.
  EXPECT_EQ(count(plotGroup(svg, 1) + plotGroup(svg, 2), "<polygon"), 40u + 2);
  // The data hold every effect, after the 63 comment lines naming them.
  EXPECT_EQ(count(readFile(dir.file("figs/effects.dat")), "\n"), 1u + 63 + 63);
}

TEST_F(OutputsCliTest, LongEffectNamesWidenTheParetoChartNotSqueezeItsBars) {
  // Bars of factors named with 2 and with 40 characters keep the same room.
  Extent frames[2];
  for (const size_t length : {size_t{2}, size_t{40}}) {
    SCOPED_TRACE(length);
    // Each length gets its own subdirectory, since writeStudy() cannot write a second study into
    // the same place.
    const std::string at = "names" + std::to_string(length);
    Study s{"y", {}, {}};
    for (char c : {'a', 'b', 'c', 'd'}) {
      s.factors.push_back(std::string(length, c));
    }
    for (uint32_t levels = 0; levels < 16; ++levels) {
      s.experiments.push_back({"e" + std::to_string(levels) + ".sav",
                               levels,
                               {1.0 + levels * levels, 2.0 + levels}});
    }
    writeStudy(s, at);
    ASSERT_EQ(run({"--plot=figs", "design"}, at).status, 0);
    const std::string svg = readFile(dir.file(at + "/figs/effects.svg"));
    frames[length == 2 ? 0 : 1] = frame(svg);
    // The longest name is that of the interaction of all four factors.
    EXPECT_TRUE(hasText(svg, length == 2 ? "aa*bb*cc*dd"
                                         : std::string(28, 'a') + "..." +
                                               std::string(28, 'd')));
  }
  // These lower limits come before the comparison because frame() returns zeros when it finds
  // nothing, and two zero frames would agree perfectly.
  EXPECT_GT(frames[0].width, 500);
  EXPECT_GT(frames[0].height, 300);
  EXPECT_NEAR(frames[1].width, frames[0].width, 20);
  EXPECT_NEAR(frames[1].height, frames[0].height, 20);
}

TEST_F(OutputsCliTest, PlotsOfAnUnreplicatedStudyQuoteItsNameAndUseLenth) {
  const Study s = unreplicated();
  writeStudy(s);
  const RunResult r = run({"--plot=figs", "design"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* name : {"effects", "halfnormal", "main_effects",
                           "interactions", "residuals", "qq"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(std::string("figs/") + name + ".svg");
    EXPECT_EQ(runProgram({"/usr/bin/xmllint", "--noout", path}).status, 0);
    // In XML text & and < have to be escaped, while quotes may stand as they are. The apostrophe
    // must also survive gnuplot's own quoting, or the script would not run and no SVG would be
    // there to read.
    EXPECT_NE(readFile(path).find("it's,\"a&amp;b&lt;c\""), std::string::npos);
  }
  // A = 10 and B = -6 are above Lenth's margin, 2.82 to 3.5; A*B = 2.5 and
  // the rest are below.
  const std::string effects = readFile(dir.file("figs/effects.svg"));
  // The first plot holds the significant bars and the second the others, two and five of the seven
  // effects, each with one more polygon for its sample in the key.
  EXPECT_EQ(count(plotGroup(effects, 1), "<polygon"), 2u + 1);
  EXPECT_EQ(count(plotGroup(effects, 2), "<polygon"), 5u + 1);
  EXPECT_TRUE(hasText(effects, "Lenth's margin of error (90 %)"));
  const std::string half = readFile(dir.file("figs/halfnormal.svg"));
  EXPECT_TRUE(hasText(half, "noise: |q| = PSE x quantile"));
  // The significant effects are named, and only they.
  EXPECT_TRUE(hasText(half, "A"));
  EXPECT_TRUE(hasText(half, "B"));
  EXPECT_FALSE(hasText(half, "A*B"));
  EXPECT_FALSE(hasText(half, "C"));
}

TEST_F(OutputsCliTest, WithoutGnuplotTheScriptsAreWrittenAndTheRunFails) {
  writeStudy(memoryCache());
  // The directory does not exist, so the lookup of gnuplot finds nothing. The report must still be
  // complete, and the JSON, which does not need gnuplot, must still be written.
  const RunResult r = runOnPath(dir.file("nothing"),
                                {"--plot=figs", "--json=out.json", "design"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, reference::analyse(memoryCache(), false, 1.860).report);
  EXPECT_EQ(r.err,
            "varanto: gnuplot is not on the PATH: install it (Debian package "
            "gnuplot-nox) to draw the figures; their scripts and data are in "
            "figs\nTerminated: No such file or directory\n");
  EXPECT_EQ(listing(dir.file("figs")), figureFiles(false));
  EXPECT_TRUE(fileExists(dir.file("out.json")));

  // A gnuplot that fails.
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  writeFile(dir.file("bin/gnuplot"), "#!/bin/sh\nexit 3\n");
  // Without the execute bit the script could not be started and the failure would be a different
  // one from the nonzero exit status meant here. The script uses only shell built-ins, since the
  // PATH holds nothing but this directory.
  ASSERT_EQ(chmod(dir.file("bin/gnuplot").c_str(), 0755), 0);
  const RunResult failed =
      runOnPath(dir.file("bin"), {"--plot=figs", "design"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "varanto: figs: gnuplot failed to draw the figures (exit status "
            "3)\nTerminated: Input/output error\n");
}

// The HTML page's text between `open` and the next `close` after it.
std::string between(const std::string& text, const std::string& open,
                    const std::string& close) {
  // Returns an empty string when `open` is missing, so a lost table shows up as failed searches
  // and zero counts. When `close` is missing, everything after `open` is returned.
  const size_t begin = text.find(open);
  if (begin == std::string::npos) return "";
  const size_t end = text.find(close, begin + open.size());
  return text.substr(begin + open.size(), end == std::string::npos
                                              ? end
                                              : end - begin - open.size());
}

TEST_F(OutputsCliTest, HtmlPageHoldsTheAnalysisAndEveryFigureInline) {
  const Study s = unreplicated();
  writeStudy(s);
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
  const RunResult plain = run({"design"});
  // Calls runProgram() directly because run() cannot set a variable for the child. With TMPDIR
  // pointing to a directory of the test's own, anything the program leaves behind can be seen in
  // its listing.
  const RunResult r = runProgram({"/usr/bin/env", "TMPDIR=" + dir.file("tmp"),
                                  VARANTO_BIN, "--html=page.html", "design"},
                                 dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, plain.out);
  // The figures were drawn in a temporary directory, removed since.
  EXPECT_EQ(listing(dir.file("tmp")), std::vector<std::string>{});
  const std::string page = readFile(dir.file("page.html"));
  // rfind() with position 0 can match only at the start, so this tests the prefix without
  // searching the page.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  const std::string name = "it&#39;s,&quot;a&amp;b&lt;c&quot;";
  EXPECT_NE(page.find("<title>Analysis of " + name + " in design</title>"),
            std::string::npos);

  // Nothing outside the page is needed: no script, style sheet, image or
  // frame to fetch; the only URLs are the SVG namespaces' names, and every
  // link is to an anchor on the page.
  for (const char* outside : {"<script", "<link", "<img", "<iframe",
                              "src=", "@import", "<?xml", "<!DOCTYPE svg"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // The total must equal the sum of the permitted forms, so a single other address anywhere on the
  // page breaks the equality. The same method is used for the links and the url() references
  // below.
  EXPECT_EQ(count(page, "http"),
            count(page, "xmlns=\"http://www.w3.org/2000/svg\"") +
                count(page, "xmlns:xlink=\"http://www.w3.org/1999/xlink\""));
  EXPECT_EQ(count(page, "href="),
            count(page, "href=\"#") + count(page, "href='#"));
  EXPECT_EQ(count(page, "url("), count(page, "url(#"));

  // The effects table: q0, then the effects in declared order, the
  // significant ones (A and B, by Lenth's method) marked.
  const std::string effects =
      between(page, "<table class=\"effects\">", "</table>");
  EXPECT_EQ(count(effects, "<tr"), 1u + 8);
  // The mean is significant as well, as in the JSON, which makes three marked rows with A and B.
  EXPECT_EQ(count(effects, "<tr class=\"significant\">"), 2u + 1);  // q0 too
  size_t at = 0;
  for (const char* effect : {"A", "B", "C", "A*B", "A*C", "B*C", "A*B*C"}) {
    SCOPED_TRACE(effect);
    // Looks for the whole cell, so that A is not found inside A*B. Each position has to lie beyond
    // the previous one, which checks the order of the rows.
    const size_t found = effects.find(std::string("<td>") + effect + "</td>");
    ASSERT_NE(found, std::string::npos);
    EXPECT_GT(found, at);
    at = found;
  }
  EXPECT_NE(effects.find("<tr class=\"significant\"><td>A</td><td "
                         "class=\"num\">1</td><td class=\"num\">10</td>"),
            std::string::npos);
  EXPECT_NE(effects.find("<tr><td>A*B</td><td class=\"num\">2</td><td "
                         "class=\"num\">2.5</td>"),
            std::string::npos);
  const std::string context =
      between(page, "<table class=\"context\">", "</table>");
  EXPECT_NE(context.find("Lenth's method (r = 1)"), std::string::npos);
  EXPECT_NE(context.find("PSE = 1.2,"), std::string::npos);

  const std::string experiments =
      between(page, "<table class=\"experiments\">", "</table>");
  EXPECT_EQ(count(experiments, "<tr>"), 1u + 8);
  EXPECT_NE(experiments.find("<tr><td>data/e5.sav</td><td><span "
                             "class=\"high\">high</span></td><td><span "
                             "class=\"low\">low</span></td><td><span "
                             "class=\"high\">high</span></td><td "
                             "class=\"num\">1</td><td class=\"num\">61.7</td>"),
            std::string::npos);

  // Every figure inline, its identifiers its own.
  EXPECT_EQ(count(page, "<figure id=\"figure-"), 6u);
  EXPECT_EQ(count(page, "<svg"), 6u);
  // gnuplot uses the same identifiers in each SVG it writes. In one page they would collide, and a
  // reference could pick up another figure's symbol, so each must carry its figure's prefix and
  // the bare form must be gone.
  EXPECT_EQ(count(page, "id='gpPt6'"), 0u);
  EXPECT_EQ(count(page, "id='figure-qq-gpPt6'"), 1u);
  // The references have to be renamed along with the identifiers. Both sides count the renamed
  // reference, the right one only within use elements, so none may occur elsewhere.
  EXPECT_EQ(count(page, "xlink:href='#figure-qq-gpPt6'"),
            count(readFile(dir.file("page.html")),
                  "<use xlink:href='#figure-"
                  "qq-gpPt6'"));
  EXPECT_NE(page.find("<title>Normal Q-Q plot of the residuals</title>"),
            std::string::npos);
}

TEST_F(OutputsCliTest, HtmlPageTakesTheFiguresOfThePlotDirectory) {
  writeStudy(memoryCache());
  // A gnuplot that notes each of its runs.
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  // The wrapper appends one line per start and then becomes the real gnuplot through exec, passing
  // on its arguments and exit status. It names that program in full, because the PATH leads back
  // to the wrapper.
  writeFile(dir.file("bin/gnuplot"), "#!/bin/sh\necho run >> " +
                                         dir.file("runs") +
                                         "\nexec /usr/bin/gnuplot \"$@\"\n");
  ASSERT_EQ(chmod(dir.file("bin/gnuplot").c_str(), 0755), 0);
  const RunResult r =
      runOnPath(dir.file("bin"), {"--plot=figs", "--html=page.html", "design"});
  EXPECT_EQ(r.status, 0);
  // A single line shows that the six figures of the directory and those of the page came from one
  // drawing, even though both outputs were requested.
  EXPECT_EQ(readFile(dir.file("runs")), "run\n");
  const std::string page = readFile(dir.file("page.html"));
  EXPECT_EQ(count(page, "<svg"), 6u);
  EXPECT_NE(page.find("<text>Pareto chart of the effects on perf</text>"),
            std::string::npos);
}

TEST_F(OutputsCliTest, HtmlPageWithoutGnuplotKeepsItsTablesAndTheRunFails) {
  writeStudy(memoryCache());
  const RunResult r =
      runOnPath(dir.file("nothing"), {"--html=page.html", "design"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, reference::analyse(memoryCache(), false, 1.860).report);
  EXPECT_EQ(r.err,
            "varanto: page.html: written without its figures: gnuplot is not "
            "on the PATH: install it (Debian package gnuplot-nox) to draw the "
            "figures\nTerminated: No such file or directory\n");
  const std::string page = readFile(dir.file("page.html"));
  EXPECT_EQ(count(page, "<svg"), 0u);
  // Each figure's place is taken by a message, and the three tables are complete, so the page
  // remains useful although the run reports failure.
  EXPECT_EQ(count(page, "<p class=\"missing\">gnuplot is not on the PATH"), 6u);
  EXPECT_EQ(count(page, "<table"), 3u);
}

// What a headless browser made of a page: the document after loading, and
// the lines of its console.
struct BrowserView {
  RunResult run;
  std::string dom;
  std::vector<std::string> console;
};

const char* const kChromium = "/usr/bin/chromium";

// Loads `page` in headless Chromium (a fresh profile under `dir`, no
// network) and dumps its document.
BrowserView browse(const TempDir& dir, const std::string& page) {
  // The name depends on the process, so two calls within one test use the same profile directory.
  // It lies in the test's own directory, as does HOME, which keeps the browser away from the
  // user's settings.
  const std::string profile = dir.file("profile-" + std::to_string(getpid()));
  testing_support::ChildOptions options;
  options.cwd = dir.path();
  // Puts a limit on a browser that hangs, which would otherwise block the whole test run.
  options.watchdogSeconds = 120;
  BrowserView view;
  view.run = testing_support::runChild(
      {"/usr/bin/env", "HOME=" + dir.path(), kChromium, "--headless",
       "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + profile,
       "--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + page},
      options);
  // The two streams are used for different things: --dump-dom prints the loaded document on
  // stdout, and the logging option sends the console's messages to stderr, where they are mixed
  // with the browser's other log lines.
  view.dom = view.run.out;
  std::istringstream lines(view.run.err);
  for (std::string line; std::getline(lines, line);) {
    // Keeps only lines that carry the console's tag, so the browser's remarks about its own
    // environment do not count as errors of the page.
    if (line.find(":CONSOLE") != std::string::npos) {
      view.console.push_back(line);
    }
  }
  return view;
}

// Measures what the browser drew of a page; its findings go into a <pre>
// of the dumped document as JSON.
const char* const kCheckScript = R"(<script>
(function () {
  const out = {};
  out.tables = Array.from(document.querySelectorAll('table')).map(t => {
    const r = t.getBoundingClientRect();
    return {name: t.className, rows: t.tBodies[0].rows.length,
            width: r.width, height: r.height};
  });
  out.significant = document.querySelectorAll('tr.significant').length;
  out.figures = Array.from(document.querySelectorAll('figure')).map(f => {
    const svg = f.querySelector('svg');
    if (!svg) return {id: f.id, width: 0, height: 0, drawn: 0, texts: 0};
    const r = svg.getBoundingClientRect();
    const shown = e => { const b = e.getBBox(); return b.width > 0 || b.height > 0; };
    return {id: f.id, width: r.width, height: r.height,
            drawn: Array.from(svg.querySelectorAll('path,polygon,use')).filter(shown).length,
            texts: Array.from(svg.querySelectorAll('text')).filter(shown).length};
  });
  const ids = Array.from(document.querySelectorAll('[id]')).map(e => e.id);
  out.duplicateIds = ids.length - new Set(ids).size;
  out.brokenReferences = Array.from(document.querySelectorAll('use')).filter(u =>
      !document.getElementById((u.getAttribute('xlink:href') || '').slice(1))).length;
  out.resources = performance.getEntriesByType('resource').length;
  const pre = document.createElement('pre');
  pre.id = 'check';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>
)";

TEST_F(OutputsCliTest, HtmlPageRendersInAHeadlessBrowser) {
  // The browser is optional. A skipped test is reported as such, with the reason, and does not
  // look like a page that was checked and passed.
  if (access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << kChromium
                 << " is not installed (tools/install-deps installs it): the "
                    "page is not checked in a browser";
  }
  // The console of a page with errors is seen: the check can fail.
  writeFile(dir.file("broken.html"),
            "<!DOCTYPE html><html><body><script>console.error('seen'); "
            "missing();</script></body></html>");
  const BrowserView broken = browse(dir, dir.file("broken.html"));
  ASSERT_EQ(broken.run.status, 0) << broken.run.err;
  // One line for console.error and one for the uncaught error of calling an undefined function. If
  // either went unseen, the empty console expected of the real page below would prove nothing.
  EXPECT_EQ(broken.console.size(), 2u) << broken.run.err;

  writeStudy(memoryCache());
  ASSERT_EQ(run({"-m", "--html=page.html", "--json=out.json", "design"}).status,
            0);
  const json doc = readJson("out.json");
  int significant = 0;
  for (const json& e : doc["effects"]) {
    // The comparison gives 1 or 0, and a null flag compares unequal to true and adds nothing.
    significant += e["significant"] == true;
  }
  std::string page = readFile(dir.file("page.html"));
  // Placed at the end of the body so that the tables and figures before it are already parsed when
  // the script measures them. It goes into a copy; the program's own page stays as written.
  page.insert(page.rfind("</body>"), kCheckScript);
  writeFile(dir.file("checked.html"), page);
  const BrowserView view = browse(dir, dir.file("checked.html"));
  ASSERT_EQ(view.run.status, 0) << view.run.err;
  EXPECT_EQ(view.console, std::vector<std::string>{});
  // The script creates this element at run time, and its own source never spells the tag like
  // that, so the search finds the findings and not the script. An empty result means that the
  // script did not finish.
  std::string found = between(view.dom, "<pre id=\"check\">", "</pre>");
  ASSERT_NE(found, "") << view.dom.substr(0, 2000);
  const json check = json::parse(found);
  SCOPED_TRACE(check.dump(1));

  ASSERT_EQ(check["tables"].size(), 3u);
  const struct {
    const char* name;
    // Rows of the table body only, as the script counts them, so the heading row is not included:
    // four effects and four experiments.
    size_t rows;
  } tables[] = {{"context", 15}, {"effects", 4}, {"experiments", 4}};
  for (size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(tables[t].name);
    const json& table = check["tables"][t];
    EXPECT_EQ(table["name"], tables[t].name);
    EXPECT_EQ(table["rows"], tables[t].rows);
    EXPECT_GT(table["width"].get<double>(), 200);
    // Requires more than 20 pixels per row, for instance over 300 for the 15 context rows, so a
    // table that is present but collapsed fails.
    EXPECT_GT(table["height"].get<double>(), 20.0 * tables[t].rows);
  }
  // Compares marked rows with the JSON of the same run, so the expected number need not be known
  // for the -m analysis.
  EXPECT_EQ(check["significant"], significant);

  ASSERT_EQ(check["figures"].size(), 6u);
  for (const json& figure : check["figures"]) {
    SCOPED_TRACE(figure["id"].get<std::string>());
    EXPECT_GT(figure["width"].get<double>(), 300);
    EXPECT_GT(figure["height"].get<double>(), 200);
    // Counts only shapes whose bounding box is not empty. An SVG whose symbols no longer resolve
    // would have the elements but draw little of them.
    EXPECT_GT(figure["drawn"].get<int>(), 10);
    EXPECT_GT(figure["texts"].get<int>(), 5);
  }
  EXPECT_EQ(check["duplicateIds"], 0);
  EXPECT_EQ(check["brokenReferences"], 0);
  // The browser's own list of fetched resources must be empty, which confirms by loading the page
  // that it needs nothing from outside.
  EXPECT_EQ(check["resources"], 0);
}

TEST_F(OutputsCliTest, UnwritableOutputsFailAfterTheReportNamingThem) {
  writeStudy(memoryCache());
  // An empty regular file, used where a directory is needed, both as the plot directory itself and
  // as its parent.
  writeFile(dir.file("plain"), "");
  const std::string report =
      reference::analyse(memoryCache(), false, 1.860).report;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"full disk",
       {"--json=/dev/full"},
       "varanto: /dev/full: cannot write the JSON file\n"
       "Terminated: No space left on device\n"},
      {"missing directory",
       {"--csv=missing/out.csv"},
       "varanto: missing/out.csv: cannot open the CSV file\n"
       "Terminated: No such file or directory\n"},
      {"plot directory is a file",
       {"--plot=plain"},
       "varanto: plain: cannot create the plot directory\n"
       "Terminated: Not a directory\n"},
      {"HTML page on a full disk",
       {"--html=/dev/full"},
       "varanto: /dev/full: cannot write the HTML page\n"
       "Terminated: No space left on device\n"},
      {"plot directory under a file",
       {"--plot=plain/figs"},
       "varanto: plain/figs: cannot create the plot directory\n"
       "Terminated: Not a directory\n"},
      {"all of them, each tried",
       {"--json=/dev/full", "--csv=missing/out.csv", "--plot=plain"},
       "varanto: /dev/full: cannot write the JSON file: No space left on "
       "device\n"
       "varanto: missing/out.csv: cannot open the CSV file: No such file or "
       "directory\n"
       "varanto: plain: cannot create the plot directory\n"
       "Terminated: Not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("design");
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    // The report must be complete on stdout in each case: an output that cannot be written costs
    // the exit status, not the analysis.
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, c.err);
  }
  // A failing output does not keep the others from being written.
  const RunResult r = run({"--json=/dev/full", "--csv=out.csv", "design"});
  EXPECT_EQ(r.status, 1);
  // The JSON failure comes first, yet the CSV has its heading and four effects, so the program
  // goes on to the next output after an error.
  EXPECT_EQ(csvRows(readFile(dir.file("out.csv"))).size(), 5u);
}

TEST_F(OutputsCliTest, MalformedOptionValuesAreUsageErrors) {
  writeStudy(memoryCache());
  // Run without arguments to obtain the usage text, which each bad command line below must print
  // on stdout as well.
  const RunResult usage = run({});
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--json=", "design"}, "varanto: --json needs a name\n"},
      {{"--csv=", "design"}, "varanto: --csv needs a name\n"},
      {{"--plot", "", "design"}, "varanto: --plot needs a name\n"},
      {{"--html=", "design"}, "varanto: --html needs a name\n"},
      {{"--exact-t=yes", "design"}, ""},  // getopt's own diagnostic
      {{"design", "--json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usage.out);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err, "");
    }
  }
  // Usage errors must be found before anything is written: after all the cases the directory holds
  // only what writeStudy() put there.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"data", "design"}));
}

}  // namespace
