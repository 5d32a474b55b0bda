// Unpacking a board's archive into a directory, judged on disk:
//   1. a fresh staging directory is made inside a journal in DIR (journal.h), or inside a
//      directory of the caller's on DIR's file system (stale ones a killed host left, proved
//      the caller's by their mark, are removed);
//   2. tar starts through the guard program on the archive's open descriptor, in the staging
//      tree, while the archive check reads the same descriptor beside it: the check is an early
//      gate that stops tar as soon as it refuses a member or the unpacked size passes the free
//      space of DIR's file system;
//   3. when tar and the check both succeeded and the archive is unchanged, what tar made is
//      judged on disk and merged into DIR as tar -x -C DIR would have made it (tree_merge.h),
//      every step recorded in the journal first and the merge committed at its end.
// A refusal or a failure anywhere leaves DIR as it was: nothing is merged. A crash leaves a
// journal that the next unpackArchive() into DIR recovers before anything else.
//
// unpackArchive() does it all. stageArchive() does steps 1 and 2 and hands what tar made to
// the caller, who plans the merge with planMerge() (with names replaced whole or removed, where
// it needs them) and carries it out with applyMerge(), or merges it with mergeStaged().
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_UNPACK_H
#define OMBREL_CORE_UNPACK_H

#include <stdint.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/journal.h"
#include "core/tree_merge.h"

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
  int dirFd = -1;  // DIR, open
  // Where the staging directory is made: a directory on DIR's file system (-1: DIR itself).
  int stagingParentFd = -1;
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
  // unpackArchive(): how long it waits for its turn while another call unpacks into DIR, and
  // what it is told of each unfinished journal of an earlier call that it recovers there.
  unsigned turnWaitMs = 60000;
  std::function<void(Recovery, const std::string& name, const std::string& detail)> recovered;
  // unpackArchive(): called with the top of what tar made, open, and the merge's request before
  // it is planned, so that a caller adds names replaced whole, removed or reserved (a mirror of
  // the archive's top-level names). Unset: the merge is as tar's.
  std::function<void(int treeFd, MergeRequest& merge)> shapeMerge;
  // A descriptor (an eventfd, a pipe's read end) whose becoming readable stops the unpacking:
  // the check and tar are stopped and CoreError Stopped is thrown (-1: none). Only polled, for a
  // caller whose other thread (one that takes signals, say) wants the unpacking ended.
  int stopFd = -1;
  // The bounds on a stalled tar and a silent guard (GuardRequest), 0 for the usual ones.
  int stallBoundMs = 0;
  int silenceBoundMs = 0;
};

struct UnpackResult {
  uint64_t members = 0;
  uint64_t unpackedBytes = 0;
  int landlockAbi = 0;  // the Landlock ABI that limited tar (0: none)
  MergeCounts merged;
};

class StagingDirectory;

// What tar made of an archive that the check accepted, in its staging directory, which goes
// with the object.
class StagedArchive {
 public:
  StagedArchive();
  StagedArchive(StagedArchive&&) noexcept;
  StagedArchive& operator=(StagedArchive&&) noexcept;
  ~StagedArchive();

  int treeFd() const;       // what tar made, open
  int displacedFd() const;  // a directory beside it, for what a merge displaces
  // The members, unpacked size and Landlock ABI; `merged` stays empty.
  const UnpackResult& result() const { return result_; }
  // The request that judges and merges what tar made into DIR, open on `dirFd`, as tar -x -C
  // DIR would have made it there: the archive's directory members, the archive itself
  // protected, the staging directories' prefix reserved. The caller may add names replaced
  // whole, removed or reserved before planMerge().
  MergeRequest mergeRequest(int dirFd) const;
  // What tar made is in DIR now: DIR (when the staging directory lies in it) keeps the times
  // the merge gave it.
  void merged();
  // The staging directory's name in its parent, and a way to keep it (it holds what a put-back
  // that failed left: the next call recovers it).
  std::string stagingName() const;
  void keep();

 private:
  friend StagedArchive stageArchive(const UnpackRequest& request);
  std::unique_ptr<StagingDirectory> staging_;
  std::set<std::string> explicitDirectories_;
  std::pair<dev_t, ino_t> archive_{0, 0};
  UnpackResult result_;
};

// Steps 1 and 2: the archive checked beside tar, tar ended well, the archive unchanged. Throws
// CoreError of the unpacking kinds but TreeRefused and MergeFailed (failure.h); DIR is as it
// was, and so it stays until the caller moves what tar made into it.
StagedArchive stageArchive(const UnpackRequest& request);

// Step 3 for a staged archive: judged and merged into DIR, open on `dirFd`, as tar would have
// made it there (judgeAndMerge). Throws CoreError TreeRefused or MergeFailed; DIR is then as it
// was.
UnpackResult mergeStaged(StagedArchive& staged, int dirFd);

// All three steps. Throws CoreError of the unpacking kinds (failure.h); DIR is then as it was.
UnpackResult unpackArchive(const UnpackRequest& request);

// The archive as tar names it: the checked open file, which the guard gives tar as its standard
// input, by its own name. A file name rather than "-" lets tar hand the file straight to gzip;
// for "-" it copies every block through a process of its own first. The name leads to the open
// file itself, whatever lies at the archive's path by then.
const char* const TAR_ARCHIVE = "/proc/self/fd/0";

// The argument list tar gets: tar -zxf /proc/self/fd/0 -C . [--strip-components=N] and the
// options that keep outside input from choosing owners, set-id bits or a remote host. Where no
// /proc shows this process's descriptors, the archive is "-", tar's standard input read as such.
std::vector<std::string> tarArguments(unsigned stripComponents);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_UNPACK_H
