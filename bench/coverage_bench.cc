// The coverage of the effects' confidence intervals over many studies of
// coverage_model, whose effects and standard errors are known: run by the
// study runner with common random numbers (the default seeds) and with
// independent seeds, each at a fixed r = 10 and stopped by a target
// (minruns 5), then analysed by `varanto-runs analyse --json`.
//
//   coverage_bench VARANTO_RUNS COVERAGE_MODEL DIR [STUDIES [PARALLEL
//                  [TARGET]]]
//
// DIR (best on a memory file system such as /dev/shm) gets a study folder
// for each study running. STUDIES defaults to 200 of each kind, PARALLEL
// (studies run at once, each with -j 2: a runner waits on its replications
// more than it computes) to 4, TARGET to 0.3. For each kind and effect it prints the share of studies
// whose interval at 90 % covers the effect's true value, the mean
// half-width, the mean of the half-width the true standard error gives
// (the interval's own t quantile times the true standard error at the
// study's r), their ratio and the mean r.
//
// True values and standard errors of the model (see coverage_model.cc):
// q0 = 10, a = 2, b = 1, c = 0.5, a*b = 0.25, the others 0. Per seed, the
// effect of column c is its true value plus (1/8) sum_i s_ci (1 + 0.8 a_i) Z
// plus (1/8) sum_i s_ci E_i. With common seeds Z is one draw for all 8
// experiments: it adds Z to q0 and 0.8 Z to a and cancels elsewhere, so the
// variance over r seeds is (1 + 0.25^2 / 8) / r for q0, (0.64 + 0.25 / 8) / r
// for a and (0.25 / 8) / r for the others. With independent seeds each
// experiment has its own Z: (1/64) sum_i ((1 + 0.8 a_i)^2 + 0.25) / r =
// (0.205 + 0.25 / 8) / r for every effect.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Tally {
  int studies = 0;
  int covered = 0;
  double halfWidth = 0;
  double ideal = 0;
  double runs = 0;
};

constexpr double kShared = 1.0;  // Z's variance
constexpr double kOwn = 0.25;    // E's variance

double trueValue(const std::string& name) {
  static const std::map<std::string, double> kValues = {
      {"a", 2}, {"b", 1}, {"c", 0.5}, {"a*b", 0.25}};
  const auto it = kValues.find(name);
  return it == kValues.end() ? 0 : it->second;
}

// The variance of an effect's estimate over one seed (r = 1).
double seedVariance(const std::string& name, bool mean, bool common) {
  if (!common) return (0.205 * kShared + kOwn / 8);
  if (mean) return kShared + kOwn / 8;
  if (name == "a") return 0.64 * kShared + kOwn / 8;
  return kOwn / 8;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Kind {
  const char* name;
  bool common;
  bool byTarget;
};

// The tallies of the studies of one kind, by effect in the order of the
// output.
struct Tallies {
  std::mutex lock;
  std::vector<std::string> order;
  std::map<std::string, Tally> byEffect;
  int failed = 0;
};

// Runs study `id` of `kind` in `folder` and adds its effects to `tallies`.
void runStudy(const std::string& runs, const std::string& model,
              const std::string& folder, const Kind& kind, double target,
              uint64_t id, Tallies& tallies) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The runner's and the analysis's messages (notes of every study) are not
  // shown: a study that fails is counted, and one can be run again by hand.
  std::ofstream(folder + "/measures.conf")
      << (kind.byTarget ? "s resp 0 check 0.9 100 minruns 5 maxruns 400\n"
                        : "s resp 0 check 0.9 100 minruns 10 maxruns 10\n");
  std::ofstream study(folder + "/s.study");
  study << "directory runs\nresponse_var resp\nfactor a -1 1\n"
           "factor b -1 1\nfactor c -1 1\nmeasures measures.conf\n";
  if (!kind.common) study << "seeds independent\n";
  if (kind.byTarget) study << "target " << target << "\n";
  study << "command " << model << " " << id << " {seed} {a} {b} {c}\n";
  study.close();
  const int status =
      run(runs + " study -q -j 2 " + folder + "/s.study > /dev/null 2>&1");
  // 3: stopped at maxruns with the target not met, an interval all the
  // same.
  if ((status != 0 && status != 3) ||
      run(runs + " analyse --json=" + folder + "/r.json " + folder +
          "/s.study > /dev/null 2>&1") != 0) {
    std::lock_guard<std::mutex> hold(tallies.lock);
    ++tallies.failed;
    return;
  }
  std::ifstream in(folder + "/r.json");
  const nlohmann::json doc = nlohmann::json::parse(in);
  const nlohmann::json& context = doc.at("context");
  const double r = context.at("r").get<double>();
  std::lock_guard<std::mutex> hold(tallies.lock);
  for (const nlohmann::json& e : doc.at("effects")) {
    const std::string name = e.at("name").get<std::string>();
    const bool mean = e.at("order").get<int>() == 0;
    const std::string label = mean ? "q0" : name;
    if (tallies.byEffect.count(label) == 0) tallies.order.push_back(label);
    Tally& t = tallies.byEffect[label];
    const double q = e.at("q").get<double>();
    const double hw = e.at("half_width").get<double>();
    // The interval's quantile: its half-width over its standard error.
    const double sq = e.contains("s_q") ? e.at("s_q").get<double>()
                                        : context.at("s_q").get<double>();
    const double trueSq = std::sqrt(seedVariance(name, mean, kind.common) / r);
    ++t.studies;
    if (std::fabs(q - (mean ? 10.0 : trueValue(name))) <= hw) ++t.covered;
    t.halfWidth += hw;
    t.ideal += hw / sq * trueSq;
    t.runs += r;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: coverage_bench VARANTO_RUNS COVERAGE_MODEL DIR "
                 "[STUDIES [PARALLEL [TARGET]]]\n");
    return 2;
  }
  const std::string runs = argv[1];
  const std::string model = argv[2];
  const std::string dir = argv[3];
  const int studies = argc > 4 ? std::atoi(argv[4]) : 200;
  const int parallel = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;
  const double target = argc > 6 ? std::atof(argv[6]) : 0.3;
  const auto start = std::chrono::steady_clock::now();

  const Kind kKinds[] = {{"common seeds, r = 10", true, false},
                         {"common seeds, target", true, true},
                         {"independent seeds, r = 10", false, false},
                         {"independent seeds, target", false, true}};
  bool met = true;
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    const Kind& kind = kKinds[k];
    Tallies tallies;
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&, w] {
        for (int s = w; s < studies; s += parallel) {
          runStudy(runs, model, dir + "/study" + std::to_string(w), kind,
                   target, k * 100000 + static_cast<uint64_t>(s) + 1,
                   tallies);
        }
      });
    }
    for (std::thread& w : workers) w.join();
    std::printf("%s: %d studies%s\n", kind.name, studies,
                tallies.failed > 0
                    ? (", " + std::to_string(tallies.failed) +
                       " failed and left out")
                          .c_str()
                    : "");
    std::printf("  %-6s %9s %12s %12s %7s %7s\n", "effect", "coverage",
                "half-width", "true-SE hw", "ratio", "mean r");
    for (const std::string& label : tallies.order) {
      const Tally& t = tallies.byEffect[label];
      const double coverage = 100.0 * t.covered / t.studies;
      const double ratio = t.halfWidth / t.ideal;
      std::printf("  %-6s %8.1f%% %12.4f %12.4f %7.2f %7.1f\n", label.c_str(),
                  coverage, t.halfWidth / t.studies, t.ideal / t.studies,
                  ratio, t.runs / t.studies);
      met = met && coverage >= 85 && ratio <= 1.5;
    }
    std::fflush(stdout);
  }
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  std::printf("every effect covers >= 85 %% with a half-width <= 1.5 times "
              "the true-SE one: %s (%.0f s)\n",
              met ? "yes" : "no", seconds);
  return met ? 0 : 1;
}
