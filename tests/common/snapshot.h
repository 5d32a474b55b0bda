// Snapshots of a tree on disk, to show that an operation changed nothing, or only what it may:
// every entry below a directory by relative path, described in one line of text.
#ifndef OMBREL_TESTS_COMMON_SNAPSHOT_H
#define OMBREL_TESTS_COMMON_SNAPSHOT_H

#include <map>
#include <string>
#include <vector>

namespace ombrel_test {

// Relative path ("." for the root itself) -> what the entry is.
typedef std::map<std::string, std::string> Snapshot;

// What a snapshot records of each entry.
enum class SnapshotDetail {
  // The root and everything below it, all that lstat says: type and mode, owner and group,
  // size, modification time, inode and link count, device numbers, a symlink's target and a
  // regular file's contents. Two snapshots differ when anything was created, removed, replaced
  // or changed.
  EVERYTHING,
  // What a reader of the tree sees, below the root: type and permission bits, a symlink's
  // target, device numbers, and a regular file's contents and modification time. Owners,
  // inodes, link counts and the times of directories (which entries coming and going change)
  // are left out: a tree put back as it was is equal.
  CONTENTS,
};

// The entries below `root` (a test failure when it cannot be walked). A FIFO or a device is
// never opened.
Snapshot snapshotOf(const std::string& root, SnapshotDetail detail = SnapshotDetail::EVERYTHING);

// Paths of `after` that are new or changed against `before`, and paths of `before` that are
// gone, each with a word on what happened. `ignoredPrefix` and what lies below it are left
// out, and so are the times of the directories above it.
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after,
                                     const std::string& ignoredPrefix = "");
// The same, one indented line per path, for a test's message ("" when there are none).
std::string differenceText(const Snapshot& before, const Snapshot& after);

// The snapshot without the times of its directories: entries that come and go change them, so
// a directory put back exactly as it was still has a new time.
Snapshot withoutDirectoryTimes(Snapshot snap);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_SNAPSHOT_H
