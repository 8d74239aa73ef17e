// Parses arbitrary text as a study file. A failure must name the file and a
// line; a study that is read must have every required entry, a command
// whose placeholders all resolve, distinct experiments that satisfy its
// fraction's generators, and must read the same (the same design too) when
// written back in the study file format.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runs/study_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string written(const StudyFile& s) {
  std::ostringstream o;
  o << "directory " << s.directory << "\nresponse_var " << s.responseVar
    << "\nmeasures " << s.measures << "\n";
  for (const StudyFactor& f : s.factors) {
    o << "factor " << f.name << " " << f.low << " " << f.high << "\n";
  }
  if (s.hasTarget) o << "target " << s.target << "\n";
  if (!s.slurmOptions.empty()) o << "slurm " << s.slurmOptions << "\n";
  for (const std::string& g : s.fraction.generatorTexts()) {
    o << "generator " << g << "\n";
  }
  if (s.foldover) {
    o << "foldover";
    if (s.foldoverFactor) o << " " << s.factors[*s.foldoverFactor].name;
    o << "\n";
  }
  o << "command";
  for (const std::string& w : s.command) o << " " << w;
  o << "\n";
  return o.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  StudyFile s;
  try {
    s = parseStudyFile(in, "f");
  } catch (const StudyFileError& e) {
    const std::string what = e.what();
    check(what.compare(0, 2, "f:") == 0 && what.size() > 4);
    return 0;
  }
  check(!s.directory.empty() && !s.responseVar.empty() && !s.measures.empty() &&
        !s.command.empty());
  check(s.factors.size() <= kMaxFractionFactors);
  check(s.design.numBasic() <= kMaxStudyFactors);
  check(!s.fraction.isFull() || s.factors.size() <= kMaxStudyFactors);
  const std::vector<uint64_t> levels = s.experimentLevels();
  check(levels.size() == s.design.numRuns());
  check(std::set<uint64_t>(levels.begin(), levels.end()).size() ==
        levels.size());
  // Every experiment is one of the combined design's.
  for (uint64_t l : levels) {
    check(s.design.levelsOf(s.design.rowOf(l)) == l);
  }
  std::map<std::string, std::string> values;
  for (const StudyFactor& f : s.factors) values[f.name] = "v";
  // Expanded with values free of braces ({seed} and {out} too), a word holds
  // no more braces than it had and the words stay as many.
  const std::vector<std::string> argv =
      expandCommand(s.command, values, 1, "o");
  check(argv.size() == s.command.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    check(std::count(argv[i].begin(), argv[i].end(), '{') <=
          std::count(s.command[i].begin(), s.command[i].end(), '{'));
  }

  // A target printed with six significant digits reads back as that number.
  std::istringstream again(written(s));
  StudyFile t;
  try {
    t = parseStudyFile(again, "g");
  } catch (const StudyFileError&) {
    std::abort();
  }
  check(t.directory == s.directory && t.responseVar == s.responseVar &&
        t.measures == s.measures && t.command == s.command &&
        t.slurmOptions == s.slurmOptions && t.hasTarget == s.hasTarget &&
        t.factors.size() == s.factors.size() &&
        t.design.generatorTexts() == s.design.generatorTexts() &&
        t.experimentLevels() == levels);
  for (size_t i = 0; i < s.factors.size(); ++i) {
    check(t.factors[i].name == s.factors[i].name &&
          t.factors[i].low == s.factors[i].low &&
          t.factors[i].high == s.factors[i].high);
  }
  return 0;
}
