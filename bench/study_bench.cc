// Times the study runner's own overhead (varanto-runs study).
//
//   study_bench [-n N] VARANTO_RUNS TRIVIAL_REPLICATION DIR
//
// 1. Throughput: a study of 2^6 experiments x 20 runs of a replication that
//    prints one line, with -j 2, N times (default 5), each in a fresh folder
//    under DIR: replications per second, min, median and max (target: at
//    least 500). Beside it the floor: the same 1280 replications started
//    two at a time by fork, exec and wait alone, which no runner can beat on
//    this machine.
// 2. Idle cost: a study of 2^2 experiments x 4 runs of a replication that
//    sleeps 1 s, with -j 2: the CPU time (getrusage, RUSAGE_CHILDREN) of the
//    runner and its replications, less that of the same 16 replications run
//    without the runner, against the wall time (target: under 1 % of a
//    core).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double childrenCpu() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

void writeStudy(const std::string& dir, unsigned k, unsigned runs,
                const std::string& replication, const std::string& sleepMs) {
  if (mkdir(dir.c_str(), 0755) != 0) {
    std::perror(dir.c_str());
    std::exit(1);
  }
  std::ofstream(dir + "/measures.conf")
      << "s resp 0 check 0.9 0.0000001\nminruns " << runs << "\nmaxruns "
      << runs << "\n";
  std::ofstream s(dir + "/s.study");
  s << "directory runs\nresponse_var resp\nmeasures measures.conf\n";
  for (unsigned f = 0; f < k; ++f) s << "factor f" << f << " 0 1\n";
  s << "command " << replication << " {seed} " << sleepMs;
  for (unsigned f = 0; f < k; ++f) s << " {f" << f << "}";
  s << "\n";
}

// Runs the study in `dir`; its wall time in seconds.
double runStudy(const std::string& runs, const std::string& dir) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout)) {
      _exit(127);
    }
    execl(runs.c_str(), runs.c_str(), "study", "-q", "-j", "2", "s.study",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "study_bench: the study in %s failed\n", dir.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

// Runs `count` replications, `parallel` at a time, by fork, exec and wait
// alone; their wall time in seconds.
double runBare(const std::string& replication, unsigned count,
               unsigned parallel, const char* sleepMs) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  unsigned started = 0;
  unsigned running = 0;
  while (started < count || running > 0) {
    while (running < parallel && started < count) {
      const std::string seed = std::to_string(++started);
      if (fork() == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
        execl(replication.c_str(), replication.c_str(), seed.c_str(), sleepMs,
              "0", static_cast<char*>(nullptr));
        _exit(127);
      }
      ++running;
    }
    int status;
    if (wait(&status) > 0) --running;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = 5;
  int arg = 1;
  if (argc > 2 && std::string(argv[1]) == "-n") {
    n = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg != 3 || n < 1) {
    std::fprintf(stderr,
                 "usage: study_bench [-n N] VARANTO_RUNS TRIVIAL_REPLICATION "
                 "DIR\n");
    return 2;
  }
  mkdir(argv[arg + 2], 0755);
  // The study runs in a folder of its own: every path absolute.
  std::string paths[3];
  for (int i = 0; i < 3; ++i) {
    char* real = realpath(argv[arg + i], nullptr);
    if (real == nullptr) {
      std::perror(argv[arg + i]);
      return 1;
    }
    paths[i] = real;
    std::free(real);
  }
  const std::string& runs = paths[0];
  const std::string& replication = paths[1];
  const std::string& dir = paths[2];

  const unsigned kThroughputRuns = 64 * 20;
  std::vector<double> rates;
  for (int i = 0; i < n; ++i) {
    const std::string d = dir + "/throughput-" + std::to_string(getpid()) +
                          "-" + std::to_string(i);
    writeStudy(d, 6, 20, replication, "0");
    rates.push_back(kThroughputRuns / runStudy(runs, d));
  }
  std::vector<double> floors;
  for (int i = 0; i < n; ++i) {
    floors.push_back(kThroughputRuns /
                     runBare(replication, kThroughputRuns, 2, "0"));
  }
  std::sort(rates.begin(), rates.end());
  std::sort(floors.begin(), floors.end());
  std::printf(
      "throughput, 2^6 x 20 one-line replications, -j 2: min %.0f, median "
      "%.0f, max %.0f replications/s (target >= 500)\n"
      "  floor, the same replications by fork, exec and wait alone: min %.0f, "
      "median %.0f, max %.0f replications/s\n",
      rates.front(), rates[rates.size() / 2], rates.back(), floors.front(),
      floors[floors.size() / 2], floors.back());

  const std::string d = dir + "/idle-" + std::to_string(getpid());
  writeStudy(d, 2, 4, replication, "1000");
  double cpu = childrenCpu();
  const double wall = runStudy(runs, d);
  cpu = childrenCpu() - cpu;
  double bare = childrenCpu();
  runBare(replication, 16, 2, "1000");
  bare = childrenCpu() - bare;
  std::printf(
      "idle cost, 2^2 x 4 replications of 1 s, -j 2: %.3f s CPU in %.2f s, "
      "%.3f s of it the replications': the runner %.2f %% of a core (target "
      "< 1 %%)\n",
      cpu, wall, bare, 100 * (cpu - bare) / wall);
  return 0;
}
