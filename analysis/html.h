#ifndef VARANTO_ANALYSIS_HTML_H_
#define VARANTO_ANALYSIS_HTML_H_

#include <string>
#include <vector>

#include "analysis/results.h"

// One self-contained HTML page of an analysis, for reading in a browser
// with no network: the context, the effects with their significance, the
// experiments and every figure as inline SVG, styled by the page's own CSS,
// with no script and no reference outside the page.

// A figure of the page: its caption and either its SVG, as gnuplot drew it,
// or the note that replaces it.
struct PageFigure {
  std::string id;  // unique on the page
  std::string caption;
  std::string svg;
  std::string note;
};

std::string htmlText(const Results& results,
                     const std::vector<PageFigure>& figures);

// `svg` (a whole SVG document) as an element inside an HTML page: without
// its XML prolog, its identifiers and the references to them prefixed with
// `prefix` so that several figures on one page keep theirs apart, and with
// `caption` as its title.
std::string inlineSvg(const std::string& svg, const std::string& prefix,
                      const std::string& caption);

// Writes the page to `file`. Its figures are read from `plotDir`, where
// they have been drawn, or, when `plotDir` is empty, drawn in a temporary
// directory that is removed afterwards. False, with `failure` set, when the
// page cannot be written, or when it was written without its figures
// because they could not be drawn.
bool writeHtml(const Results& results, const std::string& file,
               const std::string& plotDir, OutputFailure& failure);

#endif  // VARANTO_ANALYSIS_HTML_H_
