#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "analysis/number_text.h"
#include "analysis/results.h"
#include "analysis/varanto.h"
#include "measurement/stat.h"

double t_student(double cl, int df) { return studentQuantile(cl, df); }

void config::compSquares(bool id_valid, unsigned id) {
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numBasic()));
  // compEffects took the same means, unless it was given another choice.
  const std::vector<double> means =
      effectMeans.size() == numEffects && id_valid == selectById &&
              id == selectedId
          ? effectMeans
          : responseMeans(id_valid, id);
  double ssy = 0;
  double errTot = 0;
  double sumSquares = 0;
  uint32_t many = 0;
  // Each sample count met, with the first experiment that has it.
  std::map<uint32_t, uint32_t> counts;
  for (uint32_t i = 0; i < numEffects; ++i) {
    const ResponseSamples& response = save[i].response;
    if (response.summarised()) {
      // The sums were made while loading, in this order.
      const size_t n = selectedPopulation(i, id_valid, id);
      many = static_cast<uint32_t>(response.getSummary(n).count);
      counts.emplace(many, i);
      if (i + 1 < numEffects) continue;
      const SquareSums& sums =
          squareSums.at({currentSource, response.getInstance(n)});
      if (sums.experiments != numEffects) {
        throw std::logic_error("the sums of squares miss an experiment");
      }
      ssy = sums.ssy;
      errTot = sums.errTot;
      continue;
    }
    const std::span<const double> samples = selectedSamples(i, id_valid, id);
    const double m = means[i];
    many = static_cast<uint32_t>(samples.size());
    addSquares(samples, logScale, m, ssy, errTot);
    counts.emplace(many, i);
  }
  unequalCounts = counts.size() > 1;
  totalSamples = 0;
  double inverseSum = 0;  // of 1 / count, over the experiments
  for (uint32_t i = 0; unequalCounts && i < numEffects; ++i) {
    const ResponseSamples& response = save[i].response;
    const size_t count =
        response.summarised()
            ? response.getSummary(selectedPopulation(i, id_valid, id)).count
            : selectedSamples(i, id_valid, id).size();
    totalSamples += static_cast<int64_t>(count);
    inverseSum += 1.0 / static_cast<double>(count);
  }
  if (unequalCounts) {
    std::string list;
    for (const auto& [count, first] : counts) {
      list += (list.empty() ? "" : ", ") + std::to_string(count) + " in " +
              experimentPath(first);
    }
    harmonicRuns = numEffects / inverseSum;
    fprintf(stderr,
            "varanto: warning: the experiments hold different numbers of "
            "samples of '%s' (%s); the pooled analysis uses every sample, "
            "with r = %g, the harmonic mean of the counts (unweighted "
            "means)\n",
            respVar.c_str(), list.c_str(), harmonicRuns);
  }

  const int64_t r = many;
  // With unequal counts every column's sum of squares is that of the
  // unweighted-means analysis, 2^k r_h q_c^2, and the errors are the
  // samples' own deviations from their experiment's mean.
  const double weight = unequalCounts
                            ? numEffects * harmonicRuns
                            : static_cast<double>(int64_t{numEffects} * r);
  squares.assign(numEffects, 0.0);
  for (uint32_t c = 0; c < numEffects; ++c) {
    squares[c] = weight * (risp[c] * risp[c]);
  }
  // In name order, as the report lists them.
  for (uint32_t c : byName) {
    if (c != 0) sumSquares += squares[c];
  }
  if (unequalCounts) {
    sse = errTot;
    sst = sumSquares + sse;
  } else {
    totalSamples = int64_t{numEffects} * r;
    sst = ssy - squares[0];
    sse = sst - sumSquares;
    // A difference lost in rounding is replaced by the errors summed
    // directly; NaN is kept, so that it shows in the report.
    if (sse <= 0) sse = errTot;
  }
  runs = static_cast<int32_t>(r);
  if (pairBySeed) compPairedErrors(id_valid, id);
}

void config::printOutput(double cl) {
  const int64_t numEffects = static_cast<int64_t>(std::exp2(numBasic()));
  const int64_t r = runs;
  const int64_t df =
      unequalCounts ? totalSamples - numEffects : numEffects * (r - 1);
  // The standard deviations are single precision, as the report has always
  // printed them: the quotient is rounded to float before its float root.
  const float se = sqrtf(static_cast<float>(sse / static_cast<double>(df)));
  const double sq =
      se / sqrtf(static_cast<float>(unequalCounts ? numEffects * harmonicRuns
                                                  : numEffects * r));
  const auto quantile = [&](int64_t d) {
    return exactQuantile
               ? exactStudentQuantile(cl, static_cast<double>(d))
               : t_student(cl, d > INT_MAX ? INT_MAX : static_cast<int>(d));
  };
  const double t = quantile(df);
  const double pooledInt = t * sq;
  // Under the paired analysis each column has its own interval, at r - 1
  // degrees of freedom; with a single seed there is none to pair and the
  // pooled figure stands.
  const bool ownIntervals = pairBySeed && r >= 2;
  const double pairedT = ownIntervals ? quantile(r - 1) : 0;
  const auto confInt = [&](uint32_t c) {
    return ownIntervals ? pairedT * pairedSq[c] : pooledInt;
  };

  // Written as printf("%s:%f[+-%f]\n", ...) and so on would write it, a
  // line at a time into one text: printf's "%f" is the report's main cost
  // when it has thousands of lines.
  std::string text = respVar;
  const auto add = [&text](const char* before, double v) {
    text += before;
    appendFixed6(text, v);
  };
  add(":", risp[0]);
  add("[+-", confInt(0));
  text += "]\n";
  // Main effects first, then the interactions of two factors, and so on;
  // each group in name order. A fraction's alias set counts by its leader.
  for (uint32_t pass = 1; pass <= numPrFac; ++pass) {
    for (uint32_t c : byName) {
      if (columnOrders[c] != pass) continue;
      text += columnNames[c];
      add(":", risp[c]);
      add(" [+-", confInt(c));
      add("],per=", 100 * squares[c] / sst);
      text += "%\n";
    }
  }
  add("errors per:", 100 * sse / sst);
  text += "%\n";
  fwrite(text.data(), 1, text.size(), stdout);
  if (!ownIntervals) return;
  // What the pairing gained: the effects' intervals that the pooled s_q
  // would have made more than 10 % too narrow, on standard error beside the
  // report. (q0's pooled interval leaves out the seeds' own variation.)
  uint32_t narrow = 0;
  uint32_t worst = 0;
  double worstShare = 1;
  for (uint32_t c = 1; c < numEffects; ++c) {
    const double share = pooledInt / confInt(c);
    if (!(share < 0.9)) continue;
    ++narrow;
    if (share < worstShare) {
      worstShare = share;
      worst = c;
    }
  }
  if (narrow > 0) {
    fprintf(stderr,
            "varanto: note: the pooled analysis would have made %u of the "
            "%lld effects' intervals more than 10 %% too narrow (%s: %.0f "
            "%% of its paired half-width)\n",
            narrow, static_cast<long long>(numEffects - 1),
            columnNames[worst].c_str(), 100 * worstShare);
  }
}
