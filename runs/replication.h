#ifndef VARANTO_RUNS_REPLICATION_H_
#define VARANTO_RUNS_REPLICATION_H_

#include <string>
#include <vector>

// One replication of a study as an executor runs it: the argument vector
// (run without a shell, argv[0] looked up on the PATH), the folder it runs
// in and the files that receive its standard output and standard error
// (created or emptied by the executor), and how long it may run: once
// `timeout` seconds (when above 0) have passed since it started, the
// executor ends it with its whole process group.
struct Replication {
  std::vector<std::string> argv;
  std::string workDir;
  std::string stdoutPath;
  std::string stderrPath;
  double timeout = 0.0;
};

// How a replication ended.
struct ReplicationOutcome {
  enum class Kind {
    kExited,      // status: its exit status
    kSignalled,   // status: the signal that ended it
    kKilled,      // ended by the cluster (time limit, node failure,
                  // cancellation); detail names the state
    kNotStarted,  // could not be started; detail says why
    kTimedOut,    // ran longer than its timeout and was ended
  };
  Kind kind = Kind::kNotStarted;
  int status = 0;
  std::string detail;
};

#endif  // VARANTO_RUNS_REPLICATION_H_
