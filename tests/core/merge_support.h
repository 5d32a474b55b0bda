// Helpers of the core's tests: listings of trees to compare two of them, the system's tar run
// as a program, directories opened, and a scratch directory that the unprivileged user owns.
#ifndef OMBREL_TESTS_CORE_MERGE_SUPPORT_H
#define OMBREL_TESTS_CORE_MERGE_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "core/failure.h"
#include "core/tree_merge.h"
#include "tests/common/scratch_dir.h"

namespace ombrel_test {

// What a tree holds, by relative path ("." for the root): the type, the permission bits, a
// file's contents, a symlink's target and, for everything but the directories not named in
// `timedDirectories` ("" for the root), the modification time.
typedef std::map<std::string, std::string> TreeListing;
TreeListing listTree(const std::string& root, const std::set<std::string>& timedDirectories = {});
// One line for each path that differs between the two ("" when none).
std::string listingDifferences(const TreeListing& expected, const TreeListing& actual);

// Runs `argv` with a time bound, its standard output into `outFile` ("" for none); "" when it
// exits with status 0, else how it ended and what it wrote to standard error.
std::string runProgram(const std::vector<std::string>& argv, const std::string& outFile = "");

// The directory at `path`, open; std::runtime_error naming it when it cannot be opened.
ombrel::core::Descriptor openDirectory(const std::string& path);

// Entries made for a test, each given the modification time `FIXED_TIME` so that two trees
// built alike compare equal; std::runtime_error naming the path when one cannot be made.
// Directories get their mode after they are made (whatever the umask), and files theirs.
const time_t FIXED_TIME = 1000000000;
void putFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
void putDirectory(const std::string& path, mode_t mode = 0755);
void putSymlink(const std::string& path, const std::string& target);
// Gives `path` (not followed) the modification time `when`.
void setTime(const std::string& path, time_t when);

// (device, inode) of `path`, not followed.
std::pair<dev_t, ino_t> fileId(const std::string& path);

// A scratch directory owned by `uid` (and its group), so that a child process running as that
// user can work in it; removed at the end by the test process.
std::unique_ptr<ScratchDir> scratchOwnedBy(unsigned uid);

// Runs `work` in a child process as root and again as the unprivileged user (unless
// `rootOnly`), each time in a fresh scratch directory that user owns, and expects "" of it: a
// test failure shows what it returned, and as whom.
void expectAsEachUser(const std::function<std::string(const std::string& scratch)>& work,
                      bool rootOnly = false);

// The CoreError that `operation` throws, or none (kind TarFailed and reason "nothing thrown").
ombrel::core::Failure failureOf(const std::function<void()>& operation);

// A merge request for the staging directory open on `staging` into DIR, keeping the reserved
// prefix and the given protected files.
ombrel::core::MergeRequest mergeRequest(int treeFd, int displacedFd, int dirFd,
                                        const std::set<std::string>& explicitDirectories = {},
                                        const std::vector<std::pair<dev_t, ino_t>>& protect = {});

// From here on in this process, renameat2 with flags fails with EINVAL, as on a file system
// without them; "" or why not (tried on two names in `dir`).
std::string withoutRenameFlags(const std::string& dir);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_CORE_MERGE_SUPPORT_H
