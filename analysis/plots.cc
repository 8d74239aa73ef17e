#include "analysis/plots.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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
// Characters of an effect's name shown as a label; a longer name shows its
// beginning and end around "...". The data files hold the names whole.
constexpr size_t kMaxLabel = 60;
// Significant effects named on the half-normal plot: the largest.
constexpr size_t kMaxNamed = 15;
// Two-factor interactions drawn: the largest.
constexpr size_t kMaxInteractions = 4;
// Panels side by side in the main-effects plot.
constexpr uint32_t kMainEffectColumns = 4;

// Colours: bars and points, significant ones and lines, reference lines.
constexpr const char* kBlue = "'#4477aa'";
constexpr const char* kRed = "'#cc3311'";
constexpr const char* kGrey = "'#999999'";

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

// A number for a person to read: four significant digits.
std::string shortNumber(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.4g", v);
  return text;
}

// The significance of an effect as a data field: 1, 0, or NaN when it
// cannot be decided.
std::string significanceField(const EffectResult& e) {
  if (!e.significant) return "NaN";
  return *e.significant ? "1" : "0";
}

// The characters of UTF-8 `text` (bytes that do not continue a sequence).
size_t characters(const std::string& text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// `name` as a label of at most kMaxLabel characters.
std::string label(const std::string& name) {
  if (characters(name) <= kMaxLabel) return name;
  const size_t keep = (kMaxLabel - 3) / 2;
  // Byte offsets of the characters' starts.
  std::vector<size_t> starts;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) {
      starts.push_back(i);
    }
  }
  return name.substr(0, starts[keep]) + "..." +
         name.substr(starts[starts.size() - keep]);
}

// The opening of every script: a reset, since one gnuplot process runs all
// the scripts in turn, and SVG without enhanced text, so that names with
// "_" or "^" show as written.
std::string header(const std::string& what, const Figure& figure,
                   int width = 800, int height = 500) {
  return "# " + what + ", written by varanto. Run `gnuplot " +
         figureFile(figure, "gp") + "` in this directory to draw " +
         figureFile(figure, "svg") +
         " again.\n"
         "reset\n"
         "set terminal svg size " +
         std::to_string(width) + "," + std::to_string(height) +
         " dynamic noenhanced font 'sans,12' background rgb 'white'\n"
         "set output " +
         quoted(figureFile(figure, "svg")) + "\nset grid\n";
}

// The lower and upper end of the finite values of `v`; false when none is.
bool extent(const std::vector<double>& v, double& lo, double& hi) {
  lo = INFINITY;
  hi = -INFINITY;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return lo <= hi;
}

// "set xrange [a:b]" over the finite values of `v` with a margin, so that
// gnuplot never meets an empty range; false when none is finite.
bool range(const char* axis, const std::vector<double>& v, std::string& set) {
  double lo;
  double hi;
  if (!extent(v, lo, hi)) return false;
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

// What an axis of values on the response's scale says about that scale.
std::string scaleNote(const Results& r) {
  return r.logScale ? " (log10 scale)" : " (linear scale)";
}

// The name of the line that decides significance, with its level.
std::string significanceTitle(const Results& r) {
  const Quantile& level = r.useLenth ? r.lenthQuantile : r.quantile;
  // Under the paired analysis every effect has its own half-width: the
  // line is the largest.
  return (r.useLenth          ? "Lenth's margin of error ("
          : ownIntervals(r) ? "largest of the effects' half-widths ("
                            : "confidence interval half-width (") +
         percent(level.level) + ")";
}

// The largest of the finite values of `v` and of 0.
double top(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) {
    if (std::isfinite(x)) t = std::max(t, x);
  }
  return t;
}

// The effects (q0 excluded) by |q| descending, NaN last, ties in declared
// order.
std::vector<const EffectResult*> byMagnitude(const Results& r) {
  std::vector<const EffectResult*> ranked = effectsWithoutMean(r);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const EffectResult* a, const EffectResult* b) {
                     const double x = std::fabs(a->q);
                     const double y = std::fabs(b->q);
                     return std::isnan(y) ? !std::isnan(x) : x > y;
                   });
  return ranked;
}

void effectsFigure(const Results& r, const Figure& figure,
                   std::vector<PlotFile>& files) {
  const std::vector<const EffectResult*> ranked = byMagnitude(r);
  std::string data = "# Effects on " + r.responseVariable +
                     " by decreasing |q|: rank, |q|, q, significant (1 yes, "
                     "0 no, NaN undecided). The ranks:\n";
  for (size_t j = 0; j < ranked.size(); ++j) {
    data += "# " + std::to_string(j + 1) + " " + chainText(r, *ranked[j]) +
            "\n";
  }
  const size_t bars = std::min(ranked.size(), kMaxBars);
  std::string tics;
  std::vector<double> heights;
  size_t labelWidth = 0;
  // How many shown bars are significant, not, or undecided.
  size_t kinds[3] = {0, 0, 0};
  for (size_t j = 0; j < ranked.size(); ++j) {
    const EffectResult& e = *ranked[j];
    data += std::to_string(j + 1) + " " + field(std::fabs(e.q)) + " " +
            field(e.q) + " " + significanceField(e) + "\n";
    if (j < bars) {
      heights.push_back(std::fabs(e.q));
      const std::string shown = label(chainText(r, e));
      labelWidth = std::max(labelWidth, characters(shown));
      // The largest effect at the top.
      tics += (tics.empty() ? "" : ", ") + quoted(shown) + " " +
              std::to_string(bars - j);
      ++kinds[!e.significant ? 2 : *e.significant ? 0 : 1];
    }
  }
  const std::string shown =
      bars < ranked.size() ? " (the " + std::to_string(bars) + " largest of " +
                                 std::to_string(ranked.size()) + ")"
                           : "";

  // The bars keep their room; the labels' column widens the figure. The
  // margins are counted in characters, of 8.4 pixels in the SVG's font.
  const int margin = static_cast<int>(labelWidth) + 3;
  const int width =
      std::max(800, 650 + static_cast<int>(std::ceil(8.4 * (margin + 4))));
  const int height = std::max(360, 200 + 24 * static_cast<int>(bars));
  const double line = significanceLine(r);
  std::string script =
      header("Pareto chart of the effects", figure, width, height);
  script +=
      "set title " +
      quoted("Pareto chart of the effects on " + r.responseVariable + shown) +
      "\nset xlabel " + quoted("|q|" + scaleNote(r)) + "\n";
  const bool anyFinite = std::any_of(heights.begin(), heights.end(),
                                     [](double h) { return std::isfinite(h); });
  if (std::isfinite(line)) heights.push_back(line);
  double right = top(heights);
  if (!(right > 0)) right = 1;
  if (!anyFinite) {
    script += emptyPlot(ranked.empty() ? "no effects: the design has no factor"
                                       : "no finite effect");
    files.push_back({figureFile(figure, "dat"), data});
    files.push_back({figureFile(figure, "gp"), script});
    return;
  }
  const std::string b = std::to_string(bars);
  script += "set grid noytics\nset lmargin " + std::to_string(margin) +
            "\nset rmargin 4\nset key below horizontal Left reverse width -6\n"
            "set style fill solid 0.8 border -1\nset ytics nomirror (" +
            tics + ")\nset yrange [0.4:" +
            numberText(static_cast<double>(bars) + 0.6) +
            "]\nset xrange [0:" + numberText(right * 1.1) +
            "]\n"
            // Rank 1 at the top; a bar of a kind other than `kind` is
            // skipped (its width NaN).
            "bar(rank) = " +
            b +
            " + 1 - rank\n"
            "kind(s) = s == 1 ? 1 : s == 0 ? 2 : 3\n";
  const struct {
    const char* colour;
    const char* title;
  } series[3] = {
      {kRed, "significant"}, {kBlue, "not significant"}, {kGrey, "undecided"}};
  std::string plots;
  for (int k = 0; k < 3; ++k) {
    if (kinds[k] == 0) continue;
    plots += std::string(plots.empty() ? "plot " : ", \\\n     ") +
             quoted(figureFile(figure, "dat")) +
             " every ::0::" + std::to_string(bars - 1) +
             " using (0):(bar($1)):(0):(kind($4) == " + std::to_string(k + 1) +
             " ? $2 : NaN):(bar($1) - 0.35):(bar($1) + 0.35) with boxxyerror "
             "lc rgb " +
             series[k].colour + " title '" + series[k].title + "'";
  }
  if (std::isfinite(line)) {
    script += "set arrow from " + numberText(line) + ", graph 0 to " +
              numberText(line) + ", graph 1 nohead front dt 2 lw 2 lc rgb " +
              kRed + "\n";
    plots += ", \\\n     NaN with lines dt 2 lw 2 lc rgb " + std::string(kRed) +
             " title " + quoted(significanceTitle(r));
  }
  script += plots + "\n";
  files.push_back({figureFile(figure, "dat"), data});
  files.push_back({figureFile(figure, "gp"), script});
}

// The half-normal plot: the |q| of the m finite effects in ascending order
// against the half-normal quantiles of (m + i - 0.5) / (2 m), where |q| of
// effects that are only noise lie along a line through the origin whose
// slope is their standard deviation.
void halfNormalFigure(const Results& r, const Figure& figure,
                      std::vector<PlotFile>& files) {
  std::vector<const EffectResult*> ranked = byMagnitude(r);
  std::string data = "# Effects on " + r.responseVariable +
                     " by increasing |q|: half-normal quantile, |q|, q, "
                     "significant (1 yes, 0 no, NaN undecided). The names:\n";
  std::vector<const EffectResult*> finite;
  for (auto e = ranked.rbegin(); e != ranked.rend(); ++e) {
    if (std::isfinite((*e)->q)) finite.push_back(*e);
  }
  for (size_t i = 0; i < finite.size(); ++i) {
    data += "# " + std::to_string(i + 1) + " " + chainText(r, *finite[i]) +
            "\n";
  }
  const boost::math::normal normal;
  const double m = static_cast<double>(finite.size());
  std::vector<double> x;
  std::vector<double> y;
  for (size_t i = 0; i < finite.size(); ++i) {
    const double p = (m + static_cast<double>(i) + 0.5) / (2 * m);
    x.push_back(boost::math::quantile(normal, p));
    y.push_back(std::fabs(finite[i]->q));
    data += field(x.back()) + " " + field(y.back()) + " " +
            field(finite[i]->q) + " " + significanceField(*finite[i]) + "\n";
  }

  std::string script =
      header("Half-normal plot of the effects", figure, 800, 560);
  const std::string title =
      "Half-normal plot of the effects on " + r.responseVariable;
  script += "set xlabel 'half-normal quantile'\nset ylabel " +
            quoted("|q|" + scaleNote(r)) + "\n";
  if (finite.empty()) {
    script += "set title " + quoted(title) + "\n";
    script += emptyPlot(ranked.empty() ? "no effects: the design has no factor"
                                       : "no finite effect");
    files.push_back({figureFile(figure, "dat"), data});
    files.push_back({figureFile(figure, "gp"), script});
    return;
  }
  const double line = significanceLine(r);
  const double sigma = r.useLenth ? r.lenth.pse : r.sq;
  std::vector<double> heights = y;
  heights.push_back(line);
  double ceiling = top(heights) * 1.12;
  if (!(ceiling > 0)) ceiling = 1;
  const double right = x.back() * 1.08;

  // The largest significant effects are named left of their points, each
  // name at least a line above the one below it; a name moved up from its
  // point has a line to it.
  std::vector<size_t> named;
  size_t significant = 0;
  for (size_t i = finite.size(); i-- > 0;) {
    if (!finite[i]->significant.value_or(false)) continue;
    ++significant;
    if (named.size() < kMaxNamed) named.push_back(i);
  }
  std::reverse(named.begin(), named.end());
  const double gap = ceiling * 0.045;
  const double aside = right * 0.015;
  double below = -INFINITY;
  std::string labels;
  for (size_t i : named) {
    const double at = std::max(y[i], below + gap);
    below = at;
    labels += "set label " + quoted(label(chainText(r, *finite[i]))) + " at " +
              numberText(x[i] - aside) + "," + numberText(at) +
              " right front boxed tc rgb " + kRed + "\n";
    if (at - y[i] > gap / 4) {
      labels += "set arrow from " + numberText(x[i] - aside / 2) + "," +
                numberText(at) + " to " + numberText(x[i]) + "," +
                numberText(y[i]) + " nohead lw 0.5 lc rgb " + kRed + "\n";
    }
  }
  ceiling = std::max(ceiling, below + gap);
  const std::string namedNote =
      named.size() < significant
          ? " (the " + std::to_string(named.size()) + " largest of " +
                std::to_string(significant) + " significant effects named)"
          : "";
  script += "set title " + quoted(title + namedNote) +
            "\nset key below horizontal Left reverse width -6\n"
            "set style textbox opaque noborder margins 1,1\nset xrange [0:" +
            numberText(right) + "]\nset yrange [0:" + numberText(ceiling) +
            "]\n" + labels;
  const std::string dat = quoted(figureFile(figure, "dat"));
  script += "plot " + dat +
            " using 1:($4 == 1 ? NaN : $2) with points pt 7 ps 0.7 lc rgb " +
            kBlue + " title 'effect', \\\n     " + dat +
            " using 1:($4 == 1 ? $2 : NaN) with points pt 7 ps 0.9 lc rgb " +
            kRed + " title 'significant effect'";
  if (std::isfinite(sigma)) {
    script += ", \\\n     " + numberText(sigma) +
              " * x with lines dt 3 lw 1.5 lc rgb 'gray40' title " +
              quoted(std::string("noise: |q| = ") +
                     (r.useLenth           ? "PSE"
                      : ownIntervals(r) ? "pooled s_q"
                                        : "s_q") +
                     " x quantile");
  }
  if (std::isfinite(line)) {
    script += ", \\\n     " + numberText(line) +
              " with lines dt 2 lw 2 lc rgb " + kRed + " title " +
              quoted(significanceTitle(r));
  }
  script += "\n";
  files.push_back({figureFile(figure, "dat"), data});
  files.push_back({figureFile(figure, "gp"), script});
}

// The mean of the experiments' mean responses where `select` holds: NaN
// when it holds nowhere.
template <typename Select>
double meanWhere(const Results& r, Select select) {
  double sum = 0;
  size_t n = 0;
  for (const ExperimentResult& x : r.experiments) {
    if (!select(x)) continue;
    sum += x.mean;
    ++n;
  }
  return n == 0 ? NAN : sum / static_cast<double>(n);
}

// The tics of a factor's two levels on an x axis from 0 (low) to 1 (high).
std::string levelTics(const Results& r, uint32_t f) {
  return "set xtics (" + quoted(label(levelValue(r, f, false))) + " 0, " +
         quoted(label(levelValue(r, f, true))) + " 1)\n";
}

// A figure of panels in rows and columns that share one response axis:
// its size, and the room beside each panel's plot, in pixels.
struct PanelLayout {
  uint32_t rows = 1;
  uint32_t columns = 1;
  int plotHeight = 200;
  int right = 15;  // right of each plot, for the names of its lines
  static constexpr int kWidth = 800;
  static constexpr int kLeft = 85;    // the response axis' label and tics
  static constexpr int kTics = 55;    // the tics of a panel's response axis
  static constexpr int kTop = 60;     // the figure's and the panel's title
  static constexpr int kBottom = 60;  // the level tics and a factor's name
  static constexpr int kTitle = 20;   // the figure's title above the rest
  // Every row's plots with the room above and below them.
  int height() const {
    return kTitle + static_cast<int>(rows) * (plotHeight + kTop + kBottom);
  }
};

// The layout of `n` panels in up to `columns` columns.
PanelLayout panelLayout(uint32_t n, uint32_t columns, int plotHeight,
                        int right) {
  PanelLayout l;
  l.columns = std::max(uint32_t{1}, std::min(n, columns));
  l.rows = std::max(uint32_t{1}, (n + l.columns - 1) / l.columns);
  l.plotHeight = plotHeight;
  l.right = right;
  return l;
}

// The multiplot of `layout` (gnuplot's fractions of the canvas), its
// title, and the axes' common ranges, the response's from `lo` to `hi`.
std::string panels(const std::string& title, const PanelLayout& layout,
                   double lo, double hi) {
  double pad = (hi - lo) * 0.08;
  if (!(pad > 0)) pad = lo != 0 ? std::fabs(lo) * 0.05 : 1;
  const double w = PanelLayout::kWidth;
  const double h = layout.height();
  return "set multiplot layout " + std::to_string(layout.rows) + "," +
         std::to_string(layout.columns) + " margins " +
         numberText(PanelLayout::kLeft / w) + "," +
         numberText(1 - layout.right / w) + "," +
         numberText(PanelLayout::kBottom / h) + "," +
         numberText(1 - (PanelLayout::kTop + PanelLayout::kTitle) / h) +
         " spacing " + numberText((PanelLayout::kTics + layout.right) / w) +
         "," + numberText((PanelLayout::kTop + PanelLayout::kBottom) / h) +
         " title " + quoted(title) + "\nset xrange [-0.2:1.2]\nset yrange [" +
         numberText(lo - pad) + ":" + numberText(hi + pad) + "]\n";
}

void mainEffectsFigure(const Results& r, const Figure& figure,
                       std::vector<PlotFile>& files) {
  const uint32_t k = r.k;
  std::string data = "# Main effects on " + r.responseVariable +
                     ": one block per factor in declared order, of its low "
                     "(0) and high (1) level and the mean response of the "
                     "experiments at that level\n";
  std::vector<double> means;
  for (uint32_t f = 0; f < k; ++f) {
    data += "# " + r.factors[f] + "\n";
    for (int32_t level : {-1, 1}) {
      const double mean = meanWhere(
          r, [&](const ExperimentResult& x) { return x.levels[f] == level; });
      means.push_back(mean);
      data += std::string(level < 0 ? "0 " : "1 ") + field(mean) + "\n";
    }
    data += "\n\n";
  }
  const double overall =
      meanWhere(r, [](const ExperimentResult&) { return true; });
  const PanelLayout layout = panelLayout(k, kMainEffectColumns, 200, 15);
  const uint32_t columns = layout.columns;
  std::string script =
      header("Main-effects plot", figure, PanelLayout::kWidth, layout.height());
  double lo;
  double hi;
  means.push_back(overall);
  if (!extent(means, lo, hi)) {
    script += "set title " + quoted("Main effects on " + r.responseVariable) +
              "\n" +
              emptyPlot(k == 0 ? "no factor" : "no finite mean response");
    files.push_back({figureFile(figure, "dat"), data});
    files.push_back({figureFile(figure, "gp"), script});
    return;
  }
  script += "unset key\n" +
            panels("Main effects on " + r.responseVariable +
                       ": mean response at each level (dashed: the mean "
                       "of all experiments)",
                   layout, lo, hi);
  for (uint32_t f = 0; f < k; ++f) {
    script += "set title " + quoted(label(r.factors[f])) + "\n" +
              levelTics(r, f) +
              (f % columns == 0
                   ? "set ylabel " + quoted("mean response" + scaleNote(r))
                   : std::string("unset ylabel")) +
              "\nplot " + quoted(figureFile(figure, "dat")) + " index " +
              std::to_string(f) +
              " using 1:2 with linespoints pt 7 ps 0.8 lw 2 lc rgb " + kBlue +
              " title " + quoted(label(r.factors[f])) + ", \\\n     " +
              field(overall) +
              " with lines dt 2 lc rgb 'gray40' title 'mean of all "
              "experiments'\n";
  }
  script += "unset multiplot\n";
  files.push_back({figureFile(figure, "dat"), data});
  files.push_back({figureFile(figure, "gp"), script});
}

// The two factors of a two-factor interaction (a fraction's: of the leading
// member of its chain), in declared order.
std::pair<uint32_t, uint32_t> factorsOf(const EffectResult& e) {
  const std::vector<uint32_t>& pair = e.chain.front().factors;
  return {pair[0], pair[1]};
}

// What an aliased interaction's panel estimates, after its title: "" when
// its chain has no other member.
std::string estimates(const Results& r, const EffectResult& e) {
  if (e.chain.size() < 2) return "";
  return " (estimates " + label(chainText(r, e)) + ")";
}

void interactionsFigure(const Results& r, const Figure& figure,
                        std::vector<PlotFile>& files) {
  std::vector<const EffectResult*> pairs;
  for (const EffectResult* e : byMagnitude(r)) {
    if (e->order == 2 && std::isfinite(e->q) &&
        pairs.size() < kMaxInteractions) {
      pairs.push_back(e);
    }
  }
  std::string data = "# The largest two-factor interactions on " +
                     r.responseVariable +
                     ", one block each: level of the first factor (0 low, 1 "
                     "high), mean response of the experiments with the "
                     "second factor low, with it high\n";
  // means[4 j + 2 la + lb]: interaction j, levels la and lb (0 low, 1 high).
  std::vector<double> means;
  size_t labelWidth = 0;
  for (const EffectResult* e : pairs) {
    const auto [a, b] = factorsOf(*e);
    labelWidth = std::max(
        labelWidth, characters(label(r.factors[b])) + 1 +
                        std::max(characters(label(levelValue(r, b, false))),
                                 characters(label(levelValue(r, b, true)))));
    data += "# " + chainText(r, *e) + "\n";
    for (int32_t la : {-1, 1}) {
      data += la < 0 ? "0" : "1";
      for (int32_t lb : {-1, 1}) {
        // Structured bindings are captured by copy under their own names:
        // some compilers refuse to capture them by reference.
        const double mean =
            meanWhere(r, [&, a = a, b = b](const ExperimentResult& x) {
              return x.levels[a] == la && x.levels[b] == lb;
            });
        means.push_back(mean);
        data += ' ';
        data += field(mean);
      }
      data += "\n";
    }
    data += "\n\n";
  }
  const uint32_t n = static_cast<uint32_t>(pairs.size());
  // Each line is named at its right end.
  const PanelLayout layout =
      panelLayout(n, 2, 220, 20 + 8 * static_cast<int>(labelWidth));
  const uint32_t columns = layout.columns;
  std::string script =
      header("Interaction plots", figure, PanelLayout::kWidth, layout.height());
  double lo;
  double hi;
  if (!extent(means, lo, hi)) {
    script += "set title " + quoted("Interactions on " + r.responseVariable) +
              "\n" +
              emptyPlot(r.k < 2 ? "no interaction: fewer than two factors"
                                : "no finite interaction");
    files.push_back({figureFile(figure, "dat"), data});
    files.push_back({figureFile(figure, "gp"), script});
    return;
  }
  const std::string many =
      n == 1 ? "the largest two-factor interaction"
             : "the " + std::to_string(n) + " largest two-factor interactions";
  script +=
      "unset key\n" + panels("Interactions on " + r.responseVariable + ": " +
                                 many + " (parallel lines: no interaction)",
                             layout, lo, hi);
  const double gap = (hi - lo) * 0.09;
  for (uint32_t j = 0; j < n; ++j) {
    const EffectResult& e = *pairs[j];
    const auto [a, b] = factorsOf(e);
    const std::string dat = quoted(figureFile(figure, "dat"));
    const std::string index = " index " + std::to_string(j);
    // The two lines' right ends, moved apart to a line's height.
    double low = means[4 * j + 2];
    double high = means[4 * j + 3];
    if (std::fabs(high - low) < gap) {
      const double middle = (high + low) / 2;
      const double up = high >= low ? gap / 2 : -gap / 2;
      high = middle + up;
      low = middle - up;
    }
    const std::string name = label(r.factors[b]);
    const std::string lowName = name + " " + label(levelValue(r, b, false));
    const std::string highName = name + " " + label(levelValue(r, b, true));
    script += "unset label\n";
    if (std::isfinite(low)) {
      script += "set label " + quoted(lowName) + " at 1," + numberText(low) +
                " left offset 1,0 tc rgb " + kBlue + "\n";
    }
    if (std::isfinite(high)) {
      script += "set label " + quoted(highName) + " at 1," + numberText(high) +
                " left offset 1,0 tc rgb " + kRed + "\n";
    }
    script +=
        "set title " + quoted(label(e.name) + ", q = " + shortNumber(e.q) +
                              estimates(r, e)) +
        "\nset xlabel " + quoted(label(r.factors[a])) + "\n" + levelTics(r, a) +
        (j % columns == 0
             ? "set ylabel " + quoted("mean response" + scaleNote(r))
             : std::string("unset ylabel")) +
        "\nplot " + dat + index +
        " using 1:2 with linespoints pt 7 ps 0.8 lw 2 dt 2 lc rgb " + kBlue +
        " title " + quoted(lowName) + ", \\\n     " + dat + index +
        " using 1:3 with linespoints pt 5 ps 0.8 lw 2 lc rgb " + kRed +
        " title " + quoted(highName) + "\n";
  }
  script += "unset multiplot\n";
  files.push_back({figureFile(figure, "dat"), data});
  files.push_back({figureFile(figure, "gp"), script});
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

void residualsFigure(const Results& r, const Figure& figure,
                     std::vector<PlotFile>& files) {
  std::string data =
      "# Samples of " + r.responseVariable + ": predicted response, residual\n";
  std::vector<double> xs;
  std::vector<double> ys;
  for (const auto& [predicted, e] : residuals(r)) {
    data += field(predicted) + " " + field(e) + "\n";
    xs.push_back(predicted);
    ys.push_back(e);
  }
  std::string script = header("Residuals against predicted response", figure);
  script += "set title " +
            quoted("Residuals of " + r.responseVariable +
                   " against the predicted response") +
            "\nset xlabel " + quoted("predicted response" + scaleNote(r)) +
            "\nset ylabel " + quoted("residual" + scaleNote(r)) + "\n";
  std::string xr;
  std::string yr;
  if (range("x", xs, xr) && range("y", ys, yr)) {
    script += xr + yr + "unset key\nplot " + quoted(figureFile(figure, "dat")) +
              " using 1:2 with points pt 7 ps 0.6 lc rgb " + kBlue +
              " title 'sample', \\\n"
              "     0 with lines dt 2 lc rgb 'gray40' notitle\n";
  } else {
    script += emptyPlot("no finite residual");
  }
  files.push_back({figureFile(figure, "dat"), data});
  files.push_back({figureFile(figure, "gp"), script});
}

void qqFigure(const Results& r, const Figure& figure,
              std::vector<PlotFile>& files) {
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
  std::string script = header("Normal Q-Q plot of the residuals", figure);
  script +=
      "set title " +
      quoted("Normal Q-Q plot of the residuals of " + r.responseVariable) +
      "\nset xlabel 'normal quantile'\nset ylabel " +
      quoted("residual" + scaleNote(r)) + "\n";
  std::string xr;
  std::string yr;
  std::vector<double> ys = sorted;
  for (double x : z) ys.push_back(mean + sd * x);
  if (range("x", z, xr) && range("y", ys, yr)) {
    script += xr + yr + "set key top left opaque\nplot " +
              quoted(figureFile(figure, "dat")) +
              " using 1:2 with points pt 7 ps 0.6 lc rgb " + kBlue +
              " title 'residual', \\\n     " + numberText(mean) + " + " +
              numberText(sd) + " * x with lines dt 2 lw 2 lc rgb " + kRed +
              " title 'mean + standard deviation x quantile'\n";
  } else {
    script += emptyPlot("no finite residual");
  }
  files.push_back({figureFile(figure, "dat"), data});
  files.push_back({figureFile(figure, "gp"), script});
}

typedef void (*FigureWriter)(const Results&, const Figure&,
                             std::vector<PlotFile>&);

// The figures with the function that writes each, in the page's order.
struct FigureEntry {
  Figure figure;
  FigureWriter write;
};
const FigureEntry kFigures[] = {
    {{"effects",
      "Pareto chart: the effects by decreasing |q|, with the significance "
      "threshold"},
     effectsFigure},
    {{"halfnormal",
      "Half-normal plot of the effects: effects that are noise lie along "
      "the dotted line; the significant ones are named"},
     halfNormalFigure},
    {{"main_effects",
      "Main effects: the mean response at each level of every factor"},
     mainEffectsFigure},
    {{"interactions",
      "Interactions: the mean response at the four level combinations of "
      "the largest two-factor interactions"},
     interactionsFigure},
    {{"residuals", "Residuals against the predicted response"},
     residualsFigure},
    {{"qq", "Normal Q-Q plot of the residuals"}, qqFigure},
};

}  // namespace

const std::vector<Figure>& figures() {
  static const std::vector<Figure> all = [] {
    std::vector<Figure> v;
    for (const FigureEntry& entry : kFigures) v.push_back(entry.figure);
    return v;
  }();
  return all;
}

std::string levelValue(const Results& r, uint32_t f, bool high) {
  if (f < r.factorValues.size() && r.factorValues[f].known) {
    return high ? r.factorValues[f].high : r.factorValues[f].low;
  }
  return high ? "high" : "low";
}

std::string figureFile(const Figure& figure, const std::string& extension) {
  return std::string(figure.stem) + "." + extension;
}

std::vector<PlotFile> plotFiles(const Results& results) {
  std::vector<PlotFile> files;
  for (const FigureEntry& entry : kFigures) {
    entry.write(results, entry.figure, files);
  }
  return files;
}

DrawingFailure drawFigures(const std::string& dir) {
  // One gnuplot process runs every script (its start costs more than
  // drawing), its standard output sent to standard error so that the
  // report stays alone on standard output.
  std::vector<std::string> args = {"gnuplot"};
  for (const Figure& f : figures()) args.push_back(figureFile(f, "gp"));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  // The standard output's buffered report goes out before any child's.
  fflush(stdout);
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) return {"gnuplot is not on the PATH", rc, true};
  if (rc != 0) return {"cannot run gnuplot", rc};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {"cannot wait for gnuplot", errno};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how =
        WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                          : "signal " + std::to_string(WTERMSIG(status));
    return {"gnuplot failed to draw the figures (" + how + ")", EIO};
  }
  return {};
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
  for (const PlotFile& f : plotFiles(results)) {
    if (!writeTextFile(dir + "/" + f.name, "figure file", f.text, failure)) {
      return false;
    }
  }
  const DrawingFailure drawn = drawFigures(dir);
  if (drawn.reason.empty()) return true;
  if (drawn.missing) {
    failure = {
        "gnuplot is not on the PATH: install it (Debian package "
        "gnuplot-nox) to draw the figures; their scripts and data are "
        "in " +
            dir,
        drawn.err};
  } else {
    failure = {dir + ": " + drawn.reason, drawn.err};
  }
  return false;
}
