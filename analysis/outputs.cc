#include "analysis/outputs.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "analysis/html.h"
#include "analysis/json_writer.h"
#include "analysis/plots.h"

void writeOutputs(config& cfg, const OutputSettings& settings,
                  ManyResponsesJson* many) {
  if (!settings.any() && many == nullptr) return;
  const Results results = computeResults(cfg, settings.results);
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
