/*
 * Reads regular files into memory under a byte bound, and replaces output files by way of a
 * temporary one. Both readers share openRegular and readUpTo and differ in what they do when the
 * file holds more than the bound. writeOutputFile runs checkOutputPath itself, so calling that
 * earlier only brings a refusal forward. The temporary file's name is kept in one static buffer,
 * which holds a single name at a time and which a signal handler reads through
 * pendingTemporaryOutput. Errors leave as Failure.
 */
#include "tools/common/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/descriptor.h"
#include "tools/common/command_line.h"

namespace ombrel {
namespace tool {

namespace {

std::string reason(int error) { return core::systemMessage(error); }

// "a FIFO", "a directory", ... for what is not a regular file.
std::string kindOf(mode_t mode) {
  // Matches only a status taken with lstat; openRegular uses stat, which has already followed the
  // link.
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

// Closes `fd` now; the close's own errno, or 0.
int closeNow(core::Descriptor& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

// Opens the regular file at `path` for reading without ever blocking in open or reading from
// anything else; `st` receives its status.
core::Descriptor openRegular(const std::string& what, const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0)
    throw Failure("cannot read " + what + " " + path + ": " + reason(errno));
  if (!S_ISREG(st->st_mode))
    throw Failure(what + " " + path + " is " + kindOf(st->st_mode) +
                  ": only a regular file is read");
  // O_NONBLOCK keeps open from waiting for a writer should a FIFO take the path after the stat; it
  // makes no difference to a regular file.
  core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throw Failure("cannot read " + what + " " + path + ": " + reason(errno));
  // It may have been replaced between the two looks.
  if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode))
    throw Failure(what + " " + path + " is no regular file: only a regular file is read");
  return fd;
}

// Up to `maxBytes` bytes from `fd`; true when the file holds more.
bool readUpTo(int fd, const std::string& what, const std::string& path, uint64_t maxBytes,
              uint64_t sizeHint, std::vector<uint8_t>* bytes) {
  bytes->clear();
  // Capped by the bound, because the hint is the file's whole size even when only a prefix is
  // wanted.
  bytes->reserve(static_cast<size_t>(std::min<uint64_t>(sizeHint, maxBytes)));
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    const uint64_t room = maxBytes - bytes->size();
    // Asks for one byte more than there is room for, which tells a file of exactly maxBytes from a
    // longer one. With maxBytes 10, a 12-byte file can deliver 11 bytes, of which 10 are kept and
    // true is returned; a 10-byte file delivers 10, then 0, and gives false.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), room + 1));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot read " + what + " " + path + ": " + reason(errno));
    if (n == 0) return false;
    if (static_cast<uint64_t>(n) > room) {
      bytes->insert(bytes->end(), chunk.data(), chunk.data() + room);
      return true;
    }
    bytes->insert(bytes->end(), chunk.data(), chunk.data() + n);
  }
}

// Writes all of `data`, or throws naming `path`.
void writeAll(int fd, const uint8_t* data, size_t size, const std::string& path) {
  if (!core::writeAll(fd, data, size)) throw Failure("cannot write " + path + ": " + reason(errno));
}

// "out/a.bin" gives "out", "a.bin" gives "." and "/a.bin" gives "/", where cutting at the slash
// would leave an empty string.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary OUT, for pendingTemporaryOutput(); written only with the signals blocked.
char pendingTemp[4096];

// Blocks every signal for the life of the object, so that a handler never sees a half-written
// pendingTemp.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  // Puts back the saved mask instead of unblocking everything, so signals the caller had already
  // blocked stay blocked.
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

const char* pendingTemporaryOutput() { return pendingTemp; }

std::vector<uint8_t> readRegularFile(const std::string& what, const std::string& path,
                                     uint64_t maxBytes) {
  struct stat st;
  const core::Descriptor fd = openRegular(what, path, &st);
  // Refuses an oversized file before reading any of it; the bound in readUpTo still catches one
  // that grows afterwards.
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    throw Failure(what + " " + path + " holds " + std::to_string(st.st_size) +
                  " bytes, more than the " + std::to_string(maxBytes) + " bytes that fit");
  std::vector<uint8_t> bytes;
  if (readUpTo(fd.get(), what, path, maxBytes, static_cast<uint64_t>(st.st_size), &bytes))
    throw Failure(what + " " + path + " grew past the " + std::to_string(maxBytes) +
                  " bytes that fit while it was read");
  return bytes;
}

std::vector<uint8_t> readRegularFilePrefix(const std::string& what, const std::string& path,
                                           uint64_t maxBytes, uint64_t* size) {
  struct stat st;
  const core::Descriptor fd = openRegular(what, path, &st);
  if (size) *size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> bytes;
  // The result is dropped because a file longer than the bound is no error here.
  readUpTo(fd.get(), what, path, maxBytes, static_cast<uint64_t>(st.st_size), &bytes);
  return bytes;
}

bool isStandardOutput(const std::string& path) { return path == "-"; }

void checkOutputPath(const std::string& what, const std::string& path) {
  struct stat st;
  if (isStandardOutput(path)) {
    if (::fstat(1, &st) != 0) throw Failure("cannot write standard output: " + reason(errno));
    return;
  }
  const std::string dir = parentOf(path);
  // lstat looks at the link itself, so a symbolic link at OUT is refused even when it leads to a
  // regular file.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      throw Failure(what + " " + path + " is " + kindOf(st.st_mode) +
                    ": only a new file or an existing regular file is written, and nothing "
                    "else is replaced");
    // OUT is replaced by a temporary file renamed over it: both need its directory.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      throw Failure("cannot write " + path + ": " + reason(errno) + ": replacing " + what +
                    " needs a writable directory, and " + dir + " is not");
    return;
  }
  // ENOENT can also mean that the directory is missing, so the directory is examined next.
  if (errno != ENOENT) throw Failure("cannot write " + path + ": " + reason(errno));
  if (::stat(dir.c_str(), &st) != 0) throw Failure("cannot write " + path + ": " + reason(errno));
  if (!S_ISDIR(st.st_mode)) throw Failure("cannot write " + path + ": " + reason(ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw Failure("cannot write " + path + ": " + reason(errno));
}

void writeOutputFile(const std::string& what, const std::string& path, const uint8_t* data,
                     size_t size) {
  checkOutputPath(what, path);
  if (isStandardOutput(path)) {
    writeAll(1, data, size, "standard output");
    struct stat st;
    // Only a regular file is flushed, not a pipe or terminal, and EINVAL is tolerated because it
    // says the descriptor does not support flushing.
    if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(1) != 0 && errno != EINVAL)
      throw Failure("cannot write standard output: " + reason(errno));
    return;
  }

  struct stat old;
  const bool existed = ::lstat(path.c_str(), &old) == 0;
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Lies in OUT's own directory so that the rename stays within one directory: "out/a.bin" gives
  // "out/.a.bin.XXXXXX", whose X's mkostemp fills in.
  std::string temp = parentOf(path) + "/." + name + ".XXXXXX";
  int raw = -1;
  {
    // Covers both the creation and the copy, so no handler can interrupt this thread while the
    // file exists and its name is not yet stored. A name too long for the buffer is not recorded.
    const SignalsBlocked blocked;
    raw = ::mkostemp(&temp[0], O_CLOEXEC);
    if (raw >= 0 && temp.size() < sizeof pendingTemp)
      std::memcpy(pendingTemp, temp.c_str(), temp.size() + 1);
  }
  if (raw < 0) throw Failure("cannot write " + path + ": " + reason(errno));
  core::Descriptor fd(raw);
  const auto forget = [] {
    const SignalsBlocked blocked;
    pendingTemp[0] = '\0';
  };
  try {
    mode_t mode;
    if (existed) {
      mode = old.st_mode & 07777;
    } else {
      // The umask can be read only by setting it, so it is set to 0 and put straight back. A mask
      // of 022 gives 0666 & ~022 = 0644.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    // mkostemp creates the file with mode 0600, so the wanted mode has to be set explicitly.
    if (::fchmod(fd.get(), mode) != 0) throw Failure("cannot write " + path + ": " + reason(errno));
    // Root keeps the replaced file's owner and group; for other users the new file simply belongs
    // to whoever runs the program.
    if (existed && ::geteuid() == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
      throw Failure("cannot write " + path + ": " + reason(errno));
    writeAll(fd.get(), data, size, path);
    // Flushed before the rename, so that OUT does not come to name data that has yet to reach the
    // disk.
    if (::fsync(fd.get()) != 0) throw Failure("cannot write " + path + ": " + reason(errno));
    // Closed explicitly, while OUT is still untouched, because a close can be the first call to
    // report a failed write.
    const int closing = closeNow(fd);
    if (closing != 0) throw Failure("cannot write " + path + ": " + reason(closing));
    // Only a regular file, or nothing, is ever replaced: look again just before the rename.
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
      throw Failure(what + " " + path + " became " + kindOf(now.st_mode) +
                    " while the output was written; it is left as it is");
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw Failure("cannot write " + path + ": " + reason(errno));
    // The temporary name is gone once the rename succeeds, so a handler must no longer be told of
    // it.
    forget();
  } catch (...) {
    ::unlink(temp.c_str());
    // Cleared only after the unlink, so that a signal arriving between the two still finds the
    // name.
    forget();
    throw;
  }
}

void writeScratchFile(const std::string& path, const uint8_t* data, size_t size) {
  // Written in place with no temporary file, so a failure can leave the file empty or partly
  // written.
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (raw < 0) throw Failure("cannot create " + path + ": " + reason(errno));
  core::Descriptor fd(raw);
  writeAll(fd.get(), data, size, path);
  const int closing = closeNow(fd);
  if (closing != 0) throw Failure("cannot write " + path + ": " + reason(closing));
}

}  // namespace tool
}  // namespace ombrel
