/*
 * Runs the varanto-runs program as a child process, one subcommand after another, and compares its
 * exit status, output and error text with what is expected. The fixture gives each test a new
 * temporary directory and starts the program there, so bare names such as runs.dat in arguments
 * and messages mean files of that test. Where a message carries a cause or a number from the
 * measurement library, the test calls the library itself to get the expected text. The collect
 * tests also need the other side of the conversation: a simulation over two named pipes, or an
 * incoming file or pipe that never delivers.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::expectRun;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// Compared byte for byte with standard output, for -h as for the usage errors that print it, so
// the program's short usage and this text must change together.
const char kUsage[] =
    "usage: varanto-runs:\n"
    "varanto-runs collect [-t seconds] path_conf_file incoming_file "
    "command_file\n"
    "varanto-runs check path_conf_file\n"
    "varanto-runs list path_conf_file\n"
    "varanto-runs report [-c conf] [-p prefix] [-t text] [-a] savefile\n"
    "varanto-runs repair savefile\n"
    "varanto-runs study [-j N] [-c conf] [-q] [-k] [-T seconds] "
    "[-e local|slurm] [-s options] [-b N] study_file\n"
    "varanto-runs status [-c conf] study_file\n"
    "varanto-runs analyse [varanto options] study_file\n"
    "varanto-runs export [-o file] study_file\n"
    "varanto-runs export [-o file] -r savefile...\n"
    "varanto-runs design study_file [--json]\n"
    "-c conf     use confidence level 'conf' (default = 0.90)\n"
    "-p prefix   write the measure report files 'prefix'name'suffix'\n"
    "-t text     first field of the report file lines (default = savefile)\n"
    "-a          leave out the distribution measures\n"
    "-t seconds  collect: give up when no run arrives within 'seconds'\n";

// A run record with one sample of `name`, instance `instance`.
std::string record(uint32_t id, double x, const std::string& name = "delay",
                   uint32_t instance = 0) {
  // The bytes of one complete record. Records joined end to end make a saved file of several runs,
  // and a record shortened with substr makes a damaged one.
  return RunRecordWriter(id).addAvg(name, {{instance, x}}).bytes();
}

// googletest builds a new fixture for each test, so no test sees the files of another; the program
// runs within one test do share the directory.
class RunsCliTest : public testing::Test {
 protected:
  // Puts the program's path in front as argv[0] and starts the program in the temporary directory.
  // The list is taken by value, so the insertion leaves the caller's arguments alone.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VARANTO_RUNS_BIN);
    return runProgram(args, dir.path());
  }

  // For the test's own file calls; the program, started inside dir, can be given the bare name
  // instead.
  std::string file(const std::string& name) const { return dir.file(name); }

  TempDir dir;
};

TEST_F(RunsCliTest, HelpPrintsTheUsageTextAndSucceeds) {
  // Help is taken before and after a command name, and it comes before the operand count: collect
  // without its three operands would otherwise end with status 2.
  expectRun(run({"-h"}), 0, kUsage, "");
  expectRun(run({"report", "-h"}), 0, kUsage, "");
  expectRun(run({"collect", "-h"}), 0, kUsage, "");
}

TEST_F(RunsCliTest, LongHelpListsEveryCommandAndItsOptions) {
  // Each command with the options its own parser takes.
  const struct {
    const char* command;
    // Text that must begin an indented help line. An option without an argument carries a trailing
    // blank, so that a longer name with the same start cannot match in its place.
    std::vector<std::string> options;
  } kCommands[] = {
      {"collect", {"-t SECONDS"}},
      {"check", {}},
      {"list", {}},
      {"report", {"-c CONF", "-p PREFIX", "-t TEXT", "-a "}},
      {"repair", {}},
      {"study",
       {"-j N", "-c CONF", "-q ", "-k ", "-T SECONDS", "-e EXECUTOR",
        "-s OPTIONS", "-b N"}},
      {"status", {"-c CONF"}},
      {"analyse", {}},
      {"export", {"-o FILE", "-r "}},
      {"design", {"--json"}},
  };
  const RunResult all = run({"--help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.command);
    // The newline and the two blanks tie the match to the start of a usage line; a command merely
    // mentioned in a sentence does not count.
    const std::string usage = std::string("\n  varanto-runs ") + c.command;
    EXPECT_NE(all.out.find(usage), std::string::npos);
    const RunResult one = run({c.command, "--help"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_NE(one.out.find(usage), std::string::npos);
    for (const std::string& option : c.options) {
      EXPECT_NE(one.out.find("\n  " + option), std::string::npos) << option;
    }
    // Only its own command: no other command's usage line.
    for (const auto& other : kCommands) {
      // The conversion to std::string makes this a comparison of the text and not of two
      // addresses.
      if (std::string(other.command) == c.command) continue;
      // The blank after the name ends it, so that just the whole command word is a hit.
      EXPECT_EQ(one.out.find(std::string("\n  varanto-runs ") +
                             other.command + " "),
                std::string::npos)
          << other.command;
    }
    // Every option of the command is in the whole help too.
    for (const std::string& option : c.options) {
      EXPECT_NE(all.out.find("\n  " + option), std::string::npos) << option;
    }
  }
  // These belong to the program and not to one command, so they are looked for in the whole help
  // alone.
  for (const char* option : {"-h ", "--help", "--version"}) {
    EXPECT_NE(all.out.find(std::string("\n  ") + option), std::string::npos);
  }
}

TEST_F(RunsCliTest, VersionSaysTheProjectVersion) {
  // The number comes from the same macro for every release, so nothing has to be edited here when
  // it changes.
  const std::string expected =
      std::string("varanto-runs ") + VARANTO_PROJECT_VERSION + "\n";
  // Each list spells out its type because the loop cannot deduce one from nested braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"},
        std::vector<std::string>{"study", "--version"}}) {
    expectRun(run(args), 0, expected, "");
  }
}

// The runs and study files named in these command lines are never written. Status 2 therefore also
// shows that the arguments are judged before a file is opened, as a missing file gives status 1.
TEST_F(RunsCliTest, UsageErrorsFailWithStatus2) {
  // The messages about an unknown option or a missing argument start with argv[0], in the manner
  // of getopt, and run() sets that to this path. The other messages start with the bare name
  // varanto-runs.
  const std::string bin = VARANTO_RUNS_BIN;
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The usage text when the command, an option letter or the operand count is wrong; empty when
    // an option's value or its use is refused, where the error line alone tells the cause.
    std::string out;
    std::string err;
  } cases[] = {
      {"no command", {}, kUsage, ""},
      {"unknown command",
       {"gather"},
       kUsage,
       "varanto-runs: unknown command: gather\n"},
      {"collect with two operands", {"collect", "conf", "in"}, kUsage, ""},
      {"check with no operand", {"check"}, kUsage, ""},
      {"list with two operands", {"list", "a", "b"}, kUsage, ""},
      {"repair with no operand", {"repair"}, kUsage, ""},
      {"unknown option",
       {"report", "-x", "runs.dat"},
       kUsage,
       bin + ": invalid option -- 'x'\n"},
      {"missing argument",
       {"report", "runs.dat", "-c"},
       kUsage,
       bin + ": option requires an argument -- 'c'\n"},
      {"level that is not a number",
       {"report", "-c", "high", "runs.dat"},
       "",
       "varanto-runs: -c: not a number: high\n"},
      {"empty level",
       {"report", "-c", "", "runs.dat"},
       "",
       "varanto-runs: -c: not a number: \n"},
      {"level with trailing junk",
       {"report", "-c", "0.9x", "runs.dat"},
       "",
       "varanto-runs: -c: not a number: 0.9x\n"},
      {"time-out that is not a number",
       {"collect", "-t", "soon", "conf", "in", "cmd"},
       "",
       "varanto-runs: -t: not a number of seconds above 0: soon\n"},
      {"time-out of 0",
       {"collect", "-t", "0", "conf", "in", "cmd"},
       "",
       "varanto-runs: -t: not a number of seconds above 0: 0\n"},
      {"negative time-out",
       {"collect", "-t", "-1", "conf", "in", "cmd"},
       "",
       "varanto-runs: -t: not a number of seconds above 0: -1\n"},
      {"level nan",
       {"report", "-c", "nan", "runs.dat"},
       "",
       "varanto-runs: -c: not a number: nan\n"},
      {"replications per task of 0",
       {"study", "-e", "slurm", "-b", "0", "s.study"},
       "",
       "varanto-runs: -b: not a number from 1 to 1000: 0\n"},
      {"replications per task past the most",
       {"study", "-e", "slurm", "-b", "1001", "s.study"},
       "",
       "varanto-runs: -b: not a number from 1 to 1000: 1001\n"},
      {"replications per task on the local executor",
       {"study", "-b", "2", "s.study"},
       "",
       "varanto-runs: -b: only with -e slurm, where each task of a job array "
       "can run several replications\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(run(c.args), 2, c.out, c.err);
  }
}

TEST_F(RunsCliTest, ConfidenceLevelsOutsideZeroToOneAreUsageErrors) {
  // Checked before the file is opened: none exists here.
  for (const char* level : {"2", "95", "0", "1", "-0.5", "inf", "1e-400"}) {
    // A word that reads as a number but lies outside the range gets this message, inf included,
    // while nan and 0.9x get "not a number". 1e-400 is too small for a double, so it counts as a
    // level that is not above 0.
    SCOPED_TRACE(level);
    expectRun(run({"report", "-c", level, "runs.dat"}), 2, "",
              std::string("varanto-runs: -c: not a confidence level between "
                          "0 and 1: ") +
                  level + "\n");
  }
  // The bounds themselves are excluded, what lies between is taken.
  writeFile(file("runs.dat"), record(1, 2.0) + record(2, 4.0));
  // A leading zero is not needed. Just the status is compared here, since the listing itself is
  // tested below.
  for (const char* level : {"0.5", "0.999", ".9"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(run({"report", "-c", level, "runs.dat"}).status, 0);
  }
}

// The same word is a confidence level, or is not, for varanto -c,
// varanto-runs report -c and study -c and the levels of a measure
// configuration file.
TEST_F(RunsCliTest, EveryToolAndFileAgreesOnAConfidenceLevel) {
  const struct {
    // Kept as text because the spelling is what is tested: .5 and 1e-3 are taken, 0.9x and 90% are
    // refused for what follows the number.
    const char* level;
    bool valid;
  } cases[] = {{"0.9", true},  {".5", true},   {"1e-3", true},
               {"90", false},  {"1", false},   {"0", false},
               {"-0.1", false}, {"nan", false}, {"inf", false},
               {"0.9x", false}, {"90%", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.level + "'");
    // A level taken goes on to a file that is missing: status 1.
    const int option = c.valid ? 1 : 2;
    EXPECT_EQ(runProgram({VARANTO_BIN, "-c", c.level, "missing"}, dir.path())
                  .status,
              option);
    EXPECT_EQ(run({"report", "-c", c.level, "missing"}).status, option);
    EXPECT_EQ(run({"study", "-c", c.level, "missing"}).status, option);
    // The word stands twice, as the level of out and as that of check, for example "s x 0 out 0.9
    // check 0.9 0.1".
    writeFile(file("conf"), std::string("s x 0 out ") + c.level +
                                " check " + c.level + " 0.1\n");
    // A bad level in a file is a fault of the file's content and gives 1, where the same word on
    // the command line gives 2.
    EXPECT_EQ(run({"list", "conf"}).status, c.valid ? 0 : 1);
  }
}

// The listing is a measure configuration file itself, one entry a line.
TEST_F(RunsCliTest, ListPrintsTheConfigurationInItsOwnSyntax) {
  // Two entries share a line with the save entry, a comment follows another, and the last one is
  // broken across two lines; none of this layout reaches the listing.
  writeFile(file("conf"),
            "save runs.dat maxruns 30 minruns 5\n"
            "s delay 2 check 0.9 0.05 # comment\n"
            "d size 0 q95 out 0.95 check\n0.9 0.05\n");
  // The order is the listing's own: minruns comes before maxruns although the input has them the
  // other way round.
  const std::string listed =
      "save runs.dat\n"
      "minruns 5\n"
      "maxruns 30\n"
      "s delay 2 check 0.9 0.05\n"
      "d size 0 q95 out 0.95 check 0.9 0.05\n";
  expectRun(run({"list", "conf"}), 0, listed, "");
  // Reading the listing back must give the same listing again, which shows that nothing was lost
  // or changed on the way.
  writeFile(file("again"), listed);
  expectRun(run({"list", "again"}), 0, listed, "");
}

TEST_F(RunsCliTest, ConfigurationFaultsAreReportedWithTheReadersCause) {
  writeFile(file("conf"), "save runs.dat s delay 2\n");
  // The reader's own account of the fault, as the library gives it.
  Configuration conf;
  std::string cause;
  try {
    // The library and the program get the same spelling of the path, because the account of a
    // fault can contain it.
    conf.parse(file("conf"));
  } catch (const Configuration& e) {
    // The reader throws a Configuration, and the text is taken from the thrown object rather than
    // from conf.
    cause = e.getFailure();
  }
  // Without this, a parse that did not throw would leave an empty cause and the comparisons below
  // would expect a message without content.
  ASSERT_FALSE(cause.empty());
  // The command prints the library's account as it stands.
  expectRun(run({"list", file("conf")}), 1, "",
            "varanto-runs: " + cause + "\n");
  expectRun(run({"check", file("conf")}), 1, "",
            "varanto-runs: " + cause + "\n");

  // The entry can be read, but without a save entry check has no run data to judge.
  writeFile(file("nosave"), "maxruns 3\n");
  expectRun(run({"check", "nosave"}), 1, "",
            "varanto-runs: nosave: no saved run data file: add a \"save\" "
            "entry\n");
}

TEST_F(RunsCliTest, CheckAnswersWhetherTheSavedRunsArePreciseEnough) {
  writeFile(file("conf"), "save runs.dat s delay 0 check 0.95 0.05\n");
  // The relative width is the whole confidence interval over the mean. For the samples 1 and 100
  // the mean is 50.5 and the standard error 49.5, so the half-width is 12.706 * 49.5 = 628.947 and
  // the relative width 2 * 628.947 / 50.5 = 24.9088. The projected 11811.09 runs are rounded up to
  // 11812. A single run has no width, so no measure line follows it.
  const struct {
    const char* name;
    std::string saved;
    // 0 when precise enough and 3 when more runs are needed, which a script can tell apart from 1,
    // a failure.
    int status;
    std::string out;
  } cases[] = {
      {"one run", record(1, 10), 3, "runs.dat: 1 run: not precise enough\n"},
      {"three equal runs", record(1, 10) + record(2, 10) + record(3, 10), 0,
       "runs.dat: 3 runs: precise enough\n"
       "  s delay 0: relative width 0 <= 0.05 at level 0.95: passes\n"},
      // The width shrinks as one over the square root of the runs and with
      // the t quantile of the runs projected: 2 (24.9088 / 0.05)^2 (1.96 /
      // 12.706)^2 = 11811.09 (python), t(1) = 12.706 and 1.96 the table's
      // large-sample quantile at 95 %.
      {"two distant runs", record(1, 1) + record(2, 100), 3,
       "runs.dat: 2 runs: not precise enough\n"
       "  s delay 0: relative width 24.9088 > 0.05 at level 0.95: about "
       "11812 runs would meet it\n"},
      {"a mean below 0", record(1, -1) + record(2, -100), 0,
       "runs.dat: 2 runs: precise enough\n"
       "  s delay 0: mean -50.5 not above 0: passes whatever its width\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("runs.dat"), c.saved);
    expectRun(run({"check", "conf"}), c.status, c.out, "");
  }

  const std::string first = record(1, 10);
  // Nine bytes of the second record remain. The offset reported is where the cut record begins,
  // the size of the first one, and not where the file ends.
  writeFile(file("runs.dat"), first + record(2, 10).substr(0, 9));
  expectRun(run({"check", "conf"}), 1, "",
            "varanto-runs: runs.dat: cut record at byte offset " +
                std::to_string(first.size()) +
                "; the saved run data file is damaged: repair it first\n");
}

// The half-width that the library gives the samples 1 and 3 at level `cl`,
// written as the reports write numbers.
std::string halfWidthOf1And3(double cl) {
  // The mean is 2 and the standard error 1, so the half-width is the t quantile for one degree of
  // freedom itself, about 12.706 at level 0.95.
  Population p;
  p.addSample(1);
  p.addSample(3);
  bool valid = false;
  std::ostringstream os;
  os << p.confInterval(valid, cl);
  return os.str();
}

TEST_F(RunsCliTest, ReportListsTheRunsAndAppendsToTheReportFiles) {
  // Two runs give thr the samples 1 and 3 for instance 3; the third run has a distribution measure
  // alone, so that -a has something to leave out.
  writeFile(file("runs.dat"),
            record(1, 1, "thr", 3) + record(2, 3, "thr", 3) +
                RunRecordWriter(3)
                    .addDst("size", 1.0, 0.0, {{0, {0.5, 0.5}}})
                    .bytes());
  const std::string h = halfWidthOf1And3(0.95);
  // The instance in parentheses, its samples in the order of the runs, then the mean and the
  // half-width in brackets.
  const std::string listing =
      "averaged measure = thr\n(3) = 1, 3 [2, " + h + "]\n";
  expectRun(
      run({"report", "-a", "-c", "0.95", "-p", "rep-", "-t", "A", "runs.dat"}),
      0, listing, "");
  expectRun(run({"report", "-a", "-c", "0.95", "-p", "rep-", "runs.dat"}), 0,
            listing, "");
  // One line from each of the two reports above, the second appended to the first. Without -t the
  // first field falls back to the name of the saved file.
  EXPECT_EQ(readFile(file("rep-thr.dat")),
            "A,3,2," + h + "\nruns.dat,3,2," + h + "\n");
  EXPECT_FALSE(fileExists(file("rep-size_pmf.dat")));

  // Without -a the distribution measures follow; without -p no file is
  // written.
  const RunResult all = run({"report", "runs.dat"});
  EXPECT_EQ(all.status, 0);
  // rfind with position 0 matches at the very start or not at all, so this is a test of the
  // prefix; what follows the distribution heading is left open. The level is the default, 0.90.
  EXPECT_EQ(all.out.rfind("averaged measure = thr\n(3) = 1, 3 [2, " +
                              halfWidthOf1And3(0.9) +
                              "]\ndistribution measure = size\n",
                          0),
            0u)
      << all.out;
  EXPECT_EQ(all.err, "");
  EXPECT_FALSE(fileExists(file("size_pmf.dat")));
}

TEST_F(RunsCliTest, ReportRefusesFilesItCannotRead) {
  // Linux lets a directory be opened for reading and fails with EISDIR when it is read, yet the
  // message expected is that of a failed opening.
  ASSERT_EQ(::mkdir(file("dir").c_str(), 0700), 0);
  expectRun(run({"report", "dir"}), 1, "",
            std::string("varanto-runs: dir: cannot open: ") +
                std::strerror(EISDIR) + "\n");
  const std::string first = record(1, 10);
  writeFile(file("runs.dat"), first + record(2, 10).substr(0, 20));
  // The first run is sound, but nothing of it is listed: damage further on refuses the whole file.
  expectRun(run({"report", "runs.dat"}), 1, "",
            "varanto-runs: runs.dat: cut record at byte offset " +
                std::to_string(first.size()) +
                "; the file is damaged: repair it first\n");
}

TEST_F(RunsCliTest, RepairSaysWhetherItRepairedAndWhereTheOldBytesAre) {
  const std::string sound = record(1, 10) + record(2, 11);
  writeFile(file("runs.dat"), sound);
  expectRun(run({"repair", "runs.dat"}), 0,
            "runs.dat: sound, 2 runs: nothing to repair\n", "");
  // A sound file needs no copy, so none may appear.
  EXPECT_FALSE(fileExists(file("runs.dat.old")));

  // Fifteen bytes of a third record follow two whole ones, so the cut begins at sound.size() and
  // two runs can be kept.
  const std::string damaged = sound + record(3, 12).substr(0, 15);
  writeFile(file("runs.dat"), damaged);
  expectRun(run({"repair", "runs.dat"}), 0,
            "runs.dat: repaired (cut record at byte offset " +
                std::to_string(sound.size()) +
                "): 2 complete runs kept; the damaged file is in "
                "runs.dat.old\n",
            "");
  // Cutting at the reported offset gives back the sound bytes exactly, and the copy keeps the
  // former file whole, the fifteen bytes included.
  EXPECT_EQ(readFile(file("runs.dat")), sound);
  EXPECT_EQ(readFile(file("runs.dat.old")), damaged);
}

TEST_F(RunsCliTest, RepairOfAMissingFileFailsWithTheLibrarysCause) {
  Configuration conf;
  Metrics metrics;
  // An empty configuration is enough, since the file to repair is passed by name.
  Input input(conf, metrics);
  std::string cause;
  try {
    input.recoverData(file("absent"), true, nullptr);
  } catch (const Input& e) {
    cause = e.getFailure();
  }
  // An empty cause would mean that the library did not throw, and the command's message could not
  // be compared with anything.
  ASSERT_FALSE(cause.empty());
  expectRun(run({"repair", file("absent")}), 1, "",
            "varanto-runs: " + cause + "\n");
}

TEST_F(RunsCliTest, CollectPrintsOneProgressLinePerRunReceived) {
  // Both pipes are made once and serve each case in turn.
  ASSERT_EQ(::mkfifo(file("cmd").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(file("in").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string conf;
    std::string saved;
    // The first number is the run's identifier, the second counts the runs held, saved ones
    // included: after saved run 7 the first delivery is run 8 with 2 runs held. With minruns 2 the
    // check fails after one run.
    std::string err;
  } cases[] = {
      {"no saved runs",
       "save runs.dat minruns 2 maxruns 3 s delay 0 check 0.95 1000", "",
       "varanto-runs: run 1 received: 1 run held, min 2, max 3, check "
       "failed\n"
       "varanto-runs: run 2 received: 2 runs held, min 2, max 3, check "
       "passed\n"},
      {"saved run and stray bytes", "save runs.dat maxruns 2",
       record(7, 10) + "\x01\x02",
       "varanto-runs: warning: runs.dat: 2 stray bytes after the last "
       "complete record cut off; its former bytes are in runs.dat.old\n"
       "varanto-runs: run 8 received: 2 runs held, min 0, max 2, check "
       "passed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file("conf"), c.conf);
    ::unlink(file("runs.dat").c_str());
    // Empty bytes stand for no file at all, not for an empty one; the file left by the case before
    // has just been removed.
    if (!c.saved.empty()) writeFile(file("runs.dat"), c.saved);
    ChildOptions options;
    options.cwd = dir.path();
    // Opening a named pipe waits for the other end, so both programs must be started before either
    // is waited for. They take the two files in opposite order.
    Child simulation({VARANTO_SIM_BIN, "-l", "log", "cmd", "in"}, options);
    Child collection({VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
                     options);
    const RunResult r = collection.finish();
    EXPECT_EQ(simulation.finish().status, 0);
    expectRun(r, 0, "", c.err);
    // Drops the two stray bytes, which are cut off before the first run is appended. The condition
    // keeps 0 - 2 from wrapping round when nothing was saved.
    const std::string kept =
        c.saved.substr(0, c.saved.empty() ? 0 : c.saved.size() - 2);
    // The log holds the records the simulation delivered, so the saved file must be the kept bytes
    // with exactly those after them.
    EXPECT_EQ(readFile(file("runs.dat")), kept + readFile(file("log")));
  }
}

TEST_F(RunsCliTest, CollectFailuresNameTheFileAndTheCause) {
  const std::string first = record(1, 10);
  writeFile(file("runs.dat"), first + record(2, 10).substr(0, 30));
  writeFile(file("conf"), "save runs.dat maxruns 1\n");
  expectRun(run({"collect", "conf", "in", "cmd"}), 1, "",
            "varanto-runs: runs.dat: cut record at byte offset " +
                std::to_string(first.size()) +
                "; the saved run data file is damaged: repair it first\n");
  // The saved file is read before the command file is made, so no simulation is asked for a run
  // that could not be stored.
  EXPECT_FALSE(fileExists(file("cmd")));

  // An empty saved file is no damage and counts as no runs, which lets the collection go on to the
  // incoming file.
  writeFile(file("runs.dat"), "");
  ASSERT_EQ(::mkdir(file("in").c_str(), 0700), 0);
  expectRun(run({"collect", "conf", "in", "cmd"}), 1, "",
            std::string("varanto-runs: in: cannot open: ") +
                std::strerror(EISDIR) + "\n");
  // The command file starts with the number of runs held, 0, and then has the word 1 that asks for
  // a run. Both are written before the incoming file is opened, so they remain after the failure.
  std::string begun;
  putU32(begun, 0);
  putU32(begun, 1);
  EXPECT_EQ(readFile(file("cmd")), begun);
}

// User and system time of the children reaped so far, in seconds.
double childrenCpuSeconds() {
  struct rusage usage;
  // RUSAGE_CHILDREN counts children that have ended and been waited for, so the difference around
  // one run() is that run's cost. A fatal ASSERT could not stand here, as it returns without a
  // value.
  EXPECT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
             1e6;
}

// A simulation that never delivers: the collection waits without spinning,
// over an ordinary file as over a named pipe, then gives up after -t
// seconds, naming the incoming run file; the runs saved stay, and the
// command file holds the request that went unanswered.
TEST_F(RunsCliTest, CollectionWithoutDeliveryGivesUpAfterTheTimeOut) {
  const std::string saved = record(4, 10);
  std::string asked;
  // One run held, its identifier 4, then the request for another run.
  for (uint32_t w : {1, 4, 1}) putU32(asked, w);
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* incoming;
  } cases[] = {
      {"ordinary file", "in"},
      {"named pipe", "pipe"},
  };
  // Runs a collection that gives up after `seconds`; its processor time.
  const auto collect = [&](const std::string& incoming,
                           const std::string& seconds) {
    writeFile(file("conf"), "save runs.dat maxruns 3\n");
    writeFile(file("runs.dat"), saved);
    // Emptied before each collection, also when the pipe is used, where the file plays no part.
    writeFile(file("in"), "");
    const double before = childrenCpuSeconds();
    // The time is passed as text because the message repeats it as it was given.
    expectRun(run({"collect", "-t", seconds, "conf", incoming, "cmd"}), 1, "",
              "varanto-runs: " + incoming + ": no run delivered within " +
                  seconds + " s\n");
    EXPECT_EQ(readFile(file("runs.dat")), saved);
    // The words stand there once even after several collections, so each collection begins the
    // command file anew.
    EXPECT_EQ(readFile(file("cmd")), asked);
    return childrenCpuSeconds() - before;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What waiting costs beyond starting and ending the process (which
    // takes a good part of 0.1 s in a sanitizer build): under 5 % of a core.
    const double start = collect(c.incoming, "0.001");
    // A wait that spins would use close to 2 s of processor time here, far above the 0.1 s
    // allowed.
    EXPECT_LT(collect(c.incoming, "2") - start, 0.1);
  }
}

}  // namespace
