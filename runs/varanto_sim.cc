// varanto-sim: a stand-in simulation program for the run collection of
// varanto-runs, and a worked example of the simulation side of it.
//
// It reads the command file word by word (unsigned 32-bit little-endian): the
// number N of runs held, their N run identifiers, then command words. For
// every 1 it delivers one run record, with a run identifier not among those
// held and random samples, through the incoming run file; at the word 0 it
// ends.
//
// Named pipes: the command file is read as the controller writes it, and
// each delivery opens the incoming run file for writing, which waits until
// the controller opens it for reading, writes one record and closes it.
// Ordinary files: the program waits for the command file to appear and reads
// words as they are appended; each delivery writes the record to a
// temporary file beside the incoming run file and renames it over that file,
// so that the controller never sees part of a record.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "measurement/run_record.h"

namespace {

const char kName[] = "varanto-sim";

void printUsage() {
  std::fputs(
      "usage: varanto-sim [options] command_file incoming_file\n"
      "-a name     deliver the averaged measure 'name' (default = delay)\n"
      "-d name     deliver the distribution measure 'name'\n"
      "-n count    instances 0 to count-1 of every measure (default = 1)\n"
      "-m mean     mean of the samples (default = 10)\n"
      "-s spread   standard deviation of the samples (default = 1)\n"
      "-b bins     bins of every histogram (default = 10)\n"
      "-r seed     seed of the random numbers (default = 1)\n"
      "-t file     copy every byte read from the command file to 'file'\n"
      "-l file     copy every run record delivered to 'file'\n",
      stdout);
}

// What the program was asked to simulate.
struct Settings {
  std::vector<std::string> averaged;
  std::vector<std::string> distributions;
  uint32_t instances = 1;
  double mean = 10.0;
  double spread = 1.0;
  uint32_t bins = 10;
  uint32_t seed = 1;
  std::string transcriptFile;
  std::string logFile;
  std::string commandFile;
  std::string incomingFile;
};

// Reports a failure about `file` and ends the program with status 1.
[[noreturn]] void die(const std::string& file, const std::string& cause) {
  std::fprintf(stderr, "%s: %s: %s\n", kName, file.c_str(), cause.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string& file, const char* what) {
  die(file, std::string(what) + ": " + std::strerror(errno));
}

bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool isPipe(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void waitBriefly() {
  const struct timespec ms = {0, 1000000};
  nanosleep(&ms, nullptr);
}

// A file emptied at the start that receives a copy of some bytes; inactive
// when no path was given.
class CopyFile {
 public:
  explicit CopyFile(const std::string& p) : path(p) {
    if (path.empty()) return;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) dieErrno(path, "cannot open for writing");
  }
  void add(const std::string& bytes) {
    if (fd >= 0 && !writeAll(fd, bytes)) dieErrno(path, "cannot write");
  }
  void close() {
    if (fd >= 0 && ::close(fd) != 0) dieErrno(path, "cannot write");
    fd = -1;
  }

 private:
  std::string path;
  int fd = -1;
};

// Reads the command file one word at a time. A named pipe is read as it is
// written; an ordinary file is waited for and then read as it grows.
class CommandReader {
 public:
  CommandReader(const std::string& p, CopyFile& t)
      : path(p), transcript(t), pipe(isPipe(p)) {
    for (;;) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) break;
      if (pipe || errno != ENOENT) dieErrno(path, "cannot open");
      waitBriefly();
    }
  }

  uint32_t next() {
    char word[4];
    size_t have = 0;
    while (have < sizeof word) {
      const ssize_t n = ::read(fd, word + have, sizeof word - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) dieErrno(path, "cannot read");
      if (n == 0) {
        if (pipe) die(path, "the command file ended before the word 0");
        waitBriefly();
        continue;
      }
      transcript.add(std::string(word + have, static_cast<size_t>(n)));
      have += static_cast<size_t>(n);
    }
    return getU32(word);
  }

 private:
  std::string path;
  CopyFile& transcript;
  bool pipe;
  int fd = -1;
};

// Makes the run records: fresh run identifiers and random samples.
class Simulation {
 public:
  explicit Simulation(const Settings& s) : settings(s), random(s.seed) {}

  void hold(uint32_t run) { held.insert(run); }

  std::string nextRun() {
    uint32_t run = held.empty() ? 1 : *held.rbegin() + 1;
    while (held.count(run) != 0) ++run;
    held.insert(run);

    RunRecordWriter record(run);
    std::normal_distribution<double> sample(settings.mean, settings.spread);
    for (const std::string& name : settings.averaged) {
      RunRecordWriter::Samples samples;
      for (uint32_t i = 0; i < settings.instances; ++i)
        samples.push_back({i, sample(random)});
      record.addAvg(name, samples);
    }
    // Every histogram holds the shares of 100 draws in bins covering three
    // spreads on each side of the mean; draws outside fall in the end bins.
    const double width = settings.spread > 0 ? settings.spread : 1.0;
    const double lower = settings.mean - 3.0 * width;
    const double binSize = 6.0 * width / settings.bins;
    for (const std::string& name : settings.distributions) {
      RunRecordWriter::Histograms histograms;
      for (uint32_t i = 0; i < settings.instances; ++i) {
        std::vector<double> shares(settings.bins, 0.0);
        for (int k = 0; k < 100; ++k) {
          const double bin = std::floor((sample(random) - lower) / binSize);
          const double last = settings.bins - 1;
          shares[static_cast<size_t>(std::clamp(bin, 0.0, last))] += 0.01;
        }
        histograms.push_back({i, shares});
      }
      record.addDst(name, binSize, lower, histograms, settings.bins);
    }
    return record.bytes();
  }

 private:
  const Settings& settings;
  std::mt19937 random;
  std::set<uint32_t> held;
};

// Delivers one run record through the incoming run file.
void deliver(const std::string& path, const std::string& record) {
  if (isPipe(path)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) dieErrno(path, "cannot open for writing");
    if (!writeAll(fd, record)) dieErrno(path, "cannot write");
    if (::close(fd) != 0) dieErrno(path, "cannot write");
    return;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) dieErrno(temp, "cannot create");
  if (!writeAll(fd, record) || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    dieErrno(temp, "cannot write");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    dieErrno(path, "cannot replace");
  }
}

// Reads an unsigned number option; ends with status 2 when it is not one.
uint32_t unsignedOption(char option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v > UINT32_MAX ||
      text[0] == '-') {
    std::fprintf(stderr, "%s: -%c: not an unsigned number: %s\n", kName, option,
                 text);
    std::exit(2);
  }
  return static_cast<uint32_t>(v);
}

double realOption(char option, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !std::isfinite(v)) {
    std::fprintf(stderr, "%s: -%c: not a number: %s\n", kName, option, text);
    std::exit(2);
  }
  return v;
}

// Reads the options and operands into `s`; returns an exit status, or -1
// when the program should go on.
int readOptions(int argc, char** argv, Settings& s) {
  int c;
  while ((c = getopt(argc, argv, "ha:d:n:m:s:b:r:t:l:")) != -1) {
    switch (c) {
      case 'h':
        printUsage();
        return 0;
      case 'a':
        s.averaged.push_back(optarg);
        break;
      case 'd':
        s.distributions.push_back(optarg);
        break;
      case 'n':
        s.instances = unsignedOption('n', optarg);
        break;
      case 'm':
        s.mean = realOption('m', optarg);
        break;
      case 's':
        s.spread = realOption('s', optarg);
        break;
      case 'b':
        s.bins = unsignedOption('b', optarg);
        if (s.bins == 0) {
          std::fprintf(stderr, "%s: -b: at least one bin\n", kName);
          return 2;
        }
        break;
      case 'r':
        s.seed = unsignedOption('r', optarg);
        break;
      case 't':
        s.transcriptFile = optarg;
        break;
      case 'l':
        s.logFile = optarg;
        break;
      default:
        printUsage();
        return 2;
    }
  }
  if (argc - optind != 2) {
    printUsage();
    return 2;
  }
  s.commandFile = argv[optind];
  s.incomingFile = argv[optind + 1];
  if (s.averaged.empty() && s.distributions.empty())
    s.averaged.push_back("delay");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const int status = readOptions(argc, argv, settings);
  if (status >= 0) return status;
  // A controller that went away is reported as a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  CopyFile transcript(settings.transcriptFile);
  CopyFile log(settings.logFile);
  Simulation simulation(settings);
  CommandReader command(settings.commandFile, transcript);

  const uint32_t held = command.next();
  for (uint32_t i = 0; i < held; ++i) simulation.hold(command.next());
  for (;;) {
    const uint32_t word = command.next();
    if (word == 0) break;
    if (word != 1)
      die(settings.commandFile, "unknown command word " + std::to_string(word));
    const std::string record = simulation.nextRun();
    log.add(record);
    deliver(settings.incomingFile, record);
  }
  transcript.close();
  log.close();
  return 0;
}
