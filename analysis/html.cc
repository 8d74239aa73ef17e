/*
 * Renders the results of a factorial analysis as one HTML page with its style sheet and SVG
 * figures inlined. writeHtml first obtains the figures, either read from a given plot directory or
 * drawn in a temporary one that is removed again, then has htmlText join the context, effects,
 * experiments and figures sections and writes the result. The small row and cell helpers paste
 * finished HTML together, so plain text has to go through escaped() before it reaches them. As the
 * figures share one document, inlineSvg rewrites their identifiers to keep them apart. Figures
 * that cannot be had do not stop the page: notes take their place.
 */
#include "analysis/html.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "analysis/number_text.h"
#include "analysis/plots.h"

namespace {

// Rows of the effects and experiments tables, beyond which a table shows a
// selection that it names; the JSON and CSV hold every row.
constexpr size_t kMaxRows = 1024;

// The page's look: plain, readable on a screen and on paper.
constexpr const char* kStyle = R"(
body { font-family: sans-serif; margin: 1.5em auto; max-width: 72em;
  padding: 0 1em; color: #222; line-height: 1.4; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
nav a { margin-right: 1em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { padding: 0.2em 0.6em; border-bottom: 1px solid #e4e4e4;
  text-align: left; vertical-align: top; }
thead th { border-bottom: 2px solid #999; background: #f4f4f4; }
td.num { text-align: right; font-variant-numeric: tabular-nums;
  white-space: nowrap; }
tr.significant td { background: #fdece7; }
tr.significant td.verdict { color: #cc3311; font-weight: bold; }
td.share { min-width: 10em; }
.bar { display: inline-block; height: 0.7em; background: #4477aa;
  margin-right: 0.4em; }
.low { color: #4477aa; }
.high { color: #cc3311; }
p.note { color: #555; font-size: 0.9em; }
figure { margin: 1.5em 0; }
figure svg { max-width: 100%; height: auto; display: block; }
figcaption { font-size: 0.9em; color: #555; margin-top: 0.3em; }
p.missing { padding: 1em; border: 1px dashed #cc3311; color: #cc3311; }
)";

// `text` with the characters that HTML gives a meaning written as
// references.
std::string escaped(const std::string& text) {
  // Each input character is looked at once, so the "&" of a reference just written is not escaped
  // again: "a<b & c" becomes "a&lt;b &amp; c". Passing a result through a second time would garble
  // it ("&amp;lt;"), so text is to be escaped exactly once. Both kinds of quote are covered, which
  // lets the result stand inside a quoted attribute as well as between tags.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A number for a person to read, as the report's "%g" would print it; a
// dash for a number that is not finite.
std::string shown(double v) {
  // The dash is an HTML reference, so the result is markup already and must not go through
  // escaped().
  if (!std::isfinite(v)) return "&ndash;";
  char text[kGeneral6Max + 1];
  // What appendGeneral6 returns bounds the string, so the buffer needs no terminating zero.
  return std::string(text, appendGeneral6(text, v));
}

// Takes HTML, not text: callers escape names and values first, and levelCell's span passes through
// intact.
std::string cell(const std::string& html) { return "<td>" + html + "</td>"; }
std::string numberCell(double v) {
  return "<td class=\"num\">" + shown(v) + "</td>";
}

// Both arguments are HTML, since labels such as "s<sub>e</sub>" carry tags.
std::string contextRow(const std::string& name, const std::string& html) {
  return "<tr><th>" + name + "</th><td>" + html + "</td></tr>\n";
}

// Factor `f`'s level in an experiment: its value, or low or high.
std::string levelCell(const Results& r, uint32_t f, int32_t level) {
  // Only the sign of `level` counts: below 0 is low, anything else is high. The span's class gives
  // the two levels their colours in the style sheet.
  return level < 0 ? "<span class=\"low\">" + escaped(levelValue(r, f, false)) +
                         "</span>"
                   : "<span class=\"high\">" + escaped(levelValue(r, f, true)) +
                         "</span>";
}

// `level` is a fraction and is printed as a percentage: 0.95 reads "95 % two-sided".
std::string quantileText(const Quantile& q) {
  return shown(q.value) + " (" + shown(100 * q.level) + " % two-sided, " +
         shown(q.df) + " degrees of freedom, " + escaped(q.method) + ")";
}

// Collects the rows as one string and wraps them in the table at the end. Several rows depend on
// the kind of analysis: the error model's wording, its remark on left-out runs or unequal counts,
// and the significance rule.
std::string contextSection(const Results& r) {
  const ResultSettings& s = r.settings;
  std::string factors;
  for (uint32_t f = 0; f < r.factors.size(); ++f) {
    factors += (factors.empty() ? "" : ", ") + escaped(r.factors[f]);
    // factorValues may be shorter than factors, so the index is checked before the entry is read.
    // A factor without known values is listed by its name alone.
    if (f < r.factorValues.size() && r.factorValues[f].known) {
      factors += " (" + levelCell(r, f, -1) + " to " + levelCell(r, f, 1) + ")";
    }
  }
  std::string rows;
  rows += contextRow("Design file", escaped(s.designFile));
  rows += contextRow("Response variable", escaped(r.responseVariable));
  rows +=
      contextRow("Instance", s.instance ? std::to_string(*s.instance)
                                        : "each experiment's first instance");
  rows += contextRow("Model", r.logScale ? "multiplicative (effects of log10 "
                                           "of the response)"
                                         : "additive");
  rows += contextRow("Factors (k = " + std::to_string(r.k) + ")",
                     factors.empty() ? "none" : factors);
  // Each model has its own remark, added only when it applies: the paired one tells how many runs
  // were left out, the pooled one which mean stands for r when the run counts differ.
  rows += contextRow(
      "Error model",
      r.errorModel == "paired"
          ? "paired by seed: each effect's standard error from its estimates "
            "seed by seed, at r &minus; 1 degrees of freedom" +
                (r.runsLeftOut > 0
                     ? " (" + std::to_string(r.runsLeftOut) +
                           " runs left out: not every experiment holds "
                           "their seed)"
                     : std::string())
          : std::string("pooled: one standard error for every effect") +
                (r.unequalCounts ? " (unequal run counts: r is their "
                                   "harmonic mean, " +
                                       shown(r.pooledR) + ")"
                                 : ""));
  rows += contextRow("Runs per experiment (r)", std::to_string(r.r));
  rows +=
      contextRow("Runs in all (2<sup>k</sup> r)", std::to_string(r.totalRuns));
  rows += contextRow("Confidence level", shown(100 * s.cl) + " %");
  rows +=
      contextRow("Degrees of freedom of the errors", std::to_string(r.errorDf));
  rows += contextRow("t quantile", quantileText(r.quantile));
  rows += contextRow("s<sub>e</sub>, s<sub>q</sub>",
                     shown(r.se) + ", " + shown(r.sq));
  rows += contextRow("SST, SSE", shown(r.sst) + ", " + shown(r.sse));
  rows += contextRow("Variation explained by the errors",
                     shown(r.errorsPercent) + " %");
  // The two cases state different criteria: Lenth's margin of error, built on its own t quantile,
  // or the line that |q| must pass for the confidence interval to exclude 0.
  if (r.useLenth) {
    rows += contextRow("Significance",
                       "Lenth's method (r = 1): s<sub>0</sub> = " +
                           shown(r.lenth.s0) + ", PSE = " + shown(r.lenth.pse) +
                           ", t quantile " + quantileText(r.lenthQuantile) +
                           ", margin of error " + shown(r.lenthMargin));
  } else {
    rows += contextRow("Significance",
                       "the confidence interval of the effect excludes 0 "
                       "(|q| &gt; " +
                           shown(significanceLine(r)) + ")");
  }
  return "<section id=\"context\">\n<h2>Context</h2>\n<table "
         "class=\"context\">\n" +
         rows + "</table>\n</section>\n";
}

// `significant` has three states: unset reads "undecided", otherwise the value it holds gives
// "yes" or "no". The test for unset has to come first because the next one dereferences it.
// `paired` adds two cells, so it must be the value that effectsSection used for the table head, or
// the columns no longer line up.
std::string effectRow(const EffectResult& e, bool paired) {
  const char* verdict = !e.significant   ? "undecided"
                        : *e.significant ? "yes"
                                         : "no";
  std::string share = "&ndash;";
  if (std::isfinite(e.variationPercent)) {
    // The bar is a tenth of the percentage in em: 37.5 % gives 3.75em and 100 % gives 10em, the
    // minimum width of the share column. Clamping affects the bar only; the number beside it is
    // printed as it is.
    const double width = std::clamp(e.variationPercent, 0.0, 100.0);
    share = "<span class=\"bar\" style=\"width:" + shown(width / 10) +
            "em\"></span>" + shown(e.variationPercent);
  }
  // An undecided effect is not highlighted: value_or(false) treats unset like "no".
  return std::string("<tr") +
         (e.significant.value_or(false) ? " class=\"significant\"" : "") + ">" +
         cell(escaped(e.name)) + numberCell(e.order) + numberCell(e.q) +
         numberCell(e.lower) + numberCell(e.upper) +
         "<td class=\"num share\">" + share + "</td>" + numberCell(e.t) +
         numberCell(e.pValue) + "<td class=\"verdict\">" + verdict + "</td>" +
         (paired ? numberCell(e.sq) + numberCell(e.pooledRatio) : "") +
         "</tr>\n";
}

// Puts the mean's row first and the other effects after it. The limit on rows counts the effects
// without the mean, so a shortened table has kMaxRows + 1 rows: of 2047 effects, 1024 are shown
// below the mean.
std::string effectsSection(const Results& r) {
  std::vector<const EffectResult*> effects = effectsWithoutMean(r);
  std::string note;
  if (effects.size() > kMaxRows) {
    note = "<p class=\"note\">The " + std::to_string(kMaxRows) +
           " largest of the " + std::to_string(effects.size()) +
           " effects, by |q|; the JSON and CSV outputs hold them all.</p>\n";
    // Sorting a copy of the pointers leaves `effects` in its declared order, which the shown rows
    // keep.
    std::vector<const EffectResult*> largest = effects;
    std::stable_sort(largest.begin(), largest.end(),
                     [](const EffectResult* a, const EffectResult* b) {
                       const double x = std::fabs(a->q);
                       const double y = std::fabs(b->q);
                       // Effects whose q is not a number go last and count as equal to one
                       // another, which gives the sort the consistent order it requires; a plain x
                       // > y would make NaN equal to every number. For q = 2, NaN, -5 the order is
                       // -5, 2, NaN.
                       return std::isnan(y) ? !std::isnan(x) : x > y;
                     });
    largest.resize(kMaxRows);
    // Shown in declared order.
    effects.erase(std::remove_if(effects.begin(), effects.end(),
                                 [&](const EffectResult* e) {
                                   // Compares pointers, not values, so effects with equal q are
                                   // still told apart. The search is linear, at most kMaxRows
                                   // steps for each effect.
                                   return std::find(largest.begin(),
                                                    largest.end(),
                                                    e) == largest.end();
                                 }),
                  effects.end());
  }
  // Decided once for the whole table: the head, each row and the explanatory text all follow this
  // value.
  const bool paired = ownIntervals(r);
  std::string rows;
  // `effects` lacks the mean, so its row is fetched from the full list, where it is the effect of
  // column 0.
  for (const EffectResult& e : r.effects) {
    if (e.column == 0) rows += effectRow(e, paired);
  }
  for (const EffectResult* e : effects) rows += effectRow(*e, paired);
  std::string pairedText =
      paired ? " s<sub>q</sub>: the effect's own standard error; pooled / "
               "paired: the pooled variance over it (below 1, the pooled "
               "interval would have been too narrow)."
             : "";
  const std::vector<const EffectResult*> narrow = pooledTooNarrow(r);
  if (!narrow.empty()) {
    std::string names;
    for (const EffectResult* e : narrow) {
      names += (names.empty() ? "" : ", ") + escaped(e->name);
    }
    // The 10 % is fixed text here while pooledTooNarrow chooses the effects, so its limit and this
    // sentence must be changed together.
    pairedText += " The pooled analysis would have made the interval of " +
                  names + " more than 10 % too narrow.";
  }
  const std::string interval = r.logScale ? " (on the log10 scale)" : "";
  return "<section id=\"effects\">\n<h2>Effects</h2>\n<p>The mean (q0, "
         "named after the response) and every effect" +
         interval +
         ", main effects first, each group in the factors' declared order. "
         "Lower and upper: the confidence interval; share: the percentage "
         "of the variation it explains. Significant effects are "
         "highlighted." +
         pairedText + "</p>\n" +
         note +
         "<table class=\"effects\">\n<thead><tr><th>effect</th><th>order</th>"
         "<th>q</th><th>lower</th><th>upper</th><th>share (%)</th>"
         "<th>t</th><th>p-value</th><th>significant</th>" +
         (paired ? "<th>s<sub>q</sub></th><th>pooled / paired</th>" : "") +
         "</tr></thead>\n<tbody>\n" +
         rows + "</tbody>\n</table>\n<p>Errors: " + shown(r.errorsPercent) +
         " % of the variation.</p>\n</section>\n";
}

std::string experimentsSection(const Results& r) {
  std::string head = "<tr><th>run data file</th>";
  for (const std::string& f : r.factors) head += "<th>" + escaped(f) + "</th>";
  head +=
      "<th>r</th><th>mean response</th><th>predicted</th><th>lower</th>"
      "<th>upper</th></tr>";
  // Unlike the effects, the experiments are not ranked: a long list is simply cut after the first
  // kMaxRows, and the note below says so.
  const size_t n = std::min(r.experiments.size(), kMaxRows);
  std::string rows;
  for (size_t i = 0; i < n; ++i) {
    const ExperimentResult& x = r.experiments[i];
    rows += "<tr>" + cell(escaped(x.file));
    // One cell per level, under a head with one column per factor: the row lines up only if the
    // experiment holds a level for each factor, in the same order.
    for (uint32_t f = 0; f < x.levels.size(); ++f) {
      rows += cell(levelCell(r, f, x.levels[f]));
    }
    rows += numberCell(x.r) + numberCell(x.mean) + numberCell(x.predicted) +
            numberCell(x.lower) + numberCell(x.upper) + "</tr>\n";
  }
  const std::string note =
      n < r.experiments.size()
          ? "<p class=\"note\">The first " + std::to_string(n) + " of the " +
                std::to_string(r.experiments.size()) +
                " experiments; the JSON output holds them all.</p>\n"
          : "";
  return "<section id=\"experiments\">\n<h2>Experiments</h2>\n<p>In the "
         "design file's order: each factor's level, the mean of the "
         "experiment's samples, the response the effects predict and its "
         "confidence interval" +
         std::string(r.logScale ? " (on the log10 scale)" : "") + ".</p>\n" +
         note + "<table class=\"experiments\">\n<thead>" + head +
         "</thead>\n<tbody>\n" + rows + "</tbody>\n</table>\n</section>\n";
}

std::string figuresSection(const std::vector<PageFigure>& figures) {
  std::string html = "<section id=\"figures\">\n<h2>Figures</h2>\n";
  for (const PageFigure& f : figures) {
    html += "<figure id=\"" + escaped(f.id) + "\">\n";
    if (!f.svg.empty()) {
      // The figure's id plus a dash is the prefix of every identifier in its SVG. Ids that differ
      // between figures thus keep the same gnuplot identifier in two figures from clashing on the
      // page.
      html += inlineSvg(f.svg, f.id + "-", f.caption) + "\n";
    } else {
      html += "<p class=\"missing\">" + escaped(f.note) + "</p>\n";
    }
    html += "<figcaption>" + escaped(f.caption) + "</figcaption>\n</figure>\n";
  }
  return html + "</section>\n";
}

// The whole content of the file at `path`; false when it cannot be read.
bool readText(const std::string& path, std::string& text) {
  // `text` is assigned only after the whole file was read, so a failed call leaves it as it was.
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  text = content.str();
  return true;
}

// The figures as drawn in `dir`, or with `note` in place of each.
std::vector<PageFigure> pageFigures(const std::string& dir,
                                    const std::string& note) {
  std::vector<PageFigure> page;
  for (const Figure& f : figures()) {
    PageFigure p{std::string("figure-") + f.stem, f.caption, "", note};
    // A note that is already set means there are no drawings to read, so the test comes first and
    // `dir` is not touched. Otherwise each figure is read on its own, and one that fails gets its
    // own note while the others still appear.
    if (note.empty() && !readText(dir + "/" + figureFile(f, "svg"), p.svg)) {
      p.note = "The figure could not be read from " + dir + ".";
    }
    page.push_back(std::move(p));
  }
  return page;
}

// A directory of its own under the system's temporary directory; empty,
// with `err` set, when none can be made.
std::string temporaryDirectory(int& err) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Without a usable setting from the system, /tmp serves as the base.
  if (ec) base = "/tmp";
  std::string name = (base / "varanto-figures-XXXXXX").string();
  // mkdtemp overwrites the trailing X's in place, so `name` holds the real path afterwards. It
  // creates the directory as well, which rules out a clash with another process that picks the
  // same name.
  if (mkdtemp(name.data()) == nullptr) {
    err = errno;
    return "";
  }
  return name;
}

// Draws the figures in a temporary directory and reads them; `failure` set
// when they could not be drawn (the figures then hold notes).
std::vector<PageFigure> drawnFigures(const Results& results,
                                     const std::string& file,
                                     OutputFailure& failure) {
  // Runs in stages: make the directory, write the plot files, draw, read the SVGs, remove the
  // directory. The first stage to fail sets `failure` for the caller and a reason for the page; an
  // empty `reason` means that all went well so far.
  int err = 0;
  const std::string dir = temporaryDirectory(err);
  if (dir.empty()) {
    failure = {file +
                   ": written without its figures: cannot make a "
                   "temporary directory to draw them in",
               err};
    return pageFigures("", "The figures could not be drawn.");
  }
  std::string reason;
  for (const PlotFile& f : plotFiles(results)) {
    OutputFailure written;
    if (!writeTextFile(dir + "/" + f.name, "figure file", f.text, written)) {
      failure = {file + ": written without its figures: " + written.cause,
                 written.err};
      reason = "The figures could not be drawn.";
      // The drawing needs the whole set of files, so one failed write ends the stage, and the
      // non-empty reason then skips gnuplot.
      break;
    }
  }
  if (reason.empty()) {
    const DrawingFailure drawn = drawFigures(dir);
    // An empty reason from drawFigures means success. `missing` replaces its reason with advice on
    // installing gnuplot.
    if (!drawn.reason.empty()) {
      reason = drawn.missing ? "gnuplot is not on the PATH: install it "
                               "(Debian package gnuplot-nox) to draw the "
                               "figures"
                             : drawn.reason;
      failure = {file + ": written without its figures: " + reason, drawn.err};
    }
  }
  // The SVG texts must be in memory before the directory goes. After a failure `reason` is passed
  // as the note, so nothing is read and the directory is still removed.
  std::vector<PageFigure> page = pageFigures(dir, reason);
  std::error_code ec;
  // With an error code, a failed removal does not throw; the result is ignored, since leftover
  // files do not affect the page.
  std::filesystem::remove_all(dir, ec);
  return page;
}

}  // namespace

// Copies the SVG character by character into `out` and decides by how `out` ends, that is, by what
// was just copied, whether to insert or replace something. An input without an "<svg" tag gives an
// empty string.
std::string inlineSvg(const std::string& svg, const std::string& prefix,
                      const std::string& caption) {
  // Whatever precedes the root element, such as an XML declaration or a document type, has no
  // place inside an HTML body and is dropped.
  const size_t start = svg.find("<svg");
  if (start == std::string::npos) return "";
  std::string out;
  out.reserve(svg.size() + svg.size() / 8);
  bool inTag = false;
  bool titled = false;
  std::map<std::string, int> seen;
  for (size_t i = start; i < svg.size(); ++i) {
    const char c = svg[i];
    if (c == '<') inTag = true;
    if (c == '>') inTag = false;
    out += c;
    if (!inTag) {
      // The document's own title ("Gnuplot") names the figure instead.
      if (!titled && c == '>' && out.ends_with("<title>")) {
        const size_t end = svg.find("</title>", i);
        if (end != std::string::npos) {
          out += escaped(caption);
          // Resumes just before the closing tag, as the loop's ++i steps onto its "<". In
          // "<title>Gnuplot</title>" the tag ends at 6 and "</title>" starts at 14, so i becomes
          // 13 and the old title is skipped.
          i = end - 1;
        }
        // Only the first title is replaced; later ones in the same SVG stay as they are.
        titled = true;
      }
      // Text between tags is copied unchanged, so a label that happens to contain "#" or "id=" is
      // not altered.
      continue;
    }
    // Identifiers (id='x' or id="x") and references (href='#x',
    // href="#x", url(#x)) within tags get the prefix. gnuplot gives the
    // plots of an opaque key their identifiers again: a repeated one gets
    // a number too.
    if ((c == '\'' || c == '"') && (out.ends_with(std::string(" id=") + c) ||
                                    out.ends_with(std::string("\tid=") + c))) {
      const size_t end = svg.find(c, i + 1);
      if (end == std::string::npos) continue;
      const std::string id = svg.substr(i + 1, end - i - 1);
      // With the prefix "figure-a-", the first "gp" becomes "figure-a-gp" and the second
      // "figure-a-gp-2". References get the prefix but no number, so they lead to the first of the
      // repeated ones.
      const int n = ++seen[id];
      out += prefix + id + (n > 1 ? "-" + std::to_string(n) : "");
      // Leaves the closing quote for the next pass of the loop, which copies it.
      i = end - 1;
    } else if (c == '#' &&
               (out.ends_with("href='#") || out.ends_with("href=\"#") ||
                out.ends_with("url(#"))) {
      out += prefix;
    }
  }
  return out;
}

// The links in the navigation bar depend on the section ids "context", "effects", "experiments"
// and "figures" that the section functions write; the two must be renamed together.
std::string htmlText(const Results& r, const std::vector<PageFigure>& figures) {
  const std::string title =
      "Analysis of " + r.responseVariable + " in " + r.settings.designFile;
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
         "charset=\"utf-8\">\n<meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\">\n<title>" +
         escaped(title) + "</title>\n<style>" + kStyle +
         "</style>\n</head>\n<body>\n<h1>" + escaped(title) +
         "</h1>\n<p class=\"note\">A 2<sup>k</sup> r factorial analysis by "
         "varanto.</p>\n<nav><a href=\"#context\">Context</a><a "
         "href=\"#effects\">Effects</a><a "
         "href=\"#experiments\">Experiments</a><a "
         "href=\"#figures\">Figures</a></nav>\n" +
         contextSection(r) + effectsSection(r) + experimentsSection(r) +
         figuresSection(figures) + "</body>\n</html>\n";
}

// A false result does not always mean that no page exists: the page may have been written with
// notes in place of its figures, and `failure` says so. With a `plotDir`, a figure that cannot be
// read appears as a note in the page and does not make the call fail.
bool writeHtml(const Results& results, const std::string& file,
               const std::string& plotDir, OutputFailure& failure) {
  // Kept apart from `failure` so that a drawing problem is reported only once the page is written;
  // if writing fails too, that error is the one the caller gets.
  OutputFailure drawing;
  const std::vector<PageFigure> page =
      plotDir.empty() ? drawnFigures(results, file, drawing)
                      : pageFigures(plotDir, "");
  if (!writeTextFile(file, "HTML page", htmlText(results, page), failure)) {
    return false;
  }
  if (!drawing.cause.empty()) {
    failure = drawing;
    return false;
  }
  return true;
}
