// The study runner on Slurm against the same study run locally, on a
// running cluster (tools/slurm-cluster start --cpus 8: 32 task slots, then
// SLURM_CONF as it says):
//
//   slurm_bench [-n N] [-S SLOTS] [-j J] [-b B,...] [-s STUDY,...]
//               VARANTO_RUNS FLOW_REPLICATION DIR
//
// -s runs only the studies named (flat, heavy, idle).
// Each study runs N times (default 3) with each executor, alternating, in a
// fresh folder under DIR, with sbatch and squeue found first in a folder of
// wrappers that count their calls:
//
// 1. flat: 2^2 experiments x 6 rounds of replications that sleep 2 s, -j 24:
//    wall times and the ratio of the medians, Slurm over local (target: at
//    most 1.5).
// 2. heavy: 2^3 experiments x 40 rounds of replications that sleep from 0.2
//    to 2 s, heavy-tailed (flow_replication), -j J (default 64): how busy
//    the SLOTS slots (default 32) were over the study's wall time (target on
//    Slurm: at least 80 %, and at least as busy as local). Every replication
//    logs when it started and ended; at each moment min(running, SLOTS) slots
//    count as busy, integrated over the runner's wall time, over SLOTS times
//    it. On Slurm it runs with the replications per task that the runner
//    chooses (no -b), and once more for each B given (default 2) with B
//    replications per task (varanto-runs study -b B); -b 1,2,3 compares
//    several, -b 0 none. Beside
//    them, the bound no executor can pass on the same replications: a
//    perfect scheduler of SLOTS slots that gives each, in the order they
//    started locally, to the first free slot at no cost.
// 3. idle: 2^2 experiments x 2 rounds of replications that sleep 10 s, -j 8,
//    on Slurm only: the runner's CPU time (its own and its children's, the
//    Slurm commands) over its wall time, and the same between 2 s and 9 s
//    into the study, while it only waits (target: under 1 % of a core).
//
// Each study prints the sbatch and squeue calls it made; the summaries give
// min, median and max. Beside flat and heavy, in turn with the runs, the same
// replications as one job array that sbatch submits with the same limit,
// with no runner: what
// the cluster itself allows with a replication per task (its start-up of a
// task can cost more than a short replication takes).
//
// Every run prints its time line, in seconds from its start: the first
// sbatch call, the first replication's start, the last one's end, the last
// run saved (when the runner had noticed that end), the report written and
// the exit; for Slurm, the summaries give the time before the first start
// and after the last end, the runner's own share of the wall time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

double realNow() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "slurm_bench: %s\n", what.c_str());
  std::exit(1);
}

// The full path of `name` on the PATH.
std::string onPath(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    if (access((folder + "/" + name).c_str(), X_OK) == 0) {
      return folder + "/" + name;
    }
  }
  fail(name + " not found on the PATH");
}

std::string absolute(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) fail(std::string(path) + ": not found");
  const std::string resolved = real;
  std::free(real);
  return resolved;
}

size_t countLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

struct Study {
  const char* name;
  unsigned k;
  unsigned rounds;
  unsigned minMs;
  unsigned maxMs;
  unsigned jobs;
};

// When things happened in a run, in seconds from its start: the first
// sbatch call, the first replication's start, the last one's end, the last
// run saved (the runner's last write of an experiment file: when it had
// noticed that end), the report written, and the runner's exit. -1 where
// it does not apply.
struct TimeLine {
  double submitted = -1;
  double firstStart = -1;
  double lastEnd = -1;
  double lastSaved = -1;
  double reported = -1;
  double exited = -1;
};

struct Result {
  TimeLine line;
  double wall = 0;
  double busy = 0;  // share of the slots busy over the wall time
  double cpu = 0;   // share of a core the runner took
  double waitingCpu = -1;  // the same while it only waited
  size_t sbatch = 0;
  size_t squeue = 0;
  std::string chosen;  // the replications per task the runner chose, in turn
};

void writeStudy(const std::string& dir, const Study& s,
                const std::string& replication) {
  if (mkdir(dir.c_str(), 0755) != 0) fail(dir + ": cannot create");
  std::ofstream(dir + "/measures.conf")
      << "s resp 0 check 0.9 0.0000001\nminruns " << s.rounds << "\nmaxruns "
      << s.rounds << "\n";
  std::ofstream f(dir + "/s.study");
  // The replications of a study of equal times print one value whatever
  // their seed; the others print values whose width never meets the rule.
  // Either runs minruns = maxruns rounds, and ends with status 0 or 3.
  f << "directory runs\nresponse_var resp\nmeasures measures.conf\nunseeded\n";
  for (unsigned i = 0; i < s.k; ++i) f << "factor f" << i << " 0 1\n";
  f << "command " << replication << " {seed} " << s.minMs << " " << s.maxMs
    << " " << dir << "/times";
  for (unsigned i = 0; i < s.k; ++i) f << " {f" << i << "}";
  f << "\n";
}

double modified(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) +
         static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The first and last moment of the replications of `log`.
void replicationSpan(const std::string& log, double& first, double& last) {
  std::ifstream in(log);
  double start, end;
  first = -1;
  last = -1;
  while (in >> start >> end) {
    first = first < 0 ? start : std::min(first, start);
    last = std::max(last, end);
  }
}

void printTimeLine(const TimeLine& t) {
  const auto at = [](double v) {
    return v < 0 ? std::string("-") : std::to_string(v).substr(0, 6);
  };
  std::printf("        time line (s): submitted %s, first start %s, last end "
              "%s, last run saved %s, report written %s, exit %s\n",
              at(t.submitted).c_str(), at(t.firstStart).c_str(),
              at(t.lastEnd).c_str(), at(t.lastSaved).c_str(),
              at(t.reported).c_str(), at(t.exited).c_str());
}

// Slots busy over [from, to]: min(running, slots) integrated, over
// slots * (to - from).
double busyShare(const std::string& log, double from, double to,
                 unsigned slots) {
  std::vector<std::pair<double, int>> events;
  std::ifstream in(log);
  double start, end;
  while (in >> start >> end) {
    events.push_back({start, 1});
    events.push_back({end, -1});
  }
  std::sort(events.begin(), events.end());
  double busy = 0;
  double at = from;
  int running = 0;
  for (const auto& [time, change] : events) {
    const double t = std::clamp(time, from, to);
    busy += std::min(running, static_cast<int>(slots)) * (t - at);
    at = t;
    running += change;
  }
  busy += std::min(running, static_cast<int>(slots)) * (to - at);
  return busy / (slots * (to - from));
}

// What a perfect scheduler of `slots` slots would make of the replications
// of `log`: each, in the order they started, goes to the first slot free,
// at no cost. Its slots busy over its makespan bound what any executor can
// reach on the same replications: the study's last ones run with slots
// free beside them.
double perfectBusyShare(const std::string& log, unsigned slots,
                        double& makespan) {
  std::vector<std::pair<double, double>> runs;
  std::ifstream in(log);
  double start, end;
  while (in >> start >> end) runs.push_back({start, end - start});
  std::sort(runs.begin(), runs.end());
  std::priority_queue<double, std::vector<double>, std::greater<double>> free;
  for (unsigned i = 0; i < slots; ++i) free.push(0.0);
  double work = 0;
  makespan = 0;
  for (const auto& [begin, duration] : runs) {
    const double at = free.top() + duration;
    free.pop();
    free.push(at);
    makespan = std::max(makespan, at);
    work += duration;
  }
  return makespan > 0 ? work / (slots * makespan) : 0;
}

// The CPU time of process `pid` and of its children it has waited for, in
// seconds.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Result runStudy(const std::string& runs, const std::string& dir,
                const std::string& executor, unsigned jobs, unsigned perTask,
                const std::string& wrappers, unsigned slots,
                double sampleWait) {
  std::fflush(stdout);
  const double from = realNow();
  const pid_t pid = fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    const std::string path = wrappers + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open("report", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("errors", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    const std::string j = std::to_string(jobs);
    const std::string b = std::to_string(perTask);
    if (perTask > 0) {
      execl(runs.c_str(), runs.c_str(), "study", "-q", "-e", executor.c_str(),
            "-j", j.c_str(), "-b", b.c_str(), "s.study",
            static_cast<char*>(nullptr));
    } else {
      execl(runs.c_str(), runs.c_str(), "study", "-q", "-e", executor.c_str(),
            "-j", j.c_str(), "s.study", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  // While the replications of a study of long ones run, the runner only
  // waits: its CPU time then, from /proc, between 2 s in and 1 s before the
  // first replications end.
  double waitingCpu = -1;
  if (sampleWait > 3) {
    usleep(2000000);
    const double before = processCpu(pid);
    usleep(static_cast<useconds_t>((sampleWait - 3) * 1e6));
    waitingCpu = (processCpu(pid) - before) / (sampleWait - 3);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const double to = realNow();
  if (!WIFEXITED(status) ||
      (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)) {
    std::ifstream errors(dir + "/errors");
    std::stringstream text;
    text << errors.rdbuf();
    fail("the " + executor + " run in " + dir + " failed: " + text.str());
  }
  Result r;
  r.wall = to - from;
  r.busy = busyShare(dir + "/times", from, to, slots);
  r.cpu = (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / r.wall;
  r.waitingCpu = waitingCpu;
  {
    std::ifstream calls(wrappers + "/sbatch.calls");
    double first;
    if (calls >> first) r.line.submitted = first - from;
    double start, end;
    replicationSpan(dir + "/times", start, end);
    r.line.firstStart = start - from;
    r.line.lastEnd = end - from;
    double saved = -1;
    if (DIR* runsDir = opendir((dir + "/runs").c_str())) {
      while (const dirent* entry = readdir(runsDir)) {
        const std::string file = entry->d_name;
        if (file.size() > 5 && file.compare(file.size() - 5, 5, ".runs") == 0) {
          saved = std::max(saved, modified(dir + "/runs/" + file));
        }
      }
      closedir(runsDir);
    }
    r.line.lastSaved = saved < 0 ? -1 : saved - from;
    r.line.reported = modified(dir + "/report") - from;
    r.line.exited = to - from;
  }
  {
    std::ifstream errors(dir + "/errors");
    std::string line;
    while (std::getline(errors, line)) {
      const size_t at = line.find(" per task from now on");
      if (at == std::string::npos) continue;
      const size_t word = line.rfind(' ', line.rfind(' ', at - 1) - 1);
      r.chosen += (r.chosen.empty() ? "" : ", ") +
                  line.substr(word + 1, line.find(' ', word + 1) - word - 1);
    }
  }
  r.sbatch = countLines(wrappers + "/sbatch.calls");
  r.squeue = countLines(wrappers + "/squeue.calls");
  unlink((wrappers + "/sbatch.calls").c_str());
  unlink((wrappers + "/squeue.calls").c_str());
  return r;
}

// The controller starts a submitted array's first tasks at once when its
// scheduler was just woken by jobs ending, and otherwise at its next pass,
// up to a second later. Every submission, the bare array's and the
// runner's, comes after the cluster has been quiet for 2 to 3 s, drawn
// anew each time, so that neither gains from the jobs of the run before it
// nor always falls at the same point between two passes.
void quietCluster() {
  static std::mt19937 draw(20261218);
  usleep(2000000 + static_cast<useconds_t>(
                       std::uniform_int_distribution<int>(0, 999999)(draw)));
}

// The same replications as one array submitted by sbatch, with no runner
// at all: what the cluster itself allows.
Result runArray(const std::string& replication, const std::string& dir,
                const Study& s, unsigned slots) {
  if (mkdir(dir.c_str(), 0755) != 0) fail(dir + ": cannot create");
  const unsigned tasks = (1u << s.k) * s.rounds;
  std::string levels;
  for (unsigned f = 0; f < s.k; ++f) {
    levels += " $(( (SLURM_ARRAY_TASK_ID >> " + std::to_string(s.k - 1 - f) +
              ") & 1 ))";
  }
  const std::string wrap =
      replication + " $((SLURM_ARRAY_TASK_ID / " +
      std::to_string(1u << s.k) + " + 1)) " + std::to_string(s.minMs) + " " +
      std::to_string(s.maxMs) + " " + dir + "/times" + levels + " >/dev/null";
  const std::string command =
      "id=$(sbatch --parsable --output=/dev/null --array=0-" +
      std::to_string(tasks - 1) + "%" + std::to_string(s.jobs) + " --wrap '" +
      wrap + "') && while squeue -h -j \"${id%%;*}\" -t " +
      "PENDING,RUNNING,CONFIGURING,COMPLETING | grep -q .; do sleep 0.5; done";
  const double from = realNow();
  if (std::system(command.c_str()) != 0) fail("sbatch failed: " + command);
  // The queue is asked only now and then: the study ends with the end of its
  // last replication.
  double last = from;
  std::ifstream log(dir + "/times");
  double start, end;
  while (log >> start >> end) last = std::max(last, end);
  Result r;
  r.wall = last - from;
  r.busy = busyShare(dir + "/times", from, last, slots);
  double first = 0;
  replicationSpan(dir + "/times", first, last);
  r.line.submitted = 0;
  r.line.firstStart = first - from;
  r.line.lastEnd = last - from;
  return r;
}

void summary(const char* what, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("  %s: min %.3f, median %.3f, max %.3f%s\n", what,
              values.front(), values[values.size() / 2], values.back(), unit);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  unsigned slots = 32;
  unsigned heavyJobs = 64;
  std::vector<unsigned> heavyPerTask = {2};
  int c;
  std::string only;
  while ((c = getopt(argc, argv, "n:S:j:b:s:")) != -1) {
    if (c == 'n') repeats = std::max(1, std::atoi(optarg));
    else if (c == 's') only = std::string(",") + optarg + ",";
    else if (c == 'S') slots = static_cast<unsigned>(std::max(1, std::atoi(optarg)));
    else if (c == 'j') heavyJobs = static_cast<unsigned>(std::max(1, std::atoi(optarg)));
    else if (c == 'b') {
      heavyPerTask.clear();
      std::istringstream list(optarg);
      std::string item;
      while (std::getline(list, item, ',')) {
        if (std::atoi(item.c_str()) > 0) {
          heavyPerTask.push_back(static_cast<unsigned>(std::atoi(item.c_str())));
        }
      }
    }
    else return 2;
  }
  if (argc - optind != 3) {
    std::fprintf(stderr,
                 "usage: slurm_bench [-n N] [-S SLOTS] [-j J] [-b B,...] "
                 "[-s STUDY,...] VARANTO_RUNS FLOW_REPLICATION DIR\n");
    return 2;
  }
  mkdir(argv[optind + 2], 0755);
  const std::string runs = absolute(argv[optind]);
  const std::string replication = absolute(argv[optind + 1]);
  const std::string dir = absolute(argv[optind + 2]);

  const std::string wrappers = dir + "/wrappers";
  mkdir(wrappers.c_str(), 0755);
  for (const char* command : {"sbatch", "squeue"}) {
    const std::string path = wrappers + "/" + command;
    std::ofstream(path) << "#!/bin/sh\ndate +%s.%N >>\"$0.calls\"\nexec "
                        << onPath(command) << " \"$@\"\n";
    chmod(path.c_str(), 0755);
  }

  const Study studies[] = {{"flat", 2, 6, 2000, 2000, 24},
                           {"heavy", 3, 40, 200, 2000, heavyJobs},
                           {"idle", 2, 2, 10000, 10000, 8}};
  int serial = 0;
  for (const Study& s : studies) {
    if (!only.empty() &&
        only.find(std::string(",") + s.name + ",") == std::string::npos) {
      continue;
    }
    std::printf("%s: 2^%u x %u rounds, %u-%u ms, -j %u\n", s.name, s.k,
                s.rounds, s.minMs, s.maxMs, s.jobs);
    const bool idle = std::string(s.name) == "idle";
    // The runs of each study: local, Slurm with the replications per task
    // the runner chooses, and for the heavy one Slurm with each -b.
    struct Run {
      std::string executor;
      unsigned perTask;
      std::string label;
    };
    std::vector<Run> plan = {{"local", 0, "local"}, {"slurm", 0, "slurm"}};
    if (idle) plan.erase(plan.begin());
    if (std::string(s.name) == "heavy") {
      for (unsigned b : heavyPerTask) {
        plan.push_back({"slurm", b, "slurm -b " + std::to_string(b)});
      }
    }
    std::vector<std::vector<double>> wall(plan.size()), busy(plan.size()),
        cpu(plan.size()), sbatch(plan.size()), runnerShare(plan.size());
    std::vector<double> waiting, perfect, perfectWall;
    std::vector<double> arrayWall, arrayBusy;
    for (int r = 0; r < repeats; ++r) {
      // The bare array takes its turn with the runs, so that it meets the
      // same load of the machine.
      if (!idle) {
        quietCluster();
        const Result res =
            runArray(replication,
                     dir + "/" + s.name + "-array-" + std::to_string(serial++),
                     s, slots);
        std::printf("  bare array wall %7.3f s, slots busy %5.1f %%\n",
                    res.wall, res.busy * 100);
        printTimeLine(res.line);
        arrayWall.push_back(res.wall);
        arrayBusy.push_back(res.busy * 100);
      }
      for (size_t e = 0; e < plan.size(); ++e) {
        const Run& run = plan[e];
        const std::string folder = dir + "/" + s.name + "-" + run.executor +
                                   "-" + std::to_string(serial++);
        writeStudy(folder, s, replication);
        if (run.executor == "slurm") quietCluster();
        const Result res =
            runStudy(runs, folder, run.executor, s.jobs, run.perTask, wrappers,
                     slots, idle ? s.minMs / 1000.0 : 0);
        std::printf("  %-10s wall %7.3f s, slots busy %5.1f %%, runner CPU "
                    "%5.2f %% of a core, %zu sbatch, %zu squeue\n",
                    run.label.c_str(), res.wall, res.busy * 100, res.cpu * 100,
                    res.sbatch, res.squeue);
        printTimeLine(res.line);
        if (!res.chosen.empty()) {
          std::printf("        replications per task chosen: 1, %s\n",
                      res.chosen.c_str());
        }
        if (run.executor == "slurm") {
          // The runner's own share: before the first start (its start-up
          // and first submission) and after the last end.
          runnerShare[e].push_back(res.line.firstStart +
                                   (res.line.exited - res.line.lastEnd));
        }
        wall[e].push_back(res.wall);
        busy[e].push_back(res.busy * 100);
        if (!idle && e == 0) {
          double makespan = 0;
          perfect.push_back(
              perfectBusyShare(folder + "/times", slots, makespan) * 100);
          perfectWall.push_back(makespan);
        }
        cpu[e].push_back(res.cpu * 100);
        sbatch[e].push_back(static_cast<double>(res.sbatch));
        if (idle) {
          std::printf("        runner CPU while it waited: %.3f %% of a core\n",
                      res.waitingCpu * 100);
          waiting.push_back(res.waitingCpu * 100);
        }
      }
    }
    for (size_t e = 0; e < plan.size(); ++e) {
      std::printf(" %s:\n", plan[e].label.c_str());
      summary("wall time", wall[e], " s");
      summary("slots busy", busy[e], " %");
      if (plan[e].executor == "slurm") {
        summary("before the first start and after the last end",
                runnerShare[e], " s");
        summary("sbatch calls", sbatch[e], "");
        summary("runner CPU", cpu[e], " % of a core");
      }
    }
    if (!idle) {
      std::printf(" the same tasks as one array, no runner (the cluster's "
                  "own ceiling):\n");
      summary("wall time", arrayWall, " s");
      summary("slots busy", arrayBusy, " %");
    }
    if (!idle) {
      std::printf(" a perfect scheduler of %u slots, no start-up cost, the "
                  "same replications (the bound for any executor):\n",
                  slots);
      summary("wall time", perfectWall, " s");
      summary("slots busy", perfect, " %");
    }
    if (idle) summary("slurm runner CPU while it waited", waiting, " % of a core");
    for (size_t e = 1; !idle && e < plan.size(); ++e) {
      std::printf("  median wall time, %s / local: %.2f\n",
                  plan[e].label.c_str(), median(wall[e]) / median(wall[0]));
    }
    std::fflush(stdout);
  }
  return 0;
}
