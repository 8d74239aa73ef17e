#include "analysis/outputs.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "analysis/html.h"
#include "analysis/plots.h"

void writeOutputs(config& cfg, const OutputSettings& settings) {
  if (!settings.any()) return;
  const Results results = computeResults(cfg, settings.results);
  std::optional<OutputFailure> last;
  auto note = [&last](bool written, const OutputFailure& failure) {
    if (written) return;
    if (last) {
      fprintf(stderr, "varanto: %s: %s\n", last->cause.c_str(),
              strerror(last->err));
    }
    last = failure;
  };
  OutputFailure failure;
  if (!settings.jsonFile.empty()) {
    note(writeTextFile(settings.jsonFile, "JSON file", jsonText(results),
                       failure),
         failure);
  }
  if (!settings.csvFile.empty()) {
    note(writeTextFile(settings.csvFile, "CSV file", csvText(results), failure),
         failure);
  }
  bool drawn = false;
  if (!settings.plotDir.empty()) {
    drawn = writePlots(results, settings.plotDir, failure);
    note(drawn, failure);
  }
  if (!settings.htmlFile.empty()) {
    // The page takes the figures just drawn, or draws its own.
    note(writeHtml(results, settings.htmlFile, drawn ? settings.plotDir : "",
                   failure),
         failure);
  }
  if (last) throw DesignFailure(last->cause, last->err);
}
