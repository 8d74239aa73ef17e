#ifndef VARANTO_ANALYSIS_VARANTO_H_
#define VARANTO_ANALYSIS_VARANTO_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "measurement/measure.h"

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

  uint32_t numPrFac = 0;
  std::string respVar;
  std::string saveDir;
  std::string* namePrFac = nullptr;
  savefile* save = nullptr;
  double sse = 0;
  double sst = 0;

 private:
  std::string getNextWord(std::istream& is, bool required);

  std::map<std::string, double> risp;
  std::map<std::string, double> squares;
  int32_t runs = 0;
};

// Student t quantile of the analysis (two-sided level `cl`, `df` degrees of
// freedom).
double t_student(double cl, int df);

// Prints the usage text on standard output.
void printUsage();

// The whole tool: options, the seven steps, failures. Returns the exit status.
int varantoMain(int argc, char** argv);

#endif  // VARANTO_ANALYSIS_VARANTO_H_
