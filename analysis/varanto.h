#ifndef VARANTO_ANALYSIS_VARANTO_H_
#define VARANTO_ANALYSIS_VARANTO_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/bulk_memory.h"
#include "analysis/fraction.h"
#include "measurement/measure.h"
#include "measurement/word_reader.h"

// A failure of the design object. The step that raises it has printed the
// system's own message, if it has one; what() names the cause and the file
// (and line) for the "varanto: " line of the entry point; err is the system
// error to report (EINVAL when the content was at fault).
class DesignFailure : public std::runtime_error {
 public:
  DesignFailure(const std::string& cause, int errnum)
      : std::runtime_error(cause), err(errnum) {}
  int getErrno() const { return err; }

 private:
  int err;
};

// The mean of `samples` (not empty) on the effects' scale, the base-10
// logarithms' with `log10Scale`, summed in sample order from 0. On that
// scale a sample that is not positive ends it: false, with `bad` that
// sample.
bool scaledMean(std::span<const double> samples, bool log10Scale,
                double& mean, double& bad);
// Adds, in sample order, the square of each sample on that scale to `ssy`
// and its squared difference from `mean` to `errTot`: the sums that the
// allocation of variation takes over every sample.
void addSquares(std::span<const double> samples, bool log10Scale, double mean,
                double& ssy, double& errTot);

// The samples of the response variable that one experiment's file holds:
// for every instance identifier, in ascending order, its samples in the
// order read. Stored end to end, in the study's bulk memory, sized by the
// samples present: of every instance, or of the one that the analysis uses.
class ResponseSamples {
 public:
  // assign()'s `kept` when every instance's samples are kept.
  static constexpr size_t kAllInstances = ~size_t{0};

  size_t getNumInstances() const { return ids.size(); }
  uint32_t getInstance(size_t n) const { return ids[n]; }
  // Whether the samples of instance n are held.
  bool holds(size_t n) const {
    return n < ids.size() && (kept == kAllInstances || kept == n);
  }
  // Instance n's samples; raises std::logic_error unless holds(n).
  std::span<const double> getSamples(size_t n) const;
  // The run identifier of each of instance n's samples, in the same order;
  // empty when they were not read. Raises as getSamples does.
  std::span<const uint32_t> getRuns(size_t n) const;
  // The position of instance `id`; getNumInstances() when it has none.
  size_t find(uint32_t id) const;
  // Replaces the content by `populations` (instance identifier, samples),
  // which must be in ascending identifier order, keeping the samples of
  // the instance at position `kept` only (none when there is no such
  // position), or of all of them, in `memory`; with `runIds` (one span
  // per population, as long as its samples), their run identifiers too.
  void assign(const std::vector<std::pair<uint32_t, std::span<const double>>>&
                  populations,
              size_t kept, BulkMemory& memory,
              const std::vector<std::span<const uint32_t>>* runIds = nullptr);

  // What the report needs of one instance's samples when they are not held.
  struct Summary {
    size_t count = 0;
    // Their mean on the effects' scale (scaledMean); unset with
    // `nonPositive`.
    double mean = 0;
    // On the log10 scale: a sample is not positive, the first being `bad`.
    bool nonPositive = false;
    double bad = 0;
  };
  // Replaces the content by the summaries of `populations` (in ascending
  // identifier order) on the log10 scale or not, holding no sample.
  void summarise(
      const std::vector<std::pair<uint32_t, std::span<const double>>>&
          populations,
      bool logScale);
  // Whether only summaries are held: getSamples then raises
  // std::logic_error.
  bool summarised() const { return !summaries.empty() || summaryOnly; }
  // Instance n's summary; raises std::logic_error unless summarised().
  const Summary& getSummary(size_t n) const;

 private:
  std::vector<uint32_t> ids;
  std::vector<Summary> summaries;
  bool summaryOnly = false;
  size_t kept = kAllInstances;
  // The held samples: those of instance `kept`, or instance n's at
  // samples[starts[n]] to samples[starts[n + 1]].
  std::vector<size_t> starts;
  const double* samples = nullptr;
  // Parallel to `samples`; null when not read.
  const uint32_t* runs = nullptr;
};

// The statistics of a distribution measure's histograms that may be a
// response, in the order of HistogramStatistics.
extern const char* const kResponseStatistics[4];

// A response the analysis can take: the samples of an averaged measure's
// instance, or one statistic of a distribution measure instance's histogram
// of every run.
struct ResponseChoice {
  std::string measure;
  // The instance: `id`, or each experiment's first (lowest) one.
  bool byId = false;
  uint32_t id = 0;
  // -1 for an averaged measure, else the index in kResponseStatistics.
  int statistic = -1;

  bool isStatistic() const { return statistic >= 0; }
  // "NAME", "NAME:ID" or "NAME:ID:STAT".
  std::string label() const;
  // The name of the response variable as the report and the identity
  // column show it: NAME, or NAME:ID:STAT for a statistic.
  std::string variable() const;
};

// The response that a response variable's name (-o, "response_var") asks
// for: "NAME:ID:STAT", with ID a whole number and STAT one of mean, median,
// q95 and q99, is statistic STAT of instance ID of the distribution measure
// NAME; any other name is the averaged measure of that name, of each
// experiment's first instance.
ResponseChoice responseOf(const std::string& variable);

// One item of a list of responses: "NAME" (instance `id`), "NAME:ID" or
// "NAME:ID:STAT". False for an empty name, an ID that is not a whole number
// from 0 to 4294967295 or an unknown STAT.
bool parseResponseItem(const std::string& item, uint32_t id,
                       ResponseChoice& asked);

// What loading keeps samples of: an averaged measure (every instance), or
// one statistic of a distribution measure's histograms (every instance).
struct ResponseSource {
  bool distribution = false;
  std::string measure;
  int statistic = 0;  // a distribution measure's, in kResponseStatistics
};

// One experiment of the design: its saved run data file, its levels and the
// response variable's samples. `data` holds the measures that the file's
// runs reported (what a failure of theirs names), without their samples:
// only those of the response variable are kept, in `response`.
class savefile {
 public:
  std::string saveFileName;
  Metrics data;
  // The experiment's row of the sign table. Bit b set: the b-th basic
  // factor at its high level (in a full design every factor is basic, and
  // bit f is the f-th declared factor). Column c (the basic factors of its
  // set bits) has the sign -1 to the power of the number of its factors at
  // the low level.
  uint32_t levels = 0;
  // The samples of the response being analysed.
  // Bit f set: the f-th declared factor at its high level.
  uint64_t factorLevels = 0;
  ResponseSamples response;
  // With several responses: the samples of every source loaded (indexed as
  // config's sources; shorter when the file holds none of the later ones).
  std::vector<ResponseSamples> loaded;
};

// The values a factor takes at its low and its high level ("0.5", "fifo"),
// as a study names them: one word each, from the design file's
// "factor_values NAME LOW HIGH" lines. `known` is false for a factor that
// no such line names.
struct FactorValues {
  bool known = false;
  std::string low;
  std::string high;
};

// The design of a 2^k r factorial study and every computation on it. The
// steps run once each, in declaration order; each raises DesignFailure (or
// lets a measure's failure through) when it cannot go on.
class config {
 public:
  config();
  ~config();
  config(const config&) = delete;
  config& operator=(const config&) = delete;

  void parseConfigFile(std::string confFile, std::string rVar,
                       std::string dataDir);
  // Before loadData: the population the analysis will use (that of instance
  // `id` with `id_valid`, else the first), so that loading keeps the
  // response's samples of that population only. compEffects must then be
  // given the same choice. Without it, every population is kept.
  void keepOnlySelected(bool id_valid, unsigned id);
  // Before parseConfigFile (which then needs no response variable), in
  // place of keepOnlySelected: loading keeps the samples
  // of every response of `list` at once (with `all`, of every averaged
  // measure), each file read once. After loadData, getResponses() lists
  // them and selectResponse(n) makes response n the one the later steps
  // analyse, each as if it alone had been asked for.
  void setResponses(std::vector<ResponseChoice> list, bool all);
  // After setResponses, when nothing asked for needs the samples
  // themselves (the report alone, no visual test file or other output):
  // loading keeps of each population only its count and mean, and sums as
  // it goes what the allocation of variation sums over every sample, all
  // on the scale of the model compEffects will be given (log10 with
  // `log10Scale`). The report is the same; saveVerifyData and
  // getResponseSamples raise std::logic_error.
  void summariseResponses(bool log10Scale);
  const std::vector<ResponseChoice>& getResponses() const { return responses; }
  // After loadData: the response the later steps work on.
  const ResponseChoice& getResponse() const { return current; }
  void selectResponse(size_t n);
  void loadData();
  // Before compEffects: the analysis pairs the experiments by run
  // identifier (the seed of a study's replication). Only the runs whose
  // identifier every experiment holds are analysed, each experiment's in
  // the order read; compSquares then also gives every column a standard
  // error of its own, from the spread of its per-seed estimates. Without
  // it (the default) every column shares the pooled s_q.
  void setPaired(bool paired) { pairBySeed = paired; }
  // The design file asks for the paired analysis: an "error_model paired"
  // line, which a study's design file holds unless the study is pooled.
  bool designAsksPaired() const { return designPaired; }
  bool isPaired() const { return pairBySeed; }
  void completeMatrix();
  void compEffects(bool molModel, bool id_valid, unsigned id);
  void compSquares(bool id_valid, unsigned id);
  void printOutput(double cl);
  void saveVerifyData(std::string name1, std::string name2, bool id_valid,
                      unsigned id);

  // Results for the outputs beside the report (JSON, CSV, plots, the study
  // runner), valid once compSquares has run. Column c holds the factors
  // whose bits are set in c (bit f: the f-th factor as declared, so column
  // 1 << f is factor f's main effect); column 0 is the identity, named after
  // the response variable, and its effect is q0. Experiments are indexed in
  // table order (the design file's order), 0 to getNumColumns() - 1.
  uint32_t getNumColumns() const;
  // "cache", "cache*disks", ...: the factors of c joined by "*" in declared
  // order; the response variable's name for c = 0.
  std::string getColumnName(uint32_t c) const;
  double getEffect(uint32_t c) const;
  // 2^k r q_c^2: the column's sum of squares.
  double getSquare(uint32_t c) const;
  // +1 or -1: the sign of column c in experiment i.
  int32_t getSign(uint32_t i, uint32_t c) const;
  // Path of experiment i's saved run data file, as loaded.
  std::string getExperimentPath(uint32_t i) const;
  // r as the analysis used it.
  int32_t getRuns() const;
  // After compSquares under the paired analysis: column c's own standard
  // error, sd_j(q_{c,j}) / sqrt(r) over the r seeds j paired, with q_{c,j}
  // the column's effect estimated from the runs of seed j alone; NaN when
  // fewer than two seeds were paired.
  double getPairedSq(uint32_t c) const;
  // Under the paired analysis, the runs left out because not every
  // experiment holds their run identifier; 0 otherwise.
  int64_t getRunsLeftOut() const { return runsLeftOut; }
  // The pooled analysis of experiments that hold different numbers of
  // samples: every sample is used, and r is the harmonic mean of the
  // counts (the unweighted-means analysis). False otherwise.
  bool hasUnequalCounts() const { return unequalCounts; }
  // r as the pooled analysis takes it: getRuns(), or that harmonic mean.
  double getPooledRuns() const;
  // The samples analysed, over every experiment.
  int64_t getTotalSamples() const { return totalSamples; }
  // +1 or -1: the level of factor f (declared order) in experiment i.
  int32_t getLevel(uint32_t i, uint32_t f) const;

  // A fraction: one column per alias set. Column c is then the product of
  // the basic factors of its bits; its effect is that of its leading member
  // (the lowest-order one), whose sign relative to the product is
  // getLeaderSign(c), and getColumnName(c) is its alias chain up to
  // two-factor interactions ("rate=servers*discipline"). In a full design
  // every column is its own leader with the sign +1.
  bool isFraction() const { return fraction != nullptr; }
  // The design file's fraction; null for a full design.
  const Fraction* getFraction() const { return fraction.get(); }
  // Number of factors of the column's leader (0 for the identity).
  uint32_t getColumnOrder(uint32_t c) const;
  // The leading member's name: the column's name in a full design.
  std::string getColumnLeader(uint32_t c) const;
  // Every member up to three-factor interactions, the leader first, with a
  // "-" before a member of the other sign; just the name in a full design.
  // For the identity, the words of the defining relation up to three
  // factors.
  std::vector<std::string> getColumnAliases(uint32_t c) const;
  int32_t getLeaderSign(uint32_t c) const;
  // True under the multiplicative model: effects, squares and samples are
  // on the log10 scale.
  bool getLogScale() const;
  // Experiment i's samples of the analysed response, on the effects' scale,
  // in sample order.
  std::vector<double> getResponseSamples(uint32_t i);

  uint32_t numPrFac = 0;
  std::string respVar;
  std::string saveDir;
  std::string* namePrFac = nullptr;
  // One per factor, in declared order.
  std::vector<FactorValues> factorValues;
  savefile* save = nullptr;
  double sse = 0;
  double sst = 0;
  // Set before printOutput: the report's t quantile is Student's computed
  // exactly for the level and degrees of freedom, instead of the table's.
  bool exactQuantile = false;

 private:
  // One experiment entry as read, before the table is built.
  struct Entry {
    std::string fileName;
    uint64_t levels = 0;
  };
  // A "generator" entry as read, before the factors are known.
  struct GeneratorEntry {
    std::string text;  // "servers=-rate*discipline"
    unsigned line = 0;
  };

  // Next word of the design file being parsed (its reader is bound to `is`);
  // the empty word when none is left and `required` is false. A missing
  // required word raises a DesignFailure naming the file and line.
  std::string getNextWord(std::istream& is, bool required);
  // The same for a required word, with `what` saying in the message what
  // was expected.
  std::string getRequiredWord(std::istream& is, const std::string& what);
  // Reads one "num_pr_factors" block after its key into `names` and
  // `entries`.
  void parseFactorBlock(std::istream& is, std::vector<std::string>& names,
                        std::vector<unsigned>& nameLines,
                        std::vector<Entry>& entries,
                        const std::vector<GeneratorEntry>& generators);
  void readEntry(std::istream& is, const std::vector<std::string>& names,
                 std::map<uint64_t, std::string>& combinations, Entry& entry);
  // Reads one "generator" entry after its key.
  GeneratorEntry readGenerator(std::istream& is);
  // The fraction that `generators` define over `names`; a fault names the
  // generator's line.
  std::unique_ptr<Fraction> buildFraction(
      const std::vector<std::string>& names,
      const std::vector<GeneratorEntry>& generators) const;
  // Raises a DesignFailure when `entry` breaks the defining relation.
  void checkRelation(const Entry& entry, const std::vector<std::string>& names,
                     unsigned line) const;
  // Number of basic factors: the sign table has 2^numBasic() rows and
  // columns.
  uint32_t numBasic() const;
  DesignFailure designError(unsigned line, const std::string& reason) const;
  // Raises a DesignFailure when `name`, a response variable, is the name of
  // a factor (declared on line nameLines[f]) or of an interaction column.
  void checkResponseName(const std::string& name,
                         const std::vector<std::string>& names,
                         const std::vector<unsigned>& nameLines) const;

  // The samples of the response variable that the analysis uses in
  // experiment `i` (those of its first instance, or of instance `id`).
  // Raises a DesignFailure when the experiment holds no such measure or
  // population; with `id_valid` and no population for `id`, prints which
  // and lets the measure's own failure through.
  std::span<const double> selectedSamples(uint32_t i, bool id_valid,
                                          unsigned id);
  // The position in experiment i's `response` of the population that
  // selectedSamples takes, with its failures.
  size_t selectedPopulation(uint32_t i, bool id_valid, unsigned id);
  // The failure of a sample `y` of experiment i that is not positive under
  // the multiplicative model.
  DesignFailure nonPositiveSample(uint32_t i, double y) const;
  // Path of experiment `i`'s saved run data file, as loaded.
  std::string experimentPath(uint32_t i) const;
  // The mean of experiment `i`'s `samples` on the scale of the effects: as
  // loaded in the additive model; in the multiplicative one, the mean of the
  // samples' base-10 logarithms. Either is summed in sample order from 0.
  // `valid` false when there is no sample. In the multiplicative model a
  // sample that is not positive raises a DesignFailure naming the file.
  double responseMean(uint32_t i, std::span<const double> samples,
                      bool& valid) const;
  double responseSample(double y) const;
  // The response's mean of every experiment (valid or not), in table order.
  // Raises the failures of selectedSamples and responseMean, and a
  // DesignFailure when an experiment's selected population is empty.
  std::vector<double> responseMeans(bool id_valid, unsigned id);

  // Under the paired analysis, at the start of compEffects: finds the run
  // identifiers every experiment holds, refuses an experiment that holds
  // one twice or shares none with the others, says what it leaves out and,
  // when it leaves some out, keeps each experiment's other samples in
  // `pairedSamples`, which selectedSamples then gives.
  void pairExperiments(bool id_valid, unsigned id);
  // Under the paired analysis, at the end of compSquares: pairedSq.
  void compPairedErrors(bool id_valid, unsigned id);

  // Column c's name, built from its bits.
  std::string columnName(uint32_t c) const;
  // Sets byName from columnNames.
  void sortByName();

  // By column (bit f: the f-th declared factor): the effects, the sums of
  // squares and, once completeMatrix has run, the names; the columns in
  // byte-wise order of their names, the order of the report and of the sum
  // of the squares.
  std::vector<double> risp;
  std::vector<double> squares;
  std::vector<std::string> columnNames;
  std::vector<uint32_t> byName;
  // The order of every column's leader (bits set, in a full design).
  std::vector<uint32_t> columnOrders;
  int32_t runs = 0;
  // The paired analysis (setPaired) and what pairExperiments found: the
  // run identifiers held by every experiment, in ascending order, each
  // one's position among experiment i's samples (seedPositions[i][j]),
  // and, when runs were left out, the samples kept.
  bool pairBySeed = false;
  bool designPaired = false;
  std::vector<uint32_t> commonSeeds;
  std::vector<std::vector<uint32_t>> seedPositions;
  std::vector<std::vector<double>> pairedSamples;
  bool samplesFiltered = false;
  int64_t runsLeftOut = 0;
  std::vector<double> pairedSq;
  // Set by compSquares.
  bool unequalCounts = false;
  double harmonicRuns = 0;
  int64_t totalSamples = 0;
  // Set by parseConfigFile for a fraction, with its aliases by
  // completeMatrix.
  std::unique_ptr<Fraction> fraction;
  std::unique_ptr<AliasTable> aliases;

  // Set by parseConfigFile while it reads.
  std::string parsing;
  std::unique_ptr<WordReader> words;
  // Set by compEffects: the effects, squares and visual test data are on
  // the log10 scale; the population selection of the analysis.
  bool logScale = false;
  bool selectById = false;
  unsigned selectedId = 0;
  // Set by keepOnlySelected: loading keeps only the selected population.
  bool keepSelected = false;
  // The response the steps work on (from respVar, or by selectResponse).
  ResponseChoice current;
  // Set by setResponses: several responses, or every averaged one.
  bool manyResponses = false;
  bool allResponses = false;
  std::vector<ResponseChoice> responses;
  // With several responses: what loading kept, and each response's source.
  std::vector<ResponseSource> sources;
  std::vector<size_t> sourceOf;
  // After loading: `kept` becomes `sources`, every response gets its
  // source and, with every averaged response asked for, the responses are
  // listed: each instance of an averaged measure that every experiment
  // holds, by measure name and instance.
  void listResponses(const std::vector<ResponseSource>& kept);
  // Holds the samples of every experiment's `response`.
  BulkMemory sampleMemory;
  // Set by compEffects: the means it took, for compSquares.
  std::vector<double> effectMeans;
  // Set by summariseResponses.
  bool summaries = false;
  bool summaryScale = false;
  // With summaries: by source and instance, the sums compSquares takes over
  // every sample of every experiment in table order, made while loading,
  // and the number of experiments, from the first on, summed in them.
  struct SquareSums {
    double ssy = 0;     // of the squared samples
    double errTot = 0;  // of the squared differences from their mean
    uint32_t experiments = 0;
  };
  std::map<std::pair<size_t, uint32_t>, SquareSums> squareSums;
  // Adds experiment i's samples of source `source` to squareSums.
  void addSquareSums(
      uint32_t i, size_t source,
      const std::vector<std::pair<uint32_t, std::span<const double>>>&
          populations,
      const ResponseSamples& summary);
  // The source of the response selectResponse chose, and the one whose
  // samples it swapped into every experiment's `response` (none at first).
  size_t currentSource = 0;
  size_t swappedSource = ~size_t{0};
};

// Replaces `v` (of 2^m values) by its Walsh-Hadamard transform, in m 2^m
// steps: v[c] becomes the sum over x of (-1)^|c & x| v[x]. With v[x] the
// value where the factors of x are at their low level, v[c] is the sum of
// the values times the signs of column c.
void walshHadamard(std::vector<double>& v);

// Student t quantile of the analysis (two-sided level `cl`, `df` degrees of
// freedom).
double t_student(double cl, int df);

// Prints the usage text on standard output.
void printUsage();

// The whole tool: options, the seven steps, failures. Returns the exit status
// after the usage text or a usage error; once the steps have run, it ends the
// process with the status itself (exit()), without destroying the design.
int varantoMain(int argc, char** argv);

#endif  // VARANTO_ANALYSIS_VARANTO_H_
