#ifndef VARANTO_ANALYSIS_OUTPUTS_H_
#define VARANTO_ANALYSIS_OUTPUTS_H_

#include <string>

#include "analysis/results.h"
#include "analysis/varanto.h"

// The outputs beside the report that the command line asks for; an empty
// name asks for none.
struct OutputSettings {
  std::string jsonFile;
  std::string csvFile;
  std::string plotDir;
  std::string htmlFile;
  ResultSettings results;

  bool any() const {
    return !jsonFile.empty() || !csvFile.empty() || !plotDir.empty() ||
           !htmlFile.empty();
  }
};

// Writes every output asked for from `cfg`, on which the report has been
// printed. Each is tried even when an earlier one failed; every failure but
// the last is reported on standard error, and the last is raised as a
// DesignFailure once all were tried.
void writeOutputs(config& cfg, const OutputSettings& settings);

#endif  // VARANTO_ANALYSIS_OUTPUTS_H_
