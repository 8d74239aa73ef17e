#include "runs/slurm_task.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measurement/file_util.h"
#include "runs/process.h"

namespace {

const char kTableHeader[] = "varanto-runs task table 2\n";
const char kName[] = "varanto-runs slurm-task";
constexpr int kNotStarted = 127;
constexpr int kTimedOutStatus = 124;
// The longest timeout a table holds, in milliseconds: over 30 years.
constexpr size_t kMaxTimeoutMs = size_t{1} << 40;

// The replication's process group while it runs, for the handler that
// passes on a signal ending the launcher; 0 when there is none.
volatile sig_atomic_t replicationGroup = 0;
// That signal, once it came while the replication ran.
volatile sig_atomic_t endingSignal = 0;

// The cluster ends a task by signalling its processes; the replication,
// in a group of its own, gets the signal from here too. The launcher ends
// by it, writing no status, but not before the replication has ended: a
// process of the replication that outlived its parent launcher would no
// longer be known as the task's (it is no descendant of the task's first
// process), and the cluster would call the task ended while it still ran.
// This way the cluster's last SIGKILL finds them all.
void passOnAndEnd(int sig) {
  const pid_t group = replicationGroup;
  if (group > 0) {
    ::kill(-group, sig);
    endingSignal = sig;
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void appendNetstring(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ',';
}

// Reads a netstring of `bytes` at `pos` into `s` and moves `pos` past it.
// Checks the length against what is left before taking it.
bool readNetstring(const std::string& bytes, size_t& pos, std::string& s) {
  size_t length = 0;
  size_t p = pos;
  const size_t maxDigits = 19;
  while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') {
    if (p - pos == maxDigits) return false;
    length = length * 10 + static_cast<size_t>(bytes[p] - '0');
    ++p;
  }
  if (p == pos || p >= bytes.size() || bytes[p] != ':') return false;
  ++p;
  if (length > bytes.size() - p || bytes.size() - p - length < 1 ||
      bytes[p + length] != ',')
    return false;
  s.assign(bytes, p, length);
  pos = p + length + 1;
  return true;
}

// The decimal number `s`, at most `limit`; false for anything else.
bool readCount(const std::string& s, size_t limit, size_t& value) {
  if (s.empty() || s.size() > 19) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value <= limit;
}

// Runs the replication of `task` to its end.
ReplicationOutcome runTask(const SlurmTask& task) {
  const Replication& r = task.replication;
  Process replication;
  ReplicationOutcome outcome;
  if (!replication.start({r.argv, r.workDir, r.stdoutPath, r.stderrPath},
                         outcome.detail)) {
    return outcome;
  }
  replicationGroup = replication.getPid();
  replication.setTimeout(r.timeout);
  for (;;) {
    pollfd ended{replication.getEndFd(), POLLIN, 0};
    const int n = ::poll(&ended, 1, replication.enforceTimeout());
    if (n > 0 || (n < 0 && errno != EINTR)) break;
  }
  const pid_t group = replication.getPid();
  outcome = replication.reap();
  // What the replication left in its group goes with it when the launcher
  // is being ended.
  if (endingSignal != 0) ::kill(-group, SIGKILL);
  replicationGroup = 0;
  if (const int sig = endingSignal; sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  if (outcome.kind == ReplicationOutcome::Kind::kNotStarted) {
    // Where the replication's error output would have been, for the
    // runner's report of the failure.
    const Descriptor err(::open(r.stderrPath.c_str(),
                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                                0666));
    const std::string line = std::string(kName) + ": " + outcome.detail + "\n";
    if (err.get() >= 0) writeAll(err.get(), line.data(), line.size());
  }
  return outcome;
}

// The launcher's exit status for `outcome`.
int exitStatusOf(const ReplicationOutcome& outcome) {
  switch (outcome.kind) {
    case ReplicationOutcome::Kind::kExited:
      return outcome.status;
    case ReplicationOutcome::Kind::kSignalled:
      return 128 + outcome.status;
    case ReplicationOutcome::Kind::kTimedOut:
      return kTimedOutStatus;
    default:
      return kNotStarted;
  }
}

}  // namespace

std::string encodeSlurmTasks(const std::vector<SlurmTask>& tasks) {
  std::string out = kTableHeader;
  for (const SlurmTask& t : tasks) {
    appendNetstring(out, std::to_string(t.replication.argv.size()));
    const double ms = std::min(std::ceil(t.replication.timeout * 1000.0),
                               static_cast<double>(kMaxTimeoutMs));
    appendNetstring(out, std::to_string(ms > 0 ? static_cast<size_t>(ms) : 0));
    appendNetstring(out, t.statusPath);
    appendNetstring(out, t.replication.workDir);
    appendNetstring(out, t.replication.stdoutPath);
    appendNetstring(out, t.replication.stderrPath);
    for (const std::string& a : t.replication.argv) appendNetstring(out, a);
  }
  return out;
}

bool decodeSlurmTask(const std::string& bytes, size_t index, SlurmTask& task,
                     std::string& error) {
  std::vector<SlurmTask> tasks;
  if (!decodeSlurmTasks(bytes, index, 1, tasks, error)) return false;
  task = std::move(tasks.front());
  return true;
}

bool decodeSlurmTasks(const std::string& bytes, size_t index, size_t wanted,
                      std::vector<SlurmTask>& tasks, std::string& error) {
  tasks.clear();
  const size_t headerSize = sizeof kTableHeader - 1;
  if (bytes.compare(0, headerSize, kTableHeader) != 0) {
    error = "not a task table";
    return false;
  }
  const size_t end = wanted > SIZE_MAX - index ? SIZE_MAX : index + wanted;
  size_t pos = headerSize;
  for (size_t i = 0; i < end; ++i) {
    if (pos == bytes.size()) {
      if (i > index) return true;
      error = "no task " + std::to_string(index) + " (the table holds " +
              std::to_string(i) + ")";
      return false;
    }
    std::string count;
    std::string timeout;
    size_t argc = 0;
    size_t timeoutMs = 0;
    SlurmTask t;
    // Every argument takes at least three bytes, which bounds ARGC.
    bool sound = readNetstring(bytes, pos, count) &&
                 readCount(count, (bytes.size() - pos) / 3, argc) &&
                 readNetstring(bytes, pos, timeout) &&
                 readCount(timeout, kMaxTimeoutMs, timeoutMs) &&
                 readNetstring(bytes, pos, t.statusPath) &&
                 readNetstring(bytes, pos, t.replication.workDir) &&
                 readNetstring(bytes, pos, t.replication.stdoutPath) &&
                 readNetstring(bytes, pos, t.replication.stderrPath);
    for (size_t a = 0; sound && a < argc; ++a) {
      std::string arg;
      sound = readNetstring(bytes, pos, arg);
      if (i >= index) t.replication.argv.push_back(std::move(arg));
    }
    if (!sound) {
      error = "damaged task table (task " + std::to_string(i) + ")";
      tasks.clear();
      return false;
    }
    if (i >= index) {
      t.replication.timeout = static_cast<double>(timeoutMs) / 1000.0;
      tasks.push_back(std::move(t));
    }
  }
  return true;
}

namespace {

std::string encodeOutcome(const ReplicationOutcome& outcome) {
  switch (outcome.kind) {
    case ReplicationOutcome::Kind::kExited:
      return "exited " + std::to_string(outcome.status) + "\n";
    case ReplicationOutcome::Kind::kSignalled:
      return "signalled " + std::to_string(outcome.status) + "\n";
    case ReplicationOutcome::Kind::kTimedOut:
      return "timed-out\n";
    case ReplicationOutcome::Kind::kKilled:
    case ReplicationOutcome::Kind::kNotStarted:
      break;
  }
  return "not-started " + outcome.detail + "\n";
}

bool decodeOutcome(const std::string& text, ReplicationOutcome& outcome) {
  if (text == "timed-out\n") {
    outcome.kind = ReplicationOutcome::Kind::kTimedOut;
    outcome.status = 0;
    outcome.detail.clear();
    return true;
  }
  if (text.empty() || text.back() != '\n') return false;
  const size_t space = text.find(' ');
  if (space == std::string::npos) return false;
  const std::string kind = text.substr(0, space);
  const std::string rest = text.substr(space + 1, text.size() - space - 2);
  if (kind == "not-started") {
    outcome.kind = ReplicationOutcome::Kind::kNotStarted;
    outcome.status = 0;
    outcome.detail = rest;
    return true;
  }
  size_t value = 0;
  if (!readCount(rest, 255, value)) return false;
  if (kind == "exited") {
    outcome.kind = ReplicationOutcome::Kind::kExited;
  } else if (kind == "signalled") {
    outcome.kind = ReplicationOutcome::Kind::kSignalled;
  } else {
    return false;
  }
  outcome.status = static_cast<int>(value);
  outcome.detail.clear();
  return true;
}

// A number of seconds as the status file holds it: digits, a point and
// digits.
bool readSeconds(const std::string& s, double& value) {
  const size_t point = s.find('.');
  if (point == std::string::npos || point == 0 || point + 1 == s.size() ||
      s.find_first_not_of("0123456789.") != std::string::npos ||
      s.find('.', point + 1) != std::string::npos || s.size() > 20) {
    return false;
  }
  value = std::strtod(s.c_str(), nullptr);
  return true;
}

double secondsSince(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from)
      .count();
}

}  // namespace

std::string encodeSlurmStatus(const ReplicationOutcome& outcome,
                              const SlurmTiming& timing) {
  std::string text = encodeOutcome(outcome);
  if (timing.sinceTaskStart >= 0 && timing.ran >= 0) {
    char line[80];
    std::snprintf(line, sizeof line, "times %.3f %.3f\n",
                  timing.sinceTaskStart, timing.ran);
    text += line;
  }
  return text;
}

bool decodeSlurmStatus(const std::string& text, ReplicationOutcome& outcome,
                       SlurmTiming* timing) {
  if (timing != nullptr) *timing = SlurmTiming{};
  // The times come last, on a line of their own (the reason a replication
  // did not start may hold a newline, so the outcome is what comes before).
  const size_t lineStart =
      text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
  if (lineStart != std::string::npos &&
      text.compare(lineStart + 1, 6, "times ") == 0) {
    const std::string line = text.substr(lineStart + 7);
    const size_t space = line.find(' ');
    SlurmTiming read;
    if (line.back() != '\n' || space == std::string::npos ||
        !readSeconds(line.substr(0, space), read.sinceTaskStart) ||
        !readSeconds(line.substr(space + 1, line.size() - space - 2),
                     read.ran)) {
      return false;
    }
    if (!decodeOutcome(text.substr(0, lineStart + 1), outcome)) return false;
    if (timing != nullptr) *timing = read;
    return true;
  }
  return decodeOutcome(text, outcome);
}

int slurmTaskMain(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: varanto-runs slurm-task TABLE INDEX [COUNT]\n");
    return kNotStarted;
  }
  const auto taskStart = std::chrono::steady_clock::now();
  const std::string tablePath = argv[1];
  size_t index = 0;
  size_t count = 1;
  std::string bytes;
  std::string error;
  // The array's tasks share the table when it has a claims folder (always
  // with COUNT above 1): then each reads the whole table.
  const std::string claims = tablePath + ".claims/";
  struct stat claimsFolder = {};
  const bool sharing =
      ::stat(claims.c_str(), &claimsFolder) == 0 && S_ISDIR(claimsFolder.st_mode);
  std::vector<SlurmTask> tasks;
  if (!readCount(argv[2], static_cast<size_t>(-1) / 10, index)) {
    error = std::string("not a task index: ") + argv[2];
  } else if (argc == 4 && (!readCount(argv[3], kMaxReplicationsPerTask, count) ||
                           count == 0)) {
    error = std::string("not a number of tasks: ") + argv[3];
  } else if (index > SIZE_MAX / count) {
    error = std::string("not a task index: ") + argv[2];
  } else if (const int err = readWholeFile(tablePath, bytes); err != 0) {
    error = tablePath + ": cannot open: " + std::strerror(err);
  } else if (count > 1 && !sharing) {
    error = claims + ": no such folder (the array's tasks share the table)";
  } else if (!decodeSlurmTasks(bytes, sharing ? 0 : index,
                               sharing ? SIZE_MAX : 1, tasks, error)) {
    error = tablePath + ": " + error;
  } else if (sharing && index * count >= tasks.size()) {
    error = tablePath + ": no task " + std::to_string(index * count) +
            " (the table holds " + std::to_string(tasks.size()) + ")";
  }
  if (!error.empty()) {
    // With no task there is no status file to write: the runner learns of
    // the failure from the cluster, and this message goes to the job's log.
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return kNotStarted;
  }

  struct sigaction pass = {};
  pass.sa_handler = passOnAndEnd;
  sigemptyset(&pass.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &pass, nullptr);
  // Sharing the table, the array's tasks each claim the next entry that no
  // other has claimed, from its own first one (INDEX x COUNT) round to the
  // start, so that a task that is free takes what is left, and the last
  // replications do not wait behind others in one task.
  // The runner may add replications to the table of an array whose tasks
  // still run (written whole in place of the old): a task that finds every
  // entry taken reads the table again, and takes the entries added, until
  // none are. A table that is gone or cannot be read again adds none.
  const size_t first = sharing ? index * count : 0;
  const size_t initial = tasks.size();
  int status = 0;
  for (size_t n = 0;; ++n) {
    if (n >= tasks.size()) {
      std::vector<SlurmTask> again;
      std::string moreBytes;
      std::string ignored;
      if (!sharing || readWholeFile(tablePath, moreBytes) != 0 ||
          !decodeSlurmTasks(moreBytes, 0, SIZE_MAX, again, ignored) ||
          again.size() <= tasks.size()) {
        break;
      }
      tasks = std::move(again);
    }
    const size_t entry = n < initial ? (first + n) % initial : n;
    const SlurmTask& task = tasks[entry];
    if (sharing) {
      const std::string claim = claims + std::to_string(entry);
      const Descriptor claimed(
          ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (claimed.get() < 0) {
        if (errno == EEXIST) continue;
        std::fprintf(stderr, "%s: %s: cannot create: %s\n", kName,
                     claim.c_str(), std::strerror(errno));
        return kNotStarted;
      }
      // Which array task runs it, for the runner to ask the cluster about.
      const std::string self = std::to_string(index) + "\n";
      writeAll(claimed.get(), self.data(), self.size());
    }
    const auto replicationStart = std::chrono::steady_clock::now();
    const ReplicationOutcome outcome = runTask(task);
    // The runner learns from these times how long replications take and,
    // knowing when it submitted the task, how long the cluster took to
    // start it.
    const SlurmTiming timing = {secondsSince(taskStart),
                                secondsSince(replicationStart)};
    std::string failedPath;
    if (const int err = replaceFileWith(
            task.statusPath, encodeSlurmStatus(outcome, timing), failedPath);
        err != 0) {
      // The runner learns of this one, and of those not run, from the
      // cluster.
      std::fprintf(stderr, "%s: %s: cannot write: %s\n", kName,
                   failedPath.c_str(), std::strerror(err));
      return kNotStarted;
    }
    if (status == 0) status = exitStatusOf(outcome);
  }
  return status;
}
