#ifndef VARANTO_MEASUREMENT_FILE_UTIL_H_
#define VARANTO_MEASUREMENT_FILE_UTIL_H_

// The operating-system wrappers of the run data input: one descriptor class,
// one write loop, one durable copy, one temporary file, one stream buffer over
// a descriptor. Internal to the measurement library; never installed.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

class TemporaryFile;

// Error number of the last failed call, or EIO when the call failed without
// one.
int lastError();

// A file descriptor closed when it goes; errors of that close are of no
// interest (the descriptor is read-only, or the write side failed already).
class Descriptor {
 public:
  explicit Descriptor(int descriptor = -1) : fd(descriptor) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd; }
  // Closes the descriptor it held and takes `descriptor`.
  void reset(int descriptor);
  // Hands the descriptor over to the caller.
  int release() {
    const int d = fd;
    fd = -1;
    return d;
  }
  // Closes the descriptor; the system error, or 0.
  int close();

 private:
  int fd;
};

// Opens `path` for reading, or -1 with errno set. A directory is a file that
// cannot be opened (EISDIR).
int openForReading(const std::string& path, int flags = 0);

// Writes all `size` bytes of `data` to `fd`, going on after interruptions and
// short writes. Returns 0, or the system error of the write that failed.
int writeAll(int fd, const char* data, size_t size);

// The path of the file that `path` names, symbolic links followed, so that
// a file renamed over it replaces the file and not the link.
std::string resolvedPath(const std::string& path);

// The folder that holds `path`: "." for a bare name.
std::string folderOf(const std::string& path);

// Flushes the directory that holds `path` to disk, so that the names created
// or renamed in it last. Returns 0, or the system error; file systems that
// cannot flush a directory count as done.
int syncDirectory(const std::string& path);

// Reads the whole file `path` into `bytes`. Returns 0, or the system error.
int readWholeFile(const std::string& path, std::string& bytes);

// The file that `path` names once every symbolic link on its last part is
// followed, whether that file exists or not: "out" when `path` is a link to
// "out" that names nothing yet. `path` itself when it is no link. Gives up
// (ELOOP) after 40 links.
int followLinks(const std::string& path, std::string& target);

// Replaces `path` by a file that holds `bytes`, as an OutputFile writes it:
// a regular file, or a missing one, is replaced by a temporary file beside
// it written, made durable and renamed over it, so that a reader, even on
// another machine, and a crash find the old file or the new one, never a
// part. A new file gets the permissions a file created here gets; a file
// replaced keeps its own. Anything else (a device, a named pipe, a socket)
// is written in place, and a symbolic link stays one: the file it names is
// written by the same rule. "-" is a file of that name. Returns 0, or the
// system error; `failedPath` then names the file at fault.
int replaceFileWith(const std::string& path, const std::string& bytes,
                    std::string& failedPath);

// An output file of the tools, written by one rule whatever `path` names:
// - "-" is standard output (when `dashIsStandardOutput`);
// - a symbolic link is followed, and stays a link: the file it names is
//   written by the rules below;
// - a regular file, or no file, is replaced when the output is whole: the
//   bytes go to a temporary file beside it, renamed over it by commit(), so
//   that a reader finds the old file or the new one, never a part;
// - anything else that exists (a character or block device, a named pipe,
//   a socket) is opened and written in place, never removed or replaced:
//   `/dev/null` stays the device, and a process reading a pipe gets the
//   bytes.
// An output dropped before commit() leaves a regular file as it was.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path,
                      bool dashIsStandardOutput = true);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The descriptor to write to; -1 when the file could not be opened, and
  // getError() says why.
  int get() const { return fd; }
  int getError() const { return openError; }
  // Writes all of `data`; 0, or the system error.
  int write(const char* data, size_t size) { return writeAll(fd, data, size); }
  // Ends the output: the temporary file made durable and renamed over the
  // target, or the descriptor opened in place closed (standard output is
  // left open). Returns 0, or the system error.
  int commit();

 private:
  std::string target;  // the file written, links followed
  std::unique_ptr<TemporaryFile> temporary;
  Descriptor inPlace;
  int fd = -1;
  int openError = 0;
};

// Writes `bytes` to `path` as an OutputFile does (`dashIsStandardOutput`
// as there). Returns 0, or the system error; `opened` tells a failure to
// open from a failure to write.
int writeOutputFile(const std::string& path, const std::string& bytes,
                    bool& opened, bool dashIsStandardOutput = true);

// What a file operation failed on: the file at fault, what was done, the
// system error (0 when no system call failed).
struct FileFailure {
  std::string path;
  std::string what;
  int err = 0;
};

// Copies the file `from` to `to` (created, or emptied) byte for byte, and
// makes the copy durable before returning true. False, with `failure` set,
// on any error; `from` is never written, not even when `to` is another name
// of it (a hard or symbolic link), which is refused before anything is
// emptied.
bool copyFile(const std::string& from, const std::string& to,
              FileFailure& failure);

// The permissions and owner of the file at `path`, or, when there is none,
// those that a file created there by this process gets: what a file that
// replaces it should have.
struct stat permissionsFor(const std::string& path);

// A new file beside `path`, removed when it goes unless it has replaced a
// file.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int get() const { return fd.get(); }
  const std::string& path() const { return name; }

  // Gives the file the permissions and, where allowed, the owner of
  // `original`, makes it durable and renames it to `target`. Returns 0, or
  // the system error.
  int replace(const std::string& target, const struct stat& original);

 private:
  std::string name;
  Descriptor fd;
};

// Reads a file descriptor through one buffer, for ordinary files and named
// pipes alike. On a file that cannot seek, a forward relative seek reads
// past the bytes, so that a record can be passed over on a pipe too. Keeps
// the first read error and the first four bytes delivered.
class FdReadBuf : public std::streambuf {
 public:
  explicit FdReadBuf(int descriptor);

  // Offset of the next byte to be delivered.
  uint64_t getPosition() const {
    return bufferStart + static_cast<uint64_t>(gptr() - eback());
  }
  int getError() const { return error; }
  // The first four bytes of the file, when it has that many.
  const std::string& getHead() const { return head; }

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  int fd;
  bool seekable = false;
  char buffer[4096];
  uint64_t bufferStart = 0;  // file offset of buffer[0]
  int error = 0;
  std::string head;
};

#endif  // VARANTO_MEASUREMENT_FILE_UTIL_H_
