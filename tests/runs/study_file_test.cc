#include "runs/study_file.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

StudyFile parse(const std::string& text, const std::string& path = "dir/s.study") {
  std::istringstream in(text);
  return parseStudyFile(in, path);
}

const char kComplete[] =
    "# a storage study\n"
    "directory    runs   # saved runs\n"
    "response_var resp_time\n"
    "factor cache 1 8\n"
    "factor sched fifo deadline\n"
    "measures measures.conf\n"
    "target 0.05\n"
    "timeout 90.5\n"
    "slurm --partition=short  --time=5\n"
    "command ./sim --cache={cache} {sched} --seed {seed} -o {out} # note\n";

TEST(StudyFileTest, ReadsEveryEntry) {
  const StudyFile s = parse(kComplete);
  EXPECT_EQ(s.folder, "dir");
  EXPECT_EQ(s.directory, "runs");
  EXPECT_EQ(s.resolve(s.directory), "dir/runs");
  EXPECT_EQ(s.resolve("/abs/m.conf"), "/abs/m.conf");
  EXPECT_EQ(s.responseVar, "resp_time");
  ASSERT_EQ(s.factors.size(), 2u);
  EXPECT_EQ(s.factors[1].name, "sched");
  EXPECT_EQ(s.factors[1].low, "fifo");
  EXPECT_EQ(s.factors[1].high, "deadline");
  EXPECT_EQ(s.resolve(s.measures), "dir/measures.conf");
  EXPECT_TRUE(s.hasTarget);
  EXPECT_EQ(s.target, 0.05);
  EXPECT_EQ(s.timeout, 90.5);
  EXPECT_FALSE(s.unseeded);
  EXPECT_EQ(s.slurmOptions, "--partition=short --time=5");
  EXPECT_EQ(s.command,
            (std::vector<std::string>{"./sim", "--cache={cache}", "{sched}",
                                      "--seed", "{seed}", "-o", "{out}"}));
  EXPECT_TRUE(s.deliversRecord());
}

TEST(StudyFileTest, AFileInTheCurrentFolderHasTheFolderDot) {
  const StudyFile s = parse(
      "directory r response_var x measures m\ncommand p {seed}\n", "s.study");
  EXPECT_EQ(s.folder, ".");
  EXPECT_EQ(s.resolve("r"), "r");
  EXPECT_TRUE(s.factors.empty());
  EXPECT_FALSE(s.hasTarget);
  EXPECT_EQ(s.timeout, 0.0);
  EXPECT_FALSE(s.deliversRecord());
}

TEST(StudyFileTest, UnseededLetsACommandGoWithoutASeed) {
  const StudyFile s = parse(
      "directory r response_var x measures m factor a 0 1\nunseeded\n"
      "command p --a {a}\n");
  EXPECT_TRUE(s.unseeded);
}

TEST(StudyFileTest, RefusesBadFilesWithTheLineAndTheCause) {
  const std::string base =
      "directory r\nresponse_var x\nmeasures m\nfactor a 0 1\n";
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } kCases[] = {
      {"no command", base, "s:5: no \"command\" entry"},
      {"no directory", "response_var x\nmeasures m\ncommand p\n",
       "s:4: no \"directory\" entry"},
      {"key twice", base + "directory q\ncommand p\n",
       "s:5: \"directory\" given twice (first on line 1)"},
      {"unknown key", base + "comand p\n", "s:5: unknown entry \"comand\""},
      {"value on the next line", "directory\nr\n",
       "s:1: expected the study directory"},
      {"factor of two words", base + "factor b 1\ncommand p\n",
       "s:5: a factor is a name and its values at the low and the high "
       "level: three words, not 2"},
      {"factor named seed", base + "factor seed 1 2\ncommand p\n",
       "s:5: \"seed\" cannot name a factor (not seed, out, nor a name with "
       "braces)"},
      {"factor twice", base + "factor a 2 3\ncommand p\n",
       "s:5: factor a given twice"},
      {"equal levels", base + "factor b 2 2\ncommand p\n",
       "s:5: factor b has the same value at both levels"},
      {"unknown placeholder", base + "command p --x={b} {seed}\n",
       "s:5: unknown placeholder {b} in the command: not a factor, {seed} or "
       "{out}"},
      {"target not a number", base + "target small\ncommand p\n",
       "s:5: the target must be a positive number, not \"small\""},
      {"target zero", base + "target 0\ncommand p\n",
       "s:5: the target must be a positive number, not \"0\""},
      {"empty command", base + "command\n",
       "s:5: \"command\" names no program"},
      {"a factor the command never passes", base + "command p {seed}\n",
       "s:4: factor a is not passed to the command"},
      {"a factor passed only inside another word",
       base + "factor b 0 1\ncommand p --a={a} {seed}\n",
       "s:5: factor b is not passed to the command"},
      {"no seed", base + "command p {a}\n",
       "s:5: the command passes no {seed}: every run of an experiment would "
       "be the same; pass {seed} to the model, or write \"unseeded\" for a "
       "model that seeds itself or is deterministic"},
      {"unseeded with a value", base + "unseeded yes\ncommand p {a}\n",
       "s:5: \"unseeded\" takes no value"},
      {"unseeded twice", base + "unseeded\nunseeded\ncommand p {a}\n",
       "s:6: \"unseeded\" given twice (first on line 5)"},
      {"timeout not a number", base + "timeout 1h\ncommand p {a} {seed}\n",
       "s:5: the timeout must be a positive number of seconds, not \"1h\""},
      {"timeout zero", base + "timeout 0\ncommand p {a} {seed}\n",
       "s:5: the timeout must be a positive number of seconds, not \"0\""},
      {"timeout missing", base + "timeout\ncommand p {a} {seed}\n",
       "s:5: expected the timeout in seconds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text, "s");
      ADD_FAILURE() << "no error";
    } catch (const StudyFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(StudyFileTest, RefusesMoreFactorsThanTheBound) {
  std::string text = "directory r response_var x measures m\ncommand p\n";
  for (unsigned i = 0; i <= kMaxStudyFactors; ++i) {
    text += "factor f" + std::to_string(i) + " 0 1\n";
  }
  EXPECT_THROW(parse(text), StudyFileError);
}

TEST(StudyFileTest, AMissingFileIsAnErrorNamingIt) {
  try {
    readStudyFile("/nonexistent/s.study");
    ADD_FAILURE() << "no error";
  } catch (const StudyFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/nonexistent/s.study: cannot open: No such file or directory");
  }
}

TEST(StudyFileTest, ExpandsEveryPlaceholderInsideWords) {
  const std::vector<std::string> command = {
      "./sim", "--cache={cache}", "{sched}{seed}", "{out}", "{unclosed", "}{"};
  const std::vector<std::string> argv = expandCommand(
      command, {{"cache", "8"}, {"sched", "fifo"}}, 12, "/d/w/e1-12.rec");
  EXPECT_EQ(argv, (std::vector<std::string>{"./sim", "--cache=8", "fifo12",
                                            "/d/w/e1-12.rec", "{unclosed",
                                            "}{"}));
}

}  // namespace
