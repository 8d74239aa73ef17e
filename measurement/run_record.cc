/*
 * Encodes one run record in memory. Averaged and distribution entries gather in two strings, each
 * with its own count, so the add calls may come in any order; appendTo then writes the run
 * identifier and puts each count before its entries. Output resets nothing, so a writer can be
 * read out repeatedly and extended in between.
 */
#include "measurement/run_record.h"

#include <algorithm>

RunRecordWriter& RunRecordWriter::addAvg(const std::string& name,
                                         const Samples& samples) {
  std::string field = name;
  field.push_back('\0');
  return addAvgRawName(field, samples);
}

// Two samples under the name "delay" make a 6-byte field and an entry of 4 + 4 + 6 + 2 * 12 = 38
// bytes.
RunRecordWriter& RunRecordWriter::addAvgRawName(const std::string& field,
                                                const Samples& samples) {
  putU32(avgEntries, static_cast<uint32_t>(samples.size()));
  putU32(avgEntries, static_cast<uint32_t>(field.size()));
  avgEntries += field;
  for (const auto& [mid, x] : samples) {
    putU32(avgEntries, mid);
    putF64(avgEntries, x);
  }
  ++avgCount;
  return *this;
}

RunRecordWriter& RunRecordWriter::addDst(const std::string& name,
                                         double binSize, double distLower,
                                         const Histograms& histograms,
                                         uint32_t bins) {
  std::string field = name;
  field.push_back('\0');
  return addDstRawName(field, binSize, distLower, histograms, bins);
}

RunRecordWriter& RunRecordWriter::addDstRawName(const std::string& field,
                                                double binSize,
                                                double distLower,
                                                const Histograms& histograms,
                                                uint32_t bins) {
  // Histograms of 3 and 1 values give 3 bins; with no histograms the count stays 0.
  if (bins == 0) {
    for (const auto& h : histograms)
      bins = std::max(bins, static_cast<uint32_t>(h.second.size()));
  }
  putU32(dstEntries, static_cast<uint32_t>(histograms.size()));
  putU32(dstEntries, static_cast<uint32_t>(field.size()));
  dstEntries += field;
  putF64(dstEntries, binSize);
  putF64(dstEntries, distLower);
  putU32(dstEntries, bins);
  for (const auto& [mid, values] : histograms) {
    putU32(dstEntries, mid);
    // The layout states the bin count once per entry, so each instance must fill exactly that
    // many: a shorter histogram is padded with 0.0, a longer one cut.
    for (uint32_t k = 0; k < bins; ++k)
      putF64(dstEntries, k < values.size() ? values[k] : 0.0);
  }
  ++dstCount;
  return *this;
}

void RunRecordWriter::appendTo(std::string& out) const {
  putU32(out, runId);
  putU32(out, avgCount);
  out += avgEntries;
  putU32(out, dstCount);
  out += dstEntries;
}

std::string RunRecordWriter::bytes() const {
  std::string out;
  appendTo(out);
  return out;
}
