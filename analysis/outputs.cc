#include "analysis/outputs.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <optional>

#include "analysis/html.h"
#include "analysis/json_writer.h"
#include "analysis/plots.h"

void writeOutputs(config& cfg, const OutputSettings& settings,
                  ManyResponsesJson* many) {
  if (!settings.any() && many == nullptr) return;
  writeResults(computeResults(cfg, settings.results), settings, many);
}

void writeResults(const Results& results, const OutputSettings& settings,
                  ManyResponsesJson* many) {
  if (many != nullptr) many->add(results);
  std::optional<OutputFailure> last;
  auto note = [&last](bool written, const OutputFailure& failure) {
    if (written) return;
    if (last) {
      fprintf(stderr, "varanto: %s: %s\n", last->cause.c_str(),
              strerror(last->err));
    }
    last = failure;
  };
  OutputFailure failure;
  if (!settings.jsonFile.empty()) {
    note(writeTextFile(settings.jsonFile, "JSON file", jsonText(results),
                       failure),
         failure);
  }
  if (!settings.csvFile.empty()) {
    note(writeTextFile(settings.csvFile, "CSV file", csvText(results), failure),
         failure);
  }
  bool drawn = false;
  if (!settings.plotDir.empty()) {
    drawn = writePlots(results, settings.plotDir, failure);
    note(drawn, failure);
  }
  if (!settings.htmlFile.empty()) {
    // The page takes the figures just drawn, or draws its own.
    note(writeHtml(results, settings.htmlFile, drawn ? settings.plotDir : "",
                   failure),
         failure);
  }
  if (last) throw DesignFailure(last->cause, last->err);
}

// Two responses wait at most: the thread keeps pace with the analysis,
// which is no faster, and what waits is held in memory.
constexpr size_t kMostWaiting = 2;
// CSV files being committed at once.
constexpr size_t kMostCommitting = 4;

ResponseOutputs::ResponseOutputs(ManyResponsesJson* json, bool threaded)
    : many(json) {
  if (threaded) worker = std::thread([this] { run(); });
}

ResponseOutputs::~ResponseOutputs() {
  if (!worker.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
  }
  changed.notify_all();
  worker.join();
}

void ResponseOutputs::write(Item& item) {
  Results& results = item.results;
  if (!worker.joinable()) {
    addPValues(results, 0, results.effects.size());
    writeResults(results, item.settings, many);
    return;
  }
  if (item.last) {
    commitCsv(0);
    return;
  }
  addPValues(results, item.pValuesFrom, results.effects.size());
  OutputSettings rest = item.settings;
  rest.csvFile.clear();
  writeResults(results, rest, many);
  if (!item.settings.csvFile.empty()) {
    // A CSV file is made durable and put in its place on a thread of its
    // own, while the next response is written.
    committing.push_back(std::async(
        std::launch::async,
        [path = item.settings.csvFile,
         text = csvText(results)]() -> std::optional<OutputFailure> {
          OutputFailure failed;
          if (writeTextFile(path, "CSV file", text, failed)) return {};
          return failed;
        }));
  }
  commitCsv(kMostCommitting);
}

void ResponseOutputs::commitCsv(size_t most) {
  while (committing.size() > most) {
    const std::optional<OutputFailure> failed = committing.front().get();
    committing.pop_front();
    if (failed) throw DesignFailure(failed->cause, failed->err);
  }
}

void ResponseOutputs::raiseFailure() {
  std::exception_ptr raised;
  {
    std::lock_guard<std::mutex> guard(lock);
    raised = failure;
  }
  if (raised) std::rethrow_exception(raised);
}

void ResponseOutputs::add(Results results, const OutputSettings& settings) {
  Item item{std::move(results), settings};
  if (!worker.joinable()) {
    write(item);
    return;
  }
  // The p-values take as long as the files: the first half are worked out
  // here, the rest on the thread.
  item.pValuesFrom = item.results.effects.size() / 2;
  addPValues(item.results, 0, item.pValuesFrom);
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] {
      return failure || waiting.size() < kMostWaiting;
    });
    if (!failure) waiting.push_back(std::move(item));
  }
  changed.notify_all();
  raiseFailure();
}

void ResponseOutputs::finish() {
  if (!worker.joinable()) return;
  {
    std::unique_lock<std::mutex> guard(lock);
    // The last item only waits for the files still being committed.
    changed.wait(guard, [this] {
      return failure || waiting.size() < kMostWaiting;
    });
    Item last;
    last.last = true;
    if (!failure) waiting.push_back(std::move(last));
  }
  changed.notify_all();
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard,
                 [this] { return failure || (waiting.empty() && !writing); });
  }
  raiseFailure();
}

void ResponseOutputs::run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [this] { return stopping || !waiting.empty(); });
    // What was added before the end is still written.
    if (waiting.empty()) return;
    Item item = std::move(waiting.front());
    waiting.pop_front();
    writing = true;
    guard.unlock();
    changed.notify_all();
    std::exception_ptr raised;
    try {
      write(item);
    } catch (...) {
      raised = std::current_exception();
    }
    guard.lock();
    writing = false;
    if (raised) {
      failure = raised;
      waiting.clear();
      changed.notify_all();
      // Nothing after a failure is written.
      changed.wait(guard, [this] { return stopping; });
      return;
    }
    changed.notify_all();
  }
}

std::string responseOutputName(const std::string& path,
                               const std::string& label, bool directory) {
  // Standard output takes every response's output, one after the other.
  if (path == "-" && !directory) return path;
  std::string safe;
  for (char c : label) {
    if (c == ':') {
      safe += '-';
    } else if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 127) {
      safe += '_';
    } else {
      safe += c;
    }
  }
  if (directory) return path + "/" + safe;
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot that starts the name (".dat") is no extension.
  if (dot == std::string::npos || dot <= nameStart) return path + "-" + safe;
  return path.substr(0, dot) + "-" + safe + path.substr(dot);
}

ManyResponsesJson::ManyResponsesJson(const std::string& path) {
  file.open(path, "JSON file");
  text = "{\n  \"responses\": [";
}

void ManyResponsesJson::add(const Results& results) {
  // Each element is the single response's document, one level deeper.
  text += count++ == 0 ? "\n    " : ",\n    ";
  JsonWriter w(text, 2);
  writeJson(w, results);
  file.write(text);
  text.clear();
}

bool ManyResponsesJson::finish(OutputFailure& failure) {
  text += count == 0 ? "]\n}\n" : "\n  ]\n}\n";
  file.write(text);
  text.clear();
  return file.close(failure);
}
