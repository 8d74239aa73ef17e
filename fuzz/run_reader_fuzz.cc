// Feeds arbitrary bytes to the run reader, with and without a copy stream,
// and checks it against a separate walk over the record format: it reads
// every complete record (passing over those of a run identifier already
// read), stops cleanly within a run identifier and fails exactly at a
// damaged record; what it copies is the bytes of the records it read, then
// the whole fields of the failed one; with `recover` it stores every
// averaged sample of the records it read.
//
// The first input byte chooses the mode: bit 0 `recover`, bit 1 `onlyAvg`,
// bit 2 a copy stream.
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"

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

uint64_t storedAvgSamples(Metrics& metrics) {
  uint64_t n = 0;
  for (auto& [name, measure] : metrics.getAvgMeasures()) {
    measure.restartPopulation();
    for (unsigned i = measure.getSize(); i > 0; --i) {
      n += measure.getPopulation().getSize();
      measure.nextPopulation();
    }
  }
  return n;
}

// The run identifier of the record at `offset` (which has one).
uint32_t runAt(const std::string& bytes, size_t offset) {
  return offset + 4 <= bytes.size() ? getU32(bytes.data() + offset) : 0;
}

void check(bool condition) {
  if (!condition) std::abort();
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
  const fuzz_util::RecordLayout layout = fuzz_util::layoutOf(bytes);

  Configuration empty;
  Metrics metrics;
  Input input(recover ? empty : descriptors(), metrics);
  std::istringstream is(bytes);
  std::ostringstream os;
  std::set<uint32_t> runs;
  uint64_t samples = 0;
  size_t calls = 0;
  bool failed = false;
  try {
    while (input.readSingleRun(is, copy ? &os : nullptr, recover, onlyAvg,
                               "delay")) {
      check(calls < layout.records.size());
      const fuzz_util::RecordLayout::Record& r = layout.records[calls++];
      if (runs.insert(r.run).second) samples += r.avgSamples;
      check(input.getRunIdentifiers() == runs);
    }
  } catch (const Input&) {
    failed = true;
  }
  check(calls == layout.records.size());
  check(failed == layout.damaged);

  const std::string kept = fuzz_util::firstOfEachRun(bytes, layout);
  if (copy) {
    const std::string copied = os.str();
    check(copied.compare(0, kept.size(), kept) == 0);
    const std::string rest = copied.substr(kept.size());
    // A failed record of a new run is copied up to its last whole field; one
    // of a run already read is passed over, copying nothing.
    check(bytes.compare(layout.end, rest.size(), rest) == 0);
    if (!failed || runs.count(runAt(bytes, layout.end)) != 0) {
      check(rest.empty());
    }
  }
  if (recover && !failed) check(storedAvgSamples(metrics) == samples);
  return 0;
}
