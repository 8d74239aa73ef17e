#include "runs/precision.h"

#include <cmath>
#include <cstdio>

std::string shortNumber(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

std::string checkedEntry(const CheckedPopulation& c) {
  std::string entry = (c.statistic == nullptr ? "s " : "d ") + c.measure +
                      " " + std::to_string(c.instance);
  if (c.statistic != nullptr) entry += std::string(" ") + c.statistic;
  if (c.bin >= 0) entry += " bin " + std::to_string(c.bin);
  return entry;
}

double projectedRuns(double width, double threshold, uint64_t runs) {
  if (!(threshold > 0) || !std::isfinite(width)) return 0;
  const double ratio = width / threshold;
  return std::ceil(static_cast<double>(runs) * ratio * ratio);
}

std::string runsText(double runs) {
  char text[48];
  std::snprintf(text, sizeof text, runs < 1e15 ? "%.0f" : "%.3g", runs);
  return text;
}

std::string projectionText(double projected) {
  if (!(projected > 0)) return "no number of runs meets it";
  return "about " + runsText(projected) + " runs would meet it";
}

std::string describeCheck(const CheckedPopulation& c, uint64_t runs) {
  const std::string head = checkedEntry(c) + ": ";
  if (c.samples < 2) {
    return head + std::to_string(c.samples) +
           (c.samples == 1 ? " sample" : " samples") + ", no width: passes";
  }
  if (!(c.mean > 0)) {
    return head + "mean " + shortNumber(c.mean) +
           " not above 0: passes whatever its width";
  }
  const std::string width = "relative width " + shortNumber(c.width) +
                            (c.passes ? " <= " : " > ") +
                            shortNumber(c.threshold) + " at level " +
                            shortNumber(c.level);
  if (c.passes) return head + width + ": passes";
  return head + width + ": " +
         projectionText(projectedRuns(c.width, c.threshold, runs));
}
