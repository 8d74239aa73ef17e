// The analysis paired by run identifier (seed), and the pooled analysis of
// experiments that hold different numbers of runs, checked against a
// straightforward recomputation and against figures of R.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/results.h"
#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;

// One run of an experiment: its run identifier and its response.
struct SeedRun {
  uint32_t seed;
  double y;
};

struct Exp {
  uint32_t levels;  // bit f: factor f high
  std::vector<SeedRun> runs;
};

// A two-level design over factors A, B, C (and D = A*B*C in the fraction),
// with responses made of effects, a shared random stream of each seed that
// moves A's effect and B*C's, and a small noise of each run:
//   y = 20 + 3a - 2b + 0.5c + 1.5ab (+ 0.7abc) + u_j (1 + 0.4a)
//       + 0.3 v_j bc + e_ij
// u_j = ((37 j) mod 17) / 4 - 2, v_j = ((53 j) mod 13) / 3 - 2,
// e_ij = (((31 i + 17 j) mod 23) - 11) / 20, experiment i = its levels
// (bit 0 A, bit 1 B, bit 2 C), seed 100 + 7 j for j = 1..r_i.
double response(uint32_t i, int j, bool fraction) {
  const double a = (i & 1) != 0 ? 1 : -1;
  const double b = (i & 2) != 0 ? 1 : -1;
  const double c = (i & 4) != 0 ? 1 : -1;
  const double u = ((j * 37) % 17) / 4.0 - 2;
  const double v = ((j * 53) % 13) / 3.0 - 2;
  const double e = ((static_cast<int>(i) * 31 + j * 17) % 23 - 11) / 20.0;
  double y = 20 + 3 * a - 2 * b + 0.5 * c + 1.5 * a * b + u * (1 + 0.4 * a) +
             v * 0.3 * b * c + e;
  if (fraction) y += 0.7 * a * b * c;
  return y;
}

uint32_t seedOf(int j) { return static_cast<uint32_t>(100 + 7 * j); }

// The eight experiments with `count(i)` runs each. Odd experiments list
// their runs in descending seed order: the pairing must go by identifier.
template <typename Count>
std::vector<Exp> generated(bool fraction, Count count) {
  std::vector<Exp> exps;
  for (uint32_t i : {3u, 0u, 5u, 6u, 1u, 7u, 2u, 4u}) {
    Exp e{i, {}};
    for (int j = 1; j <= count(i); ++j) {
      e.runs.push_back({seedOf(j), response(i, j, fraction)});
    }
    if (i % 2 == 1) std::reverse(e.runs.begin(), e.runs.end());
    exps.push_back(e);
  }
  return exps;
}

// The factors' names in the design file.
const std::vector<std::string> kFactors = {"A", "B", "C"};

class PairedAnalysisTest : public testing::Test {
 protected:
  // Writes the design file and one run data file per experiment; with
  // `fraction`, the design is the half fraction D = A*B*C of four factors.
  // In directory `at` (the test's own when empty).
  std::string write(const std::vector<Exp>& exps, bool fraction,
                    const std::string& at = "") {
    const std::string base = at.empty() ? dir.path() : at;
    std::string design = "savefile_dir " + base + "\nresponse_var y\n";
    if (fraction) design += "generator D = A*B*C\n";
    design += fraction ? "num_pr_factors 4 A B C D\n" : "num_pr_factors 3 A B C\n";
    for (const Exp& e : exps) {
      const std::string file = "e" + std::to_string(e.levels) + ".sav";
      design += file;
      for (uint32_t f = 0; f < 3; ++f) {
        design += " " + kFactors[f] + ((e.levels >> f & 1) != 0 ? " 1" : " 0");
      }
      if (fraction) {
        design += __builtin_popcount(e.levels) % 2 == 1 ? " D 1" : " D 0";
      }
      design += "\n";
      std::string bytes;
      for (const SeedRun& run : e.runs) {
        RunRecordWriter(run.seed)
            .addAvg("other", {{0, 1.0}})
            .addAvg("y", {{0, run.y}})
            .appendTo(bytes);
      }
      testing_support::writeFile(base + "/" + file, bytes);
    }
    testing_support::writeFile(base + "/design", design);
    return base + "/design";
  }

  Results analyse(const std::string& design, bool paired, bool logScale) {
    cfg = std::make_unique<config>();
    cfg->parseConfigFile(design, "", "");
    cfg->setPaired(paired);
    cfg->keepOnlySelected(false, 0);
    cfg->loadData();
    cfg->completeMatrix();
    cfg->compEffects(logScale, false, 0);
    cfg->compSquares(false, 0);
    ResultSettings settings;
    settings.exactT = true;
    return computeResults(*cfg, settings);
  }

  // The effect of column c (bit f: factor f, or basic factor f).
  const EffectResult& column(const Results& r, uint32_t c) {
    const auto found =
        std::find_if(r.effects.begin(), r.effects.end(),
                     [c](const EffectResult& e) { return e.column == c; });
    if (found == r.effects.end()) {
      ADD_FAILURE() << "no column " << c;
      return r.effects.front();
    }
    return *found;
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
};

// Every column's per-seed estimates, from the sign of each experiment
// written out: q_{c,j} = (1/8) sum_i sign_c(i) y_ij over the seeds that
// every experiment holds, and their mean and s_q = sd / sqrt(r).
struct Recomputed {
  double q;
  double sq;
};
std::map<uint32_t, Recomputed> recompute(const std::vector<Exp>& exps,
                                         bool logScale) {
  std::map<uint32_t, std::map<uint32_t, double>> bySeed;  // seed -> i -> y
  std::map<uint32_t, int> holders;
  for (const Exp& e : exps) {
    for (const SeedRun& run : e.runs) {
      bySeed[run.seed][e.levels] = logScale ? std::log10(run.y) : run.y;
      ++holders[run.seed];
    }
  }
  std::map<uint32_t, Recomputed> out;
  for (uint32_t c = 0; c < 8; ++c) {
    std::vector<double> q;
    for (const auto& [seed, ys] : bySeed) {
      if (holders[seed] != 8) continue;
      double sum = 0;
      for (const auto& [i, y] : ys) {
        double sign = 1;
        for (uint32_t f = 0; f < 3; ++f) {
          if ((c >> f & 1) != 0 && (i >> f & 1) == 0) sign = -sign;
        }
        sum += sign * y;
      }
      q.push_back(sum / 8);
    }
    double mean = 0;
    for (double x : q) mean += x;
    mean /= q.size();
    double ss = 0;
    for (double x : q) ss += (x - mean) * (x - mean);
    const double r = static_cast<double>(q.size());
    out[c] = {mean, std::sqrt(ss / (r - 1) / r)};
  }
  return out;
}

// R's F of every effect's stratum, for the studies below: for each study
// written out as a data frame of seed, A, B, C (factors) and y,
//   summary(aov(y ~ A*B*C + Error(seed/(A*B*C)), data = d))
// (with y replaced by log10(y) for the multiplicative model), the "F
// value" of strata seed:A, seed:B, seed:C, seed:A:B, seed:A:C, seed:B:C
// and seed:A:B:C, printed with sprintf("%.15g"). The fraction's A:B:C is
// its generator D.
struct RCase {
  bool fraction;
  bool logScale;
  int r;
  double f[7];  // A, B, C, A*B, A*C, B*C, A*B*C
};
const RCase kRCases[] = {
    {false, false, 5,
     {224.79124974379, 1386.12152308936, 197.625708884689, 1088.84688090736,
      0.6153846153846, 15.9888965995835, 0.347826086956522}},
    {false, true, 5,
     {663.80356642889, 1339.62842544273, 151.381632711861, 890.973205680211,
      0.00150301935689028, 8.65857067466949, 0.305139254944879}},
    {true, false, 6,
     {206.84321345917, 2064.56632936725, 251.124763705104, 1190.01945957967,
      0.121951219512185, 5.54027343106571, 61.2477824632837}},
    {true, true, 6,
     {689.393077058936, 1217.61078194531, 87.198341750719, 737.190693878412,
      0.434598463444259, 7.18171585100219, 61.5340154592567}},
};

TEST_F(PairedAnalysisTest, StandardErrorsMatchPerSeedEstimatesAndR) {
  for (const RCase& rc : kRCases) {
    SCOPED_TRACE(std::string(rc.fraction ? "fraction" : "full") +
                 (rc.logScale ? ", -m" : ""));
    const std::vector<Exp> exps =
        generated(rc.fraction, [&](uint32_t) { return rc.r; });
    const Results res = analyse(write(exps, rc.fraction), true, rc.logScale);
    EXPECT_EQ(res.errorModel, "paired");
    EXPECT_EQ(res.runsLeftOut, 0);
    EXPECT_EQ(res.r, rc.r);
    EXPECT_DOUBLE_EQ(res.quantile.df, rc.r - 1);
    const auto expected = recompute(exps, rc.logScale);
    const char* const names[7] = {"A", "B", "C", "A*B", "A*C", "B*C", "A*B*C"};
    const uint32_t columns[7] = {1, 2, 4, 3, 5, 6, 7};
    for (int n = 0; n < 7; ++n) {
      SCOPED_TRACE(names[n]);
      const uint32_t c = columns[n];
      // The fraction's column 7 is D's alias set.
      const EffectResult& e = column(res, c);
      if (rc.fraction && c == 7) {
        EXPECT_EQ(e.name, "D");
      }
      const Recomputed& want = expected.at(c);
      EXPECT_NEAR(e.q, want.q, 1e-12 * std::fabs(want.q) + 1e-15);
      EXPECT_NEAR(e.sq, want.sq, 1e-9 * want.sq);
      EXPECT_DOUBLE_EQ(e.df, rc.r - 1);
      // Each stratum's F is t^2.
      EXPECT_NEAR(e.t * e.t, rc.f[n], 1e-9 * rc.f[n]);
      const double t = exactStudentQuantile(0.9, rc.r - 1);
      EXPECT_NEAR(e.halfWidth, t * want.sq, 1e-9 * t * want.sq);
      EXPECT_NEAR(e.pValue, studentPValue(want.q / want.sq, rc.r - 1), 1e-9);
      EXPECT_NEAR(e.pooledRatio, res.sq * res.sq / (want.sq * want.sq),
                  1e-9 * e.pooledRatio);
      EXPECT_EQ(e.significant, std::fabs(e.q) > e.halfWidth);
    }
    // q0 too.
    const EffectResult& mean = res.effects.front();
    EXPECT_NEAR(mean.sq, expected.at(0).sq, 1e-9 * expected.at(0).sq);
  }
}

TEST_F(PairedAnalysisTest, PooledAnalysisKeepsOneStandardError) {
  const std::vector<Exp> exps = generated(false, [](uint32_t) { return 5; });
  const Results res = analyse(write(exps, false), false, false);
  EXPECT_EQ(res.errorModel, "pooled");
  for (const EffectResult& e : res.effects) {
    EXPECT_DOUBLE_EQ(e.sq, res.sq);
    EXPECT_DOUBLE_EQ(e.df, 8 * 4);
    EXPECT_TRUE(std::isnan(e.pooledRatio));
  }
}

// Runs of seeds that not every experiment holds are left out: the result
// is that of the study without them, whatever their place in the files.
TEST_F(PairedAnalysisTest, SeedsNotHeldByEveryExperimentAreLeftOut) {
  const std::vector<Exp> even = generated(false, [](uint32_t) { return 4; });
  std::vector<Exp> ragged = even;
  // Experiment 5 has no seed 2 (second in the file); experiments 0 and 6
  // hold extra seeds, one of them before the shared ones.
  for (Exp& e : ragged) {
    if (e.levels == 0) e.runs.push_back({900, 55});
    if (e.levels == 6) e.runs.insert(e.runs.begin(), {{1, -40}, {901, 70}});
    if (e.levels == 5) {
      e.runs.erase(std::find_if(e.runs.begin(), e.runs.end(),
                                [](const SeedRun& r) { return r.seed == seedOf(2); }));
    }
  }
  const Results got = analyse(write(ragged, false), true, false);
  EXPECT_EQ(got.runsLeftOut, 1 + 2 + 7);  // 3 unshared, 7 of seed 2
  EXPECT_EQ(got.r, 3);
  std::vector<Exp> shared = even;
  for (Exp& e : shared) {
    std::erase_if(e.runs, [](const SeedRun& r) { return r.seed == seedOf(2); });
  }
  TempDir other;
  const Results want = analyse(write(shared, false, other.path()), true, false);
  ASSERT_EQ(got.effects.size(), want.effects.size());
  for (size_t n = 0; n < got.effects.size(); ++n) {
    SCOPED_TRACE(want.effects[n].name);
    EXPECT_DOUBLE_EQ(got.effects[n].q, want.effects[n].q);
    EXPECT_DOUBLE_EQ(got.effects[n].sq, want.effects[n].sq);
    if (n > 0) {
      EXPECT_DOUBLE_EQ(got.effects[n].variationPercent,
                       want.effects[n].variationPercent);
    }
  }
}

TEST_F(PairedAnalysisTest, RunsThatCannotBePairedAreRefusedNamingTheFile) {
  struct Case {
    const char* what;
    uint32_t bad;        // the experiment changed
    bool twice;          // a run holds two samples; else disjoint seeds
    const char* cause;
  };
  const Case cases[] = {
      {"a seed twice", 6, true, "run 114 holds more than one sample"},
      {"no shared seed", 5, false, "holds no run identifier (seed)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<Exp> exps = generated(false, [](uint32_t) { return 3; });
    std::string design;
    for (Exp& e : exps) {
      if (e.levels != k.bad || k.twice) continue;
      for (SeedRun& run : e.runs) run.seed += 1000;
    }
    design = write(exps, false);
    if (k.twice) {
      // Seed 114 (j = 2) of experiment 6 reports two samples.
      std::string bytes;
      for (const SeedRun& run : exps[3].runs) {
        RunRecordWriter w(run.seed);
        if (run.seed == 114) {
          w.addAvg("y", {{0, run.y}, {0, run.y + 1}});
        } else {
          w.addAvg("y", {{0, run.y}});
        }
        w.appendTo(bytes);
      }
      ASSERT_EQ(exps[3].levels, 6u);
      testing_support::writeFile(dir.file("e6.sav"), bytes);
    }
    try {
      analyse(design, true, false);
      ADD_FAILURE() << "no failure";
    } catch (const DesignFailure& f) {
      const std::string text = f.what();
      EXPECT_NE(text.find(dir.file("e" + std::to_string(k.bad) + ".sav")),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(k.cause), std::string::npos) << text;
    }
    // The pooled analysis takes them as they are.
    EXPECT_NO_THROW(analyse(design, false, false));
  }
}

// The pooled analysis of unequal counts uses every run, with r the harmonic
// mean of the counts: R's type III F of each term of the full model,
//   options(contrasts = c("contr.sum", "contr.poly"))
//   m <- lm(y ~ A*B*C, data = d)   # A, B, C factors; y or log10(y)
//   drop1(m, . ~ ., test = "F")
// with experiment i holding r_i = 3 + (i mod 3) runs (seeds j = 1..r_i),
// printed with sprintf("%.15g"); residual df 23, sigma 1.13443387528375
// (additive) and 0.0230066388565958 (log10).
TEST_F(PairedAnalysisTest, PooledUnequalCountsMatchTypeThreeSumsOfSquares) {
  const struct {
    bool logScale;
    double sigma;
    double f[7];
  } cases[] = {
      {false,
       1.13443387528375,
       {207.956807965531, 99.4408983025495, 8.99019236474847, 42.2137229504106,
        0.513948901968922, 4.66441003190743, 0.114353173275394}},
      {true,
       0.0230066388565958,
       {277.644494009648, 147.940135560768, 8.30780511315255, 80.957102990471,
        0.26317648802451, 4.64463861796087, 0.258800446232864}},
  };
  const std::vector<Exp> exps =
      generated(false, [](uint32_t i) { return static_cast<int>(3 + i % 3); });
  const std::string design = write(exps, false);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.logScale ? "-m" : "additive");
    const Results res = analyse(design, false, k.logScale);
    EXPECT_TRUE(res.unequalCounts);
    EXPECT_EQ(res.errorDf, 23);
    EXPECT_EQ(res.totalRuns, 31);
    // 8 / sum(1/r_i), r_i = 3 4 5 3 4 5 3 4 (experiments 0 to 7).
    EXPECT_NEAR(res.pooledR, 8 / (3.0 / 3 + 3.0 / 4 + 2.0 / 5), 1e-12);
    EXPECT_NEAR(res.se, k.sigma, 1e-9 * k.sigma);
    const uint32_t columns[7] = {1, 2, 4, 3, 5, 6, 7};
    for (int n = 0; n < 7; ++n) {
      const EffectResult& e = column(res, columns[n]);
      SCOPED_TRACE(e.name);
      EXPECT_NEAR(e.t * e.t, k.f[n], 1e-9 * k.f[n]);
      EXPECT_DOUBLE_EQ(e.df, 23);
    }
  }
}

}  // namespace
