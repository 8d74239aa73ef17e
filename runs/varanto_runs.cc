// varanto-runs: the run collection and the replication control of the
// measurement library from the command line.
//
//   collect  runs a collection for a measure configuration file
//   check    whether the runs saved so far are precise enough
//   list     the listing of a measure configuration file
//   report   the listing and the measure report files of a saved run data file
//   repair   repairs a damaged saved run data file
//
// Exit status: 0 success (for check: precise enough), 1 failure, 2 usage
// error, 3 for check: not precise enough yet.

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/memory_limit.h"
#include "runs/slurm_task.h"

namespace {

const char kName[] = "varanto-runs";
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;
constexpr int kNotPrecise = 3;

void printUsage() {
  std::fputs(
      "usage: varanto-runs:\n"
      "varanto-runs collect path_conf_file incoming_file command_file\n"
      "varanto-runs check path_conf_file\n"
      "varanto-runs list path_conf_file\n"
      "varanto-runs report [-c conf] [-p prefix] [-t text] [-a] savefile\n"
      "varanto-runs repair savefile\n"
      "-c conf     use confidence level 'conf' (default = 0.90)\n"
      "-p prefix   write the measure report files 'prefix'name'suffix'\n"
      "-t text     first field of the report file lines (default = savefile)\n"
      "-a          leave out the distribution measures\n",
      stdout);
}

// A failure that ends the command; its message is printed by main().
struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// The message for a failure of the measurement library about `file`: the
// failing object's own account when it has one.
std::string describe(const Object& o, const std::string& failure,
                     const std::string& file) {
  if (!failure.empty()) return failure;
  return file + ": exception raised by the instance #" +
         std::to_string(o.getId()) + " of class " + o.getName();
}

// Runs `call`; a failure of the measurement library while it works on `file`
// ends the command.
template <typename Call>
auto guarded(const std::string& file, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const Input& e) {
    fail(describe(e, e.getFailure(), file));
  } catch (const Configuration& e) {
    fail(describe(e, e.getFailure(), file));
  } catch (const Metrics& e) {
    fail(describe(e, e.getFailure(), file));
  } catch (const Object& e) {
    fail(describe(e, "", file));
  } catch (const std::bad_alloc&) {
    fail(file + ": out of memory");
  }
}

// "1 run", "2 runs".
std::string counted(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Ends the output on standard output; a write error there is a failure.
void finishOutput() {
  std::cout.flush();
  if (!std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout))
    fail("standard output: cannot write: " + std::string(std::strerror(errno)));
}

// Reads the options of a command that has none but -h, and its `operands`
// operands. Returns an exit status, or -1 to go on.
int readPlainOptions(int argc, char** argv, int operands) {
  int c;
  while ((c = getopt(argc, argv, "h")) != -1) {
    if (c == 'h') {
      printUsage();
      return kSuccess;
    }
    printUsage();
    return kUsageError;
  }
  if (argc - optind != operands) {
    printUsage();
    return kUsageError;
  }
  return -1;
}

void parseConfiguration(Configuration& conf, const std::string& path,
                        bool needSaveFile) {
  guarded(path, [&] { conf.parse(path); });
  if (needSaveFile && conf.getOutputFileName().empty())
    fail(path + ": no saved run data file: add a \"save\" entry");
}

int collect(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 3);
  if (status >= 0) return status;
  const std::string confFile = argv[optind];
  const std::string incoming = argv[optind + 1];
  const std::string command = argv[optind + 2];

  Configuration conf;
  parseConfiguration(conf, confFile, true);
  const std::string saved = conf.getOutputFileName();
  Metrics metrics;
  Input input(conf, metrics);

  bool warned = false;
  const auto warnOfCutTail = [&](const Input& in) {
    if (warned || in.getCutTailBytes() == 0) return;
    warned = true;
    std::fprintf(stderr,
                 "%s: warning: %s: %s after the last complete record cut "
                 "off; its former bytes are in %s.old\n",
                 kName, saved.c_str(),
                 counted(in.getCutTailBytes(), "stray byte").c_str(),
                 saved.c_str());
  };
  input.setRunObserver(
      [&](const Input& in, uint32_t run, bool isNew, bool enough) {
        warnOfCutTail(in);
        std::fprintf(stderr, "%s: run %u %s: %s held, min %u, max %u, %s\n",
                     kName, run, isNew ? "received" : "already held",
                     counted(in.getRunIdentifiers().size(), "run").c_str(),
                     conf.getMinReplics(), conf.getMaxReplics(),
                     enough ? "check passed" : "check failed");
      });
  guarded(saved, [&] {
    try {
      input.loadData(incoming, command);
    } catch (const Input& e) {
      warnOfCutTail(e);
      throw;
    }
  });
  warnOfCutTail(input);
  return kSuccess;
}

int check(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 1);
  if (status >= 0) return status;
  const std::string confFile = argv[optind];

  Configuration conf;
  parseConfiguration(conf, confFile, true);
  const std::string saved = conf.getOutputFileName();
  Metrics metrics;
  Input input(conf, metrics);
  const bool precise = guarded(saved, [&] { return input.checkSavedData(); });
  std::cout << saved << ": " << counted(input.getRunIdentifiers().size(), "run")
            << ": " << (precise ? "precise enough" : "not precise enough")
            << '\n';
  finishOutput();
  return precise ? kSuccess : kNotPrecise;
}

int list(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 1);
  if (status >= 0) return status;
  Configuration conf;
  parseConfiguration(conf, argv[optind], false);
  conf.dump(std::cout);
  finishOutput();
  return kSuccess;
}

// Reads every record of `path` into `input`, storing every sample.
void loadRuns(Input& input, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    fail(path + ": cannot open: " + std::strerror(EISDIR));
  std::ifstream is(path, std::ios::binary);
  if (!is.is_open()) fail(path + ": cannot open: " + std::strerror(errno));
  try {
    while (input.readSingleRun(is, nullptr, true, false, nullptr)) {
    }
  } catch (const Input& e) {
    fail(path + ": " +
         (e.getFailure().empty() ? "damaged record" : e.getFailure()) +
         "; the file is damaged: repair it first");
  } catch (const std::bad_alloc&) {
    fail(path + ": out of memory");
  }
  if (is.bad()) fail(path + ": cannot read");
}

// Reads a real option argument; a usage error when it is not a number.
bool realArgument(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return *text != '\0' && *end == '\0';
}

int report(int argc, char** argv) {
  double cl = 0.9;
  std::string prefix;
  bool writeFiles = false;
  std::string header;
  bool headerGiven = false;
  bool dist = true;
  int c;
  while ((c = getopt(argc, argv, "hc:p:t:a")) != -1) {
    switch (c) {
      case 'h':
        printUsage();
        return kSuccess;
      case 'c':
        if (!realArgument(optarg, cl)) {
          std::fprintf(stderr, "%s: -c: not a number: %s\n", kName, optarg);
          return kUsageError;
        }
        break;
      case 'p':
        prefix = optarg;
        writeFiles = true;
        break;
      case 't':
        header = optarg;
        headerGiven = true;
        break;
      case 'a':
        dist = false;
        break;
      default:
        printUsage();
        return kUsageError;
    }
  }
  if (argc - optind != 1) {
    printUsage();
    return kUsageError;
  }
  const std::string saved = argv[optind];
  if (!headerGiven) header = saved;

  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  loadRuns(input, saved);
  guarded(saved, [&] {
    metrics.dump(std::cout, cl, dist);
    finishOutput();
    if (writeFiles) metrics.dump(prefix, header, cl, dist);
  });
  return kSuccess;
}

int repair(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 1);
  if (status >= 0) return status;
  const std::string saved = argv[optind];

  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  const bool sound =
      guarded(saved, [&] { return input.recoverData(saved, true, nullptr); });
  const size_t runs = input.getRunIdentifiers().size();
  if (sound) {
    std::cout << saved << ": sound, " << counted(runs, "run")
              << ": nothing to repair\n";
  } else {
    std::cout << saved << ": repaired (" << input.getFailure()
              << "): " << counted(runs, "complete run")
              << " kept; the damaged file is in " << saved << ".old\n";
  }
  finishOutput();
  return kSuccess;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    printUsage();
    return kUsageError;
  }
  const std::string command = argv[1];
  // Each command reads its own options, after its name; the option parser's
  // own messages still name the program.
  argv[1] = argv[0];
  optind = 1;
  if (command == "collect") return collect(argc - 1, argv + 1);
  if (command == "check") return check(argc - 1, argv + 1);
  if (command == "list") return list(argc - 1, argv + 1);
  if (command == "report") return report(argc - 1, argv + 1);
  if (command == "repair") return repair(argc - 1, argv + 1);
  if (command == "slurm-task") return slurmTaskMain(argc - 1, argv + 1);
  if (command == "-h") {
    printUsage();
    return kSuccess;
  }
  std::fprintf(stderr, "%s: unknown command: %s\n", kName, command.c_str());
  printUsage();
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory that input asks for beyond what the machine has must fail as
  // std::bad_alloc, not be granted and then end the process by a kill.
  limitAddressSpace();
  // A simulation that went away is a write error on the command file, not a
  // signal that ends the collection without a message.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s: %s\n", kName, f.message.c_str());
  } catch (const Object& e) {
    std::fprintf(stderr,
                 "%s: exception raised by the instance #%u of class %s\n",
                 kName, e.getId(), e.getName().c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", kName);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kName, e.what());
  }
  return kFailure;
}
