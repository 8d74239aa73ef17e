// A replication program for the study runner's tests: a tiny simulation
// whose response is a known function of its two factors plus noise that
// depends on the seed alone, and which misbehaves on request.
//
//   toy_replication --a A --b B --seed N [options]
//
//   --noise X               the noise amplitude (default 0: equal runs)
//   --scale X               the noise times 1 + X A: the effect of a moves
//                           with the common noise
//   --more V                a further factor's level (0 or 1), any number of
//                           times: the n-th adds (n + 3) V to the response
//   --out PATH              deliver a run record to PATH instead of text
//   --fail-once DIR         fail the first time for this (A, B, N): exit 3
//   --fail N:A:B            always fail for this replication (may be
//                           given for several)
//   --hang N:A:B:P          for this replication: write the pid of a child
//                           left sleeping in the process group to P, then
//                           sleep 60 s
//   --stubborn N:A:B:F      for this replication, while the file F exists:
//                           ignore SIGTERM, leave a child that ignores it
//                           too in the process group, append "PID CHILD"
//                           to F, then sleep 60 s
//   --stubborn-child N:A:B:F  the same, but only the child ignores SIGTERM
//   --steady A:B            no noise in the experiment (A, B): equal runs
//   --die N:A:B:SIG         print the whole output, then die by signal SIG
//   --malformed N:A:B       print a malformed line for this replication
//   --no-response N:A:B     print no sample of the response
//   --kill-runner N:A:B:M   SIGKILL the parent (the runner) once: when
//                           the marker file M does not exist yet
//   --interrupt N:A:B:P     once (when the file P does not exist yet):
//                           write the pid of a child left sleeping in the
//                           process group to P, send SIGINT to the parent,
//                           then sleep
//   --hold A:B:F            when the file F exists as it starts, the
//                           replication of (A, B) with a seed above 1 says
//                           "toy: holding" on standard error and sleeps
//                           for a minute before it goes on
//
// Text output: "resp 0 VALUE", "seed 0 N", a histogram "lat 0 0.5 0 ...".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "measurement/run_record.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  long a = 0;
  long b = 0;
  long seed = -1;
  double noise = 0;
  double scale = 0;
  std::string out;
  std::string failOnce;
  std::vector<std::string> fails;
  std::string hang;
  std::string steady;
  std::string die;
  std::string malformed;
  std::string noResponse;
  std::string killRunner;
  std::string interrupt;
  std::string hold;
  std::string stubborn;
  std::string stubbornChild;
  double more = 0;
  int mores = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    const char* v = argv[i + 1];
    if (o == "--a") a = std::atol(v);
    else if (o == "--b") b = std::atol(v);
    else if (o == "--seed") seed = std::atol(v);
    else if (o == "--noise") noise = std::atof(v);
    else if (o == "--scale") scale = std::atof(v);
    else if (o == "--out") out = v;
    else if (o == "--fail-once") failOnce = v;
    else if (o == "--fail") fails.push_back(v);
    else if (o == "--hang") hang = v;
    else if (o == "--steady") steady = v;
    else if (o == "--die") die = v;
    else if (o == "--malformed") malformed = v;
    else if (o == "--no-response") noResponse = v;
    else if (o == "--kill-runner") killRunner = v;
    else if (o == "--interrupt") interrupt = v;
    else if (o == "--hold") hold = v;
    else if (o == "--stubborn") stubborn = v;
    else if (o == "--stubborn-child") stubbornChild = v;
    else if (o == "--more") more += (++mores + 3.0) * std::atof(v);
    else {
      std::fprintf(stderr, "toy_replication: unknown option %s\n", o.c_str());
      return 2;
    }
  }
  if (seed < 0) {
    std::fprintf(stderr, "toy_replication: no --seed\n");
    return 2;
  }
  const std::string me = std::to_string(seed) + ":" + std::to_string(a) +
                         ":" + std::to_string(b);
  const auto startsWith = [&](const std::string& option) {
    return option.compare(0, me.size() + 1, me + ":") == 0;
  };
  if (!failOnce.empty()) {
    const std::string marker = failOnce + "/failed-" + me;
    if (!exists(marker)) {
      touch(marker);
      std::fprintf(stderr, "toy: failing once on purpose\n");
      return 3;
    }
  }
  const auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), me) != list.end();
  };
  if (listed(fails)) {
    std::fprintf(stderr, "toy: starting\ntoy: failing on purpose\n");
    return 3;
  }
  if (startsWith(killRunner)) {
    const std::string marker = killRunner.substr(me.size() + 1);
    if (!exists(marker)) {
      touch(marker);
      ::kill(::getppid(), SIGKILL);
      return 0;
    }
  }
  if (startsWith(hang)) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    std::ofstream(hang.substr(me.size() + 1)) << child << "\n";
    ::sleep(60);
    return 0;
  }
  for (const std::string* option : {&stubborn, &stubbornChild}) {
    if (!startsWith(*option) || !exists(option->substr(me.size() + 1))) {
      continue;
    }
    ::signal(SIGTERM, SIG_IGN);
    const pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    if (option == &stubbornChild) ::signal(SIGTERM, SIG_DFL);
    std::ofstream(option->substr(me.size() + 1), std::ios::app)
        << ::getpid() << " " << child << "\n";
    ::sleep(60);
    return 0;
  }
  if (startsWith(interrupt) && !exists(interrupt.substr(me.size() + 1))) {
    const std::string pidFile = interrupt.substr(me.size() + 1);
    const pid_t child = ::fork();
    if (child == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    std::ofstream(pidFile) << child << "\n";
    ::kill(::getppid(), SIGINT);
    ::sleep(60);
    return 0;
  }
  const std::string ab = std::to_string(a) + ":" + std::to_string(b) + ":";
  if (seed > 1 && hold.compare(0, ab.size(), ab) == 0 &&
      exists(hold.substr(ab.size()))) {
    std::fprintf(stderr, "toy: holding\n");
    std::fflush(stderr);
    ::sleep(60);
  }
  // The noise is the same in every experiment for one seed: common random
  // numbers.
  const bool isSteady = steady == std::to_string(a) + ":" + std::to_string(b);
  const double e = isSteady ? 0.0
                            : noise * ((seed % 2) != 0 ? 1.0 : -1.0) *
                                  static_cast<double>(1 + seed % 3) *
                                  (1 + scale * static_cast<double>(a));
  const double resp = 10.0 + 2.0 * static_cast<double>(a) +
                      3.0 * static_cast<double>(b) + more + e;
  if (!out.empty()) {
    RunRecordWriter w(static_cast<uint32_t>(seed));
    w.addAvg("resp", {{0, resp}}).addAvg("seed", {{0, double(seed)}});
    w.addDst("lat", 0.5, 0.0, {{0, {0.25, 0.75}}});
    std::ofstream(out, std::ios::binary) << w.bytes();
    return 0;
  }
  std::printf("# toy a=%ld b=%ld seed=%ld\n", a, b, seed);
  if (noResponse != me) std::printf("resp 0 %.17g\n", resp);
  if (malformed == me) std::printf("resp 1 not-a-number\n");
  std::printf("seed 0 %ld\n", seed);
  std::printf("lat 0 0.5 0 0.25 0.75\n");
  if (startsWith(die)) {
    // A run that crashes at its very end has written all of its output.
    std::fflush(stdout);
    ::kill(::getpid(), std::atoi(die.c_str() + me.size() + 1));
  }
  return 0;
}
