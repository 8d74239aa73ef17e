#ifndef VARANTO_TESTS_ANALYSIS_REFERENCE_ANALYSIS_H_
#define VARANTO_TESTS_ANALYSIS_REFERENCE_ANALYSIS_H_

// The expected output of an analysis, computed straight from the formulas of
// a 2^k r design: effects from sign products of the levels, sums of squares,
// the report with its single-precision deviations, the two visual test files.
// Sums run in the documented orders (experiments as listed, columns in
// byte-wise name order), so that the printed digits match to the last one.
// The multiplicative model is the same analysis of log10 of every sample.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace reference {

struct Experiment {
  std::string file;
  uint32_t levels;  // bit f set: factor f at the high level
  std::vector<double> samples;
};

struct Study {
  std::string respVar;
  std::vector<std::string> factors;  // in declared order
  std::vector<Experiment> experiments;
  // The design file: header, factors, one entry per experiment.
  std::string designFile(const std::string& saveDir) const {
    std::string text = "savefile_dir " + saveDir + "\nresponse_var " + respVar +
                       "\nnum_pr_factors " + std::to_string(factors.size());
    for (const std::string& f : factors) text += " " + f;
    for (const Experiment& e : experiments) {
      text += "\n" + e.file;
      for (size_t f = 0; f < factors.size(); ++f) {
        text += " " + factors[f] + ((e.levels >> f) & 1 ? " 1" : " 0");
      }
    }
    return text + "\n";
  }
};

struct Result {
  std::string report;
  std::string residuals;
  std::string quantiles;
  // By column name.
  std::map<std::string, double> effects;
  std::map<std::string, double> squares;
};

inline std::string format(const char* fmt, const std::string& name, double a,
                          double b = 0, double c = 0) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, name.c_str(), a, b, c);
  return buf;
}

// `t` is the Student quantile for the study's error degrees of freedom.
inline Result analyse(const Study& s, bool logScale, double t) {
  const size_t k = s.factors.size();
  const size_t n = size_t{1} << k;
  auto scale = [&](double y) { return logScale ? std::log10(y) : y; };

  std::vector<double> means;
  for (const Experiment& e : s.experiments) {
    double sum = 0;
    for (double y : e.samples) sum += scale(y);
    means.push_back(sum / e.samples.size());
  }
  // Column of factor set `set`: name in declared order, and its effect.
  std::map<std::string, double> effects;
  std::map<std::string, size_t> order;
  for (size_t set = 0; set < n; ++set) {
    std::string name;
    size_t factors = 0;
    for (size_t f = 0; f < k; ++f) {
      if ((set >> f) & 1) {
        name += (name.empty() ? "" : "*") + s.factors[f];
        ++factors;
      }
    }
    if (set == 0) name = s.respVar;
    double q = 0;
    for (size_t i = 0; i < n; ++i) {
      double sign = 1;
      for (size_t f = 0; f < k; ++f) {
        if ((set >> f) & 1) sign *= (s.experiments[i].levels >> f) & 1 ? 1 : -1;
      }
      q += sign * means[i];
    }
    effects[name] = q / n;
    order[name] = factors;
  }

  const int64_t r = static_cast<int64_t>(s.experiments.back().samples.size());
  double ssy = 0;
  double errTot = 0;
  Result out;
  std::ostringstream residuals;
  std::vector<double> sorted;
  for (size_t i = 0; i < n; ++i) {
    for (double raw : s.experiments[i].samples) {
      const double y = scale(raw);
      ssy += y * y;
      errTot += (y - means[i]) * (y - means[i]);
      residuals << means[i] << " " << y - means[i] << "\n";
      sorted.push_back(y - means[i]);
    }
  }
  out.residuals = residuals.str();
  std::map<std::string, double> squares;
  double sumSquares = 0;
  for (const auto& [name, q] : effects) {
    squares[name] = static_cast<double>(static_cast<int64_t>(n) * r) * (q * q);
    if (name != s.respVar) sumSquares += squares[name];
  }
  out.effects = effects;
  out.squares = squares;
  const double sst = ssy - squares[s.respVar];
  double sse = sst - sumSquares;
  if (sse <= 0) sse = errTot;

  const int64_t df = static_cast<int64_t>(n) * (r - 1);
  const float se = sqrtf(static_cast<float>(sse / static_cast<double>(df)));
  const double sq = se / sqrtf(static_cast<float>(static_cast<int64_t>(n) * r));
  const double half = t * sq;
  out.report = format("%s:%f[+-%f]\n", s.respVar, effects[s.respVar], half);
  for (size_t pass = 1; pass <= k; ++pass) {
    for (const auto& [name, q] : effects) {
      if (name == s.respVar || order[name] != pass) continue;
      out.report += format("%s:%f [+-%f],per=%f%%\n", name, q, half,
                           100 * squares[name] / sst);
    }
  }
  char errors[64];
  std::snprintf(errors, sizeof errors, "errors per:%f%%\n", 100 * sse / sst);
  out.report += errors;

  std::sort(sorted.begin(), sorted.end());
  std::ostringstream quantiles;
  for (size_t i = 1; i <= sorted.size(); ++i) {
    const double q = (i - 0.5) / sorted.size();
    quantiles << 4.91 * (std::pow(q, 0.14) - std::pow(1 - q, 0.14)) << " "
              << sorted[i - 1] << "\n";
  }
  out.quantiles = quantiles.str();
  return out;
}

// The textbook's 2^2 3 memory-cache study (factor memory = A, cache = B).
// Its figures: q0 = 41, q_memory = 21.5, q_cache = 9.5, q_memory*cache = 5;
// SST = 7032, SSE = 102, shares 78.9, 15.4, 4.3 and 1.45 %;
// s_e = sqrt(102 / 8) = 3.5707, s_q = s_e / sqrt(12) = 1.0308, 90 %
// half-width t[0.95; 8] x s_q = 1.86 x 1.0308 = 1.92.
inline Study memoryCache() {
  return {"perf",
          {"memory", "cache"},
          {{"a0b0.sav", 0, {15, 18, 12}},
           {"a1b0.sav", 1, {45, 48, 51}},
           {"a0b1.sav", 2, {25, 28, 19}},
           {"a1b1.sav", 3, {75, 75, 81}}}};
}

}  // namespace reference

#endif  // VARANTO_TESTS_ANALYSIS_REFERENCE_ANALYSIS_H_
