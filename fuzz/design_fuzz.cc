// Parses arbitrary text as a design file and completes its sign table.
#include <cstdlib>
#include <string>

#include "analysis/varanto.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_util::scratchDir() + "/design.txt";
  fuzz_util::writeBytes(path, data, size);
  config cfg;
  try {
    cfg.parseConfigFile(path, size % 2 ? "" : "thr", "");
    cfg.completeMatrix();
  } catch (const DesignFailure& f) {
    if (std::string(f.what()).empty()) std::abort();
  }
  return 0;
}
