#include "runs/study.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/results.h"
#include "analysis/varanto.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/stat.h"
#include "runs/executor.h"
#include "runs/local_executor.h"
#include "runs/out_of_memory.h"
#include "runs/precision.h"
#include "runs/replication.h"
#include "runs/replication_output.h"
#include "runs/slurm_executor.h"
#include "runs/slurm_task.h"
#include "runs/study_file.h"
#include "runs/study_store.h"

const char kStudyUsage[] =
    "varanto-runs study [-j N] [-c conf] [-q] [-k] [-T seconds] "
    "[-e local|slurm] [-s options] [-b N] study_file\n"
    "varanto-runs status [-c conf] study_file\n"
    "varanto-runs analyse [varanto options] study_file\n";

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// The study stopped at maxruns with its stopping rule not met.
constexpr int kNotPrecise = 3;
// The report was made from experiments of unequal run counts.
constexpr int kUnequalRuns = 4;
// Cancelled Slurm tasks of an earlier run did not end in time: nothing ran.
constexpr int kEarlierTasksRun = 5;
// Lines naming what falls short when a study stops at maxruns.
constexpr size_t kShortfallLines = 20;
// Experiments named one by one in the warnings about equal runs.
constexpr size_t kEqualRunsWarnings = 10;
// Lines of a failed replication's standard error shown in the report.
constexpr int kStderrLines = 10;
// Replications in flight on Slurm unless -j says otherwise: the cores of
// the machine that submits them are no measure of a cluster.
constexpr unsigned kSlurmDefaultJobs = 100;

enum class ExecutorKind { kLocal, kSlurm };

struct Settings {
  std::string studyFile;
  unsigned jobs = 0;
  double cl = 0.9;
  bool quiet = false;
  ExecutorKind executor = ExecutorKind::kLocal;
  bool slurmOptionsGiven = false;
  std::string slurmOptions;
  bool keepGoing = false;
  bool timeoutGiven = false;
  double timeout = 0.0;
  // With -e slurm: the replications per task of an array (0: not given).
  unsigned perTask = 0;
  // --pooled: the report takes the pooled analysis, whatever the study's
  // seeds.
  bool pooled = false;
};

// Prints what the study directory holds; returns the exit status.
int printStatus(const StudyFile& study, Configuration& conf,
                const Settings& settings);

void usage(FILE* to) {
  std::fputs("usage:\n", to);
  std::fputs(kStudyUsage, to);
  std::fputs(
      "-j N        run up to N replications at once (default: the number of "
      "cores;\n"
      "            with -e slurm, 100 in the queue at once)\n"
      "-c conf     confidence level of the effects (default = 0.90)\n"
      "-q          no progress on standard error\n"
      "-k          keep going after a replication failed twice: finish the "
      "round,\n"
      "            then report every failure\n"
      "-T seconds  end a replication that runs longer (replaces the study "
      "file's\n"
      "            timeout)\n"
      "-e executor local (default) or slurm\n"
      "-s options  extra sbatch options (replace the study file's slurm "
      "line)\n"
      "-b N        with -e slurm, a task for every N replications of an "
      "array, its\n"
      "            tasks sharing them (default: chosen from the time "
      "replications take\n"
      "            and the time the cluster takes to start a task; -j then "
      "counts tasks)\n"
      "exit status of study: 0 the stopping rule held, 1 failure, 2 usage "
      "error,\n"
      "3 stopped at maxruns with the stopping rule not met, 4 the report "
      "was made\nfrom experiments of unequal run counts, 5 cancelled Slurm "
      "tasks of an earlier run\nstill run (the same command goes on once "
      "they have ended)\n"
      "--pooled    the report's analysis pools the errors of every "
      "experiment\n"
      "            instead of pairing the experiments by seed\n",
      to);
}

// Reads the options of `study` (all) or `status` (-c only). Returns an exit
// status, or -1 to go on.
int readOptions(int argc, char** argv, Settings& s, bool study) {
  static const option kLongOptions[] = {
      {"pooled", no_argument, nullptr, 'P'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, study ? "hj:c:qkT:e:s:b:" : "hc:",
                          study ? kLongOptions : nullptr, nullptr)) != -1) {
    switch (c) {
      case 'P':
        s.pooled = true;
        break;
      case 'h':
        usage(stdout);
        return kSuccess;
      case 'j': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || n < 1 || n > 4096) {
          std::fprintf(stderr, "varanto-runs: -j: not a number from 1 to 4096: %s\n",
                       optarg);
          return kUsageError;
        }
        s.jobs = static_cast<unsigned>(n);
        break;
      }
      case 'c':
        if (!readConfidenceLevel(optarg, s.cl)) {
          std::fprintf(stderr,
                       "varanto-runs: -c: not a level between 0 and 1: %s\n",
                       optarg);
          return kUsageError;
        }
        break;
      case 'q':
        s.quiet = true;
        break;
      case 'k':
        s.keepGoing = true;
        break;
      case 'T': {
        char* end = nullptr;
        errno = 0;
        s.timeout = std::strtod(optarg, &end);
        if (*optarg == '\0' || *end != '\0' || errno != 0 ||
            !std::isfinite(s.timeout) || s.timeout <= 0) {
          std::fprintf(stderr,
                       "varanto-runs: -T: not a positive number of seconds: "
                       "%s\n",
                       optarg);
          return kUsageError;
        }
        s.timeoutGiven = true;
        break;
      }
      case 'e':
        if (std::strcmp(optarg, "local") == 0) {
          s.executor = ExecutorKind::kLocal;
        } else if (std::strcmp(optarg, "slurm") == 0) {
          s.executor = ExecutorKind::kSlurm;
        } else {
          std::fprintf(stderr,
                       "varanto-runs: -e: local or slurm, not %s\n", optarg);
          return kUsageError;
        }
        break;
      case 's':
        s.slurmOptions = optarg;
        s.slurmOptionsGiven = true;
        break;
      case 'b': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || n < 1 ||
            n > static_cast<long>(kMaxReplicationsPerTask)) {
          std::fprintf(stderr,
                       "varanto-runs: -b: not a number from 1 to %zu: %s\n",
                       kMaxReplicationsPerTask, optarg);
          return kUsageError;
        }
        s.perTask = static_cast<unsigned>(n);
        break;
      }
      default:
        usage(stderr);
        return kUsageError;
    }
  }
  if (argc - optind != 1) {
    usage(stderr);
    return kUsageError;
  }
  s.studyFile = argv[optind];
  if (s.perTask != 0 && s.executor != ExecutorKind::kSlurm) {
    std::fprintf(stderr,
                 "varanto-runs: -b: only with -e slurm, where each task of a "
                 "job array can run several replications\n");
    return kUsageError;
  }
  if (s.jobs == 0 && s.executor == ExecutorKind::kSlurm) {
    s.jobs = kSlurmDefaultJobs;
  } else if (s.jobs == 0) {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.jobs = cores > 0 ? static_cast<unsigned>(cores) : 1;
  }
  return -1;
}

std::string objectFailure(const Object& o, const std::string& failure) {
  if (!failure.empty()) return failure;
  return "exception raised by the instance #" + std::to_string(o.getId()) +
         " of class " + o.getName();
}

// Reads the measure configuration of `study`; it must bound the runs.
void readMeasures(const StudyFile& study, Configuration& conf) {
  const std::string path = study.resolve(study.measures);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw StudyError(path + ": cannot open: " + std::strerror(errno));
  }
  try {
    onFile(path, [&] { conf.parse(path); });
  } catch (const Configuration& e) {
    throw StudyError(objectFailure(e, e.getFailure()));
  }
  if (conf.getMaxReplics() < 2) {
    throw StudyError(path +
                     ": maxruns must be at least 2: the analysis estimates "
                     "its errors from the spread between runs");
  }
  if (study.independentSeeds && conf.getMaxReplics() > kMaxIndependentRounds) {
    throw StudyError(path + ": maxruns must be at most " +
                     std::to_string(kMaxIndependentRounds) +
                     " with independent seeds, which are numbers from 1 to " +
                     "that many");
  }
  // An averaged response the configuration does not store would be missing
  // from every run saved: refused before any replication runs.
  const ResponseChoice response = responseOf(study.responseVar);
  if (response.isStatistic()) return;
  bool stored = false;
  MetricDescAvg descriptor;
  conf.getDescAvg(stored, descriptor, response.measure, 0);
  if (stored) return;
  std::ostringstream listing;
  conf.dump(listing);
  std::set<std::string> names;
  std::string line;
  for (std::istringstream lines(listing.str()); std::getline(lines, line);) {
    if (line.compare(0, 2, "s;") != 0) continue;
    names.insert(line.substr(2, line.find(';', 2) - 2));
  }
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  throw StudyError(
      path + ": stores no averaged measure " + response.measure +
      ", the response variable of " + study.path + ": add an entry 's " +
      response.measure + " 0 out 0.90' (it stores " +
      (list.empty() ? std::string("no averaged measure") : list) + ")");
}

// ---------------------------------------------------------------------------
// The analysis of the saved rounds, by the analysis library's own steps.

std::string analysisFailure(const std::string& what) {
  return "the analysis of the study failed: " + what;
}

// Runs the analysis `steps` of the design file `design`.
template <typename Steps>
void analyse(const std::string& design, Steps steps) {
  std::string outOfMemory = analysisFailure(design + ": out of memory");
  try {
    steps();
  } catch (const DesignFailure& f) {
    throw StudyError(analysisFailure(f.what()));
  } catch (const Input& e) {
    throw StudyError(analysisFailure(objectFailure(e, e.getFailure())));
  } catch (const Metrics& e) {
    throw StudyError(analysisFailure(objectFailure(e, e.getFailure())));
  } catch (const Object& e) {
    throw StudyError(analysisFailure(objectFailure(e, "")));
  } catch (const std::bad_alloc&) {
    // No room may be left for a new message: the one made before is moved.
    throw OutOfMemory{std::move(outOfMemory)};
  }
}

// The analysis of the design file `design` on the experiment files of the
// study directory `dir`, whatever directory the design file names: a study
// copied or moved analyses its own runs.
// The analysis is the one the design file names (paired by seed unless the
// study's seeds are independent), or the pooled one with `pooled`.
void loadDesign(config& cfg, const std::string& design, const std::string& dir,
                bool pooled) {
  cfg.parseConfigFile(design, "", dir);
  cfg.setPaired(!pooled && cfg.designAsksPaired());
  cfg.keepOnlySelected(false, 0);
  cfg.loadData();
  cfg.completeMatrix();
  cfg.compEffects(false, false, 0);
  cfg.compSquares(false, 0);
}

// Each effect's half-width from the analysis of the saved rounds, the
// study's own (paired by seed unless its seeds are independent) or the
// pooled one with `pooled`.
EffectWidths effectWidths(const std::string& design, const std::string& dir,
                          double cl, uint32_t rounds, bool pooled) {
  EffectWidths widths;
  analyse(design, [&] {
    config cfg;
    loadDesign(cfg, design, dir, pooled);
    ResultSettings settings;
    settings.designFile = design;
    settings.cl = cl;
    widths = effectWidthsOf(computeResults(cfg, settings), rounds);
  });
  if (widths.effects.empty()) {
    throw StudyError(analysisFailure(design + ": a design of no effect"));
  }
  return widths;
}

std::string formatDuration(double seconds) {
  if (!(seconds >= 0) || seconds > 1e8) return "?";
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60,
                  s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

// "'a b'" for a shell, so that a failed replication can be run again by
// pasting its line.
std::string shellQuoted(const std::string& word) {
  bool plain = !word.empty();
  for (char c : word) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) ||
                      std::strchr("@%+=:,./-_", c) != nullptr);
  }
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string lastLines(const std::string& path, int lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  // The start of the last `lines` lines: after the lines-th line end from
  // the back, or the whole tail when it has fewer.
  size_t start = 0;
  size_t end = tail.size();
  for (int n = 0; n < lines && end > 0; ++n) {
    const size_t nl = tail.rfind('\n', end - 1);
    if (nl == std::string::npos) {
      start = 0;
      break;
    }
    start = nl + 1;
    end = nl;
  }
  return tail.substr(start);
}

// ---------------------------------------------------------------------------
// SIGINT and SIGTERM: a byte in a pipe that the runner waits on.

int stopPipe[2] = {-1, -1};

void onStop(int) {
  const int saved = errno;
  const char b = 1;
  ssize_t ignored = ::write(stopPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

int installStopHandlers() {
  if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw StudyError(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return stopPipe[0];
}

bool stopRequested(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// ---------------------------------------------------------------------------
// Progress on standard error: a live line on a terminal, a line per round
// elsewhere.

class Progress {
 public:
  explicit Progress(bool quiet)
      : show(!quiet), tty(::isatty(2) == 1),
        start(std::chrono::steady_clock::now()) {}

  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
  }
  // The live line (terminal only).
  void live(const std::string& text) {
    if (!show || !tty) return;
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    liveShown = true;
  }
  // A finished round (not on a terminal, where the live line says it).
  void round(const std::string& text) {
    if (show && !tty) line(text);
  }
  // A message of its own line, shown even with -q when `always`.
  void line(const std::string& text, bool always = false) {
    if (!show && !always) return;
    if (liveShown) std::fputs("\r\033[K", stderr);
    liveShown = false;
    std::fprintf(stderr, "varanto-runs: %s\n", text.c_str());
  }
  void clear() {
    if (liveShown) std::fputs("\r\033[K", stderr);
    liveShown = false;
  }

 private:
  bool show;
  bool tty;
  bool liveShown = false;
  std::chrono::steady_clock::time_point start;
};

// ---------------------------------------------------------------------------
// What falls short of the stopping rule.

// Whether the responses of `e`'s runs are all equal in a study that passes
// a seed: the mark of a model that ignores it.
bool equalRuns(const Experiment& e, const StudyFile& study) {
  return !study.unseeded && e.response.allEqual();
}

std::string equalRunsText(const Experiment& e, const StudyFile& study) {
  return "all " + std::to_string(e.response.runs) + " runs give " +
         study.responseVar + " = " + shortNumber(e.response.first) +
         ", as from a model that ignores its seed";
}

// What keeps experiment `e`, of `r` runs, from passing its check: equal
// runs, or each checked population too wide with the runs that would make
// it pass. Raises `needed` to the most runs a projection asks for.
std::vector<std::string> experimentShortfall(Experiment& e,
                                             const StudyFile& study,
                                             uint32_t r, double& needed) {
  std::vector<std::string> lines;
  if (equalRuns(e, study)) {
    lines.push_back(equalRunsText(e, study) +
                    ": no number of runs makes it precise");
    return lines;
  }
  if (r < 2) return lines;
  try {
    for (const CheckedPopulation& c : e.input->checkedPopulations()) {
      if (c.passes) continue;
      needed = std::max(needed,
                        projectedRuns(c.width, c.threshold, r, c.level, 1));
      lines.push_back(describeCheck(c, r));
    }
  } catch (const Object& o) {
    throw StudyError("the replication check failed: " + objectFailure(o, ""));
  }
  return lines;
}

// ---------------------------------------------------------------------------

class Runner {
 public:
  Runner(const StudyFile& s, const Configuration& c, StudyStore& st,
         const Settings& set, int stop)
      : study(s), store(st), settings(set), stopFd(stop),
        progress(set.quiet), maxRuns(c.getMaxReplics()),
        timeout(set.timeoutGiven ? set.timeout : s.timeout),
        pace(std::max<size_t>(st.getExperiments().size(),
                              2 * static_cast<size_t>(set.jobs))) {
    char* real = ::realpath(study.folder.c_str(), nullptr);
    if (real == nullptr) {
      throw StudyError(study.folder + ": cannot resolve: " +
                       std::strerror(errno));
    }
    workDir = real;
    std::free(real);
    warnedEqual.assign(store.getExperiments().size(), false);
  }

  int run();

 private:
  struct Task {
    Experiment* exp;
    uint32_t round;
    int attempt;
  };

  Replication replicationOf(const Task& t) const;
  // The seed of `t`'s replication, which its run record carries.
  uint32_t seedOf(const Task& t) const {
    return replicationSeed(study, t.exp->levels, t.round);
  }
  // Takes what a finished replication delivered into `record`; returns
  // why it failed, empty when it did not.
  std::string collect(const Task& t, const ReplicationOutcome& o,
                      std::string& record) const;
  // Handles one ended replication. Returns false when the study cannot go
  // on (a second failure, reported). With -k a second failure is kept for
  // the report at the end, and no round after its own is started.
  bool finished(const Task& t, const ReplicationOutcome& o,
                std::deque<Task>& retries);
  // The last round whose replications may start: maxruns, or the first
  // round that a replication failed twice in.
  uint32_t lastRound() const;
  // Moves the rounds now complete, applying the stopping rule after each;
  // true when it holds.
  bool advance();
  bool ruleHolds();
  // Warns of the experiments whose runs have all turned out equal.
  void warnOfEqualRuns(const std::vector<const Experiment*>& found);
  // What keeps the stopping rule from holding: the experiments and
  // measures that fall short, the half-width against the target, and the
  // runs that would meet them; each line indented.
  std::vector<std::string> shortfall() const;
  void reportFailure(const Task& t, const std::string& why) const;
  // Reports every failure kept with -k and ends the study.
  int failedStudy();
  // The state after the last round: checks, half-width, time.
  std::string summary() const;
  // Runs of the rounds up to maxruns not saved yet.
  uint64_t runsLeft() const;
  std::string liveText(uint32_t doneInRound) const;
  std::string commandLine(const Replication& rep) const;
  void removeWork(const Task& t) const;

  std::unique_ptr<Executor> makeExecutor() const;
  // Saves the runs of `ended` that delivered a sound record.
  void keepFinished(const std::vector<Executor::Ended>& ended,
                    std::map<uint64_t, Task>& running);
  int runReplications();
  int interrupted();
  int complete();

  const StudyFile& study;
  StudyStore& store;
  const Settings& settings;
  int stopFd;
  Progress progress;
  uint32_t maxRuns;
  double timeout;
  std::string workDir;
  std::string stopReason;
  std::string design;
  // From the last round: experiments that pass their check, and the
  // effects' half-width (when known).
  size_t passing = 0;
  bool haveHalfWidth = false;
  EffectWidths lastWidths;
  // Experiments that a fold-over added run the rounds the others hold.
  bool catchingUp = false;
  // Whether the stopping rule held when the study stopped, not merely
  // maxruns.
  bool ruleMet = false;
  // Replications that failed twice under -k, and the first round of theirs.
  struct Failure {
    Task task;
    std::string why;
  };
  std::vector<Failure> failures;
  uint32_t failedRound = UINT32_MAX;
  // Experiments already warned of for equal runs, and how many were named.
  std::vector<bool> warnedEqual;
  size_t equalNamed = 0;
  // The ends of this invocation's replications, for the time left.
  ReplicationPace pace;
};

uint64_t Runner::runsLeft() const {
  uint64_t saved = 0;
  for (const auto& e : store.getExperiments()) {
    saved += static_cast<uint64_t>(
        std::distance(e->held.begin(), e->held.upper_bound(maxRuns)));
    saved += static_cast<uint64_t>(std::distance(
        e->pending.begin(), e->pending.upper_bound(maxRuns)));
  }
  const uint64_t all =
      static_cast<uint64_t>(maxRuns) * store.getExperiments().size();
  return all > saved ? all - saved : 0;
}

Replication Runner::replicationOf(const Task& t) const {
  Replication rep;
  rep.argv = expandCommand(study.command, t.exp->values, seedOf(t),
                           store.workPath(*t.exp, t.round, ".rec"));
  rep.workDir = workDir;
  rep.stdoutPath = store.workPath(*t.exp, t.round, ".out");
  rep.stderrPath = store.workPath(*t.exp, t.round, ".err");
  rep.timeout = timeout;
  return rep;
}

std::string Runner::commandLine(const Replication& rep) const {
  std::string line = "cd " + shellQuoted(rep.workDir) + " &&";
  for (const std::string& a : rep.argv) line += " " + shellQuoted(a);
  return line;
}

void Runner::removeWork(const Task& t) const {
  for (const char* suffix : {".out", ".err", ".rec"}) {
    ::unlink(store.workPath(*t.exp, t.round, suffix).c_str());
  }
}

std::string Runner::collect(const Task& t, const ReplicationOutcome& o,
                            std::string& record) const {
  switch (o.kind) {
    case ReplicationOutcome::Kind::kExited:
      if (o.status != 0) return "exit status " + std::to_string(o.status);
      break;
    case ReplicationOutcome::Kind::kSignalled:
      return "ended by signal " + std::to_string(o.status) + " (" +
             strsignal(o.status) + ")";
    case ReplicationOutcome::Kind::kKilled:
      return "ended by the cluster: " + o.detail;
    case ReplicationOutcome::Kind::kNotStarted:
      return "not started: " + o.detail;
    case ReplicationOutcome::Kind::kTimedOut:
      return "ran longer than its timeout of " + shortNumber(timeout) +
             " s and was ended";
  }
  const std::string out = study.deliversRecord()
                              ? store.workPath(*t.exp, t.round, ".rec")
                              : store.workPath(*t.exp, t.round, ".out");
  std::ifstream in(out, std::ios::binary);
  if (!in.is_open()) {
    return study.deliversRecord() ? "exit status 0, but no run record in " + out
                                  : "no standard output file " + out;
  }
  try {
    if (study.deliversRecord()) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      record = bytes.str();
      checkRecord(record, seedOf(t), study.responseVar);
    } else {
      record = recordFromText(in, seedOf(t));
      checkRecord(record, seedOf(t), study.responseVar);
    }
  } catch (const OutputError& e) {
    return "exit status 0, but " + out + ": " + e.what();
  } catch (const std::bad_alloc&) {
    return "exit status 0, but " + out + ": too large to load";
  }
  return "";
}

void Runner::reportFailure(const Task& t, const std::string& why) const {
  const Replication rep = replicationOf(t);
  std::string msg = "a replication failed twice: experiment " +
                    t.exp->label + " (" + t.exp->fileName + "), seed " +
                    std::to_string(seedOf(t)) + ": " + why +
                    "\n  command: " + commandLine(rep);
  const std::string tail = lastLines(rep.stderrPath, kStderrLines);
  if (tail.empty()) {
    msg += "\n  its standard error (" + rep.stderrPath + ") is empty";
  } else {
    msg += "\n  the last lines of its standard error (" + rep.stderrPath +
           "):";
    std::istringstream lines(tail);
    std::string l;
    while (std::getline(lines, l)) msg += "\n    " + l;
  }
  std::fprintf(stderr, "varanto-runs: %s\n", msg.c_str());
}

bool Runner::finished(const Task& t, const ReplicationOutcome& o,
                      std::deque<Task>& retries) {
  pace.ended(progress.elapsed());
  std::string record;
  const std::string why = collect(t, o, record);
  if (why.empty()) {
    store.saveRun(*t.exp, t.round, record);
    removeWork(t);
    return true;
  }
  if (t.attempt == 1) {
    progress.line("experiment " + t.exp->label + ", seed " +
                  std::to_string(seedOf(t)) + ": " + why +
                  "; running it again");
    retries.push_back({t.exp, t.round, 2});
    return true;
  }
  if (settings.keepGoing) {
    progress.line("experiment " + t.exp->label + ", seed " +
                  std::to_string(seedOf(t)) + ": " + why +
                  "; failed twice, the others go on to the end of round " +
                  std::to_string(std::min(failedRound, t.round)));
    failures.push_back({t, why});
    failedRound = std::min(failedRound, t.round);
    return true;
  }
  progress.clear();
  reportFailure(t, why);
  return false;
}

uint32_t Runner::lastRound() const { return std::min(maxRuns, failedRound); }

int Runner::failedStudy() {
  progress.clear();
  for (const Failure& f : failures) reportFailure(f.task, f.why);
  std::fprintf(stderr,
               "varanto-runs: %zu replications failed twice; %zu runs saved; "
               "the same command resumes the study\n",
               failures.size(), store.countSaved());
  return kFailure;
}

bool Runner::ruleHolds() {
  const uint32_t r = store.getRounds();
  auto& exps = store.getExperiments();
  passing = 0;
  bool checks = true;
  std::vector<const Experiment*> equal;
  try {
    for (auto& e : exps) {
      // Equal runs are no sign of precision: a model that ignores its seed
      // gives them at every level and width.
      const bool flat = equalRuns(*e, study);
      if (flat && !warnedEqual[e->index]) {
        warnedEqual[e->index] = true;
        equal.push_back(e.get());
      }
      if (r >= 2 && !flat && e->input->checkConfidence()) ++passing;
      checks = !flat && e->input->check() && checks;
    }
  } catch (const Object& o) {
    throw StudyError("the replication check failed: " + objectFailure(o, ""));
  }
  // Experiments added by a fold-over first catch up with the rounds the
  // others hold: the analysis needs the same r everywhere.
  catchingUp = false;
  for (auto& e : exps) catchingUp = catchingUp || e->held.count(r + 1) != 0;
  warnOfEqualRuns(equal);
  haveHalfWidth = false;
  if (r >= 2 && !catchingUp && (study.hasTarget || !settings.quiet)) {
    lastWidths = effectWidths(design, store.getDirectory(), settings.cl, r,
                              settings.pooled);
    haveHalfWidth = true;
  }
  const bool targetMet =
      !study.hasTarget || (haveHalfWidth && lastWidths.within(study.target));
  ruleMet = r >= 2 && passing == exps.size() && targetMet;
  if (r >= maxRuns) {
    stopReason = "maxruns (" + std::to_string(maxRuns) + ") reached";
    if (!ruleMet) stopReason += " with the stopping rule not met";
    return true;
  }
  if (catchingUp) return false;
  if (!checks) return false;
  stopReason = "every experiment passes its replication check";
  if (study.hasTarget) {
    if (!targetMet) return false;
    stopReason += " and every effect's half-width is within the target";
  }
  return true;
}

void Runner::warnOfEqualRuns(const std::vector<const Experiment*>& found) {
  size_t more = 0;
  for (const Experiment* e : found) {
    if (equalNamed == kEqualRunsWarnings) {
      ++more;
      continue;
    }
    ++equalNamed;
    progress.line("warning: experiment " + e->label + " (" + e->fileName +
                      "): " + equalRunsText(*e, study) +
                      "; it never counts as precise (\"unseeded\" in the "
                      "study file takes equal runs as they are)",
                  true);
  }
  if (more > 0) {
    progress.line("warning: " + std::to_string(more) +
                      " more experiments whose runs all give one value of " +
                      study.responseVar,
                  true);
  }
}

std::vector<std::string> Runner::shortfall() const {
  const uint32_t r = store.getRounds();
  std::vector<std::string> lines;
  size_t more = 0;
  double needed = 0;
  for (const auto& e : store.getExperiments()) {
    for (const std::string& l : experimentShortfall(*e, study, r, needed)) {
      if (lines.size() < kShortfallLines) {
        lines.push_back("  " + e->fileName + " " + e->label + ": " + l);
      } else {
        ++more;
      }
    }
  }
  if (more > 0) {
    lines.push_back("  and " + std::to_string(more) +
                    " more (varanto-runs status lists every one)");
  }
  if (study.hasTarget && haveHalfWidth && !lastWidths.within(study.target)) {
    const double p = lastWidths.projected(study.target, settings.cl);
    needed = std::max(needed, p);
    lines.push_back("  the half-width " + lastWidths.widestText() +
                    (lastWidths.allEqual() ? "" : ",") + " > the target " +
                    shortNumber(study.target) + ": " + projectionText(p));
  }
  if (needed > 0) {
    lines.push_back("  about " + runsText(needed) +
                    " runs in all would meet them: raise maxruns and run the "
                    "same command to go on");
  }
  return lines;
}

std::string Runner::summary() const {
  const size_t n = store.getExperiments().size();
  const uint32_t r = store.getRounds();
  std::string text = std::to_string(passing) + "/" + std::to_string(n) +
                     " experiments pass the check";
  if (haveHalfWidth) {
    char buf[64];
    text += ", half-width " + lastWidths.widestText();
    if (study.hasTarget) {
      std::snprintf(buf, sizeof buf, " (target %g)", study.target);
      text += buf;
    }
  } else if (catchingUp) {
    text += ", half-width not known while the experiments a fold-over added "
            "catch up";
  }
  const double now = progress.elapsed();
  text += ", " + formatDuration(now) + " elapsed";
  if (maxRuns > r) {
    // Up to maxruns at the pace of the last replications: the rule may
    // stop the study before, and a pace may change.
    const double left = pace.secondsLeft(now, runsLeft());
    if (left >= 0) {
      text += ", about " + formatDuration(left) + " left to maxruns";
    }
  }
  return text;
}

std::string Runner::liveText(uint32_t doneInRound) const {
  return "round " + std::to_string(store.getRounds() + 1) + ": " +
         std::to_string(doneInRound) + "/" +
         std::to_string(store.getExperiments().size()) + " runs, " +
         summary();
}

bool Runner::advance() {
  while (store.moveNextRound()) {
    const bool holds = ruleHolds();
    progress.round("round " + std::to_string(store.getRounds()) +
                   " complete: " + summary());
    if (holds) return true;
  }
  return false;
}

uint32_t doneIn(StudyStore& store, uint32_t seed) {
  uint32_t n = 0;
  for (const auto& e : store.getExperiments()) {
    n += e->held.count(seed) + e->pending.count(seed);
  }
  return n;
}

int Runner::interrupted() {
  progress.clear();
  std::fprintf(stderr,
               "varanto-runs: interrupted: %zu runs saved (%u complete "
               "rounds); the same command resumes the study\n",
               store.countSaved(), store.getRounds());
  return kFailure;
}

int Runner::complete() {
  for (const Failure& f : failures) reportFailure(f.task, f.why);
  progress.line("stopped after " + std::to_string(store.getRounds()) +
                " rounds: " + stopReason + "; the design is " + design);
  if (!ruleMet) {
    progress.clear();
    std::fprintf(stderr,
                 "varanto-runs: stopped at maxruns (%u) with the stopping rule "
                 "not met (exit status %d):\n",
                 maxRuns, kNotPrecise);
    for (const std::string& l : shortfall()) {
      std::fprintf(stderr, "%s\n", l.c_str());
    }
  }
  const std::string dir = store.getDirectory();
  bool unequal = false;
  analyse(design, [&] {
    config cfg;
    loadDesign(cfg, design, dir, settings.pooled);
    cfg.printOutput(settings.cl);
    unequal = cfg.hasUnequalCounts() || cfg.getRunsLeftOut() > 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      throw StudyError(std::string("standard output: cannot write: ") +
                       std::strerror(errno));
    }
    cfg.saveVerifyData(dir + "/response.dat", dir + "/quantile.dat", false, 0);
  });
  if (!ruleMet) return kNotPrecise;
  if (unequal) {
    std::fprintf(stderr,
                 "varanto-runs: the experiments hold unequal numbers of runs: "
                 "the report above is not that of a balanced design (exit "
                 "status %d)\n",
                 kUnequalRuns);
    return kUnequalRuns;
  }
  return kSuccess;
}

int Runner::run() {
  design = store.writeDesign();
  for (const std::string& note : store.getNotes()) {
    progress.line("warning: " + note, true);
  }
  if (ruleHolds() || advance()) return complete();
  return runReplications();
}

std::unique_ptr<Executor> Runner::makeExecutor() const {
  if (settings.executor == ExecutorKind::kLocal) {
    return std::make_unique<LocalExecutor>(settings.jobs);
  }
  SlurmOptions options;
  options.spoolDir = store.getDirectory();
  options.maxInFlight = settings.jobs;
  options.perTask = settings.perTask;  // 0: the executor chooses
  options.extraOptions =
      settings.slurmOptionsGiven ? settings.slurmOptions : study.slurmOptions;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw StudyError("cannot find the varanto-runs executable");
  options.launcher.assign(self, static_cast<size_t>(n));
  return std::make_unique<SlurmExecutor>(options);
}

void Runner::keepFinished(const std::vector<Executor::Ended>& ended,
                          std::map<uint64_t, Task>& running) {
  for (const Executor::Ended& en : ended) {
    const auto found = running.find(en.key);
    if (found == running.end()) continue;
    const Task done = found->second;
    running.erase(found);
    std::string record;
    if (collect(done, en.outcome, record).empty()) {
      store.saveRun(*done.exp, done.round, record);
      removeWork(done);
    }
  }
}

// The one loop of a study, whatever the executor: it keeps the executor
// busy with the replications of the current round and, while it has room,
// of the rounds after it; retries a failed replication once; moves every
// round that is complete and applies the stopping rule after each; and on a
// stop keeps every run that has ended.
int Runner::runReplications() {
  const std::unique_ptr<Executor> executor = makeExecutor();
  std::map<uint64_t, Task> running;
  uint64_t nextKey = 0;
  std::deque<Task> retries;
  auto& exps = store.getExperiments();
  uint32_t cursorSeed = store.getRounds() + 1;
  size_t cursorExp = 0;
  const auto nextTask = [&](Task& t) {
    if (!retries.empty()) {
      t = retries.front();
      retries.pop_front();
      return true;
    }
    while (cursorSeed <= lastRound()) {
      if (cursorExp == exps.size()) {
        cursorExp = 0;
        ++cursorSeed;
        continue;
      }
      Experiment& e = *exps[cursorExp++];
      if (e.held.count(cursorSeed) != 0 || e.pending.count(cursorSeed) != 0) {
        continue;
      }
      t = {&e, cursorSeed, 1};
      return true;
    }
    return false;
  };
  const auto failed = [&] {
    keepFinished(executor->cancelAll(), running);
    std::fprintf(stderr,
                 "varanto-runs: %zu runs saved; the same command resumes the "
                 "study\n",
                 store.countSaved());
    return kFailure;
  };

  progress.live(liveText(doneIn(store, store.getRounds() + 1)));
  for (;;) {
    Task t;
    while (executor->getRoom() > 0 && nextTask(t)) {
      const Replication rep = replicationOf(t);
      ::unlink(store.workPath(*t.exp, t.round, ".rec").c_str());
      ReplicationOutcome notStarted;
      if (executor->start(nextKey, rep, notStarted)) {
        running[nextKey++] = t;
      } else if (!finished(t, notStarted, retries)) {
        return failed();
      }
    }
    if (running.empty()) break;
    const std::vector<Executor::Ended> ended = executor->wait(stopFd);
    if (stopRequested(stopFd)) {
      // Runs that ended before the stop was seen are whole: keep them.
      keepFinished(ended, running);
      keepFinished(executor->cancelAll(), running);
      while (store.moveNextRound()) {
      }
      return interrupted();
    }
    for (size_t i = 0; i < ended.size(); ++i) {
      const Task done = running[ended[i].key];
      running.erase(ended[i].key);
      if (!finished(done, ended[i].outcome, retries)) {
        keepFinished({ended.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      ended.end()},
                     running);
        return failed();
      }
    }
    if (advance()) {
      // Runs of later rounds that have ended are kept for a study
      // continued with a larger maxruns.
      keepFinished(executor->cancelAll(), running);
      return complete();
    }
    progress.live(liveText(doneIn(store, store.getRounds() + 1)));
  }
  if (!failures.empty()) return failedStudy();
  // Nothing left to run: maxruns rounds are all saved.
  if (advance() || ruleHolds()) return complete();
  throw StudyError("no replication left to run, yet the study is not complete");
}

}  // namespace

int studyCommand(int argc, char** argv) {
  Settings settings;
  const int status = readOptions(argc, argv, settings, true);
  if (status >= 0) return status;
  const StudyFile study = onFile(settings.studyFile, [&] {
    return readStudyFile(settings.studyFile);
  });
  Configuration conf;
  readMeasures(study, conf);
  const int stopFd = installStopHandlers();
  // Memory that runs out in a step that names no file of its own is named
  // after the study directory.
  return onFile(study.resolve(study.directory), [&] {
    StudyStore store(study, conf);
    // Whatever an earlier run left on Slurm ends before anything runs,
    // with any executor.
    std::string running;
    // A runner records its folder before its first sbatch and removes the
    // record last, so a study directory with neither holds no array that may
    // still run: then the cluster is not asked.
    if (!endEarlierArrays(store.getDirectory(), false, running)) {
      std::fprintf(stderr,
                   "varanto-runs: %s: cancelled Slurm tasks of an earlier run "
                   "still run: %s; nothing was started: the same command "
                   "goes on once they have ended\n",
                   store.getDirectory().c_str(), running.c_str());
      return kEarlierTasksRun;
    }
    Runner runner(study, conf, store, settings, stopFd);
    const int ended = runner.run();
    store.compact();
    return ended;
  });
}

int statusCommand(int argc, char** argv) {
  Settings settings;
  const int status = readOptions(argc, argv, settings, false);
  if (status >= 0) return status;
  const StudyFile study = onFile(settings.studyFile, [&] {
    return readStudyFile(settings.studyFile);
  });
  Configuration conf;
  readMeasures(study, conf);
  return onFile(study.resolve(study.directory),
                [&] { return printStatus(study, conf, settings); });
}

namespace {

int printStatus(const StudyFile& study, Configuration& conf,
                const Settings& settings) {
  StudyStore store(study, conf, true);
  auto& exps = store.getExperiments();
  const uint32_t r = store.getRounds();
  std::printf("%s: %u complete rounds, %zu runs of later rounds waiting\n",
              store.getDirectory().c_str(), r, store.countPending());
  bool balanced = true;
  for (auto& e : exps) {
    bool pass = false;
    try {
      pass = e->held.size() >= 2 && !equalRuns(*e, study) &&
             e->input->checkConfidence();
    } catch (const Object& o) {
      throw StudyError("the replication check failed: " +
                       objectFailure(o, ""));
    }
    balanced = balanced && e->held.size() == r;
    std::printf("%s %s: %zu runs saved, %zu waiting, check %s\n",
                e->fileName.c_str(), e->label.c_str(), e->held.size(),
                e->pending.size(), pass ? "passed" : "not passed");
    double needed = 0;
    for (const std::string& l :
         experimentShortfall(*e, study, static_cast<uint32_t>(e->held.size()),
                             needed)) {
      std::printf("  %s\n", l.c_str());
    }
  }
  for (const std::string& note : store.getNotes()) {
    std::printf("note: %s\n", note.c_str());
  }
  std::string target;
  if (study.hasTarget) target = " (target " + shortNumber(study.target) + ")";
  if (!balanced) {
    // Only a fold-over adds experiments to a study that has rounds; they
    // run the rounds the others hold before any round after them.
    size_t most = 0;
    for (auto& e : exps) most = std::max(most, e->held.size());
    std::printf("effects' half-width: not known while the experiments a "
                "fold-over added catch up (%u of the %zu rounds the others "
                "hold)%s\n",
                r, most, target.c_str());
  } else if (r >= 2 && !store.getNotes().empty()) {
    std::printf("effects' half-width: not known before the next study run "
                "repairs what the notes say%s\n", target.c_str());
  } else if (r >= 2) {
    // The design file of a directory the runner made, which names the
    // directory it was made in: the analysis reads the files of this one.
    const std::string design = store.getDirectory() + "/design.txt";
    struct stat st;
    if (::stat(design.c_str(), &st) == 0) {
      std::string why;
      if (!store.refreshDesign(why)) std::printf("note: %s\n", why.c_str());
      const EffectWidths widths =
          effectWidths(design, store.getDirectory(), settings.cl, r,
                              settings.pooled);
      std::printf("effects' half-width at %g: %s%s", settings.cl,
                  widths.widestText("%f").c_str(), target.c_str());
      if (study.hasTarget && !widths.within(study.target)) {
        std::printf(
            "; %s",
            projectionText(widths.projected(study.target, settings.cl))
                .c_str());
      }
      std::printf("\n");
    }
  } else if (study.hasTarget) {
    std::printf("effects' half-width: not known before 2 complete rounds%s\n",
                target.c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw StudyError(std::string("standard output: cannot write: ") +
                     std::strerror(errno));
  }
  return kSuccess;
}

}  // namespace

int analyseCommand(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    usage(stdout);
    return kSuccess;
  }
  if (argc < 2 || argv[argc - 1][0] == '-') {
    usage(stderr);
    return kUsageError;
  }
  const std::string studyFile = argv[argc - 1];
  const StudyFile study =
      onFile(studyFile, [&] { return readStudyFile(studyFile); });
  Configuration conf;
  readMeasures(study, conf);
  const std::string dir = study.resolve(study.directory);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    throw StudyError(dir + ": no study saved here: " + std::strerror(errno));
  }
  std::string design;
  onFile(dir, [&] {
    StudyStore store(study, conf, true);
    if (store.getRounds() == 0) {
      throw StudyError(store.getDirectory() + ": no complete round saved yet");
    }
    std::string why;
    if (!store.refreshDesign(why)) {
      std::fprintf(stderr, "varanto-runs: warning: %s\n", why.c_str());
    }
    design = store.getDirectory() + "/design.txt";
    const std::string d = store.getDirectory();
    // The visual test files only where -r or -q asks for them.
    std::vector<std::string> args = {"varanto"};
    for (int i = 1; i < argc - 1; ++i) args.push_back(argv[i]);
    // Last, so that they win: the files of this directory, whatever
    // directory the design file names.
    args.insert(args.end(), {"-d", d, design});
    std::vector<char*> vector;
    for (std::string& a : args) vector.push_back(a.data());
    vector.push_back(nullptr);
    std::fflush(stdout);
    optind = 0;
    // The analysis ends the process with its own status.
    varantoMain(static_cast<int>(args.size()), vector.data(), false);
  });
  return kFailure;
}
