// A merge whose step fails midway puts everything back: DIR as it was (modes and times of its
// directories included) and the staged entries in the staging tree. On a file system without
// RENAME_EXCHANGE or RENAME_NOREPLACE (made so for a child process with seccomp), the merge
// ends as it does with them, and its undo too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.h"
#include "core/staging.h"
#include "tests/common/test_common.h"
#include "tests/core/merge_support.h"

namespace ombrel_test {
inline namespace {

using ombrel::core::Descriptor;
using ombrel::core::Failure;
using ombrel::core::FailureKind;
using ombrel::core::MergePlan;
using ombrel::core::StagingDirectory;

// A snapshot of DIR without the staging directory: everything else, times of DIR itself
// included, must come back.
Snapshot outsideStaging(const std::string& dir, const std::string& stagingName) {
  Snapshot snap = snapshotOf(dir);
  for (auto it = snap.begin(); it != snap.end();) {
    if (it->first.compare(0, stagingName.size(), stagingName) == 0)
      it = snap.erase(it);
    else
      ++it;
  }
  return snap;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += item + "\n";
  return out;
}

// DIR: a file, an empty directory and a symlink that staged files replace, a directory without
// write permission that takes an entry, and one that takes an entry after it.
void buildDir(const std::string& dir) {
  putDirectory(dir);
  putFile(dir + "/d", "old d\n");
  putDirectory(dir + "/e");
  putSymlink(dir + "/s", "d");
  putDirectory(dir + "/p");
  putFile(dir + "/p/old", "old\n");
  putDirectory(dir + "/w");
  for (const char* path : {"/e", "/p", "/w", ""}) setTime(dir + path, FIXED_TIME);
  if (::chmod((dir + "/p").c_str(), 0555) != 0) throw std::runtime_error("cannot chmod p");
}

// The staged tree: new entries, replacements, and entries for p/ and w/ (in that order).
void buildTree(const std::string& tree) {
  putFile(tree + "/a", "new a\n");
  putDirectory(tree + "/b");
  putFile(tree + "/b/f", "new b/f\n");
  putFile(tree + "/d", "new d\n");
  putFile(tree + "/e", "a file where an empty directory was\n");
  putFile(tree + "/s", "a file where a symlink was\n");
  putDirectory(tree + "/p");
  putFile(tree + "/p/y", "new p/y\n");
  putDirectory(tree + "/w");
  putFile(tree + "/w/zz", "new w/zz\n");
}

// Merges the staged tree into DIR after `meanwhile` ran between the plan and the merge, and
// returns "" when the merge failed as expected and put everything back, else what is wrong.
std::string failingMerge(const std::string& dir, const std::string& expectedMember,
                         int expectedError, const std::function<void()>& meanwhile) {
  Descriptor dirFd = openDirectory(dir);
  StagingDirectory staging(dirFd.get());
  const std::string tree = dir + "/" + staging.name() + "/tree";
  buildTree(tree);
  MergePlan plan = planMerge(mergeRequest(staging.treeFd(), staging.displacedFd(), dirFd.get()));
  meanwhile();
  const Snapshot before = outsideStaging(dir, staging.name());
  const Snapshot treeBefore = withoutDirectoryTimes(snapshotOf(tree));
  const Failure failure = failureOf([&] { applyMerge(plan); });
  std::string out;
  if (failure.kind != FailureKind::MergeFailed || failure.member != expectedMember ||
      failure.error != expectedError ||
      failure.reason.find("'" + expectedMember + "'") == std::string::npos)
    out += "failed otherwise: " + failure.member + ": " + failure.reason + "\n";
  out += lines(differences(before, outsideStaging(dir, staging.name())));
  for (const std::string& change : differences(treeBefore, withoutDirectoryTimes(snapshotOf(tree))))
    out += "in the staging tree: " + change + "\n";
  if (listTree(dir + "/" + staging.name() + "/displaced").size() != 1)
    out += "displaced/ still holds entries\n";
  return out;
}

// The step that moves an entry into a directory the user may not write fails: as the
// unprivileged user, in a DIR of its own whose w/ is root's.
TEST(MergeUndo, AStepThatFailsMidwayAsNobodyLeavesEverythingAsItWas) {
  const std::unique_ptr<ScratchDir> scratch = scratchOwnedBy(NOBODY);
  const std::string dir = scratch->path() + "/dir";
  buildDir(dir);
  for (const char* path : {"", "/d", "/e", "/s", "/p", "/p/old"})
    ASSERT_EQ(::lchown((dir + path).c_str(), NOBODY, NOBODY), 0) << path;
  EXPECT_EQ(inChildAs(NOBODY, [&] { return failingMerge(dir, "w/zz", EACCES, [] {}); }), "");
}

// As root no permission stops a step: the name w/zz appears between the plan and the merge.
TEST(MergeUndo, ANameThatAppearsAfterThePlanLeavesEverythingAsItWas) {
  const ScratchDir scratch("ombrel-core-");
  const std::string dir = scratch / "dir";
  buildDir(dir);
  EXPECT_EQ(inChildAs(0,
                      [&] {
                        return failingMerge(dir, "w/zz", EEXIST,
                                            [&] { putFile(dir + "/w/zz", "appeared\n"); });
                      }),
            "");
}

// What DIR's entry is must still be what was judged when it is replaced.
TEST(MergeUndo, AnEntryReplacedAfterThePlanIsPutBack) {
  const ScratchDir scratch("ombrel-core-");
  const std::string dir = scratch / "dir";
  buildDir(dir);
  EXPECT_EQ(inChildAs(0,
                      [&] {
                        return failingMerge(dir, "d", ESTALE, [&] {
                          ::unlink((dir + "/d").c_str());
                          putFile(dir + "/d", "another d\n");
                        });
                      }),
            "");
}

TEST(MergeUndo, WithoutRenameFlagsTheMergeEndsAsWithThem) {
  const ScratchDir scratch("ombrel-core-");
  const auto merge = [](const std::string& dir) {
    buildDir(dir);
    Descriptor dirFd = openDirectory(dir);
    StagingDirectory staging(dirFd.get());
    buildTree(dir + "/" + staging.name() + "/tree");
    judgeAndMerge(mergeRequest(staging.treeFd(), staging.displacedFd(), dirFd.get()));
  };
  EXPECT_EQ(inChildAs(0,
                      [&] {
                        merge(scratch / "with");
                        return "";
                      }),
            "");
  EXPECT_EQ(inChildAs(0,
                      [&] {
                        const std::string failure = withoutRenameFlags(scratch.path());
                        if (!failure.empty()) return failure;
                        merge(scratch / "without");
                        return std::string();
                      }),
            "");
  EXPECT_EQ(listingDifferences(listTree(scratch / "with"), listTree(scratch / "without")), "");
}

TEST(MergeUndo, WithoutRenameFlagsAFailedMergeLeavesEverythingAsItWas) {
  const ScratchDir scratch("ombrel-core-");
  const std::string dir = scratch / "dir";
  buildDir(dir);
  EXPECT_EQ(inChildAs(0,
                      [&] {
                        const std::string failure = withoutRenameFlags(scratch.path());
                        if (!failure.empty()) return failure;
                        return failingMerge(dir, "w/zz", EEXIST,
                                            [&] { putFile(dir + "/w/zz", "appeared\n"); });
                      }),
            "");
}

}  // namespace
}  // namespace ombrel_test
