#include "runs/export.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "analysis/results.h"
#include "measurement/configuration.h"
#include "measurement/file_util.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "runs/commands.h"
#include "runs/study_file.h"
#include "runs/study_store.h"

const char kExportUsage[] =
    "varanto-runs export [-o file] study_file\n"
    "varanto-runs export [-o file] -r savefile...\n";

namespace {

// The output is written in pieces of about this size.
constexpr size_t kOutputChunk = size_t{1} << 20;
// A run data file is read in pieces of at least this size.
constexpr size_t kInputChunk = size_t{1} << 20;
// The statistics of a histogram, in the order of its rows.
const char* const kStatisticNames[] = {"mean", "median", "q95", "q99"};

[[noreturn]] void fail(const std::string& message) {
  throw CommandFailure{message};
}

// The table being written: rows are put together in a buffer, which goes to
// the descriptor whenever it holds a chunk.
class CsvSink {
 public:
  CsvSink(int descriptor, const std::string& outputName)
      : fd(descriptor), name(outputName), buffer(2 * kOutputChunk) {}

  // Room for `n` more bytes at the returned position; commit() what was
  // written there.
  char* room(size_t n) {
    if (used + n > buffer.size()) {
      if (used >= kOutputChunk) flush();
      if (used + n > buffer.size()) buffer.resize(used + n);
    }
    return buffer.data() + used;
  }
  void commit(const char* end) {
    used = static_cast<size_t>(end - buffer.data());
  }
  void append(const std::string& text) {
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    commit(at + text.size());
  }
  // Writes out what the buffer holds; a short write is a failure.
  void flush() {
    const int err = writeAll(fd, buffer.data(), used);
    if (err != 0) fail(name + ": cannot write: " + std::strerror(err));
    used = 0;
  }

 private:
  int fd;
  std::string name;
  std::vector<char> buffer;
  size_t used = 0;
};

// Writes `v` at `at` as the shortest text that reads back as the same
// double; returns the end. At most 24 bytes.
char* putNumber(char* at, double v) {
  if (std::isnan(v)) return std::copy_n("NaN", 3, at);
  if (std::isinf(v))
    return v > 0 ? std::copy_n("Inf", 3, at) : std::copy_n("-Inf", 4, at);
  return std::to_chars(at, at + 32, v).ptr;
}

char* putUnsigned(char* at, uint32_t v) {
  return std::to_chars(at, at + 16, v).ptr;
}

// The records of one saved run data file, one at a time, each whole in
// memory. The file is read in chunks; a record longer than what is buffered
// makes the buffer grow to hold it, never past the file's size.
class RecordSource {
 public:
  explicit RecordSource(const std::string& filePath)
      : path(filePath), fd(openForReading(filePath)), buffer(kInputChunk) {
    if (fd.get() < 0) fail(path + ": cannot open: " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      fileSize = static_cast<uint64_t>(st.st_size);
    }
  }

  // Makes the next record whole at getRecord(); false at the end of the
  // file. Throws CommandFailure at a damaged or cut record, naming its
  // offset, and when the file cannot be read.
  bool next();
  const char* getRecord() const { return buffer.data() + begin; }
  size_t getLength() const { return length; }

 private:
  // Makes the first `n` bytes from the record's start readable; false when
  // the file ends before.
  bool need(uint64_t n);
  [[noreturn]] void damaged(const std::string& why) const {
    fail(path + ": " + why + " at byte offset " + std::to_string(offset) +
         "; the rows of the records before it are written (varanto-runs "
         "repair " +
         path + " keeps the whole records)");
  }

  std::string path;
  Descriptor fd;
  uint64_t fileSize = std::numeric_limits<uint64_t>::max();
  std::vector<char> buffer;
  size_t begin = 0;  // the record's first byte
  size_t end = 0;    // one past the last byte read
  size_t length = 0;
  uint64_t offset = 0;  // of the record in the file
  bool atEof = false;
};

bool RecordSource::need(uint64_t n) {
  if (end - begin >= n) return true;
  if (offset + n > fileSize) return false;
  if (n > buffer.size() - begin) {
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    if (n > buffer.size()) buffer.resize(static_cast<size_t>(n) + kInputChunk);
  }
  while (end - begin < n && !atEof) {
    const ssize_t got =
        ::read(fd.get(), buffer.data() + end, buffer.size() - end);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(path + ": cannot read: " + std::strerror(errno));
    }
    if (got == 0) atEof = true;
    end += static_cast<size_t>(got);
  }
  return end - begin >= n;
}

bool RecordSource::next() {
  begin += length;
  offset += length;
  length = 0;
  // A file that ends within a run identifier ends cleanly, as the run
  // reader has it.
  if (!need(kRecordIdSize)) return false;
  uint64_t at = kRecordIdSize;
  const auto field = [&](uint64_t n) {
    if (!need(at + n)) damaged("a record cut short");
  };
  const auto u32 = [&](uint64_t from) { return getU32(getRecord() + from); };
  field(kCountSize);
  const uint32_t avg = u32(at);
  at += kCountSize;
  // An entry's head and name field; its sample count.
  const auto entryHead = [&]() {
    field(kEntryHeadSize);
    const uint32_t ndx = u32(at);
    const uint32_t len = u32(at + kU32Size);
    if (len > kMaxNameLength) damaged("a measure name too long");
    at += kEntryHeadSize + len;
    return ndx;
  };
  for (uint32_t e = 0; e < avg; ++e) {
    at += uint64_t{entryHead()} * kSampleSize;
    field(0);
  }
  field(kCountSize);
  const uint32_t dst = u32(at);
  at += kCountSize;
  for (uint32_t e = 0; e < dst; ++e) {
    const uint32_t ndx = entryHead();
    field(kShapeSize);
    const uint32_t bins = u32(at + 2 * kF64Size);
    at += kShapeSize;
    // At most 2^32 (4 + 2^32 8): no overflow.
    at += uint64_t{ndx} * (kU32Size + uint64_t{bins} * kValueSize);
    field(0);
  }
  length = static_cast<size_t>(at);
  return true;
}

// Writes the rows of one record, whose leading fields (up to the run's) are
// `lead`.
class RowWriter {
 public:
  explicit RowWriter(CsvSink& out) : sink(out) {}

  void record(const std::string& fields, const char* rec) {
    lead = fields;
    char digits[16];
    lead.append(digits, putUnsigned(digits, getU32(rec)));
    lead += ',';
    size_t at = kRecordIdSize;
    const uint32_t avg = getU32(rec + at);
    at += kCountSize;
    for (uint32_t e = 0; e < avg; ++e) {
      const uint32_t ndx = entryHead(rec, at);
      for (uint32_t j = 0; j < ndx; ++j, at += kSampleSize) {
        row(getU32(rec + at), "sample", getF64(rec + at + kU32Size));
      }
    }
    const uint32_t dst = getU32(rec + at);
    at += kCountSize;
    for (uint32_t e = 0; e < dst; ++e) {
      const uint32_t ndx = entryHead(rec, at);
      const double binSize = getF64(rec + at);
      const double distLower = getF64(rec + at + kF64Size);
      const uint32_t bins = getU32(rec + at + 2 * kF64Size);
      at += kShapeSize;
      mass.resize(bins);
      for (uint32_t j = 0; j < ndx; ++j) {
        const uint32_t mid = getU32(rec + at);
        at += kU32Size;
        std::memcpy(mass.data(), rec + at, size_t{bins} * kValueSize);
        at += size_t{bins} * kValueSize;
        const HistogramStatistics s =
            deriveHistogramStatistics(binSize, distLower, mass.data(), bins);
        const double values[] = {s.mean, s.median, s.percentile95,
                                 s.percentile99};
        for (int k = 0; k < 4; ++k) row(mid, kStatisticNames[k], values[k]);
      }
    }
  }

 private:
  // Reads the head and name field of the entry at `at` of `rec`, passes
  // over them and makes the leading fields of the entry's rows: the
  // record's, then the measure's name. Returns the entry's sample count.
  uint32_t entryHead(const char* rec, size_t& at) {
    const uint32_t ndx = getU32(rec + at);
    const uint32_t len = getU32(rec + at + kU32Size);
    at += kEntryHeadSize;
    entry = lead;
    entry += csvField(std::string(rec + at, strnlen(rec + at, len)));
    entry += ',';
    at += len;
    return ndx;
  }

  void row(uint32_t instance, const char* statistic, double value) {
    const size_t statLength = std::strlen(statistic);
    char* at = sink.room(entry.size() + statLength + 48);
    at = std::copy_n(entry.data(), entry.size(), at);
    at = putUnsigned(at, instance);
    *at++ = ',';
    at = std::copy_n(statistic, statLength, at);
    *at++ = ',';
    at = putNumber(at, value);
    *at++ = '\n';
    sink.commit(at);
  }

  CsvSink& sink;
  std::string lead;
  std::string entry;
  std::vector<double> mass;
};

// The sources of the experiments of a study, in index order, and the
// factors' columns of the header.
std::vector<ExportSource> studySources(const std::string& studyPath,
                                       std::string& factorColumns) {
  const StudyFile study = readStudyFile(studyPath);
  const std::string dir = study.resolve(study.directory);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    fail(dir + ": cannot open the study directory: " + std::strerror(errno));
  }
  // Runs of another study (other factors, values or command) must not be
  // labelled with this one's values.
  Configuration conf;
  try {
    conf.parse(study.resolve(study.measures));
  } catch (const Configuration& c) {
    fail(c.getFailure().empty() ? study.resolve(study.measures) +
                                      ": cannot read the measure "
                                      "configuration"
                                : c.getFailure());
  }
  std::string why;
  if (::stat((dir + "/study.key").c_str(), &st) == 0 &&
      StudyStore::keyDiffers(dir, StudyStore::keyOf(study, conf), why)) {
    fail(dir + ": made by a different study file (" + why + ")");
  }
  for (const StudyFactor& f : study.factors) {
    factorColumns += csvField(f.name) + "," + csvField(f.name + "_level") + ",";
  }
  std::vector<ExportSource> sources;
  const size_t k = study.factors.size();
  for (const uint64_t levels : study.experimentLevels()) {
    ExportSource s;
    const std::string name = experimentFileName(study, levels);
    s.path = dir + "/" + name;
    s.fields = csvField(name) + ",";
    for (size_t f = 0; f < k; ++f) {
      const bool high = ((levels >> f) & 1) != 0;
      const StudyFactor& fac = study.factors[f];
      s.fields += csvField(high ? fac.high : fac.low) + (high ? ",1," : ",-1,");
    }
    sources.push_back(std::move(s));
  }
  return sources;
}

void usage(FILE* to) {
  std::fputs("usage:\n", to);
  std::fputs(kExportUsage, to);
  std::fputs(
      "-o file     write the table to 'file' (default: standard output)\n"
      "-r          the operands are saved run data files\n",
      to);
}

}  // namespace

void exportRuns(const std::string& header,
                const std::vector<ExportSource>& sources, int fd,
                const std::string& output) {
  CsvSink sink(fd, output);
  sink.append(header);
  RowWriter rows(sink);
  std::unordered_set<uint32_t> seen;
  for (const ExportSource& s : sources) {
    struct stat st;
    if (::stat(s.path.c_str(), &st) != 0 && errno == ENOENT) {
      std::fprintf(stderr, "varanto-runs: warning: %s: no such file: no runs\n",
                   s.path.c_str());
      continue;
    }
    seen.clear();
    try {
      RecordSource records(s.path);
      while (records.next()) {
        // A run read before is passed over, as the run reader does.
        if (!seen.insert(getU32(records.getRecord())).second) continue;
        rows.record(s.fields, records.getRecord());
      }
    } catch (const CommandFailure&) {
      // The rows of the whole records before the failure go out first.
      sink.flush();
      throw;
    }
  }
  sink.flush();
}

int exportCommand(int argc, char** argv) {
  std::string outFile;
  bool runFiles = false;
  int c;
  while ((c = getopt(argc, argv, "ho:r")) != -1) {
    switch (c) {
      case 'h':
        usage(stdout);
        return kExitSuccess;
      case 'o':
        if (*optarg == '\0') {
          std::fputs("varanto-runs: export: -o needs a file name\n", stderr);
          return kExitUsageError;
        }
        outFile = optarg;
        break;
      case 'r':
        runFiles = true;
        break;
      default:
        usage(stderr);
        return kExitUsageError;
    }
  }
  const int operands = argc - optind;
  if (operands < 1 || (!runFiles && operands != 1)) {
    usage(stderr);
    return kExitUsageError;
  }

  std::string factorColumns;
  std::vector<ExportSource> sources;
  if (runFiles) {
    for (int i = optind; i < argc; ++i) {
      sources.push_back({argv[i], csvField(argv[i]) + ","});
    }
  } else {
    try {
      sources = studySources(argv[optind], factorColumns);
    } catch (const StudyFileError& e) {
      fail(e.what());
    } catch (const StudyError& e) {
      fail(e.what());
    }
  }
  const std::string header =
      "experiment," + factorColumns + "run,measure,instance,statistic,value\n";

  if (outFile.empty() || outFile == "-") {
    exportRuns(header, sources, STDOUT_FILENO, "standard output");
    return kExitSuccess;
  }
  // A regular FILE is replaced only once the table is whole; a device or a
  // pipe is written as the rows come.
  OutputFile out(outFile);
  if (out.get() < 0) {
    fail(outFile + ": cannot create: " + std::strerror(out.getError()));
  }
  exportRuns(header, sources, out.get(), outFile);
  const int err = out.commit();
  if (err != 0) fail(outFile + ": cannot write: " + std::strerror(err));
  return kExitSuccess;
}
