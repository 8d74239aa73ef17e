// The analysis steps that grow with 2^k (columns) and 2^k r (samples):
// completion of the sign table, effects and sums of squares, and the visual
// test files, at k = 8, 10 and 12; and the formatting of the numbers in
// those files, by to_chars and by appendGeneral6. The design is read from a
// generated design file and loaded from run data files holding only the
// response variable, written into a directory under /tmp and removed
// afterwards.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/number_text.h"
#include "analysis/varanto.h"
#include "bench/study.h"
#include "measurement/object.h"
#include "measurement/run_record.h"

namespace {

constexpr uint32_t kRuns = 100;

// A design whose sign table is complete and whose effects are computed.
struct Study {
  config cfg;
};

// Writes `text` to `path` or throws.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::unique_ptr<Study> makeStudy(uint32_t k) {
  StudyShape shape;
  shape.k = k;
  shape.runs = kRuns;

  char dir[] = "/tmp/varanto_analysis_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    throw std::runtime_error("cannot make a directory in /tmp");
  }
  auto study = std::make_unique<Study>();
  config& cfg = study->cfg;
  try {
    StudyRng rng(shape.seed);
    for (uint32_t s = 0; s < shape.experiments(); ++s) {
      const double mean = meanResponse(shape, s);
      std::string bytes;
      for (uint32_t run = 0; run < kRuns; ++run) {
        RunRecordWriter(run)
            .addAvg(responseName(),
                    {{0, mean + kNoise * (rng.uniform() - 0.5)}})
            .appendTo(bytes);
      }
      writeText(std::string(dir) + "/" + saveFileName(shape, s), bytes);
    }
    writeText(std::string(dir) + "/design.txt", designText(shape, dir));
    cfg.parseConfigFile(std::string(dir) + "/design.txt", "", "");
    cfg.loadData();
  } catch (...) {
    std::filesystem::remove_all(dir);
    throw;
  }
  std::filesystem::remove_all(dir);
  cfg.completeMatrix();
  cfg.compEffects(false, false, 0);
  cfg.compSquares(false, 0);
  return study;
}

// One study per k, made on first use and kept: the k = 12 one takes long to
// build and is shared by the three steps.
Study* getStudy(benchmark::State& state) {
  static std::map<uint32_t, std::unique_ptr<Study>> studies;
  const auto k = static_cast<uint32_t>(state.range(0));
  auto it = studies.find(k);
  if (it == studies.end()) {
    try {
      it = studies.emplace(k, makeStudy(k)).first;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return nullptr;
    } catch (const Object& o) {
      const std::string what = "instance #" + std::to_string(o.getId()) +
                               " of class " + o.getName() + " failed";
      state.SkipWithError(what.c_str());
      return nullptr;
    }
  }
  return it->second.get();
}

void setColumns(benchmark::State& state, const Study& study) {
  state.counters["columns"] = static_cast<double>(study.cfg.getNumColumns());
}

void completeMatrix(benchmark::State& state) {
  Study* study = getStudy(state);
  if (study == nullptr) return;
  for (auto _ : state) study->cfg.completeMatrix();
  setColumns(state, *study);
}

void compEffects(benchmark::State& state) {
  Study* study = getStudy(state);
  if (study == nullptr) return;
  for (auto _ : state) study->cfg.compEffects(false, false, 0);
  setColumns(state, *study);
}

void compSquares(benchmark::State& state) {
  Study* study = getStudy(state);
  if (study == nullptr) return;
  for (auto _ : state) study->cfg.compSquares(false, 0);
  setColumns(state, *study);
}

// The two visual test files (r lines per experiment each), written into a
// directory of their own under /tmp and removed afterwards.
void saveVerifyData(benchmark::State& state) {
  Study* study = getStudy(state);
  if (study == nullptr) return;
  char dir[] = "/tmp/varanto_analysis_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("cannot make a directory in /tmp");
    return;
  }
  const std::string residuals = std::string(dir) + "/response.dat";
  const std::string quantiles = std::string(dir) + "/quantile.dat";
  try {
    for (auto _ : state) {
      study->cfg.saveVerifyData(residuals, quantiles, false, 0);
    }
  } catch (const DesignFailure& f) {
    state.SkipWithError(f.what());
  }
  ::unlink(residuals.c_str());
  ::unlink(quantiles.c_str());
  ::rmdir(dir);
  setColumns(state, *study);
}

// With --benchmark_repetitions the spread shows as min and max beside
// Google Benchmark's mean, median and deviation.
void addSpread(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
  b->ComputeStatistics("max", [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  });
}

// k = 8, 10, 12.
void steps(benchmark::internal::Benchmark* b) {
  b->ArgName("k")->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);
  addSpread(b);
}

// The residuals of the k = 10, r = 100 study, 102,400 numbers: each sample
// of an experiment less the mean of its samples.
const std::vector<double>& residuals() {
  static const std::vector<double> values = [] {
    StudyShape shape;
    StudyRng rng(shape.seed);
    std::vector<double> all;
    std::vector<double> samples(shape.runs);
    for (uint32_t s = 0; s < shape.experiments(); ++s) {
      double sum = 0;
      for (double& y : samples) {
        y = meanResponse(shape, s) + kNoise * (rng.uniform() - 0.5);
        sum += y;
      }
      const double mean = sum / shape.runs;
      for (double y : samples) all.push_back(y - mean);
    }
    return all;
  }();
  return values;
}

// Formats every residual with `append` into one buffer, as the residual
// file does; the counter is the time per number.
void formatResiduals(benchmark::State& state, char* (*append)(char*, double)) {
  const std::vector<double>& values = residuals();
  std::vector<char> text(values.size() * kGeneral6Max);
  for (auto _ : state) {
    char* at = text.data();
    for (double v : values) at = append(at, v);
    benchmark::DoNotOptimize(at);
    benchmark::ClobberMemory();
  }
  state.counters["per_number"] =
      benchmark::Counter(static_cast<double>(values.size()),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

char* appendByToChars(char* at, double v) {
  return std::to_chars(at, at + kGeneral6Max, v, std::chars_format::general, 6)
      .ptr;
}

void formatToChars(benchmark::State& state) {
  formatResiduals(state, appendByToChars);
}

void formatGeneral6(benchmark::State& state) {
  formatResiduals(state, appendGeneral6);
}

void formats(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond);
  addSpread(b);
}

BENCHMARK(completeMatrix)->Apply(steps);
BENCHMARK(compEffects)->Apply(steps);
BENCHMARK(compSquares)->Apply(steps);
BENCHMARK(saveVerifyData)->Apply(steps);
BENCHMARK(formatToChars)->Apply(formats);
BENCHMARK(formatGeneral6)->Apply(formats);

}  // namespace
