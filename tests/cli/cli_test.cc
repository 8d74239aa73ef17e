/*
 * Checks the command line of the varanto binary: help and version texts, usage errors, and faults
 * in the design file. Each test writes at most a small design file into a temporary directory,
 * runs the program there and compares exit status, standard output and standard error. Status 0
 * means that help or version was printed, 2 a wrong command line, and 1 a design that could not be
 * used. No run data files are ever written, so no test gets as far as a report.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::expectRun;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// Compared byte for byte, including the tab in the last line, so any change to the program's text
// has to be repeated here.
const char kUsage[] =
    "usage: varanto:\n"
    "varanto path_config_file\n"
    "-c conf     use confidence level 'conf' (default = 0.90)\n"
    "-r name     save data for residual visual test\n"
    "-q name     save data for quantile visual test\n"
    "-o name     specify the response variable for analysis\n"
    "-d name     specify the directory of savefiles\n"
    "-m          use a moltiplicative model for analisys\n"
    "-n id\t    id run to use\n";

class CliTest : public testing::Test {
 protected:
  // The program starts inside dir, so tests pass bare names such as "design", and messages repeat
  // them in that form.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VARANTO_BIN);
    return runProgram(args, dir.path());
  }

  TempDir dir;
};

TEST_F(CliTest, HelpPrintsTheUsageTextAndSucceeds) {
  // This design has no response variable and would fail with status 1 if it were parsed, so status
  // 0 shows that -h ends the run first, even as the last argument.
  writeFile(dir.file("design"), "num_pr_factors 0 a.sav\n");
  expectRun(run({"-h"}), 0, kUsage, "");
  expectRun(run({"-h", "design"}), 0, kUsage, "");
  expectRun(run({"design", "-v", "-h"}), 0, kUsage, "");
}

TEST_F(CliTest, LongHelpListsEveryOptionAndVersionSaysTheProjectVersion) {
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with position 0 matches only at the very start of the text.
  EXPECT_EQ(help.out.rfind("Usage: varanto [OPTION]... DESIGN_FILE\n", 0), 0u);
  // Every option the tool takes, each at the start of a line of its own.
  for (const char* option :
       {"-c CONF", "-o NAME", "-n ID", "-d DIR", "-m ", "-r FILE", "-q FILE",
        "-v ", "--json=FILE", "--csv=FILE", "--plot=DIR", "--html=FILE",
        "--exact-t", "--responses=LIST", "-h ", "--help", "--version"}) {
    // The line break and two blanks tie the match to the start of an option's line, so a mention
    // inside a description does not count.
    EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos)
        << option;
  }
  // The short usage text stays the original one, also beside --help.
  expectRun(run({"-h", "--help"}), 0, kUsage, "");
  const RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("varanto ") + VARANTO_PROJECT_VERSION +
                             "\n");
}

TEST_F(CliTest, UsageErrorsPrintTheUsageTextAndFailWithStatus2) {
  // getopt begins its messages with the program name as it was called, here the full path, while
  // the tool's own messages begin with "varanto:".
  const std::string bin = VARANTO_BIN;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no operand", {}, ""},
      {"no operand after options", {"-v", "-c", "0.95"}, ""},
      {"two operands", {"a", "b"}, ""},
      {"unknown option", {"-x", "design"}, bin + ": invalid option -- 'x'\n"},
      {"missing argument",
       {"design", "-c"},
       bin + ": option requires an argument -- 'c'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The usage text goes to standard output even on an error; standard error holds only getopt's
    // message, or nothing when the operands are wrong.
    expectRun(run(c.args), 2, kUsage, c.err);
  }
}

TEST_F(CliTest, UnreadableDesignFileIsReportedWithItsSystemError) {
  expectRun(run({"absent"}), 1, "",
            "varanto: absent: cannot open the design file\n"
            "Terminated: No such file or directory\n");
}

TEST_F(CliTest, DesignFileFaultsNameFileAndLineAfterTheFirstProgressLine) {
  writeFile(dir.file("design"),
            "response_var thr\n"
            "num_pr_factors 1 A\n"
            "a.sav B 0\n");
  // The undeclared factor is on the third line of the file, hence design:3.
  expectRun(run({"-v", "design"}), 1, "Parsing config file...\n",
            "config file error: Invalid argument\n"
            "varanto: design:3: experiment 'a.sav' names factor 'B', which "
            "is not declared\n"
            "Terminated: Invalid argument\n");
  writeFile(dir.file("design"), "num_pr_factors 0 a.sav\n");
  // A missing entry belongs to no line, so this message names the file alone.
  expectRun(run({"design"}), 1, "",
            "varanto: design: no response variable: no response_var entry "
            "and no -o option\n"
            "Terminated: Invalid argument\n");
}

TEST_F(CliTest, OptionOGivesTheResponseVariableAndTheLastOneWins) {
  // -o supplies the response variable that the file lacks; a later -o wins.
  writeFile(dir.file("design"),
            "num_pr_factors 1 thr a.sav thr 0 b.sav thr 1\n");
  // If the first -o won, the response variable would be thr, which is also a factor here, and
  // parsing would fail. Reaching the loading step shows that "other" was taken.
  const RunResult r = run({"-o", "thr", "-o", "other", "-v", "design"});
  // 39 is the length of the two lines, 23 + 16. The rest is left out because loading then fails
  // for want of a.sav.
  EXPECT_EQ(r.out.substr(0, 39), "Parsing config file...\nLoadnig data...\n");
  writeFile(dir.file("design"),
            "response_var delay num_pr_factors 1 delay a.sav delay 0 b.sav "
            "delay 1\n");
  // The reverse case: the response variable is also a factor, so the run stops while parsing.
  expectRun(run({"-o", "delay", "design"}), 1, "",
            "varanto: design:1: factor 'delay' has the name of the response "
            "variable\n"
            "Terminated: Invalid argument\n");
}

}  // namespace
