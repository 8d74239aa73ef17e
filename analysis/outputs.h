#ifndef VARANTO_ANALYSIS_OUTPUTS_H_
#define VARANTO_ANALYSIS_OUTPUTS_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "analysis/results.h"
#include "analysis/varanto.h"

// The outputs beside the report that the command line asks for; an empty
// name asks for none.
struct OutputSettings {
  std::string jsonFile;
  std::string csvFile;
  std::string plotDir;
  std::string htmlFile;
  ResultSettings results;

  bool any() const {
    return !jsonFile.empty() || !csvFile.empty() || !plotDir.empty() ||
           !htmlFile.empty();
  }
};

// The name of an output of one of several responses (`label` as
// ResponseChoice::label() gives it): for a file, `path` with "-" and the label
// before its extension ("response.dat" -> "response-resp_time-1.dat"); for
// a directory, the folder of that name inside `path` ("figures" ->
// "figures/resp_time-1"). In the label, ':' becomes '-', and '/', white
// space and control characters '_'. The file "-", standard output, stays
// "-".
std::string responseOutputName(const std::string& path,
                               const std::string& label, bool directory);

class ManyResponsesJson;

// Writes every output asked for from `cfg`, on which the report has been
// printed, and adds its document to `many` when given. Each is tried even
// when an earlier one failed; every failure but the last is reported on
// standard error, and the last is raised as a DesignFailure once all were
// tried.
void writeOutputs(config& cfg, const OutputSettings& settings,
                  ManyResponsesJson* many = nullptr);

// The same from results already computed.
void writeResults(const Results& results, const OutputSettings& settings,
                  ManyResponsesJson* many = nullptr);

// The outputs of several responses, written one response after the other
// in the order they are added. Threaded, a thread of its own writes them
// while the caller analyses the next response (the results hold all they
// need), and the p-values are shared out: half are worked out by add(),
// the rest by the thread; otherwise each is written at once.
// Either way a failure is raised as writeOutputs raises it: threaded, by
// the add() or finish() that follows it, and no later response is written.
class ResponseOutputs {
 public:
  ResponseOutputs(ManyResponsesJson* json, bool threaded);
  ResponseOutputs(const ResponseOutputs&) = delete;
  ResponseOutputs& operator=(const ResponseOutputs&) = delete;
  // Writes what was added and not written yet, as a run that fails after
  // some responses keeps their files (failures are no longer raised), and
  // ends the thread.
  ~ResponseOutputs();
  // `results` as computeResults gives them without p-values.
  void add(Results results, const OutputSettings& settings);
  // Returns once every response added is written.
  void finish();

 private:
  struct Item {
    Results results;
    OutputSettings settings;
    // The end of the responses: nothing to write but what is left.
    bool last = false;
    // The effects from this one on have no p-value yet.
    size_t pValuesFrom = 0;
  };
  void write(Item& item);
  // Waits until at most `most` CSV files are still being committed.
  void commitCsv(size_t most);
  void run();
  void raiseFailure();

  ManyResponsesJson* many;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Item> waiting;
  bool writing = false;
  bool stopping = false;
  std::exception_ptr failure;
  // The thread's CSV files being committed, in the order of the responses.
  std::deque<std::future<std::optional<OutputFailure>>> committing;
  std::thread worker;
};

// The JSON documents of several responses, one after the other, as the
// elements of the array "responses" of one document, written to its file
// as each is added: only one response's results are held at a time.
class ManyResponsesJson {
 public:
  // Opens `path`; a failure is kept for finish().
  explicit ManyResponsesJson(const std::string& path);
  // Adds the document of `results`.
  void add(const Results& results);
  // Ends the document; false, with `failure` set, when the file could not
  // be opened or written whole.
  bool finish(OutputFailure& failure);

 private:
  StreamedOutput file;
  std::string text;  // what is not written yet
  size_t count = 0;
};

#endif  // VARANTO_ANALYSIS_OUTPUTS_H_
