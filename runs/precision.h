#ifndef VARANTO_RUNS_PRECISION_H_
#define VARANTO_RUNS_PRECISION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "measurement/input.h"

// How far a checked population, or the effects' half-width, stands from
// its threshold, in the words of the runner's reports.

// The entry of a measure configuration file that asks for the test of `c`:
// "s resp 0", "d lat 0 q95", "d lat 0 pmf bin 3".
std::string checkedEntry(const CheckedPopulation& c);

// The fewest runs that would bring `width`, measured over `runs` runs, down
// to `threshold`: a width that is a quantile of Student's t at the two-sided
// `level` times a standard error shrinking as one over the square root of
// the runs, the quantile's degrees of freedom `dfPerRun` (n - 1) over n runs
// (1 for the mean of one experiment's runs, the experiments for the pooled
// error of a design). The quantile is the one of the projected runs, not of
// `runs`: the smallest n whose own quantile brings the width within the
// threshold. 0 when no number of runs would (a threshold not above 0, a
// width that is not finite).
double projectedRuns(double width, double threshold, uint64_t runs,
                     double level, double dfPerRun);

// A projected number of runs: "137", "1.39e+16".
std::string runsText(double runs);

// "about 137 runs would meet it", or "no number of runs meets it" for a
// projection of 0.
std::string projectionText(double projected);

// One line on `c` measured over `runs` runs: its entry, its relative width
// against the threshold at its level, and whether it passes or else how
// many runs would make it pass.
std::string describeCheck(const CheckedPopulation& c, uint64_t runs);

// The effects' half-widths of a study's saved rounds, each effect's own:
// the widest decides whether a target is met.
struct EffectWidths {
  struct Effect {
    std::string name;  // a fraction's: its alias set's leading member
    double halfWidth = 0;
    double df = 0;  // the degrees of freedom of its quantile
  };
  // Every effect but q0, the mean, which no target is about unless the
  // design has no factor: then q0 alone.
  std::vector<Effect> effects;
  // The rounds the widths were measured over.
  uint32_t rounds = 0;

  // The effect of the widest half-width (NaN wider than any): the first of
  // them when several are as wide. Not for an empty list.
  const Effect& widest() const;
  // Whether every effect has one half-width (the pooled error's).
  bool allEqual() const;
  // Whether every effect's half-width is within `target`.
  bool within(double target) const;
  // The widest half-width in `format`: "0.23 of rate*servers, the widest",
  // or "0.1 of every effect" when every effect has the same.
  std::string widestText(const char* format = "%g") const;
  // The runs that would bring the widest half-width within `target` at the
  // confidence level `cl`, by its own degrees of freedom.
  double projected(double target, double cl) const;
};

// The half-widths of `results` (analysis/results.h), measured over `rounds`
// rounds.
struct Results;
EffectWidths effectWidthsOf(const Results& results, uint32_t rounds);

// "%g" of `x`.
std::string shortNumber(double x);

// The recent pace of a study's replications, and the time the ones left
// would take at that pace: an estimate, not a bound.
class ReplicationPace {
 public:
  // Replications whose ends make the pace: the most recent ones.
  explicit ReplicationPace(size_t most) : window(most < 1 ? 1 : most) {}
  // A replication ended at `seconds` (of a steady clock), in order.
  void ended(double seconds);
  // Seconds that `left` replications would take from `now` at the pace of
  // the last ones to end: as many as the window holds (the first of them
  // starts the span), from their start to `now`, so that a pause counts.
  // Negative when the pace is not known yet (fewer than two ends).
  double secondsLeft(double now, uint64_t left) const;

 private:
  size_t window;
  std::vector<double> ends;  // the last window + 1 ends, oldest first
};

#endif  // VARANTO_RUNS_PRECISION_H_
