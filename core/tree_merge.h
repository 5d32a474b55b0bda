// What tar made in the staging tree, judged on disk, and merged into the output directory as
// `tar -x -C DIR` would have made it there.
//
// The judgement walks the staged tree with lstat and refuses:
//   - anything but directories, regular files and symlinks (device nodes, FIFOs, sockets);
//   - a symlink that, resolved where it will lie in DIR (through the merged tree: the staged
//     entries and, beside and below them, DIR's own), leads out of DIR, is absolute, or passes
//     more than 40 links;
//   - a regular file with more links than the staged tree holds (a hard link to a file elsewhere);
//   - set-user-ID or set-group-ID bits on a file, the set-user-ID bit on a directory, and a
//     world-writable file or directory;
//   - extended attributes (but an LSM's label, security.selinux, that the kernel gives every
//     new file);
//   - a directory its owner cannot enter (no owner execute bit);
//   - a name that would replace, remove or move a protected file (the archive itself), and a
//     name at the top of DIR that begins with the staging prefix.
//
// The merge, entry by entry, as tar would have unpacked the archive straight into DIR:
//   - a name DIR lacks is moved in whole;
//   - a file or symlink replaces what DIR holds under its name (an empty directory included; a
//     directory that is not empty is refused, as tar fails on it);
//   - a directory merges into DIR's directory of that name; when the archive names it as a
//     directory member, its mode and modification time are given to DIR's directory, as tar
//     gives them; otherwise DIR's directory keeps its own;
//   - where DIR holds a symlink or a file under a directory's name: a directory member replaces
//     it, as tar replaces it; a directory the archive does not name as a member (tar made it on
//     the way to what lies below) follows DIR's symlink when that resolves to a directory inside
//     DIR, as tar follows it, and is refused when it leads out or to no directory, or when DIR
//     holds a file there.
// Only *at calls are used, relative to descriptors of DIR opened one component at a time with
// O_NOFOLLOW: the kernel follows no symlink on the way. Every step is undone when a later one
// fails, so that DIR is as before when the merge fails.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_TREE_MERGE_H
#define OMBREL_CORE_TREE_MERGE_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {
namespace core {

struct MergeRequest {
  int treeFd = -1;       // what tar made, open
  int displacedFd = -1;  // a directory of the same file system for what the merge displaces
  int dirFd = -1;        // DIR, open
  // The paths below DIR (components joined by "/"; "" for DIR itself) that the archive names
  // as directory members, once stripped.
  std::set<std::string> explicitDirectories;
  // Files (device, inode) no entry may replace, remove or move: the archive.
  std::vector<std::pair<dev_t, ino_t>> protectedFiles;
  // A name at the top of DIR that begins with this is refused ("" for none).
  std::string reservedPrefix;
};

struct MergeCounts {
  uint64_t files = 0;        // regular files placed
  uint64_t directories = 0;  // directories placed or merged
  uint64_t symlinks = 0;
  uint64_t replaced = 0;     // entries of DIR that an entry replaced
};

// What the merge will do, step by step; opaque outside tree_merge.cc.
class MergePlan {
 public:
  struct Steps;
  MergePlan();
  explicit MergePlan(std::unique_ptr<Steps> steps);
  MergePlan(MergePlan&&) noexcept;
  MergePlan& operator=(MergePlan&&) noexcept;
  ~MergePlan();

  std::unique_ptr<Steps> steps;
};

// Judges the staged tree and plans the merge, changing nothing. Throws CoreError TreeRefused
// naming the entry (its path below DIR) and why.
MergePlan planMerge(const MergeRequest& request);

// Carries the plan out. Throws CoreError MergeFailed when a step fails, after every step done
// was undone; DIR is then as before.
MergeCounts applyMerge(MergePlan& plan);

// Both: the usual way.
MergeCounts judgeAndMerge(const MergeRequest& request);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_TREE_MERGE_H
