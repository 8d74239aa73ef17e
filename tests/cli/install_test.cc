// cmake --install into a temporary prefix: the tools, the library, its
// headers and the manual pages where users look for them, and each of them
// usable from there.

#include <sys/stat.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;

// Follows symbolic links, and a path that cannot be examined counts as not executable. Of the
// permission bits, the owner's execute bit alone decides.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & S_IXUSR) != 0;
}

// The options a help text lists: every word at the start of an indented
// line that begins with '-', up to '=' or a blank ("--json=FILE" gives
// "--json").
std::set<std::string> listedOptions(const std::string& help) {
  // A set, so an option that the help lists on several lines is checked once.
  std::set<std::string> options;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // Blanks, then '-' and what follows of hyphens and small letters, or a
    // single capital ("-T").
    const size_t at = line.find_first_not_of(' ');
    // Column 0 is refused because options are indented there, so an unindented line is skipped
    // even if it starts with '-'. A line that is empty or all blanks gives npos, which must be
    // caught before line[at] is read.
    if (at == 0 || at == std::string::npos || line[at] != '-') continue;
    size_t end = at + 1;
    while (end < line.size() &&
           (line[end] == '-' ||
            std::islower(static_cast<unsigned char>(line[end])))) {
      ++end;
    }
    // For "  --json=FILE", at is 2 and end stops at the '=' in column 8, so six characters,
    // "--json", are kept. For "  -T", the capital stops the scan at once with end at 3, and the
    // branch below takes two characters. A '-' followed by anything else adds nothing.
    if (end > at + 1) {
      options.insert(line.substr(at, end - at));
    } else if (end < line.size() &&
               std::isupper(static_cast<unsigned char>(line[end]))) {
      options.insert(line.substr(at, 2));
    }
  }
  return options;
}

// `option` as a manual page writes it: each hyphen escaped.
std::string roffOption(const std::string& option) {
  // "--json" becomes "\-\-json".
  std::string out;
  for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

class InstallTest : public testing::Test {
 protected:
  // Installs once for the whole suite, since the tests only read the installed tree. The outcome
  // is merely stored here; SetUp judges it.
  static void SetUpTestSuite() {
    prefix = new TempDir;
    installed = new RunResult(runProgram({CMAKE_COMMAND_BIN, "--install",
                                          VARANTO_BINARY_DIR, "--prefix",
                                          prefix->path()}));
  }
  static void TearDownTestSuite() {
    delete installed;
    delete prefix;
  }
  // A fatal failure here keeps the test body from running, so a failed install is reported with
  // its output instead of as a series of absent files.
  void SetUp() override {
    ASSERT_EQ(installed->status, 0) << installed->out << installed->err;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, while prefix points to a directory.
  static std::string at(const std::string& relative) {
    return prefix->path() + "/" + relative;
  }

  static TempDir* prefix;
  static RunResult* installed;
};

TempDir* InstallTest::prefix = nullptr;
RunResult* InstallTest::installed = nullptr;

TEST_F(InstallTest, ToolsRunFromTheirPlaceAndSayTheProjectVersion) {
  for (const std::string tool : {"varanto", "varanto-runs"}) {
    SCOPED_TRACE(tool);
    ASSERT_TRUE(isExecutableFile(at("bin/" + tool)));
    const RunResult r = runProgram({at("bin/" + tool), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tool + " " + VARANTO_PROJECT_VERSION + "\n");
  }
  EXPECT_TRUE(isExecutableFile(at("bin/varanto-sim")));
}

TEST_F(InstallTest, ManualPagesListEveryOptionOfTheHelp) {
  for (const std::string tool : {"varanto", "varanto-runs"}) {
    SCOPED_TRACE(tool);
    const std::string page = readFile(at("share/man/man1/" + tool + ".1"));
    // Searching backwards from position 0 can match only at the very start, so the page must open
    // with its title macro.
    EXPECT_EQ(page.rfind(".TH ", 0), 0u);
    EXPECT_NE(page.find(std::string(VARANTO_PROJECT_VERSION)),
              std::string::npos);
    const RunResult help = runProgram({at("bin/" + tool), "--help"});
    ASSERT_EQ(help.status, 0);
    const std::set<std::string> options = listedOptions(help.out);
    // Guards the loop below: if the help's layout changed and few options were recognised, the
    // test would otherwise pass having compared almost nothing.
    EXPECT_GE(options.size(), 10u);
    for (const std::string& option : options) {
      EXPECT_NE(page.find(".B " + roffOption(option)), std::string::npos)
          << option;
    }
  }
}

TEST_F(InstallTest, TheLibraryAndItsHeadersBuildAProgram) {
  for (const char* header :
       {"object.h", "stat.h", "measure.h", "configuration.h", "input.h",
        "run_record.h", "word_reader.h", "memory_limit.h"}) {
    EXPECT_TRUE(testing_support::fileExists(
        at("include/varanto/measurement/" + std::string(header))))
        << header;
  }
  // The library directory is lib or lib64 depending on the platform, so either place will do.
  // Fatal, because the link step below needs the archive.
  ASSERT_TRUE(testing_support::fileExists(at("lib/libmeasurement.a")) ||
              testing_support::fileExists(at("lib64/libmeasurement.a")));
  EXPECT_TRUE(testing_support::fileExists(
      at("lib/cmake/varanto/varantoConfig.cmake")) ||
              testing_support::fileExists(
                  at("lib64/cmake/varanto/varantoConfig.cmake")));
  // A program of its own, built against the installed files alone: a run
  // record written and read back.
  TempDir work;
  // The record of run 4, with the single sample 2.5, goes through the writer and back through
  // Input, so the program links and runs library code as well as compiling the headers.
  testing_support::writeFile(work.file("user.cc"), R"(
#include <iostream>
#include <sstream>
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
int main() {
  std::istringstream in(RunRecordWriter(4).addAvg("delay", {{0, 2.5}}).bytes());
  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  input.readSingleRun(in, nullptr, true, false, nullptr);
  bool valid = false;
  std::cout << metrics.getAvgMeasures().at("delay").getPopulation(0)
                   .getSample(valid, 0) << "\n";
}
)");
  const std::string lib = testing_support::fileExists(at("lib/libmeasurement.a"))
                              ? at("lib/libmeasurement.a")
                              : at("lib64/libmeasurement.a");
  // The include path ends at include/varanto because the program names its headers as
  // "measurement/...". The archive follows user.cc, since a linker that reads from left to right
  // takes from an archive only what earlier inputs still need.
  const RunResult built = runProgram(
      {CXX_COMPILER_BIN, "-std=c++20", USER_PROGRAM_FLAGS, "-I",
       at("include/varanto"),
       work.file("user.cc"), lib, "-o", work.file("user")});
  ASSERT_EQ(built.status, 0) << built.err;
  const RunResult ran = runProgram({work.file("user")});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "2.5\n");
}

}  // namespace
