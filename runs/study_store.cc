#include "runs/study_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <vector>

#include "measurement/file_util.h"
#include "measurement/run_record.h"
#include "runs/out_of_memory.h"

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
  std::string failed;
  if (const int err = replaceFileWith(path, bytes, failed); err != 0) {
    errno = err;
    failSystem(failed, failed == path ? "cannot replace" : "cannot write");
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

// Whether `name` is an experiment file's name, of any study: "exp.runs", or
// "exp_" and a level (0 or 1) per factor, then ".runs".
bool isExperimentFile(const std::string& name) {
  if (name == "exp.runs") return true;
  if (name.size() <= 9 || name.compare(0, 4, "exp_") != 0 ||
      name.compare(name.size() - 5, 5, ".runs") != 0) {
    return false;
  }
  return name.find_first_not_of("01", 4) == name.size() - 5;
}

// Whether `name` is a temporary file of this directory: one of the files
// that a runner replaces (or a repair rewrites) followed by the six
// characters that make it unique. Such a file is whole only once renamed;
// one still there was left by a runner killed before the rename.
bool isHalfMade(const std::string& name) {
  constexpr size_t kUnique = 7;  // ".XXXXXX"
  if (name.size() <= kUnique || name[name.size() - kUnique] != '.') {
    return false;
  }
  for (size_t i = name.size() - kUnique + 1; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  const std::string base = name.substr(0, name.size() - kUnique);
  for (const char* fixed : {kSideFile, kKeyFile, kDesignFile}) {
    if (base == fixed || base == std::string(fixed) + ".old") return true;
  }
  // An experiment file, or its copy.
  std::string file = base;
  if (file.size() > 4 && file.compare(file.size() - 4, 4, ".old") == 0) {
    file.resize(file.size() - 4);
  }
  return isExperimentFile(file);
}

// A descriptor's line of the configuration's listing without its five
// option fields ("s;delay;2;1;0.95;0;;" gives "s;delay;2"). A measure name
// may hold ";", the option fields never do: they are cut from the end.
std::string withoutOptions(const std::string& line) {
  size_t end = line.size();
  for (int n = 0; n < 5 && end != std::string::npos && end > 0; ++n) {
    end = line.rfind(';', end - 1);
  }
  return end == std::string::npos ? line : line.substr(0, end);
}

// A study key as compared: its lines but the response variable's and the
// seeds', the descriptors without their options (a key written before the
// options were left out holds them, in "measure" lines), the response
// variable, and the seeds ("seeds common" when the key has no such line).
struct KeyLines {
  std::vector<std::string> lines;
  std::string responseVar;
  std::string seeds = "seeds common";
};

KeyLines keyLines(const std::string& key) {
  KeyLines out;
  std::istringstream in(key);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 13, "response_var ") == 0) {
      out.responseVar = line.substr(13);
    } else if (line.compare(0, 6, "seeds ") == 0) {
      out.seeds = line;
    } else if (line.compare(0, 8, "measure ") == 0) {
      out.lines.push_back("stored " + withoutOptions(line.substr(8)));
    } else {
      out.lines.push_back(line);
    }
  }
  return out;
}

// `path` made absolute by the current directory, without resolving it: it
// may not exist yet.
std::string lexicallyAbsolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return absolute(".") + "/" + path;
}

// The analysis reads the study directory's path from the design file as one
// word.
void refuseWhiteSpace(const std::string& path) {
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
        c == '\f') {
      throw StudyError(path +
                       ": the study directory's path holds white space, "
                       "which a design file cannot name");
    }
  }
}

std::string describeInput(const Input& e) {
  return e.getFailure().empty() ? std::string("damaged record")
                                : e.getFailure();
}

// The design file's line that names the analysis of the study's report:
// the experiments paired by seed, unless each experiment has seeds of its
// own. (Pairing stays valid for a model that takes no seed: its runs are
// independent, or all alike.)
std::string errorModelLine(const StudyFile& study) {
  return std::string("error_model ") +
         (study.independentSeeds ? "pooled" : "paired");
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
  // Only what the saved runs depend on: the command, with every factor's
  // values, which makes them; the response variable and the measure
  // instances that the measure configuration stores, which they are read
  // for. Whatever only decides when the study stops or how it runs (the
  // bounds, the levels and widths of the checks, the target, the executor's
  // settings, time limits and the other entries a study file may gain) is
  // left out: it may change between invocations.
  std::string key = std::string(kKeyHead) + "\n";
  key += "response_var " + s.responseVar + "\n";
  for (const StudyFactor& f : s.factors) {
    key += "factor " + f.name + " " + f.low + " " + f.high + "\n";
  }
  key += "command";
  for (const std::string& w : s.command) key += " " + w;
  key += "\n";
  // A fraction's runs are its experiments; a fold-over adds experiments to
  // the same study, so it is not part of the key.
  for (const std::string& g : s.fraction.generatorTexts()) {
    key += "generator " + g + "\n";
  }
  // Independent seeds make other runs; common seeds, the default, add no
  // line, as in the keys written before there was a choice.
  if (s.independentSeeds) key += "seeds independent\n";
  std::ostringstream listing;
  c.dump(listing);
  std::istringstream lines(listing.str());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 2, "s;") == 0 || line.compare(0, 2, "d;") == 0) {
      key += "stored " + withoutOptions(line) + "\n";
    }
  }
  return key;
}

bool StudyStore::keyDiffers(const std::string& directory,
                            const std::string& key, std::string& why) {
  const std::string held = readWhole(directory + "/" + kKeyFile);
  if (held == key) return false;
  const KeyLines a = keyLines(key);
  const KeyLines b = keyLines(held);
  if (a.seeds != b.seeds) {
    why = "the study file says \"" + a.seeds + "\", the directory's study \"" +
          b.seeds + "\"";
    return true;
  }
  for (size_t i = 0; i < a.lines.size() || i < b.lines.size(); ++i) {
    const std::string la = i < a.lines.size() ? a.lines[i] : "(nothing)";
    const std::string lb = i < b.lines.size() ? b.lines[i] : "(nothing)";
    if (la != lb) {
      why = "the study file says \"" + la + "\", the directory's study \"" +
            lb + "\"";
      return true;
    }
  }
  // Another response variable serves when the runs were read for it: an
  // averaged measure the configuration stores.
  if (a.responseVar == b.responseVar) return false;
  for (const std::string& line : a.lines) {
    if (line.compare(0, 9, "stored s;") != 0) continue;
    const std::string stored = line.substr(9, line.rfind(';') - 9);
    if (stored == a.responseVar) return false;
  }
  why = "the study file says \"response_var " + a.responseVar +
        "\", the directory's study \"response_var " + b.responseVar +
        "\", and the measure configuration stores no " + a.responseVar;
  return true;
}

void StudyStore::open(bool readOnly) {
  const std::string given = study.resolve(study.directory);
  // Refused before anything is made in it; once made, its real path (which
  // a symbolic link may change) is checked again below.
  refuseWhiteSpace(lexicallyAbsolute(given));
  if (readOnly) {
    dir = exists(given) ? absolute(given) : given;
  } else {
    makeDirs(given);
    dir = absolute(given);
    makeDirs(dir + "/" + kWorkDir);
    lock();
    removeHalfMadeFiles();
  }
  sidePath = dir + "/" + kSideFile;
  refuseWhiteSpace(dir);

  const std::vector<uint64_t> levels = study.experimentLevels();
  for (uint32_t i = 0; i < levels.size(); ++i) {
    auto e = std::make_unique<Experiment>();
    e->index = i;
    e->levels = levels[i];
    for (size_t f = 0; f < study.factors.size(); ++f) {
      const bool high = ((levels[i] >> f) & 1) != 0;
      const StudyFactor& fac = study.factors[f];
      const std::string& v = high ? fac.high : fac.low;
      e->values[fac.name] = v;
      e->label += (f == 0 ? "" : " ") + fac.name + "=" + v;
    }
    if (e->label.empty()) e->label = "(the only experiment)";
    e->fileName = experimentFileName(study, levels[i]);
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

void StudyStore::removeHalfMadeFiles() {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) failSystem(dir, "cannot read the folder");
  std::vector<std::string> debris;
  while (const dirent* entry = ::readdir(d)) {
    if (isHalfMade(entry->d_name)) debris.push_back(entry->d_name);
  }
  ::closedir(d);
  for (const std::string& name : debris) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failSystem(path, "cannot remove what a killed run left");
    }
  }
}

bool StudyStore::holdsRuns() const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) failSystem(dir, "cannot read the folder");
  bool runs = false;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != kSideFile && !isExperimentFile(name)) continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    runs = runs || ::stat(path.c_str(), &st) != 0 || st.st_size > 0;
  }
  ::closedir(d);
  return runs;
}

void StudyStore::checkKey(bool readOnly) {
  const std::string key = keyOf(study, conf);
  const std::string keyPath = dir + "/" + kKeyFile;
  if (exists(keyPath)) {
    std::string why;
    if (!keyDiffers(dir, key, why)) return;
    // A directory that holds no run serves any study: a first attempt that
    // failed before a run was saved ties it to nothing.
    if (!readOnly && !holdsRuns()) {
      replaceFile(keyPath, key);
      return;
    }
    throw StudyError(dir + ": made by a different study file (" + why +
                     "); use another directory, or remove this one to "
                     "start over");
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
  onFile(e.path, [&] { loadRuns(e, readOnly); });
  e.held.clear();
  for (const uint32_t id : e.input->getRunIdentifiers()) {
    e.held.insert(roundOf(e, id, e.path));
  }
}

uint32_t StudyStore::roundOf(const Experiment& e, uint32_t id,
                             const std::string& file) const {
  uint32_t round = 0;
  if (!roundOfSeed(study, e.levels, id, round)) {
    throw StudyError(file + ": a run of experiment " + e.label +
                     " with the run identifier " + std::to_string(id) +
                     ", which is no seed of the study's independent seeds");
  }
  return round;
}

void StudyStore::loadRuns(Experiment& e, bool readOnly) {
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
  }
}

void StudyStore::loadSideFile(bool readOnly) {
  if (!exists(sidePath)) {
    if (!readOnly) compact();
    return;
  }
  onFile(sidePath, [&] { readSideFile(readOnly); });
}

void StudyStore::readSideFile(bool readOnly) {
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
    }
    const std::string record = copy.str();
    Experiment& e = *exps[index];
    const uint32_t round = roundOf(e, getU32(record.data()), sidePath);
    if (e.pending.count(round) == 0) e.pending[round] = record;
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

void StudyStore::saveRun(Experiment& e, uint32_t round,
                         const std::string& record) {
  if (e.held.count(round) != 0 || e.pending.count(round) != 0) return;
  appendSideFrame(e, record);
  e.pending[round] = record;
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

std::string StudyStore::designText() const {
  std::string text =
      "# The design of the study " + study.path +
      ", written by varanto-runs study.\n# varanto " + dir + "/" +
      kDesignFile + " prints its analysis.\n";
  text += "savefile_dir " + dir + "\n";
  text += "response_var " + study.responseVar + "\n";
  text += errorModelLine(study) + "\n";
  // The factors' values, for the analysis's outputs.
  for (const StudyFactor& f : study.factors) {
    text += "factor_values " + f.name + " " + f.low + " " + f.high + "\n";
  }
  for (const std::string& g : study.design.generatorTexts()) {
    text += "generator " + g + "\n";
  }
  text += "num_pr_factors " + std::to_string(study.factors.size());
  for (const StudyFactor& f : study.factors) text += " " + f.name;
  text += "\n";
  for (const auto& e : exps) {
    text += e->fileName;
    for (size_t f = 0; f < study.factors.size(); ++f) {
      text += " " + study.factors[f].name + " " +
              (((e->levels >> f) & 1) != 0 ? "1" : "0");
    }
    text += "\n";
  }
  return text;
}

std::string StudyStore::writeDesign() const {
  const std::string path = dir + "/" + kDesignFile;
  replaceFile(path, designText());
  return path;
}

bool StudyStore::refreshDesign(std::string& why) const {
  const std::string path = dir + "/" + kDesignFile;
  // Only the directory it names matters: the rest follows from the study
  // file, whose path as given may differ from one command to the next.
  std::ifstream in(path, std::ios::binary);
  const std::string named = "savefile_dir " + dir;
  const std::string model = errorModelLine(study);
  bool hasDir = false;
  bool hasModel = false;
  for (std::string line; std::getline(in, line);) {
    hasDir = hasDir || line == named;
    hasModel = hasModel || line == model;
  }
  if (hasDir && hasModel) return true;
  try {
    replaceFile(path, designText());
  } catch (const StudyError& e) {
    why = std::string(e.what()) + "; " + path +
          " may name another directory: analyse this one with varanto -d " +
          dir;
    return false;
  }
  return true;
}
