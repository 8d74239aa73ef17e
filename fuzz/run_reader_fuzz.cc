// Feeds arbitrary bytes to the run reader and checks what it promises: it
// either reads records or fails with its own failure, and what it copies is
// exactly the bytes of the records it read (not those it passed over).
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"

namespace {

// A configuration naming a few small instances, so that the descriptor path
// of the reader is exercised too.
Configuration& descriptors() {
  static Configuration* c = [] {
    std::string path = fuzz_util::scratchDir() + "/measures.cfg";
    const std::string text =
        "s delay 0 out 0.9\ns delay 2 check 0.9 0.1\n"
        "d size 0 pmf out 0.9\nd size 1 q95 check 0.95 0.2\n";
    fuzz_util::writeBytes(path, reinterpret_cast<const uint8_t*>(text.data()),
                          text.size());
    auto* made = new Configuration;
    made->parse(path);
    return made;
  }();
  return *c;
}

// The read position, also after the reader met the end of the stream.
std::streamoff position(std::istream& is) {
  return is.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // Storing every histogram under any identifier would allocate a slot for
  // every identifier below it: the recover path stores histograms only through
  // the configuration's (small) instances.
  const bool recover = mode & 1;
  const bool onlyAvg = recover || (mode & 2);
  const bool copy = mode & 4;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  Configuration empty;
  Metrics metrics;
  Input input(recover ? empty : descriptors(), metrics);
  std::istringstream is(bytes);
  std::ostringstream os;
  std::string expected;  // the bytes of every record read, in order
  try {
    while (is) {
      const std::streamoff start = position(is);
      const size_t before = input.getRunIdentifiers().size();
      if (!input.readSingleRun(is, copy ? &os : nullptr, recover, onlyAvg,
                               "delay"))
        break;
      const std::streamoff end = position(is);
      if (start < 0 || end < start) std::abort();
      if (input.getRunIdentifiers().size() != before)
        expected += bytes.substr(static_cast<size_t>(start),
                                 static_cast<size_t>(end - start));
    }
  } catch (const Input&) {
    return 0;  // a cut or malformed record: the reader's own failure
  }
  if (copy && os.str() != expected) std::abort();
  return 0;
}
