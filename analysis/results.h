#ifndef VARANTO_ANALYSIS_RESULTS_H_
#define VARANTO_ANALYSIS_RESULTS_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/varanto.h"
#include "measurement/file_util.h"

// The numbers behind the outputs beside the report (JSON, CSV, figures),
// computed from a finished analysis in double precision. A number that has
// no finite value (every half-width that needs s_e when r = 1, a share when
// SST = 0) is NaN here; the writers turn it into null or an empty field.

// Quantile of Student's t at the two-sided level `cl` (a fraction) and `df`
// degrees of freedom, any real df > 0; NaN when cl is not strictly between
// 0 and 1 or df is not above 0.
double exactStudentQuantile(double cl, double df);

// Two-sided p-value of the statistic `t` under Student's t with `df` degrees
// of freedom: 0 for an infinite t, NaN for a NaN t or df not above 0.
double studentPValue(double t, double df);

// Lenth's pseudo standard error of the effects `q` (the 2^k - 1 effects,
// without q0): s0 = 1.5 median |q|, PSE = 1.5 median of the |q| below
// 2.5 s0. NaN when `q` is empty or holds a number that is not finite; 0
// when more than half the effects are 0.
struct Lenth {
  double s0 = 0;
  double pse = 0;
};
Lenth lenthPse(const std::vector<double>& q);

// What the analysis was run with, beyond what the design object holds.
struct ResultSettings {
  std::string designFile;
  double cl = 0.9;
  // The report's quantiles are exact (Student's t) rather than the table's.
  bool exactT = false;
  // The instance analysed (-n), when one was given.
  std::optional<unsigned> instance;
};

// The t quantile that the half-widths use, and how it was obtained.
struct Quantile {
  double value = 0;
  double level = 0;  // the two-sided level it is for
  double df = 0;
  std::string method;  // "table", "large-sample" or "exact"
};

struct EffectResult {
  uint32_t column = 0;  // the factors' bits (config's column index)
  std::string name;  // a fraction's: the alias set's leading member
  // A fraction's alias set: every member up to three-factor interactions,
  // the leader first, "-" before a member of the other sign.
  std::vector<std::string> aliases;
  // The same as factor sets: the leader's factors (indices in declared
  // order) first, then every other member with its sign relative to the
  // leader. q0's: the empty set, then the defining relation's short words.
  // A full design's effect: its factors alone.
  std::vector<AliasMember> chain;
  uint32_t order = 0;  // number of factors; 0 for q0
  double q = 0;
  // Its own standard error and the degrees of freedom of its interval,
  // t and p-value: the pooled s_q and 2^k (r - 1), or, under the paired
  // analysis, sd_j(q_j) / sqrt(r) and r - 1.
  double sq = 0;
  double df = 0;
  // Under the paired analysis: the pooled variance s_q^2 over its own;
  // below 1 the pooled interval would have been too narrow. NaN under the
  // pooled analysis.
  double pooledRatio = 0;
  double halfWidth = 0;
  double lower = 0;
  double upper = 0;
  double variationPercent = 0;  // NaN for q0
  double t = 0;
  double pValue = 0;
  std::optional<bool> significant;  // none when it cannot be decided
};

struct ExperimentResult {
  std::string file;
  std::vector<int32_t> levels;  // sign of each factor, in declared order
  uint32_t r = 0;               // the experiment's own sample count
  double mean = 0;
  double predicted = 0;
  double halfWidth = 0;
  double lower = 0;
  double upper = 0;
  std::vector<double> samples;  // on the effects' scale
};

struct Results {
  ResultSettings settings;
  std::string responseVariable;
  // The histogram statistic analysed ("q99"), empty for an averaged measure.
  std::string statistic;
  bool logScale = false;
  uint32_t k = 0;
  std::vector<std::string> factors;
  // Each factor's values at its low and high level, in declared order.
  std::vector<FactorValues> factorValues;
  // A fraction: its generators ("servers = -rate*discipline"), resolution
  // and word-length pattern from words of length 3.
  bool fraction = false;
  std::vector<std::string> generators;
  uint32_t resolution = 0;
  std::vector<uint64_t> wordLengths;
  // The words of the defining relation (none listed when there are more
  // than 2^10 - 1), and the main effects and two-factor interactions that
  // share their column with no other of them, in declared order.
  std::vector<std::string> definingRelation;
  std::vector<std::string> clearMain;
  std::vector<std::string> clearTwo;
  // "paired" (by run identifier) or "pooled".
  std::string errorModel = "pooled";
  // Runs the paired analysis left out: not every experiment holds their
  // run identifier.
  int64_t runsLeftOut = 0;
  // The experiments hold different numbers of samples; the pooled figures
  // then take r as the harmonic mean of the counts, `pooledR`.
  bool unequalCounts = false;
  double pooledR = 0;
  int64_t r = 0;
  // The samples of all n experiments (n = 2^k, or a fraction's count):
  // n r when every experiment holds r.
  int64_t totalRuns = 0;
  int64_t errorDf = 0;  // totalRuns - n
  // The effects' quantile: at errorDf, or at r - 1 under the paired
  // analysis.
  Quantile quantile;
  double se = 0;  // s_e, in double precision
  double sq = 0;  // s_q = s_e / sqrt(2^k r)
  double sst = 0;
  double sse = 0;
  double errorsPercent = 0;
  // Lenth's method decides significance (r = 1).
  bool useLenth = false;
  Lenth lenth;
  Quantile lenthQuantile;
  double lenthMargin = 0;
  // q0 first, then the effects by order and, within an order, in declared
  // order of their factors (a*b, a*c, b*c for factors declared a, b, c).
  std::vector<EffectResult> effects;
  std::vector<ExperimentResult> experiments;
};

// Reads the results of `cfg`, on which compSquares has run; the p-values
// are left at 0 unless `withPValues` (then addPValues has run on them).
Results computeResults(config& cfg, const ResultSettings& settings,
                       bool withPValues = true);

// Sets the p-value of the effects from `first` up to (without) `last`
// from their t and degrees of freedom (Lenth's under Lenth's method). A
// result of computeResults holds only what it was computed from, so this
// may run on other threads than the analysis, on parts of the effects at
// once.
void addPValues(Results& results, size_t first, size_t last);

// The half-width that decides significance and draws the Pareto chart's
// line: the confidence interval's, or Lenth's margin of error. Under the
// paired analysis every effect has its own: the line is the largest.
double significanceLine(const Results& results);

// What `effect` estimates: its chain's members joined by "=", each signed
// relative to the first ("B*C=-D*E=A*C*D"); q0's empty set is named after
// the response. A full design's effect: its name.
std::string chainText(const Results& results, const EffectResult& effect);

// Whether the paired analysis has given the effects their own intervals
// (the paired error model with at least two seeds).
bool ownIntervals(const Results& results);

// The effects (q0 left out) whose pooled interval would have been more
// than 10 % too narrow: pooled half-width below 0.9 times the paired one.
std::vector<const EffectResult*> pooledTooNarrow(const Results& results);

// The effects without q0, in the order of `results.effects`.
std::vector<const EffectResult*> effectsWithoutMean(const Results& results);

// A failed output: what to say (naming the file) and the system error.
struct OutputFailure {
  std::string cause;
  int err = 0;
};

// An output file written piece by piece, by the rule of every output of
// the tool (an OutputFile: "-" is standard output, a regular file replaced
// only when whole, a device or a pipe written in place, a link followed):
// the first failure (to open or to write) is kept, later writes are passed
// over, and close() reports it.
class StreamedOutput {
 public:
  StreamedOutput();
  StreamedOutput(const StreamedOutput&) = delete;
  StreamedOutput& operator=(const StreamedOutput&) = delete;
  ~StreamedOutput();
  // Opens `path` for writing from its start; `what` names the file's role
  // in the messages.
  void open(const std::string& path, const std::string& what);
  void write(const std::string& text);
  // Ends the file (a regular file takes its place only now); false, with
  // `failure` set, when it was not written whole.
  bool close(OutputFailure& failure);

 private:
  std::string path;
  std::string what;
  std::unique_ptr<OutputFile> file;
  std::optional<OutputFailure> failed;
};

// Writes `text` to the file at `path` as every output of the tool is
// written (an OutputFile: "-" is standard output, a regular file is
// replaced whole, a device or a pipe written in place, a link followed);
// false, with `failure` set, when it cannot be written whole. `what` names
// the file's role in the message.
bool writeTextFile(const std::string& path, const std::string& what,
                   const std::string& text, OutputFailure& failure);

class JsonWriter;
// The JSON document of `results`, written by `writer` (without a final line
// end), or as a text ending in one.
void writeJson(JsonWriter& writer, const Results& results);
std::string jsonText(const Results& results);
std::string csvText(const Results& results);

// A CSV field: `text`, quoted when it holds a separator, a quote or a line
// end (a quote doubled inside).
std::string csvField(const std::string& text);

// A number as the shortest text that reads back as the same double.
std::string numberText(double v);

#endif  // VARANTO_ANALYSIS_RESULTS_H_
