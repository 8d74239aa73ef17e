// The algebra of two-level fractions: the catalogue against its published
// patterns, the word-length pattern against the words listed one by one,
// generators that make no fraction, alias chains and fold-overs.
#include "analysis/fraction.h"

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The names are distinct for any k: A to Z for the first 26 factors, then F26, F27 and so on,
// which cannot clash with the plain F of index 5.
std::vector<std::string> letters(size_t k) {
  std::vector<std::string> names;
  for (size_t j = 0; j < k; ++j) {
    names.push_back(j < 26 ? std::string(1, static_cast<char>('A' + j))
                           : "F" + std::to_string(j));
  }
  return names;
}

// Takes counts separated by commas. std::stoull throws on a piece without a number, so a malformed
// pattern fails the test and is not read as zero.
std::vector<uint64_t> publishedPattern(const char* text) {
  std::vector<uint64_t> out;
  std::istringstream in(text);
  std::string n;
  while (std::getline(in, n, ',')) out.push_back(std::stoull(n));
  return out;
}

// The word-length pattern counted over the 2^p words of the defining
// relation themselves: every product of the generators' words, each word
// as the set of its factors (an added factor with its basic ones).
std::vector<uint64_t> countedPattern(const std::vector<std::string>& words,
                                     size_t m) {
  // Bit j stands for factor j, the m basic factors first and then the added ones in the order of
  // their words. The words must be written in the capital letters of the basic factors. Signs are
  // ignored, as they do not change a word's length.
  std::vector<uint64_t> gens;
  for (size_t g = 0; g < words.size(); ++g) {
    uint64_t w = uint64_t{1} << (m + g);
    for (char c : words[g]) w |= uint64_t{1} << (c - 'A');
    gens.push_back(w);
  }
  const size_t k = m + words.size();
  std::vector<uint64_t> a(k + 1, 0);
  // Each value of pick selects a subset of the generators, and XOR drops a factor that occurs
  // twice, because its levels square to 1. With m = 3 and the words AB and AC, ABD is 01011 and
  // ACE is 10101; their product 11110 is BCDE, so the result is 1,0,0,2,1,0. The empty subset is
  // the 1 at length 0. The work doubles with each generator, so callers must keep their number
  // small.
  for (uint64_t pick = 0; pick < (uint64_t{1} << gens.size()); ++pick) {
    uint64_t w = 0;
    for (size_t g = 0; g < gens.size(); ++g) {
      if ((pick >> g & 1) != 0) w ^= gens[g];
    }
    ++a[std::popcount(w)];
  }
  return a;
}

std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The experiments of `folded` are those of `f` and their images with the
// factors of `reversed` at the other level.
void expectMirrored(const Fraction& f, const Fraction& folded,
                    uint64_t reversed) {
  std::vector<uint64_t> expected = f.experimentLevels();
  // The size is taken before the loop because the loop appends to the vector it reads.
  const size_t n = expected.size();
  for (size_t i = 0; i < n; ++i) expected.push_back(expected[i] ^ reversed);
  std::vector<uint64_t> got = folded.experimentLevels();
  // Both lists are sorted because the folded fraction may hold its experiments in another order.
  // Comparing whole lists also catches an experiment that occurs twice.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

TEST(FractionCatalogueTest,
     EveryRowReproducesItsPublishedResolutionAndPattern) {
  ASSERT_EQ(fractionCatalogue().size(), 90u);
  for (const CatalogueRow& row : fractionCatalogue()) {
    SCOPED_TRACE(std::to_string(row.runs) +
                 " experiments, k = " + std::to_string(row.k));
    const Fraction f = catalogueFraction(row, letters(row.k));
    // The number of runs is a power of two, so its trailing zeros count the basic factors: 16 runs
    // give m = 4.
    const size_t m = static_cast<size_t>(std::countr_zero(row.runs));
    EXPECT_EQ(f.numRuns(), row.runs);
    EXPECT_EQ(f.numBasic(), m);
    EXPECT_EQ(f.resolution(), row.resolution);
    const std::vector<uint64_t> a = f.wordLengthPattern();
    ASSERT_EQ(a.size(), row.k + 1);
    EXPECT_EQ(a[0], 1u);
    // No word of one factor means that no factor is held constant, and no word of two means that
    // no two main effects are aliased.
    EXPECT_EQ(a[1], 0u);
    EXPECT_EQ(a[2], 0u);
    // The printed pattern starts at A3 up to 32 experiments, at A4 beyond,
    // where A3 is 0.
    const size_t from = row.runs <= 32 ? 3 : 4;
    if (from == 4) {
      EXPECT_EQ(a[3], 0u);
    }
    const std::vector<uint64_t> published = publishedPattern(row.pattern);
    // As many lengths are compared as the catalogue prints, which can be fewer than the k + 1 that
    // were computed.
    const std::vector<uint64_t> computed(a.begin() + from,
                                         a.begin() + from + published.size());
    EXPECT_EQ(computed, published);
    // All of it, counted word by word where there are few enough words.
    const std::vector<std::string> words = split(row.words);
    // Sixteen generators already mean 65536 products to count.
    if (words.size() <= 16) {
      EXPECT_EQ(a, countedPattern(words, m));
    }
    // The lengths must account for the 2^(k-m) words of the relation, the empty one included. This
    // still checks the unprinted end of the pattern in rows too large to be counted word by word.
    uint64_t total = 0;
    for (uint64_t n : a) total += n;
    EXPECT_EQ(total, uint64_t{1} << (row.k - m));
  }
}

// A pair that is not in the catalogue gives a null pointer, so a caller has to know the row exists
// before using it. Three factors in 8 runs are a full design, not a fraction.
TEST(FractionCatalogueTest, RowsAreFoundByFactorsAndRuns) {
  ASSERT_NE(catalogueRow(7, 16), nullptr);
  EXPECT_STREQ(catalogueRow(7, 16)->words, "ABC ABD ACD");
  EXPECT_EQ(catalogueRow(40, 128)->resolution, 4u);
  EXPECT_EQ(catalogueRow(7, 32)->k, 7u);
  EXPECT_EQ(catalogueRow(3, 8), nullptr);
  EXPECT_EQ(catalogueRow(22, 32), nullptr);
}

TEST(FractionTest, RandomGeneratorsGiveThePatternOfTheirWords) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    // Draws 3 to 6 basic factors and 1 to 6 generators. The fixed seed gives the same trials on
    // each run.
    const size_t m = 3 + rng() % 4;
    const size_t p = 1 + rng() % 6;
    std::vector<std::string> words;
    std::vector<Generator> gens;
    std::map<uint32_t, bool> used;
    while (words.size() < p) {
      const uint32_t v = rng() % (1u << m);
      // A word needs at least two factors and may be used once, since fromGenerators refuses the
      // rest. The size test comes first, so used gains an entry just for words that are then
      // accepted, and its size counts them.
      if (std::popcount(v) < 2 || used[v]) continue;
      used[v] = true;
      std::string w;
      Generator g;
      // Added factors follow the basic ones without a gap, in the same order that countedPattern
      // assumes.
      g.target = m + words.size();
      g.negative = rng() % 2 == 1;
      for (size_t b = 0; b < m; ++b) {
        if ((v >> b & 1) != 0) {
          w += static_cast<char>('A' + b);
          g.factors.push_back(b);
        }
      }
      words.push_back(w);
      gens.push_back(g);
      // Stops once the 2^m - m - 1 words of two or more factors are used up. With m = 3 there are
      // four of them, AB, AC, BC and ABC, so without this exit a draw of p = 6 would loop forever.
      // The names below are therefore counted by words.size() and not by p.
      if (used.size() + m + 1 >= (1u << m)) break;
    }
    const Fraction f =
        Fraction::fromGenerators(letters(m + words.size()), gens);
    EXPECT_EQ(f.wordLengthPattern(), countedPattern(words, m)) << trial;
    // Every experiment satisfies every generator, signs included.
    for (uint64_t levels : f.experimentLevels()) {
      for (const Generator& g : gens) {
        // The generator's sign times the levels of its factors gives the level of the target. For
        // D = -A*B with A high and B low, the product is -1 * 1 * -1 = 1, so D must be high.
        int sign = g.negative ? -1 : 1;
        for (size_t b : g.factors) sign *= (levels >> b & 1) != 0 ? 1 : -1;
        EXPECT_EQ((levels >> g.target & 1) != 0, sign > 0);
      }
    }
  }
}

TEST(FractionTest, GeneratorsThatMakeNoFractionAreRefusedNamingTheirFault) {
  const std::vector<std::string> names = {"rate", "servers", "discipline",
                                          "queue", "cache"};
  // The item is the zero-based position of the generator at fault. Where two generators conflict,
  // it is the later one. The last case shows that neither the sign nor the order of the factors
  // makes a word different.
  const struct {
    const char* name;
    std::vector<std::string> generators;
    size_t item;
    const char* message;
  } kCases[] = {
      {"one factor",
       {"queue=rate"},
       0,
       "queue = rate aliases a main effect with another: a word needs two "
       "basic factors or more"},
      {"generated twice",
       {"queue=rate*servers", "queue=rate*discipline"},
       1,
       "queue is generated twice"},
      {"a generated factor in a word",
       {"queue=rate*servers", "cache=queue*discipline"},
       1,
       "the word of cache names queue, which is generated: a word is a "
       "product of basic factors"},
      {"a factor twice",
       {"queue=rate*rate*servers"},
       0,
       "the word of queue names rate twice"},
      {"the same word twice",
       {"queue=rate*servers", "cache=-servers*rate"},
       1,
       "cache and queue have the same word: their main effects would be "
       "aliased"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Generator> gens;
    for (const std::string& g : c.generators) {
      // Parsing stands outside the try block: these texts are well formed, and their faults must
      // be found by fromGenerators.
      gens.push_back(Fraction::parseGenerator(g, names));
    }
    try {
      Fraction::fromGenerators(names, gens);
      ADD_FAILURE() << "no error";
    } catch (const FractionError& e) {
      EXPECT_EQ(e.getItem(), c.item);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // These texts fail in parseGenerator itself, before any fraction is built. Two stars in a row
  // enclose an empty factor name, which is reported as "" and not skipped.
  const struct {
    const char* text;
    const char* message;
  } kTexts[] = {
      {"queue", "a generator is FACTOR = WORD, as servers = rate*discipline"},
      {"queue=rate=servers",
       "a generator is FACTOR = WORD, as servers = rate*discipline"},
      {"nodes=rate*servers", "\"nodes\" is not a factor"},
      {"queue=rate*nodes", "\"nodes\" is not a factor"},
      {"queue=-", "the generator of queue has no word"},
      {"queue=rate**servers", "\"\" is not a factor"},
  };
  for (const auto& t : kTexts) {
    SCOPED_TRACE(t.text);
    try {
      Fraction::parseGenerator(t.text, names);
      ADD_FAILURE() << "no error";
    } catch (const FractionError& e) {
      EXPECT_EQ(std::string(e.what()), t.message);
    }
  }
}

TEST(FractionTest, AliasChainsAreLedByTheirLowestOrderMemberWithSigns) {
  const std::vector<std::string> names = {"rate", "servers", "discipline"};
  const Fraction f = Fraction::fromGenerators(
      names, {Fraction::parseGenerator("discipline=-rate*servers", names)});
  EXPECT_EQ(f.resolution(), 3u);
  EXPECT_EQ(f.generatorTexts(),
            std::vector<std::string>{"discipline = -rate*servers"});
  // A column's number is a set of basic factors, bit 0 for rate and bit 1 for servers. The
  // relation is I = -rate*servers*discipline, so multiplying rate by it gives -servers*discipline,
  // the alias of column 1.
  const AliasTable t(f);
  // Columns: 1 rate, 2 servers, 3 rate*servers.
  EXPECT_EQ(t.chainName(1), "rate=-servers*discipline");
  EXPECT_EQ(t.chainName(2), "servers=-rate*discipline");
  EXPECT_EQ(t.chainName(3), "discipline=-rate*servers");
  // The flag is the leader's sign against the column's own product of basic factors. The chain's
  // signs are relative to the leader, so its first name carries no minus.
  EXPECT_TRUE(t.getLeader(3).negative);  // discipline = -(rate*servers)
  EXPECT_EQ(t.aliasNames(1),
            (std::vector<std::string>{"rate", "-servers*discipline"}));
  EXPECT_EQ(t.aliasNames(0),
            std::vector<std::string>{"-rate*servers*discipline"});

  // A column with no member of three factors or fewer is led by one of its
  // lowest order: 2^(8-1), H = ABCDEFG, column ABCD = EFGH.
  const std::vector<std::string> eight = letters(8);
  const Fraction g = Fraction::fromGenerators(
      eight, {Fraction::parseGenerator("H=A*B*C*D*E*F*G", eight)});
  const AliasTable u(g);
  // The mask 0b1111 is A*B*C*D. Its one alias is E*F*G*H, so the lowest order is 4.
  EXPECT_EQ(u.getOrder(0b1111), 4u);
  EXPECT_EQ(u.chainName(0b111111), "G*H");  // ABCDEF = GH
  // Seven characters are four letters and three stars: one of the two members is named, and which
  // one is left open.
  EXPECT_EQ(u.chainName(0b1111).size(), 7u);
}

TEST(FractionTest, AFullFoldOverOfAResolutionThreeFractionIsResolutionFour) {
  const std::vector<std::string> names = letters(7);
  // Seven factors in 8 runs use four generators, so the relation has 16 words: the empty one,
  // seven of length 3, seven of length 4 and one of length 7.
  const Fraction f = catalogueFraction(*catalogueRow(7, 8), names);
  ASSERT_EQ(f.resolution(), 3u);
  const Fraction folded = f.foldOver(std::nullopt);
  EXPECT_EQ(folded.numRuns(), 16u);
  EXPECT_EQ(folded.resolution(), 4u);
  // The words of the combined relation are the even words of the original.
  const std::vector<uint64_t> a = f.wordLengthPattern();
  const std::vector<uint64_t> b = folded.wordLengthPattern();
  // Reversing all the factors flips the sign of a word of odd length, so such a word no longer
  // holds over both halves, while an even word does. Of the lengths 3, 4 and 7, the seven words of
  // length 4 remain.
  for (size_t i = 1; i < a.size(); ++i) EXPECT_EQ(b[i], i % 2 == 0 ? a[i] : 0u);
  // Its experiments are the original ones and their mirror images.
  expectMirrored(f, folded, 0x7f);
}

TEST(FractionTest, AFoldOverOfOneFactorClearsItAndItsInteractions) {
  const std::vector<std::string> names = letters(7);
  const Fraction f = catalogueFraction(*catalogueRow(7, 8), names);
  // Reversing A alone removes the words that contain A. A remaining word has at least three
  // factors and no A, so multiplying it by A or by A*X leaves a member of three factors or more.
  const Fraction folded = f.foldOver(size_t{0});
  EXPECT_EQ(folded.numRuns(), 16u);
  const AliasTable t(folded);
  for (uint32_t j = 1; j < 7; ++j) {
    bool neg = false;
    const uint32_t c = folded.vectorOf({0, j}, neg);
    size_t low = 0;
    // The members include the interaction itself, so a count of 1 means that no main effect or
    // other two-factor interaction shares its column.
    for (const AliasMember& m : t.getMembers(c)) low += m.factors.size() <= 2;
    EXPECT_EQ(low, 1u) << "A*" << names[j];
  }
  bool neg = false;
  size_t low = 0;
  for (const AliasMember& m : t.getMembers(folded.vectorOf({0}, neg))) {
    low += m.factors.size() <= 2;
  }
  EXPECT_EQ(low, 1u);
  // Its experiments: the original ones, and those with A reversed.
  expectMirrored(f, folded, 1);
}

TEST(FractionTest, AFoldOverThatAddsNothingIsRefused) {
  const std::vector<std::string> names = letters(7);
  // Resolution IV: every word has an even length.
  const Fraction f = catalogueFraction(*catalogueRow(7, 16), names);
  try {
    f.foldOver(std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const FractionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the fold-over adds nothing: every word of the defining "
              "relation has an even length");
  }
  // Factor 6 is G, which occurs in ACDG, so reversing it alone does bring new experiments.
  EXPECT_NO_THROW(f.foldOver(size_t{6}));
  // A full design has no words to break: reversing a factor permutes its eight experiments.
  const Fraction full = Fraction::full(letters(3));
  EXPECT_THROW(full.foldOver(size_t{1}), FractionError);
}

TEST(FractionTest, TheDefiningRelationListsEveryWordWithItsSign) {
  const std::vector<std::string> names = letters(5);
  const Fraction f = Fraction::fromGenerators(
      names, {Fraction::parseGenerator("D=A*B", names),
              Fraction::parseGenerator("E=-A*C", names)});
  std::vector<std::string> words;
  for (const AliasMember& w : f.definingRelation()) {
    // effectName is given the factors alone, so the sign is put in front here.
    words.push_back((w.negative ? "-" : "") + f.effectName(w.factors));
  }
  // The third word is the product of the two generators' words: A occurs in both and cancels, and
  // the minus of the second carries over. The empty word is not listed.
  EXPECT_EQ(words, (std::vector<std::string>{"A*B*D", "-A*C*E", "-B*C*D*E"}));
}

}  // namespace
