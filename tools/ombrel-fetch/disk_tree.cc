#include "disk_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "archive_reader.h"

namespace ombrel_fetch {
namespace {

// A symlink resolution gives up after this many links, as the kernel does.
const unsigned MAX_LINK_HOPS = 40;

std::string reason(int error) { return std::strerror(error); }

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}
std::string joined(const std::vector<std::string>& parts) { return joined(parts, parts.size()); }

// Opens the directory `name` of `dirFd` without following a symlink; when its owner may not
// list or change it, opens it up first (the tree is ours to remove).
int openDirectoryAt(int dirFd, const std::string& name, bool openUp) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && openUp) {
    ::fchmodat(dirFd, name.c_str(), 0700, 0);
    fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0 && openUp) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700)
      ::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
  return fd;
}

// The names in the directory open on `fd` ("." and ".." left out); false when it cannot be read.
bool listDirectory(int fd, std::vector<std::string>& names) {
  names.clear();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  return ok;
}

// Opens the directory at `parts` below `rootFd`, one component at a time when the path is too
// long for one call, without following symlinks; -1 with errno otherwise.
int openBelow(int rootFd, const std::vector<std::string>& parts) {
  const std::string path = parts.empty() ? "." : joined(parts);
  if (path.size() < PATH_MAX)
    return ::openat(rootFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
    const int next =
        ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    fd = next;
    errno = error;
  }
  return fd;
}

// lstat of the first `count` components of `parts` below `rootFd`, symlinks not followed
// anywhere along the way (a symlink before the last component gives ENOTDIR).
int lstatBelow(int rootFd, const std::vector<std::string>& parts, size_t count, struct stat* st) {
  if (count == 0) return ::fstat(rootFd, st);
  const std::vector<std::string> parent(parts.begin(), parts.begin() + (count - 1));
  const int fd = openBelow(rootFd, parent);
  if (fd < 0) return -1;
  const int result = ::fstatat(fd, parts[count - 1].c_str(), st, AT_SYMLINK_NOFOLLOW);
  const int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

bool readLinkBelow(int rootFd, const std::vector<std::string>& parts, std::string* target) {
  const std::vector<std::string> parent(parts.begin(), parts.end() - 1);
  const int fd = openBelow(rootFd, parent);
  if (fd < 0) return false;
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(fd, parts.back().c_str(), buffer.data(), buffer.size());
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return false;
  target->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

class TreeJudge {
 public:
  explicit TreeJudge(const StagedTree& tree) : tree_(tree) {}

  TreeVerdict judge();

 private:
  bool refuse(const std::string& why) {
    verdict_.reason = why;
    return false;
  }
  bool judgeEntry(const std::vector<std::string>& path, const struct stat& st);
  // Whether the symlink at `link`, holding `target`, resolves inside DIR.
  bool linkStaysInside(const std::vector<std::string>& link, const std::string& target,
                       std::string* why) const;
  // The entry of the view DIR will have after the move: the staged tree's top-level names
  // replace DIR's; everything else is DIR's own.
  int rootFor(const std::string& topName) const {
    return topNames_.count(topName) ? tree_.stagingFd : tree_.dirFd;
  }

  const StagedTree& tree_;
  TreeVerdict verdict_;
  std::set<std::string> topNames_;
  // Regular files with more than one link: how many links, how many the tree holds, and the
  // first path the tree holds it at.
  struct Linked {
    nlink_t links = 0;
    nlink_t inTree = 0;
    std::string firstPath;
  };
  std::map<std::pair<dev_t, ino_t>, Linked> linked_;
};

bool TreeJudge::linkStaysInside(const std::vector<std::string>& link, const std::string& target,
                                std::string* why) const {
  if (!target.empty() && target[0] == '/') {
    *why = "is a symlink to the absolute path '" + target + "'";
    return false;
  }
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::deque<std::string> todo;
  for (const std::string& part : ombrel::archive::pathComponents(target)) todo.push_back(part);
  unsigned hops = 0;
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part == "..") {
      if (at.empty()) {
        *why = "is a symlink to '" + target + "', which leads out of the directory";
        return false;
      }
      at.pop_back();
      continue;
    }
    at.push_back(part);
    if (at.size() == 1 && std::find(tree_.forbiddenTopNames.begin(), tree_.forbiddenTopNames.end(),
                                    part) != tree_.forbiddenTopNames.end()) {
      *why = "is a symlink to '" + target + "', which leads into ombrel-fetch's own '" + part + "'";
      return false;
    }
    struct stat st;
    const int root = rootFor(at[0]);
    // What does not exist (yet) is a name like any other: the rest is followed as written.
    if (lstatBelow(root, at, at.size(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::string next;
    if (++hops > MAX_LINK_HOPS || !readLinkBelow(root, at, &next)) {
      *why = "is a symlink to '" + target + "', which passes more than " +
             std::to_string(MAX_LINK_HOPS) + " links";
      return false;
    }
    if (!next.empty() && next[0] == '/') {
      *why = "is a symlink to '" + target + "', which passes '" + joined(at) +
             "', a symlink to the absolute path '" + next + "'";
      return false;
    }
    at.pop_back();
    const std::vector<std::string> parts = ombrel::archive::pathComponents(next);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

bool TreeJudge::judgeEntry(const std::vector<std::string>& path, const struct stat& st) {
  const std::string shown = "'" + joined(path) + "'";
  if (S_ISDIR(st.st_mode)) return true;
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) {
      Linked& file = linked_[std::make_pair(st.st_dev, st.st_ino)];
      file.links = st.st_nlink;
      if (file.inTree++ == 0) file.firstPath = joined(path);
    }
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (!readLinkBelow(tree_.stagingFd, path, &target))
      return refuse(shown + " is a symlink that cannot be read: " + reason(errno));
    std::string why;
    return linkStaysInside(path, target, &why) || refuse(shown + " " + why);
  }
  if (S_ISCHR(st.st_mode)) return refuse(shown + " is a character device");
  if (S_ISBLK(st.st_mode)) return refuse(shown + " is a block device");
  if (S_ISFIFO(st.st_mode)) return refuse(shown + " is a FIFO");
  if (S_ISSOCK(st.st_mode)) return refuse(shown + " is a socket");
  return refuse(shown + " is no file, directory or symlink");
}

TreeVerdict TreeJudge::judge() {
  std::vector<std::string> names;
  if (!listDirectory(tree_.stagingFd, names)) {
    verdict_.reason = "the unpacked tree cannot be read: " + reason(errno);
    return verdict_;
  }
  std::sort(names.begin(), names.end());
  topNames_.insert(names.begin(), names.end());
  verdict_.topNames = names;

  // Breadth first, by relative path: one directory open at a time, whatever the depth.
  std::deque<std::vector<std::string>> directories = {{}};
  while (!directories.empty()) {
    const std::vector<std::string> here = directories.front();
    directories.pop_front();
    const int fd = openBelow(tree_.stagingFd, here);
    if (fd < 0 || !listDirectory(fd, names)) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      refuse("'" + joined(here) + "' cannot be read: " + reason(error));
      return verdict_;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::vector<std::string> path = here;
      path.push_back(name);
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        refuse("'" + joined(path) + "' cannot be examined: " + reason(errno));
        ::close(fd);
        return verdict_;
      }
      if (!judgeEntry(path, st)) {
        ::close(fd);
        return verdict_;
      }
      if (S_ISDIR(st.st_mode)) directories.push_back(std::move(path));
    }
    ::close(fd);
  }
  for (const auto& file : linked_)
    if (file.second.inTree < file.second.links) {
      refuse("'" + file.second.firstPath + "', a file with " + std::to_string(file.second.links) +
             " links of which only " + std::to_string(file.second.inTree) +
             " are in the archive's tree");
      return verdict_;
    }
  verdict_.accepted = true;
  return verdict_;
}

}  // namespace

TreeVerdict judgeStagedTree(const StagedTree& tree) { return TreeJudge(tree).judge(); }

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
    const int child = openDirectoryAt(parentFd, next.first, true);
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
    for (const std::string& entry : names) {
      struct stat est;
      if (::fstatat(current, entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return failed(entry, errno);
      }
      if (S_ISDIR(est.st_mode))
        stack.back().todo.emplace_back(entry, 0);
      else if (::unlinkat(current, entry.c_str(), 0) != 0 && errno != ENOENT)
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

}  // namespace ombrel_fetch
