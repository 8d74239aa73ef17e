// gen_study: writes a synthetic 2^k r study (design file, one saved run data
// file per experiment, and the parameters for the benchmark script) into a
// new or empty directory.

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "bench/study.h"

namespace {

// Turns the command line into a StudyShape and writes the study it describes. The target directory
// is checked before any file is written; then the experiments go out one after another through one
// shared buffer, and study.params comes last because it holds the byte total summed over them. An
// error ends the program on the spot, with status 2 for a bad command line and 1 for a file system
// failure. Files written up to then stay, so a rerun into the same directory is refused as not
// empty.
constexpr size_t kWriteChunk = size_t{8} << 20;

[[noreturn]] void fail(const std::string& what, int err) {
  std::fprintf(stderr, "gen_study: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: gen_study [options] DIR\n"
      "Writes a 2^k r study into DIR (created when missing, else empty):\n"
      "design.txt, study.params and one .sav file per experiment.\n"
      "  -k K     primary factors (default 10, at most 20)\n"
      "  -r R     runs per experiment (default 100)\n"
      "  -a A     averaged measures per record (default 20, at least 1)\n"
      "  -i I     instances per averaged measure (default 4, at least 1)\n"
      "  -d D     distribution measures per record (default 2)\n"
      "  -j J     instances per distribution measure (default 4)\n"
      "  -b B     bins per histogram (default 50)\n"
      "  -s SEED  seed of the sample values (default 1)\n"
      "The defaults give the reference study (about 470 MB).\n",
      stderr);
  std::exit(2);
}

// Accepts a decimal number in [low, high], or exits with status 2. strtoull would wrap "-1" to
// 2^64 - 1, which is within the seed's range, hence the test for a leading minus; the tests of
// `end` reject an empty text and trailing characters, as in "10x".
uint64_t number(const char* text, uint64_t low, uint64_t high) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v < low ||
      v > high) {
    std::fprintf(stderr, "gen_study: bad number '%s' (%llu to %llu)\n", text,
                 static_cast<unsigned long long>(low),
                 static_cast<unsigned long long>(high));
    std::exit(2);
  }
  return v;
}

// Writes all of `data` to `fd` or ends the program naming `path`.
void writeAll(int fd, const std::string& path, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take only part of the data, so the loop advances by what was taken; after EINTR it
    // retries from the same place.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int openNew(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, errno);
  return fd;
}

void closeChecked(int fd, const std::string& path) {
  // Some file systems report a failed write only at close, so ignoring the result could pass a
  // truncated file as complete.
  if (::close(fd) != 0) fail(path, errno);
}

void writeFile(const std::string& path, const std::string& data) {
  int fd = openNew(path);
  writeAll(fd, path, data);
  closeChecked(fd, path);
}

// Writes experiment s in chunks of about kWriteChunk bytes; returns its size.
uint64_t writeExperiment(const StudyShape& shape, uint32_t s,
                         const std::string& path, std::string& buffer) {
  int fd = openNew(path);
  ExperimentRecords records(shape, s);
  uint64_t bytes = 0;
  bool more = true;
  while (more) {
    buffer.clear();
    // When the size test stops this loop, `more` is still true and the outer loop starts another
    // chunk; only a false from appendNext ends the file. A last pass that adds nothing writes zero
    // bytes.
    while (buffer.size() < kWriteChunk && (more = records.appendNext(buffer))) {
    }
    writeAll(fd, path, buffer);
    bytes += buffer.size();
  }
  closeChecked(fd, path);
  return bytes;
}

std::string paramsText(const StudyShape& shape, uint64_t bytes) {
  std::string t = "# study parameters, read by bench/run_bench\n";
  auto line = [&t](const char* key, uint64_t v) {
    t += std::string(key) + " " + std::to_string(v) + "\n";
  };
  line("k", shape.k);
  line("runs", shape.runs);
  line("avg_measures", shape.avgMeasures);
  line("avg_instances", shape.avgInstances);
  line("dst_measures", shape.dstMeasures);
  line("dst_instances", shape.dstInstances);
  line("bins", shape.bins);
  line("seed", shape.seed);
  line("experiments", shape.experiments());
  line("bytes", bytes);
  return t;
}

std::string prepareDirectory(const char* dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(dir, ec.value());
  // is_empty also returns false on an error, so `ec` must be looked at before blaming the
  // contents.
  if (!fs::is_empty(dir, ec)) {
    if (ec) fail(dir, ec.value());
    std::fprintf(stderr, "gen_study: %s: directory not empty\n", dir);
    std::exit(1);
  }
  // Normalizing keeps a trailing slash: "out/" under /tmp becomes "/tmp/out/", which the loop
  // below cuts to "/tmp/out", while "/" alone stays.
  std::string abs = fs::absolute(dir, ec).lexically_normal().string();
  if (ec) fail(dir, ec.value());
  // The test sees the absolute path, so a blank in a parent folder also rejects a plain relative
  // name.
  if (abs.find_first_of(" \t\n\v\f\r#") != std::string::npos) {
    std::fprintf(stderr,
                 "gen_study: %s: a design file cannot name this directory "
                 "(white space or '#')\n",
                 abs.c_str());
    std::exit(1);
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

struct CountOption {
  char letter;
  uint32_t StudyShape::*member;
  uint32_t low;
  uint32_t high;
};

// Each upper bound fits in 32 bits, which the narrowing cast in main relies on. A k of 20 already
// means 2^20 = 1048576 files.
constexpr CountOption kCountOptions[] = {
    {'k', &StudyShape::k, 0, 20},
    {'r', &StudyShape::runs, 1, 1u << 30},
    {'a', &StudyShape::avgMeasures, 1, 1000},
    {'i', &StudyShape::avgInstances, 1, 1u << 20},
    {'d', &StudyShape::dstMeasures, 0, 1000},
    {'j', &StudyShape::dstInstances, 0, 1u << 20},
    {'b', &StudyShape::bins, 0, 1u << 20},
};

}  // namespace

int main(int argc, char** argv) {
  StudyShape shape;
  int c;
  while ((c = getopt(argc, argv, "k:r:a:i:d:j:b:s:h")) != -1) {
    // The seed takes the full 64 bits, so it can't go through the table of uint32_t members.
    if (c == 's') {
      shape.seed = number(optarg, 0, UINT64_MAX);
      continue;
    }
    const CountOption* o =
        std::find_if(std::begin(kCountOptions), std::end(kCountOptions),
                     [c](const CountOption& x) { return x.letter == c; });
    // No table entry matches -h or the '?' that getopt returns for an unknown option, so both end
    // here with status 2.
    if (o == std::end(kCountOptions)) usage();
    shape.*(o->member) = static_cast<uint32_t>(number(optarg, o->low, o->high));
  }
  if (argc - optind != 1) usage();
  const std::string dir = prepareDirectory(argv[optind]);

  std::string buffer;
  // The size is tested before a record is appended, so a chunk can run past kWriteChunk by one
  // record; the extra room avoids a reallocation then.
  buffer.reserve(kWriteChunk + shape.recordBytes());
  uint64_t bytes = 0;
  for (uint32_t s = 0; s < shape.experiments(); ++s)
    bytes +=
        writeExperiment(shape, s, dir + "/" + saveFileName(shape, s), buffer);
  writeFile(dir + "/design.txt", designText(shape, dir));
  writeFile(dir + "/study.params", paramsText(shape, bytes));
  std::printf("gen_study: %u experiments, %llu bytes of run data in %s\n",
              shape.experiments(), static_cast<unsigned long long>(bytes),
              dir.c_str());
  return 0;
}
