#ifndef VARANTO_RUNS_REPLICATION_H_
#define VARANTO_RUNS_REPLICATION_H_

#include <string>
#include <vector>

// One replication of a study as an executor runs it: the argument vector
// (run without a shell, argv[0] looked up on the PATH), the folder it runs
// in and the files that receive its standard output and standard error
// (created or emptied by the executor).
struct Replication {
  std::vector<std::string> argv;
  std::string workDir;
  std::string stdoutPath;
  std::string stderrPath;
};

// How a replication ended.
struct ReplicationOutcome {
  enum class Kind {
    kExited,      // status: its exit status
    kSignalled,   // status: the signal that ended it
    kKilled,      // ended by the cluster (time limit, node failure,
                  // cancellation); detail names the state
    kNotStarted,  // could not be started; detail says why
  };
  Kind kind = Kind::kNotStarted;
  int status = 0;
  std::string detail;
};

#endif  // VARANTO_RUNS_REPLICATION_H_
