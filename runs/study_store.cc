#include "runs/study_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "measurement/file_util.h"
#include "measurement/run_record.h"

namespace {

const char kSideFile[] = "pending.runs";
const char kKeyFile[] = "study.key";
const char kLockFile[] = "lock";
const char kDesignFile[] = "design.txt";
const char kWorkDir[] = "work";
// Side file size above which the runs moved out of it are dropped.
constexpr uint64_t kCompactAt = 4 << 20;
const char kKeyHead[] = "# varanto-runs study key: the study that made this directory";

[[noreturn]] void failSystem(const std::string& path, const std::string& what) {
  throw StudyError(path + ": " + what + ": " + std::strerror(errno));
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
  const int err = ::writeAll(fd, bytes.data(), bytes.size());
  if (err != 0) {
    errno = err;
    failSystem(path, "cannot write");
  }
}

// Replaces `path` by `bytes`: a temporary file beside it written, synced
// and renamed over it, then the folder synced. A crash leaves the old file
// or the new one, never a mixture. A new file gets the permissions that a
// file created here gets.
void replaceFile(const std::string& path, const std::string& bytes) {
  TemporaryFile tmp(path);
  if (tmp.get() < 0) failSystem(tmp.path(), "cannot create");
  writeAll(tmp.get(), bytes, tmp.path());
  struct stat original;
  if (::stat(path.c_str(), &original) != 0) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    original.st_mode = 0666 & ~mask;
    original.st_uid = ::getuid();
    original.st_gid = ::getgid();
  }
  const int err = tmp.replace(path, original);
  if (err != 0) {
    errno = err;
    failSystem(path, "cannot replace");
  }
}

// Appends `bytes` to the file open as `fd` in one write, as the run
// collection appends a record: a reader, or the runner started again after
// a kill, finds the whole bytes or none of them. On a failure the file is
// cut back to where it ended, so that no part of the bytes stays behind to
// spoil the next append.
void appendWhole(int fd, const std::string& bytes, const std::string& path) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) failSystem(path, "cannot seek");
  try {
    writeAll(fd, bytes, path);
  } catch (...) {
    const int err = errno;
    if (::ftruncate(fd, end) == 0) ::fdatasync(fd);
    errno = err;
    throw;
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) failSystem(path, "cannot open");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) failSystem(path, "cannot read");
  return s.str();
}

// Creates `dir` and its missing parents.
void makeDirs(const std::string& dir) {
  std::string at;
  size_t from = 0;
  while (from <= dir.size()) {
    size_t slash = dir.find('/', from);
    if (slash == std::string::npos) slash = dir.size();
    at = dir.substr(0, slash);
    from = slash + 1;
    if (at.empty()) continue;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
      failSystem(at, "cannot create the folder");
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) failSystem(dir, "cannot open");
  if (!S_ISDIR(st.st_mode)) {
    throw StudyError(dir + ": not a folder");
  }
}

std::string absolute(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) failSystem(path, "cannot resolve");
  std::string out = real;
  std::free(real);
  return out;
}

// Adds the response of the runs in `m` to `spread`: the samples of the
// response variable's lowest instance, the population the analysis takes.
void addResponses(Metrics& m, const std::string& var, ResponseSpread& spread) {
  auto& measures = m.getAvgMeasures();
  const auto it = measures.find(var);
  if (it == measures.end() || it->second.getSize() == 0) return;
  it->second.restartPopulation();
  for (double x : it->second.getPopulation().getSamples()) spread.add(x);
}

std::string describeInput(const Input& e) {
  return e.getFailure().empty() ? std::string("damaged record")
                                : e.getFailure();
}

}  // namespace

StudyStore::StudyStore(const StudyFile& s, Configuration& c)
    : study(s), conf(c) {
  open(false);
}

StudyStore::StudyStore(const StudyFile& s, Configuration& c, bool readOnly)
    : study(s), conf(c) {
  open(readOnly);
}

StudyStore::~StudyStore() {
  if (sideFd >= 0) ::close(sideFd);
  if (lockFd >= 0) ::close(lockFd);
}

std::string StudyStore::keyOf(const StudyFile& s, Configuration& c) {
  std::string key = std::string(kKeyHead) + "\n";
  key += "response_var " + s.responseVar + "\n";
  for (const StudyFactor& f : s.factors) {
    key += "factor " + f.name + " " + f.low + " " + f.high + "\n";
  }
  key += "command";
  for (const std::string& w : s.command) key += " " + w;
  key += "\n";
  // The descriptors of the measure configuration decide what the runs hold
  // and how they are checked; its bounds on the number of runs only decide
  // when the study stops, and may change between invocations.
  std::ostringstream listing;
  c.dump(listing);
  std::istringstream lines(listing.str());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 2, "s;") == 0 || line.compare(0, 2, "d;") == 0) {
      key += "measure " + line + "\n";
    }
  }
  return key;
}

bool StudyStore::keyDiffers(const std::string& directory,
                            const std::string& key, std::string& why) {
  const std::string held = readWhole(directory + "/" + kKeyFile);
  if (held == key) return false;
  std::istringstream a(key);
  std::istringstream b(held);
  std::string la;
  std::string lb;
  for (;;) {
    const bool ha = static_cast<bool>(std::getline(a, la));
    const bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) break;
    if (!ha) la = "(nothing)";
    if (!hb) lb = "(nothing)";
    if (la != lb) {
      why = "the study file says \"" + la + "\", the directory's study \"" +
            lb + "\"";
      return true;
    }
  }
  why = "its key differs";
  return true;
}

void StudyStore::open(bool readOnly) {
  const std::string given = study.resolve(study.directory);
  if (readOnly) {
    dir = exists(given) ? absolute(given) : given;
  } else {
    makeDirs(given);
    dir = absolute(given);
    makeDirs(dir + "/" + kWorkDir);
    lock();
  }
  sidePath = dir + "/" + kSideFile;
  for (char c : dir) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f') {
      throw StudyError(dir +
                       ": the study directory's path holds white space, "
                       "which a design file cannot name");
    }
  }

  const uint32_t n = 1u << study.factors.size();
  for (uint32_t i = 0; i < n; ++i) {
    auto e = std::make_unique<Experiment>();
    e->index = i;
    std::string bits;
    for (size_t f = 0; f < study.factors.size(); ++f) {
      const bool high = ((i >> f) & 1) != 0;
      const StudyFactor& fac = study.factors[f];
      const std::string& v = high ? fac.high : fac.low;
      e->values[fac.name] = v;
      e->label += (f == 0 ? "" : " ") + fac.name + "=" + v;
      bits += high ? '1' : '0';
    }
    if (e->label.empty()) e->label = "(the only experiment)";
    e->fileName = "exp" + (bits.empty() ? "" : "_" + bits) + ".runs";
    e->path = dir + "/" + e->fileName;
    e->metrics = std::make_unique<Metrics>();
    e->input = std::make_unique<Input>(conf, *e->metrics);
    exps.push_back(std::move(e));
  }
  if (!readOnly || exists(dir)) checkKey(readOnly);
  for (auto& e : exps) loadExperiment(*e, readOnly);
  loadSideFile(readOnly);
  // Rounds held by every experiment file; then a round that a crash left
  // in some experiment files only is moved on: the runner that began it had
  // already decided that the study goes on.
  for (;;) {
    bool all = rounds < UINT32_MAX;
    bool any = false;
    for (const auto& e : exps) {
      const bool held = e->held.count(rounds + 1) != 0;
      all = all && held;
      any = any || held;
    }
    if (all) {
      ++rounds;
    } else if (any && !readOnly && roundComplete(rounds + 1)) {
      moveNextRound();
    } else {
      break;
    }
  }
}

void StudyStore::lock() {
  const std::string path = dir + "/" + kLockFile;
  lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) failSystem(path, "cannot open");
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      const ssize_t got = ::pread(lockFd, buf, sizeof buf - 1, 0);
      if (got > 0) holder = " (process " + std::string(buf, static_cast<size_t>(got)) + ")";
      throw StudyError(dir + ": another varanto-runs is running this study" +
                       holder + "; wait for it to end");
    }
    errno = err;
    failSystem(path, "cannot lock");
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(lockFd, 0) == 0) {
    ssize_t ignored = ::pwrite(lockFd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
}

void StudyStore::checkKey(bool readOnly) {
  const std::string key = keyOf(study, conf);
  const std::string keyPath = dir + "/" + kKeyFile;
  if (exists(keyPath)) {
    std::string why;
    if (keyDiffers(dir, key, why)) {
      throw StudyError(dir + ": made by a different study file (" + why +
                       "); use another directory, or remove this one to "
                       "start over");
    }
    return;
  }
  bool foreign = exists(sidePath);
  for (const auto& e : exps) foreign = foreign || exists(e->path);
  if (foreign) {
    throw StudyError(dir + ": holds run files but no " + kKeyFile +
                     ": not a directory this study made");
  }
  if (!readOnly) replaceFile(keyPath, key);
}

void StudyStore::loadExperiment(Experiment& e, bool readOnly) {
  if (!exists(e.path)) return;
  try {
    // The repair, when one is needed, on an Input of its own that keeps
    // no histogram values and every averaged sample, the response's among
    // them.
    Configuration none;
    Metrics scratch;
    Input all(none, scratch);
    if (!readOnly) {
      if (!all.recoverData(e.path, true, nullptr)) {
        notes.push_back(e.path + ": repaired (" + describeInput(all) +
                        "); the damaged file is in " + e.path + ".old");
      }
    } else {
      std::ifstream is(e.path, std::ios::binary);
      try {
        while (all.readSingleRun(is, nullptr, true, true, nullptr)) {
        }
      } catch (const Input&) {
        // What is damaged the read below notes.
      }
    }
    addResponses(scratch, study.responseVar, e.response);
    // The check keeps what the measure configuration names, as the run
    // collection does.
    std::ifstream is(e.path, std::ios::binary);
    if (!is.is_open()) failSystem(e.path, "cannot open");
    try {
      while (e.input->readSingleRun(is, nullptr, false, false, nullptr)) {
      }
    } catch (const Input& failed) {
      if (!readOnly) throw;
      notes.push_back(e.path + ": " + describeInput(failed) +
                      " at its end; the next study run repairs it");
    }
    if (is.bad()) failSystem(e.path, "cannot read");
  } catch (const Input& failed) {
    throw StudyError(e.path + ": " + describeInput(failed));
  } catch (const Object&) {
    throw StudyError(e.path + ": a run the measure configuration cannot check");
  } catch (const std::bad_alloc&) {
    throw StudyError(e.path + ": out of memory");
  }
  e.held = e.input->getRunIdentifiers();
}

void StudyStore::loadSideFile(bool readOnly) {
  if (!exists(sidePath)) {
    if (!readOnly) compact();
    return;
  }
  const std::string bytes = readWhole(sidePath);
  std::istringstream is(bytes);
  size_t at = 0;
  std::string damage;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4 + kEmptyRecordSize) {
      damage = "a frame cut short";
      break;
    }
    const uint32_t index = getU32(bytes.data() + at);
    if (index >= exps.size()) {
      damage = "a frame of no experiment";
      break;
    }
    Configuration none;
    Metrics m;
    Input in(none, m);
    is.clear();
    is.seekg(static_cast<std::streamoff>(at + 4));
    std::ostringstream copy;
    try {
      in.readSingleRun(is, &copy, true, true, nullptr);
    } catch (const Input& failed) {
      damage = describeInput(failed);
      break;
    } catch (const std::bad_alloc&) {
      damage = "a record too large to load";
      break;
    }
    const std::string record = copy.str();
    const uint32_t seed = getU32(record.data());
    Experiment& e = *exps[index];
    if (e.pending.count(seed) == 0) e.pending[seed] = record;
    at += 4 + record.size();
  }
  if (!damage.empty()) {
    if (readOnly) {
      notes.push_back(sidePath + ": " + damage + " at byte offset " +
                      std::to_string(at) + "; the next study run repairs it");
      return;
    }
    // The runs before the damage are whole; what follows came from a writer
    // that died within its last frame. The former bytes stay in ".old".
    replaceFile(sidePath + ".old", bytes);
    notes.push_back(sidePath + ": " + damage + " at byte offset " +
                    std::to_string(at) + " removed; the damaged file is in " +
                    sidePath + ".old");
  }
  // Runs already in their experiment file wait for nothing.
  for (auto& e : exps) {
    for (auto it = e->pending.begin(); it != e->pending.end();) {
      it = e->held.count(it->first) != 0 ? e->pending.erase(it) : std::next(it);
    }
  }
  if (!readOnly) compact();
}

bool StudyStore::roundComplete(uint32_t seed) const {
  for (const auto& e : exps) {
    if (e->held.count(seed) == 0 && e->pending.count(seed) == 0) return false;
  }
  return true;
}

bool StudyStore::moveNextRound() {
  if (rounds == UINT32_MAX || !roundComplete(rounds + 1)) return false;
  const uint32_t seed = rounds + 1;
  // The round's runs are on disk in the side file before they are copied:
  // a power failure then loses at most the rounds still being run.
  if (sideFd >= 0 && ::fdatasync(sideFd) != 0) failSystem(sidePath, "cannot sync");
  for (auto& e : exps) {
    const auto it = e->pending.find(seed);
    if (e->held.count(seed) == 0) {
      const int fd = ::open(e->path.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) failSystem(e->path, "cannot open for appending");
      try {
        appendWhole(fd, it->second, e->path);
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (::close(fd) != 0) failSystem(e->path, "cannot write");
      std::istringstream is(it->second);
      Configuration none;
      Metrics scratch;
      Input all(none, scratch);
      std::istringstream again(it->second);
      try {
        e->input->readSingleRun(is, nullptr, false, false, nullptr);
        all.readSingleRun(again, nullptr, true, true, nullptr);
      } catch (const Input& failed) {
        throw StudyError(e->path + ": " + describeInput(failed));
      }
      addResponses(scratch, study.responseVar, e->response);
      e->held.insert(seed);
    }
    if (it != e->pending.end()) e->pending.erase(it);
  }
  ++rounds;
  // The side file keeps the runs moved until it is compacted: one sync per
  // experiment file then, rather than one per run moved.
  if (sideSize > kCompactAt) compact();
  return true;
}

void StudyStore::compact() {
  for (const auto& e : exps) {
    const int fd = ::open(e->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      failSystem(e->path, "cannot open");
    }
    const int rc = ::fdatasync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    if (rc != 0) failSystem(e->path, "cannot sync");
  }
  rewriteSideFile();
}

void StudyStore::rewriteSideFile() {
  // Frames by seed, then experiment: the order the rounds complete in.
  std::map<uint32_t, std::vector<const Experiment*>> bySeed;
  for (const auto& e : exps) {
    for (const auto& [seed, record] : e->pending) bySeed[seed].push_back(e.get());
  }
  std::string bytes;
  for (const auto& [seed, list] : bySeed) {
    for (const Experiment* e : list) {
      putU32(bytes, e->index);
      bytes += e->pending.at(seed);
    }
  }
  if (sideFd >= 0) {
    ::close(sideFd);
    sideFd = -1;
  }
  replaceFile(sidePath, bytes);
  sideSize = bytes.size();
  sideFd = ::open(sidePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (sideFd < 0) failSystem(sidePath, "cannot open for appending");
}

void StudyStore::appendSideFrame(const Experiment& e,
                                 const std::string& record) {
  std::string frame;
  putU32(frame, e.index);
  frame += record;
  appendWhole(sideFd, frame, sidePath);
  sideSize += frame.size();
}

void StudyStore::saveRun(Experiment& e, uint32_t seed,
                         const std::string& record) {
  if (e.held.count(seed) != 0 || e.pending.count(seed) != 0) return;
  appendSideFrame(e, record);
  e.pending[seed] = record;
}

size_t StudyStore::countSaved() const {
  size_t n = 0;
  for (const auto& e : exps) n += e->held.size() + e->pending.size();
  return n;
}

size_t StudyStore::countPending() const {
  size_t n = 0;
  for (const auto& e : exps) n += e->pending.size();
  return n;
}

std::string StudyStore::workPath(const Experiment& e, uint32_t seed,
                                 const char* suffix) const {
  return dir + "/" + kWorkDir + "/e" + std::to_string(e.index) + "-" +
         std::to_string(seed) + suffix;
}

std::string StudyStore::writeDesign() const {
  std::string text =
      "# The design of the study " + study.path +
      ", written by varanto-runs study.\n# varanto " + dir + "/" +
      kDesignFile + " prints its analysis.\n";
  text += "savefile_dir " + dir + "\n";
  text += "response_var " + study.responseVar + "\n";
  text += "num_pr_factors " + std::to_string(study.factors.size());
  for (const StudyFactor& f : study.factors) text += " " + f.name;
  text += "\n";
  for (const auto& e : exps) {
    text += e->fileName;
    for (size_t f = 0; f < study.factors.size(); ++f) {
      text += " " + study.factors[f].name + " " +
              (((e->index >> f) & 1) != 0 ? "1" : "0");
    }
    text += "\n";
  }
  const std::string path = dir + "/" + kDesignFile;
  replaceFile(path, text);
  return path;
}
