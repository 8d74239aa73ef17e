#include "runs/precision.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "analysis/results.h"
#include "measurement/stat.h"

std::string shortNumber(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

std::string checkedEntry(const CheckedPopulation& c) {
  std::string entry = (c.statistic == nullptr ? "s " : "d ") + c.measure +
                      " " + std::to_string(c.instance);
  if (c.statistic != nullptr) entry += std::string(" ") + c.statistic;
  if (c.bin >= 0) entry += " bin " + std::to_string(c.bin);
  return entry;
}

namespace {

// Student's quantile at `level` for `df` degrees of freedom, which the
// table's function takes as an int.
double quantileAt(double level, double df) {
  return studentQuantile(level, df > INT_MAX ? INT_MAX : static_cast<int>(df));
}

}  // namespace

double projectedRuns(double width, double threshold, uint64_t runs,
                     double level, double dfPerRun) {
  if (!(threshold > 0) || !std::isfinite(width) || runs < 2 ||
      !(dfPerRun > 0)) {
    return 0;
  }
  const double r = static_cast<double>(runs);
  const double today = quantileAt(level, dfPerRun * (r - 1));
  if (!(today > 0)) return 0;
  // The width over n runs is width t(n) / t(runs) sqrt(runs / n): within
  // the threshold when (t(n) / t(runs))^2 ratio^2 runs <= n. Squared, a
  // quantile that does not change gives ratio^2 runs exactly.
  const double ratio = width / threshold;
  const double runsToday = ratio * ratio * r;
  const auto meets = [&](double n) {
    const double shrink = quantileAt(level, dfPerRun * (n - 1)) / today;
    return shrink > 0 && shrink * shrink * runsToday <= n;
  };
  // Today's quantile is the largest of any n from `runs` on: the runs it
  // projects are enough, and the fewest lie between 1 and them. Whether n
  // runs are enough grows with n (the quantile and 1 / sqrt(n) both fall):
  // bisection finds the fewest.
  double high = std::max(std::ceil(runsToday), r);
  if (!std::isfinite(high)) return 0;
  double low = 1;
  while (high - low > 1) {
    const double mid = std::floor(low + (high - low) / 2);
    if (mid <= low || mid >= high) break;
    (meets(mid) ? high : low) = mid;
  }
  return high;
}

std::string runsText(double runs) {
  char text[48];
  std::snprintf(text, sizeof text, runs < 1e15 ? "%.0f" : "%.3g", runs);
  return text;
}

std::string projectionText(double projected) {
  if (!(projected > 0)) return "no number of runs meets it";
  return "about " + runsText(projected) + " runs would meet it";
}

std::string describeCheck(const CheckedPopulation& c, uint64_t runs) {
  const std::string head = checkedEntry(c) + ": ";
  if (c.samples < 2) {
    return head + std::to_string(c.samples) +
           (c.samples == 1 ? " sample" : " samples") + ", no width: passes";
  }
  if (!(c.mean > 0)) {
    return head + "mean " + shortNumber(c.mean) +
           " not above 0: passes whatever its width";
  }
  const std::string width = "relative width " + shortNumber(c.width) +
                            (c.passes ? " <= " : " > ") +
                            shortNumber(c.threshold) + " at level " +
                            shortNumber(c.level);
  if (c.passes) return head + width + ": passes";
  return head + width + ": " +
         projectionText(projectedRuns(c.width, c.threshold, runs, c.level, 1));
}

void ReplicationPace::ended(double seconds) {
  ends.push_back(seconds);
  if (ends.size() > window + 1) ends.erase(ends.begin());
}

double ReplicationPace::secondsLeft(double now, uint64_t left) const {
  if (ends.size() < 2) return -1;
  const double span = now - ends.front();
  const double perReplication =
      span / static_cast<double>(ends.size() - 1);
  return perReplication * static_cast<double>(left);
}

const EffectWidths::Effect& EffectWidths::widest() const {
  size_t w = 0;
  for (size_t i = 1; i < effects.size(); ++i) {
    const double a = effects[i].halfWidth;
    const double b = effects[w].halfWidth;
    if (std::isnan(a) ? !std::isnan(b) : a > b) w = i;
  }
  return effects[w];
}

bool EffectWidths::allEqual() const {
  for (const Effect& e : effects) {
    if (!(e.halfWidth == effects[0].halfWidth)) return false;
  }
  return true;
}

bool EffectWidths::within(double target) const {
  for (const Effect& e : effects) {
    if (!(e.halfWidth <= target)) return false;
  }
  return true;
}

std::string EffectWidths::widestText(const char* format) const {
  char number[64];
  std::snprintf(number, sizeof number, format, widest().halfWidth);
  if (allEqual()) return std::string(number) + " of every effect";
  return std::string(number) + " of " + widest().name + ", the widest";
}

double EffectWidths::projected(double target, double cl) const {
  const Effect& w = widest();
  const double perRun = rounds > 1 ? w.df / (rounds - 1) : 0;
  return projectedRuns(w.halfWidth, target, rounds, cl, perRun);
}

EffectWidths effectWidthsOf(const Results& results, uint32_t rounds) {
  EffectWidths widths;
  widths.rounds = rounds;
  for (const EffectResult& e : results.effects) {
    // A study of no factor has its mean alone.
    if (e.order == 0 && results.effects.size() > 1) continue;
    // Each effect's own degrees of freedom (r - 1 when paired by seed),
    // else the pooled error's.
    widths.effects.push_back(
        {e.name, e.halfWidth,
         e.df > 0 ? e.df : static_cast<double>(results.errorDf)});
  }
  return widths;
}
