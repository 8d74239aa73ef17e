/*
 * Checks that the streamed JSON output is byte for byte what the nlohmann library gives for the
 * same content. referenceTree builds a result's document as a library tree, dumped turns it into
 * text, and referenceMany wraps several such texts into one document. The tests run a design
 * through analysed, write the results with jsonText or ManyResponsesJson, and compare the bytes
 * with that reference. Two further tests compare single strings and numbers written by JsonWriter
 * with the library's dump. Random inputs use fixed seeds, so a failure repeats.
 */
#include "analysis/json_writer.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "analysis/outputs.h"
#include "analysis/results.h"
#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The document the outputs wrote when they built it as one tree with the
// JSON library and dumped it: the reference for the streamed writer.
Json numberOrNull(double v) {
  // JSON has no text for NaN or the infinities, so they become null.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Json quantileTree(const Quantile& q) {
  return {{"value", numberOrNull(q.value)},
          {"level", q.level},
          {"df", q.df},
          {"method", q.method}};
}

// Json is ordered_json, which keeps keys in the order of insertion. The order of the entries here
// is therefore the order of the bytes compared, and moving a key breaks the tests even though the
// document would mean the same.
Json referenceTree(const Results& res) {
  const ResultSettings& s = res.settings;
  Json values = Json::object();
  for (size_t f = 0; f < res.factors.size(); ++f) {
    const FactorValues& v = res.factorValues[f];
    if (v.known) {
      values[res.factors[f]] = {{"low", v.low}, {"high", v.high}};
    } else {
      values[res.factors[f]] = nullptr;
    }
  }
  // Stays null when Lenth's method is not used. The key is written either way, so the document's
  // shape does not depend on the method.
  Json lenth = nullptr;
  if (res.useLenth) {
    lenth = {{"s0", numberOrNull(res.lenth.s0)},
             {"pse", numberOrNull(res.lenth.pse)},
             {"t_quantile", quantileTree(res.lenthQuantile)},
             {"margin_of_error", numberOrNull(res.lenthMargin)}};
  }
  // The context is built in two parts because the optional "fraction" entry has to stand between
  // "factor_values" and "error_model".
  Json context = {
      {"design_file", s.designFile},
      {"response_variable", res.responseVariable},
      {"instance", s.instance ? Json(*s.instance) : Json(nullptr)},
      {"statistic",
       res.statistic.empty() ? Json(nullptr) : Json(res.statistic)},
      {"model", res.logScale ? "multiplicative" : "additive"},
      {"scale", res.logScale ? "log10" : "linear"},
      {"k", res.k},
      {"factors", res.factors},
      {"factor_values", values}};
  if (res.fraction) {
    context["fraction"] = {{"generators", res.generators},
                           {"resolution", res.resolution},
                           {"word_length_pattern", res.wordLengths}};
  }
  const Json rest = {
      {"error_model", res.errorModel},
      {"runs_left_out", res.runsLeftOut},
      {"unequal_counts", res.unequalCounts},
      {"r", res.unequalCounts ? Json(res.pooledR) : Json(res.r)},
      {"runs_total", res.totalRuns},
      {"error_df", res.errorDf},
      {"confidence_level", s.cl},
      {"t_quantile", quantileTree(res.quantile)},
      {"s_e", numberOrNull(res.se)},
      {"s_q", numberOrNull(res.sq)},
      {"sst", numberOrNull(res.sst)},
      {"sse", numberOrNull(res.sse)},
      {"significance", res.useLenth ? "lenth" : "confidence_interval"},
      {"lenth", lenth}};
  // Assigning to a new key of an ordered object appends it, so these entries follow "fraction"
  // when it is there and "factor_values" when it is not.
  for (const auto& item : rest.items()) context[item.key()] = item.value();
  Json effects = Json::array();
  for (const EffectResult& e : res.effects) {
    Json effect = {{"name", e.name}};
    // As with the context, the optional entry goes in before the remaining fields, so "aliases"
    // comes right after "name".
    if (res.fraction) {
      Json members = Json::array();
      for (const AliasMember& m : e.chain) {
        Json names = Json::array();
        // Alias members hold indices into res.factors; the document shows the names instead.
        for (uint32_t f : m.factors) names.push_back(res.factors[f]);
        members.push_back({{"factors", names}, {"sign", m.negative ? -1 : 1}});
      }
      effect["aliases"] = members;
    }
    // "significant" has three outcomes: true, false, or null when the optional holds no value.
    const Json fields = {
        {"order", e.order},
        {"q", numberOrNull(e.q)},
        {"s_q", numberOrNull(e.sq)},
        {"df", e.df},
        {"half_width", numberOrNull(e.halfWidth)},
        {"lower", numberOrNull(e.lower)},
        {"upper", numberOrNull(e.upper)},
        {"variation_percent", numberOrNull(e.variationPercent)},
        {"t", numberOrNull(e.t)},
        {"p_value", numberOrNull(e.pValue)},
        {"significant", e.significant ? Json(*e.significant) : Json(nullptr)},
        {"pooled_variance_ratio", numberOrNull(e.pooledRatio)}};
    for (const auto& item : fields.items()) effect[item.key()] = item.value();
    effects.push_back(effect);
  }
  Json experiments = Json::array();
  for (const ExperimentResult& x : res.experiments) {
    Json levels = Json::object();
    Json named = Json::object();
    for (size_t f = 0; f < x.levels.size(); ++f) {
      levels[res.factors[f]] = x.levels[f];
      // The sign of the coded level picks the factor's real value: a level above 0 gives high, any
      // other gives low, and a factor without known values gives null.
      const FactorValues& v = res.factorValues[f];
      named[res.factors[f]] =
          v.known ? Json(x.levels[f] > 0 ? v.high : v.low) : Json(nullptr);
    }
    experiments.push_back({{"file", x.file},
                           {"levels", levels},
                           {"values", named},
                           {"r", x.r},
                           {"mean_response", numberOrNull(x.mean)},
                           {"predicted_response", numberOrNull(x.predicted)},
                           {"ci_half_width", numberOrNull(x.halfWidth)},
                           {"ci_lower", numberOrNull(x.lower)},
                           {"ci_upper", numberOrNull(x.upper)}});
  }
  return {{"context", context},
          {"effects", effects},
          {"errors",
           {{"variation_percent", numberOrNull(res.errorsPercent)}}},
          {"experiments", experiments}};
}

std::string dumped(const Json& doc) {
  // Two spaces of indent, and non-ASCII characters are kept rather than escaped. The replace
  // handler puts U+FFFD where bytes are not valid UTF-8; the library's default handler would throw
  // on the names writeFraction uses.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The document of several responses as it was put together: each
// response's document indented by one level inside "responses".
std::string referenceMany(const std::vector<Results>& all) {
  std::string elements;
  for (const Results& r : all) {
    const std::string doc = dumped(referenceTree(r)) + "\n";
    if (!elements.empty()) elements += ",\n";
    size_t at = 0;
    // Indents each line by four spaces and copies every newline but the last, so that a comma or
    // the closing bracket can follow the element directly. For "{\n}\n", of 4 characters, the
    // first newline is at 1 and 2 < 4 keeps it; the second is at 3 and 4 < 4 fails, so it is
    // dropped.
    while (at < doc.size()) {
      size_t end = doc.find('\n', at);
      if (end == std::string::npos) end = doc.size();
      if (end > at) elements += "    " + doc.substr(at, end - at);
      if (end + 1 < doc.size()) elements += '\n';
      at = end + 1;
    }
  }
  // No responses give an empty array on one line, as the library dumps one, not brackets on
  // separate lines.
  if (elements.empty()) return "{\n  \"responses\": []\n}\n";
  return "{\n  \"responses\": [\n" + elements + "\n  ]\n}\n";
}

// Runs a design from parsing to results. Without an instance, the calls get false and 0, which
// leaves the choice of instance to config. Of the settings only the design file's name is filled
// in.
Results analysed(const std::string& design, bool logScale,
                 std::optional<unsigned> instance) {
  config cfg;
  cfg.parseConfigFile(design, "", "");
  cfg.loadData();
  cfg.completeMatrix();
  cfg.compEffects(logScale, instance.has_value(), instance.value_or(0));
  cfg.compSquares(instance.has_value(), instance.value_or(0));
  ResultSettings settings;
  settings.designFile = design;
  return computeResults(cfg, settings);
}

// A 2^(5-2) fraction with a negative generator, r = 3, two instances of
// the response whose names and files hold bytes that are not UTF-8.
std::string writeFraction(const TempDir& dir) {
  const std::string data = dir.file("data");
  mkdir(data.c_str(), 0755);
  // Each broken name is broken in another way: C3 28 is a lead byte without its continuation, E2
  // 82 a sequence cut short, and the 80 in the file names a stray continuation byte. F0 9F 98 80
  // is a valid four-byte character, which must pass unchanged.
  std::string design = "savefile_dir " + data +
                       "\nresponse_var t\xC3\x28hr\ngenerator D = -A*B\n"
                       "generator E = A*C\nfactor_values A 1 2\n"
                       "factor_values C \"f\xE2\x82\" \xF0\x9F\x98\x80\n"
                       "num_pr_factors 5 A B C D E\n";
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> noise(-1, 1);
  for (uint32_t row = 0; row < 8; ++row) {
    // The three low bits of the row give the levels of A, B and C, so the 8 rows cover all their
    // combinations. D and E have to follow the generators in the design text: row 5 (binary 101)
    // has a = 1, b = -1, c = 1, hence D = 1 and E = 1.
    const int a = (row & 1) != 0 ? 1 : -1;
    const int b = (row & 2) != 0 ? 1 : -1;
    const int c = (row & 4) != 0 ? 1 : -1;
    const int levels[5] = {a, b, c, -a * b, a * c};
    const std::string file = "e\x80" + std::to_string(row) + ".sav";
    design += file;
    for (int f = 0; f < 5; ++f) {
      design += std::string(" ") + "ABCDE"[f] + (levels[f] > 0 ? " 1" : " 0");
    }
    design += "\n";
    std::string bytes;
    for (uint32_t j = 0; j < 3; ++j) {
      // The sum stays between 38 and 62, so y is positive, as the log scale needs. Instance 1
      // holds the same values times 1e17, which brings very large numbers into the document.
      const double y = 1e-3 * (50 + 7 * a - 3 * b + c + noise(rng));
      RunRecordWriter(j + 1)
          .addAvg("t\xC3\x28hr", {{0, y}, {1, 1e17 * y}})
          .appendTo(bytes);
    }
    writeFile(data + "/" + file, bytes);
  }
  writeFile(dir.file("design"), design);
  return dir.file("design");
}

// The storage example's design file, its data folder named from the
// source tree (the file names it from the tree's root).
std::string storageDesign(const TempDir& dir) {
  std::string text =
      readFile(VARANTO_SOURCE_DIR "/examples/storage/study.design");
  const std::string from = "savefile_dir examples/";
  const size_t at = text.find(from);
  // Without the prefix, the replace below throws out_of_range, so the test cannot go on with a
  // wrong data folder.
  EXPECT_NE(at, std::string::npos);
  text.replace(at, from.size(),
               "savefile_dir " VARANTO_SOURCE_DIR "/examples/");
  writeFile(dir.file("storage.design"), text);
  return dir.file("storage.design");
}

TEST(JsonWriterTest, StringsAreEscapedAndRepairedAsTheLibraryDoesIt) {
  // Every byte value, and random strings rich in the bytes of UTF-8's
  // sequences, cut anywhere.
  std::vector<std::string> texts;
  // The count constructor keeps the zero byte, which a C string would end at. The "x" after it
  // makes a lead byte meet a wrong successor instead of the end of the text.
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, char(b)) + "x");
  std::mt19937_64 rng(11);
  // Mostly bytes at the limits of UTF-8's rules: after E0 the next byte starts at A0, after ED it
  // ends at 9F, after F0 it starts at 90 and after F4 it ends at 8F. C0, F5 and FF occur in no
  // valid sequence. Quote, backslash and control characters add the escapes.
  const unsigned char pool[] = {0x00, 0x1F, 0x20, '"',  '\\', 0x7F, 0x80,
                                0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4,
                                0xF5, 0xFF, 'a',  '\n', 0x08};
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    const size_t n = rng() % 9;
    for (size_t j = 0; j < n; ++j) t += char(pool[rng() % sizeof pool]);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::string mine;
    JsonWriter w(mine);
    w.string(t);
    // Stops at the first difference, since one fault could otherwise report thousands of texts.
    // PrintToString makes unprintable bytes readable.
    ASSERT_EQ(mine, dumped(Json(t))) << testing::PrintToString(t);
  }
}

TEST(JsonWriterTest, NumbersAreWrittenAsTheLibraryWritesThem) {
  std::mt19937_64 rng(5);
  std::vector<double> values = {0.0, -0.0, 1.0, 0.9, 1e15, 1e16, 1e-4, 1e-5,
                                5e-324, 1.7976931348623157e308, NAN, INFINITY,
                                -INFINITY, 123456789012345678.0};
  for (int i = 0; i < 100000; ++i) {
    // Random bit patterns reach all exponents, subnormals and NaNs, but are rarely of everyday
    // size. The ldexp values below add numbers of few significant bits, from -50000 to 49999 times
    // a power of two between -60 and 59.
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    values.push_back(std::ldexp(static_cast<double>(rng() % 100000) - 5e4,
                                static_cast<int>(rng() % 120) - 60));
  }
  for (double v : values) {
    std::string mine;
    JsonWriter w(mine);
    w.number(v);
    ASSERT_EQ(mine, dumped(Json(v))) << v;
  }
}

TEST(JsonWriterTest, TheStorageExampleGivesTheTreesBytes) {
  TempDir dir;
  for (bool logScale : {false, true}) {
    const Results r = analysed(storageDesign(dir), logScale, std::nullopt);
    // The trailing newline belongs to the output but not to the library's dump.
    EXPECT_EQ(jsonText(r), dumped(referenceTree(r)) + "\n");
  }
}

TEST(JsonWriterTest, AFractionGivesTheTreesBytes) {
  TempDir dir;
  const std::string design = writeFraction(dir);
  // Instance 0 is analysed on the linear scale and instance 1 on the log scale, so both forms of
  // the model are compared.
  for (unsigned id : {0u, 1u}) {
    const Results r = analysed(design, id == 1, id);
    // Makes sure the "fraction" and "aliases" entries really are in the documents compared.
    ASSERT_TRUE(r.fraction);
    EXPECT_EQ(jsonText(r), dumped(referenceTree(r)) + "\n");
  }
}

TEST(JsonWriterTest, SeveralResponsesGiveTheTreesBytes) {
  TempDir dir;
  const std::string design = writeFraction(dir);
  std::vector<Results> all;
  // At the start of each pass `all` holds exactly `count` results: none, then instance 0, then
  // instance 1 as well. This covers the empty array, a single element and the separator between
  // two.
  for (size_t count = 0; count <= 2; ++count) {
    ManyResponsesJson many(dir.file("many.json"));
    for (size_t n = 0; n < count; ++n) many.add(all[n]);
    OutputFailure failure;
    ASSERT_TRUE(many.finish(failure)) << failure.cause;
    EXPECT_EQ(readFile(dir.file("many.json")), referenceMany(all));
    if (count < 2) {
      all.push_back(analysed(design, count == 1, static_cast<unsigned>(count)));
    }
  }
  const Results storage = analysed(storageDesign(dir), false, std::nullopt);
  // A result of another design after the fraction's two checks that nothing carries over from one
  // element to the next.
  all.push_back(storage);
  ManyResponsesJson many(dir.file("many.json"));
  for (const Results& r : all) many.add(r);
  OutputFailure failure;
  ASSERT_TRUE(many.finish(failure));
  EXPECT_EQ(readFile(dir.file("many.json")), referenceMany(all));
}

}  // namespace
