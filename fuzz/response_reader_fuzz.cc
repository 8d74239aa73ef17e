// Writes arbitrary bytes as the one run data file of a design without
// factors and loads it as the analysis does, keeping only the response
// variable's samples, against the library's loading of the same file: both
// find it damaged or both whole, and when it is whole the response has the
// same populations in both, with the same samples bit for bit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/varanto.h"
#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const char* const kResponse = "delay";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz_util::scratchDir();
  const std::string path = dir + "/e.sav";
  const std::string design = dir + "/design.txt";
  unlink((path + ".old").c_str());
  fuzz_util::writeBytes(path, data, size);
  const std::string text = "savefile_dir " + dir + "\nresponse_var " +
                           kResponse + "\nnum_pr_factors 0 e.sav\n";
  fuzz_util::writeBytes(design, reinterpret_cast<const uint8_t*>(text.data()),
                        text.size());
  const fuzz_util::RecordLayout layout = fuzz_util::layoutOf(
      std::string(reinterpret_cast<const char*>(data), size));

  config cfg;
  cfg.parseConfigFile(design, "", "");
  try {
    cfg.loadData();
  } catch (const DesignFailure&) {
    check(layout.damaged);  // repaired, and said so
    return 0;
  }
  check(!layout.damaged);
  cfg.completeMatrix();

  Configuration configuration;
  Metrics library;
  Input input(configuration, library);
  try {
    check(input.recoverData(path, true, kResponse));
  } catch (const Object&) {
    std::abort();
  }
  const auto found = library.getAvgMeasures().find(kResponse);
  const ResponseSamples& kept = cfg.save[0].response;
  if (found == library.getAvgMeasures().end()) {
    check(kept.getNumInstances() == 0);
    return 0;
  }
  AvgMeasure& measure = found->second;
  check(kept.getNumInstances() == measure.getSize());
  measure.restartPopulation();
  for (size_t n = 0; n < measure.getSize(); ++n, measure.nextPopulation()) {
    const uint32_t id = measure.getPopulationId();
    check(kept.getInstance(n) == id);
    const Population::Samples& want = measure.getPopulation().getSamples();
    const std::span<const double> got = kept.getSamples(n);
    check(got.size() == want.size());
    check(want.empty() ||
          std::memcmp(got.data(), want.data(), want.size() * sizeof(double)) ==
              0);
  }
  return 0;
}
