#include "core/tree_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/failure.h"

namespace ombrel {
namespace core {
namespace {

std::string reason(int error) { return systemMessage(error); }

// Opens the directory `name` of `dirFd` without following a symlink; when its owner may not
// list or change it, opens it up first (the tree is ours to remove).
int openDirectoryOpenedUp(int dirFd, const std::string& name) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::fchmodat(dirFd, name.c_str(), 0700, 0);
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700)
      ::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
  return fd;
}

}  // namespace

bool listDirectory(int fd, std::vector<std::string>& names) {
  names.clear();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    errno = error;
    return false;
  }
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

std::string removeEntryAt(int dirFd, const std::string& name, const std::string& shownAs,
                          const std::function<void(const std::string&)>& entered) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "" : "cannot remove " + shownAs + ": " + reason(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
      return "cannot remove " + shownAs + ": " + reason(errno);
    return "";
  }
  // Depth first with one directory open. Each directory is listed once on the way down: its
  // other entries are unlinked there and its subdirectories kept on its level of the stack.
  // The way back up is through "..", checked against the device and inode seen on the way
  // down, so that a directory moved elsewhere meanwhile never leads the removal out of the tree.
  using Pending = std::pair<std::string, unsigned>;  // a subdirectory, and its listings so far
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    unsigned listings;
    std::vector<Pending> todo;
  };
  // A directory that something else keeps filling is listed this often before giving up.
  const unsigned MAX_LISTINGS = 3;
  std::vector<Level> stack;
  int current = -1;
  const auto shown = [&](const std::string& what) {
    std::string path = shownAs;
    for (size_t i = 1; i < stack.size(); ++i) path += "/" + stack[i].name;
    return path + (what.empty() ? "" : "/" + what);
  };
  const auto failed = [&](const std::string& what, int error) {
    const std::string text = "cannot remove " + shown(what) + ": " + reason(error);
    if (current >= 0) ::close(current);
    return text;
  };
  // Opens the directory `next` of `parentFd`, makes it the current one and lists it; "" or
  // what failed (an entry gone meanwhile is no failure).
  const auto enter = [&](int parentFd, const Pending& next) -> std::string {
    const int child = openDirectoryOpenedUp(parentFd, next.first);
    if (child < 0) return errno == ENOENT ? "" : failed(next.first, errno);
    struct stat cst;
    if (::fstat(child, &cst) != 0) {
      const int error = errno;
      ::close(child);
      return failed(next.first, error);
    }
    if (current >= 0) ::close(current);
    current = child;
    stack.push_back(Level{next.first, cst.st_dev, cst.st_ino, next.second + 1, {}});
    if (entered) entered(shown(""));
    std::vector<std::string> names;
    if (!listDirectory(current, names)) return failed("", errno);
    // Each entry unlinked as it is: a directory refuses (EISDIR) and waits on this level. No
    // look at it first: the removal of a large tree costs its unlinks and no more.
    for (const std::string& entry : names) {
      if (::unlinkat(current, entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR)
        stack.back().todo.emplace_back(entry, 0);
      else
        return failed(entry, errno);
    }
    return "";
  };
  const auto moved = [&]() {
    const std::string text = "cannot remove " + shown("") + ": it was moved during removal";
    ::close(current);
    return text;
  };

  std::string failure = enter(dirFd, Pending(name, 0));
  if (!failure.empty() || stack.empty()) return failure;
  for (;;) {
    if (!stack.back().todo.empty()) {
      const Pending next = stack.back().todo.back();
      stack.back().todo.pop_back();
      failure = enter(current, next);
      if (!failure.empty()) return failure;
      continue;
    }
    // Emptied: remove it from its parent, reached through ".." and checked.
    int parent = dirFd;
    if (stack.size() == 1) {
      struct stat now;
      if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          now.st_dev != stack[0].dev || now.st_ino != stack[0].ino)
        return moved();
    } else {
      parent = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (parent < 0) return failed("", errno);
      struct stat pst;
      const Level& above = stack[stack.size() - 2];
      if (::fstat(parent, &pst) != 0 || pst.st_dev != above.dev || pst.st_ino != above.ino) {
        ::close(parent);
        return moved();
      }
    }
    const Pending done(stack.back().name, stack.back().listings);
    const std::string doneShown = shown("");
    ::close(current);
    current = parent == dirFd ? -1 : parent;
    stack.pop_back();
    if (::unlinkat(parent, done.first.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int error = errno;
      // Filled again meanwhile: list it once more.
      if (error == ENOTEMPTY && done.second < MAX_LISTINGS) {
        if (!stack.empty()) {
          stack.back().todo.push_back(done);
          continue;
        }
        failure = enter(dirFd, done);
        if (!failure.empty() || stack.empty()) return failure;
        continue;
      }
      if (current >= 0) ::close(current);
      return "cannot remove " + doneShown + ": " + reason(error);
    }
    if (stack.empty()) return "";
  }
}

}  // namespace core
}  // namespace ombrel
