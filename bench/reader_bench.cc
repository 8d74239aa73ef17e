// The run reader alone, from memory: one iteration reads one experiment's
// file (the reference study's runs, entries and instances) into a fresh
// Metrics, record by record (readSingleRun, as the run collection reads) or
// all at once (readAllRuns, as the analysis loads each experiment).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench/study.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"

namespace {

// Reads a string in place, seekable, without copying it.
class MemoryInBuf : public std::streambuf {
 public:
  explicit MemoryInBuf(const std::string& bytes) {
    char* b = const_cast<char*>(bytes.data());
    setg(b, b, b + bytes.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = dir == std::ios_base::beg   ? 0
                    : dir == std::ios_base::cur ? gptr() - eback()
                                                : egptr() - eback();
    off_type to = base + off;
    if (to < 0 || to > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + to, egptr());
    return pos_type(to);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// Takes a copy of what is written into a buffer as large as the input, the
// cost of a file stream's buffer without the system calls.
class MemoryOutBuf : public std::streambuf {
 public:
  explicit MemoryOutBuf(size_t size) : space(size) {
    setp(space.data(), space.data() + space.size());
  }
  size_t written() const { return static_cast<size_t>(pptr() - pbase()); }

 private:
  std::vector<char> space;
};

struct Experiment {
  std::string bytes;
  int64_t samples = 0;  // averaged samples and histogram values
  int64_t records = 0;
};

Experiment makeExperiment(bool histograms) {
  StudyShape shape;
  if (!histograms) shape.dstMeasures = 0;
  Experiment e;
  appendExperiment(e.bytes, shape, 0);
  e.records = shape.runs;
  e.samples = int64_t{shape.runs} *
              (int64_t{shape.avgMeasures} * shape.avgInstances +
               int64_t{shape.dstMeasures} * shape.dstInstances * shape.bins);
  return e;
}

// Bytes, samples and records per second of the iterations run on `e`.
void setRates(benchmark::State& state, const Experiment& e) {
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(e.bytes.size()));
  state.counters["samples"] =
      benchmark::Counter(static_cast<double>(state.iterations() * e.samples),
                         benchmark::Counter::kIsRate);
  state.counters["records"] =
      benchmark::Counter(static_cast<double>(state.iterations() * e.records),
                         benchmark::Counter::kIsRate);
}

// Arguments: whether the records are read all at once (readAllRuns, which
// has no copy stream) rather than one per call (readSingleRun), whether
// they hold histograms, whether every byte is copied to a second stream,
// and onlyAvg.
void readExperiment(benchmark::State& state) {
  const bool all = state.range(0) != 0;
  const bool histograms = state.range(1) != 0;
  const bool copy = state.range(2) != 0;
  const bool onlyAvg = state.range(3) != 0;
  const Experiment e = makeExperiment(histograms);
  Configuration configuration;
  const std::string response = responseName();

  for (auto _ : state) {
    auto metrics = std::make_unique<Metrics>();
    auto input = std::make_unique<Input>(configuration, *metrics);
    MemoryInBuf in(e.bytes);
    std::istream is(&in);
    MemoryOutBuf out(copy ? e.bytes.size() : 0);
    std::ostream os(&out);
    int64_t records = 0;
    if (all) {
      input->readAllRuns(is, onlyAvg);
      records = static_cast<int64_t>(input->getRunIdentifiers().size());
    } else {
      while (input->readSingleRun(is, copy ? &os : nullptr, true, onlyAvg,
                                  response.c_str()))
        ++records;
    }
    if (records != e.records || (copy && out.written() != e.bytes.size())) {
      state.SkipWithError("the reader did not read every record");
      break;
    }
    // The analysis never tears its store down; neither is that timed here.
    state.PauseTiming();
    input.reset();
    metrics.reset();
    state.ResumeTiming();
  }
  setRates(state, e);
}

BENCHMARK(readExperiment)
    ->ArgNames({"all", "histograms", "copy", "onlyAvg"})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 1, 1})
    ->Args({0, 1, 0, 1})
    ->Args({0, 1, 1, 1})
    ->Args({0, 1, 0, 0})
    ->Args({1, 0, 0, 1})
    ->Args({1, 1, 0, 1})
    ->Args({1, 1, 0, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The store of every iteration is freed: keep the memory in the process,
  // so that the next iteration reuses it. Fresh pages from the kernel would
  // time page faults, which varanto pays once per study (bench/run_bench
  // measures those), not the reader.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 25);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
