#include "core/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/failure.h"

namespace ombrel {
namespace core {

Descriptor openDirectory(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string relativeToDirectory(const std::string& path) {
  const size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

Descriptor openOutputFile(int dirFd, const std::string& name, bool append, bool truncate) {
  const auto failed = [&](int error) -> Descriptor {
    fail(FailureKind::OutputUnopenable, "cannot open the output file: " + systemMessage(error),
         error);
  };
  // The name may lead to anything a board's archive or a local user left there. Only a regular
  // file is ever written: the last component is not followed when it is a symlink, and a FIFO,
  // a device or a socket is not opened for writing (opening a FIFO without a reader would
  // block, writing a device would overwrite it). The check before the open keeps such a node
  // from being opened at all; the one on the open descriptor holds when the name changes
  // between the two.
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const int access = O_WRONLY | O_CREAT | (append ? O_APPEND : 0);
  const int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // First as a new file, to know whether this open made it: a file it made and cannot use is
  // removed again, so that a failed open leaves nothing behind.
  bool created = true;
  Descriptor file(::openat(dirFd, name.c_str(), access | O_EXCL | common, 0666));
  if (!file.valid() && errno == EEXIST) {
    created = false;
    file.reset(::openat(dirFd, name.c_str(), (access & ~O_CREAT) | common));
  }
  if (!file.valid()) return failed(errno);
  const auto unusable = [&](int error) -> Descriptor {
    struct stat now;
    if (created && ::fstat(file.get(), &st) == 0 &&
        ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(dirFd, name.c_str(), 0);
    return failed(error);
  };
  if (::fstat(file.get(), &st) != 0) return unusable(errno);
  if (!S_ISREG(st.st_mode)) return unusable(EINVAL);
  // Only now that it is known to be a regular file: O_NONBLOCK was for the open alone.
  if (::fcntl(file.get(), F_SETFL, append ? O_APPEND : 0) != 0) return unusable(errno);
  if (!created && truncate && ::ftruncate(file.get(), 0) != 0) return unusable(errno);
  return file;
}

Descriptor openArchive(int dirFd, const std::string& name) {
  // Not blocking on a FIFO put in its place; a device or FIFO is no archive.
  Descriptor file(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid())
    fail(FailureKind::ArchiveUnusable, "cannot be opened: " + systemMessage(errno), errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0)
    fail(FailureKind::ArchiveUnusable, "cannot be examined: " + systemMessage(errno), errno);
  if (!S_ISREG(st.st_mode)) fail(FailureKind::ArchiveUnusable, "is not a regular file", EINVAL);
  if (::fcntl(file.get(), F_SETFL, 0) != 0)
    fail(FailureKind::ArchiveUnusable, "cannot be read: " + systemMessage(errno), errno);
  return file;
}

}  // namespace core
}  // namespace ombrel
