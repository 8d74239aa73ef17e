#ifndef VARANTO_RUNS_STUDY_FILE_H_
#define VARANTO_RUNS_STUDY_FILE_H_

#include <cstdint>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/fraction.h"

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
//   seeds        independent     (optional: common, the default, or
//                                 independent: see replicationSeed)
//   slurm        --partition=short   (optional: the rest of the line)
//   command      ./sim --cache {cache} --seed {seed}   (the rest of the line)
//
// and, for a fraction, at most one of
//
//   runs         16                  the catalogue's fraction in 16 experiments
//   resolution   4                   the smallest catalogued one of resolution 4
//   generator    servers = -rate*discipline   (one line per added factor)
//
// with, to continue a fraction with its mirror image, optionally
//
//   foldover     [FACTOR]            every factor's sign reversed, or FACTOR's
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
  // The fraction the design lines ask for (the full design without them)
  // and, with a fold-over, the whole of it and its mirror image (else the
  // same fraction). The first k - p factors are the basic factors of a
  // catalogued fraction.
  Fraction fraction;
  Fraction design;
  bool foldover = false;
  std::optional<size_t> foldoverFactor;

  // The experiments in run order, each as its factors' levels (bit f:
  // factor f high): the fraction's in standard order, then their mirrors.
  std::vector<uint64_t> experimentLevels() const;
  // Seconds a replication may run before it is ended; 0: no bound.
  double timeout = 0.0;
  // The model seeds itself or is deterministic: the command may pass no
  // {seed}, and runs that all give the same response are taken as they are.
  bool unseeded = false;
  // Every experiment runs on seeds of its own instead of the common seeds
  // 1, 2, ... (the model cannot use common random numbers; see
  // replicationSeed): the runs of different experiments are independent,
  // and the study's analysis is the pooled one. False: replication j of
  // every experiment has seed j, and the analysis pairs the experiments by
  // seed.
  bool independentSeeds = false;

  // `p` relative to the study file's folder (unchanged when absolute).
  std::string resolve(const std::string& p) const;
  // Whether the command holds the placeholder {out}.
  bool deliversRecord() const;
};

// The most factors a full study may have: 2^20 experiments; a fraction may
// have kMaxFractionFactors in as many experiments at most.
constexpr unsigned kMaxStudyFactors = 20;
constexpr unsigned kMaxFractionFactors = 64;

// Reads a study file from `in`; `path` names it in messages. Throws
// StudyFileError for a missing or repeated entry, a bad value, an unknown
// key, a placeholder of the command that names no factor, {seed} or {out},
// a factor that no placeholder names, a command without {seed} unless the
// file says "unseeded", and design lines that make no fraction (naming
// their line).
StudyFile parseStudyFile(std::istream& in, const std::string& path);
// The same for the file at `path`; a file that cannot be read is an error
// too.
StudyFile readStudyFile(const std::string& path);

// The seed of replication `round` (1, 2, ...) of the experiment whose
// factors are at `levels`, and the run identifier of its run record. With
// common seeds it is `round` in every experiment: every experiment sees the
// same random numbers. With independent seeds it is
//
//   1 + mix(levels, round - 1)
//
// where mix, for each experiment, maps 0 .. 2^31 - 1 one to one onto itself:
// the 31-bit number round - 1 goes through six steps, each one to one (two
// additions of keys drawn from the levels by the 64-bit finaliser of
// splitmix64, two multiplications by odd constants, two right shifts
// folded back by exclusive or). Seeds are thus 1 .. 2^31, distinct within an
// experiment, fixed by the experiment's levels and the round alone (not by
// the design or maxruns), and the seed saved with a run reproduces it.
// Rounds above kMaxIndependentRounds have no independent seed.
constexpr uint32_t kMaxIndependentRounds = 1u << 31;
uint32_t replicationSeed(const StudyFile& study, uint64_t levels,
                         uint32_t round);
// The round whose seed `replicationSeed` gives as `seed` for the experiment
// at `levels`; false when no round has it (with independent seeds: 0, or
// above 2^31).
bool roundOfSeed(const StudyFile& study, uint64_t levels, uint32_t seed,
                 uint32_t& round);

// The name of the saved run data file of the experiment whose factors are at
// `levels` (bit f: factor f high): "exp_" and one 0 or 1 per factor in
// declared order, ".runs".
std::string experimentFileName(const StudyFile& study, uint64_t levels);

// The command's argument vector for one replication: every {NAME} replaced
// by the value of factor NAME in `values`, {seed} by `seed`, {out} by
// `outPath`.
std::vector<std::string> expandCommand(
    const std::vector<std::string>& command,
    const std::map<std::string, std::string>& values, uint32_t seed,
    const std::string& outPath);

#endif  // VARANTO_RUNS_STUDY_FILE_H_
