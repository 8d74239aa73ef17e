// Writes arbitrary bytes as a saved run data file and loads it through the
// repair. Whatever the bytes, the repair must keep every original byte in the
// ".old" copy and leave a file that loads without damage.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_util::scratchDir() + "/runs.sav";
  const std::string old = path + ".old";
  unlink(old.c_str());
  fuzz_util::writeBytes(path, data, size);
  const std::string original(reinterpret_cast<const char*>(data), size);

  bool whole;
  try {
    Configuration c;
    Metrics m;
    Input in(c, m);
    whole = in.recoverData(path, true, "delay");
  } catch (const Object&) {
    std::abort();  // a readable file must load or be repaired, never fail
  }
  if (whole) {
    if (access(old.c_str(), F_OK) == 0) std::abort();
    if (fuzz_util::readBytes(path) != original) std::abort();
    return 0;
  }
  if (fuzz_util::readBytes(old) != original) std::abort();
  const std::string repaired = fuzz_util::readBytes(path);
  if (repaired.size() >= original.size()) std::abort();
  try {
    Configuration c;
    Metrics m;
    Input in(c, m);
    if (!in.recoverData(path, true, "delay")) std::abort();
  } catch (const Object&) {
    std::abort();
  }
  return 0;
}
