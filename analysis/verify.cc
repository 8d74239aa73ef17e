#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/number_text.h"
#include "analysis/varanto.h"

namespace {

// A text file of number pairs, one pair a line, in the default format of an
// output stream. Lines are formatted into a block and the block written
// whole. Raises a DesignFailure when the file cannot be opened or is not
// written whole.
class LineFile {
 public:
  // Replaces the file at `path`, the `what` of the failure messages.
  LineFile(const std::string& path, const char* what)
      : name(path), kind(what), block(kBlock + kLine) {
    unlink(path.c_str());  // a file that cannot be removed is appended to
    out.open(path, std::ios::app);
    if (!out.is_open()) {
      const int err = errno != 0 ? errno : EIO;
      throw DesignFailure(path + ": cannot open the " + what, err);
    }
    errno = 0;
  }

  void add(double first, double second) {
    // The residual file repeats each experiment's prediction on r lines:
    // equal bits give equal text.
    if (std::memcmp(&first, &lastFirst, sizeof first) != 0 ||
        lastFirstText.empty()) {
      char* const from = at;
      at = appendNumber(at, first);
      lastFirst = first;
      lastFirstText.assign(from, at);
    } else {
      at = std::copy(lastFirstText.begin(), lastFirstText.end(), at);
    }
    *at++ = ' ';
    at = appendNumber(at, second);
    *at++ = '\n';
    if (at - block.data() >= static_cast<ptrdiff_t>(kBlock)) flush();
  }

  void close() {
    flush();
    out.close();
    if (!out) {
      const int err = errno != 0 ? errno : EIO;
      throw DesignFailure(name + ": cannot write the " + kind, err);
    }
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  static constexpr size_t kLine = 64;  // two numbers, a space, a newline
  static_assert(kLine >= 2 * kGeneral6Max + 2);

  // Appends `v` as an output stream writes a double by default: six
  // significant digits as printf's %g chooses them in the C locale, which
  // is what to_chars' general format with precision 6 is defined to give.
  // A block holds kLine characters past kBlock, so there is room.
  static char* appendNumber(char* at, double v) {
    return appendGeneral6(at, v);
  }

  void flush() {
    out.write(block.data(), at - block.data());
    at = block.data();
  }

  std::string name;
  const char* kind;
  std::ofstream out;
  std::vector<char> block;
  char* at = block.data();
  double lastFirst = 0;
  std::string lastFirstText;
};

}  // namespace

void config::saveVerifyData(std::string name1, std::string name2, bool id_valid,
                            unsigned id) {
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numPrFac));
  size_t total = 0;
  for (uint32_t i = 0; i < numEffects; ++i) {
    total += selectedSamples(i, id_valid, id).size();
  }
  std::vector<double> residuals;
  residuals.reserve(total);
  LineFile predicted(name1, "residual file");
  for (uint32_t i = 0; i < numEffects; ++i) {
    const std::span<const double> samples = selectedSamples(i, id_valid, id);
    bool valid = false;
    const double m = responseMean(i, samples, valid);
    for (double y : samples) {
      const double e = responseSample(y) - m;
      predicted.add(m, e);
      residuals.push_back(e);
    }
  }
  predicted.close();

  std::sort(residuals.begin(), residuals.end());
  const double n = static_cast<double>(residuals.size());
  LineFile quantiles(name2, "quantile file");
  for (size_t i = 1; i <= residuals.size(); ++i) {
    const double q = (static_cast<double>(i) - 0.5) / n;
    const double x = 4.91 * (std::pow(q, 0.14) - std::pow(1 - q, 0.14));
    quantiles.add(x, residuals[i - 1]);
  }
  quantiles.close();
}
