#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "analysis/results.h"
#include "analysis/varanto.h"
#include "measurement/stat.h"

double t_student(double cl, int df) { return studentQuantile(cl, df); }

void config::compSquares(bool id_valid, unsigned id) {
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numPrFac));
  double ssy = 0;
  double errTot = 0;
  double sumSquares = 0;
  uint32_t many = 0;
  int64_t firstEmpty = -1;
  // Each sample count met, with the first experiment that has it.
  std::map<uint32_t, uint32_t> counts;
  for (uint32_t i = 0; i < numEffects; ++i) {
    Population& p = selectedPopulation(i, id_valid, id);
    bool valid = false;
    const double m = responseMean(p, valid);
    if (!valid && firstEmpty < 0) firstEmpty = i;
    many = p.getSize();
    for (uint32_t j = 0; j < many; ++j) {
      const double y = responseSample(p.getSample(valid, j));
      ssy += y * y;
      errTot += (y - m) * (y - m);
    }
    counts.emplace(many, i);
  }
  if (firstEmpty >= 0) {
    throw DesignFailure(experimentPath(static_cast<uint32_t>(firstEmpty)) +
                            ": the population of the response variable '" +
                            respVar + "' holds no sample",
                        EINVAL);
  }
  if (counts.size() > 1) {
    std::string list;
    for (const auto& [count, first] : counts) {
      list += (list.empty() ? "" : ", ") + std::to_string(count) + " in " +
              experimentPath(first);
    }
    fprintf(stderr,
            "varanto: warning: the experiments hold different numbers of "
            "samples of '%s' (%s); r = %u, the count of the last experiment\n",
            respVar.c_str(), list.c_str(), many);
  }

  const int64_t r = many;
  const double weight = static_cast<double>(int64_t{numEffects} * r);
  squares.clear();
  for (const auto& [name, q] : risp) {
    squares[name] = weight * (q * q);
    if (name != respVar) sumSquares += squares[name];
  }
  sst = ssy - squares[respVar];
  sse = sst - sumSquares;
  // A difference lost in rounding is replaced by the errors summed directly;
  // NaN is kept, so that it shows in the report.
  if (sse <= 0) sse = errTot;
  runs = static_cast<int32_t>(r);
}

void config::printOutput(double cl) {
  const int64_t numEffects = static_cast<int64_t>(std::exp2(numPrFac));
  const int64_t r = runs;
  const int64_t df = numEffects * (r - 1);
  // The standard deviations are single precision, as the report has always
  // printed them: the quotient is rounded to float before its float root.
  const float se = sqrtf(static_cast<float>(sse / static_cast<double>(df)));
  const double sq = se / sqrtf(static_cast<float>(numEffects * r));
  const double t =
      exactQuantile
          ? exactStudentQuantile(cl, static_cast<double>(df))
          : t_student(cl, df > INT_MAX ? INT_MAX : static_cast<int>(df));
  const double confInt = t * sq;

  printf("%s:%f[+-%f]\n", respVar.c_str(), risp[respVar], confInt);
  for (uint32_t pass = 1; pass <= numPrFac; ++pass) {
    for (const auto& [name, q] : risp) {
      if (name == respVar || columnOrder(name) != pass) continue;
      printf("%s:%f [+-%f],per=%f%%\n", name.c_str(), q, confInt,
             100 * squares[name] / sst);
    }
  }
  printf("errors per:%f%%\n", 100 * sse / sst);
}
