#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include "analysis/varanto.h"

namespace {

constexpr long kMaxFactors = 30;
// A fraction's factors are a 64-bit set; its basic factors at most
// kMaxFactors.
constexpr long kMaxFractionFactors = 64;

// A decimal integer as the C library's atoi reads it: leading white space,
// an optional sign, digits; a word without leading digits reads as 0. Values
// beyond the range of long saturate instead of being undefined.
long readInteger(const std::string& word) {
  return std::strtol(word.c_str(), nullptr, 10);
}

// Whether `name` is the column name of an interaction: two or more declared
// factors joined by "*" in declared order. Such a response variable would
// share its column of the sign table with the interaction.
bool namesAnInteraction(const std::string& name,
                        const std::vector<std::string>& factors) {
  size_t parts = 0;
  size_t next = 0;  // factors before this index are passed
  size_t start = 0;
  for (;;) {
    const size_t star = name.find('*', start);
    const std::string part = name.substr(start, star - start);
    size_t f = next;
    while (f < factors.size() && factors[f] != part) ++f;
    if (f == factors.size()) return false;
    next = f + 1;
    ++parts;
    if (star == std::string::npos) break;
    start = star + 1;
  }
  return parts >= 2;
}

}  // namespace

config::config() = default;

void config::checkResponseName(const std::string& name,
                               const std::vector<std::string>& names,
                               const std::vector<unsigned>& nameLines) const {
  for (size_t f = 0; f < names.size(); ++f) {
    if (names[f] == name) {
      throw designError(f < nameLines.size() ? nameLines[f] : 0,
                        "factor '" + names[f] +
                            "' has the name of the response variable");
    }
  }
  if (namesAnInteraction(name, names)) {
    throw designError(0, "the response variable '" + name +
                             "' has the name of an interaction column");
  }
}

config::~config() {
  delete[] namePrFac;
  delete[] save;
}

DesignFailure config::designError(unsigned line,
                                  const std::string& reason) const {
  std::string where = parsing;
  if (line != 0) where.append(":").append(std::to_string(line));
  return DesignFailure(where + ": " + reason, EINVAL);
}

std::string config::getNextWord(std::istream& is, bool required) {
  if (!words) words = std::make_unique<WordReader>(is);
  std::string word;
  if (!words->next(word) && required) {
    throw designError(words->getLine(), "unexpected end of the file");
  }
  return word;
}

std::string config::getRequiredWord(std::istream& is, const std::string& what) {
  std::string word = getNextWord(is, false);
  if (word.empty()) {
    throw designError(words->getLine(),
                      "the file ends where " + what + " is expected");
  }
  return word;
}

void config::readEntry(std::istream& is, const std::vector<std::string>& names,
                       std::map<uint64_t, std::string>& combinations,
                       Entry& entry) {
  const std::string experiment = "experiment '" + entry.fileName + "'";
  // Bit f: factor f was given a level; a later pair for it wins.
  uint64_t given = 0;
  for (size_t j = 0; j < names.size(); ++j) {
    std::string name = getRequiredWord(is, "a factor name of " + experiment);
    size_t f = 0;
    while (f < names.size() && names[f] != name) ++f;
    if (f == names.size()) {
      const unsigned line = words->getLine();
      errno = EINVAL;
      perror("config file error");
      throw designError(line, experiment + " names factor '" + name +
                                  "', which is not declared");
    }
    std::string level = getRequiredWord(
        is, "the level of factor '" + name + "' of " + experiment);
    const uint64_t bit = uint64_t{1} << f;
    given |= bit;
    entry.levels = readInteger(level) != 0 ? entry.levels | bit
                                           : entry.levels & ~bit;
  }
  // Every row must hold a sign for every factor, and the rows must be the
  // 2^k distinct combinations: otherwise the effects come out wrong.
  for (size_t f = 0; f < names.size(); ++f) {
    if ((given >> f & 1) == 0) {
      throw designError(
          words->getLine(),
          experiment + " gives no level for factor '" + names[f] + "'");
    }
  }
  if (fraction) checkRelation(entry, names, words->getLine());
  const uint64_t combination = entry.levels;
  auto [same, inserted] = combinations.emplace(combination, entry.fileName);
  if (!inserted) {
    throw designError(words->getLine(),
                      experiment + " has the same levels as experiment '" +
                          same->second + "'");
  }
}

void config::checkRelation(const Entry& entry,
                           const std::vector<std::string>& names,
                           unsigned line) const {
  const uint64_t expected =
      fraction->levelsOf(fraction->rowOf(entry.levels));
  if (expected == entry.levels) return;
  size_t f = 0;
  while (((expected ^ entry.levels) >> f & 1) == 0) ++f;
  throw designError(line, "experiment '" + entry.fileName +
                              "' breaks the defining relation: its factor '" +
                              names[f] + "' is at level " +
                              ((entry.levels >> f & 1) != 0 ? "1" : "0") +
                              " where " + fraction->generatorText(f) +
                              " sets " +
                              ((expected >> f & 1) != 0 ? "1" : "0"));
}

config::GeneratorEntry config::readGenerator(std::istream& is) {
  GeneratorEntry g;
  const std::string target =
      getRequiredWord(is, "the factor name of a generator");
  g.line = words->getLine();
  const std::string equals = getRequiredWord(is, "'=' of a generator");
  if (equals != "=") {
    throw designError(words->getLine(),
                      "a generator is 'generator FACTOR = WORD', not '" +
                          target + " " + equals + "'");
  }
  g.text = target + "=" + getRequiredWord(is, "the word of a generator");
  return g;
}

std::unique_ptr<Fraction> config::buildFraction(
    const std::vector<std::string>& names,
    const std::vector<GeneratorEntry>& generators) const {
  std::vector<Generator> parsed;
  for (const GeneratorEntry& g : generators) {
    try {
      parsed.push_back(Fraction::parseGenerator(g.text, names));
    } catch (const FractionError& e) {
      throw designError(g.line, std::string("generator ") + g.text + ": " +
                                    e.what());
    }
  }
  try {
    return std::make_unique<Fraction>(
        Fraction::fromGenerators(names, parsed));
  } catch (const FractionError& e) {
    const size_t at = e.getItem();
    if (at == FractionError::kNoItem) throw designError(0, e.what());
    throw designError(generators[at].line, "generator " +
                                               generators[at].text + ": " +
                                               e.what());
  }
}

void config::parseFactorBlock(std::istream& is, std::vector<std::string>& names,
                              std::vector<unsigned>& nameLines,
                              std::vector<Entry>& entries,
                              const std::vector<GeneratorEntry>& generators) {
  const std::string count =
      getRequiredWord(is, "the number of factors of num_pr_factors");
  const long k = readInteger(count);
  const long most = generators.empty() ? kMaxFactors : kMaxFractionFactors;
  if (k < 0 || k > most) {
    throw designError(words->getLine(), "num_pr_factors " + count +
                                            " is not between 0 and " +
                                            std::to_string(most));
  }
  if (!generators.empty() && k - static_cast<long>(generators.size()) >
                                 kMaxFactors) {
    throw designError(words->getLine(),
                      "more than " + std::to_string(kMaxFactors) +
                          " basic factors");
  }
  names.clear();
  nameLines.clear();
  entries.clear();
  for (long i = 0; i < k; ++i) {
    std::string name =
        getRequiredWord(is, "the name of factor " + std::to_string(i + 1) +
                                " of " + std::to_string(k));
    if (name.find('*') != std::string::npos) {
      throw designError(words->getLine(),
                        "factor name '" + name + "' contains '*'");
    }
    // An alias chain joins names by "=" and marks a sign by "-".
    if (!generators.empty() &&
        (name.find('=') != std::string::npos || name[0] == '-')) {
      throw designError(words->getLine(),
                        "factor name '" + name +
                            "' of a fraction contains '=' or begins with '-'");
    }
    for (const std::string& declared : names) {
      if (declared == name) {
        throw designError(words->getLine(),
                          "factor '" + name + "' is declared twice");
      }
    }
    names.push_back(name);
    nameLines.push_back(words->getLine());
  }
  // The entries are kept as they arrive: a short file must fail at its
  // missing word without first building a table of 2^k experiments.
  // A fraction may have more factors than 2^k can count.
  fraction.reset();
  if (!generators.empty()) fraction = buildFraction(names, generators);
  const uint32_t n =
      fraction ? static_cast<uint32_t>(fraction->numRuns())
               : static_cast<uint32_t>(std::exp2(static_cast<double>(k)));
  std::map<uint64_t, std::string> combinations;
  for (uint32_t s = 0; s < n; ++s) {
    Entry entry;
    entry.fileName = getRequiredWord(is, "the file name of experiment " +
                                             std::to_string(s + 1) + " of " +
                                             std::to_string(n));
    readEntry(is, names, combinations, entry);
    entries.push_back(std::move(entry));
  }
}

void config::parseConfigFile(std::string confFile, std::string rVar,
                             std::string dataDir) {
  std::ifstream is(confFile);
  if (!is.is_open()) {
    const int err = errno != 0 ? errno : ENOENT;
    throw DesignFailure(confFile + ": cannot open the design file", err);
  }
  parsing = confFile;
  // The word reader refers to `is`: it must not outlive this call.
  struct ReaderReset {
    std::unique_ptr<WordReader>& reader;
    ~ReaderReset() { reader.reset(); }
  } readerReset{words};
  words.reset();

  std::string word = getNextWord(is, true);
  designPaired = false;
  respVar = rVar;
  saveDir = dataDir;
  bool haveBlock = false;
  // "factor_values" lines by factor name, each with the line that gave it;
  // a later line for the same factor replaces the earlier one.
  std::map<std::string, std::pair<FactorValues, unsigned>> values;
  std::vector<std::string> names;
  std::vector<unsigned> nameLines;
  std::vector<Entry> entries;
  // The generators of a fraction come before its factors: they say how many
  // experiments the block lists.
  std::vector<GeneratorEntry> generators;
  while (!word.empty()) {
    if (word == "savefile_dir") {
      if (dataDir.empty()) {
        saveDir = getRequiredWord(is, "the directory of savefile_dir");
      }
    } else if (word == "response_var") {
      if (rVar.empty()) {
        respVar = getRequiredWord(is, "the measure name of response_var");
      }
    } else if (word == "num_pr_factors") {
      parseFactorBlock(is, names, nameLines, entries, generators);
      haveBlock = true;
    } else if (word == "factor_values") {
      // A line of its own, which readers that do not know it skip word by
      // word: the factor's name, its value at the low and at the high level.
      FactorValues v;
      v.known = true;
      const std::string name =
          getRequiredWord(is, "the factor name of factor_values");
      v.low = getRequiredWord(is, "the low value of factor '" + name + "'");
      v.high = getRequiredWord(is, "the high value of factor '" + name + "'");
      values[name] = {v, words->getLine()};
    } else if (word == "error_model") {
      // A line of its own, as factor_values: the analysis a study's report
      // takes, which older readers skip word by word.
      const std::string model =
          getRequiredWord(is, "the error model of error_model");
      if (model != "paired" && model != "pooled") {
        throw designError(words->getLine(),
                          "error_model '" + model +
                              "': not paired or pooled");
      }
      designPaired = model == "paired";
    } else if (word == "generator") {
      if (haveBlock) {
        throw designError(words->getLine(),
                          "a generator after num_pr_factors: the generators "
                          "come before the factors");
      }
      generators.push_back(readGenerator(is));
    }
    word = getNextWord(is, false);
  }

  if (!haveBlock) throw designError(0, "no num_pr_factors entry");
  // Several responses are named and checked one by one instead.
  if (!manyResponses) {
    if (respVar.empty()) {
      throw designError(0,
                        "no response variable: no response_var entry and "
                        "no -o option");
    }
    checkResponseName(respVar, names, nameLines);
  }

  std::vector<FactorValues> valued(names.size());
  for (const auto& [name, given] : values) {
    size_t f = 0;
    while (f < names.size() && names[f] != name) ++f;
    if (f == names.size()) {
      throw designError(given.second, "factor_values names factor '" + name +
                                          "', which is not declared");
    }
    valued[f] = given.first;
  }

  delete[] namePrFac;
  namePrFac = nullptr;
  delete[] save;
  save = nullptr;
  numPrFac = static_cast<uint32_t>(names.size());
  namePrFac = new std::string[names.size()];
  for (size_t f = 0; f < names.size(); ++f) namePrFac[f] = names[f];
  factorValues = std::move(valued);
  aliases.reset();
  if (fraction) aliases = std::make_unique<AliasTable>(*fraction);
  save = new savefile[entries.size()];
  for (size_t s = 0; s < entries.size(); ++s) {
    save[s].saveFileName = std::move(entries[s].fileName);
    save[s].factorLevels = entries[s].levels;
    save[s].levels = fraction ? fraction->rowOf(entries[s].levels)
                              : static_cast<uint32_t>(entries[s].levels);
  }
}
