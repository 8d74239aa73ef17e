#ifndef VARANTO_MEASUREMENT_INPUT_H_
#define VARANTO_MEASUREMENT_INPUT_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "measurement/configuration.h"
#include "measurement/measure.h"
#include "measurement/object.h"

// One population that the confidence test of Input::checkConfidence()
// compares with its threshold, and how it fared.
struct CheckedPopulation {
  std::string measure;
  unsigned instance = 0;
  // Of a distribution measure: the statistic as a measure configuration
  // file names it ("pmf", "cdf", "mean", "median", "q95", "q99"), and the
  // bin of a pmf or cdf (else -1). Null for an averaged measure.
  const char* statistic = nullptr;
  int64_t bin = -1;
  double level = 0.0;
  double threshold = 0.0;
  size_t samples = 0;
  double mean = 0.0;
  // Twice the half-width of the mean's confidence interval at `level`,
  // over the mean.
  double width = 0.0;
  // Whether the mean is not above 0 or `width` not above `threshold`.
  bool passes = true;
};

// Reads run records (layout in measurement/run_record.h) into a Metrics,
// storing the samples that the Configuration marks relevant, skipping records
// whose run identifier was already read, and optionally copying every byte
// read to a second stream. Also repairs damaged saved run data files and runs
// the collection of runs from a simulation program.
//
// The Configuration and the Metrics must outlive the Input. On failure an
// Input throws a copy of itself; getFailure() and getFailureErrno() of the
// copy say what went wrong.
class Input : public Object {
 public:
  Input(Configuration& c, Metrics& m);
  Input(const Input& other) = default;
  ~Input() override = default;

  const std::set<uint32_t>& getRunIdentifiers() const { return runIdentifiers; }

  // Reads one record from `is`, or passes over one whose run identifier was
  // already read. Returns false when `is` holds no further record (it ended
  // within the 4 bytes of a run identifier). `recover` stores every sample
  // without consulting the configuration; `onlyAvg` stores no histogram
  // values. Every byte of a record read (not skipped) is written to `os` when
  // it is not null. Throws a copy of the Input for a cut record or a name
  // length over 1024.
  bool readSingleRun(std::istream& is, std::ostream* os, bool recover,
                     bool onlyAvg, const char* oneMetr);

  // Reads every record of `is` until it ends, storing every sample (as
  // readSingleRun with `recover` true) and passing over duplicates. Reads
  // `is` ahead in large blocks, so that it ends up past the bytes read; the
  // records are decoded in memory, and the measures and populations found
  // for one record serve the next. Throws a copy of the Input like
  // readSingleRun for a failed record; byte offsets in the failure count
  // from where `is` stood.
  void readAllRuns(std::istream& is, bool onlyAvg);

  // Loads a whole saved run data file with `recover` true. Returns true when
  // it read without failure; false when a record failed and the file has
  // been repaired: its original bytes copied to `saveFile` + ".old", then the
  // file rewritten with the complete records before the failed one (records
  // passed over as duplicates are not rewritten). After false, getFailure()
  // says what was wrong with the failed record. Throws a copy of the Input
  // when the file cannot be opened or read (nothing repaired) and when the
  // repair cannot read or write a file; getFailure() then starts with the
  // path of the file at fault, and the file is as it was: the repaired file
  // replaces it only once ".old" and the repaired file are whole on disk.
  bool recoverData(std::string saveFile, bool onlyAvg, const char* oneMetr);

  // Collects runs from a simulation program: `fileOut` is the command file
  // written to it, `fileIn` the incoming run file read once per run. A
  // delivered record is appended to the saved run data file only once it has
  // been read whole. Throws a copy of the Input when a file cannot be opened,
  // read or written, when a delivered record fails, and when the saved run
  // data file is damaged (it must be repaired first).
  void loadData(std::string fileIn, std::string fileOut);
  // Whether the runs already saved are precise enough.
  bool checkSavedData();
  // Whether no more runs are needed: bounds on the number of runs, then
  // checkConfidence().
  bool check();
  // Whether every checked measure instance is precise enough.
  bool checkConfidence();
  // Every population that checkConfidence() tests, in the order it tests
  // them, each with its relative width; throws what checkConfidence()
  // throws.
  std::vector<CheckedPopulation> checkedPopulations();

  // What the last failure was (for instance "cut record at byte offset 120"),
  // and the system error behind it (0 when the content was at fault).
  const std::string& getFailure() const { return failure; }
  int getFailureErrno() const { return failureErrno; }

  // Called by loadData for every run record received, after the check that
  // follows it: the record's run identifier, whether it was new (stored and
  // appended) rather than a run already held, and the result of check().
  typedef std::function<void(const Input& input, uint32_t run, bool isNew,
                             bool enough)>
      RunObserver;
  void setRunObserver(RunObserver observer) {
    runObserver = std::move(observer);
  }

  // How long loadData waits for each run it asks for, in seconds: a
  // collection that receives no run within that time throws a copy of the
  // Input naming the incoming run file (ETIMEDOUT), the runs saved kept.
  // 0, the default, waits for ever.
  void setDeliveryTimeout(double seconds) { deliveryTimeout = seconds; }

  // Stray bytes (1 to 3) that the last loadData cut off the end of the saved
  // run data file before it appended to it, after copying the whole file to
  // its path + ".old"; 0 when it cut nothing.
  unsigned getCutTailBytes() const { return cutTailBytes; }

 private:
  // Which samples a record read puts into the container.
  enum class Store { kAll, kRelevant, kNone };
  // Where the last failure came from.
  enum class Fault { kNone, kContent, kRead, kWrite };
  class RecordStream;
  struct ReadAhead;

  // What the entries of the records read resolved to, by their position in
  // the record. The records of one file list the same measures and
  // instances in the same order, so that one comparison of a name field
  // stands for a lookup by name, and one of an instance identifier for a
  // lookup by identifier. Valid while no measure or population is removed
  // from the container: within one call of readAllRuns. readSingleRun,
  // between whose calls the caller may change the container, keeps nothing
  // and uses only the first entries, for the name being read.
  struct Shortcuts {
    struct Avg {
      std::string field;  // name field, all `len` bytes
      std::string name;
      AvgMeasure* measure = nullptr;
      // Per sample of the entry: its instance identifier and population;
      // no population yet when null.
      std::vector<std::pair<uint32_t, Population*>> populations;
    };
    struct Dst {
      std::string field;
      std::string name;
      DstMeasure* measure = nullptr;
    };
    std::vector<Avg> avg;
    std::vector<Dst> dst;
    // Entries of `avg` and `dst` that are valid; those after them are kept
    // only for their storage.
    size_t avgUsed = 0;
    size_t dstUsed = 0;

    void forget() { avgUsed = dstUsed = 0; }
  };

  // Walks the populations that checkConfidence() tests, in its order,
  // calling `visit` for each; stops at the first for which `visit` returns
  // false, and then returns false.
  bool walkChecks(const std::function<bool(const CheckedPopulation&)>& visit);
  // readSingleRun with the storing rule spelled out. Sets lastRecordSize.
  bool readRecord(std::istream& is, std::ostream* os, Store store,
                  bool onlyAvg);
  // Reads one record of `s`, or passes over a duplicate; false when `s`
  // held no further record. The entries' measures and populations are
  // taken from `shortcuts` and kept there when `s` reads ahead.
  bool readRecordFrom(RecordStream& s, Store store, bool onlyAvg);
  // Reads an entry's count and name length, then its name field, which
  // stays at the pointer returned until `s` reads again.
  const char* readEntryHead(RecordStream& s, uint32_t& ndx, uint32_t& len);
  void readAvgEntry(RecordStream& s, Store store, size_t entry);
  // readAvgEntry, storing every sample, for an entry that lies whole in the
  // bytes read ahead: it is decoded in place. False, with nothing read, for
  // any other entry.
  bool readAvgEntryAhead(RecordStream& s, size_t entry);
  // Stores sample `x` of instance `mid`, the sample at `position` of the
  // entry of `slot`; `keep` records its population in `slot`.
  void storeAvgSample(Shortcuts::Avg& slot, size_t position, uint32_t mid,
                      sample_t x, bool keep);
  void readDstEntry(RecordStream& s, Store store, bool onlyAvg, size_t entry);
  // Offset in the stream of the record that `s` is reading.
  uint64_t recordOffset(const RecordStream& s) const;
  // Records the failure of the record being read and throws a copy.
  [[noreturn]] void failRecord(Fault kind, const std::string& what, int err);
  // The record ended early: a cut record, or a read error when the stream
  // reported one.
  [[noreturn]] void failCut(const RecordStream& s);
  [[noreturn]] void failLength(uint32_t len);
  // Recovery (recovery.cc): the one home of the ".old" copy, the cut and
  // the rename.
  // Records a failure about `path` ("<path>: <what>", the system error's
  // description after it when `err` is not 0) and throws a copy.
  [[noreturn]] void failFile(const std::string& path, const std::string& what,
                             int err);
  // Puts `path` in front of the failure of the record being handled, and
  // `after` behind it, and throws it again.
  [[noreturn]] void failAbout(const std::string& path,
                              const std::string& after = "");
  // Copies `saveFile` whole and durably to `saveFile` + ".old"; throws
  // without changing either when that name is `saveFile` itself (a hard or
  // symbolic link) or the copy fails.
  void keepOldCopy(const std::string& saveFile);
  // Copies the damaged file to ".old", then rewrites it with the records
  // that start before `damageAt`.
  void repair(const std::string& saveFile, uint64_t damageAt);
  // Copies the saved run data file, open for appending as `fd`, to its path
  // + ".old", then cuts it to `recordsEnd` bytes.
  void cutSavedTail(int fd, uint64_t recordsEnd, uint64_t fileSize);

  Configuration& configuration;
  Metrics& metrics;
  std::set<uint32_t> runIdentifiers;
  std::string failure;
  int failureErrno = 0;
  Fault fault = Fault::kNone;
  // Bytes that the last successful readRecord consumed.
  uint64_t lastRecordSize = 0;
  // Offset of the record that readAllRuns reads, from where it started.
  uint64_t recordStart = 0;
  Shortcuts shortcuts;
  // For streams that cannot tell their position: the stream buffer last read
  // and the bytes this Input consumed from it, reset when it ended.
  const std::streambuf* trackedBuf = nullptr;
  uint64_t trackedOffset = 0;

  // Run collection (collection.cc).
  // Reads every record of the saved run data file, storing the relevant
  // samples; a file that cannot be opened holds none. Sets `recordsEnd` to
  // the offset after the last complete record and returns the number of
  // stray bytes after it.
  uint64_t loadSavedRuns(uint64_t& recordsEnd);
  // Reads the next delivery of the incoming run file open as `fd` into
  // `record`; false when it held no record. Sets `run` to the identifier
  // the delivery began with.
  bool readDelivery(int fd, const std::string& fileIn, std::string& record,
                    uint32_t& run);

  RunObserver runObserver;
  unsigned cutTailBytes = 0;
  double deliveryTimeout = 0;
};

#endif  // VARANTO_MEASUREMENT_INPUT_H_
