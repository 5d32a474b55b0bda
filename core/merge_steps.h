// What the planner (tree_merge.cc) finds and the executor (merge_apply.cc) carries out: the
// staged entries as the walk found them, the merged tree's nodes, and the plan's steps. Shared by
// the units of the merge only.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_MERGE_STEPS_H
#define OMBREL_CORE_MERGE_STEPS_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/shown_text.h"
#include "core/tree_merge.h"

namespace ombrel {
namespace core {
namespace merge {

const int ROOT = 0;  // DIR in the merged tree, and the top of the staged tree

// A path below DIR in the texts: quoted, and escaped where it needs it (shown_text.h).
inline std::string quoted(const std::string& path) {
  return text::quoted(path.empty() ? "." : path);
}

inline std::string joinedPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

enum class Kind : uint8_t { Absent, Directory, File, Symlink, Other };

inline Kind kindOf(mode_t mode) {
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
  // It replaces DIR's entry whole, whatever that holds (MergeRequest::replacedWhole).
  bool replacesWhole = false;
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

}  // namespace merge

struct MergePlan::Steps {
  int treeFd = -1;
  int displacedFd = -1;
  int dirFd = -1;
  std::vector<merge::Staged> staged;
  std::vector<merge::Node> nodes;
  // DIR's entries under MergeRequest::removedNames, as the plan found them: set aside before the
  // moves, into displaced/ (named by the step's index).
  struct Removal {
    std::string name;
    dev_t dev;
    ino_t ino;
    mode_t type;
  };
  std::vector<Removal> removals;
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
    for (int v = view; v != merge::ROOT; v = nodes[v].parent) out.push_back(nodes[v].name);
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string path(int view) const {
    std::string out;
    for (const std::string& part : parts(view)) out = merge::joinedPath(out, part);
    return out;
  }
  std::vector<std::string> stagedParts(int staged) const {
    return archive::pathComponents(this->staged[staged].path);
  }
};

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_MERGE_STEPS_H
