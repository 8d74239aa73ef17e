/*
 * Reads, writes, copies and replaces files through POSIX descriptors, reporting failures as errno
 * values. OutputFile resolves links, then picks standard output, a device, pipe or socket written
 * in place, or a temporary file beside the target. In the last case the target's name keeps its
 * old content until commit() syncs the temporary and renames it over the target. writeOutputFile()
 * and replaceFileWith() run open, write and commit in one call, whereas copyFile() empties and
 * refills its target directly. FdReadBuf puts a stream buffer over a descriptor and tracks the
 * file offset of its block, so that even a pipe can seek forward.
 */
#include "measurement/file_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Block of the durable copy.
constexpr size_t kCopyBlockSize = 128 * 1024;
// Symbolic links followed before a path counts as a loop, as the system
// counts them.
constexpr int kMaxLinks = 40;

}  // namespace

// EIO stands in for an errno of 0, because callers take a result of 0 as success.
int lastError() { return errno != 0 ? errno : EIO; }

Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

void Descriptor::reset(int descriptor) {
  if (fd >= 0) ::close(fd);
  fd = descriptor;
}

// The descriptor is forgotten even when closing fails, so that the destructor cannot close a
// number that has since been given to another file.
int Descriptor::close() {
  const int result = ::close(fd);
  fd = -1;
  return result == 0 ? 0 : lastError();
}

int openForReading(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    // Set again after close(), which may have changed errno.
    errno = err;
    return -1;
  }
  return fd;
}

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A write() that returns 0 sets no errno; clearing it first makes that case EIO and not some
    // earlier error.
    errno = 0;
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lastError();
    // A write may take only part: of 100 bytes with 60 accepted, the next round offers the
    // remaining 40.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : path.substr(0, slash);
}

// Mode and owner of the existing file, or those a newly created one would get. In the second case
// only these three fields are set, so callers must read no others.
struct stat permissionsFor(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // The mask can be read only by setting it, hence the second call to put it back. A mask of 022
    // gives mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    st.st_mode = 0666 & ~mask;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
  }
  return st;
}

// Takes the path of a file and syncs the folder holding it: a new or renamed entry is durable only
// once its folder is.
int syncDirectory(const std::string& path) {
  Descriptor fd(
      ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // EINVAL means that this kind of file cannot be synced, which is not counted as a failure.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// `bytes` keeps its old content if opening fails, and holds the part read so far if reading fails.
int readWholeFile(const std::string& path, std::string& bytes) {
  Descriptor fd(openForReading(path));
  if (fd.get() < 0) return lastError();
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return 0;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

int followLinks(const std::string& path, std::string& target) {
  target = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st;
    // A path that does not exist also ends the walk, so a dangling link yields the file to be
    // created.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    // One byte of spare room tells a whole link from a cut one: for a size of 5, a result of 5 is
    // complete and 6 may be truncated.
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return lastError();
    // A link that grew since lstat() is read again, bigger.
    if (static_cast<size_t>(n) >= link.size()) {
      --links;
      continue;
    }
    link.resize(static_cast<size_t>(n));
    // A relative link is relative to the folder that holds it.
    const size_t slash = target.rfind('/');
    // With "a/b" linking to "c", the next target is "a/c".
    target = link.empty() || link[0] == '/' || slash == std::string::npos
                 ? link
                 : target.substr(0, slash + 1) + link;
  }
  return ELOOP;
}

OutputFile::OutputFile(const std::string& path, bool dashIsStandardOutput) {
  if (dashIsStandardOutput && path == "-") {
    // What the process has printed through its stream goes first.
    std::fflush(stdout);
    fd = STDOUT_FILENO;
    return;
  }
  if (const int err = followLinks(path, target); err != 0) {
    openError = err;
    return;
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    openError = EISDIR;
    return;
  }
  // Renaming a temporary over a device, pipe or socket would replace it with a regular file, so
  // these are written in place.
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISSOCK(st.st_mode)) {
      // A socket cannot be opened; a stream connection to it is written.
      inPlace.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // A length equal to the array is refused too: the zeroed address must keep a final null
      // after the copied path.
      if (inPlace.get() >= 0 && target.size() >= sizeof address.sun_path) {
        inPlace.reset(-1);
        errno = ENAMETOOLONG;
      }
      if (inPlace.get() >= 0) {
        target.copy(address.sun_path, target.size());
        if (::connect(inPlace.get(), reinterpret_cast<sockaddr*>(&address),
                      sizeof address) != 0) {
          const int err = errno;
          inPlace.reset(-1);
          errno = err;
        }
      }
    } else {
      // O_TRUNC would mean nothing to a device or a pipe.
      inPlace.reset(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    }
    if (inPlace.get() < 0) openError = lastError();
    fd = inPlace.get();
    return;
  }
  errno = 0;
  // Being in the target's own folder keeps the later rename() within one file system, which it
  // requires.
  temporary = std::make_unique<TemporaryFile>(target);
  if (temporary->get() < 0) openError = lastError();
  fd = temporary->get();
}

OutputFile::~OutputFile() = default;

// Works once: `fd` is given up first, so a second call returns EBADF. Standard output has neither
// a temporary nor an `inPlace` descriptor and is left open.
int OutputFile::commit() {
  if (fd < 0) return openError != 0 ? openError : EBADF;
  fd = -1;
  if (temporary) {
    const int err = temporary->replace(target, permissionsFor(target));
    temporary.reset();
    return err;
  }
  if (inPlace.get() >= 0) return inPlace.close();
  return 0;
}

// `opened` lets the caller tell a failure to open from a later one in writing or committing.
int writeOutputFile(const std::string& path, const std::string& bytes,
                    bool& opened, bool dashIsStandardOutput) {
  OutputFile out(path, dashIsStandardOutput);
  opened = out.get() >= 0;
  if (!opened) return out.getError();
  if (const int err = out.write(bytes.data(), bytes.size()); err != 0) {
    return err;
  }
  return out.commit();
}

int replaceFileWith(const std::string& path, const std::string& bytes,
                    std::string& failedPath) {
  failedPath = path;
  bool opened = false;
  return writeOutputFile(path, bytes, opened, false);
}

bool copyFile(const std::string& from, const std::string& to,
              FileFailure& failure) {
  auto fail = [&failure](const std::string& path, const std::string& what,
                         int err) {
    failure = FileFailure{path, what, err};
    return false;
  };
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(from, "cannot open for reading", errno);
  // Opened without O_TRUNC, since `to` may be the source under another name and would lose its
  // content before the check below.
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(to, "cannot open for writing", errno);
  struct stat source;
  struct stat target;
  if (::fstat(in.get(), &source) != 0) return fail(from, "read error", errno);
  if (::fstat(out.get(), &target) != 0) {
    return fail(to, "cannot open for writing", errno);
  }
  if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
    return fail(to, "is " + from + " itself, not room for its copy", 0);
  }
  // Emptied only now, as opening with O_TRUNC would have done.
  if (S_ISREG(target.st_mode) && ::ftruncate(out.get(), 0) != 0) {
    return fail(to, "cannot open for writing", errno);
  }

  // Left unfilled: only the bytes that read() put there are written out.
  const std::unique_ptr<char[]> buffer(new char[kCopyBlockSize]);
  uint64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.get(), kCopyBlockSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(from, "read error", errno);
    }
    if (got == 0) break;
    if (const int err =
            writeAll(out.get(), buffer.get(), static_cast<size_t>(got));
        err != 0) {
      return fail(to, "write error", err);
    }
    copied += static_cast<uint64_t>(got);
  }
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return fail(to, "write error", errno);
  if (static_cast<uint64_t>(st.st_size) != copied) {
    return fail(to, "write error", EIO);
  }
  if (::fsync(out.get()) != 0) return fail(to, "write error", errno);
  // Closed explicitly because close() can report a late write error, which the destructor would
  // drop.
  if (const int err = out.close(); err != 0) {
    return fail(to, "write error", err);
  }
  if (const int err = syncDirectory(to); err != 0) {
    return fail(to, "write error", err);
  }
  return true;
}

// `name` must be initialized before `fd`, as mkostemp() replaces the X characters inside it.
TemporaryFile::TemporaryFile(const std::string& path)
    : name(path + ".XXXXXX"), fd(::mkostemp(name.data(), O_CLOEXEC)) {}

// An open descriptor means that replace() did not get past its rename; after that step the name
// belongs to the target.
TemporaryFile::~TemporaryFile() {
  if (fd.get() >= 0) ::unlink(name.c_str());
}

// Content and permissions are complete and synced before the rename, so the target's name leads to
// either the old file or the finished new one. An error from the steps after the rename is
// returned with the new file already in place.
int TemporaryFile::replace(const std::string& target,
                           const struct stat& original) {
  if (::fchmod(fd.get(), original.st_mode & 07777) != 0) return errno;
  // Without privileges a file cannot be given to another owner; it then stays with the current
  // user.
  if (::fchown(fd.get(), original.st_uid, original.st_gid) != 0 &&
      errno != EPERM) {
    return errno;
  }
  if (::fsync(fd.get()) != 0) return errno;
  if (::rename(name.c_str(), target.c_str()) != 0) return errno;
  const int err = fd.close();
  if (err != 0) return err;
  return syncDirectory(target);
}

FdReadBuf::FdReadBuf(int descriptor) : fd(descriptor) {
  struct stat st;
  seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

FdReadBuf::int_type FdReadBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Moves the offset past the block being discarded; after a failed read the block is empty and
  // this adds nothing.
  bufferStart += static_cast<uint64_t>(egptr() - eback());
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The stream sees a read error as end of input, so the first one is kept here to tell them
    // apart.
    if (n < 0 && error == 0) error = errno;
    setg(buffer, buffer, buffer);
    return traits_type::eof();
  }
  if (bufferStart == 0 && head.empty())
    head.assign(buffer, std::min<size_t>(static_cast<size_t>(n), 4));
  setg(buffer, buffer, buffer + n);
  return traits_type::to_int_type(*gptr());
}

FdReadBuf::pos_type FdReadBuf::seekoff(off_type off,
                                       std::ios_base::seekdir dir,
                                       std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  if (!(which & std::ios_base::in)) return failed;
  const uint64_t here = getPosition();
  // Asking for the position needs no seek and therefore works on a pipe as well.
  if (dir == std::ios_base::cur && off == 0) return pos_type(off_type(here));
  off_type target;
  if (dir == std::ios_base::beg) {
    target = off;
  } else if (dir == std::ios_base::cur) {
    target = static_cast<off_type>(here) + off;
  } else {
    struct stat st;
    if (!seekable || ::fstat(fd, &st) != 0) return failed;
    target = static_cast<off_type>(st.st_size) + off;
  }
  if (target < 0) return failed;
  const uint64_t to = static_cast<uint64_t>(target);
  const uint64_t bufferEnd =
      bufferStart + static_cast<uint64_t>(egptr() - eback());
  // Within the current block only the pointer moves, even backwards on a pipe. With a block
  // covering 1000 to 1500, seeking to 1200 sets it 200 bytes in.
  if (to >= bufferStart && to <= bufferEnd) {
    setg(eback(), eback() + (to - bufferStart), egptr());
    return pos_type(target);
  }
  if (seekable) {
    if (::lseek(fd, static_cast<off_t>(to), SEEK_SET) < 0) return failed;
    bufferStart = to;
    setg(buffer, buffer, buffer);
    return pos_type(target);
  }
  if (to < here) return failed;
  // Without lseek() the bytes are read and dropped. To skip 150 with 30 left in the block, the
  // steps are 30 and then up to 120 from the next one. If the input ends first, the seek fails
  // with those bytes already consumed.
  for (uint64_t left = to - getPosition(); left > 0;) {
    if (gptr() == egptr() &&
        traits_type::eq_int_type(underflow(), traits_type::eof()))
      return failed;
    const uint64_t step =
        std::min<uint64_t>(left, static_cast<uint64_t>(egptr() - gptr()));
    gbump(static_cast<int>(step));
    left -= step;
  }
  return pos_type(target);
}

FdReadBuf::pos_type FdReadBuf::seekpos(pos_type pos,
                                       std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}
