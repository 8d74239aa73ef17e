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

class ManyResponsesJson;

// Writes every output asked for from `cfg`, on which the report has been
// printed, and adds its document to `many` when given. Each is tried even
// when an earlier one failed; every failure but the last is reported on
// standard error, and the last is raised as a DesignFailure once all were
// tried.
void writeOutputs(config& cfg, const OutputSettings& settings,
                  ManyResponsesJson* many = nullptr);

// The JSON documents of several responses, one after the other, as the
// elements of the array "responses" of one document, written to its file
// as each is added: only one response's results are held at a time.
class ManyResponsesJson {
 public:
  // Opens `path`; a failure is kept for finish().
  explicit ManyResponsesJson(const std::string& path);
  // Adds the document of `results`.
  void add(const Results& results);
  // Ends the document; false, with `failure` set, when the file could not
  // be opened or written whole.
  bool finish(OutputFailure& failure);

 private:
  StreamedOutput file;
  std::string text;  // what is not written yet
  size_t count = 0;
};

#endif  // VARANTO_ANALYSIS_OUTPUTS_H_
