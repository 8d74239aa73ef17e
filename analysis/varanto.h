#ifndef VARANTO_ANALYSIS_VARANTO_H_
#define VARANTO_ANALYSIS_VARANTO_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// One experiment of the design: its saved run data file, its loaded samples
// and its row of the sign table (column name -> +1 or -1).
class savefile {
 public:
  std::string saveFileName;
  Metrics data;
  std::map<std::string, int32_t> valPrFa;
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
  void loadData();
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
    std::map<std::string, int32_t> levels;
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
                        std::vector<Entry>& entries);
  void readEntry(std::istream& is, const std::vector<std::string>& names,
                 std::map<uint32_t, std::string>& combinations, Entry& entry);
  DesignFailure designError(unsigned line, const std::string& reason) const;

  // Number of factors of a column: 1 plus the "*" characters of its name.
  static uint32_t columnOrder(const std::string& name);
  // Completes `row` by the names of its columns alone: every column not the
  // identity is extended with each factor declared after its last one.
  void completeRowByNames(std::map<std::string, int32_t>& row) const;

  // The population of the response variable that the analysis uses in
  // experiment `i` (the first one, or the one of instance `id`). Raises a
  // DesignFailure when the experiment holds no such measure or population;
  // with `id_valid` and no population for `id`, prints which and lets the
  // measure's own failure through.
  Population& selectedPopulation(uint32_t i, bool id_valid, unsigned id);
  // Path of experiment `i`'s saved run data file, as loaded.
  std::string experimentPath(uint32_t i) const;
  // Experiment `i`'s samples and mean on the scale of the effects: as loaded
  // in the additive model, base-10 logarithms in the multiplicative one
  // (whose mean is the logarithm of the raw samples' mean). `valid` false
  // when the population is empty.
  double responseMean(Population& p, bool& valid) const;
  double responseSample(double y) const;
  // Adds sign x `m` to the effect of every column of `risp`, the sign being
  // the one `row` holds for the column (0, recorded in the row, when it
  // holds none).
  void addSigned(std::map<std::string, int32_t>& row, double m);

  std::map<std::string, double> risp;
  std::map<std::string, double> squares;
  int32_t runs = 0;

  // Set by parseConfigFile while it reads.
  std::string parsing;
  std::unique_ptr<WordReader> words;
  // Set by compEffects: the effects, squares and visual test data are on
  // the log10 scale.
  bool logScale = false;
  // Set by compEffects: the instance whose population is analysed, when one
  // was given.
  bool selectedById = false;
  unsigned selectedId = 0;
};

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
