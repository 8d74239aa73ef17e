// Reads arbitrary text as the output of a replication. A malformed line must
// be refused with its number; text that is accepted must make exactly one
// sound run record, which the walk of fuzz_util (written apart from the
// library's reader) and the reader both read whole, holding one averaged
// sample per averaged line.
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "runs/replication_output.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Lines of three words that are not comments: the averaged samples.
uint64_t averagedLines(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    int count = 0;
    bool comment = false;
    while (words >> w) {
      if (count == 0 && w[0] == '#') comment = true;
      ++count;
    }
    if (!comment && count == 3) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::string record;
  try {
    record = recordFromText(in, 7);
  } catch (const OutputError& e) {
    check(std::string(e.what()).compare(0, 5, "line ") == 0);
    return 0;
  }
  const fuzz_util::RecordLayout layout = fuzz_util::layoutOf(record);
  check(!layout.damaged && layout.records.size() == 1 &&
        layout.end == record.size() && layout.records[0].run == 7);
  // A vertical tab or form feed splits words here as in the reader; the
  // stream's own word split agrees on the rest.
  if (text.find_first_of("\v\f") == std::string::npos) {
    check(layout.records[0].avgSamples == averagedLines(text));
  }
  try {
    checkRecord(record, 7, "\x01no such name");
    std::abort();  // no such measure
  } catch (const OutputError& e) {
    check(std::string(e.what()).find("no sample of the response") !=
          std::string::npos);
  }
  return 0;
}
