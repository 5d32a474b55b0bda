/*
 * Tries the whole path in one openat2 call and falls back to a walk that holds one descriptor at a
 * time.
 */
#include "core/open_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace ombrel {
namespace core {
namespace {

// Shared by all threads and never cleared: once the kernel has refused the call or its structure
// size, later opens go straight to the walk.
std::atomic<bool> openat2Missing{false};

}  // namespace

int openDirectoryBelow(int rootFd, const std::vector<std::string>& parts) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // The duplicate shares its directory read position with `rootFd`.
  if (parts.empty()) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
  if (!openat2Missing.load() && path.size() < PATH_MAX) {
    for (const int mode : {O_RDONLY, O_PATH}) {
      open_how how{};
      how.flags = static_cast<uint64_t>((flags & ~O_RDONLY) | mode);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == ENOSYS || errno == E2BIG) openat2Missing = true;
      // Only a directory that denies reading is worth the second try with O_PATH.
      if (errno != EACCES) break;
    }
    // A rename meanwhile (EAGAIN) or no openat2: one component at a time.
    if (errno != EAGAIN && errno != ENOSYS && errno != E2BIG && errno != EINVAL) return -1;
  }
  // Starts from a duplicate, since the loop closes each descriptor it leaves and must not close
  // the caller's.
  int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    int next = ::openat(fd, parts[i].c_str(), last ? flags : (flags & ~O_RDONLY) | O_PATH);
    if (next < 0 && last && errno == EACCES)
      next = ::openat(fd, parts[i].c_str(), (flags & ~O_RDONLY) | O_PATH);
    // Saved because close may overwrite the errno the caller is to see.
    const int error = errno;
    ::close(fd);
    fd = next;
    errno = error;
  }
  return fd;
}

}  // namespace core
}  // namespace ombrel
