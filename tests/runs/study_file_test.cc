/*
 * Checks how the text of a study file becomes a StudyFile, and what is then computed from it:
 * seeds, expanded command lines, the fraction of experiments and its description as text and JSON.
 * The tests build study text in strings, parse it in memory, and compare either the fields of the
 * result or the whole message of the StudyFileError thrown. Expected messages carry line numbers
 * that follow from how the shared texts are laid out, so adding or moving a line in a base text
 * shifts them. The tests share no state that changes and can run in any order.
 */
#include "runs/study_file.h"

#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "runs/design_command.h"

namespace {

StudyFile parse(const std::string& text, const std::string& path = "dir/s.study") {
  std::istringstream in(text);
  return parseStudyFile(in, path);
}

// Mixes the layouts the parser must accept: a comment on a line of its own and after values, runs
// of blanks between words, and numeric as well as textual factor levels.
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
  // A relative name is joined to the folder of the study file, not to the current folder of the
  // process; an absolute one comes back as it is.
  EXPECT_EQ(s.resolve(s.directory), "dir/runs");
  EXPECT_EQ(s.resolve("/abs/m.conf"), "/abs/m.conf");
  EXPECT_EQ(s.responseVar, "resp_time");
  ASSERT_EQ(s.factors.size(), 2u);
  // Factors keep the order in which the file gives them, and their levels stay text, so words such
  // as fifo need no numeric meaning.
  EXPECT_EQ(s.factors[1].name, "sched");
  EXPECT_EQ(s.factors[1].low, "fifo");
  EXPECT_EQ(s.factors[1].high, "deadline");
  EXPECT_EQ(s.resolve(s.measures), "dir/measures.conf");
  EXPECT_TRUE(s.hasTarget);
  EXPECT_EQ(s.target, 0.05);
  EXPECT_EQ(s.timeout, 90.5);
  EXPECT_FALSE(s.unseeded);
  // The options are put together again from their words, so the two blanks in the file become one
  // here.
  EXPECT_EQ(s.slurmOptions, "--partition=short --time=5");
  // Placeholders are kept unexpanded, since their values differ from run to run; expandCommand
  // fills them in. The trailing "# note" is no part of the command.
  EXPECT_EQ(s.command,
            (std::vector<std::string>{"./sim", "--cache={cache}", "{sched}",
                                      "--seed", "{seed}", "-o", "{out}"}));
  // True here, where the command has {out}, and false in the next test, whose command has none.
  EXPECT_TRUE(s.deliversRecord());
}

// Also shows that several entries may share one line: directory, response_var and measures are all
// on the first. An entry's value must still be on the line of its key, as the "value on the next
// line" case below checks.
TEST(StudyFileTest, AFileInTheCurrentFolderHasTheFolderDot) {
  const StudyFile s = parse(
      "directory r response_var x measures m\ncommand p {seed}\n", "s.study");
  EXPECT_EQ(s.folder, ".");
  // The folder "." is not put in front, so the result is "r" and not "./r".
  EXPECT_EQ(s.resolve("r"), "r");
  EXPECT_TRUE(s.factors.empty());
  EXPECT_FALSE(s.hasTarget);
  // 0 stands for no timeout entry. It cannot be confused with a written value, because "timeout 0"
  // is refused.
  EXPECT_EQ(s.timeout, 0.0);
  EXPECT_FALSE(s.deliversRecord());
}

// The command has no {seed}, which is refused without the "unseeded" line; see the "no seed" case
// below.
TEST(StudyFileTest, UnseededLetsACommandGoWithoutASeed) {
  const StudyFile s = parse(
      "directory r response_var x measures m factor a 0 1\nunseeded\n"
      "command p --a {a}\n");
  EXPECT_TRUE(s.unseeded);
}

TEST(StudyFileTest, SeedsAreCommonUnlessTheFileSaysIndependent) {
  const std::string base =
      "directory r response_var x measures m factor a 0 1\n"
      "command p --a {a} --seed {seed}\n";
  // With no "seeds" line the result is the same as with "seeds common". The line comes after the
  // command here, so entries need not be in a fixed order.
  EXPECT_FALSE(parse(base).independentSeeds);
  EXPECT_FALSE(parse(base + "seeds common\n").independentSeeds);
  EXPECT_TRUE(parse(base + "seeds independent\n").independentSeeds);
}

// Common seeds: replication j has the seed j in every experiment. Independent
// seeds: each experiment's own, one to one with the rounds, so that the
// run identifier a run is saved with gives back its round.
TEST(StudyFileTest, EachExperimentHasSeedsOfItsOwnWhenTheyAreIndependent) {
  const std::string base =
      "directory r response_var x measures m factor a 0 1\n"
      "command p --a {a} --seed {seed}\n";
  const StudyFile common = parse(base);
  const StudyFile own = parse(base + "seeds independent\n");
  // The levels 0 and 0x8000000000000000 differ only in the top bit. A seed made from the low 32
  // bits alone would be the same for both, and the last loop of this test would fail.
  const uint64_t kLevels[] = {0, 1, 2, 3, 5, 0xffffffffffffffffULL,
                              0x8000000000000000ULL};
  // With common seeds the levels, 3 here, play no part: the round itself is the seed, up to the
  // largest value tried, and roundOfSeed gives it back.
  for (uint32_t round : {1u, 2u, 77u, 0x7fffffffu, 0xfffffffeu}) {
    uint32_t back = 0;
    EXPECT_EQ(replicationSeed(common, 3, round), round);
    ASSERT_TRUE(roundOfSeed(common, 3, round, back));
    EXPECT_EQ(back, round);
  }
  constexpr uint32_t kRounds = 20000;
  // Indexed by round, with slot 0 unused because rounds start at 1. Each slot gathers the seeds
  // that the different experiments have in that round.
  std::vector<std::set<uint32_t>> sameRound(kRounds + 1);
  for (uint64_t levels : kLevels) {
    SCOPED_TRACE(levels);
    std::set<uint32_t> seeds;
    uint32_t equalToRound = 0;
    // Checks one round both ways: its seed lies in 1 to kMaxIndependentRounds, and roundOfSeed
    // turns that seed back into the same round. It returns the seed so that the caller can also
    // check for duplicates.
    const auto expectRound = [&](uint32_t round) {
      const uint32_t seed = replicationSeed(own, levels, round);
      EXPECT_GE(seed, 1u);
      EXPECT_LE(seed, kMaxIndependentRounds);
      uint32_t back = 0;
      EXPECT_TRUE(roundOfSeed(own, levels, seed, back));
      EXPECT_EQ(back, round) << "seed " << seed;
      return seed;
    };
    for (uint32_t round = 1; round <= kRounds; ++round) {
      const uint32_t seed = expectRound(round);
      seeds.insert(seed);
      sameRound[round].insert(seed);
      if (seed == round) ++equalToRound;
    }
    // Distinct within the experiment, and not the rounds themselves.
    EXPECT_EQ(seeds.size(), kRounds);
    // One round may happen to have its own number as seed. Using the rounds as seeds would give
    // 20000 such cases.
    EXPECT_LT(equalToRound, 2u);
    // Tries the upper end of the range, where a mapping could leave its bounds: 1000 rounds in the
    // loop and then the last one. These seeds stay out of `seeds`, whose size has already been
    // compared.
    for (uint32_t round = kMaxIndependentRounds - 1000;
         round != kMaxIndependentRounds; ++round) {
      expectRound(round);
    }
    expectRound(kMaxIndependentRounds);
    // Seeds no round has.
    uint32_t back = 0;
    EXPECT_FALSE(roundOfSeed(own, levels, 0, back));
    EXPECT_FALSE(roundOfSeed(own, levels, kMaxIndependentRounds + 1, back));
    EXPECT_FALSE(roundOfSeed(own, levels, 0xffffffffu, back));
    // A round outside 1 to kMaxIndependentRounds gets 0, which cannot be mistaken for a seed
    // because no round has the seed 0.
    EXPECT_EQ(replicationSeed(own, levels, 0), 0u);
    EXPECT_EQ(replicationSeed(own, levels, kMaxIndependentRounds + 1), 0u);
  }
  // The experiments of one round never share a seed here.
  for (uint32_t round = 1; round <= kRounds; ++round) {
    // One seed for each of the seven level patterns: a smaller set means that two experiments
    // share a seed in this round. This is checked for the rounds tried, not promised for all.
    EXPECT_EQ(sameRound[round].size(), std::size(kLevels)) << round;
  }
}

TEST(StudyFileTest, RefusesBadFilesWithTheLineAndTheCause) {
  const std::string base =
      "directory r\nresponse_var x\nmeasures m\nfactor a 0 1\n";
  // Several texts have more than one fault, so the table also fixes which is reported first.
  // "command p --x={b} {seed}" has an unknown placeholder and also leaves out factor a; the
  // placeholder must win.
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
      {"seeds of no kind", base + "seeds own\ncommand p {a} {seed}\n",
       "s:5: \"seeds\" takes common or independent, not \"own\""},
      {"seeds without a value", base + "seeds\ncommand p {a} {seed}\n",
       "s:5: expected common or independent"},
      {"seeds twice",
       base + "seeds common\nseeds independent\ncommand p {a} {seed}\n",
       "s:6: \"seeds\" given twice (first on line 5)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text, "s");
      // Reached only when parse accepts the text. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const StudyFileError& e) {
      // Compares the whole message, so a change of wording, line number or order of checks in the
      // parser needs a change in the table.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(StudyFileTest, RefusesMoreFactorsThanTheBound) {
  std::string text = "directory r response_var x measures m\ncommand p\n";
  // Runs up to and including the bound, which writes kMaxStudyFactors + 1 factors.
  for (unsigned i = 0; i <= kMaxStudyFactors; ++i) {
    text += "factor f" + std::to_string(i) + " 0 1\n";
  }
  EXPECT_THROW(parse(text), StudyFileError);
}

// The one test that goes through readStudyFile and the file system. There is no line to point at,
// so the message has the path and the system's reason only.
TEST(StudyFileTest, AMissingFileIsAnErrorNamingIt) {
  try {
    readStudyFile("/nonexistent/s.study");
    ADD_FAILURE() << "no error";
  } catch (const StudyFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/nonexistent/s.study: cannot open: No such file or directory");
  }
}

// A word may hold several placeholders: "{sched}{seed}" with fifo and 12 gives "fifo12". A brace
// that is not closed later in the word is ordinary text, so "{unclosed" and "}{" pass through
// unchanged.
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

namespace {

std::string withFactors(unsigned k, const std::string& design) {
  // The command passes every factor and a seed, as the guards demand.
  std::string command = "command p {seed}";
  std::string factors;
  for (unsigned i = 0; i < k; ++i) {
    command += " {f" + std::to_string(i) + "}";
    factors += "factor f" + std::to_string(i) + " 0 1\n";
  }
  return "directory r\nresponse_var x\nmeasures m\n" + command + "\n" +
         factors + design;
}

// A request may give more than it asks for: 7 factors at resolution 5 need 64 experiments, and
// that half fraction has resolution 7. The last case puts foldover before runs, so the order of
// design lines does not matter either.
TEST(StudyFileTest, DesignLinesChooseTheFraction) {
  const struct {
    const char* name;
    unsigned k;
    std::string design;
    uint64_t runs;
    uint32_t resolution;  // 0: the full design
  } kCases[] = {
      {"no line: the full design", 4, "", 16, 0},
      {"runs 2^k: the full design", 4, "runs 16\n", 16, 0},
      {"runs from the catalogue", 7, "runs 16\n", 16, 4},
      {"runs of a resolution III fraction", 7, "runs 8\n", 8, 3},
      {"the smallest fraction of resolution 4", 7, "resolution 4\n", 16, 4},
      {"the smallest of resolution 5", 7, "resolution 5\n", 64, 7},
      {"the full design when it is smaller", 4, "resolution 5\n", 16, 0},
      {"generators", 5, "generator f3 = f0*f1\ngenerator f4=-f0 * f2\n", 8, 3},
      {"forty factors in 128 experiments", 40, "runs 128\n", 128, 4},
      {"a fold-over doubles the experiments", 7, "runs 8\nfoldover\n", 16, 4},
      {"a fold-over of one factor", 7, "foldover f6\nruns 8\n", 16, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const StudyFile s = parse(withFactors(c.k, c.design), "s");
    EXPECT_EQ(s.design.numRuns(), c.runs);
    EXPECT_EQ(s.design.resolution(), c.resolution);
    const std::vector<uint64_t> levels = s.experimentLevels();
    EXPECT_EQ(levels.size(), c.runs);
    // The levels must all be distinct, so a fold-over has to add new experiments and not repeat
    // those of the first fraction.
    EXPECT_EQ(std::set<uint64_t>(levels.begin(), levels.end()).size(), c.runs);
  }
  // A resolution as the outputs write it picks what its digits pick.
  const std::pair<const char*, const char*> kNumerals[] = {
      {"III", "3"}, {"IV", "4"}, {"V", "5"},
      {"VI", "6"},  {"VII", "7"}, {"VIII", "8"}};
  for (const auto& [numeral, digits] : kNumerals) {
    SCOPED_TRACE(numeral);
    for (unsigned k : {5u, 7u}) {
      const StudyFile byNumeral = parse(
          withFactors(k, std::string("resolution ") + numeral + "\n"), "s");
      const StudyFile byDigits = parse(
          withFactors(k, std::string("resolution ") + digits + "\n"), "s");
      EXPECT_EQ(byNumeral.design.numRuns(), byDigits.design.numRuns());
      EXPECT_EQ(byNumeral.fraction.generatorTexts(),
                byDigits.fraction.generatorTexts());
      // The full design reports resolution 0 though it satisfies any request, so 99 takes its
      // place in the comparison. With 5 factors and "VI" no fraction is good enough: the full 32
      // experiments are chosen, and a plain 0 >= 6 would fail.
      EXPECT_GE(byNumeral.design.resolution() == 0
                    ? 99u
                    : byNumeral.design.resolution(),
                static_cast<uint32_t>(std::atoi(digits)));
    }
  }

  // The first k - p factors are the basic factors of a catalogued fraction.
  const StudyFile s = parse(withFactors(7, "runs 16\n"), "s");
  // 16 experiments are 2^4, so f0 to f3 are basic and the other three are generated. Each
  // generator multiplies three basic factors, which makes defining words of four letters, such as
  // f0*f1*f2*f4.
  EXPECT_EQ(s.fraction.generatorTexts(),
            (std::vector<std::string>{"f4 = f0*f1*f2", "f5 = f0*f1*f3",
                                      "f6 = f0*f2*f3"}));
}

TEST(StudyFileTest, DesignLinesThatMakeNoFractionNameTheirLine) {
  const struct {
    const char* name;
    unsigned k;
    std::string design;
    std::string message;
  } kCases[] = {
      {"runs not in the catalogue", 7, "runs 4\n",
       "s:12: runs 4: the catalogue has no fraction of 7 factors in 4 "
       "experiments (it has 8, 16, 32, 64, 128 for the full design)"},
      {"runs beyond the full design", 3, "runs 16\n",
       "s:8: runs 16: more than the 8 experiments of the full design"},
      {"runs not a number", 3, "runs many\n",
       "s:8: \"runs\" takes a whole number from 1 to 1048576, not \"many\""},
      {"a resolution no row has", 40, "resolution 5\n",
       "s:45: resolution 5: the catalogue has no fraction of 40 factors of "
       "resolution 5 or more"},
      {"resolution 2", 7, "resolution 2\n",
       "s:12: \"resolution\" takes III to VIII or a whole number from 3 to "
       "64, not \"2\""},
      {"resolution II", 7, "resolution II\n",
       "s:12: \"resolution\" takes III to VIII or a whole number from 3 to "
       "64, not \"II\""},
      {"resolution in lower case", 7, "resolution iv\n",
       "s:12: \"resolution\" takes III to VIII or a whole number from 3 to "
       "64, not \"iv\""},
      {"resolution IX", 7, "resolution IX\n",
       "s:12: \"resolution\" takes III to VIII or a whole number from 3 to "
       "64, not \"IX\""},
      {"resolution a numeral with more", 7, "resolution IVV\n",
       "s:12: \"resolution\" takes III to VIII or a whole number from 3 to "
       "64, not \"IVV\""},
      {"runs and resolution", 7, "runs 16\nresolution 4\n",
       "s:13: \"resolution\" with \"runs\" (line 12): a study file takes one "
       "of runs, resolution and generator lines"},
      {"runs and a generator", 7, "runs 16\ngenerator f6 = f0*f1\n",
       "s:13: \"generator\" with \"runs\" (line 12): a study file takes one "
       "of runs, resolution and generator lines"},
      {"a generator aliasing main effects", 4, "generator f3 = f0\n",
       "s:9: generator: f3 = f0 aliases a main effect with another: a word "
       "needs two basic factors or more"},
      {"a word of a generated factor", 5,
       "generator f3 = f0*f1\ngenerator f4 = f3*f2\n",
       "s:11: generator: the word of f4 names f3, which is generated: a word "
       "is a product of basic factors"},
      {"a generator of no factor", 4, "generator g = f0*f1\n",
       "s:9: generator g=f0*f1: \"g\" is not a factor"},
      {"a fold-over of the full design", 3, "foldover\n",
       "s:8: \"foldover\" continues a fraction, and this is the full design"},
      {"a fold-over that adds nothing", 7, "runs 16\nfoldover\n",
       "s:13: the fold-over adds nothing: every word of the defining "
       "relation has an even length"},
      {"a fold-over of no factor", 7, "runs 8\nfoldover g\n",
       "s:13: foldover: \"g\" is not a factor"},
      {"too many factors for a full design", 21, "",
       "s:25: more than 20 factors"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      parse(withFactors(c.k, c.design), "s");
      ADD_FAILURE() << "no error";
    } catch (const StudyFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace

namespace {

TEST(DesignCommandTest, ShowsTheFoldedDesignAsTextAndJson) {
  // The two generators give the words f0*f1*f3 and -f0*f2*f4, and their product is -f1*f2*f3*f4.
  // Reversing every factor flips the sign of the two three-letter words, so they drop out when the
  // halves are joined; the 8 experiments become 16, a 2^(5-1) fraction.
  std::istringstream in(withFactors(
      5, "generator f3 = f0*f1\ngenerator f4 = -f0*f2\nfoldover\n"));
  const StudyFile s = parseStudyFile(in, "s");
  const std::string text = designText(s);
  EXPECT_NE(text.find("design: a 2^(5-1) fraction, 16 experiments of 5 "
                      "factors (the fraction and its fold-over of every "
                      "factor)\n"),
            std::string::npos)
      << text;
  // The full fold-over keeps the even word of the relation: f1 f2 f3 f4.
  EXPECT_NE(text.find("defining relation: I = -f1*f2*f3*f4\nresolution: "
                      "IV\nword-length pattern: A3=0 A4=1 A5=0\n"),
            std::string::npos)
      << text;
  // The one remaining word has four letters, so no main effect is aliased with another or with a
  // two-factor interaction.
  EXPECT_NE(text.find("clear main effects: f0 f1 f2 f3 f4\n"),
            std::string::npos);
  const std::string json = designJson(s);
  // The JSON gives the resolution as a number where the text has the numeral IV.
  EXPECT_NE(json.find("\"resolution\": 4,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"foldover\": \"every factor\","), std::string::npos);
  EXPECT_NE(json.find("\"file\": \"exp_00010.runs\""), std::string::npos);
}

}  // namespace
