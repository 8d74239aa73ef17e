#include "runs/slurm_executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "measurement/file_util.h"
#include "runs/process.h"
#include "runs/slurm_task.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The batch script of every task. It holds no text of the user: the
// launcher, the task table and the replications per task come as its
// arguments, the task index from Slurm, and none of them is ever parsed by
// the shell.
const char kTaskScript[] =
    "#!/bin/sh\n"
    "# One task of a varanto-runs job array: the launcher runs the task's\n"
    "# replications as its table describes them.\n"
    "exec \"$1\" slurm-task \"$2\" \"$SLURM_ARRAY_TASK_ID\" \"$3\"\n";

// The folder of the arrays of a runner and the job ids of those with tasks
// not yet ended, so that the next runner can cancel what one killed while
// it waited left behind, before their tasks write over the files of new
// ones.
const char kActiveFile[] = "slurm-active";

// How long a task that Slurm says ended by itself may take to show its
// status file: on a network file system a new file can stay out of sight of
// another machine for a few seconds.
constexpr auto kStatusGrace = std::chrono::seconds(10);
// How long squeue may keep failing before the wait gives up.
constexpr auto kQueueOutage = std::chrono::minutes(5);
// How long tasks that Slurm ends get to finish ending (COMPLETING).
constexpr auto kSettleWait = std::chrono::seconds(10);
// The intervals between two squeue calls while tasks run.
constexpr auto kFirstQueueInterval = std::chrono::seconds(2);
constexpr auto kLastQueueInterval = std::chrono::seconds(8);
// The wait before a submission of fewer replications than a batch.
constexpr auto kLeastSubmitDelay = milliseconds(250);
constexpr auto kMostSubmitDelay = std::chrono::seconds(30);

// A command line as a shell would take it back: a word with anything but
// plain characters in single quotes.
std::string quoted(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    if (!a.empty() &&
        a.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                            "0123456789-_=+,./:%@") == std::string::npos) {
      s += a;
      continue;
    }
    s += '\'';
    for (char c : a) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s += '\'';
  }
  return s;
}

std::string trimmed(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

bool succeeded(const CommandResult& r) {
  return r.outcome.kind == ReplicationOutcome::Kind::kExited &&
         r.outcome.status == 0;
}

[[noreturn]] void commandFailed(const std::vector<std::string>& argv,
                                const CommandResult& r) {
  std::string message = quoted(argv) + ": ";
  switch (r.outcome.kind) {
    case ReplicationOutcome::Kind::kExited:
      message += "exit status " + std::to_string(r.outcome.status);
      break;
    case ReplicationOutcome::Kind::kSignalled:
      message += "ended by signal " + std::to_string(r.outcome.status);
      break;
    default:
      message += r.outcome.detail;
      break;
  }
  const std::string err = trimmed(r.err);
  if (!err.empty()) message += ": " + err;
  throw std::runtime_error(message);
}

// A command that names only jobs the controller has forgotten fails; that
// is no failure here.
bool succeededOrForgotten(const CommandResult& r) {
  return succeeded(r) || r.err.find("Invalid job id") != std::string::npos;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream is(text);
  std::string word;
  while (is >> word) result.push_back(word);
  return result;
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) {
    throw std::runtime_error("cannot find the current folder: " +
                             error.message());
  }
  return (cwd / path).string();
}

void writeOrThrow(const std::string& path, const std::string& bytes) {
  std::string failed;
  if (const int err = replaceFileWith(path, bytes, failed); err != 0) {
    throw std::runtime_error(failed + ": cannot write: " +
                             std::strerror(err));
  }
}

const std::vector<std::string> kShowConfig = {"scontrol", "show", "config"};

// The largest number of tasks one array may have: MaxArraySize from the
// cluster's configuration (task ids 0 .. MaxArraySize - 1), as `r`, the
// answer of kShowConfig, tells.
size_t readMaxArraySize(const CommandResult& r) {
  const std::vector<std::string>& argv = kShowConfig;
  if (!succeeded(r)) commandFailed(argv, r);
  std::istringstream is(r.out);
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream fields(line);
    std::string key, equals, value;
    if (!(fields >> key >> equals >> value) || key != "MaxArraySize" ||
        equals != "=") {
      continue;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (*end == '\0' && n >= 1) return n;
    break;
  }
  throw std::runtime_error(quoted(argv) + ": no MaxArraySize in its output");
}

// The last line of a file, "" when there is none.
std::string lastLine(const std::string& path) {
  std::string bytes;
  if (readWholeFile(path, bytes) != 0) return "";
  bytes = trimmed(bytes);
  const size_t newline = bytes.rfind('\n');
  return newline == std::string::npos ? bytes : bytes.substr(newline + 1);
}

// The sbatch option that sends the output of task %a of array `index` to
// its log in `dir`. In the file name pattern "%" starts a replacement symbol,
// and a backslash turns them all off: then the tasks get no log.
std::string logOption(const std::string& dir, size_t index) {
  if (dir.find('\\') != std::string::npos) return "--output=/dev/null";
  std::string s = "--output=";
  for (char c : dir) {
    if (c == '%') s += '%';
    s += c;
  }
  return s + "/log-" + std::to_string(index) + "-%a";
}

// Slurm's job states in which a task has not ended yet.
bool stillRunning(const std::string& state) {
  static const char* const kStates[] = {
      "PENDING",   "RUNNING",      "CONFIGURING",   "COMPLETING",  "SUSPENDED",
      "REQUEUED",  "REQUEUE_HOLD", "REQUEUE_FED",   "RESIZING",    "SIGNALING",
      "STAGE_OUT", "STOPPED",      "RESV_DEL_HOLD", "SPECIAL_EXIT"};
  return std::find_if(std::begin(kStates), std::end(kStates),
                      [&](const char* s) { return state == s; }) !=
         std::end(kStates);
}

// The states of a task that ended by itself: its launcher wrote a status
// file, which may take a moment to show.
bool endedByItself(const std::string& state) {
  return state == "COMPLETED" || state == "FAILED";
}

// A replication that died of SIGTERM or SIGKILL may have been ended by the
// cluster just before its launcher, which then lived to write its status.
bool doubtful(const ReplicationOutcome& o) {
  return o.kind == ReplicationOutcome::Kind::kSignalled &&
         (o.status == SIGTERM || o.status == SIGKILL);
}

void killedBy(ReplicationOutcome& o, const std::string& state) {
  o.kind = ReplicationOutcome::Kind::kKilled;
  o.status = 0;
  o.detail = state;
}

}  // namespace

QueueStates readQueueStates(const std::string& answer) {
  QueueStates states;
  // A line of no single task (the record of an array's pending tasks that
  // were cancelled together shows "N/A" for its task) is passed over: the
  // lines after it still count.
  std::istringstream is(answer);
  for (std::string line; std::getline(is, line);) {
    std::istringstream fields(line);
    std::string job, task, state;
    if (!(fields >> job >> task >> state) || task.empty() ||
        task.size() > 18 ||
        task.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    states[{job, std::stoul(task)}] = state;
  }
  return states;
}

namespace {

// The states of the tasks of the arrays `ids`. False when squeue fails.
bool queryQueue(const std::vector<std::string>& ids, QueueStates& states) {
  if (ids.empty()) return true;
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
  const CommandResult r = runCommand(
      {"squeue", "-h", "-r", "-t", "all", "-j", list, "-o", "%F %K %T"});
  if (!succeededOrForgotten(r)) return false;
  states = readQueueStates(r.out);
  return true;
}

// Waits until Slurm shows no task of `ids` that has not ended, at most
// `wait`; false when some are still there, named in `running` as
// "job_task (STATE)".
bool settle(const std::vector<std::string>& ids, Clock::duration wait,
            std::string& running) {
  const Clock::time_point deadline = Clock::now() + wait;
  milliseconds pause(100);
  for (;;) {
    QueueStates states;
    const bool answered = queryQueue(ids, states);
    running.clear();
    for (const auto& [task, state] : states) {
      if (!stillRunning(state)) continue;
      running += (running.empty() ? "" : ", ") + task.first + "_" +
                 std::to_string(task.second) + " (" + state + ")";
    }
    if (answered && running.empty()) return true;
    if (!answered) running = "squeue gives no answer";
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, static_cast<int>(pause.count()));
    pause = std::min(pause * 2, milliseconds(1000));
  }
}

void scancel(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::string> argv = {"scancel"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  const CommandResult r = runCommand(argv);
  if (!succeededOrForgotten(r)) commandFailed(argv, r);
}

// The tag of the study in `spool` that the comment of each of its arrays
// begins with: a hash of the folder's real path, so that it names no path
// that Slurm's fields cannot hold.
std::string studyTag(const std::string& spool) {
  std::error_code error;
  std::string path = std::filesystem::canonical(spool, error).string();
  if (error) path = spool;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(hash));
  return std::string("varanto-runs:") + hex + ":";
}

// Whether `name` in `spool` is a folder of arrays: "slurm-" and the six
// characters mkdtemp put there, holding what the executor puts there first
// (or nothing yet), so that a folder of the user's is never taken for one.
bool arrayFolder(const std::string& spool, const std::string& name) {
  if (name.size() != 12 || name.compare(0, 6, "slurm-") != 0 ||
      name == kActiveFile || name.find_first_of("./") != std::string::npos) {
    return false;
  }
  const std::string path = spool + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code error;
  return std::filesystem::is_empty(path, error) ||
         ::lstat((path + "/status").c_str(), &st) == 0 ||
         ::lstat((path + "/task.sh").c_str(), &st) == 0;
}

// How long endEarlierArrays waits for cancelled tasks to end.
Clock::duration cancelWait() {
  const char* text = std::getenv("VARANTO_SLURM_CANCEL_WAIT");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(60);
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0) || seconds > 1e6) {
    throw std::runtime_error(
        std::string("VARANTO_SLURM_CANCEL_WAIT: not a number of seconds: ") +
        text);
  }
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

SlurmExecutor::SlurmExecutor(const SlurmOptions& slurmOptions)
    : options(slurmOptions) {
  if (options.maxInFlight == 0) options.maxInFlight = 1;
  choosing = options.perTask == 0;
  perTask = std::clamp<size_t>(options.perTask, 1, kMaxReplicationsPerTask);
  // The cluster's configuration is asked for while the runner prepares its
  // first replications, not after: the first submission waits for no more
  // than sbatch.
  config = std::async(std::launch::async,
                      [] { return runCommand(kShowConfig); });
}

size_t chooseReplicationsPerTask(double replicationSeconds,
                                 double startSeconds) {
  // A task should live this many times its start cost: then the slots it
  // holds spend at most a fifth of their time starting tasks.
  constexpr double kTaskLife = 4;
  if (!(replicationSeconds > 0) || !(startSeconds > 0)) return 1;
  const double wanted =
      std::ceil(kTaskLife * startSeconds / replicationSeconds);
  if (!(wanted < static_cast<double>(kMaxReplicationsPerTask))) {
    return kMaxReplicationsPerTask;
  }
  return std::max<size_t>(1, static_cast<size_t>(wanted));
}

void SlurmExecutor::choosePerTask() {
  if (!choosing || ranCount == 0) return;
  std::vector<double> costs = startCosts;
  for (const auto& [index, a] : arrays) {
    if (a.startCost >= 0) costs.push_back(a.startCost);
  }
  if (costs.empty()) return;
  std::sort(costs.begin(), costs.end());
  const double start = costs[costs.size() / 2];
  const double replication = ranSum / static_cast<double>(ranCount);
  const size_t chosen = chooseReplicationsPerTask(replication, start);
  if (chosen == perTask) return;
  perTask = chosen;
  std::fprintf(stderr,
               "varanto-runs: Slurm: %zu replication%s per task from now on "
               "(a replication runs %.2f s on average, the cluster starts a "
               "task in %.2f s)\n",
               perTask, perTask == 1 ? "" : "s", replication, start);
}

SlurmExecutor::~SlurmExecutor() {
  if (watch >= 0) ::close(watch);
  if (dir.empty()) return;
  if (!arrays.empty()) {
    // Left by a failure: the arrays are cancelled as well as can be, and
    // the file that names them stays for the next runner to cancel again.
    std::vector<std::string> argv = {"scancel"};
    for (const auto& [index, a] : arrays) argv.push_back(a.jobId);
    runCommand(argv);
    return;
  }
  if (unsettled) return;
  // The folder goes first: a record left without it by a runner killed
  // here costs the next one a look, while a folder without its record
  // would be found only by name.
  // A task that the cluster started just as the pending ones were
  // cancelled finds nothing left and ends, but its log file can appear
  // while the folder is being removed: the removal is tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code failed;
    std::filesystem::remove_all(dir, failed);
    if (!failed) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ::unlink((spool + "/" + kActiveFile).c_str());
}

std::string SlurmExecutor::statusPath(size_t serial) const {
  return dir + "/status/" + std::to_string(serial);
}

std::string SlurmExecutor::logPath(size_t array, size_t task) const {
  return dir + "/log-" + std::to_string(array) + "-" + std::to_string(task);
}

std::string SlurmExecutor::tablePath(size_t array) const {
  return dir + "/table-" + std::to_string(array);
}

bool SlurmExecutor::arrayTaskOf(const Task& t, size_t& task) const {
  if (!arrays.at(t.array).shared) {
    task = t.taskId;
    return true;
  }
  std::string claim;
  if (readWholeFile(tablePath(t.array) + ".claims/" + std::to_string(t.taskId),
                    claim) != 0) {
    return false;
  }
  claim = trimmed(claim);
  char* end = nullptr;
  const unsigned long index = std::strtoul(claim.c_str(), &end, 10);
  if (claim.empty() || *end != '\0' ||
      index >= arrays.at(t.array).taskCount) {
    return false;
  }
  task = index;
  return true;
}

bool SlurmExecutor::start(uint64_t key, const Replication& rep,
                          ReplicationOutcome& outcome) {
  outcome = ReplicationOutcome{};
  if (rep.argv.empty() || rep.argv[0].empty()) {
    outcome.detail = "no program to run";
    return false;
  }
  if (getRoom() == 0) {
    outcome.detail = "no room for another replication";
    return false;
  }
  if (staged.empty()) stagedSince = Clock::now();
  Task& t = tasks[nextSerial];
  t.key = key;
  t.rep = rep;
  staged.push_back(nextSerial++);
  return true;
}

void SlurmExecutor::prepare() {
  spool = absolute(options.spoolDir);
  if (::mkdir(spool.c_str(), 0777) != 0 && errno != EEXIST) {
    throw std::runtime_error(spool + ": cannot create: " +
                             std::strerror(errno));
  }
  std::string pattern = spool + "/slurm-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(spool + ": cannot create a folder: " +
                             std::strerror(errno));
  }
  dir = pattern;
  // The record of the folder comes before anything is submitted.
  writeActive();
  if (::mkdir((dir + "/status").c_str(), 0777) != 0) {
    throw std::runtime_error(dir + "/status: cannot create: " +
                             std::strerror(errno));
  }
  writeOrThrow(dir + "/task.sh", kTaskScript);
  tag = studyTag(spool);
  launcher = options.launcher;
  if (launcher.empty()) {
    std::error_code error;
    launcher = std::filesystem::read_symlink("/proc/self/exe", error).string();
  }
  launcher = absolute(launcher);
  maxArray = readMaxArraySize(config.get());
  // A status file renamed into place wakes the wait at once where the file
  // system tells (a local one); elsewhere the poll's timeout finds it.
  watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0) {
    ::inotify_add_watch(watch, (dir + "/status").c_str(), IN_MOVED_TO);
  }
}

bool endEarlierArrays(const std::string& spoolDir, bool askCluster,
                      std::string& running) {
  running.clear();
  const std::string spool = absolute(spoolDir);
  DIR* listing = ::opendir(spool.c_str());
  if (listing == nullptr) return true;
  // Folders of arrays, and a copy of the record being written when a runner
  // was killed.
  const std::string temporary = std::string(kActiveFile) + ".";
  std::vector<std::string> folders, debris;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (arrayFolder(spool, name)) folders.push_back(name);
    if (name.size() == temporary.size() + 6 &&
        name.compare(0, temporary.size(), temporary) == 0) {
      debris.push_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : debris) {
    ::unlink((spool + "/" + name).c_str());
  }
  std::string record;
  const bool recorded = readWholeFile(spool + "/" + kActiveFile, record) == 0;
  if (!recorded && folders.empty() && !askCluster) return true;

  std::vector<std::string> ids;
  {
    std::istringstream is(record);
    std::string folder;
    std::getline(is, folder);
    // Only a folder of the executor's own making goes.
    if (folder.rfind("slurm-", 0) == 0 && folder != kActiveFile &&
        folder.find('/') == std::string::npos &&
        std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
    std::string id;
    while (is >> id) ids.push_back(id);
  }
  // The arrays whose comment carries the study's tag, in any state Slurm
  // still shows: the record names none submitted while sbatch ran.
  const std::string tag = studyTag(spool);
  const std::vector<std::string> argv = {
      "squeue", "-h", "-u", std::to_string(::getuid()), "-o", "%F %k"};
  const CommandResult r = runCommand(argv);
  if (!succeeded(r)) commandFailed(argv, r);
  std::istringstream is(r.out);
  std::string line;
  while (std::getline(is, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string job = line.substr(0, space);
    if (line.compare(space + 1, tag.size(), tag) == 0 &&
        std::find(ids.begin(), ids.end(), job) == ids.end()) {
      ids.push_back(job);
    }
  }
  scancel(ids);
  if (!ids.empty() && !settle(ids, cancelWait(), running)) return false;
  std::error_code ignored;
  for (const std::string& name : folders) {
    std::filesystem::remove_all(spool + "/" + name, ignored);
  }
  ::unlink((spool + "/" + kActiveFile).c_str());
  return true;
}

void SlurmExecutor::writeActive() {
  std::string bytes = dir.substr(spool.size() + 1) + "\n";
  for (const auto& [index, a] : arrays) bytes += a.jobId + "\n";
  writeOrThrow(spool + "/" + kActiveFile, bytes);
}

Clock::duration SlurmExecutor::submitDelay() const {
  if (runtimeCount == 0) return kLeastSubmitDelay;
  const auto typical = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(runtimeSum /
                                    static_cast<double>(runtimeCount) / 20));
  return std::clamp<Clock::duration>(typical, kLeastSubmitDelay,
                                     kMostSubmitDelay);
}

bool SlurmExecutor::shouldSubmit(Clock::time_point now) const {
  if (staged.empty()) return false;
  const size_t batch = std::max<size_t>(1, capacity() / 8);
  return submittedUnended() == 0 || staged.size() >= batch ||
         now - stagedSince >= submitDelay();
}

SlurmTask SlurmExecutor::tableEntry(size_t serial) const {
  const Task& t = tasks.at(serial);
  SlurmTask st;
  st.replication = t.rep;
  st.replication.workDir =
      absolute(t.rep.workDir.empty() ? "." : t.rep.workDir);
  st.replication.stdoutPath = absolute(t.rep.stdoutPath);
  st.replication.stderrPath = absolute(t.rep.stderrPath);
  st.statusPath = statusPath(serial);
  return st;
}

size_t SlurmExecutor::claimedCount(size_t index) const {
  DIR* folder = ::opendir((tablePath(index) + ".claims").c_str());
  if (folder == nullptr) return 0;
  size_t claimed = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++claimed;
  }
  ::closedir(folder);
  return claimed;
}

bool SlurmExecutor::appendToRunningArray() {
  // The array with the most tasks that run a replication now (each has
  // claimed one that has not ended, and looks for more when it ends) or
  // are still to start.
  size_t best = 0;
  size_t bestRunning = 0;
  for (const auto& [index, a] : arrays) {
    if (!a.shared) continue;
    const size_t ended = a.serials.size() - a.unended;
    const size_t claimed = claimedCount(index);
    size_t running = claimed > ended ? claimed - ended : 0;
    // While some of its replications wait to be claimed, its tasks that
    // the cluster has not started yet are still to come, and they look for
    // more as well.
    if (claimed < a.serials.size() && !a.idleDropped) {
      running = std::max(running, a.taskCount);
    }
    if (running > bestRunning) {
      best = index;
      bestRunning = running;
    }
  }
  // Only when its tasks are as many as may be in flight: with fewer, a new
  // array's tasks may find free slots, while with as many (some of them
  // still waiting for a slot) a new array's would only wait behind them.
  if (bestRunning == 0 || bestRunning < options.maxInFlight) return false;
  Array& a = arrays.at(best);
  std::vector<SlurmTask> added;
  for (size_t serial : staged) added.push_back(tableEntry(serial));
  // The entries follow one another after the table's head.
  const std::string more = encodeSlurmTasks(added).substr(
      encodeSlurmTasks({}).size());
  // Written whole in place of the old table: a task reads either.
  writeOrThrow(tablePath(best), a.table + more);
  a.table += more;
  const Clock::time_point now = Clock::now();
  for (size_t serial : staged) {
    Task& t = tasks.at(serial);
    t.submitted = true;
    t.appended = true;
    t.array = best;
    t.taskId = a.serials.size();
    t.submittedAt = now;
    a.serials.push_back(serial);
  }
  a.unended += staged.size();
  // Its tasks still pending (if any were cancelled, the rest) may take the
  // new ones too.
  a.idleDropped = false;
  staged.clear();
  return true;
}

void SlurmExecutor::submit() {
  if (dir.empty()) prepare();
  const bool queueWasEmpty = submittedUnended() == 0;
  const std::vector<std::string> extra = words(options.extraOptions);
  choosePerTask();
  // When the executor chooses, the replications go to the tasks of an array
  // that run already, while there are enough of them: no task waits for
  // the cluster to start it, and a slot passes from one replication to the
  // next at once.
  if (choosing && appendToRunningArray()) {
    if (queueWasEmpty) watchQueueFromNow();
    return;
  }
  // The tasks in flight, as far as their replications tell: an array's
  // tasks that can still have a replication to run.
  size_t lanes = 0;
  for (const auto& [index, a] : arrays) {
    lanes += std::min(a.taskCount, a.unended);
  }
  for (size_t first = 0, size = 0; first < staged.size(); first += size) {
    size = std::min(maxArray * perTask, staged.size() - first);
    // When the executor chooses, an array gets at least as many tasks as
    // are free of the `maxInFlight` it may have in flight, so that a small
    // array does not leave slots idle while a few of its tasks run its
    // replications one after another.
    size_t arrayTasks = (size + perTask - 1) / perTask;
    if (choosing && lanes < options.maxInFlight) {
      arrayTasks = std::max(
          arrayTasks, std::min({size, options.maxInFlight - lanes, maxArray}));
    }
    const size_t shared = (size + arrayTasks - 1) / arrayTasks;
    arrayTasks = (size + shared - 1) / shared;
    lanes += arrayTasks;
    const size_t index = nextArray++;
    Array array;
    std::vector<SlurmTask> taskTable;
    for (size_t i = first; i < first + size; ++i) {
      taskTable.push_back(tableEntry(staged[i]));
      array.serials.push_back(staged[i]);
    }
    const std::string table = tablePath(index);
    array.table = encodeSlurmTasks(taskTable);
    writeOrThrow(table, array.table);
    // When the executor chooses, the tasks of every array share it, also
    // one replication a task (the first array, before anything is known):
    // a task that ends early takes a replication whose own task the
    // cluster has not started yet, so that the slots fill at the pace the
    // cluster starts tasks, not at the pace replications end.
    array.shared = shared > 1 || choosing;
    if (array.shared && ::mkdir((table + ".claims").c_str(), 0777) != 0) {
      throw std::runtime_error(table + ".claims: cannot create: " +
                               std::strerror(errno));
    }
    // The user's options come after the defaults they may override and
    // before the ones the executor cannot do without. The job starts in the
    // executor's folder, which the nodes share, not in the runner's current
    // folder, which they may not.
    std::vector<std::string> argv = {"sbatch", "--job-name=varanto-runs",
                                     "--chdir=" + dir, logOption(dir, index)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--comment=" + tag + dir.substr(spool.size() + 1),
                             "--parsable",
                             "--array=0-" + std::to_string(arrayTasks - 1),
                             dir + "/task.sh", launcher, table,
                             std::to_string(shared)});
    ++submissions;
    const CommandResult r = runCommand(argv);
    if (!succeeded(r)) commandFailed(argv, r);
    array.jobId = trimmed(r.out.substr(0, r.out.find(';')));
    if (array.jobId.empty() ||
        array.jobId.find_first_not_of("0123456789") != std::string::npos) {
      throw std::runtime_error(quoted(argv) + ": no job id in its output: " +
                               trimmed(r.out));
    }
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < size; ++i) {
      Task& t = tasks.at(array.serials[i]);
      t.submitted = true;
      t.array = index;
      t.taskId = i;
      t.submittedAt = now;
    }
    array.unended = size;
    array.taskCount = arrayTasks;
    arrays[index] = std::move(array);
    writeActive();
  }
  staged.clear();
  if (queueWasEmpty) watchQueueFromNow();
}

void SlurmExecutor::watchQueueFromNow() {
  queueInterval = kFirstQueueInterval;
  nextQueue = Clock::now() + queueInterval;
  lastQueueAnswer = Clock::now();
}

// Lists the folder rather than trying each name: on a network file system
// a name looked up in vain can stay "missing" for a while after it appears,
// while reading the folder asks the server again. A status file read is
// removed, so that the folder holds only the news.
void SlurmExecutor::scanStatus() {
  if (dir.empty()) return;
  DIR* folder = ::opendir((dir + "/status").c_str());
  if (folder == nullptr) return;
  std::vector<size_t> found;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const unsigned long serial = std::strtoul(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name) continue;
    const auto t = tasks.find(serial);
    if (t != tasks.end() && t->second.submitted && !t->second.statusRead) {
      found.push_back(serial);
    }
  }
  ::closedir(folder);
  for (size_t serial : found) {
    std::string text;
    if (readWholeFile(statusPath(serial), text) != 0) continue;
    Task& t = tasks.at(serial);
    SlurmTiming timing;
    if (!decodeSlurmStatus(text, t.outcome, &timing)) {
      t.outcome.kind = ReplicationOutcome::Kind::kNotStarted;
      t.outcome.detail = statusPath(serial) + ": damaged status file";
    } else if (timing.ran >= 0) {
      ranSum += timing.ran;
      ++ranCount;
    }
    if (timing.ran >= 0 && !t.appended) {
      // From the submission to the task's start: what the cluster took to
      // start it (or kept it waiting for a slot), as far as the runner
      // noticed the end at once.
      const double sinceSubmission =
          std::chrono::duration<double>(Clock::now() - t.submittedAt).count();
      double& cost = arrays.at(t.array).startCost;
      const double start =
          std::max(0.0, sinceSubmission - timing.sinceTaskStart);
      if (cost < 0 || start < cost) cost = start;
    }
    t.statusRead = true;
    t.ready = !doubtful(t.outcome);
    if (!t.ready) t.firstSeenEnded = Clock::now();
    ::unlink(statusPath(serial).c_str());
  }
}

void SlurmExecutor::handBack(std::vector<Ended>& out) {
  const Clock::time_point now = Clock::now();
  bool arrayEnded = false;
  for (auto it = tasks.begin(); it != tasks.end();) {
    Task& t = it->second;
    if (!t.ready) {
      ++it;
      continue;
    }
    out.push_back({t.key, t.outcome});
    runtimeSum += std::chrono::duration<double>(now - t.submittedAt).count();
    ++runtimeCount;
    if (!arrays.at(t.array).shared) {
      ::unlink(logPath(t.array, t.taskId).c_str());
    }
    arrayEnded = leaveArray(t.array) || arrayEnded;
    it = tasks.erase(it);
  }
  if (arrayEnded) writeActive();
}

bool SlurmExecutor::leaveArray(size_t index) {
  Array& a = arrays.at(index);
  if (--a.unended > 0) return false;
  const std::string table = tablePath(index);
  ::unlink(table.c_str());
  if (a.startCost >= 0) {
    startCosts.push_back(a.startCost);
    // The last few arrays: the cluster's start cost changes with its load.
    if (startCosts.size() > 9) startCosts.erase(startCosts.begin());
  }
  if (a.shared) {
    for (size_t task = 0; task < a.taskCount; ++task) {
      ::unlink(logPath(index, task).c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(table + ".claims", ignored);
  }
  arrays.erase(index);
  return true;
}

std::vector<std::string> SlurmExecutor::jobIds() const {
  std::vector<std::string> ids;
  for (const auto& [index, a] : arrays) ids.push_back(a.jobId);
  return ids;
}

// Tasks that ended without a status file: killed by the cluster; and tasks
// whose replication died of a signal the cluster may have sent.
void SlurmExecutor::judgeByQueue(Clock::time_point now) {
  QueueStates states;
  if (!queryQueue(jobIds(), states)) {
    if (now - lastQueueAnswer > kQueueOutage) {
      throw std::runtime_error(
          "squeue: no answer from the Slurm controller for five minutes");
    }
    return;
  }
  lastQueueAnswer = now;
  std::vector<size_t> restage;
  for (auto& [serial, t] : tasks) {
    if (!t.submitted || t.ready) continue;
    const Array& a = arrays.at(t.array);
    size_t task = 0;
    if (!arrayTaskOf(t, task)) {
      // Not claimed by any task of its array: it waits while one of them
      // may still claim it, and is gone with the last.
      bool waiting = false;
      std::string last = "UNKNOWN";
      for (size_t i = 0; i < a.taskCount && !waiting; ++i) {
        const auto found = states.find({a.jobId, i});
        if (found == states.end()) continue;
        waiting = stillRunning(found->second);
        last = found->second;
      }
      // A claim made just before the queue answered shows now.
      if (waiting || arrayTaskOf(t, task)) continue;
      if (t.appended && claimForResubmission(t)) {
        // Added after the array's last task had looked for more: it never
        // ran, and goes to the next array.
        restage.push_back(serial);
        continue;
      }
      killedBy(t.outcome, last);
      // Tasks that ended by themselves leave words in their logs only when
      // the launcher could not do its work.
      std::string why;
      for (size_t i = 0; i < a.taskCount && why.empty() &&
                         (endedByItself(last) || last == "UNKNOWN");
           ++i) {
        why = lastLine(logPath(t.array, i));
      }
      if (!why.empty()) t.outcome.detail += ": " + why;
      t.ready = true;
      continue;
    }
    const auto found = states.find({a.jobId, task});
    judgeByState(t, task,
                 found == states.end() ? "UNKNOWN" : found->second,
                 found != states.end(), now);
  }
  bool arrayEnded = false;
  for (size_t serial : restage) {
    Task& t = tasks.at(serial);
    t.submitted = false;
    t.appended = false;
    if (staged.empty()) stagedSince = now;
    staged.push_back(serial);
    arrayEnded = leaveArray(t.array) || arrayEnded;
  }
  if (arrayEnded) writeActive();
}

bool SlurmExecutor::claimForResubmission(const Task& t) const {
  const std::string claim =
      tablePath(t.array) + ".claims/" + std::to_string(t.taskId);
  const int fd =
      ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // No array task has this number: the entry is the runner's own.
  static const char kRunner[] = "runner\n";
  const ssize_t ignored = ::write(fd, kRunner, sizeof kRunner - 1);
  (void)ignored;
  ::close(fd);
  return true;
}

void SlurmExecutor::judgeByState(Task& t, size_t task,
                                 const std::string& state, bool found,
                                 Clock::time_point now) {
  if (t.statusRead) {
    // A doubtful signal. A task being cleaned up shows as COMPLETING until
    // Slurm has ended all its processes; its final state follows within
    // moments. (A task that shares its array's replications may also just
    // go on with the next.)
    if (stillRunning(state) && now - t.firstSeenEnded < kSettleWait) return;
    if (!stillRunning(state) && !endedByItself(state) && found) {
      killedBy(t.outcome, state);
    }
    t.ready = true;
    return;
  }
  if (stillRunning(state)) return;
  killedBy(t.outcome, state);
  if (endedByItself(state) || state == "UNKNOWN") {
    // The job's log holds something only when the launcher could not
    // start, or could not read its task or write its status (say, it is
    // not at the same path on the node): then no status file is coming.
    const std::string why = lastLine(logPath(t.array, task));
    if (t.firstSeenEnded == Clock::time_point{}) t.firstSeenEnded = now;
    if (why.empty() && now - t.firstSeenEnded < kStatusGrace) return;
    if (!why.empty()) t.outcome.detail += ": " + why;
  }
  t.ready = true;
}

void SlurmExecutor::dropIdleTasks() {
  for (auto& [index, a] : arrays) {
    if (!a.shared || a.idleDropped || a.taskCount < 2) continue;
    if (claimedCount(index) < a.serials.size()) continue;
    // Every replication of the array is taken: a task that the cluster has
    // not started yet would only start to find nothing left, at the cost of
    // a start that another array's task waits for. Only tasks still pending
    // go; one starting meanwhile ends at once, and a failure to cancel
    // changes nothing but the time.
    runCommand({"scancel", "--state=PENDING", a.jobId});
    a.idleDropped = true;
  }
}

std::vector<Executor::Ended> SlurmExecutor::wait(int stopFd) {
  std::vector<Ended> out;
  if (shouldSubmit(Clock::now())) submit();
  while (!tasks.empty()) {
    scanStatus();
    dropIdleTasks();
    handBack(out);
    if (!out.empty()) return out;
    Clock::time_point now = Clock::now();
    bool doubts = false;
    for (const auto& [serial, t] : tasks) doubts = doubts || t.statusRead;
    if (submittedUnended() > 0 && now >= nextQueue) {
      judgeByQueue(now);
      handBack(out);
      if (!out.empty()) return out;
      now = Clock::now();
      queueInterval = std::min<Clock::duration>(queueInterval * 2,
                                                kLastQueueInterval);
      nextQueue = now + (doubts ? Clock::duration(milliseconds(200))
                                : queueInterval);
    }
    if (shouldSubmit(now)) {
      submit();
      continue;
    }
    Clock::time_point wake = now + pollInterval;
    if (submittedUnended() > 0) wake = std::min(wake, nextQueue);
    if (!staged.empty()) wake = std::min(wake, stagedSince + submitDelay());
    const auto timeout =
        std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {watch, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long>(timeout, 0)));
    if (ready > 0 && stopFd >= 0 && fds[0].revents != 0) return out;
    if (ready > 0 && watch >= 0 && fds[1].revents != 0) {
      char buffer[4096];
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
      pollInterval = milliseconds(100);
    } else {
      pollInterval = std::min(pollInterval * 2, milliseconds(1000));
    }
  }
  return out;
}

std::vector<Executor::Ended> SlurmExecutor::cancelAll() {
  std::vector<Ended> out;
  for (size_t serial : staged) tasks.erase(serial);
  staged.clear();
  if (!arrays.empty()) {
    const std::vector<std::string> ids = jobIds();
    scancel(ids);
    // The cancelled tasks get a moment to end, so that none still writes
    // its files when the call has returned.
    std::string running;
    unsettled = !settle(ids, kSettleWait, running);
    // What exited by itself before the cancel stands. A replication that
    // died of the cancel's signal was cancelled.
    scanStatus();
    for (const auto& [serial, t] : tasks) {
      if (t.statusRead && !doubtful(t.outcome)) out.push_back({t.key, t.outcome});
    }
    tasks.clear();
    arrays.clear();
  }
  tasks.clear();
  return out;
}
