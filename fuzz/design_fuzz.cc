// Parses arbitrary text as a design file and completes its sign table. A
// design that is accepted must give a full, balanced table: 2^k rows of 2^k
// columns of signs +1 or -1, the identity column all +1 and every other
// column summing to 0 (each combination of levels appears exactly once).
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "analysis/varanto.h"
#include "fuzz/fuzz_util.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkSignTable(const config& cfg) {
  const size_t n = static_cast<size_t>(std::exp2(cfg.numPrFac));
  std::map<std::string, long> sums;
  for (size_t s = 0; s < n; ++s) {
    const std::map<std::string, int32_t>& row = cfg.save[s].valPrFa;
    check(row.size() == n);
    check(row.count(cfg.respVar) == 1 && row.at(cfg.respVar) == 1);
    for (const auto& [column, sign] : row) {
      check(sign == 1 || sign == -1);
      sums[column] += sign;
    }
  }
  for (const auto& [column, sum] : sums) {
    check(sum == (column == cfg.respVar ? static_cast<long>(n) : 0));
  }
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
  return 0;
}
