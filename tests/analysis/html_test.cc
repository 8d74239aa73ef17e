/*
 * Feeds small SVG documents through inlineSvg with one fixed prefix and title, and compares the
 * result byte for byte with the text expected.
 */
#include "analysis/html.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(InlineSvgTest, IdentifiersAndReferencesGetThePrefixTextStaysAsItIs) {
  const struct {
    const char* name;
    // Input and expected text keep the same quote characters and the same whitespace, a tab
    // included, so a rewrite that normalised either would fail.
    std::string svg;
    std::string inlined;
  } cases[] = {
      {"prolog dropped, title replaced",
       "<?xml version=\"1.0\"?>\n<svg viewBox=\"0 0 8 5\">"
       "<title>Gnuplot</title><g><title>plot 1</title></g></svg>",
       "<svg viewBox=\"0 0 8 5\"><title>a &amp; b</title>"
       "<g><title>plot 1</title></g></svg>"},
      {"identifiers and references",
       "<svg><defs><circle id='gpPt5'/><use xlink:href='#gpPt5' "
       "id=\"gpPt6\"/></defs><g\tid=\"plot\" filter='url(#box)'/>"
       "<use href=\"#gpPt6\"/></svg>",
       "<svg><defs><circle id='f-gpPt5'/><use xlink:href='#f-gpPt5' "
       "id=\"f-gpPt6\"/></defs><g\tid=\"f-plot\" filter='url(#f-box)'/>"
       "<use href=\"#f-gpPt6\"/></svg>"},
      {"a repeated identifier is numbered",
       "<svg><g id=\"p1\"/><g id=\"p1\"/><g id=\"p1\"/></svg>",
       "<svg><g id=\"f-p1\"/><g id=\"f-p1-2\"/><g id=\"f-p1-3\"/></svg>"},
      {"text that looks like attributes",
       "<svg><text> id='x' href='#y' url(#z)</text></svg>",
       "<svg><text> id='x' href='#y' url(#z)</text></svg>"},
      {"no svg element", "<html/>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title goes in unescaped and must come out as "a &amp; b", as the first case expects;
    // cases without a title gain none.
    EXPECT_EQ(inlineSvg(c.svg, "f-", "a & b"), c.inlined);
  }
}

}  // namespace
