// Writes arbitrary bytes as a saved run data file and loads it through the
// repair, checked against a separate walk over the record format. A sound
// file loads and stays as it was, with no ".old" copy; a damaged one keeps
// every original byte in ".old" and is rewritten with exactly the complete
// records before the damage, one per run identifier, and then loads
// without damage.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Loads `path` through the repair; a readable file must load or be repaired,
// never fail.
bool recover(const std::string& path) {
  Configuration c;
  Metrics m;
  Input in(c, m);
  try {
    return in.recoverData(path, true, "delay");
  } catch (const Object&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_util::scratchDir() + "/runs.sav";
  const std::string old = path + ".old";
  unlink(old.c_str());
  fuzz_util::writeBytes(path, data, size);
  const std::string original(reinterpret_cast<const char*>(data), size);
  const fuzz_util::RecordLayout layout = fuzz_util::layoutOf(original);

  const bool whole = recover(path);
  check(whole == !layout.damaged);
  if (whole) {
    check(access(old.c_str(), F_OK) != 0);
    check(fuzz_util::readBytes(path) == original);
    return 0;
  }
  check(fuzz_util::readBytes(old) == original);
  check(fuzz_util::readBytes(path) ==
        fuzz_util::firstOfEachRun(original, layout));
  check(recover(path));
  return 0;
}
