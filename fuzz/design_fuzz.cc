// Parses arbitrary text as a design file and completes its sign table. A
// design that is accepted must give a full, balanced table: 2^k rows of 2^k
// columns of signs +1 or -1 (2^(k-p) of each for a fraction), the identity
// column all +1 and every other column summing to 0 (each combination of
// levels of the basic factors appears exactly once). Every experiment of a
// fraction must satisfy its generators, and every factor's main effect
// must lead a column of its own.
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "analysis/varanto.h"
#include "fuzz/fuzz_util.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkFraction(const config& cfg) {
  const Fraction* f = cfg.getFraction();
  if (f == nullptr) return;
  check(f->numFactors() == cfg.numPrFac && !f->isFull());
  const uint32_t n = cfg.getNumColumns();
  check(n == f->numRuns());
  std::set<std::string> leaders;
  for (uint32_t j = 0; j < cfg.numPrFac; ++j) {
    bool neg = false;
    const uint32_t c = f->vectorOf({j}, neg);
    check(c != 0 && cfg.getColumnOrder(c) == 1);
    check(leaders.insert(cfg.getColumnLeader(c)).second);
  }
  for (uint32_t i = 0; i < n; ++i) {
    // The level of every factor is its sign times its basic factors'.
    for (uint32_t j = 0; j < cfg.numPrFac; ++j) {
      int32_t sign = f->isNegative(j) ? -1 : 1;
      for (uint32_t b = 0; b < f->numBasic(); ++b) {
        if ((f->getWord(j) >> b & 1) != 0) {
          sign *= cfg.getLevel(i, f->getBasic()[b]);
        }
      }
      check(cfg.getLevel(i, j) == sign);
    }
  }
}

void checkSignTable(const config& cfg) {
  const uint32_t n = cfg.getFraction() != nullptr
                         ? static_cast<uint32_t>(cfg.getFraction()->numRuns())
                         : static_cast<uint32_t>(std::exp2(cfg.numPrFac));
  check(cfg.getNumColumns() == n);
  std::set<std::string> names;
  for (uint32_t c = 0; c < n; ++c) {
    check(names.insert(cfg.getColumnName(c)).second);
    long sum = 0;
    for (uint32_t s = 0; s < n; ++s) {
      const int32_t sign = cfg.getSign(s, c);
      check(sign == 1 || sign == -1);
      sum += sign;
    }
    check(sum == (c == 0 ? static_cast<long>(n) : 0));
  }
  check(cfg.getColumnName(0) == cfg.respVar);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_util::scratchDir() + "/design.txt";
  fuzz_util::writeBytes(path, data, size);
  config cfg;
  try {
    cfg.parseConfigFile(path, size % 2 ? "" : "thr", "");
    cfg.completeMatrix();
  } catch (const DesignFailure& f) {
    check(!std::string(f.what()).empty());
    return 0;
  }
  checkSignTable(cfg);
  checkFraction(cfg);
  return 0;
}
