#include "analysis/results.h"

#include <algorithm>
#include <bit>
#include <boost/math/distributions/students_t.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Out-of-range arguments give NaN or infinity instead of an exception: the
// callers check their arguments, and a result past double's range is no
// reason to end the run.
typedef boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<
        boost::math::policies::ignore_error>>
    QuietPolicy;
typedef boost::math::students_t_distribution<double, QuietPolicy> StudentT;

// The level whose column the t table gives for `cl` (its bands).
double tableLevel(double cl) {
  if (cl <= 0.90) return 0.90;
  if (cl <= 0.95) return 0.95;
  if (cl <= 0.975) return 0.975;
  return 0.99;
}

double median(std::vector<double> v) {
  const size_t n = v.size();
  std::sort(v.begin(), v.end());
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Columns of order 1 to k, each order in declared order of the factors
// (the lowest bits first: the sets compared as sorted lists of factor
// positions); q0's column first.
std::vector<uint32_t> declaredOrder(const config& cfg) {
  const uint32_t n = cfg.getNumColumns();
  if (cfg.getFraction() != nullptr) {
    // A fraction's columns are alias sets: by the order of their leading
    // members, then by their names.
    std::vector<std::pair<std::string, uint32_t>> named;
    for (uint32_t c = 1; c < n; ++c) named.emplace_back(cfg.getColumnName(c), c);
    std::stable_sort(named.begin(), named.end(),
                     [&cfg](const auto& a, const auto& b) {
                       const uint32_t oa = cfg.getColumnOrder(a.second);
                       const uint32_t ob = cfg.getColumnOrder(b.second);
                       return oa != ob ? oa < ob : a.first < b.first;
                     });
    std::vector<uint32_t> columns = {0};
    for (const auto& entry : named) columns.push_back(entry.second);
    return columns;
  }
  std::vector<uint32_t> columns;
  for (uint32_t c = 1; c < n; ++c) columns.push_back(c);
  // Bit-reversed order compares the factor lists lexicographically: the
  // set holding the lower first differing factor comes first.
  std::stable_sort(columns.begin(), columns.end(), [](uint32_t a, uint32_t b) {
    const int oa = std::popcount(a);
    const int ob = std::popcount(b);
    if (oa != ob) return oa < ob;
    const uint32_t differ = a ^ b;
    const uint32_t lowest = differ & (~differ + 1);
    return (a & lowest) != 0;
  });
  columns.insert(columns.begin(), 0);
  return columns;
}

Quantile quantileFor(const ResultSettings& s, double df) {
  if (s.exactT) return {exactStudentQuantile(s.cl, df), s.cl, df, "exact"};
  const int tableDf = df > INT_MAX ? INT_MAX : static_cast<int>(df);
  return {t_student(s.cl, tableDf), tableLevel(s.cl), df,
          df > 30 ? "large-sample" : "table"};
}

// An effect that is not finite (the multiplicative model's log10 of a mean
// of 0 or below) is judged neither way.
void setSignificance(EffectResult& e, double line) {
  if (std::isfinite(line) && std::isfinite(e.q)) {
    e.significant = std::fabs(e.q) > line;
  } else {
    e.significant.reset();
  }
  if (!std::isfinite(e.q)) e.t = e.pValue = kNaN;
}

// The effects' half-widths, t statistics and p-values from s_e (r > 1), or
// Lenth's method deciding significance (r = 1).
void assessEffects(Results& res) {
  for (EffectResult& e : res.effects) {
    const double hw = res.quantile.value * e.sq;
    e.halfWidth = hw;
    e.lower = e.q - hw;
    e.upper = e.q + hw;
    e.t = e.q / e.sq;
    e.pValue = studentPValue(e.t, e.df);
    if (!res.useLenth) setSignificance(e, hw);
  }
  if (!res.useLenth) return;

  std::vector<double> q;
  for (size_t j = 1; j < res.effects.size(); ++j) q.push_back(res.effects[j].q);
  res.lenth = lenthPse(q);
  const double df = static_cast<double>(q.size()) / 3;
  ResultSettings exact = res.settings;
  exact.exactT = true;
  // A level the table would have rounded is rounded alike.
  if (!res.settings.exactT) exact.cl = tableLevel(res.settings.cl);
  res.lenthQuantile = quantileFor(exact, df);
  res.lenthMargin = res.lenthQuantile.value * res.lenth.pse;
  for (EffectResult& e : res.effects) {
    e.t = e.q / res.lenth.pse;
    e.pValue = studentPValue(e.t, df);
    setSignificance(e, res.lenthMargin);
  }
}

// Factor name to {"low": ..., "high": ...}, or null when the design gives
// no values for it; in declared order.
nlohmann::ordered_json factorValuesJson(const Results& res) {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  for (size_t f = 0; f < res.factors.size(); ++f) {
    const FactorValues& v = res.factorValues[f];
    if (v.known) {
      values[res.factors[f]] = {{"low", v.low}, {"high", v.high}};
    } else {
      values[res.factors[f]] = nullptr;
    }
  }
  return values;
}

std::string modelName(bool logScale) {
  return logScale ? "multiplicative" : "additive";
}

nlohmann::ordered_json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

nlohmann::ordered_json quantileJson(const Quantile& q) {
  return {{"value", number(q.value)},
          {"level", q.level},
          {"df", q.df},
          {"method", q.method}};
}

std::string csvNumber(double v) {
  return std::isfinite(v) ? numberText(v) : "";
}

std::string csvBool(const std::optional<bool>& b) {
  if (!b) return "";
  return *b ? "true" : "false";
}

}  // namespace

double exactStudentQuantile(double cl, double df) {
  if (!(cl > 0 && cl < 1) || !(df > 0)) return kNaN;
  return boost::math::quantile(
      boost::math::complement(StudentT(df), (1 - cl) / 2));
}

double studentPValue(double t, double df) {
  if (std::isnan(t) || !(df > 0)) return kNaN;
  if (std::isinf(t)) return 0;
  return 2 *
         boost::math::cdf(boost::math::complement(StudentT(df), std::fabs(t)));
}

Lenth lenthPse(const std::vector<double>& q) {
  const bool finite = std::all_of(q.begin(), q.end(),
                                  [](double v) { return std::isfinite(v); });
  if (q.empty() || !finite) return {kNaN, kNaN};
  std::vector<double> magnitudes;
  for (double v : q) magnitudes.push_back(std::fabs(v));
  Lenth l;
  l.s0 = 1.5 * median(magnitudes);
  std::vector<double> small;
  for (double m : magnitudes) {
    if (m < 2.5 * l.s0) small.push_back(m);
  }
  // None is below 2.5 s0 only when s0 is 0: most effects are exactly 0.
  l.pse = small.empty() ? 0 : 1.5 * median(small);
  return l;
}

Results computeResults(config& cfg, const ResultSettings& settings) {
  Results res;
  res.settings = settings;
  res.responseVariable = cfg.respVar;
  // The instance that the response names itself (a statistic's, or one of
  // several responses').
  const ResponseChoice& response = cfg.getResponse();
  if (response.byId) res.settings.instance = response.id;
  if (response.isStatistic()) {
    res.statistic = kResponseStatistics[response.statistic];
  }
  res.logScale = cfg.getLogScale();
  res.k = cfg.numPrFac;
  for (uint32_t f = 0; f < res.k; ++f) res.factors.push_back(cfg.namePrFac[f]);
  res.factorValues = cfg.factorValues;
  res.factorValues.resize(res.k);
  if (const Fraction* fraction = cfg.getFraction()) {
    res.fraction = true;
    res.generators = fraction->generatorTexts();
    res.resolution = fraction->resolution();
    const std::vector<uint64_t> a = fraction->wordLengthPattern();
    res.wordLengths.assign(a.begin() + std::min<size_t>(3, a.size()), a.end());
  }
  const uint32_t n = cfg.getNumColumns();
  res.r = cfg.getRuns();
  res.unequalCounts = cfg.hasUnequalCounts();
  res.pooledR = cfg.getPooledRuns();
  res.totalRuns = cfg.getTotalSamples();
  res.errorDf = res.totalRuns - n;
  res.sst = cfg.sst;
  res.sse = cfg.sse;
  res.se = std::sqrt(res.sse / static_cast<double>(res.errorDf));
  res.sq = res.se / std::sqrt(n * res.pooledR);
  res.errorsPercent = 100 * res.sse / res.sst;
  res.useLenth = res.r <= 1 && !res.unequalCounts;
  if (cfg.isPaired()) {
    res.errorModel = "paired";
    res.runsLeftOut = cfg.getRunsLeftOut();
  }
  const bool paired = ownIntervals(res);
  res.quantile = quantileFor(
      settings, paired ? static_cast<double>(res.r - 1)
                       : static_cast<double>(res.errorDf));

  std::vector<double> q(n);
  for (uint32_t c = 0; c < n; ++c) q[c] = cfg.getEffect(c);
  for (uint32_t c : declaredOrder(cfg)) {
    EffectResult e;
    e.column = c;
    e.name = cfg.getColumnLeader(c);
    if (res.fraction) e.aliases = cfg.getColumnAliases(c);
    e.order = cfg.getColumnOrder(c);
    e.q = q[c];
    if (paired) {
      e.sq = cfg.getPairedSq(c);
      e.df = static_cast<double>(res.r - 1);
      e.pooledRatio = (res.sq * res.sq) / (e.sq * e.sq);
    } else {
      e.sq = res.sq;
      e.df = static_cast<double>(res.errorDf);
      e.pooledRatio = kNaN;
    }
    e.variationPercent = c == 0 ? kNaN : 100 * cfg.getSquare(c) / res.sst;
    res.effects.push_back(e);
  }
  assessEffects(res);

  // predicted[x]: the response the effects predict where the factors of x
  // are at their low level, the sum over the columns c of (-1)^|c & x| q_c;
  // the Walsh-Hadamard transform of q gives all 2^k sums in k 2^k steps.
  // A fraction's effects are those of the products of basic factors again.
  std::vector<double> predicted = q;
  for (uint32_t c = 0; c < n; ++c) {
    if (cfg.getLeaderSign(c) < 0) predicted[c] = -predicted[c];
  }
  walshHadamard(predicted);

  // The mean response at an experiment, predicted by all 2^k effects, has
  // the standard deviation s_e / sqrt(r): n_eff = 2^k r / (1 + 2^k - 1).
  // It takes the pooled s_e and its quantile under either error model.
  const double experimentHw =
      quantileFor(settings, static_cast<double>(res.errorDf)).value * res.se /
      std::sqrt(res.pooledR);
  for (uint32_t i = 0; i < n; ++i) {
    ExperimentResult x;
    x.file = cfg.getExperimentPath(i);
    for (uint32_t f = 0; f < res.k; ++f) x.levels.push_back(cfg.getLevel(i, f));
    uint32_t low = 0;  // the basic factors at their low level
    for (uint32_t b = 1; b < n; b <<= 1) {
      if (cfg.getSign(i, b) * cfg.getLeaderSign(b) < 0) low |= b;
    }
    x.samples = cfg.getResponseSamples(i);
    x.r = static_cast<uint32_t>(x.samples.size());
    double sum = 0;
    for (double y : x.samples) sum += y;
    x.mean = sum / static_cast<double>(x.samples.size());
    // Column c's sign here is the product of its factors' signs.
    x.predicted = predicted[low];
    x.halfWidth = experimentHw;
    x.lower = x.predicted - experimentHw;
    x.upper = x.predicted + experimentHw;
    res.experiments.push_back(std::move(x));
  }
  return res;
}

double significanceLine(const Results& res) {
  if (res.useLenth) return res.lenthMargin;
  if (!ownIntervals(res)) return res.quantile.value * res.sq;
  double line = 0;
  for (const EffectResult& e : res.effects) {
    if (e.column != 0) line = std::max(line, e.halfWidth);
  }
  return line;
}

bool ownIntervals(const Results& res) {
  return res.errorModel == "paired" && res.r >= 2;
}

std::vector<const EffectResult*> pooledTooNarrow(const Results& res) {
  std::vector<const EffectResult*> narrow;
  if (!ownIntervals(res)) return narrow;
  // Pooled half-width / paired half-width = sqrt(ratio) x the quotient of
  // their quantiles.
  const double pooledT =
      quantileFor(res.settings, static_cast<double>(res.errorDf)).value;
  for (const EffectResult& e : res.effects) {
    const double pooledHw = pooledT * res.sq;
    if (e.column != 0 && pooledHw < 0.9 * e.halfWidth) narrow.push_back(&e);
  }
  return narrow;
}

std::vector<const EffectResult*> effectsWithoutMean(const Results& res) {
  std::vector<const EffectResult*> effects;
  for (const EffectResult& e : res.effects) {
    if (e.column != 0) effects.push_back(&e);
  }
  return effects;
}

bool writeTextFile(const std::string& path, const std::string& what,
                   const std::string& text, OutputFailure& failure) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    failure = {path + ": cannot open the " + what, errno != 0 ? errno : EIO};
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    failure = {path + ": cannot write the " + what, errno != 0 ? errno : EIO};
    return false;
  }
  return true;
}

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string numberText(double v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string jsonText(const Results& res) {
  using Json = nlohmann::ordered_json;
  const ResultSettings& s = res.settings;
  Json lenth = nullptr;
  if (res.useLenth) {
    lenth = {{"s0", number(res.lenth.s0)},
             {"pse", number(res.lenth.pse)},
             {"t_quantile", quantileJson(res.lenthQuantile)},
             {"margin_of_error", number(res.lenthMargin)}};
  }
  Json context = {
      {"design_file", s.designFile},
      {"response_variable", res.responseVariable},
      {"instance", s.instance ? Json(*s.instance) : Json(nullptr)},
      {"statistic",
       res.statistic.empty() ? Json(nullptr) : Json(res.statistic)},
      {"model", modelName(res.logScale)},
      {"scale", res.logScale ? "log10" : "linear"},
      {"k", res.k},
      {"factors", res.factors},
      {"factor_values", factorValuesJson(res)}};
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
      {"t_quantile", quantileJson(res.quantile)},
      {"s_e", number(res.se)},
      {"s_q", number(res.sq)},
      {"sst", number(res.sst)},
      {"sse", number(res.sse)},
      {"significance", res.useLenth ? "lenth" : "confidence_interval"},
      {"lenth", lenth}};
  for (const auto& item : rest.items()) context[item.key()] = item.value();

  Json effects = Json::array();
  for (const EffectResult& e : res.effects) {
    Json effect = {{"name", e.name}};
    if (res.fraction) effect["aliases"] = e.aliases;
    const Json fields = {{"order", e.order},
                       {"q", number(e.q)},
                       {"s_q", number(e.sq)},
                       {"df", e.df},
                       {"half_width", number(e.halfWidth)},
                       {"lower", number(e.lower)},
                       {"upper", number(e.upper)},
                       {"variation_percent", number(e.variationPercent)},
                       {"t", number(e.t)},
                       {"p_value", number(e.pValue)},
                         {"significant", e.significant ? Json(*e.significant)
                                                       : Json(nullptr)},
                       {"pooled_variance_ratio", number(e.pooledRatio)}};
    for (const auto& item : fields.items()) effect[item.key()] = item.value();
    effects.push_back(effect);
  }
  Json experiments = Json::array();
  for (const ExperimentResult& x : res.experiments) {
    Json levels = Json::object();
    for (size_t f = 0; f < x.levels.size(); ++f) {
      levels[res.factors[f]] = x.levels[f];
    }
    Json values = Json::object();
    for (size_t f = 0; f < x.levels.size(); ++f) {
      const FactorValues& v = res.factorValues[f];
      values[res.factors[f]] =
          v.known ? Json(x.levels[f] > 0 ? v.high : v.low) : Json(nullptr);
    }
    experiments.push_back({{"file", x.file},
                           {"levels", levels},
                           {"values", values},
                           {"r", x.r},
                           {"mean_response", number(x.mean)},
                           {"predicted_response", number(x.predicted)},
                           {"ci_half_width", number(x.halfWidth)},
                           {"ci_lower", number(x.lower)},
                           {"ci_upper", number(x.upper)}});
  }
  const Json doc = {
      {"context", context},
      {"effects", effects},
      {"errors", {{"variation_percent", number(res.errorsPercent)}}},
      {"experiments", experiments}};
  // Names come from the design file byte for byte; bytes that are not UTF-8
  // are replaced rather than failing the document.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string csvText(const Results& res) {
  std::string text =
      "name,order,q,half_width,lower,upper,variation_percent,t,p_value,"
      "significant,low,high,s_q,df\n";
  for (const EffectResult& e : res.effects) {
    // A main effect's row names the factor's values, when known.
    std::string low;
    std::string high;
    if (e.order == 1) {
      const FactorValues& v =
          res.factorValues[static_cast<size_t>(std::countr_zero(e.column))];
      if (v.known) {
        low = csvField(v.low);
        high = csvField(v.high);
      }
    }
    text += csvField(e.name) + "," + std::to_string(e.order) + "," +
            csvNumber(e.q) + "," + csvNumber(e.halfWidth) + "," +
            csvNumber(e.lower) + "," + csvNumber(e.upper) + "," +
            csvNumber(e.variationPercent) + "," + csvNumber(e.t) + "," +
            csvNumber(e.pValue) + "," + csvBool(e.significant) + "," + low +
            "," + high + "," + csvNumber(e.sq) + "," + csvNumber(e.df) + "\n";
  }
  return text;
}
