#include "core/entry_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "core/descriptor.h"

namespace ombrel {
namespace core {

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// listxattrat(2), Linux 6.13 on: the attribute names of `name` below `dirFd`, without a path
// through /proc (whose lookup costs more than the listing itself). Its number is the same on
// every architecture that has the common table; elsewhere, and on older kernels (ENOSYS),
// the /proc path serves.
#if defined(__x86_64__) || defined(__aarch64__)
const long LISTXATTRAT = 465;
#else
const long LISTXATTRAT = -1;
#endif
std::atomic<bool> listxattratMissing{LISTXATTRAT < 0};

// -1 with errno ENOSYS where the kernel lacks it.
ssize_t listAttributesAt(int dirFd, const std::string& name, char* list, size_t size) {
  if (listxattratMissing.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  const ssize_t got = ::syscall(LISTXATTRAT, dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, list, size);
  if (got < 0 && errno == ENOSYS) listxattratMissing.store(true, std::memory_order_relaxed);
  return got;
}

int setMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::fchmodat(AT_FDCWD, procPath(fd).c_str(), mode, 0);
}

int setTimes(int fd, const timespec times[2]) {
  if (::futimens(fd, times) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::utimensat(AT_FDCWD, procPath(fd).c_str(), times, 0);
}

bool openUp(int fd, mode_t mode) {
  return !(mode & S_IWUSR) && setMode(fd, (mode & 07777) | S_IWUSR) == 0;
}

bool readLinkAt(int dirFd, const std::string& name, std::string& target) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

namespace {

// One listing of attribute names through `list` (a listxattr call given its buffer): the size
// asked first, then the names, asked again while the list grows meanwhile. A file system without
// attributes lists none. False with errno when a call fails.
template <typename List>
bool collectNames(const List& list, std::vector<std::string>& names) {
  std::vector<char> buffer;
  for (unsigned attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = list(nullptr, 0);
    if (size > 0) {
      buffer.resize(static_cast<size_t>(size));
      size = list(buffer.data(), buffer.size());
    }
    if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return true;
    if (size < 0 && errno == ERANGE) continue;  // grown meanwhile
    if (size < 0) return false;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
      const std::string one(buffer.data() + at);
      names.push_back(one);
      at += one.size() + 1;
    }
    return true;
  }
  errno = ERANGE;
  return false;
}

}  // namespace

bool attributeNames(int dirFd, const std::string& name, bool isSymlink,
                    std::vector<std::string>& names) {
  names.clear();
  // Where the kernel lists attributes below a descriptor, no path through /proc is made.
  if (collectNames(
          [&](char* list, size_t size) { return listAttributesAt(dirFd, name, list, size); },
          names))
    return true;
  if (errno != ENOSYS) return false;
  const std::string path = procPath(dirFd) + "/" + name;
  if (collectNames([&](char* list, size_t size) { return ::llistxattr(path.c_str(), list, size); },
                   names))
    return true;
  if (errno != ENOENT) return false;
  // No /proc: the file itself, opened (user attributes live only on files and directories).
  if (isSymlink) return true;
  Descriptor fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return collectNames([&](char* list, size_t size) { return ::flistxattr(fd.get(), list, size); },
                      names);
}

}  // namespace core
}  // namespace ombrel
