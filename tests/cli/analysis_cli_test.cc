/*
 * Runs the varanto binary on a small generated study and checks its exit status, output streams
 * and result files. The expected numbers come from reference::analyse, which is given the same
 * samples that writeStudy puts into the run files, so the texts are compared whole. A test builds
 * a Study, writes it with writeStudy, and then starts the program through run, with the temporary
 * directory as its current directory. The later tests cover bad option values, unusable data and
 * output paths that cannot be opened or are no regular files.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/analysis/reference_analysis.h"
#include "tests/support/test_support.h"

namespace {

using reference::Study;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::withoutInstanceNumber;
using testing_support::writeFile;

// Compared byte for byte with what -v prints, so the spelling here has to stay the program's own.
const char kSteps[] =
    "Parsing config file...\n"
    "Loadnig data...\n"
    "Complete matrix...\n"
    "Comp effects...\n"
    "Comp squares...\n"
    "Print data...\n";

// Three factors, five runs per experiment: queueing delay of a router
// with and without a larger buffer, faster link and priority scheduling.
Study routerStudy() {
  Study s{"delay", {"buffer", "link", "prio"}, {}};
  const uint32_t order[] = {0, 3, 1, 2, 7, 4, 6, 5};  // any order will do
  for (uint32_t levels : order) {
    std::vector<double> samples;
    for (int j = 0; j < 5; ++j) {
      // Levels 5 (bits 0 and 2) with j = 0 gives 40 - 6 + 3 + 0.25 * 5 + 0.5 = 38.75. The integer
      // part is unsigned arithmetic, but it never drops below 40 - 6 - 9 = 25, so it cannot wrap.
      // Every sample is positive, as the multiplicative model needs, and the modulo term makes the
      // five runs of an experiment differ.
      samples.push_back(40 - 6 * (levels & 1) - 9 * ((levels >> 1) & 1) +
                        3 * (levels & 1) * ((levels >> 2) & 1) +
                        0.25 * ((j * 3 + levels) % 7) + 0.5 * (levels >> 2));
    }
    // The file is named after the levels, not the position: experiments[2] is exp1.sav.
    s.experiments.push_back(
        {"exp" + std::to_string(levels) + ".sav", levels, samples});
  }
  return s;
}

// The samples of instance 5 of writeStudy's runs: twice instance 2's, plus 1.
Study secondInstance(Study s) {
  for (reference::Experiment& e : s.experiments) {
    for (double& y : e.samples) y = 2 * y + 1;
  }
  return s;
}

// Runs the binary in a temporary directory holding the design file "design"
// and the run files under "data".
class AnalysisCliTest : public testing::Test {
 protected:
  // Every run reports the response variable for instances 5 and 2 (2 is the
  // first: it holds the study's samples, 5 their doubles plus one), an
  // unrelated averaged measure and a histogram.
  void writeStudy(const Study& s) {
    // Works once per test: a second call would find the directory there already and fail.
    ASSERT_EQ(mkdir(dir.file("data").c_str(), 0755), 0);
    // The path is relative to the directory that run starts the program in, which is why messages
    // name files as data/exp0.sav.
    writeFile(dir.file("design"), s.designFile("data"));
    for (const reference::Experiment& e : s.experiments) {
      std::string bytes;
      for (size_t j = 0; j < e.samples.size(); ++j) {
        const double y = e.samples[j];
        // The response variable stands between two other measures, so the loader has to find it by
        // name. A sample of 38.75 is stored as 38.75 for instance 2 and as 78.5 for instance 5.
        RunRecordWriter(static_cast<uint32_t>(j + 1))
            .addAvg("drops", {{0, static_cast<double>(j)}})
            .addAvg(s.respVar, {{5, 2 * y + 1}, {2, y}})
            .addDst("qlen", 0.5, 0.0, {{0, {0.25, 0.5, 0.25}}})
            .appendTo(bytes);
      }
      writeFile(dir.file("data/" + e.file), bytes);
    }
  }

  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VARANTO_BIN);
    return runProgram(args, dir.path());
  }

  TempDir dir;
};

TEST_F(AnalysisCliTest, WholeReportAndBothFilesMatchTheFormulas) {
  const Study s = routerStudy();
  writeStudy(s);
  // False selects the additive model; 1.65 is the normal quantile that goes with the default
  // confidence level of 0.90.
  const reference::Result expected = reference::analyse(s, false, 1.65);
  const RunResult r = run({"design"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected.report);
  // Without -r and -q both files are still written, under these default names in the current
  // directory.
  EXPECT_EQ(readFile(dir.file("response.dat")), expected.residuals);
  EXPECT_EQ(readFile(dir.file("quantile.dat")), expected.quantiles);
}

TEST_F(AnalysisCliTest, ProgressMessagesPrecedeTheirSteps) {
  const Study s = routerStudy();
  writeStudy(s);
  const RunResult r = run({"-v", "design"});
  EXPECT_EQ(r.status, 0);
  // Progress goes to standard output along with the report: the six steps come before it, the
  // saving message after it.
  EXPECT_EQ(r.out, kSteps + reference::analyse(s, false, 1.65).report +
                       "Saving data for visual tests...\n");
}

TEST_F(AnalysisCliTest, OptionsSelectLevelModelInstanceAndFiles) {
  const Study s = routerStudy();
  const Study second = secondInstance(s);
  writeStudy(s);
  // The file names another response variable and directory; -o and -d win.
  writeFile(dir.file("design"),
            "savefile_dir elsewhere response_var drops\n" +
                s.designFile("data").substr(
                    s.designFile("data").find("num_pr_factors")));
  // Without these two options the run would look for drops in a directory that does not exist.
  const std::vector<std::string> base = {"-o", "delay", "-d", "data"};
  // Each case adds its options to base. Naming instance 2 gives the same result as naming none,
  // because 2 is the instance taken by default.
  const struct {
    const char* name;
    std::vector<std::string> args;
    reference::Result expected;
  } cases[] = {
      {"last confidence level wins",
       {"-c", "0.99", "-c", "0.95"},
       reference::analyse(s, false, 1.96)},
      {"multiplicative", {"-m"}, reference::analyse(s, true, 1.65)},
      {"first instance by number",
       {"-n", "2"},
       reference::analyse(s, false, 1.65)},
      {"second instance",
       {"-n", "5", "-c", "0.97"},
       reference::analyse(second, false, 2.24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    // All cases share these two files, so each run has to replace what the case before left there,
    // not append to it.
    args.insert(args.end(), {"-r", "res.txt", "-q", "qq.txt", "design"});
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.expected.report);
    EXPECT_EQ(readFile(dir.file("res.txt")), c.expected.residuals);
    EXPECT_EQ(readFile(dir.file("qq.txt")), c.expected.quantiles);
  }
}

TEST_F(AnalysisCliTest, ResponseWithItsInstanceAsInTheListOfResponses) {
  const Study s = routerStudy();
  const Study second = secondInstance(s);
  writeStudy(s);
  // -o delay:5 is -o delay -n 5, with the instance in the first line.
  const reference::Result expected = reference::analyse(second, false, 1.65);
  // Guards the substr(5) below, which cuts off "delay" and keeps the colon: "delay:" becomes
  // "delay:5:".
  ASSERT_EQ(expected.report.rfind("delay:", 0), 0u);
  // An -n that agrees with the instance in -o is accepted, on either side of it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "delay:5"},
        std::vector<std::string>{"-o", "delay:5", "-n", "5"},
        std::vector<std::string>{"-n", "5", "-o", "delay:5"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-r", "res.txt", "-q", "qq.txt", "design"});
    const RunResult r = run(all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "delay:5" + expected.report.substr(5));
    EXPECT_EQ(readFile(dir.file("res.txt")), expected.residuals);
    EXPECT_EQ(readFile(dir.file("qq.txt")), expected.quantiles);
  }
  // Naming the default instance changes the first line only; the numbers stay those of a run
  // without it.
  const RunResult first = run({"-o", "delay:2", "design"});
  EXPECT_EQ(first.out, "delay:2" +
                           reference::analyse(s, false, 1.65).report.substr(5));
  // Two instances named at once are a usage error.
  const RunResult both = run({"-o", "delay:5", "-n", "2", "design"});
  // Status 2 as for other usage errors, but with the message alone and no usage text on standard
  // output.
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "varanto: -o delay:5 and -n 2 name two instances of "
                      "delay\n");
  // And --responses reads the item as -o does: the same numbers.
  const RunResult listed = run({"--responses=delay:5", "design"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Here the instance shows in the heading only; the report below it still begins with plain
  // "delay:".
  EXPECT_EQ(listed.out, "== delay:5 ==\n" + expected.report);
}

TEST_F(AnalysisCliTest, InstanceWithoutPopulationNamesFileAndIdentifier) {
  writeStudy(routerStudy());
  // Instance 0 never reported the response variable.
  const RunResult r = run({"-n", "0", "design"});
  EXPECT_EQ(r.status, 1);
  // The number of the measure object is masked as N, so the test does not depend on how many
  // objects were made before it.
  EXPECT_EQ(withoutInstanceNumber(r.out),
            "Exception raised by the instance #N of class AvgMeasure. ");
  // No file has this population; the one named is that of the first experiment in the study.
  EXPECT_EQ(r.err,
            "varanto: data/exp0.sav: the response variable 'delay' has no "
            "population of instance 0\n"
            "Terminated: Invalid argument\n");
}

TEST_F(AnalysisCliTest, OptionValuesOutOfTheirRangeAreUsageErrors) {
  writeStudy(routerStudy());
  // Both texts start with the quote that closes the value: -c 2 gives "option -c: '2' is not a
  // confidence level" and so on.
  const std::string level =
      "' is not a confidence level (a number strictly between 0 and 1)\n";
  const std::string instance =
      "' is not an instance identifier (a whole number from 0 to "
      "4294967295)\n";
  // Many of these values would pass a plain strtod or strtoul, which skip leading blanks, take
  // "nan", "inf", "+3" and "-1", and stop quietly at trailing characters. 4294967296 is 2^32, one
  // more than the largest 32-bit identifier.
  const struct {
    const char* option;
    const char* value;
    const std::string& what;
  } cases[] = {
      {"-c", "2", level},      {"-c", "95", level},   {"-c", "abc", level},
      {"-c", "0", level},      {"-c", "1", level},    {"-c", "nan", level},
      {"-c", "-0.5", level},   {"-c", "0.9x", level}, {"-c", "", level},
      {"-c", " 0.9", level},   {"-c", "inf", level},  {"-n", "abc", instance},
      {"-n", "-1", instance},  {"-n", "4294967296", instance},
      {"-n", "1.5", instance}, {"-n", "", instance},  {"-n", "+3", instance},
      {"-n", "7 ", instance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
    const RunResult r = run({c.option, c.value, "design"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "varanto: option " + std::string(c.option) + ": '" +
                         c.value + c.what);
    // The residual file would appear here if the analysis had run. The directory is shared, so a
    // file left by one case fails the later ones too.
    EXPECT_FALSE(testing_support::fileExists(dir.file("response.dat")));
  }
  // The ends of both ranges are accepted.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "0.000001", "-n", "2"},
        std::vector<std::string>{"-c", "0.999999", "-n", "4294967295"}}) {
    std::vector<std::string> all = args;
    all.push_back("design");
    const RunResult r = run(all);
    // Only a usage error is ruled out: no run reports instance 4294967295, so that analysis may
    // still fail with another status.
    EXPECT_NE(r.status, 2) << r.err;
  }
}

TEST_F(AnalysisCliTest, MultiplicativeModelWithAResponseOfZeroFails) {
  Study s = routerStudy();
  // Run 4 of exp1.sav gets the only response that is not positive; zero itself must be refused,
  // not just negative values.
  s.experiments[2].samples[3] = 0;
  writeStudy(s);
  const RunResult r = run({"-m", "design"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "varanto: data/" + s.experiments[2].file +
                ": the response variable 'delay' has the sample 0: the "
                "multiplicative model needs positive responses\n"
                "Terminated: Invalid argument\n");
}

TEST_F(AnalysisCliTest, ResponseVariableMissingFromAnExperiment) {
  writeStudy(routerStudy());
  const RunResult r = run({"-o", "jitter", "design"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "varanto: data/exp0.sav: holds no averaged measure 'jitter' (the "
            "response variable)\n"
            "Terminated: Invalid argument\n");
}

TEST_F(AnalysisCliTest, ReportThatCannotBeWrittenIsAFailure) {
  writeStudy(routerStudy());
  // The shell only sets up the redirection: $0 is the binary, $@ is "design", and exec makes the
  // status the program's own. Every write to /dev/full fails with ENOSPC.
  const RunResult r = runProgram(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", VARANTO_BIN, "design"},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "varanto: cannot write the report to standard output\n"
            "Terminated: No space left on device\n");
}

TEST_F(AnalysisCliTest, OutputPathsThatAreNoRegularFilesAreWrittenInPlace) {
  const Study s = routerStudy();
  writeStudy(s);
  const reference::Result expected = reference::analyse(s, false, 1.65);
  // The residuals go to a named pipe that another process reads, the
  // quantiles through a link to a file not made yet.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  // The target is relative to the link's own directory and does not exist yet, so opening the link
  // for writing has to create sub/qq.txt.
  ASSERT_EQ(::symlink("sub/qq.txt", dir.file("qq").c_str()), 0);
  // Has to start before the program: opening a pipe for writing blocks until some process opens it
  // for reading. The reader ends once the program closes its end.
  testing_support::Child reader({"/bin/cat", dir.file("pipe")});
  const RunResult r = run({"-r", "pipe", "-q", "qq", "design"});
  const RunResult read = reader.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected.report);
  EXPECT_EQ(read.out, expected.residuals);
  struct stat st;
  // lstat does not follow links, so it shows whether the path itself was replaced, as renaming a
  // finished temporary file over it would do.
  ASSERT_EQ(::lstat(dir.file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat(dir.file("qq").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir.file("sub/qq.txt")), expected.quantiles);

  // "-" is standard output, after the report; a device stays the device.
  const RunResult dash = run({"-r", "-", "-q", "/dev/null", "design"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, expected.report + expected.residuals);
  ASSERT_EQ(::lstat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A device of the test's own, where the test may make one.
  if (::geteuid() != 0 ||
      ::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    // Making a device needs privileges that even root may lack in a container. This part stands
    // last so that the checks above have run before the skip.
    GTEST_SKIP() << "no device of the test's own without root";
  }
  const RunResult device = run({"-r", "null", "-q", "null", "design"});
  EXPECT_EQ(device.status, 0) << device.err;
  ASSERT_EQ(::lstat(dir.file("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // The device number shows that the node is still the null device, not merely some character
  // device.
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST_F(AnalysisCliTest, QuantileFileThatCannotBeOpenedIsAFailure) {
  writeStudy(routerStudy());
  // The directory absent does not exist, so the file cannot be created either.
  const RunResult r = run({"-q", "absent/qq", "design"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "varanto: absent/qq: cannot open the quantile file\n"
            "Terminated: No such file or directory\n");
}

}  // namespace
