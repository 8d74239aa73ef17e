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

  // Experiment `s`'s row as the design gives it: every column's name and
  // sign.
  Row row(uint32_t s) const {
    Row out;
    for (uint32_t c = 0; c < cfg->getNumColumns(); ++c) {
      out[cfg->getColumnName(c)] = cfg->getSign(s, c);
    }
    return out;
  }

  void expectComplete(const std::vector<std::string>& factors,
                      const std::string& rVar = "thr") {
    ASSERT_EQ(cfg->getNumColumns(), uint32_t{1} << factors.size());
    for (size_t s = 0; s < (size_t{1} << factors.size()); ++s) {
      SCOPED_TRACE("experiment " + std::to_string(s));
      EXPECT_EQ(row(static_cast<uint32_t>(s)), expectedRow(factors, s, rVar));
    }
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
};

TEST_F(SignTableTest, ThreeFactorExampleRow) {
  build({"A", "B", "C"});
  // A high, B low, C high.
  EXPECT_EQ(row(5), (Row{{"A", 1},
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
  for (const auto& column : row(0)) names.push_back(column.first);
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

}  // namespace
