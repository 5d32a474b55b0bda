// The merge against plain GNU tar: an archive unpacked into a staging directory and merged into
// DIR must leave DIR entry by entry as `tar -x -C DIR` leaves a copy of it, as root and as an
// unprivileged user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/failure.h"
#include "core/staging.h"
#include "tests/common/test_common.h"
#include "tests/core/merge_support.h"

namespace ombrel_test {
inline namespace {

using ombrel::core::CoreError;
using ombrel::core::Descriptor;
using ombrel::core::MergeCounts;
using ombrel::core::StagingDirectory;

// What DIR holds before: at its top and in top/ the same kinds of entries, so that rows with
// and without --strip-components=1 meet them all.
void buildDir(const std::string& dir) {
  putDirectory(dir);
  for (const std::string& base : {dir, dir + "/top"}) {
    if (base != dir) putDirectory(base);
    putFile(base + "/keep.yaml", "keep: old\n");
    putFile(base + "/untouched.yaml", "untouched: yes\n");
    putDirectory(base + "/conf", 0700);
    putFile(base + "/conf/old.yaml", "old: yes\n");
    putDirectory(base + "/tofile");                 // the archive has a file here
    putFile(base + "/todir", "was a file\n");       // ... and a directory here
    putSymlink(base + "/lnfile", "keep.yaml");      // ... a file where a link to a file is
    putSymlink(base + "/lndir", "conf");            // ... a directory below a link to one
    putSymlink(base + "/lnkept", "conf/old.yaml");  // not in the archive
  }
  putDirectory(dir + "/other");
  putFile(dir + "/other/other.yaml", "other: yes\n");
}

// The tree the archives are made from.
void buildSource(const std::string& src) {
  putDirectory(src);
  const std::string top = src + "/top";
  putDirectory(top);
  putFile(top + "/new.yaml", "new: 1\n");
  putFile(top + "/keep.yaml", "keep: new\n");
  putFile(top + "/exec.sh", "#!/bin/sh\n", 0755);
  putDirectory(top + "/conf");
  putFile(top + "/conf/a.yaml", "a: 1\n");
  putDirectory(top + "/conf/sub");
  putFile(top + "/conf/sub/b.yaml", "b: 1\n", 0600);
  putFile(top + "/tofile", "was an empty directory\n");
  putDirectory(top + "/todir");
  putFile(top + "/todir/c.yaml", "c: 1\n");
  putFile(top + "/lnfile", "was a symlink\n");
  putDirectory(top + "/lndir");
  putFile(top + "/lndir/d.yaml", "d: 1\n");
  putDirectory(top + "/ro");
  putFile(top + "/ro/r.yaml", "r: 1\n", 0444);
  putSymlink(top + "/link-to-conf", "conf");
  putSymlink(top + "/link-to-file", "new.yaml");
  putSymlink(top + "/link-into-sub", "conf/sub/b.yaml");
  // Modes and times the archive records, set once the entries are in.
  for (const auto& dir : std::vector<std::pair<std::string, mode_t>>{{"conf/sub", 0700},
                                                                     {"conf", 0750},
                                                                     {"todir", 0755},
                                                                     {"lndir", 0755},
                                                                     {"ro", 0555},
                                                                     {"", 0755}}) {
    const std::string path = dir.first.empty() ? top : top + "/" + dir.first;
    if (::chmod(path.c_str(), dir.second) != 0) throw std::runtime_error("cannot chmod " + path);
    setTime(path, FIXED_TIME + 7777);
  }
  if (::chmod(src.c_str(), 0750) != 0) throw std::runtime_error("cannot chmod " + src);
  setTime(src, FIXED_TIME + 8888);
}

struct OracleRow {
  const char* name;
  std::vector<std::string> members;  // given to tar -c
  bool recursive;                    // else with --no-recursion: only the members named
  unsigned strip;
};

const std::vector<std::string> filesOnly = {
    "top/new.yaml", "top/keep.yaml",    "top/conf/sub/b.yaml", "top/tofile",
    "top/lnfile",   "top/lndir/d.yaml", "top/link-to-conf",    "top/link-into-sub"};
const std::vector<std::string> someDirectories = {
    "top/conf",         "top/conf/a.yaml", "top/ro",           "top/ro/r.yaml", "top/todir",
    "top/todir/c.yaml", "top/lndir",       "top/lndir/d.yaml", "top/exec.sh"};

const OracleRow oracleRows[] = {
    {"WholeTree", {"top"}, true, 0},
    {"WholeTreeStripped", {"top"}, true, 1},
    {"FilesOnly", filesOnly, false, 0},
    {"FilesOnlyStripped", filesOnly, false, 1},
    {"SomeDirectories", someDirectories, false, 0},
    {"SomeDirectoriesStripped", someDirectories, false, 1},
    // "./" is a member: tar gives DIR itself its mode and time.
    {"DotMembers", {"."}, true, 0},
    {"DotMembersStripped", {"."}, true, 1},
};

// The directory members `tar -t` lists (they end in "/"), as paths below DIR once stripped
// ("" for DIR itself: tar counts "." as a component it strips).
std::set<std::string> directoryMembers(const std::string& listingFile, unsigned strip) {
  std::set<std::string> found;
  std::ifstream in(listingFile);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.back() != '/') continue;
    line.pop_back();
    bool stripped = true;
    for (unsigned i = 0; i < strip && stripped; ++i) {
      const size_t slash = line.find('/');
      stripped = slash != std::string::npos;
      line = stripped ? line.substr(slash + 1) : "";
    }
    if (!stripped) continue;
    while (line.compare(0, 2, "./") == 0) line.erase(0, 2);
    found.insert(line == "." ? "" : line);
  }
  return found;
}

size_t entriesBelow(const std::string& dir) { return listTree(dir).size() - 1; }

// One row in `scratch`: "" when DIR ends as plain tar leaves its copy, else what differs.
std::string mergeAgainstTar(const OracleRow& row, const std::string& scratch) {
  ::umask(022);
  const std::string src = scratch + "/src", archive = scratch + "/archive.tgz";
  const std::string dir = scratch + "/dir", copy = scratch + "/copy";
  buildSource(src);
  std::vector<std::string> pack = {"tar", "-czf", archive, "-C", src};
  if (!row.recursive) pack.push_back("--no-recursion");
  pack.insert(pack.end(), row.members.begin(), row.members.end());
  std::string failure = runProgram(pack);
  if (!failure.empty()) return "cannot make the archive: " + failure;
  failure = runProgram({"tar", "-tzf", archive}, scratch + "/members");
  if (!failure.empty()) return failure;
  const std::set<std::string> directories = directoryMembers(scratch + "/members", row.strip);
  buildDir(dir);
  buildDir(copy);
  const std::vector<std::string> options = {"--no-same-owner", "--no-same-permissions"};
  std::vector<std::string> unpack = {"tar", "-xzf", archive};
  unpack.insert(unpack.end(), options.begin(), options.end());
  if (row.strip) unpack.push_back("--strip-components=" + std::to_string(row.strip));

  std::vector<std::string> plain = unpack;
  plain.insert(plain.end(), {"-C", copy});
  failure = runProgram(plain);
  if (!failure.empty()) return "plain tar failed: " + failure;

  MergeCounts counts;
  size_t staged = 0;
  try {
    Descriptor dirFd = openDirectory(dir);
    StagingDirectory staging(dirFd.get());
    const std::string tree = dir + "/" + staging.name() + "/tree";
    std::vector<std::string> into = unpack;
    into.insert(into.end(), {"-C", tree});
    failure = runProgram(into);
    if (!failure.empty()) return "tar into the staging tree failed: " + failure;
    staged = entriesBelow(tree);
    counts = judgeAndMerge(mergeRequest(staging.treeFd(), staging.displacedFd(), dirFd.get(),
                                        directories, {fileId(archive)}));
    staging.merged();
  } catch (const CoreError& e) {
    return "the merge failed: " + e.failure().member + ": " + e.failure().reason;
  }
  std::string out = listingDifferences(listTree(copy, directories), listTree(dir, directories));
  if (counts.files + counts.directories + counts.symlinks != staged)
    out += "the counts name " +
           std::to_string(counts.files + counts.directories + counts.symlinks) +
           " entries of the " + std::to_string(staged) + " staged\n";
  return out;
}

class MergeOracleTest : public ::testing::TestWithParam<OracleRow> {};

TEST_P(MergeOracleTest, LeavesTheDirectoryAsPlainTarLeavesItsCopy) {
  const OracleRow& row = GetParam();
  expectAsEachUser([&](const std::string& scratch) { return mergeAgainstTar(row, scratch); });
}

INSTANTIATE_TEST_SUITE_P(Archives, MergeOracleTest, ::testing::ValuesIn(oracleRows), RowName());

// DIR's directories without write permission take the entries all the same (tar as root writes
// into them; as another user it fails there) and keep their modes, or take a directory
// member's.
TEST(MergeInto, DirectoriesWithoutWritePermissionTakeEntriesAndKeepTheirModes) {
  expectAsEachUser([](const std::string& scratch) {
    const std::string dir = scratch + "/dir";
    ::umask(022);
    putDirectory(dir);
    putDirectory(dir + "/p");
    putDirectory(dir + "/q");
    for (const char* sub : {"/p", "/q"}) ::chmod((dir + sub).c_str(), 0555);
    {
      Descriptor dirFd = openDirectory(dir);
      StagingDirectory staging(dirFd.get());
      const std::string tree = dir + "/" + staging.name() + "/tree";
      putDirectory(tree + "/p");
      putFile(tree + "/p/y", "y\n");
      putDirectory(tree + "/q", 0750);
      putFile(tree + "/q/z", "z\n");
      judgeAndMerge(mergeRequest(staging.treeFd(), staging.displacedFd(), dirFd.get(), {"q"}));
      staging.merged();
    }
    TreeListing expected = {{".", "directory mode 755"},
                            {"p", "directory mode 555"},
                            {"p/y", "file 'y\n' mode 644"},
                            {"q", "directory mode 750"},
                            {"q/z", "file 'z\n' mode 644"}};
    TreeListing found = listTree(dir);
    for (auto& entry : found) {
      const size_t time = entry.second.find(" mtime ");
      if (time != std::string::npos) entry.second.erase(time);
    }
    return listingDifferences(expected, found);
  });
}

}  // namespace
}  // namespace ombrel_test
