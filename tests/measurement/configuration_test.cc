/*
 * Tests how a configuration is read from a text file, looked up and written out again. Nearly all
 * of them write a short text to a file in a temporary directory, parse it, and compare the failure
 * text, the dump() listing or the descriptors that getDescAvg() and getDescDst() fill in. The file
 * holds single settings such as "save" and "maxruns", "s" entries for averaged measures and "d"
 * entries that also name a statistic. A failed parse throws a Configuration, which the fixture
 * turns into a string, so failing and succeeding texts can share one table. The object that was
 * parsed into stays usable after the throw, and the tests inspect what it had stored up to that
 * point.
 */
#include "measurement/configuration.h"

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/measurement/failure_check.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::expectFailureOf;
using testing_support::TempDir;
using testing_support::writeFile;

// Returns what dump() writes to a new string stream, so reals appear with the stream's default
// precision of six significant digits.
std::string listing(Configuration& c) {
  std::ostringstream os;
  c.dump(os);
  return os.str();
}

// Builds the five lines that start every listing, whether or not anything is set. With no
// arguments it is the complete listing of an empty configuration. The bounds come second and third
// here although they are printed last: heading("b", 4) expects "save:    b", empty header and
// trailer, "minruns: 4" and "maxruns: 0".
std::string heading(const std::string& save = "", unsigned min = 0,
                    unsigned max = 0, const std::string& header = "",
                    const std::string& trailer = "") {
  return "save:    " + save + "\nheader:  " + header + "\ntrailer: " + trailer +
         "\nminruns: " + std::to_string(min) +
         "\nmaxruns: " + std::to_string(max) + "\n";
}

// GoogleTest builds a new fixture for each test, so `config` starts empty every time. Within one
// test it keeps its contents between calls of parse().
class ConfigurationTest : public ::testing::Test {
 protected:
  // Writes `text` to a file of the test's directory and parses it into
  // `config` (or `into`); returns the failure text, empty when parse succeeded.
  std::string parse(const std::string& text) { return parse(config, text); }
  // Only a thrown Configuration is caught; an exception of another type leaves the helper and
  // makes the test fail. The checks in the handler are EXPECT and not ASSERT because a fatal
  // assertion needs a function that returns void.
  std::string parse(Configuration& into, const std::string& text) {
    writeFile(path, text);
    try {
      into.parse(path);
    } catch (const Configuration& failed) {
      // The thrown object must carry the identity of the one being parsed into, so a failure can
      // be traced to its configuration.
      EXPECT_EQ(failed.getId(), into.getId());
      EXPECT_EQ(failed.getName(), "Configuration");
      EXPECT_FALSE(failed.getFailure().empty());
      return failed.getFailure();
    }
    return "";
  }

  // Must stay declared before `path`: members are initialised in declaration order, and `path` is
  // computed from it.
  TempDir dir;
  const std::string path = dir.file("measures.cfg");
  Configuration config;
};

TEST_F(ConfigurationTest, NewConfigurationIsEmpty) {
  EXPECT_EQ(config.getName(), "Configuration");
  EXPECT_EQ(config.getMinReplics(), 0u);
  EXPECT_EQ(config.getMaxReplics(), 0u);
  EXPECT_EQ(config.getOutputFileName(), "");
  EXPECT_EQ(config.getHeaderName(), "");
  EXPECT_EQ(config.getTrailerName(), "");
  MetricDescAvg avg;
  // The descriptor and the flag are preset to values the lookup should not produce. A flag that
  // turns false shows that the lookup wrote it, and the 7 that survives shows that an unknown name
  // leaves the descriptor alone.
  avg.outCL = 7;
  bool valid = true;
  config.getDescAvg(valid, avg, "delay", 0);
  EXPECT_FALSE(valid);
  EXPECT_EQ(avg.outCL, 7.0);
  MetricDescDst dst;
  dst.mean.relevant = true;
  valid = true;
  config.getDescDst(valid, dst, "delay", 0);
  EXPECT_FALSE(valid);
  EXPECT_TRUE(dst.mean.relevant);
  EXPECT_EQ(listing(config), heading());
}

TEST(MetricDescTest, ADistributionDescriptorIsRelevantByAnyMember) {
  EXPECT_FALSE(MetricDescAvg().isRelevant());
  EXPECT_FALSE(MetricDescDst().isRelevant());
  MetricDescDst d;
  d.percentile99.relevant = true;
  EXPECT_TRUE(d.isRelevant());
  // Resets the descriptor so that pmf is tested by itself; otherwise the 99th percentile set above
  // would already make it relevant.
  d = MetricDescDst();
  d.pmf.relevant = true;
  EXPECT_TRUE(d.isRelevant());
}

// Each file is parsed into a new configuration; the listing afterwards shows
// what it holds, also after a failure.
TEST_F(ConfigurationTest, ParsesEntriesAndFailsWhereTheFileIsWrong) {
  // One text with its expected outcome. Both the failure and the listing are checked for every
  // row, so a row also fixes how much of a faulty file is kept.
  struct Case {
    const char* name;
    const char* text;
    const char* failure;  // after "<file>:", empty for none
    // After the heading, an averaged measure is listed as s;name;identifier;output flag;output
    // level;check flag;check level;width. Values of an option that was not given are blank: "s
    // delay 2 out 0.95" becomes "s;delay;2;1;0.95;0;;". Rows of "d" entries have the statistic
    // after the identifier.
    std::string listed;
  };
  // Parsing stops at the first fault, and an entry that is itself faulty is not listed. With
  // "minruns -1 maxruns 12" both bounds stay 0. In "s delay 2 out 0.9 out 0.8" the first option
  // completes the entry, so it is kept and the second "out" is read as an unknown key. Bounds are
  // stored before they are compared, which is why 10 and 5 are both listed after that failure. A
  // maxruns of 0 sets no limit, so minruns 5 alone is accepted. A key word counts as a value only
  // on the same line: "save check" stores "check".
  const Case cases[] = {
      {"empty file", "", "", heading()},
      {"comments and blanks only", "  # save x\n\n\t#y save\n  ", "",
       heading()},
      {"run bounds and save", "save runs.dat maxruns 30 minruns 5\n", "",
       heading("runs.dat", 5, 30)},
      {"header and trailer", "header h.txt trailer\nt.txt", "",
       heading("", 0, 0, "h.txt", "t.txt")},
      {"later values replace earlier ones", "save a save b minruns 3 minruns 4",
       "", heading("b", 4)},
      {"comment between key and value", "save #x ignored\nreal.dat", "",
       heading("real.dat")},
      {"a hash inside a word", "save a#b", "", heading("a#b")},
      {"a count below 0", "minruns -1 maxruns 12",
       "1: minruns: \"-1\" is not a whole number from 0 to 4294967295",
       heading()},
      {"a count with letters", "maxruns 12abc",
       "1: maxruns: \"12abc\" is not a whole number from 0 to 4294967295",
       heading()},
      {"a count in words", "save a\nminruns five",
       "2: minruns: \"five\" is not a whole number from 0 to 4294967295",
       heading("a")},
      {"a count above 32 bits", "maxruns 4294967296",
       "1: maxruns: \"4294967296\" is not a whole number from 0 to "
       "4294967295",
       heading()},
      {"minruns above maxruns, in either order",
       "maxruns 5\nsave a\nminruns 10",
       "3: minruns 10 is above maxruns 5 (line 1)", heading("a", 10, 5)},
      {"minruns equal to maxruns", "minruns 5 maxruns 5", "",
       heading("", 5, 5)},
      {"minruns without maxruns", "minruns 5", "", heading("", 5, 0)},
      {"a key word as the value on the next line", "save\nmaxruns 3",
       "1: save: missing value (line 2 begins with \"maxruns\")", heading()},
      {"a key word as the value on the same line", "save check maxruns 3",
       "", heading("check", 0, 3)},
      {"key at the end", "save\n", "2: missing value", heading()},
      {"upper-case key", "Save x", "1: unknown entry 'Save'", heading()},
      {"stored values stay after a failure", "save a.dat\nmaxruns 2\nnope",
       "3: unknown entry 'nope'", heading("a.dat", 0, 2)},

      {"out alone", "s delay 2 out 0.95", "",
       heading() + "s;delay;2;1;0.95;0;;\n"},
      {"check alone", "s delay 2 check 0.9 0.05", "",
       heading() + "s;delay;2;0;;1;0.9;0.05\n"},
      {"both options", "s delay 2 out 0.95 check 0.9 0.05", "",
       heading() + "s;delay;2;1;0.95;1;0.9;0.05\n"},
      {"options in the wrong order", "s delay 2 check 0.9 0.05 out 0.95",
       "1: unknown entry 'out'", heading() + "s;delay;2;0;;1;0.9;0.05\n"},
      {"an option twice", "s delay 2 out 0.9 out 0.8", "1: unknown entry 'out'",
       heading() + "s;delay;2;1;0.9;0;;\n"},
      {"no option", "s delay 2 save x",
       "1: entry 's' needs 'out' or 'check'; to store the measure only, "
       "write 's delay 2 out 0.90' (the level is that of its intervals in "
       "the measure reports)",
       heading()},
      {"no option in a d entry", "d size 0 pmf\n\nmaxruns 3",
       "3: entry 'd' needs 'out' or 'check'; to store the statistic only, "
       "write 'd size 0 pmf out 0.90' (the level is that of its intervals "
       "in the measure reports)",
       heading()},
      {"name and identifier missing", "s delay", "1: missing value", heading()},
      {"option value missing", "s delay 2 out\n", "2: missing value",
       heading()},
      {"threshold missing", "s delay 2 check 0.9", "1: missing value",
       heading()},
      {"identifiers as atoi reads them", "s x 7z out .5", "",
       heading() + "s;x;7;1;0.5;0;;\n"},
      {"values on the lines that follow", "s x 1 check\n0.9\n1e-3", "",
       heading() + "s;x;1;0;;1;0.9;0.001\n"},
      {"a level as a percentage", "s delay 2 check 90 0.05",
       "1: s delay 2: the level of check \"90\" is not a confidence level (a "
       "number strictly between 0 and 1)",
       heading()},
      {"a level of 1", "s delay 2 check\n1 0.05",
       "2: s delay 2: the level of check \"1\" is not a confidence level (a "
       "number strictly between 0 and 1)",
       heading()},
      {"an output level of 0", "d size 0 q95 out 0",
       "1: d size 0 q95: the level of out \"0\" is not a confidence level (a "
       "number strictly between 0 and 1)",
       heading()},
      {"a level that is no number", "s x 0 out abc",
       "1: s x 0: the level of out \"abc\" is not a confidence level (a "
       "number strictly between 0 and 1)",
       heading()},
      {"a width as a percentage", "s delay 2 check 0.9 5%",
       "1: s delay 2: the width of check \"5%\" is not a positive number",
       heading()},
      {"a width of 0", "s delay 2 check 0.9 0",
       "1: s delay 2: the width of check \"0\" is not a positive number",
       heading()},
      {"a negative width", "s delay 2 check 0.9 -0.1",
       "1: s delay 2: the width of check \"-0.1\" is not a positive number",
       heading()},
      {"an infinite width", "s delay 2 check 0.9 inf",
       "1: s delay 2: the width of check \"inf\" is not a positive number",
       heading()},
      {"a width that is not a number", "s delay 2 check 0.9 nan",
       "1: s delay 2: the width of check \"nan\" is not a positive number",
       heading()},
      {"the width missing before the next entry",
       "s delay 2 check 0.9\nminruns 3",
       "1: s delay 2: missing width of check (line 2 begins with "
       "\"minruns\")",
       heading()},
      {"the identifier missing before the next entry", "s delay\ns x 0 out 0.9",
       "1: s delay: missing instance identifier (line 2 begins with \"s\")",
       heading()},
      {"entries follow one another",
       "s b 1 out 0.5 s a 3 check 0.9 0.1 maxruns 3\n"
       "s b 0 check 0.8 0.2 s b 1 out 0.99",
       "",
       heading("", 0, 3) +
           "s;a;3;0;;1;0.9;0.1\ns;b;0;0;;1;0.8;0.2\ns;b;1;1;0.99;0;;\n"},

      {"two statistics of one instance",
       "d size 0 q95 out 0.95 d size 0 pmf check 0.9 0.1", "",
       heading() + "d;size;0;pmf;0;;1;0.9;0.1\nd;size;0;q95;1;0.95;0;;\n"},
      {"a statistic with both options", "d size 0 q95 out 0.95 check 0.9 0.05",
       "", heading() + "d;size;0;q95;1;0.95;1;0.9;0.05\n"},
      {"statistics listed in their fixed order",
       "d z 1 q99 out .1 d z 1 q95 out .2 d z 1 median out .3 d z 1 mean out"
       " .4 d z 1 cdf out .5 d z 1 pmf out .6 d a 0 mean out .7",
       "",
       heading() +
           "d;a;0;mean;1;0.7;0;;\nd;z;1;pmf;1;0.6;0;;\nd;z;1;cdf;1;0.5;0;;\n"
           "d;z;1;mean;1;0.4;0;;\nd;z;1;median;1;0.3;0;;\n"
           "d;z;1;q95;1;0.2;0;;\nd;z;1;q99;1;0.1;0;;\n"},
      {"averaged before distribution measures",
       "d a 0 pmf out .1 s b 0 out .2", "",
       heading() + "s;b;0;1;0.2;0;;\nd;a;0;pmf;1;0.1;0;;\n"},
      {"unknown statistic", "d size 0 q90\nout 0.95\nmaxruns 3",
       "1: unknown statistic 'q90'", heading()},
      {"statistic names are case-sensitive", "d size 0 Q95 out 0.95",
       "1: unknown statistic 'Q95'", heading()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A configuration per row is needed because parse adds to what is there; entries of one row
    // would otherwise show up in the listing of the next.
    Configuration fresh;
    const std::string failure = parse(fresh, c.text);
    // The first character of an empty C string is its terminator, 0, so the condition is false for
    // rows without a failure. Otherwise the file name goes in front, giving for example path +
    // ":1: unknown entry 'Save'".
    EXPECT_EQ(failure, *c.failure ? path + ":" + c.failure : "");
    EXPECT_EQ(listing(fresh), c.listed);
  }
}

// The only entry has identifier 3. Identifiers 0 to 2 are therefore answered as valid with a
// descriptor that is not relevant, and 4, above the largest, is not valid.
TEST_F(ConfigurationTest, LookupAnswersForEveryIdentifierUpToTheLargest) {
  ASSERT_EQ(parse("s delay 3 out 0.9 check 0.95 0.1"), "");
  struct Case {
    unsigned id;
    bool valid;
    bool relevant;
  };
  const Case cases[] = {
      {0, true, false}, {2, true, false}, {3, true, true}, {4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MetricDescAvg dsc;
    // Every preset is the opposite of what a working lookup leaves: for identifier 0 the relevant
    // flag must be overwritten with false, and `valid` starts as the negation of the expected
    // value.
    dsc.relevant = true;
    dsc.outCL = -1;
    bool valid = !c.valid;
    config.getDescAvg(valid, dsc, "delay", c.id);
    EXPECT_EQ(valid, c.valid);
    if (!c.valid) {
      EXPECT_EQ(dsc.outCL, -1.0);  // left as it was
      // The remaining checks read the descriptor, which here still holds the presets and not an
      // answer.
      continue;
    }
    EXPECT_EQ(dsc.isRelevant(), c.relevant);
    EXPECT_EQ(dsc.output, c.relevant);
    EXPECT_EQ(dsc.check, c.relevant);
  }
  MetricDescAvg dsc;
  bool valid = false;
  config.getDescAvg(valid, dsc, "delay", 3);
  ASSERT_TRUE(valid);
  EXPECT_EQ(dsc.outCL, 0.9);
  EXPECT_EQ(dsc.CL, 0.95);
  EXPECT_EQ(dsc.threshold, 0.1);
  // Names are separate per kind and compared exactly.
  MetricDescDst dst;
  // `valid` is still true from the lookup above, so false shows that the "d" lookup set it and did
  // not find the name of an "s" entry.
  config.getDescDst(valid, dst, "delay", 3);
  EXPECT_FALSE(valid);
  config.getDescAvg(valid, dsc, "Delay", 3);
  EXPECT_FALSE(valid);
}

// Three entries for the same name and identifier end up in one descriptor: pmf comes from the
// first, and the third replaces the level and width the second gave for q95.
TEST_F(ConfigurationTest, StatisticsOfOneInstanceBuildUpOneEntry) {
  ASSERT_EQ(parse("d size 1 pmf out 0.95\nd size 1 q95 check 0.9 0.1\n"
                  "d size 1 q95 check 0.8 0.2"),
            "");
  MetricDescDst dsc;
  bool valid = false;
  config.getDescDst(valid, dsc, "size", 1);
  ASSERT_TRUE(valid);
  EXPECT_TRUE(dsc.isRelevant());
  EXPECT_TRUE(dsc.pmf.output);
  EXPECT_EQ(dsc.pmf.outCL, 0.95);
  EXPECT_TRUE(dsc.percentile95.check);
  EXPECT_FALSE(dsc.percentile95.output);
  EXPECT_EQ(dsc.percentile95.CL, 0.8);  // the later descriptor wins
  EXPECT_EQ(dsc.percentile95.threshold, 0.2);
  for (const MetricDescAvg* other :
       {&dsc.cdf, &dsc.mean, &dsc.median, &dsc.percentile99}) {
    EXPECT_FALSE(other->isRelevant());
  }
  // `dsc` still holds the relevant answer for identifier 1, so this also checks that a valid
  // lookup clears all its statistics.
  config.getDescDst(valid, dsc, "size", 0);
  EXPECT_TRUE(valid);
  EXPECT_FALSE(dsc.isRelevant());
  config.getDescDst(valid, dsc, "size", 2);
  EXPECT_FALSE(valid);
}

// The identifier takes effect before the statistic's name is checked. After the failure 2 is the
// largest identifier of "size", so 0, 1 and 2 are valid, yet none is relevant.
TEST_F(ConfigurationTest, AnUnknownStatisticStillLengthensTheVector) {
  EXPECT_EQ(parse("d size 2 Q95 out 0.95"),
            path + ":1: unknown statistic 'Q95'");
  for (unsigned id : {0u, 1u, 2u}) {
    SCOPED_TRACE(id);
    MetricDescDst dsc;
    bool valid = false;
    config.getDescDst(valid, dsc, "size", id);
    EXPECT_TRUE(valid);
    EXPECT_FALSE(dsc.isRelevant());
  }
}

// Identifiers up to the largest cost memory only where an entry names them,
// while lookups still answer for every identifier below the largest one.
TEST_F(ConfigurationTest, LargeIdentifiersAreListedAndLookedUpAtOnce) {
  // The identifier "-1" is accepted and becomes 4294967295, the largest 32-bit unsigned value,
  // unlike the count in "minruns -1", which is refused. The entry for 7 comes last in the file but
  // is listed first, as identifiers are in ascending order.
  ASSERT_EQ(parse("s x 100000000 out 0.9\nd x 30000000 q95 out 0.9\n"
                  "d x -1 pmf check 0.9 0.1\ns x 7 out 0.5\n"),
            "");
  EXPECT_EQ(
      listing(config),
      heading() +
          "s;x;7;1;0.5;0;;\ns;x;100000000;1;0.9;0;;\n"
          "d;x;30000000;q95;1;0.9;0;;\nd;x;4294967295;pmf;0;;1;0.9;0.1\n");
  struct Case {
    bool dst;
    unsigned id;
    bool relevant;
  };
  // The rows cover named identifiers, their direct neighbours and the gaps between them; all lie
  // at or below the largest of their kind, so each must be valid.
  const Case cases[] = {{false, 0, false},          {false, 7, true},
                        {false, 99999999, false},   {false, 100000000, true},
                        {true, 30000000, true},     {true, 30000001, false},
                        {true, 4294967294u, false}, {true, 4294967295u, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    bool valid = false;
    // Starts as the opposite of the expected value, so a branch that failed to assign it would be
    // noticed.
    bool relevant = !c.relevant;
    if (c.dst) {
      MetricDescDst dsc;
      config.getDescDst(valid, dsc, "x", c.id);
      relevant = dsc.isRelevant();
    } else {
      MetricDescAvg dsc;
      config.getDescAvg(valid, dsc, "x", c.id);
      relevant = dsc.isRelevant();
    }
    EXPECT_TRUE(valid);
    EXPECT_EQ(relevant, c.relevant);
  }
  MetricDescAvg dsc;
  bool valid = true;
  // One above the largest "s" identifier. It is not valid even though the "d" entries of the same
  // name reach 4294967295, because the limit is kept per kind.
  config.getDescAvg(valid, dsc, "x", 100000001);
  EXPECT_FALSE(valid);
}

// The second file replaces only what it names: save changes from a to b, maxruns stays 5, and
// identifier 1 joins identifier 0.
TEST_F(ConfigurationTest, ParseAddsToWhatIsThere) {
  ASSERT_EQ(parse("save a s x 0 out 0.9 maxruns 5"), "");
  ASSERT_EQ(parse("save b s x 1 check 0.9 0.1"), "");
  EXPECT_EQ(listing(config),
            heading("b", 0, 5) + "s;x;0;1;0.9;0;;\ns;x;1;0;;1;0.9;0.1\n");
}

TEST_F(ConfigurationTest, ListingUsesTheStreamsFormatting) {
  ASSERT_EQ(parse("s x 0 out 0.123456789 check 0.9 1e-7"), "");
  std::ostringstream os;
  // dump() must leave the precision to the caller: with three digits 0.123456789 is listed as
  // 0.123, while 1e-7 needs only one digit and becomes 1e-07.
  os.precision(3);
  config.dump(os);
  EXPECT_EQ(os.str(), heading() + "s;x;0;1;0.123;1;0.9;1e-07\n");
}

// print() writes the file's own syntax, every real in full: read back, it
// is the same configuration, whose print() is the same text.
TEST_F(ConfigurationTest, PrintedEntriesReadBackAsTheSameConfiguration) {
  // The settings and identifiers are deliberately out of order, since print() has a fixed order of
  // its own. 0.30000000000000004 needs 17 significant digits to be read back as the same double.
  // The width 12 is accepted because a width only has to be positive, unlike a level.
  ASSERT_EQ(parse("trailer t save runs.dat maxruns 30 minruns 5 header h\n"
                  "s delay 2 out 0.9999999 check 0.123456789 1e-7\n"
                  "s delay 0 check 0.95 0.30000000000000004\n"
                  "d size 4294967295 q99 out 0.5 d size 1 pmf check 0.9 12\n"),
            "");
  std::ostringstream printed;
  config.print(printed);
  // Reals get the digits they need and no more: 0.95 stays "0.95", although 17 digits would turn
  // it into 0.94999999999999996.
  EXPECT_EQ(printed.str(),
            "save runs.dat\nheader h\ntrailer t\nminruns 5\nmaxruns 30\n"
            "s delay 0 check 0.95 0.30000000000000004\n"
            "s delay 2 out 0.9999999 check 0.123456789 1e-07\n"
            "d size 1 pmf check 0.9 12\n"
            "d size 4294967295 q99 out 0.5\n");
  Configuration again;
  ASSERT_EQ(parse(again, printed.str()), "");
  std::ostringstream reprinted;
  again.print(reprinted);
  // Comparing the printed texts is the stricter check, as the listings compared next round to six
  // digits and would hide a small difference.
  EXPECT_EQ(reprinted.str(), printed.str());
  EXPECT_EQ(listing(again), listing(config));

  // Unlike dump(), print() leaves out settings that are not set, so an empty configuration gives
  // no text at all.
  std::ostringstream empty;
  Configuration().print(empty);
  EXPECT_EQ(empty.str(), "");
}

TEST_F(ConfigurationTest, AFileThatCannotBeOpenedFails) {
  struct Case {
    std::string path;
    const char* cause;
  };
  // Provides an existing path that is a directory, for the second row.
  mkdir(dir.file("sub").c_str(), 0700);
  const Case cases[] = {
      {dir.file("missing.cfg"), "No such file or directory"},
      {dir.file("sub"), "Is a directory"},
      {dir.file("missing/x.cfg"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // All rows use the same `config`, so its listing also shows that a failed open stores nothing.
    Configuration failed =
        expectFailureOf(config, [&] { config.parse(c.path); });
    // The message has no line number, because nothing was read; the cause is the system's own text
    // for the error.
    EXPECT_EQ(failed.getFailure(),
              c.path + ": cannot open: " + std::string(c.cause));
    EXPECT_EQ(listing(config), heading());
  }
}

}  // namespace
