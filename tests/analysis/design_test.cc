/*
 * Feeds small design texts to the parser and checks what it stores or how it fails. The fixture
 * writes each text to one file in a temporary directory, parses it, and turns the result into
 * plain values: factor names, a list of sign rows, or a failure message with the standard error
 * output. The accepted texts pin down the word-based grammar, in which line breaks only separate
 * words and later values replace earlier ones; the refused ones pin down the exact message and the
 * line it names.
 */
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;
// Maps a column name to its sign, so that comparing two rows does not depend on the order of the
// columns.
typedef std::map<std::string, int32_t> Row;

class DesignFileTest : public testing::Test {
 protected:
  // Writes `text` as the design file and reads it into `cfg`.
  void parse(const std::string& text, const std::string& rVar = "",
             const std::string& dataDir = "") {
    writeFile(path(), text);
    // The same object is used for each call within a test, so a second parse must replace what the
    // first one stored.
    cfg.parseConfigFile(path(), rVar, dataDir);
  }

  // Parses `text`, which must fail; returns the failure's message and the
  // standard error written meanwhile.
  std::pair<std::string, std::string> failure(const std::string& text,
                                              const std::string& rVar = "") {
    writeFile(path(), text);
    testing::internal::CaptureStderr();
    // If parsing succeeds, this text is returned and the caller's comparison of messages fails
    // with a readable difference.
    std::string what = "(no failure)";
    try {
      cfg.parseConfigFile(path(), rVar, "");
    } catch (const DesignFailure& f) {
      what = f.what();
      // Faults in the text carry EINVAL, unlike a file that cannot be opened, which keeps the
      // system's error number.
      EXPECT_EQ(f.getErrno(), EINVAL);
    }
    return {what, testing::internal::GetCapturedStderr()};
  }

  // Every experiment's signs of the identity and the factor columns.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    // A design of k two-level factors has 2^k experiments, and k = 0 still has one.
    for (uint32_t s = 0; s < (uint32_t{1} << cfg.numPrFac); ++s) {
      Row row;
      for (uint32_t c = 0; c < cfg.getNumColumns(); ++c) {
        // The test holds for 0 and the powers of two, so of columns 0 to 7 it keeps 0, 1, 2 and 4:
        // the identity and the single factors. For c = 0 the subtraction wraps around, but 0 &
        // anything is 0.
        if ((c & (c - 1)) == 0) row[cfg.getColumnName(c)] = cfg.getSign(s, c);
      }
      out.push_back(row);
    }
    return out;
  }

  std::vector<std::string> factors() const {
    return std::vector<std::string>(cfg.namePrFac,
                                    cfg.namePrFac + cfg.numPrFac);
  }

  std::string path() const { return dir.file("design"); }

  TempDir dir;
  config cfg;
};

TEST_F(DesignFileTest, ReadsTheTwoFactorExample) {
  // The third entry names buffer before load. Its row below must still have load at 1 and buffer
  // at -1, since levels are matched by factor name and not by position.
  parse(
      "savefile_dir results\n"
      "response_var delay\n"
      "num_pr_factors 2 load buffer\n"
      "run_ll.sav load 0 buffer 0\n"
      "run_lh.sav load 0 buffer 1\n"
      "run_hl.sav buffer 0 load 1\n"
      "run_hh.sav load 1 buffer 1\n");
  EXPECT_EQ(cfg.saveDir, "results");
  EXPECT_EQ(cfg.respVar, "delay");
  EXPECT_EQ(factors(), (std::vector<std::string>{"load", "buffer"}));
  const char* files[] = {"run_ll.sav", "run_lh.sav", "run_hl.sav",
                         "run_hh.sav"};
  for (int s = 0; s < 4; ++s) EXPECT_EQ(cfg.save[s].saveFileName, files[s]);
  EXPECT_EQ(rows(), (std::vector<Row>{
                        {{"delay", 1}, {"load", -1}, {"buffer", -1}},
                        {{"delay", 1}, {"load", -1}, {"buffer", 1}},
                        {{"delay", 1}, {"load", 1}, {"buffer", -1}},
                        {{"delay", 1}, {"load", 1}, {"buffer", 1}},
                    }));
}

TEST_F(DesignFileTest, CommentsMayStandBetweenAnyTwoWords) {
  // A '#' opens a comment only at the start of a word, so thr#1 stays whole. The last comment is
  // ended by the end of the file, without a line break.
  parse(
      "# a study\n"
      "response_var thr#1 # the measure\n"
      "num_pr_factors # k follows\n 1 A\n"
      "a.sav A # level next\n 0\n"
      "b.sav A 1 # done");
  EXPECT_EQ(cfg.respVar, "thr#1");
  EXPECT_EQ(rows(), (std::vector<Row>{{{"thr#1", 1}, {"A", -1}},
                                      {{"thr#1", 1}, {"A", 1}}}));
}

TEST_F(DesignFileTest, ReadsLevelsAsAtoiDoes) {
  const struct {
    const char* level;
    int32_t sign;
  } cases[] = {{"0", -1}, {"00", -1}, {"high", -1}, {"+0", -1},
               {"1", 1},  {"2", 1},   {"-1", 1},    {"7x", 1}};
  // A level is low when its number is 0 and high otherwise: "high" has no leading number and
  // counts as 0, while "7x" counts as 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    config fresh;
    // The second experiment takes the opposite level, because two experiments with the same levels
    // would be refused and hide the case under test.
    const std::string other = c.sign > 0 ? "0" : "1";
    writeFile(path(), "response_var t num_pr_factors 1 A a.sav A " +
                          std::string(c.level) + " b.sav A " + other);
    fresh.parseConfigFile(path(), "", "");
    EXPECT_EQ(fresh.getSign(0, 1), c.sign);
  }
}

TEST_F(DesignFileTest, OptionsOverrideTheFileAndItsValueWordIsSkipped) {
  // The values from the options win, yet "delay" and "results" must still be consumed as the
  // values of their keys. With no factors, the single experiment has only the identity column.
  parse(
      "response_var delay savefile_dir results\n"
      "num_pr_factors 0 only.sav\n",
      "thr", "data");
  EXPECT_EQ(cfg.respVar, "thr");
  EXPECT_EQ(cfg.saveDir, "data");
  EXPECT_EQ(rows(), (std::vector<Row>{{{"thr", 1}}}));
}

TEST_F(DesignFileTest, ValueWordThatIsAKeyIsReadAsAKeyUnderAnOption) {
  // With -o the word after response_var comes up as a key itself.
  parse("response_var savefile_dir dir num_pr_factors 0 x.sav", "thr");
  EXPECT_EQ(cfg.saveDir, "dir");
  EXPECT_EQ(cfg.respVar, "thr");
}

TEST_F(DesignFileTest, IdentityColumnFollowsALateResponseVariable) {
  // The response variable changes after the block has been read, so the identity column's name
  // must not be fixed while the block is parsed.
  parse(
      "response_var early\n"
      "num_pr_factors 1 A a.sav A 0 b.sav A 1\n"
      "response_var late\n");
  EXPECT_EQ(cfg.respVar, "late");
  EXPECT_EQ(rows(), (std::vector<Row>{{{"late", 1}, {"A", -1}},
                                      {{"late", 1}, {"A", 1}}}));
}

TEST_F(DesignFileTest, LaterBlockAndLaterValuesReplaceEarlierOnes) {
  parse(
      "savefile_dir one response_var t\n"
      "num_pr_factors 1 A a.sav A 0 b.sav A 1\n"
      "savefile_dir two\n"
      "num_pr_factors 0 c.sav\n");
  // The second block leaves nothing of the first: no factor, and c.sav in the place of a.sav as
  // the only experiment.
  EXPECT_EQ(cfg.saveDir, "two");
  EXPECT_EQ(cfg.numPrFac, 0u);
  EXPECT_EQ(cfg.save[0].saveFileName, "c.sav");
  EXPECT_EQ(rows(), (std::vector<Row>{{{"t", 1}}}));
}

TEST_F(DesignFileTest, FileNamesAreTakenByPositionEvenWhenTheyAreKeys) {
  // With one factor an entry is a file name followed by one pair of factor and level. Inside the
  // block a key word in the file name's place is therefore just a name, and the response variable
  // stays t; unknown words are skipped only outside.
  parse(
      "response_var t num_pr_factors 1 A\n"
      "response_var A 0\n"
      "num_pr_factors A 1\n"
      "unknown words are skipped\n");
  EXPECT_EQ(cfg.save[0].saveFileName, "response_var");
  EXPECT_EQ(cfg.save[1].saveFileName, "num_pr_factors");
  EXPECT_EQ(cfg.respVar, "t");
}

TEST_F(DesignFileTest, ShortFileWithManyFactorsFailsAtTheMissingWord) {
  // 2^30 experiments are announced: the table must not be built before the
  // entries are there.
  std::string text = "response_var t num_pr_factors 30";
  for (int f = 1; f <= 30; ++f) text += " f" + std::to_string(f);
  text += "\na.sav f1 0\n";
  EXPECT_EQ(failure(text).first,
            path() +
                ":3: the file ends where a factor name of experiment 'a.sav' "
                "is expected");
}

TEST_F(DesignFileTest, ReportsEachFaultWithFileAndLine) {
  const struct {
    const char* name;
    std::string text;
    std::string rVar;
    std::string what;  // after "<path>"
    std::string err;
  } cases[] = {
      {"empty file", "", "", ":1: unexpected end of the file", ""},
      {"only comments", "# one\n  # two\n", "",
       ":3: unexpected end of the file", ""},
      {"no factor block", "response_var t\n", "", ": no num_pr_factors entry",
       ""},
      {"no response variable", "num_pr_factors 0 a.sav\n", "",
       ": no response variable: no response_var entry and no -o option", ""},
      {"k missing", "response_var t num_pr_factors", "",
       ":1: the file ends where the number of factors of num_pr_factors is "
       "expected",
       ""},
      {"k above 30", "response_var t\nnum_pr_factors 31", "",
       ":2: num_pr_factors 31 is not between 0 and 30", ""},
      {"k below 0", "num_pr_factors -1", "",
       ":1: num_pr_factors -1 is not between 0 and 30", ""},
      {"factor names missing", "num_pr_factors 2 A\n", "",
       ":2: the file ends where the name of factor 2 of 2 is expected", ""},
      {"entries missing", "num_pr_factors 1 A a.sav A 0\n", "",
       ":2: the file ends where the file name of experiment 2 of 2 is "
       "expected",
       ""},
      {"level missing", "num_pr_factors 1 A a.sav A 0 b.sav A", "",
       ":1: the file ends where the level of factor 'A' of experiment "
       "'b.sav' is expected",
       ""},
      {"undeclared factor", "num_pr_factors 1 A\na.sav A 0\nb.sav B 1\n", "t",
       ":3: experiment 'b.sav' names factor 'B', which is not declared",
       "config file error: Invalid argument\n"},
      {"factor named twice, another left out",
       "num_pr_factors 2 A B\na.sav A 0 A 1\n", "t",
       ":2: experiment 'a.sav' gives no level for factor 'B'", ""},
      {"same levels twice", "num_pr_factors 1 A\na.sav A 0\nb.sav A 00\n", "t",
       ":3: experiment 'b.sav' has the same levels as experiment 'a.sav'", ""},
      {"factor declared twice", "num_pr_factors 2 A\nA", "t",
       ":2: factor 'A' is declared twice", ""},
      {"star in a factor name", "num_pr_factors 2 A B*C", "t",
       ":1: factor name 'B*C' contains '*'", ""},
      {"factor named as the response variable",
       "num_pr_factors 1\nthr\na.sav thr 0 b.sav thr 1\n", "thr",
       ":2: factor 'thr' has the name of the response variable", ""},
      {"factor named as a late response variable",
       "num_pr_factors 1 A a.sav A 0 b.sav A 1 response_var A", "",
       ":1: factor 'A' has the name of the response variable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error is compared too, so a case that expects an empty text also proves that the
    // parser printed nothing.
    const auto [what, err] = failure(c.text, c.rVar);
    EXPECT_EQ(what, path() + c.what);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(DesignFileTest, AMissingFileFailsWithTheSystemError) {
  try {
    // Opening the file is what fails here, so the error number is ENOENT and the message has no
    // line.
    cfg.parseConfigFile(dir.file("absent"), "", "");
    FAIL() << "no failure";
  } catch (const DesignFailure& f) {
    EXPECT_EQ(std::string(f.what()),
              dir.file("absent") + ": cannot open the design file");
    EXPECT_EQ(f.getErrno(), ENOENT);
  }
}

TEST_F(DesignFileTest, FactorValuesLinesGiveEachFactorItsTwoValues) {
  // Anywhere in the file, before or after the block; a later line wins.
  parse(
      "factor_values buffer 4 8\n"
      "response_var delay num_pr_factors 2 load buffer\n"
      "a load 0 buffer 0 b load 1 buffer 0 c load 0 buffer 1 d load 1 buffer 1\n"
      "factor_values buffer 16 # comment\n 32\n");
  // The values are indexed by declared factor, not by the order of the factor_values lines: load
  // is 0 and has none, buffer is 1 and takes 16 and 32 from the later line.
  ASSERT_EQ(cfg.factorValues.size(), 2u);
  EXPECT_FALSE(cfg.factorValues[0].known);
  EXPECT_TRUE(cfg.factorValues[1].known);
  EXPECT_EQ(cfg.factorValues[1].low, "16");
  EXPECT_EQ(cfg.factorValues[1].high, "32");

  // A file without such lines, as older runners wrote them, has none known.
  parse("response_var t num_pr_factors 1 A a.sav A 0 b.sav A 1\n");
  ASSERT_EQ(cfg.factorValues.size(), 1u);
  EXPECT_FALSE(cfg.factorValues[0].known);
}

TEST_F(DesignFileTest, FactorValuesOfAnUndeclaredFactorOrCutShortFail) {
  const std::string block =
      "response_var t\nnum_pr_factors 1 A a.sav A 0 b.sav A 1\n";
  EXPECT_EQ(failure(block + "factor_values B 1 2\n").first,
            path() + ":3: factor_values names factor 'B', which is not "
                     "declared");
  EXPECT_EQ(failure(block + "factor_values A 1\n").first,
            path() + ":4: the file ends where the high value of factor 'A' "
                     "is expected");
}

}  // namespace
