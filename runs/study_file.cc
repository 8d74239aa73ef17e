#include "runs/study_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "measurement/word_reader.h"

namespace {

// The words of a study file with their lines, one word of lookahead: the
// entries that take the rest of their line stop at the first word of the
// next one.
class Words {
 public:
  explicit Words(std::istream& in) : reader(in) { advance(); }

  bool atEnd() const { return !have; }
  const std::string& peek() const { return word; }
  unsigned line() const { return wordLine; }

  std::string take() {
    std::string w = word;
    advance();
    return w;
  }

 private:
  void advance() {
    have = reader.next(word);
    wordLine = reader.getLine();
  }

  WordReader reader;
  std::string word;
  bool have = false;
  unsigned wordLine = 1;
};

// A placeholder found in a command word: its name and where it stands.
struct Placeholder {
  size_t start;
  size_t end;  // one past the closing brace
  std::string name;
};

// The placeholders of `word`: every "{" up to the next "}". A "{" that no
// "}" closes is an ordinary character.
std::vector<Placeholder> placeholdersOf(const std::string& word) {
  std::vector<Placeholder> found;
  size_t at = 0;
  while ((at = word.find('{', at)) != std::string::npos) {
    const size_t close = word.find('}', at + 1);
    if (close == std::string::npos) break;
    found.push_back({at, close + 1, word.substr(at + 1, close - at - 1)});
    at = close + 1;
  }
  return found;
}

bool isPlaceholderName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '{' || c == '}') return false;
  }
  return true;
}

class Parser {
 public:
  Parser(std::istream& in, const std::string& p) : words(in), path(p) {}

  StudyFile parse() {
    StudyFile s;
    s.path = path;
    const size_t slash = path.rfind('/');
    s.folder = slash == std::string::npos ? "."
               : slash == 0               ? "/"
                                          : path.substr(0, slash);
    std::map<std::string, unsigned> seen;
    unsigned commandLine = 0;
    while (!words.atEnd()) {
      const unsigned line = words.line();
      const std::string key = words.take();
      if (key != "factor") {
        const auto [it, fresh] = seen.emplace(key, line);
        if (!fresh && isKey(key)) {
          fail(line, "\"" + key + "\" given twice (first on line " +
                         std::to_string(it->second) + ")");
        }
      }
      if (key == "directory") {
        s.directory = value(line, "the study directory");
      } else if (key == "response_var") {
        s.responseVar = value(line, "the response variable's name");
      } else if (key == "measures") {
        s.measures = value(line, "the measure configuration file");
      } else if (key == "target") {
        s.target = positiveNumber(line, "the target half-width",
                                  "the target must be a positive number");
        s.hasTarget = true;
      } else if (key == "timeout") {
        s.timeout = positiveNumber(
            line, "the timeout in seconds",
            "the timeout must be a positive number of seconds");
      } else if (key == "unseeded") {
        if (!words.atEnd() && words.line() == line) {
          fail(line, "\"unseeded\" takes no value");
        }
        s.unseeded = true;
      } else if (key == "factor") {
        readFactor(line, s);
      } else if (key == "command") {
        s.command = restOfLine(line);
        if (s.command.empty()) fail(line, "\"command\" names no program");
        commandLine = line;
      } else if (key == "slurm") {
        for (const std::string& w : restOfLine(line)) {
          s.slurmOptions += (s.slurmOptions.empty() ? "" : " ") + w;
        }
      } else {
        fail(line, "unknown entry \"" + key + "\"");
      }
    }
    const unsigned end = words.line();
    if (s.directory.empty()) fail(end, "no \"directory\" entry");
    if (s.responseVar.empty()) fail(end, "no \"response_var\" entry");
    if (s.measures.empty()) fail(end, "no \"measures\" entry");
    if (s.command.empty()) fail(end, "no \"command\" entry");
    checkPlaceholders(commandLine, s);
    checkGuards(commandLine, s);
    return s;
  }

 private:
  static bool isKey(const std::string& key) {
    static const std::set<std::string> kKeys = {
        "directory", "response_var", "measures", "target",
        "command",   "slurm",        "timeout",  "unseeded"};
    return kKeys.count(key) != 0;
  }

  [[noreturn]] void fail(unsigned line, const std::string& reason) const {
    throw StudyFileError(path + ":" + std::to_string(line) + ": " + reason);
  }

  // The one word that follows a key on its line.
  std::string value(unsigned line, const std::string& what) {
    if (words.atEnd() || words.line() != line) fail(line, "expected " + what);
    return words.take();
  }

  std::vector<std::string> restOfLine(unsigned line) {
    std::vector<std::string> out;
    while (!words.atEnd() && words.line() == line) out.push_back(words.take());
    return out;
  }

  // The positive finite number that follows a key on its line; `what`
  // names the value when it is missing, `rule` the reason it is refused.
  double positiveNumber(unsigned line, const std::string& what,
                        const std::string& rule) {
    const std::string w = value(line, what);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(w.c_str(), &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(v) || v <= 0) {
      fail(line, rule + ", not \"" + w + "\"");
    }
    return v;
  }

  void readFactor(unsigned line, StudyFile& s) {
    const std::vector<std::string> f = restOfLine(line);
    if (f.size() != 3) {
      fail(line,
           "a factor is a name and its values at the low and the high "
           "level: three words, not " +
               std::to_string(f.size()));
    }
    const std::string& name = f[0];
    if (!isPlaceholderName(name) || name == "seed" || name == "out") {
      fail(line, "\"" + name +
                     "\" cannot name a factor (not seed, out, nor a name "
                     "with braces)");
    }
    if (f[1] == f[2]) {
      fail(line, "factor " + name + " has the same value at both levels");
    }
    for (const StudyFactor& other : s.factors) {
      if (other.name == name) fail(line, "factor " + name + " given twice");
    }
    if (s.factors.size() == kMaxStudyFactors) {
      fail(line, "more than " + std::to_string(kMaxStudyFactors) +
                     " factors");
    }
    s.factors.push_back({f[0], f[1], f[2]});
    factorLines[name] = line;
  }

  void checkPlaceholders(unsigned line, const StudyFile& s) const {
    for (const std::string& w : s.command) {
      for (const Placeholder& p : placeholdersOf(w)) {
        if (p.name == "seed" || p.name == "out") continue;
        bool known = false;
        for (const StudyFactor& f : s.factors) known |= f.name == p.name;
        if (!known) {
          fail(line, "unknown placeholder {" + p.name +
                         "} in the command: not a factor, {seed} or {out}");
        }
      }
    }
  }

  // What would make every result look sound and be wrong: a factor that
  // never reaches the model (each of its effects exactly 0, half the
  // experiments duplicates of the others), and a command without a seed
  // (every run of an experiment the same, every half-width 0).
  void checkGuards(unsigned line, const StudyFile& s) const {
    std::set<std::string> passed;
    for (const std::string& w : s.command) {
      for (const Placeholder& p : placeholdersOf(w)) passed.insert(p.name);
    }
    for (const StudyFactor& f : s.factors) {
      if (passed.count(f.name) == 0) {
        fail(factorLines.at(f.name),
             "factor " + f.name + " is not passed to the command");
      }
    }
    if (!s.unseeded && passed.count("seed") == 0) {
      fail(line,
           "the command passes no {seed}: every run of an experiment would "
           "be the same; pass {seed} to the model, or write \"unseeded\" "
           "for a model that seeds itself or is deterministic");
    }
  }

  Words words;
  const std::string& path;
  // The line of each factor's entry, by name.
  std::map<std::string, unsigned> factorLines;
};

}  // namespace

std::string StudyFile::resolve(const std::string& p) const {
  if (!p.empty() && p[0] == '/') return p;
  if (folder == ".") return p;
  return folder == "/" ? "/" + p : folder + "/" + p;
}

bool StudyFile::deliversRecord() const {
  for (const std::string& w : command) {
    for (const Placeholder& p : placeholdersOf(w)) {
      if (p.name == "out") return true;
    }
  }
  return false;
}

StudyFile parseStudyFile(std::istream& in, const std::string& path) {
  return Parser(in, path).parse();
}

StudyFile readStudyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) {
    throw StudyFileError(path + ": cannot open: " + std::strerror(errno));
  }
  StudyFile s = parseStudyFile(in, path);
  if (in.bad()) throw StudyFileError(path + ": cannot read");
  return s;
}

std::vector<std::string> expandCommand(
    const std::vector<std::string>& command,
    const std::map<std::string, std::string>& values, uint32_t seed,
    const std::string& outPath) {
  std::vector<std::string> argv;
  argv.reserve(command.size());
  for (const std::string& w : command) {
    std::string out;
    size_t from = 0;
    for (const Placeholder& p : placeholdersOf(w)) {
      out.append(w, from, p.start - from);
      if (p.name == "seed") {
        out += std::to_string(seed);
      } else if (p.name == "out") {
        out += outPath;
      } else {
        const auto it = values.find(p.name);
        // A placeholder that names nothing stays as written; the study file
        // reader refuses such a command before anything runs.
        out += it != values.end() ? it->second : w.substr(p.start, p.end - p.start);
      }
      from = p.end;
    }
    out.append(w, from, std::string::npos);
    argv.push_back(out);
  }
  return argv;
}
