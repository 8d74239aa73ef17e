// The analysis of a fraction's design file: its effects against an ordinary
// least-squares fit computed here, its report and JSON named by the alias
// chains, and design files that break the defining relation.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/results.h"
#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The 2^(5-2) fraction D = A*B, E = -A*C, its experiments in standard order
// of A, B, C, each factor's level as a sign, computed here from the
// generators.
std::vector<std::vector<int>> fractionRows() {
  // Bits 0, 1 and 2 of the row number are the levels of A, B and C, so A changes fastest. Row 2
  // has A and C low and B high, which makes D = A*B = -1 and E = -A*C = -1. The refusal test
  // alters rows by index and relies on this order.
  std::vector<std::vector<int>> rows;
  for (int row = 0; row < 8; ++row) {
    const int a = (row & 1) != 0 ? 1 : -1;
    const int b = (row & 2) != 0 ? 1 : -1;
    const int c = (row & 4) != 0 ? 1 : -1;
    rows.push_back({a, b, c, a * b, -a * c});
  }
  return rows;
}

// Indexed like the columns of a row, so kNames[3] is the generated factor D. The names are single
// letters from 'A' on, which lets the least-squares test turn a name back into a column by
// subtracting 'A'.
const char* const kNames[] = {"A", "B", "C", "D", "E"};

// Solves the least-squares problem min |X beta - y| by the normal equations
// and Gauss-Jordan elimination with partial pivoting, in long double.
std::vector<double> leastSquares(const std::vector<std::vector<double>>& x,
                                 const std::vector<double>& y) {
  // x must have at least one row, since p is read from the first, and its columns must be
  // independent: a dependent column leaves a zero pivot, and the steps below divide by the pivots.
  const size_t p = x[0].size();
  // The augmented matrix has X'X in its first p columns and X'y in the last. Its elements start at
  // zero, which the sums below need.
  std::vector<std::vector<long double>> a(p, std::vector<long double>(p + 1));
  for (size_t i = 0; i < p; ++i) {
    for (size_t j = 0; j < p; ++j) {
      for (size_t n = 0; n < x.size(); ++n) a[i][j] += x[n][i] * x[n][j];
    }
    for (size_t n = 0; n < x.size(); ++n) a[i][p] += x[n][i] * y[n];
  }
  for (size_t col = 0; col < p; ++col) {
    size_t pivot = col;
    for (size_t r = col; r < p; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    std::swap(a[col], a[pivot]);
    // Rows above the pivot are cleared as well, so the matrix ends up diagonal and needs no back
    // substitution. The update may start at col because the pivot row is already zero to the left
    // of it.
    for (size_t r = 0; r < p; ++r) {
      if (r == col) continue;
      const long double f = a[r][col] / a[col][col];
      for (size_t j = col; j <= p; ++j) a[r][j] -= f * a[col][j];
    }
  }
  std::vector<double> beta(p);
  for (size_t i = 0; i < p; ++i) {
    beta[i] = static_cast<double>(a[i][p] / a[i][i]);
  }
  return beta;
}

// analyse reads the design back through path(), so writeStudy has to run before it; failure does
// both the writing and the parsing itself.
class FractionAnalysisTest : public testing::Test {
 protected:
  // Writes the fraction's design file and r random samples per experiment;
  // `rows` may be altered to break the design.
  void writeStudy(const std::vector<std::vector<int>>& rows, int r,
                  uint32_t seed) {
    const std::string data = dir.file("data");
    // A later call in the same test, as in the loop over seeds, finds the directory already there,
    // so a failing mkdir must not stop it.
    mkdir(data.c_str(), 0755);
    std::ostringstream design;
    design << "savefile_dir " << data << "\nresponse_var thr\n"
           << "generator D = A*B\ngenerator E = -A*C\n"
           << "num_pr_factors 5 A B C D E\n";
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 1);
    // Emptied so that samples[i] holds the responses of the latest study and not those of an
    // earlier seed.
    samples.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string file = "e" + std::to_string(i) + ".sav";
      design << file;
      for (int f = 0; f < 5; ++f) {
        design << " " << kNames[f] << " " << (rows[i][f] > 0 ? 1 : 0);
      }
      design << "\n";
      std::string bytes;
      std::vector<double> ys;
      // Since D is A*B, the 2*A*B term shows up in D's column, and since D*E is -B*C, the 0.5*D*E
      // term counts as -0.5 in the column of B*C. Experiment 0 has D high and the other factors
      // low, so its y is 50 - 4 + 3 + 2 - 1 - 0.5 = 49.5 before the noise.
      for (int j = 0; j < r; ++j) {
        // A response with real main effects and interactions.
        const double y = 50 + 4 * rows[i][0] - 3 * rows[i][1] +
                         2 * rows[i][0] * rows[i][1] + rows[i][2] +
                         0.5 * rows[i][3] * rows[i][4] + noise(rng);
        ys.push_back(y);
        RunRecordWriter(static_cast<uint32_t>(j + 1))
            .addAvg("thr", {{0, y}})
            .appendTo(bytes);
      }
      samples.push_back(ys);
      writeFile(data + "/" + file, bytes);
    }
    writeFile(path(), design.str());
  }

  void analyse(config& c) {
    c.parseConfigFile(path(), "", "");
    c.keepOnlySelected(false, 0);
    c.loadData();
    c.completeMatrix();
    c.compEffects(false, false, 0);
    c.compSquares(false, 0);
  }

  // Runs the parser alone, so a broken design has to be caught before any data is loaded. The
  // marker returned when nothing is thrown matches no expected message, so the caller's comparison
  // fails and shows it.
  std::string failure(const std::vector<std::vector<int>>& rows) {
    writeStudy(rows, 2, 1);
    try {
      cfg.parseConfigFile(path(), "", "");
    } catch (const DesignFailure& f) {
      EXPECT_EQ(f.getErrno(), EINVAL);
      return f.what();
    }
    return "(no failure)";
  }

  std::string path() const { return dir.file("design"); }

  TempDir dir;
  config cfg;
  std::vector<std::vector<double>> samples;
};

TEST_F(FractionAnalysisTest, EffectsEqualALeastSquaresFitOfTheLeadingMembers) {
  const std::vector<std::vector<int>> rows = fractionRows();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    writeStudy(rows, 3, seed);
    config fit;
    analyse(fit);
    // Eight experiments give eight columns, the constant and seven alias sets. The loops below
    // index columns 0 to 7, hence the assertion.
    ASSERT_EQ(fit.getNumColumns(), 8u);
    // The model matrix: one column per alias set, the product of the
    // levels of its leading member's factors; every sample a row.
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    for (size_t i = 0; i < rows.size(); ++i) {
      std::vector<double> row;
      for (uint32_t c = 0; c < 8; ++c) {
        double v = 1;
        // Column 0 is the constant and keeps v = 1. For the others the leader is split at '*': B*E
        // in experiment 0 gives -1 * -1 = 1. This needs a leader without a minus sign, as the
        // leaders A, B, C, D, E, B*C and B*E of this fraction are.
        if (c != 0) {
          std::istringstream leader(fit.getColumnLeader(c));
          std::string name;
          while (std::getline(leader, name, '*')) {
            v *= rows[i][name[0] - 'A'];
          }
        }
        row.push_back(v);
      }
      for (double s : samples[i]) {
        x.push_back(row);
        y.push_back(s);
      }
    }
    const std::vector<double> beta = leastSquares(x, y);
    // The error share and the shares of the seven alias sets must fill the total sum of squares;
    // the constant is left out of the sum.
    double shares = 100 * fit.sse / fit.sst;
    for (uint32_t c = 0; c < 8; ++c) {
      EXPECT_NEAR(fit.getEffect(c), beta[c], 1e-9) << fit.getColumnName(c);
      if (c != 0) shares += 100 * fit.getSquare(c) / fit.sst;
    }
    EXPECT_NEAR(shares, 100, 1e-9);
  }
}

TEST_F(FractionAnalysisTest, TheReportNamesEachLineByItsAliasChain) {
  writeStudy(fractionRows(), 2, 5);
  analyse(cfg);
  testing::internal::CaptureStdout();
  cfg.printOutput(0.9);
  const std::string out = testing::internal::GetCapturedStdout();
  // The name of a report line is the text before its first colon. A line without a colon is kept
  // whole, so an unexpected line also breaks the comparison.
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    names.push_back(line.substr(0, line.find(':')));
  // D = A*B and E = -A*C: I = A*B*D = -A*C*E = -B*C*D*E.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "thr", "A=B*D=-C*E", "B=A*D", "C=-A*E", "D=A*B",
                       "E=-A*C", "B*C=-D*E", "B*E=-C*D", "errors per"}));
  // The constant's aliases are the words of the defining relation. The four-factor word -B*C*D*E
  // is not in the list.
  EXPECT_EQ(cfg.getColumnAliases(0),
            (std::vector<std::string>{"thr", "A*B*D", "-A*C*E"}));
}

TEST_F(FractionAnalysisTest,
       AnUnreplicatedFractionIsJudgedByLenthWithItsAliases) {
  // With one sample per experiment, the eight coefficients use up the eight observations and leave
  // nothing to estimate the error from.
  writeStudy(fractionRows(), 1, 9);
  analyse(cfg);
  ResultSettings settings;
  settings.designFile = path();
  const Results res = computeResults(cfg, settings);
  EXPECT_TRUE(res.useLenth);
  EXPECT_TRUE(std::isfinite(res.lenthMargin));
  EXPECT_EQ(res.effects.size(), 8u);
  EXPECT_EQ(res.effects[1].name, "A");
  EXPECT_EQ(res.effects[1].aliases,
            (std::vector<std::string>{"A", "B*D", "-C*E"}));
  // Multiplying B*C by the words A*B*D, -A*C*E and -B*C*D*E gives A*C*D, -A*B*E and -D*E. The
  // alias list includes the three-factor members, while the report's chain for this column stops
  // at B*C=-D*E.
  EXPECT_EQ(res.effects[6].aliases,
            (std::vector<std::string>{"B*C", "-D*E", "-A*B*E", "A*C*D"}));
  for (size_t j = 1; j < res.effects.size(); ++j) {
    EXPECT_TRUE(res.effects[j].significant.has_value()) << res.effects[j].name;
  }
  // Each experiment's predicted response is its mean: the fraction is
  // saturated.
  for (const ExperimentResult& e : res.experiments) {
    EXPECT_NEAR(e.predicted, e.mean, 1e-9) << e.file;
  }
  const std::string json = jsonText(res);
  EXPECT_NE(json.find("\"generators\": [\n        \"D = A*B\",\n        "
                      "\"E = -A*C\"\n      ]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"resolution\": 3"), std::string::npos);
}

TEST_F(FractionAnalysisTest, ADesignFileThatBreaksTheFractionIsRefused) {
  // Experiment 2 has A low and B high, so D must be low; the flip puts it at level 1.
  std::vector<std::vector<int>> broken = fractionRows();
  broken[2][3] = -broken[2][3];
  EXPECT_EQ(failure(broken),
            path() +
                ":8: experiment 'e2.sav' breaks the defining relation: its "
                "factor 'D' is at level 1 where D=A*B sets 0");
  // The whole row is copied, so it still satisfies both generators and the repetition is its one
  // fault.
  std::vector<std::vector<int>> repeated = fractionRows();
  repeated[5] = repeated[4];
  EXPECT_EQ(failure(repeated),
            path() +
                ":11: experiment 'e5.sav' has the same levels as experiment "
                "'e4.sav'");
  // The header still says E = -A*C, so the very first experiment is at fault: A and C are low
  // there, which sets E low, and the flip makes it high.
  std::vector<std::vector<int>> sign = fractionRows();
  for (auto& row : sign) row[4] = -row[4];  // the other fraction: E = A*C
  EXPECT_EQ(failure(sign),
            path() +
                ":6: experiment 'e0.sav' breaks the defining relation: its "
                "factor 'E' is at level 1 where E=-A*C sets 0");

  // Each text is a whole design file, and each message is what follows the path. The case with 34
  // factors shows that the count itself is accepted: four generators leave 30 basic factors, hence
  // 2^30 = 1073741824 experiments, and the error is that the file ends after its fifth line.
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } kCases[] = {
      {"a generated factor in a word",
       "response_var t\ngenerator D = A*B\ngenerator E = D*C\n"
       "num_pr_factors 5 A B C D E\n",
       ":3: generator E=D*C: the word of E names D, which is generated: a "
       "word is a product of basic factors"},
      {"a main effect aliased", "generator D = A\nnum_pr_factors 4 A B C D\n",
       ":1: generator D=A: D = A aliases a main effect with another: a word "
       "needs two basic factors or more"},
      {"an unknown factor", "generator D = A*X\nnum_pr_factors 4 A B C D\n",
       ":1: generator D=A*X: \"X\" is not a factor"},
      {"no equals sign", "generator D A*B\nnum_pr_factors 4 A B C D\n",
       ":1: a generator is 'generator FACTOR = WORD', not 'D A*B'"},
      {"after the factors",
       "num_pr_factors 1 A\na.sav A 0\nb.sav A 1\ngenerator B = A*A\n",
       ":4: a generator after num_pr_factors: the generators come before the "
       "factors"},
      {"more factors than a full design may have",
       "generator f30 = f0*f1\ngenerator f31 = f0*f2\ngenerator f32 = f0*f3\n"
       "generator f33 = f0*f4\nnum_pr_factors 34 f0 f1 f2 f3 f4 f5 f6 f7 f8 "
       "f9 f10 f11 f12 f13 f14 f15 f16 f17 f18 f19 f20 f21 f22 f23 f24 f25 "
       "f26 f27 f28 f29 f30 f31 f32 f33\n",
       ":6: the file ends where the file name of experiment 1 of 1073741824 "
       "is expected"},
      {"a name of an alias chain",
       "generator D = A*B\nnum_pr_factors 4 A B -C D\n",
       ":2: factor name '-C' of a fraction contains '=' or begins with '-'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(path(), c.text);
    // A new object for each case, so that nothing read before one refusal can affect the next
    // parse.
    config fresh;
    try {
      fresh.parseConfigFile(path(), "", "");
      ADD_FAILURE() << "no error";
    } catch (const DesignFailure& f) {
      const std::string what = f.what();
      EXPECT_EQ(what, path() + c.message);
    }
  }
}

}  // namespace
