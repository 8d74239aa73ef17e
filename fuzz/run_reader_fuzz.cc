// Feeds arbitrary bytes to the run reader, with and without a copy stream,
// and checks it against a separate walk over the record format: it reads
// every complete record (passing over those of a run identifier already
// read), stops cleanly within a run identifier and fails exactly at a
// damaged record; what it copies is the bytes of the records it read, then
// the whole fields of the failed one; with `recover` it stores every
// averaged sample of the records it read.
//
// The same bytes also go through readAllRuns, the reader that decodes a
// whole stream from blocks read ahead and carries measures and populations
// over from one record to the next, and through readSingleRun record by
// record storing every sample: both must accept the same runs, fail or end
// alike with the same failure, and leave the same samples, bit for bit.
//
// The first input byte chooses the mode: bit 0 `recover`, bit 1 `onlyAvg`,
// bit 2 a copy stream. Bit 1 also leaves histograms out of the comparison of
// the two readers; bits 3 to 6, when not all 0, have readAllRuns read its
// stream in pieces of 2^(value - 1) bytes at most, as from a pipe, so that
// fields and entries straddle the end of what it has read ahead.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <streambuf>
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

void put(std::string& out, const void* p, size_t n) {
  out.append(static_cast<const char*>(p), n);
}
void putU64(std::string& out, uint64_t v) { put(out, &v, sizeof v); }
void putSamples(std::string& out, const Population& p) {
  const Population::Samples& s = p.getSamples();
  putU64(out, s.size());
  put(out, s.data(), s.size() * sizeof(sample_t));
}

// Everything the container holds, byte for byte: measure names, instance
// identifiers, bins, flags, bounds and every sample.
std::string contents(Metrics& metrics) {
  std::string out;
  putU64(out, metrics.getAvgMeasures().size());
  for (auto& [name, measure] : metrics.getAvgMeasures()) {
    putU64(out, name.size());
    out += name;
    putU64(out, measure.getSize());
    measure.restartPopulation();
    for (unsigned i = measure.getSize(); i > 0; --i) {
      putU64(out, measure.getPopulationId());
      putSamples(out, measure.getPopulation());
      measure.nextPopulation();
    }
  }
  putU64(out, metrics.getDstMeasures().size());
  for (auto& [name, measure] : metrics.getDstMeasures()) {
    putU64(out, name.size());
    out += name;
    const sample_t bounds[] = {measure.getBinSize(), measure.getDistLower()};
    put(out, bounds, sizeof bounds);
    putU64(out, measure.getBinSizeSet() * 2 + measure.getDistLowerSet());
    putU64(out, measure.getSize());
    for (unsigned id : measure.getInstanceIds()) {
      putU64(out, id);
      putU64(out, measure.getSize(id));
      for (unsigned bin = 0; bin < measure.getSize(id); ++bin) {
        const bool valid = measure.getValid(id, bin);
        putU64(out, valid);
        if (!valid) continue;
        putSamples(out, measure.getPopulation(id, bin));
        putSamples(out, measure.getPopulationCDF(id, bin));
      }
    }
  }
  return out;
}

// A stream buffer over bytes that hands out at most `piece` bytes a read.
class PieceBuf : public std::streambuf {
 public:
  PieceBuf(const std::string& bytes, size_t most) : piece(most) {
    char* p = const_cast<char*>(bytes.data());
    setg(p, p, p + bytes.size());
  }

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    n = std::min({n, egptr() - gptr(), static_cast<std::streamsize>(piece)});
    std::memcpy(s, gptr(), static_cast<size_t>(n));
    setg(eback(), gptr() + n, egptr());
    return n;
  }

 private:
  size_t piece;
};

// What one of the two readers did with the bytes.
struct Outcome {
  bool failed = false;
  std::string failure;
  int err = 0;
  std::set<uint32_t> runs;
  std::string stored;
};

// What `read` does with `bytes`, read through `buffer`, with a new Input
// that stores every sample.
template <typename Read>
Outcome outcomeOf(std::streambuf& buffer, Read read) {
  Configuration empty;
  Metrics metrics;
  Input input(empty, metrics);
  std::istream is(&buffer);
  bool failed = false;
  try {
    read(input, is);
  } catch (const Input& e) {
    check(e.getId() == input.getId());
    failed = true;
  }
  return {failed, input.getFailure(), input.getFailureErrno(),
          input.getRunIdentifiers(), contents(metrics)};
}

// `piece`: the most bytes that readAllRuns gets a read; 0 for no limit.
void checkReadersAgree(const std::string& bytes,
                       const fuzz_util::RecordLayout& layout, bool onlyAvg,
                       size_t piece) {
  PieceBuf pieces(bytes, piece != 0 ? piece : bytes.size() + 1);
  const Outcome all = outcomeOf(pieces, [&](Input& input, std::istream& is) {
    input.readAllRuns(is, onlyAvg);
    check(is.eof());
  });
  std::stringbuf whole(bytes, std::ios::in);
  const Outcome one = outcomeOf(whole, [&](Input& input, std::istream& is) {
    while (input.readSingleRun(is, nullptr, true, onlyAvg, nullptr)) {
    }
  });
  check(all.failed == layout.damaged);
  check(all.failed == one.failed);
  check(all.failure == one.failure);
  check(all.err == one.err);
  check(all.runs == one.runs);
  check(all.stored == one.stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool recover = mode & 1;
  const bool onlyAvg = mode & 2;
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

  const unsigned pieceBits = (mode >> 3) & 15;
  checkReadersAgree(bytes, layout, onlyAvg,
                    pieceBits == 0 ? 0 : size_t{1} << (pieceBits - 1));
  return 0;
}
