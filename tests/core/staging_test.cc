// The staging directory: private, locked while its call lives, gone at its end; and what the
// next call in the same directory removes of what a killed one left (only that).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "core/failure.h"
#include "core/staging.h"
#include "tests/common/test_common.h"
#include "tests/core/merge_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using ombrel::core::Descriptor;
using ombrel::core::Failure;
using ombrel::core::FailureKind;
using ombrel::core::removeStaleStaging;
using ombrel::core::STAGING_PREFIX;
using ombrel::core::StagingDirectory;

std::string modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::ostringstream out;
  out << std::oct << (st.st_mode & 07777);
  return out.str();
}

// As each user: whatever the umask, the directory and its two subdirectories are the user's
// alone, its lock is taken, and everything in it goes at the end, read-only directories too;
// DIR's time is as before.
TEST(Staging, IsPrivateLockedAndRemovedWithAllItHolds) {
  expectAsEachUser([](const std::string& dir) {
    ::umask(0);
    std::string out, name;
    struct stat before, after;
    ::stat(dir.c_str(), &before);
    {
      Descriptor dirFd = openDirectory(dir);
      StagingDirectory staging(dirFd.get());
      name = staging.name();
      const std::string path = dir + "/" + name;
      if (name.size() != std::string(STAGING_PREFIX).size() + 6 ||
          name.compare(0, std::string(STAGING_PREFIX).size(), STAGING_PREFIX) != 0)
        out += "named " + name + "\n";
      for (const char* sub : {"", "/tree", "/displaced"})
        if (modeOf(path + sub) != "700")
          out += std::string(sub) + " has mode " + modeOf(path + sub) + "\n";
      Descriptor other = openDirectory(path);
      if (::flock(other.get(), LOCK_EX | LOCK_NB) == 0) out += "its lock is free\n";
      putDirectory(path + "/tree/ro");
      putFile(path + "/tree/ro/f", "f");
      ::chmod((path + "/tree/ro").c_str(), 0500);
    }
    if (modeOf(dir + "/" + name) != "absent") out += "it is left behind\n";
    ::stat(dir.c_str(), &after);
    if (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
      out += "the directory's time changed\n";
    return out;
  });
}

TEST(Staging, ADirectoryTheUserMayNotWriteIsUnusable) {
  const ScratchDir scratch("ombrel-core-");
  ::chmod(scratch.path().c_str(), 0755);
  const std::string dir = scratch.path();
  EXPECT_EQ(
      inChildAs(NOBODY,
                [&] {
                  Descriptor dirFd = openDirectory(dir);
                  const Failure failure = failureOf([&] { StagingDirectory staging(dirFd.get()); });
                  if (failure.kind != FailureKind::DirectoryUnusable || failure.error != EACCES ||
                      failure.reason !=
                          "cannot make an unpacking directory in it: Permission denied")
                    return "failed otherwise: " + failure.reason;
                  return std::string();
                }),
      "");
}

// What a row leaves in DIR for the call of the user `uid` to find; descriptors it returns are
// held (and their locks with them) while that call looks.
struct StaleRow {
  const char* name;
  std::function<std::vector<Descriptor>(const std::string& dir, unsigned uid)> make;
  const char* entry;  // what it made
  bool removed;
};

// A staging directory of `uid` that a process left when it was killed: made, filled, never
// removed.
std::vector<Descriptor> leftByADeadProcess(const std::string& dir, unsigned uid) {
  const std::string name = inChildAs(uid, [&] {
    Descriptor dirFd = openDirectory(dir);
    // Never destroyed: the process ends without removing it.
    const StagingDirectory* staging = new StagingDirectory(dirFd.get());
    putFile(dir + "/" + staging->name() + "/tree/half.yaml", "half");
    return staging->name();
  });
  fs::rename(dir + "/" + name, dir + "/.ombrel-unpack.killed");
  return {};
}

std::vector<Descriptor> prefixedDirectory(const std::string& dir, const std::string& name,
                                          unsigned owner) {
  putDirectory(dir + "/" + name, 0700);
  putFile(dir + "/" + name + "/kept", "kept");
  if (::chown((dir + "/" + name).c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot chown " + name);
  return {};
}

const StaleRow staleRows[] = {
    {"LeftByADeadProcess", leftByADeadProcess, ".ombrel-unpack.killed", true},
    {"LockedByALiveCall",
     [](const std::string& dir, unsigned uid) {
       leftByADeadProcess(dir, uid);
       fs::rename(dir + "/.ombrel-unpack.killed", dir + "/.ombrel-unpack.living");
       std::vector<Descriptor> held;
       held.push_back(openDirectory(dir + "/.ombrel-unpack.living"));
       if (::flock(held.back().get(), LOCK_EX) != 0) throw std::runtime_error("cannot lock");
       return held;
     },
     ".ombrel-unpack.living", false},
    // The caller's own private directory, renamed so by someone who may write DIR.
    {"TheCallersOwnWithoutTheMark",
     [](const std::string& dir, unsigned uid) {
       return prefixedDirectory(dir, ".ombrel-unpack.keep1", uid);
     },
     ".ombrel-unpack.keep1", false},
    // One a killed call left in another directory, moved in: its mark names that directory.
    {"MarkedForAnotherDirectory",
     [](const std::string& dir, unsigned uid) {
       prefixedDirectory(dir, "other", uid);
       ::chmod((dir + "/other").c_str(), 0755);
       leftByADeadProcess(dir + "/other", uid);
       fs::rename(dir + "/other/.ombrel-unpack.killed", dir + "/.ombrel-unpack.moved");
       return std::vector<Descriptor>();
     },
     ".ombrel-unpack.moved", false},
    {"AnotherUsers",
     [](const std::string& dir, unsigned uid) {
       return prefixedDirectory(dir, ".ombrel-unpack.theirs", uid == 0 ? NOBODY : 0);
     },
     ".ombrel-unpack.theirs", false},
    {"ASymlinkNamedSo",
     [](const std::string& dir, unsigned uid) {
       prefixedDirectory(dir, "victim", uid);
       putSymlink(dir + "/.ombrel-unpack.link", "victim");
       return std::vector<Descriptor>();
     },
     ".ombrel-unpack.link", false},
    {"AFileNamedSo",
     [](const std::string& dir, unsigned uid) {
       putFile(dir + "/.ombrel-unpack.file", "x");
       if (::lchown((dir + "/.ombrel-unpack.file").c_str(), uid, uid) != 0)
         throw std::runtime_error("cannot chown");
       return std::vector<Descriptor>();
     },
     ".ombrel-unpack.file", false},
    {"ANameWithoutThePrefix",
     [](const std::string& dir, unsigned uid) {
       return prefixedDirectory(dir, ".ombrel-unpackX", uid);
     },
     ".ombrel-unpackX", false},
};

class StaleStagingTest : public ::testing::TestWithParam<StaleRow> {};

TEST_P(StaleStagingTest, OnlyTheCallersUnlockedStagingDirectoriesGo) {
  const StaleRow& row = GetParam();
  for (const unsigned uid : {0u, NOBODY}) {
    SCOPED_TRACE(uid == 0 ? "as root" : "as nobody");
    const std::unique_ptr<ScratchDir> scratch = scratchOwnedBy(uid);
    const std::string dir = scratch->path();
    const std::vector<Descriptor> held = row.make(dir, uid);
    const Snapshot before = snapshotOf(dir);
    const std::string removed = inChildAs(uid, [&] {
      Descriptor dirFd = openDirectory(dir);
      return std::to_string(removeStaleStaging(dirFd.get()));
    });
    EXPECT_EQ(removed, row.removed ? "1" : "0");
    if (row.removed) {
      EXPECT_FALSE(pathExists(dir + "/" + row.entry));
    } else {
      EXPECT_EQ(differences(before, snapshotOf(dir)), std::vector<std::string>());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, StaleStagingTest, ::testing::ValuesIn(staleRows), RowName());

// A new staging directory removes the stale one first and keeps a live call's.
TEST(Staging, ANewOneRemovesTheStaleAndKeepsTheLive) {
  const ScratchDir scratch("ombrel-core-");
  leftByADeadProcess(scratch.path(), 0);
  Descriptor dirFd = openDirectory(scratch.path());
  StagingDirectory first(dirFd.get());
  EXPECT_FALSE(pathExists(scratch / ".ombrel-unpack.killed"));
  StagingDirectory second(dirFd.get());
  EXPECT_NE(first.name(), second.name());
  EXPECT_TRUE(pathExists(scratch / first.name()));
}

}  // namespace
}  // namespace ombrel_test
