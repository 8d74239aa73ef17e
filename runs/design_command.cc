/*
 * Works out the properties of a two-level factorial design, full or fractional, and prints them as
 * text or JSON. designCommand reads the study file and calls designText or designJson; both start
 * from summarise, so the two formats share one set of figures. summarise takes the algebra from
 * the study's Fraction and an AliasTable built on it. The printers go back to the StudyFile only
 * for file names and factor values. An experiment is a word of bits in which bit f is the level of
 * factor f, 1 for high.
 */
#include "runs/design_command.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "runs/study_store.h"

namespace {

// Above this many added factors the defining relation's words are not
// listed: there are 2^p - 1 of them.
constexpr size_t kMostListedGenerators = 10;

const char kUsage[] = "usage: varanto-runs design study_file [--json]\n";

// Only a negative sign is shown; a positive word gets no mark.
std::string signedName(const Fraction& f, const AliasMember& m) {
  std::string name = m.negative ? "-" : "";
  name += f.effectName(m.factors);
  return name;
}

// What the design command shows, computed once for both formats.
struct Summary {
  // All factors (k) and those added to the basic ones (p): 7 factors of which 4 are basic give k =
  // 7 and p = 3, a 2^(7-3) fraction.
  size_t k = 0;
  size_t p = 0;
  uint64_t runs = 0;
  std::string foldover;  // "", "every factor" or a factor's name
  std::vector<std::string> generators;
  bool relationListed = false;
  std::vector<std::string> relation;
  uint32_t resolution = 0;            // 0: the full design, no word
  std::vector<uint64_t> wordLengths;  // from A3
  std::vector<std::string> chains;
  // The same chains as members: factor names and the sign relative to the
  // first member.
  std::vector<std::vector<std::pair<std::vector<std::string>, bool>>>
      chainMembers;
  std::vector<std::string> clearMain;
  std::vector<std::string> clearTwo;
  std::vector<uint64_t> levels;
};

Summary summarise(const StudyFile& study) {
  const Fraction& f = study.design;
  Summary s;
  s.k = f.numFactors();
  s.p = f.numFactors() - f.numBasic();
  s.runs = f.numRuns();
  if (study.foldover) {
    s.foldover = study.foldoverFactor
                     ? study.factors[*study.foldoverFactor].name
                     : "every factor";
  }
  s.generators = f.generatorTexts();
  // With p = 10 the 1023 words are still listed; with p = 11 there would be 2047, and the printers
  // show no list.
  s.relationListed = s.p <= kMostListedGenerators;
  if (s.relationListed) {
    for (const AliasMember& w : f.definingRelation()) {
      s.relation.push_back(signedName(f, w));
    }
  }
  s.resolution = f.resolution();
  if (!f.isFull()) {
    const std::vector<uint64_t> a = f.wordLengthPattern();
    // Entry i of the pattern counts the words of length i, so the first three are dropped and
    // wordLengths[0] is A3. The min keeps the start within the vector when it has fewer than three
    // entries.
    s.wordLengths.assign(a.begin() + std::min<size_t>(3, a.size()), a.end());
  }
  const AliasTable aliases(f);
  // Columns by the order of their leader, then by its factors in declared
  // order, as the outputs of the analysis list them.
  std::vector<std::pair<std::vector<uint32_t>, uint32_t>> led;
  // Column 0 is left out: with 8 runs, columns 1 to 7 are visited.
  for (uint64_t c = 1; c < f.numRuns(); ++c) {
    const uint32_t column = static_cast<uint32_t>(c);
    // A leader of three or more factors means that the chain holds no main effect or two-factor
    // interaction to show.
    if (aliases.getOrder(column) > 2) continue;
    led.emplace_back(aliases.getLeader(column).factors, column);
  }
  // Size is compared first because plain vector order would put {0,1} before {2}; here {2} comes
  // first, then {0,1}, then {0,2}.
  std::sort(led.begin(), led.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) {
      return a.first.size() < b.first.size();
    }
    return a.first < b.first;
  });
  const auto names = [&f](const std::vector<uint32_t>& factors) {
    std::vector<std::string> out;
    for (uint32_t j : factors) out.push_back(f.getNames()[j]);
    return out;
  };
  for (const auto& [leader, column] : led) {
    s.chains.push_back(aliases.chainName(column));
    const AliasMember& lead = aliases.getLeader(column);
    // The leader opens the list with the sign false, as the reference for the members after it.
    std::vector<std::pair<std::vector<std::string>, bool>> members = {
        {names(lead.factors), false}};
    for (const AliasMember& m : aliases.getMembers(column)) {
      // Leaving the loop here relies on getMembers giving the members by rising number of factors;
      // in another order, short members after a long one would be lost.
      if (m.factors.size() > 2) break;
      if (m.factors == lead.factors) continue;
      // Two equal signs give false, even when both are negative; a negative member under a
      // positive leader gives true, which the JSON shows as -1.
      members.emplace_back(names(m.factors), m.negative != lead.negative);
    }
    s.chainMembers.push_back(std::move(members));
  }
  // The last argument picks the size of the effects: 1 for main effects here, 2 for two-factor
  // interactions below.
  for (const auto& set : clearEffects(f, aliases, 1)) {
    s.clearMain.push_back(f.effectName(set));
  }
  for (const auto& set : clearEffects(f, aliases, 2)) {
    s.clearTwo.push_back(f.effectName(set));
  }
  s.levels = study.experimentLevels();
  return s;
}

// {"A", "B"} with " = " gives "A = B"; an empty list gives an empty text, so callers that want
// "none" test for it themselves.
std::string joined(const std::vector<std::string>& words,
                   const std::string& between) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

}  // namespace

std::string designText(const StudyFile& study) {
  const Summary s = summarise(study);
  std::string t;
  if (s.p == 0) {
    t += "design: the full 2^" + std::to_string(s.k) + " design, " +
         std::to_string(s.runs) + " experiments\n";
  } else {
    t += "design: a 2^(" + std::to_string(s.k) + "-" + std::to_string(s.p) +
         ") fraction, " + std::to_string(s.runs) + " experiments of " +
         std::to_string(s.k) + " factors";
    if (!s.foldover.empty()) {
      t += " (the fraction and its fold-over of " + s.foldover + ")";
    }
    t += "\n";
  }
  t += "generators:";
  t += s.generators.empty() ? " none\n" : "\n";
  for (const std::string& g : s.generators) t += "  " + g + "\n";
  if (s.p > 0) {
    if (s.relationListed) {
      t += "defining relation: I = " + joined(s.relation, " = ") + "\n";
    } else {
      // The 1 is 64 bits wide so that the shift holds for a large p, where an int would overflow.
      t += "defining relation: the " +
           std::to_string((uint64_t{1} << s.p) - 1) +
           " products of the generators' words\n";
    }
    t += "resolution: " + romanNumeral(s.resolution) + "\n";
    t += "word-length pattern:";
    // The index is shifted back by the three entries that summarise dropped: {7, 7} prints as "
    // A3=7 A4=7".
    for (size_t i = 0; i < s.wordLengths.size(); ++i) {
      t +=
          " A" + std::to_string(i + 3) + "=" + std::to_string(s.wordLengths[i]);
    }
    t += "\n";
  } else {
    t += "defining relation: none (every effect is estimated on its own)\n";
  }
  t += "alias chains up to two-factor interactions:\n";
  for (const std::string& c : s.chains) t += "  " + c + "\n";
  t += "clear main effects: " +
       (s.clearMain.empty() ? std::string("none") : joined(s.clearMain, " ")) +
       "\n";
  t += "clear two-factor interactions: " +
       (s.clearTwo.empty() ? std::string("none") : joined(s.clearTwo, " ")) +
       "\n";
  t += "experiments:\n";
  for (size_t i = 0; i < s.levels.size(); ++i) {
    t += "  " + experimentFileName(study, s.levels[i]);
    for (size_t f = 0; f < s.k; ++f) {
      const StudyFactor& fac = study.factors[f];
      // The shift binds tighter than the &, so this reads bit f: levels 5, binary 101, sets
      // factors 0 and 2 high and factor 1 low.
      t += " " + fac.name + "=" +
           ((s.levels[i] >> f & 1) != 0 ? fac.high : fac.low);
    }
    t += "\n";
  }
  return t;
}

// ordered_json keeps the keys in the order they are added here; the library's default type would
// sort them by name.
std::string designJson(const StudyFile& study) {
  using Json = nlohmann::ordered_json;
  const Summary s = summarise(study);
  Json experiments = Json::array();
  for (uint64_t levels : s.levels) {
    Json values = Json::object();
    Json signs = Json::object();
    for (size_t f = 0; f < s.k; ++f) {
      const StudyFactor& fac = study.factors[f];
      const bool high = (levels >> f & 1) != 0;
      values[fac.name] = high ? fac.high : fac.low;
      signs[fac.name] = high ? 1 : -1;
    }
    // Inner braces of two values that begin with a string make the library build an object; in any
    // other shape the list would become an array.
    experiments.push_back({{"file", experimentFileName(study, levels)},
                           {"levels", signs},
                           {"values", values}});
  }
  // Each chain: its members, each as its factors and its sign.
  Json chains = Json::array();
  for (const auto& members : s.chainMembers) {
    Json chain = Json::array();
    for (const auto& [factors, negative] : members) {
      chain.push_back({{"factors", factors}, {"sign", negative ? -1 : 1}});
    }
    chains.push_back(chain);
  }
  // null marks what does not apply or is not listed: no fold-over, a relation with p above 10, the
  // resolution of a full design. word_length_pattern begins at A3, so its first number counts the
  // words of three factors.
  const Json doc = {
      {"study_file", study.path},
      {"k", s.k},
      {"p", s.p},
      {"experiments_count", s.runs},
      {"foldover", s.foldover.empty() ? Json(nullptr) : Json(s.foldover)},
      {"generators", s.generators},
      {"defining_relation",
       s.relationListed ? Json(s.relation) : Json(nullptr)},
      {"resolution", s.p == 0 ? Json(nullptr) : Json(s.resolution)},
      {"word_length_pattern", s.wordLengths},
      {"alias_chains", chains},
      {"clear_main_effects", s.clearMain},
      {"clear_two_factor_interactions", s.clearTwo},
      {"experiments", experiments}};
  // The replace handler puts a substitute character for bytes that are not valid UTF-8, which the
  // default handler would answer with an exception.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

int designCommand(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      // A lone "-" or "--" ends here too, so a study file whose name begins with a dash has to be
      // given as a path such as ./-x.
      std::fprintf(stderr, "varanto-runs: design: unknown option %s\n%s",
                   a.c_str(), kUsage);
      return 2;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Failures of the reader are not caught here and go on to the caller.
  const StudyFile study = readStudyFile(operands[0]);
  const std::string out = json ? designJson(study) : designText(study);
  // The document is complete before the first byte is written, so a failure while computing it
  // prints nothing. fwrite may only fill the buffer; a full disk can show first at fflush, so both
  // are tested.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      std::fflush(stdout) != 0) {
    throw StudyError(std::string("standard output: cannot write: ") +
                     std::strerror(errno));
  }
  return 0;
}
