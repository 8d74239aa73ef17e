#ifndef VARANTO_RUNS_STUDY_STORE_H_
#define VARANTO_RUNS_STUDY_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "runs/study_file.h"

// A failure of the study runner; what() is the message for the
// "varanto-runs: " line.
class StudyError : public std::runtime_error {
 public:
  explicit StudyError(const std::string& what) : std::runtime_error(what) {}
};

// Whether the responses of an experiment's runs all have one value: the
// mark of a model that does not take its seed.
struct ResponseSpread {
  uint64_t runs = 0;
  double first = 0.0;
  bool varies = false;

  void add(double x) {
    if (runs++ == 0) {
      first = x;
    } else if (!(x == first)) {
      varies = true;
    }
  }
  // Two runs or more, all with the same response.
  bool allEqual() const { return runs >= 2 && !varies; }
};

// One experiment of a study: its factor values, its saved run data file and
// what is known of its runs.
struct Experiment {
  // Its place in the study's list of experiments: the standard order of the
  // full design (bit f set: factor f at its high level), or of a fraction's
  // basic factors, its mirror images after it.
  uint32_t index = 0;
  uint64_t levels = 0;  // bit f set: factor f at its high level
  std::map<std::string, std::string> values;
  std::string label;     // "cache=8 disks=4 sched=fifo"
  std::string fileName;  // "exp_100.runs"
  std::string path;      // in the study directory
  // The rounds of the runs in the saved run data file, and runs finished
  // but waiting in the side file for their round to complete (round ->
  // record bytes). A run's identifier is its seed, which is its round
  // unless the study has independent seeds (replicationSeed).
  std::set<uint32_t> held;
  std::map<uint32_t, std::string> pending;
  // The runs held, for the measure configuration's replication check.
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<Input> input;
  // The response of the runs held, as the analysis takes it: the samples
  // of the response variable's lowest instance.
  ResponseSpread response;
};

// The study directory: the experiments' saved run data files, which only
// ever hold complete rounds; the side file "pending.runs", where each
// finished run is appended at once, whole, in one write, as a frame
// (experiment index, u32 little-endian, then the run record); the key that
// says which study made the directory; the lock; the design file; the
// replications' output files under "work/".
//
// A round moves into the experiment files when it is complete: the side
// file is synced, then each experiment file that lacks the round's run gets
// it appended. The side file keeps moved runs until it is compacted (the
// experiment files synced, then the side file replaced by one without
// them). A run found both in its experiment file and in the side file is
// not appended again; a run appended twice all the same would be a
// duplicate run identifier, which the reader passes over. A kill loses no
// finished run; a power failure at most runs of rounds not yet moved, which
// run again.
class StudyStore {
 public:
  // Opens (creating when missing) the study directory of `study`: takes its
  // lock, checks or writes its key, loads and repairs what is saved, and
  // finishes moving a round that a crash left in some experiment files
  // only. `conf` is the measure configuration,
  // which must outlive the store.
  StudyStore(const StudyFile& study, Configuration& conf);
  // Reads what is saved without taking the lock and without changing
  // anything (for the status).
  StudyStore(const StudyFile& study, Configuration& conf, bool readOnly);
  ~StudyStore();
  StudyStore(const StudyStore&) = delete;
  StudyStore& operator=(const StudyStore&) = delete;

  const std::string& getDirectory() const { return dir; }
  std::vector<std::unique_ptr<Experiment>>& getExperiments() { return exps; }
  // Rounds that every experiment file holds (1 to getRounds()).
  uint32_t getRounds() const { return rounds; }
  // Runs saved in the experiment files and in the side file.
  size_t countSaved() const;
  size_t countPending() const;
  // Whether the directory existed with no saved run at all.
  bool isEmpty() const { return countSaved() == 0; }
  // Notes while loading that the user should see (repairs).
  const std::vector<std::string>& getNotes() const { return notes; }

  // Saves a finished run of `e` (whole record bytes) of round `round` in
  // the side file, synced. A run already saved is not saved again.
  void saveRun(Experiment& e, uint32_t round, const std::string& record);
  // Moves the next round (getRounds() + 1) into the experiment files when
  // every experiment has its run; returns whether it did. One round at a
  // time, so that the caller can apply its stopping rule after each.
  bool moveNextRound();

  // Makes the experiment files durable, then rewrites the side file
  // without the runs they hold. Called at the end of every invocation; also
  // when the side file grows large.
  void compact();

  // Writes the design file for the analysis (this directory, the experiment
  // files, the factors' levels) and returns its path.
  std::string writeDesign() const;
  // Rewrites the design file when it names another directory than this
  // one: a study copied or moved holds one that names the directory it came
  // from. Returns false, with `why` set, when it cannot be written.
  bool refreshDesign(std::string& why) const;
  std::string workPath(const Experiment& e, uint32_t seed,
                       const char* suffix) const;

  // Whether the study key in the directory differs from `key` in what the
  // saved runs depend on; fills `why` then. Another response variable
  // differs only when the configuration does not store it.
  static bool keyDiffers(const std::string& dir, const std::string& key,
                         std::string& why);
  // The key of a study: what its runs depend on.
  static std::string keyOf(const StudyFile& study, Configuration& conf);

 private:
  void open(bool readOnly);
  std::string designText() const;
  void lock();
  // Removes the temporary files that a runner killed between making one and
  // renaming it left in the directory. Called with the lock held.
  void removeHalfMadeFiles();
  void checkKey(bool readOnly);
  // Whether an experiment file (of this study or another) or the side file
  // holds anything.
  bool holdsRuns() const;
  void loadExperiment(Experiment& e, bool readOnly);
  void loadRuns(Experiment& e, bool readOnly);
  void loadSideFile(bool readOnly);
  // The frames of the side file; memory running out is a failure naming it,
  // never damage that would drop the runs after it.
  void readSideFile(bool readOnly);
  bool roundComplete(uint32_t seed) const;
  // The round of the run of `e` whose run identifier is `id`, as saved in
  // `file`; a failure naming the file when it is no seed of the study.
  uint32_t roundOf(const Experiment& e, uint32_t id,
                   const std::string& file) const;
  void rewriteSideFile();
  uint64_t sideSize = 0;
  void appendSideFrame(const Experiment& e, const std::string& record);

  const StudyFile& study;
  Configuration& conf;
  std::string dir;
  std::string sidePath;
  std::vector<std::unique_ptr<Experiment>> exps;
  uint32_t rounds = 0;
  int lockFd = -1;
  int sideFd = -1;
  std::vector<std::string> notes;
};

#endif  // VARANTO_RUNS_STUDY_STORE_H_
