
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/bulk_memory.h"
#include "analysis/number_text.h"
#include "analysis/varanto.h"
#include "measurement/file_util.h"

namespace {

// A text file of number pairs, one pair a line, in the default format of an
// output stream. Lines are formatted into a block and the block written
// whole. Raises a DesignFailure when the file cannot be opened or is not
// written whole.
class LineFile {
 public:
  // The file at `path`, written as an OutputFile writes (a regular file
  // replaced once whole, a device or a pipe in place, "-" standard
  // output); `what` is its role in the failure messages.
  LineFile(const std::string& path, const char* what)
      : name(path), kind(what), out(path), block(kBlock + kLine) {
    if (out.get() < 0) {
      throw DesignFailure(path + ": cannot open the " + what, out.getError());
    }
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
    if (writeError == 0) writeError = out.commit();
    if (writeError != 0) {
      throw DesignFailure(name + ": cannot write the " + kind, writeError);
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

  // The first failed write is kept for close(); none is tried after it.
  void flush() {
    if (writeError == 0) {
      writeError =
          out.write(block.data(), static_cast<size_t>(at - block.data()));
    }
    at = block.data();
  }

  std::string name;
  const char* kind;
  OutputFile out;
  int writeError = 0;
  std::vector<char> block;
  char* at = block.data();
  double lastFirst = 0;
  std::string lastFirstText;
};

// Values that are read back in ascending order, in the order std::sort
// with operator< gives them. Unless one is a NaN or a negative zero, values
// are ordered by their bits alone and equal values are the same bits, so a
// radix sort over the bytes of keys that order as the values do gives the
// same result; with a NaN or a negative zero it is std::sort.
class SortedValues {
 public:
  // Room for `n` values.
  explicit SortedValues(size_t n)
      : room(n),
        keys(memory.allocate<uint64_t>(n)),
        other(memory.allocate<uint64_t>(n)) {}

  void add(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    if (std::isnan(v) || bits == kSign) plain = true;
    if (size == room) throw std::logic_error("more values than room for");
    keys[size++] = bits;
  }

  void sort() {
    if (plain) {
      double* const values = memory.allocate<double>(size);
      for (size_t i = 0; i < size; ++i) values[i] = (*this)[i];
      std::sort(values, values + size);
      for (size_t i = 0; i < size; ++i) {
        keys[i] = std::bit_cast<uint64_t>(values[i]);
      }
      return;
    }
    // Negative values in reverse, below the positive ones.
    for (size_t i = 0; i < size; ++i) {
      keys[i] = (keys[i] & kSign) != 0 ? ~keys[i] : keys[i] | kSign;
    }
    for (unsigned shift = 0; shift < 64; shift += 8) {
      size_t counts[256] = {};
      for (size_t i = 0; i < size; ++i) ++counts[keys[i] >> shift & 0xff];
      // A byte that all keys share leaves the order as it is.
      if (size == 0 || counts[keys[0] >> shift & 0xff] == size) continue;
      size_t at = 0;
      for (size_t& count : counts) {
        const size_t n = count;
        count = at;
        at += n;
      }
      for (size_t i = 0; i < size; ++i) {
        other[counts[keys[i] >> shift & 0xff]++] = keys[i];
      }
      std::swap(keys, other);
    }
    for (size_t i = 0; i < size; ++i) {
      keys[i] = (keys[i] & kSign) != 0 ? keys[i] & ~kSign : ~keys[i];
    }
  }

  size_t getSize() const { return size; }
  double operator[](size_t i) const { return std::bit_cast<double>(keys[i]); }

 private:
  static constexpr uint64_t kSign = uint64_t{1} << 63;

  BulkMemory memory;
  const size_t room;
  uint64_t* keys;   // the values' bits; in sort(), their keys
  uint64_t* other;  // room for sort() to move the keys to
  size_t size = 0;
  bool plain = false;  // a NaN or a negative zero was added
};

}  // namespace

void config::saveVerifyData(std::string name1, std::string name2, bool id_valid,
                            unsigned id) {
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numBasic()));
  size_t total = 0;
  for (uint32_t i = 0; i < numEffects; ++i) {
    total += selectedSamples(i, id_valid, id).size();
  }
  SortedValues residuals(total);
  LineFile predicted(name1, "residual file");
  for (uint32_t i = 0; i < numEffects; ++i) {
    const std::span<const double> samples = selectedSamples(i, id_valid, id);
    bool valid = false;
    const double m = responseMean(i, samples, valid);
    for (double y : samples) {
      const double e = responseSample(y) - m;
      predicted.add(m, e);
      residuals.add(e);
    }
  }
  predicted.close();

  residuals.sort();
  const double n = static_cast<double>(residuals.getSize());
  LineFile quantiles(name2, "quantile file");
  for (size_t i = 1; i <= residuals.getSize(); ++i) {
    const double q = (static_cast<double>(i) - 0.5) / n;
    const double x = 4.91 * (std::pow(q, 0.14) - std::pow(1 - q, 0.14));
    quantiles.add(x, residuals[i - 1]);
  }
  quantiles.close();
}
