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

// The name of an output of one of several responses (`label` as
// ResponseChoice::label() gives it): for a file, `path` with "-" and the label
// before its extension ("response.dat" -> "response-resp_time-1.dat"); for
// a directory, the folder of that name inside `path` ("figures" ->
// "figures/resp_time-1"). In the label, ':' becomes '-', and '/', white
// space and control characters '_'. The file "-", standard output, stays
// "-".
std::string responseOutputName(const std::string& path,
                               const std::string& label, bool directory);

// Writes every output asked for from `cfg`, on which the report has been
// printed. Each is tried even when an earlier one failed; every failure but
// the last is reported on standard error, and the last is raised as a
// DesignFailure once all were tried.
void writeOutputs(config& cfg, const OutputSettings& settings);

// The JSON documents of several responses, one after the other, as the
// elements of the array "responses" of one document.
class ManyResponsesJson {
 public:
  // Adds the document of the response `cfg` has analysed last.
  void add(config& cfg, const ResultSettings& settings);
  // The whole document.
  std::string text() const;

 private:
  std::string elements;
};

#endif  // VARANTO_ANALYSIS_OUTPUTS_H_
