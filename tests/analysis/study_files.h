#ifndef VARANTO_TESTS_ANALYSIS_STUDY_FILES_H_
#define VARANTO_TESTS_ANALYSIS_STUDY_FILES_H_

// The saved run data files of a reference study, for tests that load them
// as the tool does.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "measurement/run_record.h"
#include "tests/analysis/reference_analysis.h"
#include "tests/support/test_support.h"

namespace reference {

// Writes the design file `design` of `s` over the directory `dataDir`
// (created) and every experiment's file in it: run j reports sample j of the
// response variable under instance `id`, and twice it plus one under
// instance `id` + 1, after an unrelated averaged measure and before a
// histogram.
inline void writeStudyFiles(const Study& s, const std::string& design,
                            const std::string& dataDir, uint32_t id = 0) {
  mkdir(dataDir.c_str(), 0755);
  testing_support::writeFile(design, s.designFile(dataDir));
  for (const Experiment& e : s.experiments) {
    std::string bytes;
    for (size_t j = 0; j < e.samples.size(); ++j) {
      const double y = e.samples[j];
      RunRecordWriter(static_cast<uint32_t>(j + 1))
          .addAvg("drops", {{0, static_cast<double>(j)}})
          .addAvg(s.respVar, {{id + 1, 2 * y + 1}, {id, y}})
          .addDst("qlen", 0.5, 0.0, {{0, {0.25, 0.5, 0.25}}})
          .appendTo(bytes);
    }
    testing_support::writeFile(dataDir + "/" + e.file, bytes);
  }
}

}  // namespace reference

#endif  // VARANTO_TESTS_ANALYSIS_STUDY_FILES_H_
