#ifndef VARANTO_RUNS_PRECISION_H_
#define VARANTO_RUNS_PRECISION_H_

#include <cstdint>
#include <string>

#include "measurement/input.h"

// How far a checked population, or the effects' half-width, stands from
// its threshold, in the words of the runner's reports.

// The entry of a measure configuration file that asks for the test of `c`:
// "s resp 0", "d lat 0 q95", "d lat 0 pmf bin 3".
std::string checkedEntry(const CheckedPopulation& c);

// The runs that would bring `width`, measured over `runs` runs, down to
// `threshold`, a width shrinking as one over the square root of the runs;
// rounded up. 0 when no number of runs would (a threshold not above 0).
double projectedRuns(double width, double threshold, uint64_t runs);

// A projected number of runs: "137", "1.39e+16".
std::string runsText(double runs);

// "about 137 runs would meet it", or "no number of runs meets it" for a
// projection of 0.
std::string projectionText(double projected);

// One line on `c` measured over `runs` runs: its entry, its relative width
// against the threshold at its level, and whether it passes or else how
// many runs would make it pass.
std::string describeCheck(const CheckedPopulation& c, uint64_t runs);

// "%g" of `x`.
std::string shortNumber(double x);

#endif  // VARANTO_RUNS_PRECISION_H_
