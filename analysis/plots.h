#ifndef VARANTO_ANALYSIS_PLOTS_H_
#define VARANTO_ANALYSIS_PLOTS_H_

#include <string>

#include "analysis/results.h"

// The figures a model is judged by, drawn by gnuplot as SVG: effects.svg
// (Pareto chart of |q| with the significance line), residuals.svg (residual
// against predicted response) and qq.svg (normal Q-Q plot of the
// residuals). Each has its data (.dat) and script (.gp) beside it; running
// `gnuplot NAME.gp` in the directory draws it again.

// The data and script files of the three figures, by name.
struct PlotFile {
  std::string name;
  std::string text;
};
std::vector<PlotFile> plotFiles(const Results& results);

// Writes the data and scripts into `dir`, created when missing, then runs
// gnuplot (found on the PATH, as a child process in `dir`) on each script.
// False, with `failure` set, at the first file that cannot be written or
// figure that cannot be drawn; every data and script file is written before
// gnuplot runs.
bool writePlots(const Results& results, const std::string& dir,
                OutputFailure& failure);

#endif  // VARANTO_ANALYSIS_PLOTS_H_
