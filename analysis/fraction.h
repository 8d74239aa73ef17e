#ifndef VARANTO_ANALYSIS_FRACTION_H_
#define VARANTO_ANALYSIS_FRACTION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The algebra of regular two-level fractions 2^(k-p). Each of the k factors
// is a word over the m = k - p basic factors: a vector of GF(2)^m (bit b set:
// the b-th basic factor is in the word) with a sign. A basic factor is its
// own unit vector. An experiment is one combination of the basic factors'
// levels; the level sign of factor j there is its sign times the product of
// the signs of the basic factors of its word. Effects (sets of factors) whose
// words add up to the same vector are aliased: one column of the 2^m-row
// sign table estimates their sum. Signs are carried as a bit (1: -1), so
// that a product of signs is an exclusive or.

// A reason why a set of generators makes no fraction. `item` is the index of
// the generator at fault, or kNoItem when none is.
class FractionError : public std::runtime_error {
 public:
  static constexpr size_t kNoItem = ~size_t{0};
  FractionError(const std::string& reason, size_t at)
      : std::runtime_error(reason), item(at) {}
  size_t getItem() const { return item; }

 private:
  size_t item;
};

// "servers = -rate*discipline": factor `target` is the product of `factors`,
// negated when `negative`. Indices into the factor list.
struct Generator {
  size_t target = 0;
  std::vector<size_t> factors;
  bool negative = false;
};

// One effect of the alias structure: a set of factors, by index in declared
// order, and its sign relative to the column of the sign table that
// estimates it.
struct AliasMember {
  std::vector<uint32_t> factors;
  bool negative = false;
};

class Fraction {
 public:
  // The full 2^k design of `names`.
  static Fraction full(const std::vector<std::string>& names);
  // The fraction that `generators` define over `names`: the factors no
  // generator sets are the basic factors, in declared order. Raises
  // FractionError when a factor is generated twice, a word is shorter than
  // two factors, names a factor twice or names a generated factor (it must
  // be a product of basic factors), or two factors get the same word (their
  // main effects would be aliased).
  static Fraction fromGenerators(const std::vector<std::string>& names,
                                 const std::vector<Generator>& generators);

  // Parses "NAME=WORD" (white space removed), WORD being factor names joined
  // by "*", with a leading "-" for the other fraction. Raises FractionError
  // (kNoItem) naming what is wrong.
  static Generator parseGenerator(const std::string& text,
                                  const std::vector<std::string>& names);

  size_t numFactors() const { return names.size(); }
  uint32_t numBasic() const { return static_cast<uint32_t>(basic.size()); }
  // 2^m experiments.
  uint64_t numRuns() const { return uint64_t{1} << basic.size(); }
  bool isFull() const { return basic.size() == names.size(); }
  const std::vector<std::string>& getNames() const { return names; }
  // The basic factors, by index, in the order of their bits.
  const std::vector<uint32_t>& getBasic() const { return basic; }
  uint32_t getWord(size_t factor) const { return words[factor]; }
  bool isNegative(size_t factor) const { return negative[factor] != 0; }
  bool isBasic(size_t factor) const;

  // The generators of the added factors, in declared order:
  // "servers = -rate*discipline".
  std::vector<std::string> generatorTexts() const;
  // The same, one word each: "servers=-rate*discipline".
  std::string generatorText(size_t factor) const;

  // Bit j of the result: factor j at its high level in the experiment whose
  // basic factors are at the levels of `row` (bit b: the b-th basic factor
  // high). Needs k <= 64.
  uint64_t levelsOf(uint32_t row) const;
  // The row whose basic factors are at the levels of `levels` (bit j:
  // factor j high); the inverse of levelsOf for the levels of an experiment.
  uint32_t rowOf(uint64_t levels) const;
  // The experiments in standard order: row 0 to 2^m - 1.
  std::vector<uint64_t> experimentLevels() const;

  // A_0 .. A_k of the defining relation, computed by MacWilliams' identity
  // from the 2^m words of the code the design's rows span, never by listing
  // the 2^p words of the relation. A_0 is 1.
  std::vector<uint64_t> wordLengthPattern() const;
  // The length of the shortest word of the defining relation; 0 for a full
  // design (no word).
  uint32_t resolution() const;
  // Words of the defining relation of at most `maxLength` letters, shortest
  // first, then by name; with their signs (I = -A*B*C*D is negative).
  std::vector<AliasMember> shortWords(uint32_t maxLength) const;

  // Every word of the defining relation (2^p - 1 of them: call it for a
  // small p only), shortest first, then by name.
  std::vector<AliasMember> definingRelation() const;

  // The vector of the effect of `factors`, and its sign.
  uint32_t vectorOf(const std::vector<uint32_t>& factors, bool& neg) const;

  // The fraction of twice the size that the experiments of this one and
  // their mirror images make: every factor's level reversed, or only that
  // of factor `only`. The basic factors of the result are the first
  // independent factors in declared order. Raises FractionError when the
  // mirrors add nothing (every word of the defining relation holds an even
  // number of the reversed factors).
  Fraction foldOver(std::optional<size_t> only) const;

  // "rate*servers": the names of `factors` joined by "*".
  std::string effectName(const std::vector<uint32_t>& factors) const;

 private:
  std::vector<std::string> names;
  std::vector<uint32_t> basic;
  std::vector<uint32_t> words;
  std::vector<uint8_t> negative;
};

// The alias structure of a fraction's 2^m columns: for every column, its
// members of at most three factors, and the member that leads it (its
// lowest-order member). Columns are indexed by their vector: column c is the
// product of the basic factors of the bits of c.
class AliasTable {
 public:
  explicit AliasTable(const Fraction& f);

  // Members of column c with at most three factors, the lowest order first,
  // each order by name; signs relative to the column. Column 0 (the mean)
  // holds the short words of the defining relation.
  const std::vector<AliasMember>& getMembers(uint32_t c) const {
    return members[c];
  }
  // The lowest-order member of column c (c > 0): the first member, or, when
  // the column has no member of three factors or fewer, one of its members
  // of the lowest order.
  const AliasMember& getLeader(uint32_t c) const { return leaders[c]; }
  // Order (number of factors) of the leader.
  uint32_t getOrder(uint32_t c) const {
    return static_cast<uint32_t>(leaders[c].factors.size());
  }
  // The chain up to two-factor interactions, led by the leader, joined by
  // "=", a member of the other sign than the leader with a leading "-":
  // "rate=-servers*discipline". Just the leader when it has three factors
  // or more.
  std::string chainName(uint32_t c) const;
  // Every member up to three factors, the leader first, signs relative to
  // the leader.
  std::vector<std::string> aliasNames(uint32_t c) const;

 private:
  const Fraction& fraction;
  std::vector<std::vector<AliasMember>> members;
  std::vector<AliasMember> leaders;
};

// The effects of `order` factors (1 or 2) that share their column with no
// other main effect or two-factor interaction, in declared order (sets
// compared as lists of factor indices).
std::vector<std::vector<uint32_t>> clearEffects(const Fraction& f,
                                                const AliasTable& aliases,
                                                uint32_t order);

// A resolution as it is written: "III", "IV", ..., "X"; digits from 11 on.
std::string romanNumeral(uint32_t n);

// A published minimum aberration design: `k` factors in `runs` experiments,
// its generators as words of the letters A, B, ... of its basic factors
// (the added factors follow in order), its resolution and the printed start
// of its word-length pattern from A3 (8 to 32 experiments) or A4 (64 and
// 128).
struct CatalogueRow {
  uint32_t runs;
  uint32_t k;
  uint32_t resolution;
  const char* words;
  const char* pattern;
};

// Every catalogued row, by run size, then k.
const std::vector<CatalogueRow>& fractionCatalogue();
// The row of `k` factors in `runs` experiments, or null.
const CatalogueRow* catalogueRow(uint32_t k, uint32_t runs);
// The fraction of `row` over `names` (row.k of them): the first k - p are the
// basic factors.
Fraction catalogueFraction(const CatalogueRow& row,
                           const std::vector<std::string>& names);

#endif  // VARANTO_ANALYSIS_FRACTION_H_
