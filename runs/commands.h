#ifndef VARANTO_RUNS_COMMANDS_H_
#define VARANTO_RUNS_COMMANDS_H_

// varanto-runs: the run collection and the replication control of the
// measurement library from the command line, as a library of its commands.
//
//   collect  runs a collection for a measure configuration file
//   check    whether the runs saved so far are precise enough
//   list     the listing of a measure configuration file
//   report   the listing and the measure report files of a saved run data file
//   repair   repairs a damaged saved run data file
//   study    runs a whole study (runs/study.h)
//   status   what a study has saved so far
//   analyse  the analysis of what a study has saved
//   export   the saved runs as one CSV table (runs/export.h)
//
// Exit status: 0 success (for check: precise enough), 1 failure, 2 usage
// error, 3 for check: not precise enough yet, and for study: stopped at
// maxruns with its stopping rule not met.

#include <string>

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsageError = 2;
constexpr int kExitNotPrecise = 3;

// The whole program but the set-up of the process: runs the command that
// argv[1] names with the arguments after it, and reports a failure on
// standard error ("varanto-runs: " and the cause). Returns the exit status.
// Output goes to standard output, progress and diagnostics to standard
// error.
int runVarantoRuns(int argc, char** argv);

// One command each: argv[0] is the program's name, the command's options and
// operands follow. They return the exit status, or throw CommandFailure (or
// a failure of the measurement library) for runVarantoRuns to report.
int collectCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int listCommand(int argc, char** argv);
int reportCommand(int argc, char** argv);
int repairCommand(int argc, char** argv);

// A failure that ends a command with status 1; runVarantoRuns prints
// "varanto-runs: " and the message.
struct CommandFailure {
  std::string message;
};

#endif  // VARANTO_RUNS_COMMANDS_H_
