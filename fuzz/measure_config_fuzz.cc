// Parses arbitrary text as a measure configuration file, then lists it.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Descriptor vectors hold a slot for every identifier up to the largest one
  // named, so identifiers in the millions are memory, not parsing; the bound
  // keeps the fuzzer on the reader.
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0, run = 0; i < text.size(); ++i) {
    run = (text[i] >= '0' && text[i] <= '9') ? run + 1 : 0;
    if (run > 5) return 0;
  }
  const std::string path = fuzz_util::scratchDir() + "/measures.cfg";
  fuzz_util::writeBytes(path, data, size);
  Configuration c;
  try {
    c.parse(path);
  } catch (const Configuration& failed) {
    if (failed.getFailure().empty()) std::abort();
  }
  std::ostringstream os;
  c.dump(os);
  return 0;
}
