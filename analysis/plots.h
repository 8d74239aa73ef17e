#ifndef VARANTO_ANALYSIS_PLOTS_H_
#define VARANTO_ANALYSIS_PLOTS_H_

#include <string>
#include <vector>

#include "analysis/results.h"

// The figures a model is judged by, drawn by gnuplot as SVG: the Pareto
// chart of |q| with the significance line, the half-normal plot of the
// effects, the main-effects and interaction plots, the residuals against
// the predicted response and the normal Q-Q plot of the residuals. Each has
// its data (.dat) and script (.gp) beside it; running `gnuplot NAME.gp` in
// the directory draws it again.

// What factor `f` is set to at its low or high level: its value when the
// design gives it ("0.5", "fifo"), else "low" or "high".
std::string levelValue(const Results& results, uint32_t f, bool high);

// One figure: the stem of its files and what it shows, in the order in
// which a reader looks at them.
struct Figure {
  const char* stem;
  const char* caption;
};
const std::vector<Figure>& figures();

// The name of `figure`'s file of type `extension` ("svg", "dat", "gp"):
// every file of the figures is named here.
std::string figureFile(const Figure& figure, const std::string& extension);

// The data and script files of the figures, by name.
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

// What keeps gnuplot from drawing the figures in a directory whose data
// and scripts are written: nothing (empty `reason`), gnuplot missing from
// the PATH, or its failure. `err` is the system error.
struct DrawingFailure {
  std::string reason;
  int err = 0;
  bool missing = false;  // gnuplot is not on the PATH
};
DrawingFailure drawFigures(const std::string& dir);

#endif  // VARANTO_ANALYSIS_PLOTS_H_
