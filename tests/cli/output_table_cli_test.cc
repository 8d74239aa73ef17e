// Every output of an analysis (the report, JSON, CSV, each figure's data,
// the HTML page, the study's export and its design) for every kind of
// design (full, a fraction with a negative generator, fold-overs, the
// multiplicative model, r = 1, several responses), checked against the
// test's own computation from the experiments' levels: its own sign table,
// alias chains, means and effects. Nothing here calls the tools' code.
#include <sys/stat.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using nlohmann::json;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// A factor with the text of its two values. Level -1 stands for `low` and +1 for `high`; file
// names and design lines write them as 0 and 1. In kFive, b at +1 is 20Mbps.
struct Factor {
  std::string name;
  std::string low;
  std::string high;
};

// One kind of design. `generators` are the study file's; `analysed` those
// of the design file the analysis reads (the fold-over's, derived by hand
// in each case's comment); `foldover` is the study file's entry.
struct Case {
  std::string title;
  std::vector<Factor> factors;
  std::vector<std::string> generators;
  std::optional<std::string> foldover;  // "" folds every factor
  std::vector<std::string> analysed;
  // Multiplicative model: the program is given -m, and the test takes log10 of the samples before
  // computing means and effects.
  bool logScale = false;
  // Runs per experiment. With 1 there is no spread within an experiment to estimate the error
  // from, so lineOf takes its other branch.
  int r = 3;
  bool several = false;  // instances 0 and 1 analysed as two responses
};

// A case is named by its title in the test's messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

const std::vector<Factor> kThree = {
    {"a", "1", "2"}, {"b", "lo", "hi"}, {"c", "x", "y"}};
// b and c have values of their own, unlike a's: a factor's low/high that
// were its generator's first factor's would show.
const std::vector<Factor> kFive = {{"a", "1", "2"},
                                   {"b", "5Mbps", "20Mbps"},
                                   {"c", "fifo", "red"},
                                   {"d", "10ms", "40ms"},
                                   {"e", "off", "on"}};

std::vector<Case> cases() {
  std::vector<Case> c;
  // Three factors and no generator: 2^3 = 8 experiments for 2^3 = 8 sets of factors, so no effect
  // has an alias.
  c.push_back({"full", kThree, {}, std::nullopt, {}, false, 3, false});
  // Two of five factors are generated, leaving 2^3 = 8 experiments for 2^5 = 32 sets of factors,
  // four to each estimated effect. The minus in d = -a*b puts negative members into the chains, so
  // a lost sign shows.
  c.push_back({"negative generator", kFive, {"d = -a*b", "e = a*c"},
               std::nullopt, {"d = -a*b", "e = a*c"}, false, 3, false});
  // Reversing c breaks e = a*c (and -b*c*d*e) in the mirrors and keeps
  // d = -a*b: 16 experiments with the relation I = -a*b*d.
  c.push_back({"fold-over of one factor", kFive, {"d = -a*b", "e = a*c"},
               std::string("c"), {"d = -a*b"}, false, 2, false});
  // Reversing every factor breaks the odd words -a*b*d and a*c*e and keeps
  // their product -b*c*d*e: e = -b*c*d over a, b, c, d.
  c.push_back({"full fold-over", kFive, {"d = -a*b", "e = a*c"},
               std::string(""), {"e = -b*c*d"}, false, 2, false});
  c.push_back({"multiplicative", kFive, {"d = -a*b", "e = a*c"}, std::nullopt,
               {"d = -a*b", "e = a*c"}, true, 3, false});
  c.push_back({"r = 1", kThree, {}, std::nullopt, {}, false, 1, false});
  // Aliases and a single run together: 8 experiments give 7 effects besides the mean, and
  // significance has to come from those 7 alone.
  c.push_back({"r = 1 fraction", kFive, {"d = -a*b", "e = a*c"}, std::nullopt,
               {"d = -a*b", "e = a*c"}, false, 1, false});
  c.push_back({"several responses", kFive, {"d = -a*b", "e = a*c"},
               std::nullopt, {"d = -a*b", "e = a*c"}, false, 3, true});
  return c;
}

// A generator "d = -a*b": its target, its factors, its sign.
struct Word {
  size_t target = 0;
  std::vector<size_t> factors;
  int sign = 1;
};

// An unknown name is recorded as a failure but does not stop the caller, which goes on with factor
// 0. The messages that follow from that are consequences of the first one.
size_t indexOf(const std::vector<Factor>& f, const std::string& name) {
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i].name == name) return i;
  }
  ADD_FAILURE() << "no factor " << name;
  return 0;
}

// Strips the blanks, then cuts at "=". For kFive, "d = -a*b" becomes "d=-a*b" and yields target 3,
// sign -1 and factors 0 and 1. The text must hold an "=" and may have one leading minus on its
// right side.
Word parseWord(const std::vector<Factor>& f, const std::string& text) {
  Word w;
  std::string s;
  for (char ch : text) {
    if (ch != ' ') s += ch;
  }
  const size_t eq = s.find('=');
  w.target = indexOf(f, s.substr(0, eq));
  std::string rest = s.substr(eq + 1);
  if (rest[0] == '-') {
    w.sign = -1;
    rest.erase(0, 1);
  }
  std::istringstream in(rest);
  std::string name;
  while (std::getline(in, name, '*')) w.factors.push_back(indexOf(f, name));
  return w;
}

// The experiments of `generators` over `f`: the factors no generator sets
// take every combination (the first of them changing fastest), the others
// the signed product of their word.
std::vector<std::vector<int>> experimentsOf(
    const std::vector<Factor>& f, const std::vector<std::string>& generators) {
  // The generated factors are marked first, so that the rest can be counted: 2 to the number of
  // unmarked factors gives the rows.
  std::vector<Word> words;
  std::vector<bool> generated(f.size(), false);
  for (const std::string& g : generators) {
    words.push_back(parseWord(f, g));
    generated[words.back().target] = true;
  }
  std::vector<size_t> basic;
  for (size_t j = 0; j < f.size(); ++j) {
    if (!generated[j]) basic.push_back(j);
  }
  std::vector<std::vector<int>> out;
  for (uint32_t row = 0; row < (1u << basic.size()); ++row) {
    std::vector<int> levels(f.size(), 0);
    for (size_t b = 0; b < basic.size(); ++b) {
      // Bit b of the row number sets basic factor b. With a, b and c basic, row 5 (binary 101) has
      // a and c high and b low.
      levels[basic[b]] = (row >> b & 1) != 0 ? 1 : -1;
    }
    // Words are applied in the order given, after the basic factors have their levels. A word may
    // therefore use basic factors or targets of earlier words; a later target would still be 0 and
    // wipe out the product. Row 1 of the negative generator case has a = 1, b = c = -1, hence d =
    // -(1 * -1) = 1 and e = 1 * -1 = -1.
    for (const Word& w : words) {
      int v = w.sign;
      for (size_t j : w.factors) v *= levels[j];
      levels[w.target] = v;
    }
    out.push_back(levels);
  }
  return out;
}

// One digit per factor in declared order, 1 for high: the levels 1, -1, -1, 1, -1 give "10010".
// The string names the data files, compares sets of experiments regardless of order, and finds an
// experiment again in the export.
std::string bitsOf(const std::vector<int>& levels) {
  std::string bits;
  for (int l : levels) bits += l > 0 ? '1' : '0';
  return bits;
}

// Sample j of experiment `levels`, instance 0: a sum of effects of every
// order and a little noise that differs between runs and experiments.
double sampleOf(const std::vector<int>& l, int j, size_t index) {
  // The result depends on nothing but the arguments, so the export test can compute a sample again
  // from its experiment and run number. `l` needs three levels, or at least five when it has more
  // than three, since l[4] is read then.
  const double coef[5] = {6.1, -3.3, 2.05, 1.4, -0.85};
  // The base keeps samples positive, as log10 needs in the multiplicative case: the effects and
  // noise below can take away at most 17.5 in total, which leaves 22.5 or more.
  double y = 40;
  for (size_t f = 0; f < l.size(); ++f) y += coef[f] * l[f];
  y += 1.7 * l[0] * l[1] - 0.9 * l[0] * l[2];
  if (l.size() > 3) y += 0.45 * l[1] * l[3] - 0.3 * l[2] * l[4];
  y += 0.2 * l[0] * l[1] * l[2];
  // The remainder is 0 to 10, so this part of the noise runs from -0.25 to 0.25. For index 1 and j
  // = 2 it is (7 + 26) % 11 = 0, giving -0.25 + 0.001 = -0.249.
  y += 0.05 * static_cast<double>((index * 7 + static_cast<size_t>(j) * 13) %
                                  11) -
       0.25 + 0.001 * static_cast<double>(index);
  return y;
}

// The histogram every run holds: its median, q95 and q99 are the upper
// edges of the bins 1, 2 and 4 (cumulative 0.4, 0.7, 0.96, 0.985, 1).
const std::vector<double> kMass = {0.4, 0.3, 0.26, 0.025, 0.015};
// With the lower bound 0, bin i counted from 0 ends at 0.5 * (i + 1), so the median, q95 and q99
// are 1, 1.5 and 2.5.
constexpr double kBin = 0.5;
constexpr double kLower = 0;

// A set of factors: its column of signs over the experiments.
std::vector<int> column(const std::vector<std::vector<int>>& x,
                        const std::vector<uint32_t>& set) {
  // Multiplies the levels of the set's factors experiment by experiment. The empty set gives a
  // column of ones, which is how the mean takes part in the grouping like any other effect.
  std::vector<int> col;
  for (const auto& levels : x) {
    int s = 1;
    for (uint32_t f : set) s *= levels[f];
    col.push_back(s);
  }
  return col;
}

struct Member {
  std::vector<uint32_t> factors;
  int sign = 1;  // relative to the chain's first member
};

// One estimated effect as the test computes it.
struct Effect {
  std::vector<Member> chain;  // the leader first; members up to 3 factors
  // Coefficient on the analysed scale: half the change in the response between the two signs of
  // the leader's column, or the grand mean for the empty set.
  double q = 0;
  // Share of the total variation `sst`. It is filled in for the mean too, where it means nothing
  // and is not compared.
  double percent = 0;
};

// The test's own analysis of one response of a case.
struct Model {
  std::vector<std::string> names;
  std::vector<std::vector<int>> x;            // levels per experiment
  std::vector<std::vector<double>> y;         // samples, on the scale
  std::vector<double> means;                  // per experiment
  std::vector<Effect> effects;                // q0 first, declared order
  std::vector<std::vector<std::string>> relation;  // words, signed names
  double sst = 0;
  double sse = 0;
  size_t n = 0;
  int r = 0;

  // Joins the factor names in the order of the set, without a sign; the empty set gives an empty
  // string, which callers replace with the response's name where they need one.
  std::string name(const std::vector<uint32_t>& set) const {
    std::string s;
    for (uint32_t f : set) s += (s.empty() ? "" : "*") + names[f];
    return s;
  }
  std::string signedName(const Member& m) const {
    return (m.sign < 0 ? "-" : "") + name(m.factors);
  }
  // Every member up to three factors joined by "=".
  std::string chainText(const Effect& e, const std::string& response) const {
    // The empty set prints as the response, so the mean of the negative generator case reads
    // "resp=-a*b*d=a*c*e". The fourth member, -b*c*d*e, has too many factors to be in the chain.
    std::string s;
    for (const Member& m : e.chain) {
      s += (s.empty() ? "" : "=") + std::string(m.sign < 0 ? "-" : "") +
           (m.factors.empty() ? response : name(m.factors));
    }
    return s;
  }
  // The report's name: members up to two factors, when the leader has two
  // or fewer.
  std::string reportName(const Effect& e) const {
    // In the negative generator case the effect of a reads "a=-b*d=c*e". A leader of three factors
    // stands alone, even if other sets share its column.
    std::string s = name(e.chain[0].factors);
    if (e.chain[0].factors.size() > 2) return s;
    for (size_t i = 1; i < e.chain.size(); ++i) {
      if (e.chain[i].factors.size() <= 2) s += "=" + signedName(e.chain[i]);
    }
    return s;
  }
};

bool nameBefore(const Model& m, const std::vector<uint32_t>& a,
                const std::vector<uint32_t>& b) {
  // Fewer factors come first, then the joined names as text. This order picks the leader of a
  // chain, so a main effect leads the interactions aliased with it.
  if (a.size() != b.size()) return a.size() < b.size();
  return m.name(a) < m.name(b);
}

// Computes the expected results from the levels alone. It groups the sets of factors that the
// experiments cannot tell apart, takes one contrast per group, and keeps the groups as alias
// chains. `raw` holds c.r samples per experiment, in the order of `x`. The formulas for q and the
// shares need balanced, orthogonal columns, which the designs in cases() have.
Model analyse(const Case& c, const std::vector<std::vector<int>>& x,
              const std::vector<std::vector<double>>& raw) {
  Model m;
  for (const Factor& f : c.factors) m.names.push_back(f.name);
  m.x = x;
  m.n = x.size();
  m.r = c.r;
  for (const auto& samples : raw) {
    std::vector<double> scaled;
    double sum = 0;
    for (double v : samples) {
      // From here on means, sums of squares and residuals are on the log scale in the
      // multiplicative case, while `raw` keeps the samples as saved.
      scaled.push_back(c.logScale ? std::log10(v) : v);
      sum += scaled.back();
    }
    m.y.push_back(scaled);
    m.means.push_back(sum / static_cast<double>(scaled.size()));
  }
  // Every set of factors by its column up to the sign.
  const uint32_t k = static_cast<uint32_t>(m.names.size());
  // Keyed by the column with its first entry made +1. In the negative generator case the 32 sets
  // fall into 8 groups of four.
  std::map<std::vector<int>, std::vector<Member>> groups;
  for (uint32_t bits = 0; bits < (1u << k); ++bits) {
    std::vector<uint32_t> set;
    for (uint32_t f = 0; f < k; ++f) {
      if ((bits >> f & 1) != 0) set.push_back(f);
    }
    std::vector<int> col = column(x, set);
    // Multiplying by the first entry gives a column and its negation the same key. The first
    // experiment there has a = b = c = d = -1 and e = 1: {a} has sign -1 and {b, d} has sign +1,
    // yet both land in one group.
    const int sign = col[0];
    for (int& v : col) v *= sign;
    groups[col].push_back({set, sign});
  }
  // As many groups as experiments means the design is saturated: the effects reproduce the
  // experiments' means exactly. The checks of predictions and residuals rely on this.
  EXPECT_EQ(groups.size(), m.n) << c.title;
  double grand = 0;
  // The mean of the means equals the mean of the samples because each experiment has the same
  // number of runs.
  for (double v : m.means) grand += v / static_cast<double>(m.n);
  for (size_t i = 0; i < m.n; ++i) {
    for (double v : m.y[i]) {
      // `sst` measures spread about the grand mean, `sse` spread within experiments. With one run
      // per experiment each sample is its own mean and `sse` is 0.
      m.sst += (v - grand) * (v - grand);
      m.sse += (v - m.means[i]) * (v - m.means[i]);
    }
  }
  for (auto& [col, members] : groups) {
    std::sort(members.begin(), members.end(),
              [&m](const Member& a, const Member& b) {
                return nameBefore(m, a.factors, b.factors);
              });
    Effect e;
    // Signs so far are relative to the first experiment; multiplying by the leader's makes them
    // relative to the leader. With -1 for {a} and +1 for {b, d}, a becomes +1 and the other member
    // -1, which prints as a=-b*d.
    const int lead = members[0].sign;
    for (const Member& mem : members) {
      // The leader stays whatever its size, as the chain is still empty when it comes up. Later
      // members of more than three factors are left out.
      if (mem.factors.size() > 3 && !e.chain.empty()) continue;
      e.chain.push_back({mem.factors, mem.sign * lead});
    }
    double q = 0;
    // `col` is the normalised key, so `lead` turns it back into the leader's own column. Without
    // it, q would have the wrong sign for leaders that are -1 in the first experiment.
    for (size_t i = 0; i < m.n; ++i) q += col[i] * lead * m.means[i];
    e.q = q / static_cast<double>(m.n);
    // An effect accounts for n * r * q^2 of the total sum of squares: q = 2 over 8 experiments of
    // 3 runs accounts for 96.
    e.percent = 100 * static_cast<double>(m.n) * m.r * e.q * e.q / m.sst;
    // The empty set sorts first in its group. The sets beside it have a constant column and so are
    // the words of the defining relation. They are taken from `members`, not from the chain, to
    // keep long ones such as -b*c*d*e.
    if (members[0].factors.empty()) {
      for (size_t i = 1; i < members.size(); ++i) {
        m.relation.push_back(
            {m.signedName({members[i].factors, members[i].sign * lead})});
      }
    }
    m.effects.push_back(e);
  }
  // The map yields effects in the order of their columns. The outputs are compared in declared
  // order: fewer factors first, then by factor index, which puts the mean at position 0. Loops
  // that start at 1 depend on that.
  std::sort(m.effects.begin(), m.effects.end(),
            [](const Effect& a, const Effect& b) {
              const auto& fa = a.chain[0].factors;
              const auto& fb = b.chain[0].factors;
              if (fa.size() != fb.size()) return fa.size() < fb.size();
              return fa < fb;
            });
  return m;
}

// Student's t quantile of the two-sided level `cl`.
double tQuantile(double cl, double df) {
  // A two-sided level of 0.9 leaves 0.05 in the upper tail. `df` need not be whole: Lenth's method
  // passes 7 / 3.
  boost::math::students_t t(df);
  return boost::math::quantile(boost::math::complement(t, (1 - cl) / 2));
}

// Takes a copy because it sorts. The list must not be empty; with an even count the two middle
// values are averaged.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The half-width that decides significance: the confidence interval's
// (r > 1) or Lenth's margin of error (r = 1).
double lineOf(const Model& m) {
  if (m.r > 1) {
    // The error is pooled over experiments: 8 of them with 3 runs give 8 * 2 = 16 degrees of
    // freedom. An effect averages n * r samples, hence the division by the square root of 24, and
    // the width is the same for every effect.
    const double df = static_cast<double>(m.n) * (m.r - 1);
    const double sq = std::sqrt(m.sse / df) / std::sqrt(m.n * 1.0 * m.r);
    return tQuantile(0.9, df) * sq;
  }
  // Lenth's method reads the error from the effects themselves, taking most of them to be noise.
  // The mean at index 0 is not an effect in this sense and is left out.
  std::vector<double> abs;
  for (size_t i = 1; i < m.effects.size(); ++i) {
    abs.push_back(std::fabs(m.effects[i].q));
  }
  const double s0 = 1.5 * medianOf(abs);
  // Effects of 2.5 * s0 or more are set aside as probably real before the median is taken again,
  // so that a few large ones do not inflate the error. For absolute values 1, 1, 2 and 20, s0 =
  // 2.25, the limit is 5.625, and the second median is 1.
  std::vector<double> small;
  for (double v : abs) {
    if (v < 2.5 * s0) small.push_back(v);
  }
  const double pse = 1.5 * medianOf(small);
  return tQuantile(0.9, static_cast<double>(abs.size()) / 3) * pse;
}

void expectClose(double expected, double actual, const std::string& what) {
  // The tolerance is relative for values above 1 in size and absolute below, so an expected value
  // of 0 still has room for rounding. For 40 it is 4e-8.
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected)))
      << what;
}

// A final newline adds no empty line, but empty lines in between are kept, so the row counts
// compared below are exact.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Quotes switch the separator off and are dropped: x,"b,c", gives the fields x, b,c and an empty
// one. The last field is added after the loop, so a trailing separator counts and an empty line
// has one field.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
    } else if (ch == sep && !quoted) {
      out.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  out.push_back(field);
  return out;
}

// The study's files: its study file, measure configuration, saved runs
// and a design file for the analysis over the same runs.
class OutputTableTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    study = experimentsOf(c.factors, c.generators);
    // Mirrors follow the originals, so experiment i + count is the mirror of i. The count is taken
    // beforehand because the loop makes the vector grow.
    if (c.foldover) {
      const size_t count = study.size();
      for (size_t i = 0; i < count; ++i) {
        std::vector<int> mirror = study[i];
        for (size_t f = 0; f < mirror.size(); ++f) {
          // An empty entry reverses every factor, a name only the factor it names. Generated
          // factors are not computed again in a mirror; keeping or reversing their levels is what
          // breaks some of the generators.
          if (c.foldover->empty() || c.factors[f].name == *c.foldover) {
            mirror[f] = -mirror[f];
          }
        }
        study.push_back(mirror);
      }
    }
    analysed = experimentsOf(c.factors, c.analysed);
    // The design file's experiments are the study's, in its order; the
    // analysed generators only name the fraction they make.
    std::vector<std::string> a;
    std::vector<std::string> b;
    // Compared as sorted strings because the two lists run in different orders when the generators
    // differ: with e = -b*c*d, d is a basic factor. A mismatch is fatal, so the test body does not
    // run against wrong expectations.
    for (const auto& l : analysed) a.push_back(bitsOf(l));
    for (const auto& l : study) b.push_back(bitsOf(l));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "the hand-derived generators make another fraction";

    const std::string runs = dir.file("runs");
    ASSERT_EQ(mkdir(runs.c_str(), 0755), 0);
    std::string studyFile = "directory runs\nresponse_var resp\n";
    std::string design = "savefile_dir " + runs + "\nresponse_var resp\n";
    for (const std::string& g : c.analysed) design += "generator " + g + "\n";
    for (const Factor& f : c.factors) {
      design += "factor_values " + f.name + " " + f.low + " " + f.high + "\n";
    }
    // This line is left open: the next loop adds the factor names, and the newline after it ends
    // the line.
    design += "num_pr_factors " + std::to_string(c.factors.size());
    std::string command = "command /bin/true";
    for (const Factor& f : c.factors) {
      design += " " + f.name;
      studyFile += "factor " + f.name + " " + f.low + " " + f.high + "\n";
      command += " {" + f.name + "}";
    }
    design += "\n";
    for (const std::string& g : c.generators) studyFile += "generator " + g + "\n";
    if (c.foldover) studyFile += "foldover " + *c.foldover + "\n";
    studyFile += "measures measures.conf\n" + command + " {seed}\n";
    for (size_t i = 0; i < study.size(); ++i) {
      // Experiments are distinct, so their digits give distinct names, such as exp_10010.runs. The
      // export test reads the digits back after the four characters "exp_".
      const std::string file = "exp_" + bitsOf(study[i]) + ".runs";
      design += file;
      for (size_t f = 0; f < c.factors.size(); ++f) {
        design += " " + c.factors[f].name + (study[i][f] > 0 ? " 1" : " 0");
      }
      design += "\n";
      std::string bytes;
      std::vector<double> samples;
      for (int j = 0; j < c.r; ++j) {
        // `i` is the position in `study`, mirrors included, and `j` counts from 0 while run
        // numbers start at 1. The export test has to use the same pair to get the same noise.
        const double y = sampleOf(study[i], j, i);
        samples.push_back(y);
        RunRecordWriter(static_cast<uint32_t>(j + 1))
            .addAvg("resp", {{0, y}, {1, 2 * y + 1}})
            .addDst("lat", kBin, kLower, {{0, kMass}})
            .appendTo(bytes);
      }
      // Instance 1 is not kept: it is 2 * y + 1 by construction, and model() derives it.
      raw.push_back(samples);
      writeFile(runs + "/" + file, bytes);
    }
    writeFile(dir.file("study.conf"), studyFile);
    writeFile(dir.file("measures.conf"), "s resp 0 check 0.90 0.05\n");
    writeFile(dir.file("design"), design);
  }

  // The test's analysis of instance `id`.
  Model model(uint32_t id) const {
    std::vector<std::vector<double>> samples = raw;
    for (auto& s : samples) {
      // Instance 1 has twice the effects of instance 0, and its mean is twice as large plus 1, so
      // results swapped between the two responses would be noticed.
      for (double& v : s) v = id == 0 ? v : 2 * v + 1;
    }
    return analyse(GetParam(), study, samples);
  }

  RunResult varanto(const std::vector<std::string>& options) const {
    std::vector<std::string> argv = {VARANTO_BIN};
    if (GetParam().logScale) argv.push_back("-m");
    // Passed on every run because lineOf and the paired test compute their widths from Student's t
    // quantile.
    argv.push_back("--exact-t");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.file("design"));
    return runProgram(argv, dir.path());
  }

  TempDir dir;
  std::vector<std::vector<int>> study;     // in the study's order
  std::vector<std::vector<int>> analysed;  // the analysed generators'
  std::vector<std::vector<double>> raw;    // instance 0's samples
};

void checkReport(const Model& m, const std::string& report) {
  // One line per effect, "NAME:q [+-hw],per=share%", q0's first.
  std::map<std::string, std::pair<double, double>> lines;
  for (const std::string& line : linesOf(report)) {
    // The last colon separates the name from the numbers, and strtod stops at the first character
    // that is not part of a number. A line without a share gets NAN, which fails EXPECT_NEAR
    // instead of passing as 0.
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const double q = std::strtod(line.c_str() + colon + 1, nullptr);
    const size_t per = line.find(",per=");
    lines[name] = {q, per == std::string::npos
                          ? NAN
                          : std::strtod(line.c_str() + per + 5, nullptr)};
  }
  // One line for each effect, the mean included, and one for the errors. Two effects printed under
  // one name would share a map entry and make the count too small.
  EXPECT_EQ(lines.size(), m.effects.size() + 1) << report;  // errors per
  for (size_t j = 1; j < m.effects.size(); ++j) {
    const Effect& e = m.effects[j];
    const auto at = lines.find(m.reportName(e));
    ASSERT_NE(at, lines.end()) << m.reportName(e) << "\n" << report;
    EXPECT_NEAR(at->second.first, e.q, 1e-6) << m.reportName(e);
    EXPECT_NEAR(at->second.second, e.percent, 1e-6) << m.reportName(e);
  }
}

void checkJson(const Case& c, const Model& m, const json& doc) {
  const json& ctx = doc["context"];
  std::vector<std::string> factors;
  for (const Factor& f : c.factors) factors.push_back(f.name);
  EXPECT_EQ(ctx["factors"], json(factors));
  for (const Factor& f : c.factors) {
    EXPECT_EQ(ctx["factor_values"][f.name]["low"], f.low);
    EXPECT_EQ(ctx["factor_values"][f.name]["high"], f.high);
  }
  EXPECT_EQ(ctx["model"], c.logScale ? "multiplicative" : "additive");
  EXPECT_EQ(ctx["r"], c.r);
  EXPECT_EQ(ctx["runs_total"], static_cast<int>(m.n) * c.r);
  // Fewer experiments than combinations of levels: 8 or 16 of 32 for five factors, while 8 of 8
  // for three is a full design. The "fraction" and "aliases" entries must appear in the first case
  // and be missing in the second.
  const bool fraction = m.n < (size_t{1} << c.factors.size());
  ASSERT_EQ(ctx.contains("fraction"), fraction);
  if (fraction) {
    std::vector<std::string> gens;
    for (const std::string& g : c.analysed) gens.push_back(g);
    EXPECT_EQ(ctx["fraction"]["generators"], json(gens));
    // The resolution is the length of the shortest word, counted as its asterisks plus one. -a*b*d
    // gives 3; after the full fold-over only -b*c*d*e is left and gives 4. The start value just
    // has to exceed the five factors there are.
    size_t shortest = 99;
    for (const auto& w : m.relation) {
      const std::string& t = w[0];
      shortest = std::min<size_t>(
          shortest, static_cast<size_t>(std::count(t.begin(), t.end(), '*')) + 1);
    }
    EXPECT_EQ(ctx["fraction"]["resolution"], shortest);
  }
  const json& effects = doc["effects"];
  ASSERT_EQ(effects.size(), m.effects.size());
  const double line = lineOf(m);
  for (size_t j = 0; j < m.effects.size(); ++j) {
    const Effect& e = m.effects[j];
    const json& got = effects[j];
    const std::string what = c.title + ": effect " + std::to_string(j);
    EXPECT_EQ(got["name"], j == 0 ? std::string("resp")
                                  : m.name(e.chain[0].factors))
        << what;
    EXPECT_EQ(got["order"], e.chain[0].factors.size()) << what;
    expectClose(e.q, got["q"].get<double>(), what + " q");
    if (j > 0) {
      expectClose(e.percent, got["variation_percent"].get<double>(),
                  what + " share");
      // For r > 1 this says that the confidence interval leaves out zero. For r = 1 the limit is
      // Lenth's margin, so significance is still reported although half_width is null.
      const bool significant = std::fabs(e.q) > line;
      EXPECT_EQ(got["significant"], significant) << what;
    }
    if (c.r > 1) {
      expectClose(line, got["half_width"].get<double>(), what + " hw");
    } else {
      EXPECT_TRUE(got["half_width"].is_null()) << what;
    }
    ASSERT_EQ(got.contains("aliases"), fraction) << what;
    if (!fraction) continue;
    // Built in chain order, so the comparison covers the order of the members as well as their
    // signs. The mean's first member has an empty list of factors.
    json chain = json::array();
    for (const Member& mem : e.chain) {
      json names = json::array();
      for (uint32_t f : mem.factors) names.push_back(m.names[f]);
      chain.push_back({{"factors", names}, {"sign", mem.sign}});
    }
    EXPECT_EQ(got["aliases"], chain) << what;
  }
  const json& xs = doc["experiments"];
  ASSERT_EQ(xs.size(), m.n);
  for (size_t i = 0; i < m.n; ++i) {
    for (size_t f = 0; f < c.factors.size(); ++f) {
      const Factor& fac = c.factors[f];
      EXPECT_EQ(xs[i]["levels"][fac.name], m.x[i][f]);
      EXPECT_EQ(xs[i]["values"][fac.name], m.x[i][f] > 0 ? fac.high : fac.low);
    }
    expectClose(m.means[i], xs[i]["mean_response"].get<double>(), "mean");
    // Saturated: the effects predict each experiment's mean.
    expectClose(m.means[i], xs[i]["predicted_response"].get<double>(),
                "predicted");
  }
}

void checkCsv(const Case& c, const Model& m, const std::string& csv) {
  const std::vector<std::string> rows = linesOf(csv);
  ASSERT_EQ(rows.size(), m.effects.size() + 1) << csv;
  EXPECT_EQ(rows[0],
            "name,order,q,half_width,lower,upper,variation_percent,t,p_value,"
            "significant,low,high,s_q,df,aliases");
  for (size_t j = 0; j < m.effects.size(); ++j) {
    const Effect& e = m.effects[j];
    const std::vector<std::string> f = split(rows[j + 1], ',');
    ASSERT_EQ(f.size(), 15u) << rows[j + 1];
    const std::string what = c.title + ": " + rows[j + 1];
    EXPECT_EQ(f[0], j == 0 ? std::string("resp") : m.name(e.chain[0].factors))
        << what;
    expectClose(e.q, std::stod(f[2]), what);
    // Low and high values belong to a single factor, so they are filled in where the leader is a
    // main effect. They must be that factor's own values, not those of a factor in its generator.
    if (e.chain[0].factors.size() == 1) {
      const Factor& own = c.factors[e.chain[0].factors[0]];
      EXPECT_EQ(f[10], own.low) << what;
      EXPECT_EQ(f[11], own.high) << what;
    } else {
      EXPECT_EQ(f[10] + f[11], "") << what;
    }
    // In a full design the chain is the leader alone, so this column then repeats the name.
    EXPECT_EQ(f[14], m.chainText(e, "resp")) << what;
  }
}

// The names of a figure's data file: its lines "# RANK NAME".
std::vector<std::string> rankedNames(const std::string& data) {
  std::vector<std::string> names;
  for (const std::string& line : linesOf(data)) {
    // A digit after "# " marks a ranked line and skips other comments. From "# 10 b*c=-d*e" the
    // name starts after the first blank beyond position 2, so ranks of several digits work.
    if (line.size() < 3 || line[0] != '#' || !std::isdigit(line[2])) continue;
    names.push_back(line.substr(line.find(' ', 2) + 1));
  }
  return names;
}

std::vector<std::vector<double>> numberRows(const std::string& data) {
  std::vector<std::vector<double>> rows;
  for (const std::string& line : linesOf(data)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<double> row;
    // Any other word that is not a number makes std::stod throw, which fails the test.
    std::string word;
    while (in >> word) row.push_back(word == "NaN" ? NAN : std::stod(word));
    rows.push_back(row);
  }
  return rows;
}

void checkFigures(const Case& c, const Model& m, const std::string& dir) {
  // Effects by decreasing |q|: the Pareto chart and, increasing, the
  // half-normal plot, each naming the whole chain.
  std::vector<const Effect*> ranked;
  for (size_t j = 1; j < m.effects.size(); ++j) ranked.push_back(&m.effects[j]);
  // Stable, so effects of equal size keep their declared order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Effect* a, const Effect* b) {
                     return std::fabs(a->q) > std::fabs(b->q);
                   });
  std::vector<std::string> names;
  for (const Effect* e : ranked) names.push_back(m.chainText(*e, "resp"));
  const std::string effects = readFile(dir + "/effects.dat");
  EXPECT_EQ(rankedNames(effects), names) << c.title;
  const auto bars = numberRows(effects);
  ASSERT_EQ(bars.size(), ranked.size());
  for (size_t j = 0; j < ranked.size(); ++j) {
    expectClose(ranked[j]->q, bars[j][2], "Pareto q");
  }
  std::reverse(names.begin(), names.end());
  EXPECT_EQ(rankedNames(readFile(dir + "/halfnormal.dat")), names) << c.title;
  // The chart's labels are the chains, shortened only past 60 characters.
  const std::string pareto = readFile(dir + "/effects.gp");
  // The largest effect must be labelled at position 1 of the chart.
  EXPECT_NE(pareto.find("'" + names.front() + "' 1"), std::string::npos)
      << pareto;

  // Main effects: each factor's mean response at its two levels.
  const auto mains = numberRows(readFile(dir + "/main_effects.dat"));
  // Two rows per factor, low before high, so factor 1 at its high level is row 2 * 1 + 1 = 3.
  ASSERT_EQ(mains.size(), 2 * c.factors.size());
  for (size_t f = 0; f < c.factors.size(); ++f) {
    for (int level : {-1, 1}) {
      double sum = 0;
      int count = 0;
      for (size_t i = 0; i < m.n; ++i) {
        if (m.x[i][f] == level) {
          sum += m.means[i];
          ++count;
        }
      }
      expectClose(sum / count, mains[2 * f + (level > 0)][1], "main effect");
    }
  }

  // Interactions: the largest two-factor ones, each panel the leader's
  // pair, its title naming it and the chain it estimates.
  std::vector<const Effect*> pairs;
  for (const Effect* e : ranked) {
    // `ranked` is already in decreasing order, so the first four found are the largest. An
    // interaction aliased with a main effect does not count, as the main effect leads that chain:
    // the negative generator case has just two panels, led by b*c and b*e.
    if (e->chain[0].factors.size() == 2 && pairs.size() < 4) pairs.push_back(e);
  }
  const std::string interactions = readFile(dir + "/interactions.dat");
  const auto cells = numberRows(interactions);
  ASSERT_EQ(cells.size(), 2 * pairs.size()) << interactions;
  std::vector<std::string> blocks;
  for (const std::string& line : linesOf(interactions)) {
    // A block starts with "# " and a chain, which contains no blank. Comments of several words are
    // skipped by the second test.
    if (line.rfind("# ", 0) == 0 && line.find(' ', 2) == std::string::npos) {
      blocks.push_back(line.substr(2));
    }
  }
  std::vector<std::string> expectedBlocks;
  const std::string script = readFile(dir + "/interactions.gp");
  for (size_t p = 0; p < pairs.size(); ++p) {
    const uint32_t a = pairs[p]->chain[0].factors[0];
    const uint32_t b = pairs[p]->chain[0].factors[1];
    expectedBlocks.push_back(m.chainText(*pairs[p], "resp"));
    for (int la : {-1, 1}) {
      for (int lb : {-1, 1}) {
        double sum = 0;
        int count = 0;
        for (size_t i = 0; i < m.n; ++i) {
          if (m.x[i][a] == la && m.x[i][b] == lb) {
            sum += m.means[i];
            ++count;
          }
        }
        // Two rows per pair for the levels of the first factor; columns 1 and 2 hold the mean
        // responses at the low and high level of the second. Pair 1 with both factors high is row
        // 3, column 2.
        expectClose(sum / count, cells[2 * p + (la > 0)][1 + (lb > 0)],
                    c.title + ": interaction " + m.name({a, b}));
      }
    }
    const std::string title = "set title '" + m.name({a, b}) + ", q = ";
    EXPECT_NE(script.find(title), std::string::npos) << title << script;
    if (pairs[p]->chain.size() > 1) {
      EXPECT_NE(script.find("(estimates " + m.chainText(*pairs[p], "resp") +
                            ")'"),
                std::string::npos)
          << script;
    }
    EXPECT_NE(script.find("set xlabel '" + m.names[a] + "'"),
              std::string::npos);
  }
  EXPECT_EQ(blocks, expectedBlocks);
  // Each panel plots the block of the pair its title names.
  size_t panel = script.find("set title '");
  size_t panels = 0;
  while (panel != std::string::npos) {
    const size_t next = script.find("set title '", panel + 1);
    // Each slice runs from one title to the next. After the last title `next` is npos, and substr
    // simply stops at the end of the script.
    const std::string text = script.substr(panel, next - panel);
    panel = next;
    const size_t index = text.find(" index ");
    if (index == std::string::npos) continue;  // the figure's own title
    // 11 is the length of "set title '", and 7 below that of " index ". The number is the block's
    // position in the data file, so a title and data of different pairs would be caught here.
    const std::string title = text.substr(11, text.find(", q = ") - 11);
    const size_t block = std::stoul(text.substr(index + 7));
    ASSERT_LT(block, blocks.size()) << text;
    EXPECT_EQ(blocks[block].substr(0, blocks[block].find('=')), title) << text;
    ++panels;
  }
  EXPECT_EQ(panels, pairs.size()) << script;

  // Residuals: every sample less its experiment's mean (the fraction is
  // saturated), in table order; the Q-Q plot sorts them.
  const auto res = numberRows(readFile(dir + "/residuals.dat"));
  std::vector<double> all;
  size_t at = 0;
  for (size_t i = 0; i < m.n; ++i) {
    for (double v : m.y[i]) {
      // Checked inside the loop because the rows are indexed right after; too many rows are caught
      // by the comparison after the loop.
      ASSERT_LT(at, res.size());
      expectClose(m.means[i], res[at][0], "predicted");
      EXPECT_NEAR(res[at][1], v - m.means[i], 1e-9) << "residual";
      all.push_back(v - m.means[i]);
      ++at;
    }
  }
  EXPECT_EQ(at, res.size());
  std::sort(all.begin(), all.end());
  const auto qq = numberRows(readFile(dir + "/qq.dat"));
  ASSERT_EQ(qq.size(), all.size());
  const boost::math::normal normal;
  for (size_t i = 0; i < all.size(); ++i) {
    // Plotting position of the i-th smallest residual: with 24 of them the first is 0.5 / 24,
    // about 0.0208. The half keeps p strictly between 0 and 1, where the normal quantile is
    // finite.
    const double p = (static_cast<double>(i) + 0.5) / all.size();
    EXPECT_NEAR(qq[i][0], boost::math::quantile(normal, p), 1e-9);
    EXPECT_NEAR(qq[i][1], all[i], 1e-9);
  }
}

void checkHtml(const Case& c, const Model& m, const std::string& html) {
  // The effects table's first column, in order.
  std::vector<std::string> shown;
  size_t at = html.find("<table class=\"effects\">");
  ASSERT_NE(at, std::string::npos);
  const size_t end = html.find("</table>", at);
  for (;;) {
    at = html.find("<tr", at + 1);
    if (at == std::string::npos || at > end) break;
    // Takes the first cell after a row's start. A heading row without <td> runs on to the first
    // cell of the row below; since the search then resumes from that cell, the row is not counted
    // twice.
    const size_t cell = html.find("<td>", at);
    if (cell == std::string::npos || cell > end) break;
    shown.push_back(html.substr(cell + 4, html.find("</td>", cell) - cell - 4));
    at = cell;
  }
  std::vector<std::string> expected;
  for (const Effect& e : m.effects) expected.push_back(m.chainText(e, "resp"));
  EXPECT_EQ(shown, expected) << c.title;
  const bool fraction = m.n < (size_t{1} << c.factors.size());
  // Runs in all, for example 8 * 3 = 24.
  const std::string runs = std::to_string(m.n * c.r);
  if (!fraction) {
    EXPECT_NE(html.find("Runs in all (2<sup>k</sup> r)</th><td>" + runs),
              std::string::npos);
    EXPECT_EQ(html.find("Generators"), std::string::npos);
    return;
  }
  EXPECT_NE(html.find("Runs in all (n r)</th><td>" + runs + " (" +
                      std::to_string(m.n) + " experiments &times; " +
                      std::to_string(c.r) + ")"),
            std::string::npos)
      << html;
  std::string gens;
  for (const std::string& g : c.analysed) gens += (gens.empty() ? "" : ", ") + g;
  EXPECT_NE(html.find("<th>Generators</th><td>" + gens + "</td>"),
            std::string::npos);
  // Gives "I = -a*b*d = a*c*e = -b*c*d*e" for the negative generator case, with words of any
  // length, unlike the chains in the effects table.
  std::string relation = "I";
  for (const auto& w : m.relation) relation += " = " + w[0];
  EXPECT_NE(html.find("<th>Defining relation</th><td>" + relation + "</td>"),
            std::string::npos)
      << relation;
}

TEST_P(OutputTableTest, EveryOutputNamesAndValuesTheEffectsOfTheDesign) {
  const Case& c = GetParam();
  const Model m = model(0);
  if (!c.several) {
    // A single run writes all the outputs, so they are compared with one model and have to agree
    // with each other as well.
    const RunResult run =
        varanto({"--json=" + dir.file("out.json"), "--csv=" + dir.file("out.csv"),
                 "--plot=" + dir.file("fig"), "--html=" + dir.file("out.html")});
    ASSERT_EQ(run.status, 0) << run.err;
    checkReport(m, run.out);
    checkJson(c, m, json::parse(readFile(dir.file("out.json"))));
    checkCsv(c, m, readFile(dir.file("out.csv")));
    checkFigures(c, m, dir.file("fig"));
    checkHtml(c, m, readFile(dir.file("out.html")));
    return;
  }
  const RunResult run =
      varanto({"--responses=resp:0,resp:1", "--json=" + dir.file("out.json"),
               "--csv=" + dir.file("out.csv"), "--plot=" + dir.file("fig"),
               "--html=" + dir.file("out.html")});
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = json::parse(readFile(dir.file("out.json")));
  ASSERT_EQ(doc["responses"].size(), 2u);
  // The JSON document holds both responses in the order of the option, while the CSV, HTML and
  // figures go to names made from the label, such as out-resp-0.csv and fig/resp-0.
  for (uint32_t id : {0u, 1u}) {
    const Model each = model(id);
    const std::string label = "resp-" + std::to_string(id);
    checkJson(c, each, doc["responses"][id]);
    checkCsv(c, each, readFile(dir.file("out-" + label + ".csv")));
    checkFigures(c, each, dir.file("fig/" + label));
    checkHtml(c, each, readFile(dir.file("out-" + label + ".html")));
  }
  // Without figures only the samples' summaries are kept: the same bytes.
  const RunResult lean =
      varanto({"--responses=resp:0,resp:1", "--json=" + dir.file("lean.json"),
               "--csv=" + dir.file("lean.csv")});
  ASSERT_EQ(lean.status, 0) << lean.err;
  // The report, the JSON and the CSV files must not depend on whether figures were asked for.
  EXPECT_EQ(lean.out, run.out);
  EXPECT_EQ(readFile(dir.file("lean.json")), readFile(dir.file("out.json")));
  for (const char* label : {"resp-0", "resp-1"}) {
    EXPECT_EQ(readFile(dir.file(std::string("lean-") + label + ".csv")),
              readFile(dir.file(std::string("out-") + label + ".csv")));
  }
}

// Under the paired analysis each effect has its own standard error: its
// estimate seed by seed (run j of every experiment), q_j = (1/n) sum_i
// s_i y_ij, whose standard deviation over the r seeds over sqrt(r) is s_q,
// at r - 1 degrees of freedom.
TEST_P(OutputTableTest, PairedAnalysisGivesEachEffectItsOwnInterval) {
  const Case& c = GetParam();
  if (c.r < 2) GTEST_SKIP() << "r = 1: no seeds to pair";
  if (c.several) GTEST_SKIP() << "the negative generator's design again";
  const Model m = model(0);
  const RunResult run = varanto({"--paired", "--json=" + dir.file("p.json"),
                                 "--csv=" + dir.file("p.csv")});
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = json::parse(readFile(dir.file("p.json")));
  EXPECT_EQ(doc["context"]["error_model"], "paired");
  const json& effects = doc["effects"];
  ASSERT_EQ(effects.size(), m.effects.size());
  const std::vector<std::string> rows = linesOf(readFile(dir.file("p.csv")));
  ASSERT_EQ(rows.size(), m.effects.size() + 1);
  // One degree of freedom less than the seeds: 2 for three runs, 1 for two. The quantile is the
  // same for all effects; the standard errors differ.
  const double t = tQuantile(0.9, c.r - 1);
  for (size_t e = 0; e < m.effects.size(); ++e) {
    const std::vector<uint32_t>& set = m.effects[e].chain[0].factors;
    // The leader's own column, so the estimates have the sign under which the effect is reported.
    const std::vector<int> col = column(m.x, set);
    std::vector<double> perSeed;
    for (int j = 0; j < c.r; ++j) {
      double q = 0;
      // Run j of every experiment enters one estimate, which is what pairs the runs. What a seed
      // adds equally to all experiments cancels in any column that sums to zero.
      for (size_t i = 0; i < m.n; ++i) q += col[i] * m.y[i][j];
      perSeed.push_back(q / static_cast<double>(m.n));
    }
    double mean = 0;
    for (double q : perSeed) mean += q / c.r;
    double ss = 0;
    for (double q : perSeed) ss += (q - mean) * (q - mean);
    const double sq = std::sqrt(ss / (c.r - 1)) / std::sqrt(c.r * 1.0);
    const std::string what = c.title + ": " + m.name(set);
    // The mean of the seeds' estimates is the ordinary q: pairing changes the interval, not the
    // effect.
    expectClose(mean, effects[e]["q"].get<double>(), what + " q");
    EXPECT_NEAR(effects[e]["s_q"].get<double>(), sq, 1e-9 * (1 + sq)) << what;
    EXPECT_EQ(effects[e]["df"], c.r - 1) << what;
    EXPECT_NEAR(effects[e]["half_width"].get<double>(), t * sq,
                1e-9 * (1 + t * sq))
        << what;
    const std::vector<std::string> f = split(rows[e + 1], ',');
    ASSERT_EQ(f.size(), 15u);
    // Columns 12 and 13 are s_q and df, counted from 0 in the header that checkCsv compares.
    EXPECT_NEAR(std::stod(f[12]), sq, 1e-9 * (1 + sq)) << what;
    EXPECT_EQ(std::stod(f[13]), c.r - 1) << what;
  }
}

TEST_P(OutputTableTest, ExportLabelsEveryRunWithItsExperimentsValues) {
  const Case& c = GetParam();
  const RunResult run = runProgram(
      {VARANTO_RUNS_BIN, "export", dir.file("study.conf")}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> rows = linesOf(run.out);
  std::string header = "experiment,";
  for (const Factor& f : c.factors) header += f.name + "," + f.name + "_level,";
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], header + "run,measure,instance,statistic,value");
  // Per run: resp 0, resp 1, then lat's four statistics.
  double mean = 0;
  for (size_t j = 0; j < kMass.size(); ++j) {
    // Each bin counts at its upper edge: 0.4 * 0.5 + 0.3 * 1 + 0.26 * 1.5 + 0.025 * 2 + 0.015 *
    // 2.5 = 0.9775.
    mean += kMass[j] * (kLower + kBin * static_cast<double>(j + 1));
  }
  const std::map<std::string, double> stats = {
      {"mean", mean}, {"median", 1.0}, {"q95", 1.5}, {"q99", 2.5}};
  std::map<std::string, size_t> seen;
  const size_t k = c.factors.size();
  for (size_t at = 1; at < rows.size(); ++at) {
    const std::vector<std::string> f = split(rows[at], ',');
    // The experiment, two columns per factor and five more: 12 for three factors. The run number
    // is thus at 2k + 1 and the value at 2k + 5.
    ASSERT_EQ(f.size(), 2 * k + 6) << rows[at];
    const std::string bits = f[0].substr(4, k);
    size_t i = 0;
    while (i < study.size() && bitsOf(study[i]) != bits) ++i;
    // The position is needed, not just the levels, because sampleOf adds noise that depends on it.
    // The assertion also keeps the accesses to study[i] below in range.
    ASSERT_LT(i, study.size()) << rows[at];
    ++seen[bits];
    for (size_t g = 0; g < k; ++g) {
      const int level = study[i][g];
      EXPECT_EQ(f[1 + 2 * g], level > 0 ? c.factors[g].high : c.factors[g].low);
      EXPECT_EQ(f[2 + 2 * g], level > 0 ? "1" : "-1");
    }
    const int runId = std::stoi(f[2 * k + 1]);
    const std::string& measure = f[2 * k + 2];
    const std::string& statistic = f[2 * k + 4];
    const double value = std::stod(f[2 * k + 5]);
    if (measure == "resp") {
      // The export holds samples as they were saved, so no logarithm is taken here, not even for
      // the multiplicative case.
      const double y = sampleOf(study[i], runId - 1, i);
      expectClose(f[2 * k + 3] == "0" ? y : 2 * y + 1, value, rows[at]);
    } else {
      ASSERT_TRUE(stats.count(statistic)) << rows[at];
      expectClose(stats.at(statistic), value, rows[at]);
    }
  }
  EXPECT_EQ(seen.size(), study.size());
  for (const auto& [bits, count] : seen) {
    // A run gives six rows, two instances of resp and four statistics of lat, so three runs give
    // 18. Counting by experiment catches rows that are missing or filed under the wrong one.
    EXPECT_EQ(count, static_cast<size_t>(c.r) * 6) << bits;
  }
}

TEST_P(OutputTableTest, DesignShowsTheFractionsAlgebraInDeclaredOrder) {
  const Case& c = GetParam();
  const Model m = model(0);
  const RunResult text = runProgram(
      {VARANTO_RUNS_BIN, "design", dir.file("study.conf")}, dir.path());
  ASSERT_EQ(text.status, 0) << text.err;
  const RunResult js = runProgram(
      {VARANTO_RUNS_BIN, "design", dir.file("study.conf"), "--json"},
      dir.path());
  ASSERT_EQ(js.status, 0) << js.err;
  const json doc = json::parse(js.out);
  const bool fraction = m.n < (size_t{1} << c.factors.size());
  EXPECT_EQ(doc["experiments_count"], m.n);
  // The generators: the analysed ones (a fold-over's, derived by hand).
  std::vector<std::string> gens = c.analysed;
  EXPECT_EQ(doc["generators"], json(gens)) << js.out;
  std::string shown;
  for (const std::string& g : gens) shown += "  " + g + "\n";
  // Without generators the heading and "none" share a line; otherwise the generators follow, one
  // to a line.
  EXPECT_NE(text.out.find("generators:" + std::string(gens.empty() ? " none\n"
                                                                   : "\n") +
                          shown),
            std::string::npos)
      << text.out;
  if (fraction) {
    std::vector<std::string> relation;
    for (const auto& w : m.relation) relation.push_back(w[0]);
    EXPECT_EQ(doc["defining_relation"], json(relation));
  }
  // Chains up to two-factor interactions, in declared order of their
  // leaders, each member with its sign.
  json chains = json::array();
  std::string lines;
  std::vector<std::string> clearMain;
  std::vector<std::string> clearTwo;
  for (size_t j = 1; j < m.effects.size(); ++j) {
    const Effect& e = m.effects[j];
    // Chains led by three or more factors are left out: of the seven effects of the full design,
    // a*b*c goes and six chains remain.
    if (e.chain[0].factors.size() > 2) continue;
    json chain = json::array();
    for (const Member& mem : e.chain) {
      if (mem.factors.size() > 2) continue;
      json names = json::array();
      for (uint32_t f : mem.factors) names.push_back(m.names[f]);
      chain.push_back({{"factors", names}, {"sign", mem.sign}});
    }
    chains.push_back(chain);
    lines += "  " + m.reportName(e) + "\n";
  }
  EXPECT_EQ(doc["alias_chains"], chains) << js.out;
  // The word "clear" right after the lines makes sure that no further chain is listed.
  EXPECT_NE(text.out.find("alias chains up to two-factor interactions:\n" +
                          lines + "clear"),
            std::string::npos)
      << text.out;
  // Clear effects: alone among main effects and two-factor interactions,
  // in declared order.
  const uint32_t k = static_cast<uint32_t>(c.factors.size());
  // Finds the chain that holds `set` and counts its members of up to two factors; a count of 1
  // means the set is alone. After the full fold-over b is clear, as its alias -c*d*e has three
  // factors, but b*c is not, since -d*e shares its column. The cut at three factors in the chains
  // does not affect this count.
  const auto clear = [&](const std::vector<uint32_t>& set) {
    for (const Effect& e : m.effects) {
      size_t low = 0;
      bool holds = false;
      for (const Member& mem : e.chain) {
        if (mem.factors.size() <= 2) ++low;
        holds = holds || mem.factors == set;
      }
      if (holds) return low == 1;
    }
    return false;
  };
  for (uint32_t a = 0; a < k; ++a) {
    if (clear({a})) clearMain.push_back(m.names[a]);
    for (uint32_t b = a + 1; b < k; ++b) {
      if (clear({a, b})) clearTwo.push_back(m.name({a, b}));
    }
  }
  EXPECT_EQ(doc["clear_main_effects"], json(clearMain));
  EXPECT_EQ(doc["clear_two_factor_interactions"], json(clearTwo));
  // The experiments: the study's, each with its factors' own values.
  ASSERT_EQ(doc["experiments"].size(), study.size());
  std::vector<std::string> want;
  std::vector<std::string> got;
  for (size_t i = 0; i < study.size(); ++i) {
    // Levels are gathered as digits and sorted afterwards, so the order in which the program lists
    // experiments is free. The values are compared with the levels of the same entry, which needs
    // no order.
    want.push_back(bitsOf(study[i]));
    const json& x = doc["experiments"][i];
    std::string bits;
    for (size_t f = 0; f < k; ++f) {
      const int level = x["levels"][c.factors[f].name].get<int>();
      bits += level > 0 ? '1' : '0';
      EXPECT_EQ(x["values"][c.factors[f].name],
                level > 0 ? c.factors[f].high : c.factors[f].low);
    }
    got.push_back(bits);
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Designs, OutputTableTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           std::string name;
                           for (char ch : param.param.title) {
                             // Test names may hold only letters and digits here, so "r = 1
                             // fraction" becomes r1fraction. Titles have to stay distinct after
                             // this, because the names within a suite must be unique. The cast is
                             // needed since std::isalnum is undefined for negative values.
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               name += ch;
                             }
                           }
                           return name;
                         });

}  // namespace
