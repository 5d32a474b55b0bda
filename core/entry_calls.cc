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

bool attributeNames(int dirFd, const std::string& name, bool isSymlink,
                    std::vector<std::string>& names) {
  names.clear();
  std::vector<char> list;
  // Where the kernel lists attributes below a descriptor, no path through /proc is made.
  for (unsigned attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = listAttributesAt(dirFd, name, nullptr, 0);
    if (size < 0 && errno == ENOSYS) break;
    if (size > 0) {
      list.resize(static_cast<size_t>(size));
      size = listAttributesAt(dirFd, name, list.data(), list.size());
    }
    if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return true;
    if (size < 0 && errno == ERANGE) continue;  // grown meanwhile
    if (size < 0) return false;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
      const std::string one(list.data() + at);
      names.push_back(one);
      at += one.size() + 1;
    }
    return true;
  }
  if (!listxattratMissing.load(std::memory_order_relaxed)) {
    errno = ERANGE;
    return false;
  }
  const std::string path = procPath(dirFd) + "/" + name;
  for (unsigned attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0 && errno == ENOENT && !isSymlink) {
      // No /proc: the file itself, opened (user attributes live only on files and directories).
      Descriptor fd(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd.valid()) return false;
      size = ::flistxattr(fd.get(), nullptr, 0);
      if (size > 0) {
        list.resize(static_cast<size_t>(size));
        size = ::flistxattr(fd.get(), list.data(), list.size());
      }
    } else if (size < 0 && errno == ENOENT) {
      return true;
    } else if (size > 0) {
      list.resize(static_cast<size_t>(size));
      size = ::llistxattr(path.c_str(), list.data(), list.size());
    }
    if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return true;
    if (size < 0 && errno == ERANGE) continue;  // grown meanwhile
    if (size < 0) return false;
    for (size_t at = 0; at < static_cast<size_t>(size);) {
      const std::string one(list.data() + at);
      names.push_back(one);
      at += one.size() + 1;
    }
    return true;
  }
  errno = ERANGE;
  return false;
}

}  // namespace core
}  // namespace ombrel
