/*
 * Parses the command line and runs one command of the program per call. runVarantoRuns calls
 * dispatch, which finds argv[1] in kCommands and hands the remaining arguments to that command's
 * function. The functions defined here read their options with getopt and, except for list, build
 * an Input from a Configuration and a Metrics to work on the saved run data. Failures travel as
 * exceptions: guarded turns those of the measurement library into CommandFailure, and
 * runVarantoRuns prints them and returns 1. getopt's globals optind and optarg are shared state,
 * so operands are read only after the option loop has ended.
 */
#include "runs/commands.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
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
#include "measurement/stat.h"
#include "runs/export.h"
#include "runs/help.h"
#include "runs/out_of_memory.h"
#include "runs/precision.h"
#include "runs/slurm_task.h"
#include "runs/design_command.h"
#include "runs/study.h"

namespace {

const char kName[] = "varanto-runs";

// The text is not made from kCommands, so a new command needs its line here as well as in the
// table. It goes to standard output on -h and on a usage error alike; the exit status tells the
// two apart.
void printUsage() {
  std::fputs(
      "usage: varanto-runs:\n"
      "varanto-runs collect [-t seconds] path_conf_file incoming_file "
      "command_file\n"
      "varanto-runs check path_conf_file\n"
      "varanto-runs list path_conf_file\n"
      "varanto-runs report [-c conf] [-p prefix] [-t text] [-a] savefile\n"
      "varanto-runs repair savefile\n",
      stdout);
  std::fputs(kStudyUsage, stdout);
  std::fputs(kExportUsage, stdout);
  std::fputs("varanto-runs design study_file [--json]\n", stdout);
  std::fputs(
      "-c conf     use confidence level 'conf' (default = 0.90)\n"
      "-p prefix   write the measure report files 'prefix'name'suffix'\n"
      "-t text     first field of the report file lines (default = savefile)\n"
      "-a          leave out the distribution measures\n"
      "-t seconds  collect: give up when no run arrives within 'seconds'\n",
      stdout);
}

// Throws instead of exiting, so the objects and streams of the command are destroyed on the way to
// runVarantoRuns, which prints the message.
[[noreturn]] void fail(const std::string& message) {
  throw CommandFailure{message};
}

// The message for a failure of the measurement library about `file`: the
// failing object's own account when it has one.
std::string describe(const Object& o, const std::string& failure,
                     const std::string& file) {
  if (!failure.empty()) return failure;
  return file + ": exception raised by the instance #" +
         std::to_string(o.getId()) + " of class " + o.getName();
}

// Runs `call`; a failure of the measurement library while it works on `file`
// ends the command, and so does memory running out (OutOfMemory).
template <typename Call>
auto guarded(const std::string& file, Call call) -> decltype(call()) {
  // The handlers are tried in order, so Object has to stay last: it would also catch the three
  // types above it, and their own failure text would be lost. A CommandFailure thrown inside
  // `call`, as finishOutput does, matches none of them and passes through unchanged.
  try {
    return onFile(file, call);
  } catch (const Input& e) {
    fail(describe(e, e.getFailure(), file));
  } catch (const Configuration& e) {
    fail(describe(e, e.getFailure(), file));
  } catch (const Metrics& e) {
    fail(describe(e, e.getFailure(), file));
  } catch (const Object& e) {
    fail(describe(e, "", file));
  }
}

// "1 run", "2 runs".
std::string counted(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Ends the output on standard output; a write error there is a failure.
void finishOutput() {
  // std::cout comes first because its text may go through the buffer of stdout, which fflush then
  // empties.
  std::cout.flush();
  // ferror keeps its state, so it also reports a printf that failed earlier, even when the last
  // flush had nothing left to write.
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
      return kExitSuccess;
    }
    printUsage();
    return kExitUsageError;
  }
  if (argc - optind != operands) {
    printUsage();
    return kExitUsageError;
  }
  // The exit statuses are 0 to 3, so callers return any status >= 0 and otherwise find their
  // operands from argv[optind] on.
  return -1;
}

void parseConfiguration(Configuration& conf, const std::string& path,
                        bool needSaveFile) {
  guarded(path, [&] { conf.parse(path); });
  // An empty name stands for a configuration without a save entry. collect and check need that
  // file; list only prints the configuration and passes false.
  if (needSaveFile && conf.getOutputFileName().empty())
    fail(path + ": no saved run data file: add a \"save\" entry");
}

// Reads the time-out of -t: a number of seconds above 0. Prints the usage
// error naming the option and the value and returns false otherwise.
bool timeoutArgument(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  // strtod stops at the first character it cannot use, so "5s" leaves end at the "s" and is
  // refused. An empty text leaves end at the terminator, which is why *text is tested as well.
  // !(value > 0.0) also refuses NaN, for which value <= 0.0 would be false. `value` is overwritten
  // even when the result is false.
  if (*text == '\0' || *end != '\0' || !(value > 0.0) || std::isinf(value)) {
    std::fprintf(stderr, "%s: -t: not a number of seconds above 0: %s\n",
                 kName, text);
    return false;
  }
  return true;
}

// Reads every record of `path` into `input`, storing every sample.
void loadRuns(Input& input, const std::string& path) {
  struct stat st;
  // Opening a directory for reading can succeed, with the error coming only at the first read, so
  // a directory is refused here with the message of a failed open.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    fail(path + ": cannot open: " + std::strerror(EISDIR));
  std::ifstream is(path, std::ios::binary);
  if (!is.is_open()) fail(path + ": cannot open: " + std::strerror(errno));
  try {
    onFile(path, [&] {
      // All the work is in the condition: each call takes one record, and the first false ends the
      // loop.
      while (input.readSingleRun(is, nullptr, true, false, nullptr)) {
      }
    });
  } catch (const Input& e) {
    // Input failures are caught here and not through guarded, so that the message can point to the
    // repair command.
    fail(path + ": " +
         (e.getFailure().empty() ? "damaged record" : e.getFailure()) +
         "; the file is damaged: repair it first");
  }
  // Tested after the loop, so that a read error is not taken for the end of the file.
  if (is.bad()) fail(path + ": cannot read");
}

// Reads the confidence level of -c: a number strictly between 0 and 1.
// Prints the usage error naming the option and the value and returns false
// otherwise; a level of 95 (a percentage) or 1 would print intervals that no
// level labels.
bool confidenceArgument(const char* text, double& value) {
  char* end = nullptr;
  const double number = std::strtod(text, &end);
  // This parse checks only the form, so that two mistakes get two messages: "95%" stops at the
  // percent sign and is no number, while "95" passes and is left to readConfidenceLevel, which
  // also fills `value`.
  if (*text == '\0' || *end != '\0' || std::isnan(number)) {
    std::fprintf(stderr, "%s: -c: not a number: %s\n", kName, text);
    return false;
  }
  if (!readConfidenceLevel(text, value)) {
    std::fprintf(stderr, "%s: -c: not a confidence level between 0 and 1: %s\n",
                 kName, text);
    return false;
  }
  return true;
}

}  // namespace

int collectCommand(int argc, char** argv) {
  // timeoutArgument refuses 0, so a 0 that reaches setDeliveryTimeout means that -t was not given.
  double timeout = 0;
  int c;
  while ((c = getopt(argc, argv, "ht:")) != -1) {
    if (c == 'h') {
      printUsage();
      return kExitSuccess;
    }
    if (c == 't') {
      if (!timeoutArgument(optarg, timeout)) return kExitUsageError;
      continue;
    }
    printUsage();
    return kExitUsageError;
  }
  if (argc - optind != 3) {
    printUsage();
    return kExitUsageError;
  }
  const std::string confFile = argv[optind];
  const std::string incoming = argv[optind + 1];
  const std::string command = argv[optind + 2];

  Configuration conf;
  parseConfiguration(conf, confFile, true);
  const std::string saved = conf.getOutputFileName();
  Metrics metrics;
  Input input(conf, metrics);
  input.setDeliveryTimeout(timeout);

  bool warned = false;
  // Called from the run observer, from the failure path and after the load, whichever comes first;
  // `warned` keeps it to one message. It takes the Input as a parameter because on failure the
  // object at hand is the caught one.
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
  // The observer holds references to locals of this function, so it may only be called while
  // collectCommand is running, as it is during loadData.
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
      // guarded turns the exception into a plain message, after which the count of cut bytes is
      // out of reach, so the warning comes first. The bare throw then passes the same Input on to
      // guarded.
      warnOfCutTail(e);
      throw;
    }
  });
  // Covers a load that succeeded without the observer having been called.
  warnOfCutTail(input);
  return kExitSuccess;
}

int checkCommand(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 1);
  if (status >= 0) return status;
  const std::string confFile = argv[optind];

  Configuration conf;
  parseConfiguration(conf, confFile, true);
  const std::string saved = conf.getOutputFileName();
  Metrics metrics;
  Input input(conf, metrics);
  const bool precise = guarded(saved, [&] { return input.checkSavedData(); });
  const size_t runs = input.getRunIdentifiers().size();
  std::cout << saved << ": " << counted(runs, "run") << ": "
            << (precise ? "precise enough" : "not precise enough") << '\n';
  // The widths the check compared with their thresholds (none before two
  // runs, when there is no width yet).
  if (runs >= 2) {
    for (const CheckedPopulation& c :
         guarded(saved, [&] { return input.checkedPopulations(); })) {
      std::cout << "  " << describeCheck(c, runs) << '\n';
    }
  }
  // Comes before the status is returned, so a result that could not be written ends with 1 and not
  // with 0 or 3.
  finishOutput();
  return precise ? kExitSuccess : kExitNotPrecise;
}

int listCommand(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 1);
  if (status >= 0) return status;
  Configuration conf;
  const std::string confFile = argv[optind];
  parseConfiguration(conf, confFile, false);
  guarded(confFile, [&] {
    conf.print(std::cout);
    finishOutput();
  });
  return kExitSuccess;
}

int reportCommand(int argc, char** argv) {
  double cl = 0.9;
  std::string prefix;
  bool writeFiles = false;
  std::string header;
  // A flag of its own, because -t "" is a valid request for an empty first field and must not fall
  // back to the file name. writeFiles does the same for an empty -p prefix.
  bool headerGiven = false;
  bool dist = true;
  int c;
  while ((c = getopt(argc, argv, "hc:p:t:a")) != -1) {
    switch (c) {
      case 'h':
        printUsage();
        return kExitSuccess;
      case 'c':
        if (!confidenceArgument(optarg, cl)) return kExitUsageError;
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
        return kExitUsageError;
    }
  }
  if (argc - optind != 1) {
    printUsage();
    return kExitUsageError;
  }
  const std::string saved = argv[optind];
  if (!headerGiven) header = saved;

  // No configuration file is parsed for a report: conf stays as constructed and is there to build
  // the Input. What metrics.dump prints rests on the records that loadRuns has read before.
  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  loadRuns(input, saved);
  guarded(saved, [&] {
    metrics.dump(std::cout, cl, dist);
    // The listing is finished before the report files are begun, so a write error on standard
    // output ends the command with no report file written.
    finishOutput();
    if (writeFiles) metrics.dump(prefix, header, cl, dist);
  });
  return kExitSuccess;
}

int repairCommand(int argc, char** argv) {
  const int status = readPlainOptions(argc, argv, 1);
  if (status >= 0) return status;
  const std::string saved = argv[optind];

  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  // True means that the file was whole. Otherwise getFailure says below what was wrong with it,
  // and the runs counted are those kept. Both outcomes end with status 0; only a repair that fails
  // throws.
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
  return kExitSuccess;
}

namespace {

// The commands by name. A new command is one more line.
struct Command {
  // A name and its function, which gets the program's name as argv[0] and its own options and
  // operands after it.
  const char* name;
  int (*run)(int argc, char** argv);
};
// Searched from the top for an exact match, so names must be unique: a second entry of the same
// name would not be reached.
const Command kCommands[] = {
    {"collect", collectCommand},
    {"check", checkCommand},
    {"list", listCommand},
    {"report", reportCommand},
    {"repair", repairCommand},
    {"study", studyCommand},
    {"status", statusCommand},
    {"analyse", analyseCommand},
    {"export", exportCommand},
    {"design", designCommand},
    // Hidden: starts one replication of a Slurm job array on its node.
    {"slurm-task", slurmTaskMain},
};

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    printUsage();
    return kExitUsageError;
  }
  const std::string command = argv[1];
  if (command == "-h") {
    printUsage();
    return kExitSuccess;
  }
  if (command == "--help") {
    printFullHelp();
    finishOutput();
    return kExitSuccess;
  }
  if (command == "--version") {
    std::printf("varanto-runs %s\n", kVarantoVersion);
    finishOutput();
    return kExitSuccess;
  }
  for (const Command& c : kCommands) {
    if (command != c.name) continue;
    // --help or --version among the command's options (before a "--").
    for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      // The scan runs before the command's own parser, so "check --version" prints the version
      // although check needs an operand. After "--" the same word is left to the command.
      const std::string a = argv[i];
      if (a == "--version") {
        std::printf("varanto-runs %s\n", kVarantoVersion);
        finishOutput();
        return kExitSuccess;
      }
      // When printCommandHelp returns false, the scan goes on and the command's own parser meets
      // --help.
      if (a == "--help" && printCommandHelp(command)) {
        finishOutput();
        return kExitSuccess;
      }
    }
    // Each command reads its own options, after its name; the option
    // parser's own messages still name the program. 0 starts the parser
    // afresh, whatever an earlier call in this process left behind.
    argv[1] = argv[0];
    optind = 0;
    // For "varanto-runs check a.conf", argc is 3 here; checkCommand gets argc 2 with argv holding
    // "varanto-runs" and "a.conf". `command` is a copy, so overwriting argv[1] does not change it.
    return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "%s: unknown command: %s\n", kName, command.c_str());
  printUsage();
  return kExitUsageError;
}

}  // namespace

// The one place where failures become text and a status. CommandFailure does not derive from
// std::exception and needs its own handler; bad_alloc does, so it has to stand before the general
// one to get its plain message. Each handler falls through to the single return of kExitFailure at
// the end.
int runVarantoRuns(int argc, char** argv) {
  try {
    return dispatch(argc, argv);
  } catch (const CommandFailure& f) {
    std::fprintf(stderr, "%s: %s\n", kName, f.message.c_str());
  } catch (const OutOfMemory& f) {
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
  return kExitFailure;
}
