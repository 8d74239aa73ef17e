/*
 * Models a two-level design as arithmetic on bit vectors: a factor is a word, one bit per basic
 * factor, plus a sign, so multiplying factors means XORing words and signs. fromGenerators()
 * checks the generators and fills the words, which levelsOf() and rowOf() then use to go between a
 * row number and the factor levels. The word length pattern, defining relation and fold-over are
 * derived from the same words. AliasTable sorts effects into columns by their vector, since
 * effects with equal vectors cannot be told apart, and clearEffects() reads those columns. Bad
 * input is reported as a FractionError that carries the index of the generator at fault, or
 * kNoItem.
 */
#include "analysis/fraction.h"

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

namespace {

// The most basic factors a fraction may have: a column is a 32-bit vector.
constexpr size_t kMaxBasic = 30;
// The most factors: an experiment's levels are a 64-bit set.
constexpr size_t kMaxFactors = 64;
// Above this many basic factors the leader of a column without a member of
// three factors or fewer is its product of basic factors, not searched.
constexpr uint32_t kMaxLeaderSearch = 24;

// The products in binomial() and the signed sums in wordLengthPattern() can pass 64 bits for 64
// factors, so they are formed in 128 bits.
__extension__ typedef __int128 Wide;

uint32_t parity(uint32_t v) { return std::popcount(v) & 1u; }

// Binomial coefficient, exact for n <= 64.
Wide binomial(uint32_t n, uint32_t r) {
  if (r > n) return 0;
  Wide b = 1;
  // After step i, b is the binomial coefficient of n - r + i over i, so each division is exact.
  // For n = 5, r = 2 it goes 1, 4, 10. Dividing before multiplying would truncate.
  for (uint32_t i = 1; i <= r; ++i) b = b * (n - r + i) / i;
  return b;
}

}  // namespace

// Without generators each factor becomes basic and gets a bit of its own, so more than kMaxBasic
// names throw.
Fraction Fraction::full(const std::vector<std::string>& names) {
  return fromGenerators(names, {});
}

// Turns text into indices into `names`, so fromGenerators() must be given the same list in the
// same order. With names A, B, C, D, "D=-A*B" gives target 3, negative, factors {0, 1}. Names are
// compared exactly, blanks included. Whether the word makes sense (length, repeats, basic factors
// only) is left to fromGenerators().
Generator Fraction::parseGenerator(const std::string& text,
                                   const std::vector<std::string>& names) {
  const auto find = [&](const std::string& name) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) {
      throw FractionError("\"" + name + "\" is not a factor",
                          FractionError::kNoItem);
    }
    return static_cast<size_t>(at - names.begin());
  };
  const size_t eq = text.find('=');
  if (eq == std::string::npos || text.find('=', eq + 1) != std::string::npos) {
    throw FractionError(
        "a generator is FACTOR = WORD, as servers = rate*discipline",
        FractionError::kNoItem);
  }
  Generator g;
  g.target = find(text.substr(0, eq));
  std::string word = text.substr(eq + 1);
  if (!word.empty() && word[0] == '-') {
    g.negative = true;
    word.erase(0, 1);
  }
  if (word.empty()) {
    throw FractionError("the generator of " + names[g.target] + " has no word",
                        FractionError::kNoItem);
  }
  size_t from = 0;
  for (;;) {
    const size_t star = word.find('*', from);
    // At the last factor `star` is npos, and substr() cuts the huge count down to the rest of the
    // word. A stray star, as in "A**B", yields an empty name for find() to look up.
    g.factors.push_back(find(word.substr(from, star - from)));
    if (star == std::string::npos) break;
    from = star + 1;
  }
  return g;
}

// Works in passes because words are written in basic factors: first mark the generated factors,
// then number the others in declared order, then build the words. For A, B, C, D with D = A*B*C
// the words are 1, 2, 4 and 7. Targets and factors must be valid indices into `names`; they are
// not range checked here.
Fraction Fraction::fromGenerators(const std::vector<std::string>& names,
                                  const std::vector<Generator>& generators) {
  const size_t k = names.size();
  if (k > kMaxFactors) {
    throw FractionError("more than " + std::to_string(kMaxFactors) + " factors",
                        FractionError::kNoItem);
  }
  std::vector<int> generatedBy(k, -1);
  for (size_t g = 0; g < generators.size(); ++g) {
    const size_t t = generators[g].target;
    if (generatedBy[t] >= 0) {
      throw FractionError(names[t] + " is generated twice", g);
    }
    generatedBy[t] = static_cast<int>(g);
  }
  Fraction f;
  f.names = names;
  f.words.assign(k, 0);
  f.negative.assign(k, 0);
  for (size_t j = 0; j < k; ++j) {
    if (generatedBy[j] >= 0) continue;
    // Checked before the shift below, so a word uses at most the low 30 bits.
    if (f.basic.size() == kMaxBasic) {
      throw FractionError("more than " + std::to_string(kMaxBasic) +
                              " basic factors (2^" + std::to_string(kMaxBasic) +
                              " experiments)",
                          FractionError::kNoItem);
    }
    f.words[j] = uint32_t{1} << f.basic.size();
    f.basic.push_back(static_cast<uint32_t>(j));
  }
  // Keeps the words of all factors distinct. With the minimum of two factors per generator, this
  // means no word of the defining relation is shorter than three. Signs are not part of the key,
  // so D = A*B and E = -A*B collide too.
  std::map<uint32_t, size_t> wordOwner;
  for (uint32_t b : f.basic) wordOwner[f.words[b]] = b;
  for (size_t g = 0; g < generators.size(); ++g) {
    const Generator& gen = generators[g];
    const std::string& target = names[gen.target];
    if (gen.factors.size() < 2) {
      throw FractionError(
          target + " = " +
              (gen.factors.empty() ? std::string("nothing")
                                   : names[gen.factors[0]]) +
              " aliases a main effect with another: a word needs two basic "
              "factors or more",
          g);
    }
    uint32_t word = 0;
    for (size_t factor : gen.factors) {
      if (generatedBy[factor] >= 0) {
        throw FractionError("the word of " + target + " names " +
                                names[factor] +
                                ", which is generated: a word is a product "
                                "of basic factors",
                            g);
      }
      const uint32_t bit = f.words[factor];
      if ((word & bit) != 0) {
        throw FractionError(
            "the word of " + target + " names " + names[factor] + " twice", g);
      }
      word |= bit;
    }
    const auto [owner, fresh] = wordOwner.emplace(word, gen.target);
    if (!fresh) {
      throw FractionError(target + " and " + names[owner->second] +
                              " have the same word: their main effects "
                              "would be aliased",
                          g);
    }
    f.words[gen.target] = word;
    f.negative[gen.target] = gen.negative ? 1 : 0;
  }
  return f;
}

bool Fraction::isBasic(size_t factor) const {
  return std::find(basic.begin(), basic.end(), factor) != basic.end();
}

std::string Fraction::effectName(const std::vector<uint32_t>& factors) const {
  std::string name;
  for (uint32_t j : factors) name += (name.empty() ? "" : "*") + names[j];
  return name;
}

// Gives the compact form that parseGenerator() reads, such as D=-A*B, with the factors in the
// order of `basic`. A basic factor comes out as itself, A=A.
std::string Fraction::generatorText(size_t factor) const {
  std::vector<uint32_t> word;
  for (size_t b = 0; b < basic.size(); ++b) {
    if ((words[factor] >> b & 1) != 0) word.push_back(basic[b]);
  }
  return names[factor] + "=" + (negative[factor] != 0 ? "-" : "") +
         effectName(word);
}

std::vector<std::string> Fraction::generatorTexts() const {
  std::vector<std::string> out;
  for (size_t j = 0; j < names.size(); ++j) {
    if (isBasic(j)) continue;
    std::string text = generatorText(j);
    text.replace(text.find('='), 1, " = ");
    out.push_back(text);
  }
  return out;
}

// Bit b of `row` set means that basic factor b is high. With D = A*B*C (word 7) and row 1, B and C
// are low: two low signs, an even number, so D is high. Bits of ~row above the basic factors do no
// harm, as no word has them.
uint64_t Fraction::levelsOf(uint32_t row) const {
  uint64_t levels = 0;
  for (size_t j = 0; j < names.size(); ++j) {
    // The level sign is the sign times the product of the word's basic
    // signs: high when an even number of them, with the sign, is low.
    const uint32_t low = std::popcount(words[j] & ~row) + negative[j];
    if (low % 2 == 0) levels |= uint64_t{1} << j;
  }
  return levels;
}

// Undoes levelsOf(): a basic factor's word is its own bit with a positive sign, so its level is
// the row bit. Levels of generated factors are ignored, even if they contradict the generators.
uint32_t Fraction::rowOf(uint64_t levels) const {
  uint32_t row = 0;
  for (size_t b = 0; b < basic.size(); ++b) {
    if ((levels >> basic[b] & 1) != 0) row |= uint32_t{1} << b;
  }
  return row;
}

std::vector<uint64_t> Fraction::experimentLevels() const {
  std::vector<uint64_t> out;
  out.reserve(numRuns());
  for (uint64_t row = 0; row < numRuns(); ++row) {
    out.push_back(levelsOf(static_cast<uint32_t>(row)));
  }
  return out;
}

// Element i counts the words of length i in the defining relation; element 0 is 1, for the
// identity. The work grows with the number of runs, not with the number of words, which doubles
// with each added factor. For C = A*B the weights are 1 at 0 and 3 at 2, so element 3 is (1 + 3) /
// 4 = 1. Signs play no part.
std::vector<uint64_t> Fraction::wordLengthPattern() const {
  const uint32_t k = static_cast<uint32_t>(names.size());
  // Weight distribution of the code spanned by the design's m rows: the
  // codeword of u has a 1 for factor j where u and factor j's word share an
  // odd number of basic factors.
  std::vector<uint64_t> weights(k + 1, 0);
  const uint64_t n = numRuns();
  for (uint64_t u = 0; u < n; ++u) {
    uint32_t w = 0;
    for (uint32_t word : words) w += parity(word & static_cast<uint32_t>(u));
    ++weights[w];
  }
  // The defining relation is the dual code: A_i = (1 / 2^m) sum over w of
  // weights[w] K_i(w), K_i the Krawtchouk polynomial of length k.
  std::vector<uint64_t> pattern(k + 1, 0);
  for (uint32_t i = 0; i <= k; ++i) {
    Wide sum = 0;
    for (uint32_t w = 0; w <= k; ++w) {
      if (weights[w] == 0) continue;
      Wide kr = 0;
      for (uint32_t s = 0; s <= i && s <= w; ++s) {
        const Wide term = binomial(w, s) * binomial(k - w, i - s);
        kr += s % 2 == 0 ? term : -term;
      }
      sum += static_cast<Wide>(weights[w]) * kr;
    }
    // The sum is the number of runs times a count, so the division leaves no remainder.
    pattern[i] = static_cast<uint64_t>(sum / static_cast<Wide>(n));
  }
  return pattern;
}

// The length of the shortest word, or 0 for a full design, which has none. The search starts at 1
// because element 0 counts the identity.
uint32_t Fraction::resolution() const {
  if (isFull()) return 0;
  const std::vector<uint64_t> a = wordLengthPattern();
  for (uint32_t i = 1; i < a.size(); ++i) {
    if (a[i] != 0) return i;
  }
  return 0;
}

// XOR works because a factor times itself is 1. With D = A*B*C, A*D is 1 ^ 7 = 6, which is B*C. A
// zero vector means that the product is constant over the runs, +1 or, with `neg` set, -1. `neg`
// is overwritten, not combined with its old value.
uint32_t Fraction::vectorOf(const std::vector<uint32_t>& factors,
                            bool& neg) const {
  uint32_t v = 0;
  uint32_t sign = 0;
  for (uint32_t j : factors) {
    v ^= words[j];
    sign ^= negative[j];
  }
  neg = sign != 0;
  return v;
}

namespace {

// Every set of up to `maxOrder` factors of `f` (by increasing order, each
// order in the lexicographic order of its factor indices), with its vector.
template <typename Visit>
void forEachEffect(const Fraction& f, uint32_t maxOrder, Visit visit) {
  const uint32_t k = static_cast<uint32_t>(f.numFactors());
  std::vector<uint32_t> set;
  for (uint32_t order = 1; order <= maxOrder && order <= k; ++order) {
    set.resize(order);
    for (uint32_t i = 0; i < order; ++i) set[i] = i;
    for (;;) {
      bool neg = false;
      const uint32_t v = f.vectorOf(set, neg);
      // `set` is reused for the next combination, so a visitor that keeps it must copy it.
      visit(set, v, neg);
      // The next combination.
      int i = static_cast<int>(order) - 1;
      while (i >= 0 && set[i] == k - order + static_cast<uint32_t>(i)) --i;
      // Every position is at its highest value, so this order is done. Otherwise position i moves
      // up and those after it follow closely: with k = 4, {0, 3} becomes {1, 2}.
      if (i < 0) break;
      ++set[i];
      for (uint32_t j = static_cast<uint32_t>(i) + 1; j < order; ++j) {
        set[j] = set[j - 1] + 1;
      }
    }
  }
}

// Fewer factors come first, then the order of the printed names, not of the indices: x10 sorts
// before x9. AliasTable takes the first member of a sorted column as its leader, so this order
// also picks the leaders.
bool memberBefore(const Fraction& f, const AliasMember& a,
                  const AliasMember& b) {
  if (a.factors.size() != b.factors.size()) {
    return a.factors.size() < b.factors.size();
  }
  return f.effectName(a.factors) < f.effectName(b.factors);
}

}  // namespace

// A set of factors is a word of the defining relation when its vector is zero. Testing the small
// sets finds the short words without forming the whole relation, whose size doubles with each
// generated factor.
std::vector<AliasMember> Fraction::shortWords(uint32_t maxLength) const {
  std::vector<AliasMember> out;
  forEachEffect(*this, maxLength,
                [&](const std::vector<uint32_t>& set, uint32_t v, bool neg) {
                  if (v == 0) out.push_back({set, neg});
                });
  std::stable_sort(out.begin(), out.end(),
                   [this](const AliasMember& a, const AliasMember& b) {
                     return memberBefore(*this, a, b);
                   });
  return out;
}

// Multiplies the generator words in every non-empty selection, so g generated factors give 2^g - 1
// words. With D = A*B and E = A*C, the factor sets 11 and 21 XOR to 30, which is B*C*D*E: the
// shared A cancels. The sets here are over all factors, not over basic ones as in `words`.
std::vector<AliasMember> Fraction::definingRelation() const {
  // Each added factor's generator word: itself times its basic factors.
  std::vector<uint64_t> gens;
  std::vector<uint8_t> signs;
  for (size_t j = 0; j < names.size(); ++j) {
    if (isBasic(j)) continue;
    uint64_t w = uint64_t{1} << j;
    for (size_t b = 0; b < basic.size(); ++b) {
      if ((words[j] >> b & 1) != 0) w |= uint64_t{1} << basic[b];
    }
    gens.push_back(w);
    signs.push_back(negative[j]);
  }
  std::vector<AliasMember> out;
  for (uint64_t pick = 1; pick < (uint64_t{1} << gens.size()); ++pick) {
    uint64_t w = 0;
    uint8_t sign = 0;
    for (size_t g = 0; g < gens.size(); ++g) {
      if ((pick >> g & 1) == 0) continue;
      w ^= gens[g];
      sign ^= signs[g];
    }
    AliasMember m;
    m.negative = sign != 0;
    for (uint32_t j = 0; j < names.size(); ++j) {
      if ((w >> j & 1) != 0) m.factors.push_back(j);
    }
    out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(),
                   [this](const AliasMember& a, const AliasMember& b) {
                     return memberBefore(*this, a, b);
                   });
  return out;
}

// Adds the mirror runs in which all factors, or just `only`, are reversed, and describes the
// doubled design by new generators. Its basic factors can differ from the old ones. For C = A*B
// with all reversed, the vectors 5, 6 and 7 are independent, so the result is the full design in
// three factors.
Fraction Fraction::foldOver(std::optional<size_t> only) const {
  const size_t k = names.size();
  const uint32_t m = numBasic();
  if (m + 1 > kMaxBasic) {
    throw FractionError(
        "a fold-over of 2^" + std::to_string(m) + " experiments has too many",
        FractionError::kNoItem);
  }
  // The mirror experiments are the original ones with a new coordinate z at
  // its low level and the reversed factors multiplied by z: each factor's
  // vector in m + 1 coordinates.
  const uint32_t z = uint32_t{1} << m;
  std::vector<uint32_t> vec(k);
  for (size_t j = 0; j < k; ++j) {
    vec[j] = words[j] | (!only || *only == j ? z : 0);
  }
  // The new basic factors: the first factors in declared order that are
  // independent of those before. `reduced` holds each chosen factor's vector
  // reduced against the earlier ones, by pivot bit, with the set of chosen
  // factors (bit i: the i-th chosen) that sums to it.
  std::vector<std::pair<uint32_t, uint64_t>> reduced;
  std::vector<uint32_t> chosen;
  // Clears the pivots of the chosen vectors from `v` and toggles in `combination` the chosen
  // factors used. An XOR can set bits below its pivot, which is why `reduced` must stay in
  // descending order: later entries then clear them. The result is zero exactly when `v` is a
  // product of chosen factors.
  const auto reduce = [&](uint32_t v, uint64_t& combination) {
    for (const auto& [r, comb] : reduced) {
      const uint32_t pivot = uint32_t{1} << (31 - std::countl_zero(r));
      if ((v & pivot) != 0) {
        v ^= r;
        combination ^= comb;
      }
    }
    return v;
  };
  std::vector<uint64_t> combinationOf(k, 0);
  for (size_t j = 0; j < k; ++j) {
    uint64_t comb = 0;
    const uint32_t rest = reduce(vec[j], comb);
    if (rest != 0) {
      comb ^= uint64_t{1} << chosen.size();
      chosen.push_back(static_cast<uint32_t>(j));
      reduced.emplace_back(rest, comb);
      // Each pivot is its vector's highest bit: reduce in descending order.
      std::sort(reduced.begin(), reduced.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
    } else {
      combinationOf[j] = comb;
    }
  }
  // The words alone have rank m, and z can add one. Rank m means that the mirror runs are the
  // original runs again.
  if (chosen.size() == m) {
    throw FractionError(
        only ? "the fold-over of " + names[*only] +
                   " adds nothing: every word of the defining relation holds "
                   "it an even number of times"
             : std::string("the fold-over adds nothing: every word of the "
                           "defining relation has an even length"),
        FractionError::kNoItem);
  }
  // Factor j = product of the chosen factors of its combination: its sign
  // is its own times theirs.
  Fraction out;
  out.names = names;
  out.words.assign(k, 0);
  out.negative.assign(k, 0);
  for (size_t b = 0; b < chosen.size(); ++b) {
    out.basic.push_back(chosen[b]);
    out.words[chosen[b]] = uint32_t{1} << b;
  }
  for (size_t j = 0; j < k; ++j) {
    if (out.isBasic(j)) continue;
    // A chosen factor becomes a basic one with a positive sign, so any minus it had must move into
    // the factors that are expressed through it.
    uint32_t sign = negative[j];
    for (size_t b = 0; b < chosen.size(); ++b) {
      if ((combinationOf[j] >> b & 1) != 0) {
        out.words[j] |= uint32_t{1} << b;
        sign ^= negative[chosen[b]];
      }
    }
    out.negative[j] = static_cast<uint8_t>(sign);
  }
  return out;
}

// The index of a column is the vector of its effects. Column 0 collects the three-factor words of
// the defining relation, and its leader stays empty. Each list is sorted before its first member
// becomes the leader.
AliasTable::AliasTable(const Fraction& f) : fraction(f) {
  const uint64_t n = f.numRuns();
  members.assign(n, {});
  leaders.assign(n, {});
  forEachEffect(f, 3,
                [&](const std::vector<uint32_t>& set, uint32_t v, bool neg) {
                  members[v].push_back({set, neg});
                });
  for (auto& list : members) {
    std::stable_sort(list.begin(), list.end(),
                     [&f](const AliasMember& a, const AliasMember& b) {
                       return memberBefore(f, a, b);
                     });
  }
  // Columns with no member of three factors or fewer: a member of the
  // lowest order, found by a search over the 2^m vectors in order of the
  // number of factors that sum to them (parents recorded).
  std::vector<uint32_t> missing;
  for (uint64_t c = 1; c < n; ++c) {
    if (!members[c].empty()) {
      leaders[c] = members[c][0];
    } else {
      missing.push_back(static_cast<uint32_t>(c));
    }
  }
  if (missing.empty()) return;
  const size_t k = f.numFactors();
  if (f.numBasic() <= kMaxLeaderSearch) {
    std::vector<int8_t> via(n, -1);  // the factor last added, -1: not reached
    // Starts from the empty product and adds one factor per round, so a vector is first reached
    // with the fewest factors. Every vector is reached, since the basic factors alone span them
    // all.
    std::vector<uint32_t> frontier = {0};
    std::vector<bool> reached(n, false);
    reached[0] = true;
    while (!frontier.empty()) {
      std::vector<uint32_t> next;
      for (uint32_t v : frontier) {
        for (size_t j = 0; j < k; ++j) {
          const uint32_t w = v ^ f.getWord(j);
          if (reached[w]) continue;
          reached[w] = true;
          via[w] = static_cast<int8_t>(j);
          next.push_back(w);
        }
      }
      frontier = std::move(next);
    }
    for (uint32_t c : missing) {
      AliasMember m;
      // Walks back to 0 by taking off the factor added last. In a full design of four factors,
      // column 15 goes 15, 7, 3, 1, 0 and collects factors 3, 2, 1, 0, hence the sort. XOR is its
      // own inverse, so no parent vector needs storing.
      for (uint32_t v = c; v != 0;
           v ^= f.getWord(static_cast<size_t>(via[v]))) {
        m.factors.push_back(static_cast<uint32_t>(via[v]));
      }
      std::sort(m.factors.begin(), m.factors.end());
      // Called for the sign alone; the vector it returns is `c` again.
      f.vectorOf(m.factors, m.negative);
      leaders[c] = m;
    }
    return;
  }
  // A product of basic factors has a positive sign, so `negative` is left alone. This leader need
  // not be of the lowest order.
  for (uint32_t c : missing) {
    AliasMember m;
    for (uint32_t b = 0; b < f.numBasic(); ++b) {
      if ((c >> b & 1) != 0) m.factors.push_back(f.getBasic()[b]);
    }
    std::sort(m.factors.begin(), m.factors.end());
    leaders[c] = m;
  }
}

// Joins the main effects and two-factor interactions of a column, with signs relative to the
// leader: for C = -A*B, column 3 reads C=-A*B. A leader of three factors or more stands alone. The
// break relies on the members being sorted by size.
std::string AliasTable::chainName(uint32_t c) const {
  const AliasMember& lead = leaders[c];
  std::string name = fraction.effectName(lead.factors);
  if (lead.factors.size() > 2) return name;
  for (const AliasMember& m : members[c]) {
    if (m.factors.size() > 2) break;
    if (m.factors == lead.factors) continue;
    name += m.negative != lead.negative ? "=-" : "=";
    name += fraction.effectName(m.factors);
  }
  return name;
}

// Unlike chainName(), this lists three-factor members too, with the leader first. Column 0 has no
// leader to name, so only its members are listed.
std::vector<std::string> AliasTable::aliasNames(uint32_t c) const {
  const AliasMember& lead = leaders[c];
  std::vector<std::string> out;
  if (c != 0) out.push_back(fraction.effectName(lead.factors));
  for (const AliasMember& m : members[c]) {
    if (m.factors == lead.factors && c != 0) continue;
    std::string member = m.negative != lead.negative ? "-" : "";
    member += fraction.effectName(m.factors);
    out.push_back(std::move(member));
  }
  return out;
}

// An effect is clear when no other effect of one or two factors shares its column; aliases of
// three factors are tolerated. With D = A*B*C, A is clear, as it meets only B*C*D, but A*B is not,
// as it meets C*D. `order` 1 asks for main effects, and any other value for two-factor
// interactions.
std::vector<std::vector<uint32_t>> clearEffects(const Fraction& f,
                                                const AliasTable& aliases,
                                                uint32_t order) {
  const auto clear = [&](uint32_t column) {
    size_t low = 0;
    for (const AliasMember& m : aliases.getMembers(column)) {
      low += m.factors.size() <= 2;
    }
    return low == 1;
  };
  std::vector<std::vector<uint32_t>> out;
  const uint32_t k = static_cast<uint32_t>(f.numFactors());
  for (uint32_t a = 0; a < k; ++a) {
    bool neg = false;
    if (order == 1) {
      if (clear(f.vectorOf({a}, neg))) out.push_back({a});
      continue;
    }
    for (uint32_t b = a + 1; b < k; ++b) {
      if (clear(f.vectorOf({a, b}, neg))) out.push_back({a, b});
    }
  }
  return out;
}

// 0, which resolution() returns for a full design, gives an empty string; from 11 on the number is
// written in digits.
std::string romanNumeral(uint32_t n) {
  static const char* const kNumerals[] = {"",   "I",   "II",   "III", "IV", "V",
                                          "VI", "VII", "VIII", "IX",  "X"};
  return n < 11 ? kNumerals[n] : std::to_string(n);
}
