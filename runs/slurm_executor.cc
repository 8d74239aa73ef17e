#include "runs/slurm_executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runs/slurm_task.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The batch script of every task. It holds no text of the user: the
// launcher and the task table come as its arguments, the task index from
// Slurm, and none of them is ever parsed by the shell.
const char kTaskScript[] =
    "#!/bin/sh\n"
    "# One task of a varanto-runs job array: the launcher runs the task's\n"
    "# replication as its table describes it.\n"
    "exec \"$1\" slurm-task \"$2\" \"$SLURM_ARRAY_TASK_ID\"\n";

// The job ids of the arrays a call has submitted and not yet seen end, and
// its folder, so that the next call can cancel what a runner killed while it
// waited left behind, before their tasks write over the files of new ones.
const char kActiveFile[] = "slurm-active";

// How long a task that Slurm says ended by itself may take to show its
// status file: on a network file system a new file can stay out of sight of
// another machine for a few seconds.
constexpr auto kStatusGrace = std::chrono::seconds(10);
// How long squeue may keep failing before the wait gives up.
constexpr auto kQueueOutage = std::chrono::minutes(5);
// How long tasks that Slurm ends get to finish ending (COMPLETING) before
// the call returns.
constexpr auto kSettleWait = std::chrono::seconds(10);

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

struct CommandResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Runs `argv` (looked up on the PATH, no shell) with no input and collects
// its output. A command that cannot be started is a failure of status 127.
CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.err = std::strerror(errno);
    return result;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The Slurm commands start with default signal dispositions, whatever the
  // runner ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // In a process group of their own, so that a Ctrl-C at the terminal
  // reaches the runner, which decides, and not a half-done sbatch.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes,
                                     args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.status = 127;
    result.err = std::string("cannot run: ") + std::strerror(spawned);
    return result;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.status =
      WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return result;
}

std::string trimmed(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

[[noreturn]] void commandFailed(const std::vector<std::string>& argv,
                                const CommandResult& r) {
  std::string message = quoted(argv) + ": ";
  message += r.status > 128 && r.status < 128 + 65
                 ? "ended by signal " + std::to_string(r.status - 128)
                 : "exit status " + std::to_string(r.status);
  const std::string err = trimmed(r.err);
  if (!err.empty()) message += ": " + err;
  throw std::runtime_error(message);
}

CommandResult runChecked(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv);
  if (r.status != 0) commandFailed(argv, r);
  return r;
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
  if (error)
    throw std::runtime_error("cannot find the current folder: " +
                             error.message());
  return (cwd / path).string();
}

// The largest number of tasks one array may have: MaxArraySize from the
// cluster's configuration (task ids 0 .. MaxArraySize - 1).
size_t maxArraySize() {
  const std::vector<std::string> argv = {"scontrol", "show", "config"};
  const CommandResult r = runChecked(argv);
  std::istringstream is(r.out);
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream fields(line);
    std::string key, equals, value;
    if (!(fields >> key >> equals >> value) || key != "MaxArraySize" ||
        equals != "=")
      continue;
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (*end == '\0' && n >= 1) return n;
    break;
  }
  throw std::runtime_error(quoted(argv) + ": no MaxArraySize in its output");
}

void writeFile(const std::string& path, const std::string& bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(path +
                               ": cannot write: " + std::strerror(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
}

bool readFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// The last line of a file, "" when there is none.
std::string lastLine(const std::string& path) {
  std::string bytes;
  if (!readFile(path, bytes)) return "";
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

// One submitted array: the replications it runs, from `first` on.
struct Array {
  std::string jobId;
  size_t first = 0;
  size_t size = 0;
};

// The work of one call: its arrays and what is known of every task.
class ArrayRun {
 public:
  ArrayRun(const std::vector<Replication>& replications,
           const SlurmOptions& slurmOptions)
      : reps(replications),
        options(slurmOptions),
        outcomes(replications.size()),
        ended(replications.size(), false),
        firstSeenEnded(replications.size()) {}
  ~ArrayRun();

  std::vector<ReplicationOutcome> run(int stopFd);

 private:
  void prepare();
  void submit(size_t limit);
  void writeActive();
  void scanStatus();
  std::vector<std::string> jobIds(bool unfinishedOnly) const;
  bool queryQueue(
      const std::vector<std::string>& ids,
      std::map<std::pair<std::string, size_t>, std::string>& states);
  void judgeByQueue();
  void confirmSignals();
  void cancel();
  size_t remaining() const {
    return static_cast<size_t>(std::count(ended.begin(), ended.end(), false));
  }
  std::string statusPath(size_t rep) const {
    return dir + "/status/" + std::to_string(rep);
  }
  std::string logPath(size_t array, size_t task) const {
    return dir + "/log-" + std::to_string(array) + "-" + std::to_string(task);
  }
  std::pair<size_t, size_t> arrayOf(size_t rep) const;

  const std::vector<Replication>& reps;
  const SlurmOptions& options;
  std::vector<ReplicationOutcome> outcomes;
  std::vector<bool> ended;
  std::vector<Clock::time_point> firstSeenEnded;
  std::string spool;
  std::string dir;
  std::vector<Array> arrays;
  Clock::time_point lastQueueAnswer = Clock::now();
  bool settled = false;  // every task has ended or been cancelled
};

ArrayRun::~ArrayRun() {
  if (dir.empty()) return;
  if (!settled && !arrays.empty()) {
    // Left by a failure: the arrays are cancelled as well as can be, and
    // the file that names them stays for the next call to cancel again.
    std::vector<std::string> argv = {"scancel"};
    for (const Array& a : arrays) argv.push_back(a.jobId);
    runCommand(argv);
  } else if (!arrays.empty()) {
    ::unlink((spool + "/" + kActiveFile).c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::pair<size_t, size_t> ArrayRun::arrayOf(size_t rep) const {
  for (size_t a = 0; a < arrays.size(); ++a)
    if (rep >= arrays[a].first && rep < arrays[a].first + arrays[a].size)
      return {a, rep - arrays[a].first};
  return {0, rep};
}

void ArrayRun::prepare() {
  spool = absolute(options.spoolDir);
  if (::mkdir(spool.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error(spool +
                             ": cannot create: " + std::strerror(errno));
  // Arrays of a runner that did not live to see them end.
  std::string active;
  if (readFile(spool + "/" + kActiveFile, active)) {
    std::istringstream is(active);
    std::string folder;
    std::getline(is, folder);
    std::vector<std::string> argv = {"scancel"};
    std::string id;
    while (is >> id) argv.push_back(id);
    if (argv.size() > 1) runCommand(argv);  // those that ended are gone
    // Only a folder of this executor's own making goes.
    if (folder.rfind("slurm-", 0) == 0 &&
        folder.find('/') == std::string::npos) {
      std::error_code ignored;
      std::filesystem::remove_all(spool + "/" + folder, ignored);
    }
    ::unlink((spool + "/" + kActiveFile).c_str());
  }
  std::string pattern = spool + "/slurm-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(
        spool + ": cannot create a folder: " + std::strerror(errno));
  dir = pattern;
  if (::mkdir((dir + "/status").c_str(), 0777) != 0)
    throw std::runtime_error(dir +
                             "/status: cannot create: " + std::strerror(errno));
}

void ArrayRun::writeActive() {
  std::string bytes = dir.substr(spool.size() + 1) + "\n";
  for (const Array& a : arrays) bytes += a.jobId + "\n";
  const std::string path = spool + "/" + kActiveFile;
  writeFile(path + ".tmp", bytes);
  if (::rename((path + ".tmp").c_str(), path.c_str()) != 0)
    throw std::runtime_error(
        path + ": cannot rename into place: " + std::strerror(errno));
}

void ArrayRun::submit(size_t limit) {
  const std::string script = dir + "/task.sh";
  writeFile(script, kTaskScript);
  std::string launcher = options.launcher;
  if (launcher.empty()) {
    std::error_code error;
    launcher = std::filesystem::read_symlink("/proc/self/exe", error).string();
  }
  launcher = absolute(launcher);
  const std::vector<std::string> extra = words(options.extraOptions);

  for (size_t first = 0; first < reps.size(); first += limit) {
    Array array;
    array.first = first;
    array.size = std::min(limit, reps.size() - first);
    const size_t index = arrays.size();
    std::vector<SlurmTask> tasks;
    for (size_t i = first; i < first + array.size; ++i) {
      SlurmTask t;
      t.replication = reps[i];
      t.replication.workDir =
          absolute(reps[i].workDir.empty() ? "." : reps[i].workDir);
      t.replication.stdoutPath = absolute(reps[i].stdoutPath);
      t.replication.stderrPath = absolute(reps[i].stderrPath);
      t.statusPath = statusPath(i);
      tasks.push_back(std::move(t));
    }
    const std::string table = dir + "/table-" + std::to_string(index);
    writeFile(table, encodeSlurmTasks(tasks));

    std::string range = "--array=0-" + std::to_string(array.size - 1);
    if (options.maxParallel > 0)
      range += "%" + std::to_string(options.maxParallel);
    // The user's options come after the defaults they may override and
    // before the ones the executor cannot do without. The job starts in the
    // call's folder, which the nodes share, not in the runner's current
    // folder, which they may not.
    std::vector<std::string> argv = {"sbatch", "--job-name=varanto-runs",
                                     "--chdir=" + dir, logOption(dir, index)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--parsable", range, script, launcher, table});
    // On a failure the arrays already submitted are cancelled when the run
    // goes.
    CommandResult r = runCommand(argv);
    if (r.status != 0) commandFailed(argv, r);
    array.jobId = trimmed(r.out.substr(0, r.out.find(';')));
    if (array.jobId.empty() ||
        array.jobId.find_first_not_of("0123456789") != std::string::npos) {
      throw std::runtime_error(quoted(argv) +
                               ": no job id in its output: " + trimmed(r.out));
    }
    arrays.push_back(array);
    writeActive();
  }
}

// Lists the folder rather than trying each name: on a network file system
// a name looked up in vain can stay "missing" for a while after it appears,
// while reading the folder asks the server again.
void ArrayRun::scanStatus() {
  DIR* folder = ::opendir((dir + "/status").c_str());
  if (folder == nullptr) return;
  std::vector<size_t> found;
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const unsigned long i = std::strtoul(entry->d_name, &end, 10);
    if (*end == '\0' && end != entry->d_name && i < reps.size() && !ended[i])
      found.push_back(i);
  }
  ::closedir(folder);
  for (size_t i : found) {
    std::string text;
    if (!readFile(statusPath(i), text)) continue;
    ReplicationOutcome o;
    if (!decodeSlurmStatus(text, o)) {
      o.kind = ReplicationOutcome::Kind::kNotStarted;
      o.detail = statusPath(i) + ": damaged status file";
    }
    outcomes[i] = o;
    ended[i] = true;
  }
}

// The job ids of the arrays, or of those with a task not known to have
// ended.
std::vector<std::string> ArrayRun::jobIds(bool unfinishedOnly) const {
  std::vector<std::string> ids;
  for (const Array& a : arrays) {
    bool unfinished = false;
    for (size_t i = a.first; i < a.first + a.size; ++i)
      unfinished = unfinished || !ended[i];
    if (unfinished || !unfinishedOnly) ids.push_back(a.jobId);
  }
  return ids;
}

// The state of every task of the arrays `ids` that the controller still
// knows, by (job id, task index). False when squeue fails.
bool ArrayRun::queryQueue(
    const std::vector<std::string>& ids,
    std::map<std::pair<std::string, size_t>, std::string>& states) {
  if (ids.empty()) return true;
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
  const CommandResult r = runCommand(
      {"squeue", "-h", "-r", "-t", "all", "-j", list, "-o", "%F %K %T"});
  // A query that names only jobs the controller has forgotten fails.
  if (r.status != 0 && r.err.find("Invalid job id") == std::string::npos)
    return false;
  std::istringstream is(r.out);
  std::string job, state;
  size_t task;
  while (is >> job >> task >> state) states[{job, task}] = state;
  return true;
}

// Tasks that ended without a status file: killed by the cluster.
void ArrayRun::judgeByQueue() {
  std::map<std::pair<std::string, size_t>, std::string> states;
  const Clock::time_point now = Clock::now();
  if (!queryQueue(jobIds(true), states)) {
    if (now - lastQueueAnswer > kQueueOutage)
      throw std::runtime_error(
          "squeue: no answer from the Slurm controller "
          "for five minutes");
    return;
  }
  lastQueueAnswer = now;
  for (size_t i = 0; i < reps.size(); ++i) {
    if (ended[i]) continue;
    const auto [a, task] = arrayOf(i);
    const auto found = states.find({arrays[a].jobId, task});
    const std::string state = found == states.end() ? "UNKNOWN" : found->second;
    if (stillRunning(state)) continue;
    outcomes[i].kind = ReplicationOutcome::Kind::kKilled;
    outcomes[i].status = 0;
    outcomes[i].detail = state;
    if (endedByItself(state) || state == "UNKNOWN") {
      // The job's log holds something only when the launcher could not
      // start, or could not read its task or write its status (say, it is
      // not at the same path on the node): then no status file is coming.
      const std::string why = lastLine(logPath(a, task));
      if (firstSeenEnded[i] == Clock::time_point{}) firstSeenEnded[i] = now;
      if (why.empty() && now - firstSeenEnded[i] < kStatusGrace) continue;
      if (!why.empty()) outcomes[i].detail += ": " + why;
    }
    ended[i] = true;
  }
}

// A replication that died of SIGTERM or SIGKILL may have been ended by the
// cluster just before its launcher, which then lived to write its status.
void ArrayRun::confirmSignals() {
  std::vector<size_t> doubtful;
  for (size_t i = 0; i < reps.size(); ++i) {
    const ReplicationOutcome& o = outcomes[i];
    if (o.kind == ReplicationOutcome::Kind::kSignalled &&
        (o.status == SIGTERM || o.status == SIGKILL))
      doubtful.push_back(i);
  }
  // A task that is being cleaned up shows as COMPLETING until Slurm has
  // ended all its processes; its final state follows within moments.
  const Clock::time_point deadline = Clock::now() + kSettleWait;
  milliseconds pause(100);
  while (!doubtful.empty()) {
    std::map<std::pair<std::string, size_t>, std::string> states;
    if (!queryQueue(jobIds(false), states)) return;
    std::vector<size_t> undecided;
    for (size_t i : doubtful) {
      const auto [a, task] = arrayOf(i);
      const auto found = states.find({arrays[a].jobId, task});
      if (found == states.end() || endedByItself(found->second)) continue;
      if (stillRunning(found->second)) {
        undecided.push_back(i);
        continue;
      }
      outcomes[i].kind = ReplicationOutcome::Kind::kKilled;
      outcomes[i].status = 0;
      outcomes[i].detail = found->second;
    }
    doubtful = std::move(undecided);
    if (doubtful.empty() || Clock::now() >= deadline) return;
    ::poll(nullptr, 0, static_cast<int>(pause.count()));
    pause = std::min(pause * 2, milliseconds(1000));
  }
}

// Cancels the arrays that have a task not known to have ended. An array
// that ended long ago may be gone from the controller, which scancel
// reports as an invalid job id: that one needs no cancelling.
void ArrayRun::cancel() {
  std::vector<std::string> argv = {"scancel"};
  const std::vector<std::string> ids = jobIds(true);
  if (ids.empty()) return;
  argv.insert(argv.end(), ids.begin(), ids.end());
  const CommandResult r = runCommand(argv);
  if (r.status != 0 && r.err.find("Invalid job id") == std::string::npos)
    commandFailed(argv, r);
}

std::vector<ReplicationOutcome> ArrayRun::run(int stopFd) {
  prepare();
  submit(maxArraySize());

  // A status file renamed into place wakes the wait at once where the file
  // system tells (a local one); elsewhere the timeout finds it.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0)
    ::inotify_add_watch(watch, (dir + "/status").c_str(), IN_MOVED_TO);
  milliseconds interval(100);
  auto queueInterval = milliseconds(2000);
  Clock::time_point nextQueue = Clock::now() + queueInterval;
  bool stopped = false;
  while (true) {
    scanStatus();
    if (remaining() == 0) break;
    if (Clock::now() >= nextQueue) {
      judgeByQueue();
      if (remaining() == 0) break;
      queueInterval = std::min(queueInterval * 2, milliseconds(8000));
      nextQueue = Clock::now() + queueInterval;
    }
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {watch, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(interval.count()));
    if (ready > 0 && stopFd >= 0 && fds[0].revents != 0) {
      stopped = true;
      break;
    }
    if (ready > 0 && fds[1].revents != 0) {
      char buffer[4096];
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
      interval = milliseconds(100);
    } else {
      interval = std::min(interval * 2, milliseconds(1000));
    }
  }
  if (watch >= 0) ::close(watch);

  if (stopped) {
    const std::vector<bool> endedBefore = ended;
    cancel();
    // The cancelled tasks get a moment to end, so that none still writes
    // its files when the call has returned.
    const Clock::time_point deadline = Clock::now() + kSettleWait;
    milliseconds pause(100);
    while (Clock::now() < deadline) {
      std::map<std::pair<std::string, size_t>, std::string> states;
      if (queryQueue(jobIds(true), states) &&
          std::none_of(states.begin(), states.end(),
                       [](const auto& s) { return stillRunning(s.second); }))
        break;
      ::poll(nullptr, 0, static_cast<int>(pause.count()));
      pause = std::min(pause * 2, milliseconds(1000));
    }
    // What ended before the stop stands; so does what exited by itself
    // since. A replication that died of the cancel's signal was cancelled.
    scanStatus();
    for (size_t i = 0; i < reps.size(); ++i) {
      const ReplicationOutcome& o = outcomes[i];
      if (endedBefore[i] ||
          (ended[i] && (o.kind != ReplicationOutcome::Kind::kSignalled ||
                        (o.status != SIGTERM && o.status != SIGKILL))))
        continue;
      outcomes[i].kind = ReplicationOutcome::Kind::kKilled;
      outcomes[i].status = 0;
      outcomes[i].detail = "CANCELLED";
    }
  } else {
    confirmSignals();
  }
  settled = true;
  return outcomes;
}

}  // namespace

std::vector<ReplicationOutcome> runSlurmArrays(
    const std::vector<Replication>& reps, const SlurmOptions& options,
    int stopFd) {
  if (reps.empty()) return {};
  ArrayRun run(reps, options);
  return run.run(stopFd);
}
