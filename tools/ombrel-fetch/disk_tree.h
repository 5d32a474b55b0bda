// What tar actually made, judged on disk, relative to open directory descriptors, one directory
// open at a time, so that neither the length of a name nor the depth of a tree can stop it. The
// removal of a tree is the core's (tree_removal.h).
#ifndef OMBREL_FETCH_DISK_TREE_H
#define OMBREL_FETCH_DISK_TREE_H

#include <string>
#include <vector>

#include "tree_removal.h"

namespace ombrel_fetch {

using ombrel::core::removeEntryAt;

// Where a staged tree will lie: its top-level entries become entries of DIR of the same names,
// beside what else DIR holds.
struct StagedTree {
  int stagingFd = -1;  // the directory tar unpacked into
  int dirFd = -1;      // DIR
  // Names at the top of DIR that no link may lead into (the tool's own files).
  std::vector<std::string> forbiddenTopNames;
};

struct TreeVerdict {
  bool accepted = false;
  // When refused: the entry (relative to the staged tree) and why, one sentence.
  std::string reason;
  // The entries at the top of the staged tree, sorted: what moves into DIR.
  std::vector<std::string> topNames;
};

// Walks the staged tree with lstat and accepts it only when it holds nothing but directories,
// regular files and symlinks that, resolved where they will lie in DIR (through the tree's own
// links and DIR's entries beside it), stay inside DIR and out of its forbidden names; regular
// files with more links than the tree holds (hard links to elsewhere) are refused too.
TreeVerdict judgeStagedTree(const StagedTree& tree);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_DISK_TREE_H
