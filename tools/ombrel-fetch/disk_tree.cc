/*
 * Judges an unpacked tree by what is on the disk before its names take their place in DIR. The
 * walk starts at the staging directory and examines each entry without following symlinks; the
 * first refusal ends it with a reason. Symlinks are resolved by hand against the view DIR will
 * have after the move, which draws on both the staging directory and DIR. Hard links are counted
 * during the walk and can be judged only after it. Lookups go through directory descriptors, and
 * errno is saved across close() because the reasons are built from it.
 */
#include "disk_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "archive_reader.h"
#include "tree_removal.h"

namespace ombrel_fetch {
namespace {

using ombrel::core::listDirectory;

// A symlink resolution gives up after this many links, as the kernel does.
const unsigned MAX_LINK_HOPS = 40;

std::string reason(int error) { return std::strerror(error); }

// Joins the first `count` parts: {"a", "b", "c"} with 2 gives "a/b", and 0 gives "".
std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}
std::string joined(const std::vector<std::string>& parts) { return joined(parts, parts.size()); }

// Opens the directory at `parts` below `rootFd`, one component at a time when the path is too
// long for one call, without following symlinks; -1 with errno otherwise.
int openBelow(int rootFd, const std::vector<std::string>& parts) {
  const std::string path = parts.empty() ? "." : joined(parts);
  if (path.size() < PATH_MAX)
    return ::openat(rootFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The loop closes each descriptor once the next is open, so it starts from a copy and leaves the
  // caller's rootFd open. A failed open makes `fd` -1, which ends the loop with that open's errno.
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
  // No components means the root itself, which has no last name to look up in a parent.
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

// Reads the target of the symlink at `parts`, which must not be empty because its last component
// is split off. readlinkat cuts a long target without an error, so a result that fills the whole
// buffer counts as a failure.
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

// Serves one tree: the verdict, the top names and the link counts build up during judge() and are
// not reset. It keeps a reference to the StagedTree, which must outlive it.
class TreeJudge {
 public:
  explicit TreeJudge(const StagedTree& tree) : tree_(tree) {}

  TreeVerdict judge();

 private:
  // Returns false so that a check can record its reason and fail in one return statement.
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
    // If the staged tree holds "a" at its top, "a/x" is looked up there even when DIR has an "a"
    // of its own; a name only DIR has is looked up in DIR.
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
  // Keyed by device and inode together, since an inode number is unique only within one file
  // system.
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
    // Tested whenever the path arrives at a top-level name, so a detour through other links or
    // ".." does not get round it.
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
    // Counts the links passed on the way, not the one being judged: 40 may be passed and the next
    // is refused. This ends cycles such as two links that point to each other.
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

// Decides on one entry by its type, from an lstat, so a symlink is judged as a link and not as
// what it points to. Regular files pass for now, but those with several links are noted for the
// check after the walk.
bool TreeJudge::judgeEntry(const std::vector<std::string>& path, const struct stat& st) {
  const std::string shown = "'" + joined(path) + "'";
  if (S_ISDIR(st.st_mode)) return true;
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) {
      Linked& file = linked_[std::make_pair(st.st_dev, st.st_ino)];
      file.links = st.st_nlink;
      // The count rises with each name of the same file that the walk meets; the first one is kept
      // for the message.
      if (file.inTree++ == 0) file.firstPath = joined(path);
    }
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (!readLinkBelow(tree_.stagingFd, path, &target))
      return refuse(shown + " is a symlink that cannot be read: " + reason(errno));
    std::string why;
    // A link that stays inside gives true without calling refuse(), and any other records `why`
    // and gives false.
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
  // Sorting here and in each directory makes the order of the walk, and so the entry named in a
  // refusal, independent of the order in which the file system lists names.
  std::sort(names.begin(), names.end());
  // Must be complete before the walk, because rootFor() consults it for the first symlink met.
  topNames_.insert(names.begin(), names.end());
  verdict_.topNames = names;

  // Breadth first, by relative path: one directory open at a time, whatever the depth.
  std::deque<std::vector<std::string>> directories = {{}};
  while (!directories.empty()) {
    // The empty path the queue starts with is the staging directory itself.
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
      // Only real directories are queued; a symlink to a directory is not entered, so the walk
      // stays in the staged tree. `path` is moved from only after its last use.
      if (S_ISDIR(st.st_mode)) directories.push_back(std::move(path));
    }
    ::close(fd);
  }
  // The counts are complete only now. A file with 3 links of which the tree holds 2 has a third
  // name somewhere else, and a change through either would show in both, so it is refused.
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

}  // namespace ombrel_fetch
