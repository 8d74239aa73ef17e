#include "analysis/results.h"

#include <algorithm>
#include <bit>
#include <boost/math/distributions/students_t.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>

#include "analysis/json_writer.h"

#include "measurement/file_util.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Above this many added factors the defining relation's words are not
// listed: there are 2^p - 1 of them.
constexpr size_t kMostListedWords = 10;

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
    // members, then by the leaders' factors in declared order.
    std::vector<std::pair<std::vector<uint32_t>, uint32_t>> led;
    for (uint32_t c = 1; c < n; ++c) {
      led.emplace_back(cfg.getColumnChain(c).front().factors, c);
    }
    std::stable_sort(led.begin(), led.end(), [](const auto& a, const auto& b) {
      if (a.first.size() != b.first.size()) {
        return a.first.size() < b.first.size();
      }
      return a.first < b.first;
    });
    std::vector<uint32_t> columns = {0};
    for (const auto& entry : led) columns.push_back(entry.second);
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

// The effects' half-widths and t statistics from s_e (r > 1), or Lenth's
// method deciding significance (r = 1). The p-values are addPValues'.
void assessEffects(Results& res) {
  for (EffectResult& e : res.effects) {
    const double hw = res.quantile.value * e.sq;
    e.halfWidth = hw;
    e.lower = e.q - hw;
    e.upper = e.q + hw;
    e.t = e.q / e.sq;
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
    setSignificance(e, res.lenthMargin);
  }
}


std::string modelName(bool logScale) {
  return logScale ? "multiplicative" : "additive";
}



void writeQuantile(JsonWriter& w, const Quantile& q) {
  w.beginObject();
  w.member("value", q.value);
  w.member("level", q.level);
  w.member("df", q.df);
  w.member("method", q.method);
  w.endObject();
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

void addPValues(Results& results, size_t first, size_t last) {
  last = std::min(last, results.effects.size());
  for (size_t i = first; i < last; ++i) {
    EffectResult& e = results.effects[i];
    // An effect that is not finite has no t (NaN), and so no p-value.
    e.pValue = studentPValue(
        e.t, results.useLenth ? results.lenthQuantile.df : e.df);
  }
}

Results computeResults(config& cfg, const ResultSettings& settings,
                       bool withPValues) {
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
    if (fraction->numFactors() - fraction->numBasic() <= kMostListedWords) {
      for (const AliasMember& w : fraction->definingRelation()) {
        res.definingRelation.push_back((w.negative ? "-" : "") +
                                       fraction->effectName(w.factors));
      }
    }
    const AliasTable aliases(*fraction);
    for (const auto& set : clearEffects(*fraction, aliases, 1)) {
      res.clearMain.push_back(fraction->effectName(set));
    }
    for (const auto& set : clearEffects(*fraction, aliases, 2)) {
      res.clearTwo.push_back(fraction->effectName(set));
    }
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
    e.chain = cfg.getColumnChain(c);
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
    if (cfg.holdsSamples(i)) {
      x.samples = cfg.getResponseSamples(i);
      x.r = static_cast<uint32_t>(x.samples.size());
      double sum = 0;
      for (double y : x.samples) sum += y;
      x.mean = sum / static_cast<double>(x.samples.size());
    } else {
      // The same sum, taken when the samples were read.
      x.r = static_cast<uint32_t>(cfg.getSampleCount(i));
      x.mean = cfg.getExperimentMean(i);
    }
    // Column c's sign here is the product of its factors' signs.
    x.predicted = predicted[low];
    x.halfWidth = experimentHw;
    x.lower = x.predicted - experimentHw;
    x.upper = x.predicted + experimentHw;
    res.experiments.push_back(std::move(x));
  }
  if (withPValues) addPValues(res, 0, res.effects.size());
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

std::string chainText(const Results& res, const EffectResult& e) {
  if (!res.fraction) return e.name;
  std::string text;
  for (const AliasMember& m : e.chain) {
    if (!text.empty()) text += "=";
    if (m.negative) text += "-";
    if (m.factors.empty()) text += e.name;
    for (size_t i = 0; i < m.factors.size(); ++i) {
      text += (i == 0 ? "" : "*") + res.factors[m.factors[i]];
    }
  }
  return text;
}

std::vector<const EffectResult*> effectsWithoutMean(const Results& res) {
  std::vector<const EffectResult*> effects;
  for (const EffectResult& e : res.effects) {
    if (e.column != 0) effects.push_back(&e);
  }
  return effects;
}

StreamedOutput::StreamedOutput() = default;
StreamedOutput::~StreamedOutput() = default;

void StreamedOutput::open(const std::string& target, const std::string& role) {
  path = target;
  what = role;
  file = std::make_unique<OutputFile>(path);
  if (file->get() < 0) {
    failed = OutputFailure{path + ": cannot open the " + what,
                           file->getError()};
  }
}

void StreamedOutput::write(const std::string& text) {
  if (failed || file == nullptr || text.empty()) return;
  const int err = file->write(text.data(), text.size());
  if (err != 0) failed = OutputFailure{path + ": cannot write the " + what, err};
}

bool StreamedOutput::close(OutputFailure& failure) {
  if (file != nullptr && !failed) {
    const int err = file->commit();
    if (err != 0) {
      failed = OutputFailure{path + ": cannot write the " + what, err};
    }
  }
  // Dropping an output that failed leaves a regular file as it was.
  file.reset();
  if (!failed) return true;
  failure = *failed;
  return false;
}

bool writeTextFile(const std::string& path, const std::string& what,
                   const std::string& text, OutputFailure& failure) {
  bool opened = false;
  const int err = writeOutputFile(path, text, opened);
  if (err == 0) return true;
  failure = {path + (opened ? ": cannot write the " : ": cannot open the ") +
                 what,
             err};
  return false;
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

void writeJson(JsonWriter& w, const Results& res) {
  const ResultSettings& s = res.settings;
  w.beginObject();
  w.key("context");
  w.beginObject();
  w.member("design_file", s.designFile);
  w.member("response_variable", res.responseVariable);
  w.key("instance");
  if (s.instance) {
    w.integer(*s.instance);
  } else {
    w.null();
  }
  w.key("statistic");
  if (res.statistic.empty()) {
    w.null();
  } else {
    w.string(res.statistic);
  }
  w.member("model", modelName(res.logScale));
  w.member("scale", res.logScale ? "log10" : "linear");
  w.memberInteger("k", res.k);
  w.key("factors");
  w.strings(res.factors);
  // Factor name to {"low": ..., "high": ...}, or null when the design gives
  // no values for it; in declared order.
  w.key("factor_values");
  w.beginObject();
  for (size_t f = 0; f < res.factors.size(); ++f) {
    const FactorValues& v = res.factorValues[f];
    w.key(res.factors[f]);
    if (v.known) {
      w.beginObject();
      w.member("low", v.low);
      w.member("high", v.high);
      w.endObject();
    } else {
      w.null();
    }
  }
  w.endObject();
  if (res.fraction) {
    w.key("fraction");
    w.beginObject();
    w.key("generators");
    w.strings(res.generators);
    w.memberInteger("resolution", res.resolution);
    w.key("word_length_pattern");
    w.beginArray();
    for (uint64_t a : res.wordLengths) w.integer(static_cast<int64_t>(a));
    w.endArray();
    w.endObject();
  }
  w.member("error_model", res.errorModel);
  w.memberInteger("runs_left_out", res.runsLeftOut);
  w.key("unequal_counts");
  w.boolean(res.unequalCounts);
  // Unequal counts: the harmonic mean of the experiments' counts.
  if (res.unequalCounts) {
    w.member("r", res.pooledR);
  } else {
    w.memberInteger("r", res.r);
  }
  w.memberInteger("runs_total", res.totalRuns);
  w.memberInteger("error_df", res.errorDf);
  w.member("confidence_level", s.cl);
  w.key("t_quantile");
  writeQuantile(w, res.quantile);
  w.member("s_e", res.se);
  w.member("s_q", res.sq);
  w.member("sst", res.sst);
  w.member("sse", res.sse);
  w.member("significance", res.useLenth ? "lenth" : "confidence_interval");
  w.key("lenth");
  if (res.useLenth) {
    w.beginObject();
    w.member("s0", res.lenth.s0);
    w.member("pse", res.lenth.pse);
    w.key("t_quantile");
    writeQuantile(w, res.lenthQuantile);
    w.member("margin_of_error", res.lenthMargin);
    w.endObject();
  } else {
    w.null();
  }
  w.endObject();

  w.key("effects");
  w.beginArray();
  for (const EffectResult& e : res.effects) {
    w.beginObject();
    w.member("name", e.name);
    if (res.fraction) {
      // Each member: its factors and its sign relative to the first.
      w.key("aliases");
      w.beginArray();
      for (const AliasMember& m : e.chain) {
        w.beginObject();
        w.key("factors");
        w.beginArray();
        for (uint32_t f : m.factors) w.string(res.factors[f]);
        w.endArray();
        w.memberInteger("sign", m.negative ? -1 : 1);
        w.endObject();
      }
      w.endArray();
    }
    w.memberInteger("order", e.order);
    const std::pair<const char*, double> numbers[] = {
        {"q", e.q},
        {"s_q", e.sq},
        {"df", e.df},
        {"half_width", e.halfWidth},
        {"lower", e.lower},
        {"upper", e.upper},
        {"variation_percent", e.variationPercent},
        {"t", e.t},
        {"p_value", e.pValue}};
    for (const auto& [name, v] : numbers) w.member(name, v);
    w.key("significant");
    if (e.significant) {
      w.boolean(*e.significant);
    } else {
      w.null();
    }
    w.member("pooled_variance_ratio", e.pooledRatio);
    w.endObject();
  }
  w.endArray();
  w.key("errors");
  w.beginObject();
  w.member("variation_percent", res.errorsPercent);
  w.endObject();
  w.key("experiments");
  w.beginArray();
  for (const ExperimentResult& x : res.experiments) {
    w.beginObject();
    w.member("file", x.file);
    w.key("levels");
    w.beginObject();
    for (size_t f = 0; f < x.levels.size(); ++f) {
      w.memberInteger(res.factors[f], x.levels[f]);
    }
    w.endObject();
    w.key("values");
    w.beginObject();
    for (size_t f = 0; f < x.levels.size(); ++f) {
      const FactorValues& v = res.factorValues[f];
      w.key(res.factors[f]);
      if (v.known) {
        w.string(x.levels[f] > 0 ? v.high : v.low);
      } else {
        w.null();
      }
    }
    w.endObject();
    w.memberInteger("r", x.r);
    const std::pair<const char*, double> numbers[] = {
        {"mean_response", x.mean},
        {"predicted_response", x.predicted},
        {"ci_half_width", x.halfWidth},
        {"ci_lower", x.lower},
        {"ci_upper", x.upper}};
    for (const auto& [name, v] : numbers) w.member(name, v);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

std::string jsonText(const Results& res) {
  std::string text;
  JsonWriter w(text);
  writeJson(w, res);
  return text + "\n";
}

std::string csvText(const Results& res) {
  std::string text =
      "name,order,q,half_width,lower,upper,variation_percent,t,p_value,"
      "significant,low,high,s_q,df,aliases\n";
  for (const EffectResult& e : res.effects) {
    // A main effect's row names its factor's values, when known.
    std::string low;
    std::string high;
    if (e.order == 1) {
      const FactorValues& v = res.factorValues[e.chain.front().factors[0]];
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
            "," + high + "," + csvNumber(e.sq) + "," + csvNumber(e.df) + "," +
            csvField(chainText(res, e)) + "\n";
  }
  return text;
}
