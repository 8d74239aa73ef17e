// Parses arbitrary text as a measure configuration file and lists it. A
// failure must say why; a configuration that is read must list the same
// after it is printed in the file's syntax and read again.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string listing(Configuration& c) {
  std::ostringstream os;
  c.dump(os);
  return os.str();
}

std::string printed(Configuration& c) {
  std::ostringstream os;
  c.print(os);
  return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_util::scratchDir() + "/measures.cfg";
  fuzz_util::writeBytes(path, data, size);
  Configuration c;
  try {
    c.parse(path);
  } catch (const Configuration& failed) {
    check(!failed.getFailure().empty());
    return 0;
  }
  // Printed in the file's own syntax and read again, it is the same
  // configuration.
  const std::string listed = listing(c);
  const std::string again = printed(c);
  fuzz_util::writeBytes(path, reinterpret_cast<const uint8_t*>(again.data()),
                        again.size());
  Configuration d;
  try {
    d.parse(path);
  } catch (const Configuration&) {
    std::abort();
  }
  check(listing(d) == listed);
  check(printed(d) == again);
  return 0;
}
