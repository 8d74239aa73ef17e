#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <utility>
#include <vector>

#include "analysis/varanto.h"

namespace {

typedef std::vector<std::pair<double, double>> Lines;

// Appends `v` as an output stream writes a double by default: six
// significant digits as printf's %g chooses them in the C locale, which is
// what to_chars' general format with precision 6 is defined to give.
char* appendNumber(char* at, char* end, double v) {
  return std::to_chars(at, end, v, std::chars_format::general, 6).ptr;
}

// Replaces the file at `path` with `lines`, one pair a line, in the stream's
// default format. Raises a DesignFailure when the file cannot be opened or
// is not written whole.
void writeLines(const std::string& path, const char* what, const Lines& lines) {
  unlink(path.c_str());  // a file that cannot be removed is appended to
  std::ofstream out(path, std::ios::app);
  if (!out.is_open()) {
    const int err = errno != 0 ? errno : EIO;
    throw DesignFailure(path + ": cannot open the " + what, err);
  }
  errno = 0;
  // Lines are formatted into a block and the block written whole.
  constexpr size_t kBlock = 1 << 16;
  constexpr size_t kLine = 64;  // two numbers of at most 13 characters
  std::vector<char> block(kBlock + kLine);
  char* const begin = block.data();
  char* const end = begin + block.size();
  char* at = begin;
  for (const auto& [first, second] : lines) {
    at = appendNumber(at, end, first);
    *at++ = ' ';
    at = appendNumber(at, end, second);
    *at++ = '\n';
    if (at - begin >= static_cast<ptrdiff_t>(kBlock)) {
      out.write(begin, at - begin);
      at = begin;
    }
  }
  out.write(begin, at - begin);
  out.close();
  if (!out) {
    const int err = errno != 0 ? errno : EIO;
    throw DesignFailure(path + ": cannot write the " + what, err);
  }
}

}  // namespace

void config::saveVerifyData(std::string name1, std::string name2, bool id_valid,
                            unsigned id) {
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numPrFac));
  Lines predicted;
  std::vector<double> residuals;
  for (uint32_t i = 0; i < numEffects; ++i) {
    const std::span<const double> samples = selectedSamples(i, id_valid, id);
    bool valid = false;
    const double m = responseMean(i, samples, valid);
    for (double y : samples) {
      const double e = responseSample(y) - m;
      predicted.emplace_back(m, e);
      residuals.push_back(e);
    }
  }
  writeLines(name1, "residual file", predicted);

  std::sort(residuals.begin(), residuals.end());
  const double n = static_cast<double>(residuals.size());
  Lines quantiles;
  for (size_t i = 1; i <= residuals.size(); ++i) {
    const double q = (static_cast<double>(i) - 0.5) / n;
    const double x = 4.91 * (std::pow(q, 0.14) - std::pow(1 - q, 0.14));
    quantiles.emplace_back(x, residuals[i - 1]);
  }
  writeLines(name2, "quantile file", quantiles);
}
