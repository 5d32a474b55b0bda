// Unpacking a board's archive into a directory, judged on disk:
//   1. a fresh staging directory is made inside DIR (stale ones a killed host left are removed);
//   2. tar starts through the guard program on the archive's open descriptor, in the staging
//      tree, while the archive check reads the same descriptor beside it: the check is an early
//      gate that stops tar as soon as it refuses a member or the unpacked size passes the free
//      space of DIR's file system;
//   3. when tar and the check both succeeded and the archive is unchanged, what tar made is
//      judged on disk and merged into DIR as tar -x -C DIR would have made it (tree_merge.h).
// A refusal or a failure anywhere leaves DIR as it was: nothing is merged.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_UNPACK_H
#define OMBREL_CORE_UNPACK_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tree_merge.h"

namespace ombrel {
namespace core {

enum class UnpackStage {
  Started,   // the staging directory is made and tar started beside the check
  Checked,   // the check has read the whole archive and accepts it
  Unpacked,  // tar ended well
  Merged,    // what tar made is in DIR
};

struct UnpackProgress {
  UnpackStage stage = UnpackStage::Started;
  uint64_t members = 0;        // the members the check has read so far
  uint64_t unpackedBytes = 0;  // the regular members' sizes so far
};

struct UnpackRequest {
  int dirFd = -1;            // DIR, open
  int archiveFd = -1;        // the archive, open for reading (a regular file)
  std::string archiveShown;  // the archive's name in the check's texts
  unsigned stripComponents = 0;
  std::string guardPath;  // the guard program (guardBeside() finds the usual one)
  // Bounds beyond the free space of DIR's file system (0: none of its own).
  uint64_t maxUnpackedBytes = 0;
  // For tests and fuzzers of the disk judge alone: the archive check does not run (false), and
  // the guard sets no Landlock (false).
  bool check = true;
  bool landlock = true;
  // Where tar's diagnostics go (-1: nowhere): the host's standard error, when it had one open
  // before the caller opened the directory and the archive.
  int diagnosticsFd = 2;
  std::function<void(const UnpackProgress&)> progress;
};

struct UnpackResult {
  uint64_t members = 0;
  uint64_t unpackedBytes = 0;
  int landlockAbi = 0;  // the Landlock ABI that limited tar (0: none)
  MergeCounts merged;
};

// Throws CoreError of the unpacking kinds (failure.h); DIR is then as it was.
UnpackResult unpackArchive(const UnpackRequest& request);

// The argument list tar gets: tar -zxf - -C . [--strip-components=N] and the options that keep
// outside input from choosing owners, set-id bits or a remote host.
std::vector<std::string> tarArguments(unsigned stripComponents);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_UNPACK_H
