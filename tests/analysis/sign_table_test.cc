#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;
typedef std::map<std::string, int32_t> Row;

// Builds a full design over `factors` (declared in that order), with
// experiment s at the high level of factor f when bit f of s is set, and
// completes its sign table in a new `cfg`.
class SignTableTest : public testing::Test {
 protected:
  void build(const std::vector<std::string>& factors,
             const std::string& rVar = "thr") {
    parse(factors, rVar);
    cfg->completeMatrix();
  }

  // The same without completing the sign table.
  void parse(const std::vector<std::string>& factors,
             const std::string& rVar = "thr") {
    std::string text = "response_var " + rVar + "\nnum_pr_factors " +
                       std::to_string(factors.size());
    for (const std::string& f : factors) text += " " + f;
    for (size_t s = 0; s < (size_t{1} << factors.size()); ++s) {
      text += "\ne" + std::to_string(s) + ".sav";
      for (size_t f = 0; f < factors.size(); ++f) {
        text += " " + factors[f] + ((s >> f) & 1 ? " 1" : " 0");
      }
    }
    writeFile(dir.file("design"), text + "\n");
    cfg = std::make_unique<config>();
    cfg->parseConfigFile(dir.file("design"), "", "");
  }

  // The row experiment `s` should have: for every non-empty set of factors,
  // their names joined by "*" in declared order and the product of their
  // signs; the identity column with +1.
  static Row expectedRow(const std::vector<std::string>& factors, size_t s,
                         const std::string& rVar = "thr") {
    Row row{{rVar, 1}};
    for (size_t set = 1; set < (size_t{1} << factors.size()); ++set) {
      std::string name;
      int32_t sign = 1;
      for (size_t f = 0; f < factors.size(); ++f) {
        if (!((set >> f) & 1)) continue;
        name += (name.empty() ? "" : "*") + factors[f];
        sign *= (s >> f) & 1 ? 1 : -1;
      }
      row[name] = sign;
    }
    return row;
  }

  void expectComplete(const std::vector<std::string>& factors,
                      const std::string& rVar = "thr") {
    for (size_t s = 0; s < (size_t{1} << factors.size()); ++s) {
      SCOPED_TRACE("experiment " + std::to_string(s));
      EXPECT_EQ(cfg->save[s].valPrFa, expectedRow(factors, s, rVar));
    }
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
};

TEST_F(SignTableTest, ThreeFactorExampleRow) {
  build({"A", "B", "C"});
  // A high, B low, C high.
  EXPECT_EQ(cfg->save[5].valPrFa, (Row{{"A", 1},
                                       {"A*B", -1},
                                       {"A*B*C", -1},
                                       {"A*C", 1},
                                       {"B", -1},
                                       {"B*C", -1},
                                       {"C", 1},
                                       {"thr", 1}}));
  expectComplete({"A", "B", "C"});
}

TEST_F(SignTableTest, NamesFollowTheDeclaredOrder) {
  build({"C", "B", "A"});
  std::vector<std::string> names;
  for (const auto& column : cfg->save[0].valPrFa) names.push_back(column.first);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "B*A", "C", "C*A", "C*B",
                                             "C*B*A", "thr"}));
  expectComplete({"C", "B", "A"});
}

TEST_F(SignTableTest, EveryDesignGetsAllColumns) {
  const struct {
    const char* name;
    std::vector<std::string> factors;
    std::string rVar;
  } cases[] = {
      {"k = 0", {}, "thr"},
      {"k = 1", {"A"}, "thr"},
      {"k = 2", {"load", "buffer"}, "thr"},
      {"a name inside a later one", {"x", "xy"}, "thr"},
      {"a name inside an earlier one", {"nodes", "n"}, "thr"},
      {"three overlapping names", {"ab", "a", "b"}, "thr"},
      {"identity column sorting first", {"b", "c", "d"}, "a"},
      {"identity column sorting between factors", {"A", "C", "E"}, "B"},
      {"four factors", {"w", "x", "y", "z"}, "thr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.factors, c.rVar);
    expectComplete(c.factors, c.rVar);
  }
}

TEST_F(SignTableTest, ResponseVariableNamedLikeAnInteractionTakesItsPlace) {
  // The interaction A*B replaces the identity column's sign and, being named
  // as the identity column, is never extended: A*B*C is missing. The rows
  // are set up directly, whether or not the design file reader takes such a
  // name.
  parse({"A", "B", "C"});
  cfg->respVar = "A*B";
  for (size_t s = 0; s < 8; ++s) {
    cfg->save[s].valPrFa.erase("thr");
    cfg->save[s].valPrFa["A*B"] = 1;
  }
  cfg->completeMatrix();
  for (size_t s = 0; s < 8; ++s) {
    SCOPED_TRACE("experiment " + std::to_string(s));
    Row expected = expectedRow({"A", "B", "C"}, s, "A*B");
    expected.erase("A*B*C");
    EXPECT_EQ(cfg->save[s].valPrFa, expected);
  }
}

TEST_F(SignTableTest, RowLackingAFactorIsCompletedByItsNames) {
  const std::vector<std::string> factors{"A", "B", "C"};
  const struct {
    const char* name;
    std::string factor;
    // In the completed row, a column holding the factor has sign 0 (true)
    // or is missing (false).
    bool zero;
  } cases[] = {
      {"a later factor gets the sign 0", "B", true},
      {"the first factor is never added", "A", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parse(factors);
    cfg->save[5].valPrFa.erase(c.factor);
    cfg->completeMatrix();
    Row expected;
    for (const auto& [name, sign] : expectedRow(factors, 5)) {
      const bool holds = name != "thr" && name.find(c.factor) != name.npos;
      if (!holds) expected[name] = sign;
      if (holds && c.zero) expected[name] = 0;
    }
    EXPECT_EQ(cfg->save[5].valPrFa, expected);
    EXPECT_EQ(cfg->save[4].valPrFa, expectedRow(factors, 4));
  }
}

}  // namespace
