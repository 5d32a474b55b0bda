#include "tree_merge.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "archive_reader.h"
#include "descriptor.h"
#include "failure.h"
#include "journal.h"
#include "open_beneath.h"
#include "refusal.h"
#include "shown_text.h"
#include "tree_removal.h"

namespace ombrel {
namespace core {
namespace {

// A symlink resolution gives up after this many links, as the kernel does.
const unsigned MAX_LINKS = 40;
const int ROOT = 0;  // DIR in the merged tree, and the top of the staged tree

// A path below DIR in the texts: quoted, and escaped where it needs it (shown_text.h).
std::string quoted(const std::string& path) { return text::quoted(path.empty() ? "." : path); }

std::string joinedPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// fchmod and futimens that also serve a descriptor opened with O_PATH.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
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

// The names of the extended attributes of `name` in the directory open on `dirFd`, without
// following a symlink; false with errno when they cannot be listed.
bool attributeNames(int dirFd, const std::string& name, bool isSymlink,
                    std::vector<std::string>& names) {
  names.clear();
  const std::string path = procPath(dirFd) + "/" + name;
  std::vector<char> list;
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

const char* const SELINUX_LABEL = "security.selinux";
const char* const ACCESS_ACL = "system.posix_acl_access";
const char* const DEFAULT_ACL = "system.posix_acl_default";

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// ---- the plan ----

enum class Kind : uint8_t { Absent, Directory, File, Symlink, Other };

Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISLNK(mode)) return Kind::Symlink;
  return Kind::Other;
}

// How a staged entry reaches DIR.
enum class Placement : uint8_t {
  Inside,   // it comes along inside a directory that moves in whole
  MoveIn,   // DIR lacks its name: it moves in
  Replace,  // it takes the place of DIR's entry, which goes with the staging directory
  Merge,    // a directory whose entries move into DIR's directory
};

// An entry of the staged tree, as the walk found it.
struct Staged {
  int parent = -1;
  std::string name;
  std::string path;  // below the top of the staged tree: where the archive puts it in DIR
  mode_t mode = 0;
  timespec atime{}, mtime{};
  dev_t dev = 0;  // its identity and size, which the journal records
  ino_t ino = 0;
  off_t size = 0;
  std::string target;  // a symlink's
  bool explicitDir = false;
  Placement placement = Placement::Merge;
  int view = -1;         // where it lies in the merged tree
  int symlinkView = -1;  // a directory that follows DIR's symlink: that symlink
  // A replacement: what DIR holds there now.
  dev_t replacedDev = 0;
  ino_t replacedIno = 0;
  timespec replacedChange{};  // its change time: a new file may get a freed inode's number
  bool replacesDirectory = false;
};

// A path of the merged tree, as DIR will have it: DIR's own entry there, looked up once, and the
// staged entry placed there.
struct Node {
  int parent = -1;
  std::string name;
  int staged = -1;      // the staged entry placed here
  bool merged = false;  // a staged directory merged into DIR's directory here
  enum class Look : uint8_t { Not, Absent, Present } look = Look::Not;
  mode_t dirMode = 0;
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  timespec dirChange{};
  bool dirTargetRead = false;
  std::string dirTarget;
  int8_t backed = -1;  // whether DIR's entries below it show in the merged tree (once known)
  enum class State : uint8_t { Unresolved, Resolving, Resolved } state = State::Unresolved;
  int resolution = -1;
  int followedBy = -1;  // a staged directory whose way through DIR's symlinks passes here
};

struct Resolution {
  enum Outcome : uint8_t { Inside, Out, Absolute, TooMany, Loop, Reserved } outcome = Inside;
  int at = ROOT;                  // the node reached
  std::vector<std::string> rest;  // below `at`, names the merged tree lacks
  unsigned links = 0;             // links followed
  int link = -1;                  // the symlink whose own way went wrong
  std::string reservedName;
};

struct ChildKey {
  int parent;
  std::string name;
  bool operator==(const ChildKey& other) const {
    return parent == other.parent && name == other.name;
  }
};
struct ChildKeyHash {
  size_t operator()(const ChildKey& key) const {
    return std::hash<std::string>()(key.name) ^
           (static_cast<size_t>(key.parent) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

struct MergePlan::Steps {
  MergeMode mode = MergeMode::AsTar;
  int treeFd = -1;
  int displacedFd = -1;
  int dirFd = -1;
  std::vector<Staged> staged;
  std::vector<Node> nodes;
  std::vector<int> moves;  // staged entries, in the order they move
  // Directories whose mode (and, for directory members, times) are set at the end.
  struct Finish {
    int view;
    mode_t mode;
    bool times;
    timespec atime, mtime;
  };
  std::vector<Finish> finishes;
  MergeCounts counts;
  bool applied = false;

  std::vector<std::string> parts(int view) const {
    std::vector<std::string> out;
    for (int v = view; v != ROOT; v = nodes[v].parent) out.push_back(nodes[v].name);
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string path(int view) const {
    std::string out;
    for (const std::string& part : parts(view)) out = joinedPath(out, part);
    return out;
  }
  std::vector<std::string> stagedParts(int staged) const {
    return archive::pathComponents(this->staged[staged].path);
  }
};

MergePlan::MergePlan() = default;
MergePlan::MergePlan(std::unique_ptr<Steps> s) : steps(std::move(s)) {}
MergePlan::MergePlan(MergePlan&&) noexcept = default;
MergePlan& MergePlan::operator=(MergePlan&&) noexcept = default;
MergePlan::~MergePlan() = default;

std::vector<std::string> MergePlan::topNames() const {
  std::vector<std::string> names;
  if (!steps) return names;
  for (const Staged& entry : steps->staged)
    if (entry.parent == ROOT) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

MergeCounts MergePlan::counts() const { return steps ? steps->counts : MergeCounts(); }

namespace {

using archive::LinkWay;
using archive::Refusal;
using archive::RefusalCause;

Refusal about(RefusalCause cause, const std::string& member) {
  Refusal r;
  r.cause = cause;
  r.member = member;
  return r;
}

[[noreturn]] void refuse(const Refusal& refusal) {
  core::refuse(FailureKind::TreeRefused, refusal);
}

[[noreturn]] void refuse(RefusalCause cause, const std::string& member) {
  refuse(about(cause, member));
}

// An entry of the staged tree that cannot be judged, because a call failed: refused, with the
// errno, so that a caller can tell a tree it cannot read (EACCES) from a host without
// descriptors or memory left.
[[noreturn]] void refuseUnjudged(RefusalCause cause, const std::string& member) {
  Refusal r = about(cause, member);
  r.error = errno;
  refuse(r);
}

class Planner {
 public:
  Planner(const MergeRequest& request, MergePlan::Steps& plan);
  void plan();

 private:
  void walk();
  void judgeEntry(int dirFd, Staged& entry);
  void judgeMode(const Staged& entry);
  void place();
  void placeEntry(int s);
  void checkFollowedWays();
  void judgeSymlinks();
  void makeSteps();

  int child(int parent, const std::string& name);
  int dirFdOf(int view);
  void look(int view);
  Kind dirKind(int view);
  Kind finalKind(int view);
  bool backed(int view);
  Kind kind(int view) { return finalView_ ? finalKind(view) : dirKind(view); }
  const std::string& linkTarget(int view);
  Resolution resolveLink(int view);
  Resolution walkPath(int from, const std::vector<std::string>& components);
  void whereItLeads(const Resolution& r, int self, Refusal* refusal);
  bool reservedByPrefix(const std::string& name) const {
    return !request_.reservedPrefix.empty() &&
           name.compare(0, request_.reservedPrefix.size(), request_.reservedPrefix) == 0;
  }
  bool reserved(const std::string& name) const {
    return reservedByPrefix(name) || request_.reservedNames.count(name) > 0;
  }
  // "a name kept for unpacking directories"
  // What a reserved name is kept for.
  std::string keptFor(const std::string& name) const {
    return reservedByPrefix(name) ? std::string("unpacking directories")
                                  : request_.reservedNamesRole;
  }
  // A name at the top of DIR that the caller removes with the change.
  bool removedAtTop(int view) const {
    return nodes_[view].parent == ROOT && request_.removedNames.count(nodes_[view].name) > 0;
  }
  bool replacesTopLevel() const { return request_.mode == MergeMode::ReplaceTopLevel; }
  bool isProtected(dev_t dev, ino_t ino) const {
    for (const auto& file : request_.protectedFiles)
      if (file.first == dev && file.second == ino) return true;
    return false;
  }

  const MergeRequest& request_;
  MergePlan::Steps& p_;
  std::vector<Staged>& staged_;
  std::vector<Node>& nodes_;
  std::set<std::string> explicit_;
  std::unordered_map<ChildKey, int, ChildKeyHash> children_;
  std::vector<Resolution> resolutions_;
  bool finalView_ = false;  // lookups see the merged tree (else DIR as it is)
  int following_ = -1;      // the staged directory whose way through DIR's symlink is resolved
  bool aclInherited_ = false;
  int cachedView_ = -1;
  Descriptor cachedFd_;
};

Planner::Planner(const MergeRequest& request, MergePlan::Steps& plan)
    : request_(request), p_(plan), staged_(plan.staged), nodes_(plan.nodes) {
  p_.mode = request.mode;
  p_.treeFd = request.treeFd;
  p_.displacedFd = request.displacedFd;
  p_.dirFd = request.dirFd;
  for (const std::string& path : request.explicitDirectories) {
    std::string normal;
    for (const std::string& part : archive::pathComponents(path)) normal = joinedPath(normal, part);
    explicit_.insert(normal);
  }
}

void Planner::plan() {
  walk();
  place();
  checkFollowedWays();
  finalView_ = true;
  judgeSymlinks();
  makeSteps();
}

// ---- the walk of the staged tree ----

void Planner::judgeMode(const Staged& entry) {
  const bool directory = S_ISDIR(entry.mode);
  if (!directory && (entry.mode & S_ISUID)) refuse(RefusalCause::SetUserIdFile, entry.path);
  if (!directory && (entry.mode & S_ISGID)) refuse(RefusalCause::SetGroupIdFile, entry.path);
  if (directory && (entry.mode & S_ISUID)) refuse(RefusalCause::SetUserIdDirectory, entry.path);
  if (entry.mode & S_IWOTH) refuse(RefusalCause::WritableByEveryone, entry.path);
  if (directory && !(entry.mode & S_IXUSR)) refuse(RefusalCause::DirectoryNotEnterable, entry.path);
}

void Planner::judgeEntry(int dirFd, Staged& entry) {
  Refusal special = about(RefusalCause::SpecialFileOnDisk, entry.path);
  switch (entry.mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK:
      break;
    case S_IFCHR:
      special.memberType = archive::EntryType::CharDevice;
      refuse(special);
    case S_IFBLK:
      special.memberType = archive::EntryType::BlockDevice;
      refuse(special);
    case S_IFIFO:
      special.memberType = archive::EntryType::Fifo;
      refuse(special);
    case S_IFSOCK:
      special.memberType = archive::EntryType::Socket;
      refuse(special);
    default:
      refuse(special);
  }
  if (!S_ISLNK(entry.mode)) judgeMode(entry);
  std::vector<std::string> attributes;
  if (!attributeNames(dirFd, entry.name, S_ISLNK(entry.mode), attributes))
    refuseUnjudged(RefusalCause::EntryUnexaminable, entry.path);
  for (const std::string& attribute : attributes) {
    if (attribute == SELINUX_LABEL) continue;
    // What a default ACL of DIR gives every new entry, in the staged tree as in DIR.
    if (aclInherited_ && (attribute == ACCESS_ACL || attribute == DEFAULT_ACL)) continue;
    Refusal r = about(RefusalCause::ExtendedAttribute, entry.path);
    r.detail = attribute;
    refuse(r);
  }
  if (S_ISLNK(entry.mode) && !readLinkAt(dirFd, entry.name, entry.target))
    refuseUnjudged(RefusalCause::SymlinkUnreadable, entry.path);
}

void Planner::walk() {
  struct stat st;
  if (::fstat(p_.treeFd, &st) != 0) refuseUnjudged(RefusalCause::TreeUnexaminable, "");
  Staged root;
  root.mode = st.st_mode;
  root.atime = st.st_atim;
  root.mtime = st.st_mtim;
  root.explicitDir = explicit_.count("") > 0;
  if (root.explicitDir) judgeMode(root);
  staged_.push_back(root);
  std::vector<std::string> attributes;
  if (attributeNames(p_.treeFd, ".", false, attributes))
    aclInherited_ =
        std::find(attributes.begin(), attributes.end(), DEFAULT_ACL) != attributes.end();

  // Breadth first, one directory open at a time, whatever the depth; the entries sorted, so
  // that the plan is the same on every run.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, int>> linkedFiles;  // links, first entry
  std::map<std::pair<dev_t, ino_t>, nlink_t> linkedInTree;
  std::vector<std::string> names;
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (!S_ISDIR(staged_[i].mode)) continue;
    Descriptor fd(openDirectoryBelow(p_.treeFd, p_.stagedParts(static_cast<int>(i))));
    if (!fd.valid() || !listDirectory(fd.get(), names))
      refuseUnjudged(RefusalCause::DirectoryUnreadable, staged_[i].path);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Staged entry;
      entry.parent = static_cast<int>(i);
      entry.name = name;
      entry.path = joinedPath(staged_[i].path, name);
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        refuseUnjudged(RefusalCause::EntryUnexaminable, entry.path);
      entry.mode = st.st_mode;
      entry.atime = st.st_atim;
      entry.mtime = st.st_mtim;
      entry.dev = st.st_dev;
      entry.ino = st.st_ino;
      entry.size = st.st_size;
      judgeEntry(fd.get(), entry);
      entry.explicitDir = S_ISDIR(st.st_mode) && explicit_.count(entry.path) > 0;
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        linkedFiles.emplace(key, std::make_pair(st.st_nlink, static_cast<int>(staged_.size())));
        ++linkedInTree[key];
      }
      staged_.push_back(std::move(entry));
    }
  }
  for (const auto& file : linkedFiles) {
    const nlink_t inTree = linkedInTree[file.first];
    if (inTree < file.second.first) {
      const Staged& first = staged_[static_cast<size_t>(file.second.second)];
      Refusal r = about(RefusalCause::LinksOutsideTree, first.path);
      r.count = file.second.first;
      r.bound = inTree;
      refuse(r);
    }
  }
}

// ---- the merged tree ----

int Planner::child(int parent, const std::string& name) {
  const auto found = children_.find(ChildKey{parent, name});
  if (found != children_.end()) return found->second;
  const int id = static_cast<int>(nodes_.size());
  Node node;
  node.parent = parent;
  node.name = name;
  nodes_.push_back(std::move(node));
  children_.emplace(ChildKey{parent, name}, id);
  return id;
}

int Planner::dirFdOf(int view) {
  if (view == ROOT) return p_.dirFd;
  if (view != cachedView_) {
    cachedView_ = -1;
    cachedFd_.reset(openDirectoryBelow(p_.dirFd, p_.parts(view)));
    if (!cachedFd_.valid()) {
      const std::string path = p_.path(view);
      fail(FailureKind::MergeFailed,
           "cannot open " + quoted(path) + " in the directory: " + systemMessage(errno), errno,
           path);
    }
    cachedView_ = view;
  }
  return cachedFd_.get();
}

void Planner::look(int view) {
  if (view == ROOT || nodes_[view].look != Node::Look::Not) return;
  const int fd = dirFdOf(nodes_[view].parent);
  struct stat st;
  if (::fstatat(fd, nodes_[view].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      const std::string path = p_.path(view);
      fail(FailureKind::MergeFailed,
           "cannot examine " + quoted(path) + " in the directory: " + systemMessage(errno), errno,
           path);
    }
    nodes_[view].look = Node::Look::Absent;
    return;
  }
  Node& node = nodes_[view];
  node.look = Node::Look::Present;
  node.dirMode = st.st_mode;
  node.dirDev = st.st_dev;
  node.dirIno = st.st_ino;
  node.dirChange = st.st_ctim;
}

Kind Planner::dirKind(int view) {
  if (view == ROOT) return Kind::Directory;
  look(view);
  return nodes_[view].look == Node::Look::Absent ? Kind::Absent : kindOf(nodes_[view].dirMode);
}

bool Planner::backed(int view) {
  if (view == ROOT) return true;
  if (nodes_[view].backed < 0) {
    const Node& node = nodes_[view];
    bool shown;
    if (node.staged >= 0)
      shown = node.merged;
    else
      shown = !removedAtTop(view) && backed(node.parent) && dirKind(view) == Kind::Directory;
    nodes_[view].backed = shown ? 1 : 0;
  }
  return nodes_[view].backed > 0;
}

Kind Planner::finalKind(int view) {
  if (view == ROOT) return Kind::Directory;
  const Node& node = nodes_[view];
  if (node.staged >= 0)
    return node.merged ? Kind::Directory : kindOf(staged_[static_cast<size_t>(node.staged)].mode);
  if (removedAtTop(view)) return Kind::Absent;
  return backed(node.parent) ? dirKind(view) : Kind::Absent;
}

const std::string& Planner::linkTarget(int view) {
  const Node& node = nodes_[view];
  if (finalView_ && node.staged >= 0 && !node.merged)
    return staged_[static_cast<size_t>(node.staged)].target;
  if (!node.dirTargetRead) {
    std::string target;
    if (!readLinkAt(dirFdOf(node.parent), node.name, target)) {
      const std::string path = p_.path(view);
      fail(FailureKind::MergeFailed,
           "cannot read the symlink " + quoted(path) + " in the directory: " + systemMessage(errno),
           errno, path);
    }
    nodes_[view].dirTarget = target;
    nodes_[view].dirTargetRead = true;
  }
  return nodes_[view].dirTarget;
}

// Where the symlink at `view` leads in the merged tree (or in DIR as it is, before the final
// view), resolved once: every later way through it takes the result.
Resolution Planner::resolveLink(int view) {
  if (nodes_[view].state == Node::State::Resolved)
    return resolutions_[static_cast<size_t>(nodes_[view].resolution)];
  Resolution r;
  if (nodes_[view].state == Node::State::Resolving) {
    r.outcome = Resolution::Loop;
    r.link = view;
    return r;
  }
  nodes_[view].state = Node::State::Resolving;
  const std::string target = linkTarget(view);
  if (!target.empty() && target[0] == '/') {
    r.outcome = Resolution::Absolute;
  } else {
    r = walkPath(nodes_[view].parent, archive::pathComponents(target));
    r.links = std::min(r.links + 1, MAX_LINKS + 1);
    if (r.outcome == Resolution::Inside && r.links > MAX_LINKS) r.outcome = Resolution::TooMany;
  }
  if (r.outcome != Resolution::Inside && r.link < 0) r.link = view;
  nodes_[view].state = Node::State::Resolved;
  nodes_[view].resolution = static_cast<int>(resolutions_.size());
  resolutions_.push_back(r);
  return r;
}

// Follows `components` from the directory `from`. A name the tree lacks, and what follows it,
// is taken as written, so that a link that dangles now cannot lead out once the name exists.
Resolution Planner::walkPath(int from, const std::vector<std::string>& components) {
  Resolution r;
  r.at = from;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& part = components[i];
    const bool last = i + 1 == components.size();
    if (part == "..") {
      if (!r.rest.empty()) {
        r.rest.pop_back();
      } else if (r.at == ROOT) {
        r.outcome = Resolution::Out;
        return r;
      } else {
        r.at = nodes_[r.at].parent;
      }
      continue;
    }
    if (!r.rest.empty()) {
      r.rest.push_back(part);
      continue;
    }
    if (r.at == ROOT && reserved(part)) {
      r.outcome = Resolution::Reserved;
      r.reservedName = part;
      return r;
    }
    const int next = child(r.at, part);
    if (!finalView_ && nodes_[next].followedBy < 0) nodes_[next].followedBy = following_;
    const Kind k = kind(next);
    if (k == Kind::Directory) {
      r.at = next;
    } else if (k == Kind::Symlink) {
      const Resolution through = resolveLink(next);
      r.links = std::min(r.links + through.links, MAX_LINKS + 1);
      if (through.outcome != Resolution::Inside) {
        const unsigned links = r.links;
        r = through;
        r.links = links;
        return r;
      }
      if (r.links > MAX_LINKS) {
        r.outcome = Resolution::TooMany;
        return r;
      }
      r.at = through.at;
      r.rest = through.rest;
      // A link to a file with more to follow: the file's name is taken as written.
      if (!last && r.rest.empty() && kind(r.at) != Kind::Directory) {
        r.rest.push_back(nodes_[r.at].name);
        r.at = nodes_[r.at].parent;
      }
    } else if (k == Kind::Absent || !last) {
      r.rest.push_back(part);
    } else {
      r.at = next;
    }
  }
  return r;
}

void Planner::whereItLeads(const Resolution& r, int self, Refusal* refusal) {
  const bool passed = r.link >= 0 && r.link != self;
  if (passed) {
    refusal->via = p_.path(r.link);
    refusal->viaTarget = linkTarget(r.link);
  }
  refusal->bound = MAX_LINKS;
  switch (r.outcome) {
    case Resolution::Out:
      refusal->way = LinkWay::Out;
      break;
    case Resolution::Absolute:
      refusal->way = LinkWay::Absolute;
      break;
    case Resolution::TooMany:
      refusal->way = LinkWay::TooMany;
      break;
    case Resolution::Loop:
      refusal->way = LinkWay::Loop;
      break;
    case Resolution::Reserved:
      refusal->way = LinkWay::Reserved;
      refusal->via = r.reservedName;
      refusal->viaTarget.clear();
      refusal->detail = keptFor(r.reservedName);
      break;
    case Resolution::Inside:
      break;
  }
}

// ---- placing the staged entries ----

void Planner::place() {
  staged_[ROOT].view = ROOT;
  nodes_.push_back(Node());
  nodes_[ROOT].staged = ROOT;
  nodes_[ROOT].merged = true;
  // Breadth first, the order the walk found them in: a parent is placed before its entries.
  for (size_t s = 1; s < staged_.size(); ++s) placeEntry(static_cast<int>(s));
}

void Planner::placeEntry(int s) {
  Staged& entry = staged_[static_cast<size_t>(s)];
  const Staged& parent = staged_[static_cast<size_t>(entry.parent)];
  if (parent.placement != Placement::Merge) {
    // Inside a directory that moves in whole: DIR has nothing there.
    entry.placement = Placement::Inside;
    entry.view = child(parent.view, entry.name);
    nodes_[entry.view].staged = s;
    return;
  }
  const int at = parent.view;
  if (at == ROOT && reserved(entry.name)) {
    Refusal r = about(RefusalCause::ReservedName, entry.path);
    r.detail = keptFor(entry.name);
    refuse(r);
  }
  int view = child(at, entry.name);
  const Kind there = dirKind(view);
  const bool directory = S_ISDIR(entry.mode);
  if (at == ROOT && replacesTopLevel()) {
    // It takes the place of DIR's entry whole, whatever that holds; nothing of DIR's shows below.
    if (there != Kind::Absent && isProtected(nodes_[view].dirDev, nodes_[view].dirIno))
      refuse(RefusalCause::ReplacesArchive, entry.path);
    entry.placement = there == Kind::Absent ? Placement::MoveIn : Placement::Replace;
    entry.replacedDev = nodes_[view].dirDev;
    entry.replacedIno = nodes_[view].dirIno;
    entry.replacedChange = nodes_[view].dirChange;
    entry.replacesDirectory = there == Kind::Directory;
  } else if (there == Kind::Absent) {
    entry.placement = Placement::MoveIn;
  } else if (directory && there == Kind::Directory) {
    entry.placement = Placement::Merge;
  } else if (directory && !entry.explicitDir && there == Kind::Symlink) {
    // tar made it on the way to what lies below: DIR's symlink is followed, as tar follows it.
    following_ = s;
    nodes_[view].followedBy = s;
    const Resolution r = resolveLink(view);
    following_ = -1;
    Refusal way = about(RefusalCause::FollowsDirectorySymlink, entry.path);
    way.other = p_.path(view);
    way.otherTarget = linkTarget(view);
    if (r.outcome != Resolution::Inside) {
      whereItLeads(r, view, &way);
      refuse(way);
    }
    if (!r.rest.empty() || dirKind(r.at) != Kind::Directory) {
      way.way = LinkWay::NoDirectory;
      refuse(way);
    }
    entry.placement = Placement::Merge;
    entry.symlinkView = view;
    view = r.at;
  } else if (directory && !entry.explicitDir) {
    Refusal r = about(RefusalCause::FileWhereDirectoryNeeded, entry.path);
    r.other = p_.path(view);
    refuse(r);
  } else {
    if (there == Kind::Directory) {
      Descriptor fd(openDirectoryBelow(p_.dirFd, p_.parts(view)));
      std::vector<std::string> names;
      if (!fd.valid() || !listDirectory(fd.get(), names)) {
        const std::string path = p_.path(view);
        fail(FailureKind::MergeFailed,
             "cannot read " + quoted(path) + " in the directory: " + systemMessage(errno), errno,
             path);
      }
      if (!names.empty()) refuse(RefusalCause::ReplacesNonEmptyDirectory, entry.path);
    }
    if (isProtected(nodes_[view].dirDev, nodes_[view].dirIno))
      refuse(RefusalCause::ReplacesArchive, entry.path);
    entry.placement = Placement::Replace;
    entry.replacedDev = nodes_[view].dirDev;
    entry.replacedIno = nodes_[view].dirIno;
    entry.replacedChange = nodes_[view].dirChange;
    entry.replacesDirectory = there == Kind::Directory;
  }
  // Two staged entries at one place of DIR (through DIR's symlinks): only directories that both
  // merge into DIR's directory there can share it.
  const int other = nodes_[view].staged;
  if (other >= 0) {
    const Staged& first = staged_[static_cast<size_t>(other)];
    const bool bothMerge =
        entry.placement == Placement::Merge && first.placement == Placement::Merge;
    if (!bothMerge || (entry.explicitDir && first.explicitDir)) {
      Refusal r = about(RefusalCause::SharesPlace, entry.path);
      r.target = first.path;
      r.other = p_.path(view);
      refuse(r);
    }
    if (first.explicitDir) {
      entry.view = view;
      return;
    }
  }
  entry.view = view;
  nodes_[view].staged = s;
  nodes_[view].merged = entry.placement == Placement::Merge;
}

// The ways through DIR's symlinks that staged directories follow were resolved in DIR as it is:
// they hold only where the archive changes nothing on them (it may merge into directories there).
void Planner::checkFollowedWays() {
  for (size_t v = 1; v < nodes_.size(); ++v) {
    const Node& node = nodes_[v];
    if (node.followedBy < 0 || node.staged < 0 || node.merged) continue;
    const Staged& follower = staged_[static_cast<size_t>(node.followedBy)];
    Refusal r = about(RefusalCause::FollowedWayReplaced, follower.path);
    r.other = p_.path(follower.symlinkView);
    r.via = p_.path(static_cast<int>(v));
    refuse(r);
  }
}

void Planner::judgeSymlinks() {
  for (size_t s = 1; s < staged_.size(); ++s) {
    const Staged& entry = staged_[s];
    if (!S_ISLNK(entry.mode)) continue;
    const Resolution r = resolveLink(entry.view);
    if (r.outcome == Resolution::Inside) continue;
    Refusal why = about(RefusalCause::SymlinkOutOnDisk, entry.path);
    why.target = entry.target;
    if (r.outcome == Resolution::Absolute && r.link == entry.view)
      why.cause = RefusalCause::SymlinkToAbsoluteOnDisk;
    else
      whereItLeads(r, entry.view, &why);
    refuse(why);
  }
}

void Planner::makeSteps() {
  for (size_t s = 1; s < staged_.size(); ++s) {
    const Staged& entry = staged_[s];
    if (S_ISREG(entry.mode)) ++p_.counts.files;
    if (S_ISDIR(entry.mode)) ++p_.counts.directories;
    if (S_ISLNK(entry.mode)) ++p_.counts.symlinks;
    if (entry.placement == Placement::Replace) ++p_.counts.replaced;
    if (entry.placement == Placement::MoveIn || entry.placement == Placement::Replace)
      p_.moves.push_back(static_cast<int>(s));
  }
  // Directory members get their mode and times once everything is in place, as tar gives them;
  // a directory that moves in gets back the mode it may lose for the move.
  for (size_t s = 0; s < staged_.size(); ++s) {
    const Staged& entry = staged_[s];
    if (!S_ISDIR(entry.mode) || entry.placement == Placement::Inside) continue;
    const bool moves = entry.placement != Placement::Merge;
    if (entry.explicitDir || (moves && !(entry.mode & S_IWUSR)))
      p_.finishes.push_back(
          {entry.view, entry.mode & 07777, entry.explicitDir, entry.atime, entry.mtime});
  }
}

// ---- carrying the plan out ----

class Merger {
 public:
  Merger(MergePlan::Steps& plan, Journal* journal) : p_(plan), journal_(journal) {}
  MergeCounts apply();

 private:
  // A directory of DIR as it was, for the undo.
  struct Saved {
    int view;
    struct stat st;
    bool target = false;    // it takes entries: opened to its owner for the merge
    bool openedUp = false;  // given owner write permission for the merge
  };

  int stagedDir(int staged);
  int dirOf(int view);
  Saved& save(int view);
  void move(size_t index, int s);
  void finish();
  std::string undo();
  [[noreturn]] void failStep(const std::string& what, const std::string& member, int error);

  MergePlan::Steps& p_;
  Journal* journal_;
  RenameSupport renames_;
  DescriptorReserve reserve_;  // without a journal: the merge's own
  Intent intent_;
  bool begun_ = false;  // the first change may have been made
  std::vector<Saved> saved_;
  std::unordered_map<int, size_t> savedAt_;
  int cachedStaged_ = -1;
  Descriptor stagedFd_;
  int cachedView_ = -1;
  Descriptor viewFd_;
};

// Gives the directory open on `fd` owner write permission when it lacks it; whether it did.
bool openUp(int fd, mode_t mode) {
  return !(mode & S_IWUSR) && setMode(fd, (mode & 07777) | S_IWUSR) == 0;
}

int Merger::stagedDir(int staged) {
  if (staged == ROOT) return p_.treeFd;
  if (staged != cachedStaged_) {
    cachedStaged_ = -1;
    stagedFd_.reset(openDirectoryBelow(p_.treeFd, p_.stagedParts(staged)));
    const std::string& path = p_.staged[static_cast<size_t>(staged)].path;
    if (!stagedFd_.valid()) failStep("cannot open the unpacked " + quoted(path), path, errno);
    cachedStaged_ = staged;
  }
  return stagedFd_.get();
}

int Merger::dirOf(int view) {
  if (view == ROOT) return p_.dirFd;
  if (view != cachedView_) {
    cachedView_ = -1;
    viewFd_.reset(openDirectoryBelow(p_.dirFd, p_.parts(view)));
    if (!viewFd_.valid())
      failStep("cannot open " + quoted(p_.path(view)) + " in the directory", p_.path(view), errno);
    cachedView_ = view;
  }
  return viewFd_.get();
}

Merger::Saved& Merger::save(int view) {
  const auto found = savedAt_.find(view);
  if (found != savedAt_.end()) return saved_[found->second];
  Saved saved;
  saved.view = view;
  if (::fstat(dirOf(view), &saved.st) != 0)
    failStep("cannot examine " + quoted(p_.path(view)) + " in the directory", p_.path(view), errno);
  savedAt_.emplace(view, saved_.size());
  saved_.push_back(saved);
  return saved_.back();
}

[[noreturn]] void Merger::failStep(const std::string& what, const std::string& member, int error) {
  const std::string undone = undo();
  std::string reason = what + ": " + systemMessage(error);
  if (!undone.empty()) reason += "; " + undone;
  fail(FailureKind::MergeFailed, reason, error, member);
}

// Whether `name` in the directory open on `dirFd` is the file (dev, ino) and, for a directory,
// empty: what DIR held there when it was judged.
bool stillAsJudged(int dirFd, const std::string& name, dev_t dev, ino_t ino, bool directory) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, dev, ino))
    return false;
  if (!directory) return true;
  Descriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  return fd.valid() && listDirectory(fd.get(), names) && names.empty();
}

void Merger::move(size_t index, int s) {
  const Staged& entry = p_.staged[static_cast<size_t>(s)];
  const int target = p_.nodes[static_cast<size_t>(entry.view)].parent;
  const std::string& name = entry.name;
  const std::string shown = quoted(entry.path);
  const std::string changed =
      "cannot replace " + shown + " in the directory: it changed since it was judged";
  reachedStep("move", index);
  if (entry.placement == Placement::Replace) {
    // What DIR holds there must still be what was judged, unchanged since.
    struct stat now;
    if (::fstatat(dirOf(target), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(now, entry.replacedDev, entry.replacedIno) ||
        now.st_ctim.tv_sec != entry.replacedChange.tv_sec ||
        now.st_ctim.tv_nsec != entry.replacedChange.tv_nsec)
      failStep(changed, entry.path, ESTALE);
    // An empty directory that leaves DIR changes parents too.
    if (entry.replacesDirectory && !(now.st_mode & S_IWUSR)) {
      Descriptor fd(
          ::openat(dirOf(target), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) {
        Saved& saved = save(entry.view);
        if (openUp(fd.get(), now.st_mode)) saved.openedUp = true;
      }
    }
  }
  // A directory that changes parents must be writable by its owner (its ".." changes).
  if (S_ISDIR(entry.mode) && !(entry.mode & S_IWUSR)) {
    Descriptor fd(::openat(stagedDir(entry.parent), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) openUp(fd.get(), entry.mode);
  }
  const int from = stagedDir(entry.parent);
  const int to = dirOf(target);
  if (entry.placement == Placement::MoveIn) {
    if (renameNoReplace(from, name, to, name, renames_) != 0)
      failStep("cannot move " + shown + " into the directory", entry.path, errno);
    reachedStep("moved", index);
    return;
  }
  if (renames_.exchange) {
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) != 0)
      failStep("cannot replace " + shown + " in the directory", entry.path, errno);
    // What came out of DIR must be what was judged.
    if (!stillAsJudged(from, name, entry.replacedDev, entry.replacedIno, entry.replacesDirectory))
      failStep(changed, entry.path, ESTALE);
    reachedStep("moved", index);
    return;
  }
  // A file system without exchange: DIR's entry is set aside first, named by the move's index.
  const std::string aside = std::to_string(index);
  if (renameNoReplace(to, name, p_.displacedFd, aside, renames_) != 0)
    failStep("cannot move " + shown + " of the directory aside", entry.path, errno);
  reachedStep("displaced", index);
  if (!stillAsJudged(p_.displacedFd, aside, entry.replacedDev, entry.replacedIno,
                     entry.replacesDirectory))
    failStep(changed, entry.path, ESTALE);
  if (renameNoReplace(from, name, to, name, renames_) != 0)
    failStep("cannot move " + shown + " into the directory", entry.path, errno);
  reachedStep("moved", index);
}

void Merger::finish() {
  // Deepest first, so that a directory that loses its write permission has had its entries.
  std::unordered_set<int> finished;
  for (auto it = p_.finishes.rbegin(); it != p_.finishes.rend(); ++it) {
    finished.insert(it->view);
    const int fd = dirOf(it->view);
    if (setMode(fd, it->mode) != 0)
      failStep("cannot set the mode of " + quoted(p_.path(it->view)), p_.path(it->view), errno);
    const timespec times[2] = {it->atime, it->mtime};
    if (it->times && setTimes(fd, times) != 0)
      failStep("cannot set the times of " + quoted(p_.path(it->view)), p_.path(it->view), errno);
  }
  // DIR's directories opened up for the merge get their modes back, unless a directory member
  // gave them one; a replaced one went into the staging tree.
  for (const Saved& saved : saved_) {
    const int staged = p_.nodes[static_cast<size_t>(saved.view)].staged;
    if (!saved.openedUp || finished.count(saved.view) ||
        (staged >= 0 && p_.staged[static_cast<size_t>(staged)].placement == Placement::Replace))
      continue;
    if (setMode(dirOf(saved.view), saved.st.st_mode & 07777) != 0)
      failStep("cannot set the mode of " + quoted(p_.path(saved.view)), p_.path(saved.view), errno);
  }
}

// Puts DIR back from the intent (the journal's, or the merge's own in memory); "" or what could
// not be put back. Nothing before the first change.
std::string Merger::undo() {
  if (!begun_) return "";
  begun_ = false;
  cachedView_ = -1;
  cachedStaged_ = -1;
  viewFd_.reset();
  stagedFd_.reset();
  if (journal_) return journal_->rollBack();
  reserve_.release();
  return putBack(intent_, p_.dirFd, p_.treeFd, p_.displacedFd, renames_);
}

MergeCounts Merger::apply() {
  // The rename flags of the unpacking directory's file system, once; and, without a journal
  // that holds them, the descriptors an undo needs.
  renames_ = journal_ ? journal_->renames() : probeRenames(p_.displacedFd);
  if (!journal_ && !reserve_.take(p_.dirFd))
    fail(FailureKind::MergeFailed,
         "cannot hold the descriptors to put the directory back: " + systemMessage(errno), errno);
  // DIR's directories that take entries, get a directory member's mode, or leave DIR empty,
  // as they were: the record holds them before anything changes.
  for (const int s : p_.moves) {
    const Staged& entry = p_.staged[static_cast<size_t>(s)];
    save(p_.nodes[static_cast<size_t>(entry.view)].parent).target = true;
    const Node& there = p_.nodes[static_cast<size_t>(entry.view)];
    if (entry.placement == Placement::Replace && entry.replacesDirectory &&
        !(there.dirMode & S_IWUSR))
      save(entry.view);
  }
  for (const auto& f : p_.finishes) {
    const int staged = p_.nodes[static_cast<size_t>(f.view)].staged;
    if (p_.staged[static_cast<size_t>(staged)].placement == Placement::Merge) save(f.view);
  }
  for (const Saved& saved : saved_) {
    Intent::Directory d;
    d.path = p_.path(saved.view);
    d.mode = saved.st.st_mode & 07777;
    d.atime = saved.st.st_atim;
    d.mtime = saved.st.st_mtim;
    intent_.directories.push_back(d);
  }
  for (const int s : p_.moves) {
    const Staged& entry = p_.staged[static_cast<size_t>(s)];
    Intent::Move m;
    m.replaces = entry.placement == Placement::Replace;
    m.from = entry.path;
    m.to = p_.path(entry.view);
    m.dev = entry.dev;
    m.ino = entry.ino;
    m.type = entry.mode & S_IFMT;
    m.size = entry.size;
    m.mtime = entry.mtime;
    m.oldDev = entry.replacedDev;
    m.oldIno = entry.replacedIno;
    intent_.moves.push_back(m);
  }
  if (journal_) journal_->record(intent_);
  begun_ = true;

  for (Saved& saved : saved_)
    if (saved.target && openUp(dirOf(saved.view), saved.st.st_mode)) saved.openedUp = true;
  for (const int s : p_.moves) {
    // The staged directory its entries leave must let them go.
    const Staged& source = p_.staged[static_cast<size_t>(p_.staged[static_cast<size_t>(s)].parent)];
    if (!(source.mode & S_IWUSR))
      openUp(stagedDir(p_.staged[static_cast<size_t>(s)].parent), source.mode);
  }
  for (size_t i = 0; i < p_.moves.size(); ++i) move(i, p_.moves[i]);
  finish();
  reachedStep("finished");
  // Every move durable before the commit that lets DIR's old entries go.
  if (journal_ && ::syncfs(p_.dirFd) != 0) failStep("cannot sync the directory", "", errno);
  reachedStep("synced");
  begun_ = false;
  p_.applied = true;
  return p_.counts;
}

}  // namespace

MergePlan planMerge(const MergeRequest& request) {
  std::unique_ptr<MergePlan::Steps> steps(new MergePlan::Steps());
  Planner(request, *steps).plan();
  return MergePlan(std::move(steps));
}

MergeCounts applyMerge(MergePlan& plan, Journal* journal) {
  if (!plan.steps || plan.steps->applied)
    fail(FailureKind::MergeFailed, "the merge has no plan to carry out", EINVAL);
  if (plan.steps->mode == MergeMode::ReplaceTopLevel)
    fail(FailureKind::MergeFailed,
         "a plan that replaces the top-level names whole is carried out by its caller", EINVAL);
  return Merger(*plan.steps, journal).apply();
}

MergeCounts judgeAndMerge(const MergeRequest& request) {
  MergePlan plan = planMerge(request);
  return applyMerge(plan);
}

}  // namespace core
}  // namespace ombrel
