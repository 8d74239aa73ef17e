// Saved data recovery: the one home of every decision that copies a saved
// run data file to its ".old" name, cuts it or renames another file over it,
// for the repair and the run collection alike. The copy is whole and on disk
// before anything of the original changes, and a ".old" name that is the
// original itself under another name (a backup made with ln) is refused
// before anything is emptied.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <memory>
#include <string>

#include "measurement/file_util.h"
#include "measurement/input.h"

namespace {

// Buffer of the stream that reads the ".old" copy back for the rewrite.
constexpr size_t kFileBufferSize = 128 * 1024;

// Opens `path` for reading into `in`, with the `size` bytes at `buffer` as
// its stream buffer (none when `size` is 0). Returns 0, or the system error;
// a directory is a file that cannot be opened.
int openSource(std::ifstream& in, char* buffer, size_t size,
               const std::string& path) {
  in.rdbuf()->pubsetbuf(buffer, static_cast<std::streamsize>(size));
  errno = 0;
  in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return lastError();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

}  // namespace

void Input::failFile(const std::string& path, const std::string& what,
                     int err) {
  fault = Fault::kNone;
  failure = path + ": " + what;
  if (err != 0) failure += std::string(": ") + std::strerror(err);
  failureErrno = err != 0 ? err : EINVAL;
  throw *this;
}

void Input::failAbout(const std::string& path, const std::string& after) {
  failure = path + ": " + (failure.empty() ? "damaged record" : failure) +
            after;
  throw *this;
}

void Input::keepOldCopy(const std::string& saveFile) {
  FileFailure copyFailure;
  if (!copyFile(saveFile, saveFile + ".old", copyFailure)) {
    failFile(copyFailure.path, copyFailure.what, copyFailure.err);
  }
}

void Input::cutSavedTail(int fd, uint64_t recordsEnd, uint64_t fileSize) {
  const std::string path = configuration.getOutputFileName();
  struct stat st;
  if (::fstat(fd, &st) != 0) failFile(path, "cannot read", errno);
  if (static_cast<uint64_t>(st.st_size) != fileSize) {
    failFile(path, "changed while the collection was reading it", 0);
  }
  // The stray bytes go only once the whole file is in ".old".
  keepOldCopy(path);
  if (::ftruncate(fd, static_cast<off_t>(recordsEnd)) != 0) {
    failFile(path, "cannot cut the stray bytes", errno);
  }
  cutTailBytes = static_cast<unsigned>(fileSize - recordsEnd);
}

bool Input::recoverData(std::string saveFile, bool onlyAvg,
                        const char* oneMetr) {
  // Every sample is stored whatever `oneMetr` names.
  (void)oneMetr;
  failure.clear();
  failureErrno = 0;
  fault = Fault::kNone;

  // Loading pass. Nothing else reads the stream, so it is read ahead.
  uint64_t damageAt = 0;
  {
    // Unbuffered: blocks go straight into the read-ahead buffer.
    std::ifstream in;
    if (const int err = openSource(in, nullptr, 0, saveFile); err != 0) {
      failFile(saveFile, "cannot open for reading", err);
    }
    try {
      readAllRuns(in, onlyAvg);
      return true;
    } catch (const Object& e) {
      damageAt = recordStart;
      // A read error says nothing about the bytes: nothing is repaired.
      if (fault == Fault::kRead) failAbout(saveFile);
      if (fault == Fault::kNone) {
        failure =
            "rejected by the " + e.getName() + " #" + std::to_string(e.getId());
      }
    }
  }
  repair(saveFile, damageAt);
  return false;
}

void Input::repair(const std::string& saveFile, uint64_t damageAt) {
  const std::string cause = failure;
  const std::string oldFile = saveFile + ".old";

  // Nothing changes the original until its copy is whole and on disk.
  keepOldCopy(saveFile);

  // The repaired file is written beside the original and renamed over it:
  // a repair that stops half way leaves the original as it was, so running
  // it again cannot put a half-written file into ".old".
  const std::string target = resolvedPath(saveFile);
  struct stat original;
  if (::stat(target.c_str(), &original) != 0) {
    failFile(saveFile, "cannot open for reading", errno);
  }
  TemporaryFile temporary(target);
  if (temporary.get() < 0) {
    failFile(saveFile, "cannot create a file beside it", errno);
  }

  // Rewrite through the reader, storing nothing: every record that starts
  // before the failed one, less the duplicates the reader passes over.
  runIdentifiers.clear();
  // The stream's buffer, left unfilled: the stream reads only what it put
  // there. It outlives the stream, declared after it.
  const std::unique_ptr<char[]> buffer(new char[kFileBufferSize]);
  std::ifstream old;
  if (const int err = openSource(old, buffer.get(), kFileBufferSize, oldFile);
      err != 0) {
    failFile(oldFile, "cannot open for reading", err);
  }
  std::ofstream out;
  errno = 0;
  out.open(temporary.path(), std::ios::out | std::ios::binary);
  if (!out.is_open()) {
    failFile(saveFile, "cannot open for writing", lastError());
  }
  try {
    for (uint64_t at = 0;
         at < damageAt && readRecord(old, &out, Store::kNone, false);) {
      at += lastRecordSize;
    }
  } catch (const Object&) {
    failAbout(fault == Fault::kWrite ? saveFile : oldFile);
  }
  errno = 0;
  out.close();
  if (out.fail()) failFile(saveFile, "write error", lastError());
  if (const int err = temporary.replace(target, original); err != 0) {
    failFile(saveFile, "cannot replace", err);
  }

  failure = cause;
  failureErrno = 0;
  fault = Fault::kContent;
}
