// What the Slurm executor costs, on a running cluster (tools/slurm-cluster
// start, then SLURM_CONF as it says):
//
//   slurm_bench LAUNCHER [TASKS [SLEEP_SECONDS [REPEATS]]]
//
// LAUNCHER is the varanto-runs executable. Each repeat runs TASKS
// replications of `true` (default 1024, more than the default MaxArraySize)
// and then 4 replications that sleep SLEEP_SECONDS (default 10), and prints
// for the first the wall time and the arrays submitted, and for the second
// the runner's own CPU use while it waits (its own and its squeue children's
// user + system time over the wall time). Min, median and max at the end.

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runs/slurm_executor.h"

namespace {

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u;
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void summary(const char* what, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%s: min %.3f, median %.3f, max %.3f %s\n", what, values.front(),
              values[values.size() / 2], values.back(), unit);
}

// Runs `reps`; returns the wall time in seconds. Fails on any outcome other
// than exit status 0.
double runAll(const std::vector<Replication>& reps,
              const SlurmOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<ReplicationOutcome> outcomes =
      runSlurmArrays(reps, options, -1);
  const double wall = seconds(std::chrono::steady_clock::now() - start);
  for (const ReplicationOutcome& o : outcomes) {
    if (o.kind != ReplicationOutcome::Kind::kExited || o.status != 0) {
      std::fprintf(stderr, "slurm_bench: a replication failed: %s\n",
                   o.detail.c_str());
      std::exit(1);
    }
  }
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr,
                 "usage: slurm_bench LAUNCHER [TASKS [SLEEP_SECONDS "
                 "[REPEATS]]]\n");
    return 2;
  }
  const size_t tasks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const std::string sleep = argc > 3 ? argv[3] : "10";
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;

  std::string folder =
      std::filesystem::temp_directory_path().string() + "/slurm-bench-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("slurm_bench: mkdtemp");
    return 1;
  }
  SlurmOptions options;
  options.spoolDir = folder + "/spool";
  options.maxParallel = 1000;
  options.launcher = argv[1];

  std::vector<Replication> quick;
  for (size_t i = 0; i < tasks; ++i) {
    quick.push_back({{"true"},
                     folder,
                     folder + "/out-" + std::to_string(i),
                     folder + "/err-" + std::to_string(i)});
  }
  std::vector<Replication> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back({{"sleep", sleep},
                    folder,
                    folder + "/slow-out",
                    folder + "/slow-err-" + std::to_string(i)});
  }

  std::vector<double> walls, cpu;
  try {
    for (int r = 0; r < repeats; ++r) {
      const double wall = runAll(quick, options);
      walls.push_back(wall);
      std::printf("%zu trivial replications: %.3f s (%.0f per second)\n", tasks,
                  wall, static_cast<double>(tasks) / wall);
      const double before = cpuSeconds();
      const double waited = runAll(slow, options);
      const double share = (cpuSeconds() - before) / waited * 100;
      cpu.push_back(share);
      std::printf(
          "waiting %.1f s for 4 sleeping replications: %.2f %% of a "
          "core\n",
          waited, share);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slurm_bench: %s\n", e.what());
    return 1;
  }
  summary("trivial replications, wall time", walls, "s");
  summary("runner CPU while waiting", cpu, "% of a core");
  std::filesystem::remove_all(folder);
  return 0;
}
