#ifndef VARANTO_RUNS_STUDY_FILE_H_
#define VARANTO_RUNS_STUDY_FILE_H_

#include <cstdint>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// A failure of the study file; what() is "file:line: reason".
class StudyFileError : public std::runtime_error {
 public:
  explicit StudyFileError(const std::string& what)
      : std::runtime_error(what) {}
};

// A primary factor of a study: its name and its values at the low and the
// high level, one word each.
struct StudyFactor {
  std::string name;
  std::string low;
  std::string high;
};

// What a study file describes. Paths are as written, relative to `folder`
// unless absolute; resolve() joins them.
//
//   directory    runs
//   response_var resp_time
//   factor cache 1 8
//   measures     measures.conf
//   target       0.05            (optional)
//   timeout      3600            (optional: seconds a replication may run)
//   unseeded                     (optional: the command needs no {seed})
//   slurm        --partition=short   (optional: the rest of the line)
//   command      ./sim --cache {cache} --seed {seed}   (the rest of the line)
struct StudyFile {
  std::string path;    // the study file, as named
  std::string folder;  // its folder: "." when the path names none
  std::string directory;
  std::string responseVar;
  std::vector<StudyFactor> factors;
  std::string measures;
  bool hasTarget = false;
  double target = 0.0;
  std::vector<std::string> command;
  std::string slurmOptions;
  // Seconds a replication may run before it is ended; 0: no bound.
  double timeout = 0.0;
  // The model seeds itself or is deterministic: the command may pass no
  // {seed}, and runs that all give the same response are taken as they are.
  bool unseeded = false;

  // `p` relative to the study file's folder (unchanged when absolute).
  std::string resolve(const std::string& p) const;
  // Whether the command holds the placeholder {out}.
  bool deliversRecord() const;
};

// The most factors a study may have: 2^20 experiments.
constexpr unsigned kMaxStudyFactors = 20;

// Reads a study file from `in`; `path` names it in messages. Throws
// StudyFileError for a missing or repeated entry, a bad value, an unknown
// key, a placeholder of the command that names no factor, {seed} or {out},
// a factor that no placeholder names, and a command without {seed} unless
// the file says "unseeded".
StudyFile parseStudyFile(std::istream& in, const std::string& path);
// The same for the file at `path`; a file that cannot be read is an error
// too.
StudyFile readStudyFile(const std::string& path);

// The command's argument vector for one replication: every {NAME} replaced
// by the value of factor NAME in `values`, {seed} by `seed`, {out} by
// `outPath`.
std::vector<std::string> expandCommand(
    const std::vector<std::string>& command,
    const std::map<std::string, std::string>& values, uint32_t seed,
    const std::string& outPath);

#endif  // VARANTO_RUNS_STUDY_FILE_H_
