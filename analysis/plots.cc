#include "analysis/plots.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Bars drawn, each labelled, on the Pareto chart: the largest effects;
// more would not be readable. The data file holds them all.
constexpr size_t kMaxBars = 40;

// `text` as a gnuplot single-quoted string, in which only the quote itself
// is special (written twice).
std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') q += '\'';
    q += c;
  }
  return q + "'";
}

// A data field: NaN, which gnuplot skips, for a non-finite number.
std::string field(double v) { return std::isfinite(v) ? numberText(v) : "NaN"; }

std::string percent(double level) { return numberText(100 * level) + " %"; }

// The opening of every script: a reset, since one gnuplot process runs all
// three scripts in turn, and SVG without enhanced text, so that names with
// "_" or "^" show as written.
std::string header(const std::string& what, const std::string& name) {
  return "# " + what + ", written by varanto. Run `gnuplot " + name +
         ".gp` in this directory to draw " + name +
         ".svg again.\n"
         "reset\n"
         "set terminal svg size 800,500 dynamic noenhanced font 'sans,12' "
         "background rgb 'white'\n"
         "set output '" +
         name +
         ".svg'\n"
         "set grid\n";
}

// "set xrange [a:b]" over the finite values of `v` with a margin, so that
// gnuplot never meets an empty range; false when none is finite.
bool range(const char* axis, const std::vector<double>& v, std::string& set) {
  double lo = INFINITY;
  double hi = -INFINITY;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  if (lo > hi) return false;
  double pad = (hi - lo) * 0.05;
  if (!(pad > 0)) pad = lo != 0 ? std::fabs(lo) * 0.05 : 1;
  set = std::string("set ") + axis + "range [" + numberText(lo - pad) + ":" +
        numberText(hi + pad) + "]\n";
  return true;
}

// A plot of nothing, with a note in its middle, for data without a finite
// value (gnuplot fails on those).
std::string emptyPlot(const std::string& note) {
  return "set xrange [0:1]\nset yrange [0:1]\nset label " + quoted(note) +
         " at 0.5,0.5 center\nplot NaN notitle\n";
}

std::string scaleNote(const Results& r) {
  return r.logScale ? " (log10 scale)" : "";
}

void effectsFigure(const Results& r, std::vector<PlotFile>& files) {
  std::vector<const EffectResult*> ranked;
  for (const EffectResult& e : r.effects) {
    if (e.column != 0) ranked.push_back(&e);
  }
  // By |q| descending, NaN last, ties in the report's order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const EffectResult* a, const EffectResult* b) {
                     const double x = std::fabs(a->q);
                     const double y = std::fabs(b->q);
                     return std::isnan(y) ? !std::isnan(x) : x > y;
                   });
  std::string data = "# Effects on " + r.responseVariable +
                     " by decreasing |q|: rank, |q|, q. The ranks:\n";
  for (size_t j = 0; j < ranked.size(); ++j) {
    data += "# " + std::to_string(j + 1) + " " + ranked[j]->name + "\n";
  }
  std::string tics;
  std::vector<double> heights;
  for (size_t j = 0; j < ranked.size(); ++j) {
    const double q = ranked[j]->q;
    data += std::to_string(j + 1) + " " + field(std::fabs(q)) + " " + field(q) +
            "\n";
    if (j < kMaxBars) {
      heights.push_back(std::fabs(q));
      tics += (tics.empty() ? "" : ", ") + quoted(ranked[j]->name) + " " +
              std::to_string(j + 1);
    }
  }
  const size_t bars = heights.size();
  const std::string shown =
      bars < ranked.size() ? " (the " + std::to_string(bars) + " largest of " +
                                 std::to_string(ranked.size()) + ")"
                           : "";

  const double line = significanceLine(r);
  const Quantile& level = r.useLenth ? r.lenthQuantile : r.quantile;
  const std::string lineTitle =
      (r.useLenth ? "Lenth's margin of error ("
                  : "confidence interval half-width (") +
      percent(level.level) + ")";
  std::string script = header("Pareto chart of the effects", "effects");
  script +=
      "set title " +
      quoted("Pareto chart of the effects on " + r.responseVariable + shown) +
      "\nset xlabel 'effect'\nset ylabel " + quoted("|q|" + scaleNote(r)) +
      "\n";
  const bool anyFinite = std::any_of(heights.begin(), heights.end(),
                                     [](double h) { return std::isfinite(h); });
  if (std::isfinite(line)) heights.push_back(line);
  double top = 0;
  for (double h : heights) {
    if (std::isfinite(h)) top = std::max(top, h);
  }
  if (!anyFinite) {
    script += emptyPlot(ranked.empty() ? "no effects: the design has no factor"
                                       : "no finite effect");
  } else {
    if (!(top > 0)) top = 1;
    script += std::string("set key top right\nset style fill solid 0.7 ") +
              "border -1\nset boxwidth 0.7\nset xtics " +
              // Many labels stand upright, in a smaller font, to keep apart.
              (bars > 12 ? "rotate by 90 right font ',9'" : "rotate by -45") +
              " nomirror (" + tics + ")\nset xrange [0.3:" +
              numberText(static_cast<double>(bars) + 0.7) +
              "]\nset yrange [0:" + numberText(top * 1.1) + "]\n" +
              "plot 'effects.dat' every ::0::" + std::to_string(bars - 1) +
              " using 1:2 with boxes lc rgb '#4477aa' title '|q|'";
    if (std::isfinite(line)) {
      script += ", \\\n     " + numberText(line) +
                " with lines dt 2 lw 2 lc rgb '#cc3311' title " +
                quoted(lineTitle);
    }
    script += "\n";
  }
  files.push_back({"effects.dat", data});
  files.push_back({"effects.gp", script});
}

// Every sample's predicted response and residual (the sample less its
// experiment's mean, exactly 0 when r = 1), experiments in table order.
std::vector<std::pair<double, double>> residuals(const Results& r) {
  std::vector<std::pair<double, double>> points;
  for (const ExperimentResult& x : r.experiments) {
    for (double y : x.samples) points.emplace_back(x.predicted, y - x.mean);
  }
  return points;
}

void residualsFigure(const Results& r, std::vector<PlotFile>& files) {
  std::string data =
      "# Samples of " + r.responseVariable + ": predicted response, residual\n";
  std::vector<double> xs;
  std::vector<double> ys;
  for (const auto& [predicted, e] : residuals(r)) {
    data += field(predicted) + " " + field(e) + "\n";
    xs.push_back(predicted);
    ys.push_back(e);
  }
  std::string script =
      header("Residuals against predicted response", "residuals");
  script += "set title " +
            quoted("Residuals of " + r.responseVariable +
                   " against the predicted response") +
            "\nset xlabel " + quoted("predicted response" + scaleNote(r)) +
            "\nset ylabel 'residual'\n";
  std::string xr;
  std::string yr;
  if (range("x", xs, xr) && range("y", ys, yr)) {
    script += xr + yr +
              "unset key\n"
              "plot 'residuals.dat' using 1:2 with points pt 7 ps 0.6 "
              "lc rgb '#4477aa' title 'sample', \\\n"
              "     0 with lines dt 2 lc rgb 'gray40' notitle\n";
  } else {
    script += emptyPlot("no finite residual");
  }
  files.push_back({"residuals.dat", data});
  files.push_back({"residuals.gp", script});
}

void qqFigure(const Results& r, std::vector<PlotFile>& files) {
  std::vector<double> sorted;
  for (const auto& point : residuals(r)) sorted.push_back(point.second);
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    return std::isnan(b) ? !std::isnan(a) : a < b;
  });
  const double n = static_cast<double>(sorted.size());
  std::vector<double> z;
  std::vector<double> finite;
  std::string data = "# Residuals of " + r.responseVariable +
                     " in ascending order: normal quantile of (i - 0.5) / N, "
                     "residual\n";
  const boost::math::normal normal;
  for (size_t i = 0; i < sorted.size(); ++i) {
    z.push_back(
        boost::math::quantile(normal, (static_cast<double>(i) + 0.5) / n));
    data += field(z.back()) + " " + field(sorted[i]) + "\n";
    if (std::isfinite(sorted[i])) finite.push_back(sorted[i]);
  }
  // The line normal residuals lie near: their mean plus their standard
  // deviation times the normal quantile.
  double mean = 0;
  double sd = 0;
  if (!finite.empty()) {
    mean = std::accumulate(finite.begin(), finite.end(), 0.0) /
           static_cast<double>(finite.size());
    for (double e : finite) sd += (e - mean) * (e - mean);
    if (finite.size() > 1)
      sd = std::sqrt(sd / static_cast<double>(finite.size() - 1));
  }
  std::string script = header("Normal Q-Q plot of the residuals", "qq");
  script +=
      "set title " +
      quoted("Normal Q-Q plot of the residuals of " + r.responseVariable) +
      "\nset xlabel 'normal quantile'\nset ylabel 'residual'\n";
  std::string xr;
  std::string yr;
  std::vector<double> ys = sorted;
  for (double x : z) ys.push_back(mean + sd * x);
  if (range("x", z, xr) && range("y", ys, yr)) {
    script += xr + yr + "set key top left opaque\n" +
              "plot 'qq.dat' using 1:2 with points pt 7 ps 0.6 "
              "lc rgb '#4477aa' title 'residual', \\\n     " +
              numberText(mean) + " + " + numberText(sd) +
              " * x with lines dt 2 lw 2 lc rgb '#cc3311' "
              "title 'mean + standard deviation x quantile'\n";
  } else {
    script += emptyPlot("no finite residual");
  }
  files.push_back({"qq.dat", data});
  files.push_back({"qq.gp", script});
}

// Runs one gnuplot process on `scripts` in `dir` (one process: its start
// costs more than drawing), its standard output sent to standard error so
// that the report stays alone on standard output.
bool runGnuplot(const std::string& dir, std::vector<std::string> scripts,
                OutputFailure& failure) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::string program = "gnuplot";
  std::vector<char*> argv = {program.data()};
  for (std::string& script : scripts) argv.push_back(script.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                              argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) {
    failure = {
        "gnuplot is not on the PATH: install it (Debian package "
        "gnuplot-nox) to draw the figures; their scripts and data are "
        "in " +
            dir,
        rc};
    return false;
  }
  if (rc != 0) {
    failure = {dir + ": cannot run gnuplot", rc};
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failure = {dir + ": cannot wait for gnuplot", errno};
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how =
        WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                          : "signal " + std::to_string(WTERMSIG(status));
    failure = {dir + ": gnuplot failed to draw the figures (" + how + ")", EIO};
    return false;
  }
  return true;
}

}  // namespace

std::vector<PlotFile> plotFiles(const Results& results) {
  std::vector<PlotFile> files;
  effectsFigure(results, files);
  residualsFigure(results, files);
  qqFigure(results, files);
  return files;
}

bool writePlots(const Results& results, const std::string& dir,
                OutputFailure& failure) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    failure = {dir + ": cannot create the plot directory", ec.value()};
    return false;
  }
  const std::vector<PlotFile> files = plotFiles(results);
  for (const PlotFile& f : files) {
    if (!writeTextFile(dir + "/" + f.name, "figure file", f.text, failure)) {
      return false;
    }
  }
  // The standard output's buffered report goes out before any child's.
  fflush(stdout);
  return runGnuplot(dir, {"effects.gp", "residuals.gp", "qq.gp"}, failure);
}
