// Times the fractional designs: `varanto-runs design` of 40 factors in 128
// experiments (a catalogue row), and the analysis of a 2^(15-11) fraction
// against a full 2^4 design with as many runs (16 experiments, r = 1000
// each). Prints min / median / max of each over the repetitions.
//
//   fraction_bench [DIR] [REPETITIONS]     DIR: scratch folder (default /tmp)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/fraction.h"
#include "analysis/varanto.h"
#include "measurement/run_record.h"
#include "runs/design_command.h"
#include "runs/study_file.h"

namespace {

void report(const char* what, const std::function<void()>& run, int reps) {
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s min %9.3f ms  median %9.3f ms  max %9.3f ms\n", what,
              ms.front(), ms[ms.size() / 2], ms.back());
  std::fflush(stdout);
}

// Writes the design file `name` of `f` (its generators, 16 experiments of
// r samples each) in `dir`; the response has real effects of the first
// factors and noise.
std::string writeStudy(const std::string& dir, const std::string& name,
                       const Fraction& f, uint32_t r) {
  const std::string data = dir + "/" + name + "-data";
  ::mkdir(data.c_str(), 0755);
  std::ostringstream design;
  design << "savefile_dir " << data << "\nresponse_var thr\n";
  for (const std::string& g : f.generatorTexts())
    design << "generator " << g << "\n";
  design << "num_pr_factors " << f.numFactors();
  for (const std::string& n : f.getNames()) design << " " << n;
  design << "\n";
  uint64_t state = 12345;
  const auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const std::vector<uint64_t> levels = f.experimentLevels();
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string file = "e" + std::to_string(i) + ".sav";
    design << file;
    for (size_t j = 0; j < f.numFactors(); ++j) {
      design << " " << f.getNames()[j] << " " << (levels[i] >> j & 1);
    }
    design << "\n";
    std::string bytes;
    for (uint32_t run = 1; run <= r; ++run) {
      const double y =
          100 + 5.0 * (levels[i] & 1) + 3.0 * (levels[i] >> 1 & 1) + uniform();
      RunRecordWriter(run).addAvg("thr", {{0, y}}).appendTo(bytes);
    }
    std::ofstream(data + "/" + file, std::ios::binary) << bytes;
  }
  const std::string path = dir + "/" + name + ".design";
  std::ofstream(path) << design.str();
  return path;
}

void analyse(const std::string& design) {
  // The report goes to /dev/null while it is timed.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  {
    config cfg;
    cfg.parseConfigFile(design, "", "");
    cfg.keepOnlySelected(false, 0);
    cfg.loadData();
    cfg.completeMatrix();
    cfg.compEffects(false, false, 0);
    cfg.compSquares(false, 0);
    cfg.printOutput(0.9);
    std::fflush(stdout);
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const int reps = argc > 2 ? std::atoi(argv[2]) : 20;

  std::string study =
      "directory r\nresponse_var x\nmeasures m\ncommand p\nruns 128\n";
  for (int j = 0; j < 40; ++j)
    study += "factor f" + std::to_string(j) + " 0 1\n";
  size_t bytes = 0;
  report(
      "design, 40 factors in 128 experiments",
      [&] {
        std::istringstream in(study);
        const StudyFile s = parseStudyFile(in, "bench.study");
        bytes += designText(s).size() + designJson(s).size();
      },
      reps);

  std::vector<std::string> names;
  for (int j = 0; j < 15; ++j) names.push_back("f" + std::to_string(j));
  const Fraction fraction = catalogueFraction(*catalogueRow(15, 16), names);
  const Fraction full =
      Fraction::full({names[0], names[1], names[2], names[3]});
  const std::string a = writeStudy(dir, "fraction15-11", fraction, 1000);
  const std::string b = writeStudy(dir, "full4", full, 1000);
  report(
      "analysis, 2^(15-11) fraction, r = 1000", [&] { analyse(a); }, reps);
  report(
      "analysis, full 2^4 design, r = 1000", [&] { analyse(b); }, reps);
  return bytes == 0;
}
