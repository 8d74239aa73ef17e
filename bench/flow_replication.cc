// The replication of slurm_bench: sleeps, then prints one sample. It logs
// when it started and ended (seconds of the real-time clock) as one line
// appended to LOG, so that the benchmark can tell how busy the slots were.
//
//   flow_replication SEED MIN_MS MAX_MS LOG [LEVELS...]
//
// With MIN_MS = MAX_MS it sleeps that long. Else the time is heavy-tailed:
// Pareto with shape 1.2 from MIN_MS, cut at MAX_MS, drawn from the seed and
// the factor levels (0 or 1 each), so that every run of a study sleeps as
// long again.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A uniform number in (0, 1) from `key` (splitmix64).
double uniform(uint64_t key) {
  uint64_t z = key + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: flow_replication SEED MIN_MS MAX_MS LOG [LEVELS...]\n");
    return 2;
  }
  const long seed = std::atol(argv[1]);
  const double least = std::atof(argv[2]);
  const double most = std::atof(argv[3]);
  uint64_t experiment = 0;
  for (int i = 5; i < argc; ++i) experiment = experiment * 2 + (argv[i][0] == '1');
  const double start = now();
  double ms = least;
  if (most > least) {
    const double u = uniform(static_cast<uint64_t>(seed) * 1000003 + experiment);
    ms = std::min(most, least / std::pow(u, 1 / 1.2));
  }
  const long whole = static_cast<long>(ms);
  timespec t{whole / 1000, (whole % 1000) * 1000000L};
  nanosleep(&t, nullptr);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%.6f %.6f\n", start, now());
  const int log = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0 || write(log, line, static_cast<size_t>(n)) != n) {
    std::perror(argv[4]);
    return 1;
  }
  close(log);
  std::printf("resp 0 %.3f\n", 10 + ms / 1000 + static_cast<double>(experiment));
  return 0;
}
