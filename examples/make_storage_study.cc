// Writes the saved run data files of the example study (examples/storage):
// a storage server measured with two cache sizes, two disk counts and two
// I/O schedulers, six runs each. The simulation itself is replaced by a
// simple model of the response time plus noise; every run reports what a
// real simulation of such a server would: response times per request class,
// throughput, cache hit ratio, per-disk utilisation and a response-time
// histogram.
//
//   make_storage_study DIR     writes DIR/<experiment>.sav
//
// The output is the same on every machine: the noise comes from a fixed-seed
// generator and integer arithmetic, not from the standard library's
// distributions, whose values differ between implementations.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/run_record.h"

namespace {

constexpr int kRuns = 6;

// xorshift64*: a small generator whose sequence is fixed by its seed.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state(seed) {}

  // Uniform in [0, 1).
  double uniform() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<double>((state * 0x2545F4914F6CDD1DULL) >> 11) /
           9007199254740992.0;  // 2^53
  }

  // Approximately normal with mean 0 and standard deviation 1 (the sum of
  // twelve uniforms, less 6).
  double normal() {
    double sum = 0;
    for (int i = 0; i < 12; ++i) sum += uniform();
    return sum - 6;
  }

 private:
  uint64_t state;
};

struct Experiment {
  const char* file;
  bool largeCache;  // 8 GiB instead of 1 GiB of read cache
  bool manyDisks;   // 12 disks instead of 4
  bool deadline;    // deadline scheduler instead of FIFO
};

const Experiment kExperiments[] = {
    {"c1g_d4_fifo.sav", false, false, false},
    {"c1g_d4_deadline.sav", false, false, true},
    {"c1g_d12_fifo.sav", false, true, false},
    {"c1g_d12_deadline.sav", false, true, true},
    {"c8g_d4_fifo.sav", true, false, false},
    {"c8g_d4_deadline.sav", true, false, true},
    {"c8g_d12_fifo.sav", true, true, false},
    {"c8g_d12_deadline.sav", true, true, true},
};

// The bytes of the runs of one experiment.
std::string experimentRuns(const Experiment& e, uint64_t seed) {
  Noise noise(seed);
  const double hit = e.largeCache ? 0.82 : 0.55;
  const int disks = e.manyDisks ? 12 : 4;
  std::string bytes;
  for (uint32_t run = 1; run <= kRuns; ++run) {
    // Mean read and write response times in ms: reads are served by the
    // cache or a disk, writes always reach the disks.
    const double diskTime = (e.manyDisks ? 7.5 : 13.0) *
                            (e.deadline ? 0.9 : 1.0) *
                            (1 + 0.04 * noise.normal());
    const double read =
        (1 - hit) * diskTime + hit * 0.3 + 0.35 * noise.normal();
    const double write =
        diskTime * 1.1 + (e.deadline ? 0.8 : 0.0) + 0.5 * noise.normal();
    const double throughput =
        1000.0 * disks / diskTime * (1 + 0.3 * hit) + 40 * noise.normal();
    RunRecordWriter::Samples utilisation;
    for (int d = 0; d < disks; ++d) {
      utilisation.emplace_back(d, 0.9 - 0.02 * disks + 0.03 * noise.normal());
    }
    // Fraction of requests per 2 ms bin of response time, 0 to 20 ms.
    std::vector<double> histogram(10, 0.0);
    double left = 1.0;
    for (size_t b = 0; b + 1 < histogram.size(); ++b) {
      histogram[b] = left * (b == 0 ? hit : 0.35);
      left -= histogram[b];
    }
    histogram.back() = left;

    RunRecordWriter(run)
        .addAvg("resp_time", {{0, read}, {1, write}})
        .addAvg("throughput", {{0, throughput}})
        .addAvg("hit_ratio", {{0, hit + 0.01 * noise.normal()}})
        .addAvg("disk_util", utilisation)
        .addDst("resp_hist", 2.0, 0.0, {{0, histogram}})
        .appendTo(bytes);
  }
  return bytes;
}

bool writeWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_storage_study DIR\n");
    return 2;
  }
  uint64_t seed = 20240611;
  for (const Experiment& e : kExperiments) {
    const std::string path = std::string(argv[1]) + "/" + e.file;
    errno = 0;
    if (!writeWhole(path, experimentRuns(e, seed++))) {
      fprintf(stderr, "make_storage_study: %s: cannot write: %s\n",
              path.c_str(), errno != 0 ? strerror(errno) : "I/O error");
      return 1;
    }
  }
  return 0;
}
