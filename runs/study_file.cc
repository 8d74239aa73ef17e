/*
 * Turns the text of a study file into a StudyFile, and later turns that into file names, command
 * lines and seeds. Parsing has two phases: the entries are first collected word by word in
 * whatever order they stand, then the checks and the choice of design run, because they need the
 * complete list of factors. A failure is thrown as StudyFileError with path and line. An
 * experiment is identified by a 64-bit levels word in which bit i is the level of factor i, and
 * the fold-over, file name and seed functions all rely on that numbering.
 */
#include "runs/study_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "measurement/word_reader.h"

namespace {

// The words of a study file with their lines, one word of lookahead: the
// entries that take the rest of their line stop at the first word of the
// next one.
class Words {
 public:
  // Reads the first word at once, so peek(), line() and atEnd() describe a waiting word from the
  // start.
  explicit Words(std::istream& in) : reader(in) { advance(); }

  bool atEnd() const { return !have; }
  const std::string& peek() const { return word; }
  unsigned line() const { return wordLine; }

  std::string take() {
    // The word is copied before advance(), which overwrites it; from then on line() belongs to the
    // following word, so a caller that needs the line of a key must ask for it before take().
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
    // With no closing brace after this point, no later "{" can be closed either, so the search
    // ends here.
    if (close == std::string::npos) break;
    // The name is the text between the braces. In "--n={size}" the start is 4, the end is 10 and
    // the name is "size".
    found.push_back({at, close + 1, word.substr(at + 1, close - at - 1)});
    at = close + 1;
  }
  return found;
}

// A factor name must be findable by placeholdersOf() when written between braces, so an empty name
// or one holding a brace is refused.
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

  // Each turn of the loop takes one key and whatever that key consumes. A key with a single value
  // leaves further words of its line unread, so they are then taken as keys themselves.
  StudyFile parse() {
    StudyFile s;
    s.path = path;
    // The folder is what relative paths are later resolved against: "a/b.study" gives "a",
    // "/b.study" gives "/", and a bare "b.study" gives ".".
    const size_t slash = path.rfind('/');
    s.folder = slash == std::string::npos ? "."
               : slash == 0               ? "/"
                                          : path.substr(0, slash);
    std::map<std::string, unsigned> seen;
    unsigned commandLine = 0;
    while (!words.atEnd()) {
      const unsigned line = words.line();
      const std::string key = words.take();
      // Factor entries repeat by nature and readFactor() has its own check for duplicates. A
      // repeated "generator" passes the test below because isKey() does not list it.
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
      } else if (key == "seeds") {
        const std::string mode = value(line, "common or independent");
        if (mode != "common" && mode != "independent") {
          fail(line, "\"seeds\" takes common or independent, not \"" +
                         mode + "\"");
        }
        s.independentSeeds = mode == "independent";
      } else if (key == "factor") {
        readFactor(line, s);
      } else if (key == "command") {
        s.command = restOfLine(line);
        if (s.command.empty()) fail(line, "\"command\" names no program");
        commandLine = line;
      } else if (key == "runs" || key == "resolution") {
        // Two "runs" lines were already refused as a duplicate key, so what is caught here is
        // "runs" together with "resolution". A mix with generator lines is left to
        // resolveDesign(), which sees it whichever came first.
        if (!design.kind.empty()) {
          fail(line, "\"" + key + "\" with \"" + design.kind + "\" (line " +
                         std::to_string(design.line) +
                         "): a study file takes one of runs, resolution and "
                         "generator lines");
        }
        design.kind = key;
        design.line = line;
        design.value = value(line, key == "runs" ? "the number of experiments"
                                                 : "the resolution");
      } else if (key == "generator") {
        std::string text;
        // The words are joined without spaces, so "E = A*B" and "E=A*B" give the same generator
        // text.
        for (const std::string& w : restOfLine(line)) text += w;
        design.generators.push_back({text, line});
      } else if (key == "foldover") {
        const std::vector<std::string> rest = restOfLine(line);
        if (rest.size() > 1) {
          fail(line, "\"foldover\" takes one factor at most");
        }
        design.foldoverLine = line;
        design.foldoverFactor = rest.empty() ? "" : rest[0];
      } else if (key == "slurm") {
        for (const std::string& w : restOfLine(line)) {
          s.slurmOptions += (s.slurmOptions.empty() ? "" : " ") + w;
        }
      } else {
        fail(line, "unknown entry \"" + key + "\"");
      }
    }
    // A missing entry has no line of its own, so it is reported at the line where reading ended.
    const unsigned end = words.line();
    if (s.directory.empty()) fail(end, "no \"directory\" entry");
    if (s.responseVar.empty()) fail(end, "no \"response_var\" entry");
    if (s.measures.empty()) fail(end, "no \"measures\" entry");
    if (s.command.empty()) fail(end, "no \"command\" entry");
    // These run after the loop because a command may stand above the factors it uses. Unknown
    // placeholders are refused first, then the design is settled, and last come the guards against
    // unused factors and a missing seed.
    checkPlaceholders(commandLine, s);
    resolveDesign(s);
    checkGuards(commandLine, s);
    return s;
  }

 private:
  // The keys that may appear once at most. A new key that must not be repeated has to be added
  // here as well as in the chain of parse().
  static bool isKey(const std::string& key) {
    static const std::set<std::string> kKeys = {
        "directory", "response_var", "measures",   "target",
        "command",   "slurm",        "timeout",    "unseeded",
        "runs",      "resolution",   "foldover",   "seeds"};
    return kKeys.count(key) != 0;
  }

  // A whole number from `low` to `high`, or a failure naming the line.
  uint32_t number(unsigned line, const std::string& key,
                  const std::string& w, uint32_t low, uint32_t high) const {
    char* end = nullptr;
    errno = 0;
    // strtol stops at the first character that is no digit, so "16x" is caught by *end, and a
    // number too large for long by errno.
    const long n = std::strtol(w.c_str(), &end, 10);
    if (w.empty() || *end != '\0' || errno != 0 || n < low || n > high) {
      fail(line, "\"" + key + "\" takes a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high) +
                     ", not \"" + w + "\"");
    }
    return static_cast<uint32_t>(n);
  }

  // A resolution as the outputs write it, III to VIII, or in digits from 3
  // to the most factors a fraction has; a failure naming the line otherwise.
  uint32_t resolutionNumber(unsigned line, const std::string& w) const {
    static const char* const kNumerals[] = {"III", "IV", "V",
                                            "VI",  "VII", "VIII"};
    for (uint32_t i = 0; i < std::size(kNumerals); ++i) {
      // The numerals start at III, hence the offset: "V" has index 2 and gives 5.
      if (w == kNumerals[i]) return i + 3;
    }
    const bool digits =
        !w.empty() && w.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      const unsigned long n = std::strtoul(w.c_str(), nullptr, 10);
      // Nine digits at most keep the number within 32 bits, so the cast cannot cut it; a longer
      // word is refused whatever strtoul made of it.
      if (w.size() <= 9 && n >= 3 && n <= kMaxFractionFactors) {
        return static_cast<uint32_t>(n);
      }
    }
    fail(line, "\"resolution\" takes III to VIII or a whole number from 3 "
               "to " + std::to_string(kMaxFractionFactors) + ", not \"" + w +
               "\"");
  }

  std::vector<std::string> factorNames(const StudyFile& s) const {
    std::vector<std::string> names;
    for (const StudyFactor& f : s.factors) names.push_back(f.name);
    return names;
  }

  // The fraction of `runs N`: the full design for N = 2^k.
  Fraction byRuns(const StudyFile& s) const {
    const std::vector<std::string> names = factorNames(s);
    const uint32_t k = static_cast<uint32_t>(names.size());
    const uint32_t n =
        number(design.line, "runs", design.value, 1, 1u << kMaxStudyFactors);
    // The bound on k is tested first so that the shift stays within the width of the type. For 3
    // factors, 8 is the full design, 16 is refused below as too many, and 4 is looked up in the
    // catalogue.
    if (k <= kMaxStudyFactors && n == 1u << k) return Fraction::full(names);
    if (k < 32 && n > 1u << k) {
      fail(design.line, "runs " + design.value + ": more than the " +
                            std::to_string(1u << k) +
                            " experiments of the full design");
    }
    const CatalogueRow* row = catalogueRow(k, n);
    if (row == nullptr) {
      // Collects the sizes that would have been accepted for this number of factors, for the
      // message alone.
      std::string sizes;
      for (const CatalogueRow& r : fractionCatalogue()) {
        if (r.k == k) sizes += (sizes.empty() ? "" : ", ") + std::to_string(r.runs);
      }
      if (k <= kMaxStudyFactors) {
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(1u << k) +
                 " for the full design";
      }
      fail(design.line,
           "runs " + design.value + ": the catalogue has no fraction of " +
               std::to_string(k) + " factors in " + design.value +
               " experiments" +
               (sizes.empty() ? std::string(" (none of that many factors)")
                              : " (it has " + sizes + ")"));
    }
    return catalogueFraction(*row, names);
  }

  // The smallest catalogued fraction (or the full design) of at least the
  // resolution asked for.
  Fraction byResolution(const StudyFile& s) const {
    const std::vector<std::string> names = factorNames(s);
    const uint32_t k = static_cast<uint32_t>(names.size());
    const uint32_t wanted = resolutionNumber(design.line, design.value);
    const CatalogueRow* best = nullptr;
    for (const CatalogueRow& r : fractionCatalogue()) {
      // The strict comparison keeps the first of several rows with equally few runs.
      if (r.k == k && r.resolution >= wanted &&
          (best == nullptr || r.runs < best->runs)) {
        best = &r;
      }
    }
    // The full design has no word: it serves any resolution, when smaller.
    if (k <= kMaxStudyFactors && (best == nullptr || (1u << k) <= best->runs)) {
      return Fraction::full(names);
    }
    if (best == nullptr) {
      fail(design.line, "resolution " + design.value +
                            ": the catalogue has no fraction of " +
                            std::to_string(k) + " factors of resolution " +
                            design.value + " or more");
    }
    return catalogueFraction(*best, names);
  }

  Fraction byGenerators(const StudyFile& s) const {
    const std::vector<std::string> names = factorNames(s);
    std::vector<Generator> parsed;
    for (const auto& [text, line] : design.generators) {
      try {
        // Generators are parsed one by one so that a malformed one is reported on its own line;
        // those that are well formed but do not work together surface in fromGenerators() below.
        parsed.push_back(Fraction::parseGenerator(text, names));
      } catch (const FractionError& e) {
        fail(line, "generator " + text + ": " + e.what());
      }
    }
    try {
      return Fraction::fromGenerators(names, parsed);
    } catch (const FractionError& e) {
      // The item of the error is used as an index into the generators. That works because parsed
      // holds them in the order of design.generators, one for one. An error without an item is
      // reported at the first generator line.
      const size_t at = e.getItem();
      fail(at == FractionError::kNoItem ? design.generators[0].second
                                        : design.generators[at].second,
           std::string("generator: ") + e.what());
    }
  }

  // Chooses the fraction from the one kind of design line given, or the full design when there is
  // none, and then applies the fold-over. s.fraction stays the design before folding, while
  // s.design is what the whole study amounts to.
  void resolveDesign(StudyFile& s) const {
    const bool byKey = !design.kind.empty();
    if (byKey && !design.generators.empty()) {
      fail(design.generators[0].second,
           "\"generator\" with \"" + design.kind +
               "\" (line " + std::to_string(design.line) +
               "): a study file takes one of runs, resolution and generator "
               "lines");
    }
    const bool anyLine = byKey || !design.generators.empty();
    // More factors than a full design may have are accepted while reading, since a design line can
    // stand further down. Without such a line the study would need the full design, so the refusal
    // comes here, at the line readFactor() noted.
    if (s.factors.size() > kMaxStudyFactors && !anyLine) {
      fail(manyFactorsLine, "more than " + std::to_string(kMaxStudyFactors) +
                                " factors");
    }
    if (design.kind == "runs") {
      s.fraction = byRuns(s);
    } else if (design.kind == "resolution") {
      s.fraction = byResolution(s);
    } else if (!design.generators.empty()) {
      s.fraction = byGenerators(s);
    } else {
      s.fraction = Fraction::full(factorNames(s));
    }
    // The line to blame for a design that is refused. 0 stands for no design line, where the full
    // design of at most kMaxStudyFactors factors was built.
    const unsigned at = byKey ? design.line
                        : anyLine ? design.generators[0].second
                                  : 0;
    if (s.fraction.numBasic() > kMaxStudyFactors) {
      fail(at, "more than 2^" + std::to_string(kMaxStudyFactors) +
                   " experiments");
    }
    if (!s.fraction.isFull()) {
      for (const StudyFactor& f : s.factors) {
        if (f.name.find_first_of("=*") != std::string::npos ||
            f.name[0] == '-') {
          fail(at, "factor " + f.name +
                       " of a fraction: its name holds \"=\" or \"*\" or "
                       "begins with \"-\", which alias chains use");
        }
      }
    }
    s.design = s.fraction;
    if (design.foldoverLine == 0) return;
    s.foldover = true;
    if (s.fraction.isFull()) {
      fail(design.foldoverLine,
           "\"foldover\" continues a fraction, and this is the full design");
    }
    // Without a named factor s.foldoverFactor stays unset, which experimentLevels() takes as
    // reversing all factors.
    if (!design.foldoverFactor.empty()) {
      const std::vector<std::string> names = factorNames(s);
      const auto it =
          std::find(names.begin(), names.end(), design.foldoverFactor);
      if (it == names.end()) {
        fail(design.foldoverLine,
             "foldover: \"" + design.foldoverFactor + "\" is not a factor");
      }
      s.foldoverFactor = static_cast<size_t>(it - names.begin());
    }
    try {
      s.design = s.fraction.foldOver(s.foldoverFactor);
    } catch (const FractionError& e) {
      fail(design.foldoverLine, e.what());
    }
  }

  // Declared noreturn because callers count on it: resolutionNumber() ends in this call without a
  // return, and byRuns() dereferences its row after it.
  [[noreturn]] void fail(unsigned line, const std::string& reason) const {
    throw StudyFileError(path + ":" + std::to_string(line) + ": " + reason);
  }

  // The one word that follows a key on its line.
  std::string value(unsigned line, const std::string& what) {
    // The line test keeps a key with its value missing from swallowing the key of the next line.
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
    // strtod also accepts words such as "inf" and "nan", which the finiteness test refuses; *end
    // catches trailing text as in "5s".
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
    // "seed" and "out" are reserved because expandCommand() fills those placeholders itself and
    // would never look up a factor of that name.
    if (!isPlaceholderName(name) || name == "seed" || name == "out") {
      fail(line, "\"" + name +
                     "\" cannot name a factor (not seed, out, nor a name "
                     "with braces)");
    }
    // The levels are compared as text, since they are put into the command as written and need not
    // be numbers.
    if (f[1] == f[2]) {
      fail(line, "factor " + name + " has the same value at both levels");
    }
    for (const StudyFactor& other : s.factors) {
      if (other.name == name) fail(line, "factor " + name + " given twice");
    }
    if (s.factors.size() == kMaxFractionFactors) {
      fail(line, "more than " + std::to_string(kMaxFractionFactors) +
                     " factors");
    }
    // True just once, for the first factor beyond the bound, so the line noted is that of the
    // factor which made the full design impossible.
    if (s.factors.size() == kMaxStudyFactors) manyFactorsLine = line;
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
        // at() finds an entry for each factor, as readFactor() records the line together with the
        // factor.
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
  // A reference, not a copy: the string given to the constructor must outlive the parser.
  const std::string& path;
  // The design lines as read, resolved once the factors are known.
  struct {
    std::string kind;  // "runs", "resolution" or empty
    unsigned line = 0;
    std::string value;
    std::vector<std::pair<std::string, unsigned>> generators;
    unsigned foldoverLine = 0;
    std::string foldoverFactor;
  } design;
  // The line of the factor past the bound of a full design.
  unsigned manyFactorsLine = 0;
  // The line of each factor's entry, by name.
  std::map<std::string, unsigned> factorLines;
};

}  // namespace

// An absolute path is kept, and a relative one is taken from the folder of the study file: "out"
// in "a/b.study" becomes "a/out". The root folder is handled apart to avoid a double slash.
std::string StudyFile::resolve(const std::string& p) const {
  if (!p.empty() && p[0] == '/') return p;
  if (folder == ".") return p;
  return folder == "/" ? "/" + p : folder + "/" + p;
}

// The experiments of the fraction come first, followed by their mirror images in the same order,
// so image i stands at n + i. With three factors, levels 1 (binary 001) mirrors to 6 (110) when
// all are reversed, and to 3 (011) when just the factor with index 1 is.
std::vector<uint64_t> StudyFile::experimentLevels() const {
  std::vector<uint64_t> levels = fraction.experimentLevels();
  if (!foldover) return levels;
  const size_t k = factors.size();
  // Shifting a 64-bit number by 64 is undefined, so 64 factors need their own case.
  const uint64_t all = k == 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1;
  const uint64_t mirror =
      foldoverFactor ? uint64_t{1} << *foldoverFactor : all;
  // The size is fixed before the loop because push_back makes the vector grow.
  const size_t n = levels.size();
  for (size_t i = 0; i < n; ++i) levels.push_back(levels[i] ^ mirror);
  return levels;
}

// The first factor is the leftmost digit although it is the lowest bit: levels 5 with four factors
// gives "exp_1010.runs". Without factors the name is "exp.runs".
std::string experimentFileName(const StudyFile& study, uint64_t levels) {
  std::string bits;
  for (size_t f = 0; f < study.factors.size(); ++f) {
    bits += (levels >> f & 1) != 0 ? '1' : '0';
  }
  return "exp" + (bits.empty() ? "" : "_" + bits) + ".runs";
}

// Tells whether the command has an {out} placeholder, and so is given the output path by
// expandCommand().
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
  // Tested after parsing, because a read error can end the input early and leave entries that
  // parse well but are not the whole file.
  if (in.bad()) throw StudyFileError(path + ": cannot read");
  return s;
}

// Each command word yields exactly one argument, so a value with spaces is not split. Inserted
// text is not searched for placeholders again: a value that itself contains "{seed}" is passed on
// literally.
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
      // Copies the ordinary text between the previous placeholder and this one; the append after
      // the loop adds what follows the last.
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

namespace {

constexpr uint32_t kSeedMask = kMaxIndependentRounds - 1;  // 31 bits
// Odd multipliers: each is one to one on 31-bit numbers.
constexpr uint32_t kSeedMul1 = 0x2c1b3c6dU;
// Changing a multiplier, or the shifts in mixSeed(), gives other seeds for the same rounds, so
// seeds made earlier would no longer map back to their rounds.
constexpr uint32_t kSeedMul2 = 0x297a2d39U;

// The keys of an experiment's mix: its levels through the finaliser of
// splitmix64, a 64-bit function that scatters every bit of its input.
void seedKeys(uint64_t levels, uint32_t& k1, uint32_t& k2) {
  // The two keys come from separate halves of the mixed word, 31 bits from each. mixSeed() and
  // unmixSeed() must both derive them here, or the second would not undo the first.
  uint64_t z = levels + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  k1 = static_cast<uint32_t>(z) & kSeedMask;
  k2 = static_cast<uint32_t>(z >> 32) & kSeedMask;
}

// The inverse of a multiplication by the odd `a` modulo 2^32 (Newton's
// iteration doubles the correct low bits each step), and so modulo 2^31.
uint32_t inverseOf(uint32_t a) {
  // An odd number squared is 1 modulo 8, which is why a serves as its own first guess. The correct
  // bits then go 3, 6, 12, 24, 48, so the loop covers all 32. For a = 3 the first step gives -21,
  // and -21 * 3 = -63 is 1 modulo 64.
  uint32_t x = a;  // right in its low 3 bits
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// y = x ^ (x >> s) undone on 31-bit numbers.
uint32_t unshift(uint32_t y, int s) {
  // The top s bits of y are already those of x, and each pass makes s more correct. A shift of 16
  // needs one pass, a shift of 13 two (13, 26, 39 bits).
  uint32_t x = y;
  for (int done = s; done < 31; done += s) x = y ^ (x >> s);
  return x;
}

// Maps a 31-bit number to a 31-bit number, one to one for given levels: adding a key, multiplying
// by an odd number and the xor with a right shift can each be undone. Different rounds of one
// experiment therefore never share a seed; between experiments no such promise is made.
uint32_t mixSeed(uint64_t levels, uint32_t x) {
  uint32_t k1, k2;
  seedKeys(levels, k1, k2);
  x = (x + k1) & kSeedMask;
  x = (x * kSeedMul1) & kSeedMask;
  x ^= x >> 16;
  x = (x + k2) & kSeedMask;
  x = (x * kSeedMul2) & kSeedMask;
  x ^= x >> 13;
  return x;
}

// The steps of mixSeed() undone in reverse order, last one first. A change to either function must
// be matched in the other.
uint32_t unmixSeed(uint64_t levels, uint32_t x) {
  uint32_t k1, k2;
  seedKeys(levels, k1, k2);
  x = unshift(x, 13);
  // Unsigned arithmetic wraps modulo 2^32, and the mask reduces that to modulo 2^31, where the
  // inverse still holds.
  x = (x * inverseOf(kSeedMul2)) & kSeedMask;
  x = (x - k2) & kSeedMask;
  x = unshift(x, 16);
  x = (x * inverseOf(kSeedMul1)) & kSeedMask;
  x = (x - k1) & kSeedMask;
  return x;
}

}  // namespace

// With common seeds the seed is the round number, the same for all experiments. With independent
// seeds the round is shifted to start from 0, mixed and shifted back, so seeds run from 1 to
// kMaxIndependentRounds and 0 is left to mean a round out of range.
uint32_t replicationSeed(const StudyFile& study, uint64_t levels,
                         uint32_t round) {
  if (!study.independentSeeds) return round;
  if (round == 0 || round > kMaxIndependentRounds) return 0;
  return 1 + mixSeed(levels, round - 1);
}

// The inverse of replicationSeed(): for a valid round, the seed it gave leads back to that round
// under the same levels and seed mode. For a seed outside the independent range it returns false
// and leaves round untouched.
bool roundOfSeed(const StudyFile& study, uint64_t levels, uint32_t seed,
                 uint32_t& round) {
  if (!study.independentSeeds) {
    round = seed;
    return true;
  }
  if (seed == 0 || seed > kMaxIndependentRounds) return false;
  round = 1 + unmixSeed(levels, seed - 1);
  return true;
}
