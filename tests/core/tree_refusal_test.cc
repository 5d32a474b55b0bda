// The judgement of a staged tree on disk: each row builds in tree/ what a hostile or broken
// unpacking could leave there; the merge must refuse it, naming the entry, and leave DIR
// exactly as it was. As root and as the unprivileged user (who cannot make device nodes).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "core/failure.h"
#include "core/staging.h"
#include "tests/common/test_common.h"
#include "tests/core/merge_support.h"

namespace ombrel_test {
// Feeds staged trees to judgeAndMerge and checks what comes back. For a table row, refusal()
// builds DIR, opens a StagingDirectory in it, lets the row's make fill the tree/ inside that,
// takes a snapshot, runs the merge and compares the Failure and a second snapshot with what the
// row expects. It returns the mismatches as text, "" for none, which expectAsEachUser turns into a
// test result. The order matters: the staging directory has to exist before make runs, and the
// snapshot has to follow make. The last test is the counterpart, a tree with ACLs that must be
// accepted.
inline namespace {

using ombrel::archive::LinkWay;
using ombrel::archive::RefusalCause;
using ombrel::core::Descriptor;
using ombrel::core::Failure;
using ombrel::core::FailureKind;
using ombrel::core::StagingDirectory;

// Throws with the text of errno, so the call behind `ok` has to be the last one that set it. make
// runs outside failureOf in refusal(), so a failed preparation leaves as an exception and cannot
// pass for a refusal by the merge.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("cannot " + what + ": " + strerror(errno));
}

// DIR before each row: the archive (protected) at the top and in a subdirectory, in-tree
// symlinks, a symlink of DIR's own that leads out, and a file where the archive may want a
// directory.
void buildDir(const std::string& dir) {
  putDirectory(dir);
  putFile(dir + "/board.tgz", "the archive");
  putDirectory(dir + "/sub");
  putFile(dir + "/sub/board.tgz", "the archive, elsewhere");
  putFile(dir + "/sub/inner.yaml", "inner: 1\n");
  // A way to sub/ that stays inside: din/board.tgz is sub/board.tgz, and din/n.yaml lands beside
  // sub's own files.
  putSymlink(dir + "/din", "sub");
  putSymlink(dir + "/dl", "..");
  putFile(dir + "/plain", "plain\n");
  putFile(dir + "/outside.yaml", "outside: 1\n");
  putDirectory(dir + "/deep");
  putDirectory(dir + "/deep/inner");
  // From deep/, the first ".." is DIR and the second is DIR's parent, so this one leads out, while
  // "in" below ends at deep/inner and stays inside.
  putSymlink(dir + "/deep/esc", "../..");
  putSymlink(dir + "/in", "deep/inner");
  putDirectory(dir + "/real");
  putDirectory(dir + "/real/t");
  putSymlink(dir + "/mid", "real");
  // Takes two links to resolve: f gives mid/t, and mid gives real, so it ends at real/t.
  putSymlink(dir + "/f", "mid/t");
  putDirectory(dir + "/top");
  putFile(dir + "/top/a.yaml", "a: 1\n");
  // Making an entry changes the modification time of the directory that holds it, so the times are
  // set last, once all seven directories are filled. A directory added above belongs in this list
  // too.
  for (const char* path : {"", "/sub", "/deep", "/deep/inner", "/real", "/real/t", "/top"})
    setTime(dir + path, FIXED_TIME);
}

// One staged tree and the refusal expected of it. All the fields after `make` are compared with
// the Failure, except explicitDirectories, which is input to the merge.
struct RefusalRow {
  const char* name;
  bool rootOnly;  // the unprivileged user cannot make it
  // Builds the staged tree below `tree`; `dir` is DIR.
  std::function<void(const std::string& tree, const std::string& dir)> make;
  const char* member;  // the entry the refusal names
  RefusalCause cause;  // and why
  // Other than None only where the cause is SymlinkOutOnDisk or FollowsDirectorySymlink; it tells
  // apart rows that share a cause, such as a loop and a link that leads out.
  LinkWay way;         // where a symlink leads, for the causes of links
  // Handed to mergeRequest as it is. Empty but for the row that stages board.tgz as a directory.
  std::set<std::string> explicitDirectories;
};

// DIR has a top/ as well, so the staged one meets an existing directory, and what is wrong with
// the tree is the entry a row then puts below it.
void makeTop(const std::string& tree) { putDirectory(tree + "/top"); }

// A POSIX ACL in its extended-attribute form that lets a named user read and write: one the
// kernel stores as an attribute (an ACL of the owner, group and others alone is the mode).
std::string aclWithNamedUser(uint32_t uid) {
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, ~0u}, {0x02, 6, uid}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
  const uint32_t version = 2;
  // The version comes first and the entries follow without gaps: 4 bytes, then five times 2 + 2 +
  // 4, which makes 44. Appending field by field keeps the layout independent of any padding in the
  // struct.
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  for (const auto& entry : entries) {
    value.append(reinterpret_cast<const char*>(&entry.tag), sizeof entry.tag);
    value.append(reinterpret_cast<const char*>(&entry.perm), sizeof entry.perm);
    value.append(reinterpret_cast<const char*>(&entry.id), sizeof entry.id);
  }
  return value;
}

// Passes the value with its length, because an ACL value holds zero bytes that would end a C
// string early. With flags 0 the attribute is created or replaced.
void setAttribute(const std::string& path, const char* name, const std::string& value) {
  check(::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0,
        std::string("set ") + name + " on " + path);
}

const RefusalRow refusalRows[] = {
    {"CharacterDevice",
     true,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       check(::mknod((tree + "/top/dev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0, "mknod");
     },
     "top/dev",
     RefusalCause::SpecialFileOnDisk,
     LinkWay::None,
     {}},
    {"BlockDevice",
     true,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       check(::mknod((tree + "/top/blk").c_str(), S_IFBLK | 0644, makedev(7, 0)) == 0, "mknod");
     },
     "top/blk",
     RefusalCause::SpecialFileOnDisk,
     LinkWay::None,
     {}},
    {"Fifo",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       check(::mkfifo((tree + "/top/fifo").c_str(), 0644) == 0, "mkfifo");
     },
     "top/fifo",
     RefusalCause::SpecialFileOnDisk,
     LinkWay::None,
     {}},
    {"Socket",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       const std::string path = tree + "/top/sock";
       // The path must be shorter than sun_path, not just fit it, so that a zero byte from the
       // initialised address remains after the copy.
       check(fd >= 0 && path.size() < sizeof address.sun_path, "make a socket");
       std::copy(path.begin(), path.end(), address.sun_path);
       // The result is kept so that the descriptor is closed before check may throw. The socket's
       // name stays in the tree after the close, and that name is what the merge has to judge.
       const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
       ::close(fd);
       check(bound, "bind a socket");
     },
     "top/sock",
     RefusalCause::SpecialFileOnDisk,
     LinkWay::None,
     {}},
    {"SymlinkOut",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // From top/, the first ".." reaches DIR and the second its parent, so the target is an x
       // beside DIR.
       putSymlink(tree + "/top/l", "../../x");
     },
     "top/l",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::Out,
     {}},
    {"SymlinkOutThroughTheDirectorysSymlink",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // Only DIR holds dl, not the staged tree: ".." reaches DIR, dl leads to its parent, and x
       // is looked for there. Judging the link by the staged entries alone would miss this.
       putSymlink(tree + "/top/l", "../dl/x");
     },
     "top/l",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::Out,
     {}},
    {"SymlinkOutThroughAStagedChain",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // The target of l1 itself stays in top/; it leads out only through l2. The row expects l1
       // to be named, although l2 would be refused by itself.
       putSymlink(tree + "/top/l1", "l2");
       putSymlink(tree + "/top/l2", "../../..");
     },
     "top/l1",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::Out,
     {}},
    {"SymlinkAbsolute",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       putSymlink(tree + "/top/abs", "/etc");
     },
     "top/abs",
     RefusalCause::SymlinkToAbsoluteOnDisk,
     LinkWay::None,
     {}},
    {"SymlinkLoop",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // Neither link ever leaves DIR, yet the cause is the same as for one that does; the way,
       // Loop, makes the difference.
       putSymlink(tree + "/top/la", "lb");
       putSymlink(tree + "/top/lb", "la");
     },
     "top/la",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::Loop,
     {}},
    {"SymlinkPastFortyLinks",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // Makes l0 to l40, each pointing to the next, with a real file at l41. Starting from l0
       // there are 41 links to follow, one too many, and from l1 exactly 40, so l0 is the entry
       // named. The file at the end keeps this from being a loop or a dangling link.
       for (int i = 0; i < 41; ++i)
         putSymlink(tree + "/top/l" + std::to_string(i), "l" + std::to_string(i + 1));
       putFile(tree + "/top/l41", "end\n");
     },
     "top/l0",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::TooMany,
     {}},
    // Where it lies in DIR counts, not where it lies in the archive: below DIR's symlink "in",
    // ".." is deep/, whose "esc" leads out.
    {"SymlinkOutFromBelowTheDirectorysSymlink",
     false,
     [](const std::string& tree, const std::string&) {
       putDirectory(tree + "/in");
       // The entry lands at deep/inner/l, so its target is deep/esc/x, and esc leads to DIR's
       // parent. Read by its place in the archive, the target would be esc/x directly in DIR,
       // which would look harmless.
       putSymlink(tree + "/in/l", "../esc/x");
     },
     "in/l",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::Out,
     {}},
    {"SymlinkIntoAnUnpackingDirectory",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // The target lies inside DIR and nothing here creates it: the reserved prefix in the path
       // is what the row is about, hence the way Reserved.
       putSymlink(tree + "/top/st", "../.ombrel-unpack.abcdef/tree");
     },
     "top/st",
     RefusalCause::SymlinkOutOnDisk,
     LinkWay::Reserved,
     {}},
    {"HardLinkToAFileOutside",
     false,
     [](const std::string& tree, const std::string& dir) {
       makeTop(tree);
       // The file now has two names, and the other one is outside the staged tree although inside
       // DIR.
       check(::link((dir + "/outside.yaml").c_str(), (tree + "/top/h").c_str()) == 0, "link");
     },
     "top/h",
     RefusalCause::LinksOutsideTree,
     LinkWay::None,
     {}},
    {"SetUserIdFile",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       putFile(tree + "/top/su", "#!/bin/sh\n", 04755);
     },
     "top/su",
     RefusalCause::SetUserIdFile,
     LinkWay::None,
     {}},
    {"SetGroupIdFile",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       putFile(tree + "/top/sg", "#!/bin/sh\n", 02755);
     },
     "top/sg",
     RefusalCause::SetGroupIdFile,
     LinkWay::None,
     {}},
    {"WorldWritableFile",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // putFile sets the mode after creating the file, so the umask 022 set in refusal() does not
       // turn 0666 into 0644.
       putFile(tree + "/top/ww", "x\n", 0666);
     },
     "top/ww",
     RefusalCause::WritableByEveryone,
     LinkWay::None,
     {}},
    {"WorldWritableDirectory",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       putDirectory(tree + "/top/wwd", 0777);
     },
     "top/wwd",
     RefusalCause::WritableByEveryone,
     LinkWay::None,
     {}},
    {"ExtendedAttribute",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       putFile(tree + "/top/x", "x\n");
       check(::setxattr((tree + "/top/x").c_str(), "user.x", "1", 1, 0) == 0, "setxattr");
     },
     "top/x",
     RefusalCause::ExtendedAttribute,
     LinkWay::None,
     {}},
    {"AnAccessControlList",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       putFile(tree + "/top/acl", "x\n");
       // buildDir gives DIR no default ACL, so nothing there accounts for this one. The same ACL
       // inherited from DIR is accepted in the last test.
       setAttribute(tree + "/top/acl", "system.posix_acl_access", aclWithNamedUser(1234));
     },
     "top/acl",
     RefusalCause::ExtendedAttribute,
     LinkWay::None,
     {}},
    {"DirectoryItsOwnerCannotEnter",
     false,
     [](const std::string& tree, const std::string&) {
       makeTop(tree);
       // Mode 0600 lacks the owner's execute bit. Root could enter regardless, and the row runs as
       // root too, so the refusal has to come from the mode and not from a failed attempt to
       // enter.
       putDirectory(tree + "/top/nox", 0600);
     },
     "top/nox",
     RefusalCause::DirectoryNotEnterable,
     LinkWay::None,
     {}},
    {"ReplacesTheArchiveAsAFile",
     false,
     [](const std::string& tree, const std::string&) { putFile(tree + "/board.tgz", "new"); },
     "board.tgz",
     RefusalCause::ReplacesArchive,
     LinkWay::None,
     {}},
    {"ReplacesTheArchiveAsADirectory",
     false,
     [](const std::string& tree, const std::string&) { putDirectory(tree + "/board.tgz"); },
     "board.tgz",
     RefusalCause::ReplacesArchive,
     LinkWay::None,
     {"board.tgz"}},
    {"ReplacesTheArchiveThroughASymlinkedDirectory",
     false,
     [](const std::string& tree, const std::string&) {
       // DIR's din leads to sub/, so the staged file would replace sub/board.tgz, the second
       // protected file, under a path that does not show it.
       putDirectory(tree + "/din");
       putFile(tree + "/din/board.tgz", "new");
     },
     "din/board.tgz",
     RefusalCause::ReplacesArchive,
     LinkWay::None,
     {}},
    {"TheUnpackingPrefix",
     false,
     [](const std::string& tree, const std::string&) {
       putDirectory(tree + "/.ombrel-unpack.zzzzzz");
     },
     ".ombrel-unpack.zzzzzz",
     RefusalCause::ReservedName,
     LinkWay::None,
     {}},
    {"CrossesTheDirectorysSymlinkThatLeadsOut",
     false,
     [](const std::string& tree, const std::string&) {
       // The refusal names the directory where the way leaves DIR, not the file dl/x below it.
       putDirectory(tree + "/dl");
       putFile(tree + "/dl/x", "x\n");
     },
     "dl",
     RefusalCause::FollowsDirectorySymlink,
     LinkWay::Out,
     {}},
    {"AFileOfTheDirectoryWhereADirectoryMustPass",
     false,
     [](const std::string& tree, const std::string&) {
       putDirectory(tree + "/plain");
       putFile(tree + "/plain/x", "x\n");
     },
     "plain",
     RefusalCause::FileWhereDirectoryNeeded,
     LinkWay::None,
     {}},
    {"ReplacesADirectoryThatIsNotEmpty",
     false,
     [](const std::string& tree, const std::string&) { putFile(tree + "/sub", "x\n"); },
     "sub",
     RefusalCause::ReplacesNonEmptyDirectory,
     LinkWay::None,
     {}},
    {"TwoEntriesAtOnePlace",
     false,
     [](const std::string& tree, const std::string&) {
       // Through din the first file lands at sub/n.yaml, exactly where the second one goes. The
       // row expects the second to be named.
       putDirectory(tree + "/din");
       putFile(tree + "/din/n.yaml", "through din\n");
       putDirectory(tree + "/sub");
       putFile(tree + "/sub/n.yaml", "straight\n");
     },
     "sub/n.yaml",
     RefusalCause::SharesPlace,
     LinkWay::None,
     {}},
    // "f" leads through DIR's symlink "mid", which the archive replaces with a file.
    {"AFollowedWayTheArchiveChanges",
     false,
     [](const std::string& tree, const std::string&) {
       // Taken alone this would stay inside, since f ends at real/t. Once the staged file replaces
       // mid, that way no longer exists, and the entry named is f, which depends on it, not mid.
       putDirectory(tree + "/f");
       putFile(tree + "/f/x", "x\n");
       putFile(tree + "/mid", "now a file\n");
     },
     "f",
     RefusalCause::FollowedWayReplaced,
     LinkWay::None,
     {}},
};

// One row in `scratch`: "" when the merge refuses as the row says and DIR is as before.
std::string refusal(const RefusalRow& row, const std::string& scratch) {
  ::umask(022);
  const std::string dir = scratch + "/dir";
  buildDir(dir);
  Descriptor dirFd = openDirectory(dir);
  // Declared after dirFd, so it is destroyed first, while the descriptor it was made from is still
  // open. It has to outlive the second snapshot, because its end removes the tree.
  StagingDirectory staging(dirFd.get());
  row.make(dir + "/" + staging.name() + "/tree", dir);
  // Taken after make, which may touch DIR itself: the hard link row adds a link to DIR's
  // outside.yaml. Only changes made by the merge should count.
  const Snapshot before = snapshotOf(dir);
  const Failure failure = failureOf([&] {
    // The two archives are separate files with separate inodes, so each is protected by its own
    // (device, inode) pair.
    judgeAndMerge(mergeRequest(staging.treeFd(), staging.displacedFd(), dirFd.get(),
                               row.explicitDirectories,
                               {fileId(dir + "/board.tgz"), fileId(dir + "/sub/board.tgz")}));
  });
  // Mismatches are collected instead of returning at the first, so a wrong refusal still gets DIR
  // compared. If the merge succeeds, the text starts with "not refused: nothing thrown", the
  // reason failureOf gives when there was no exception.
  std::string out;
  if (failure.kind != FailureKind::TreeRefused)
    out += "not refused: " + failure.reason + " (" + failure.member + ")\n";
  if (failure.member != row.member) out += "names '" + failure.member + "'\n";
  if (failure.refusal.cause != row.cause || failure.refusal.way != row.way)
    out += std::string("refused for ") + ombrel::archive::causeName(failure.refusal.cause) + ": " +
           failure.reason + "\n";
  // The entry's name is carried both by the Failure and by the refusal inside it, and both have to
  // match the row.
  if (failure.refusal.member != row.member)
    out += "the refusal names '" + failure.refusal.member + "'\n";
  for (const std::string& change : differences(before, snapshotOf(dir), staging.name()))
    out += change + "\n";
  return out;
}

class TreeRefusalTest : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(TreeRefusalTest, NamesTheEntryAndLeavesTheDirectoryAsItWas) {
  const RefusalRow& row = GetParam();
  // Each run gets a fresh scratch directory, so neither the other user's run nor another row can
  // leave anything behind for it.
  expectAsEachUser([&](const std::string& scratch) { return refusal(row, scratch); }, row.rootOnly);
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeRefusalTest, ::testing::ValuesIn(refusalRows), RowName());

// The ACLs a default ACL of DIR gives every new entry are what tar would have made in DIR too.
TEST(TreeJudgement, AcceptsTheAclsThatDirsDefaultAclGives) {
  expectAsEachUser([](const std::string& scratch) {
    const std::string dir = scratch;
    // Has to come before the staging directory is made: a default ACL is inherited only when an
    // entry is created, so it passes from DIR through the staging directory and tree/ down to
    // top/a.yaml.
    setAttribute(dir, "system.posix_acl_default", aclWithNamedUser(1234));
    Descriptor dirFd = openDirectory(dir);
    StagingDirectory staging(dirFd.get());
    const std::string tree = dir + "/" + staging.name() + "/tree";
    makeTop(tree);
    putFile(tree + "/top/a.yaml", "a: 1\n");
    // With size 0, getxattr returns the length of the value without copying it. Without an
    // inherited ACL on the file, the merge would succeed and the test would prove nothing, so that
    // case is reported as a failure.
    if (::getxattr((tree + "/top/a.yaml").c_str(), "system.posix_acl_access", nullptr, 0) <= 0)
      return std::string("the staged file has no ACL of its own");
    const Failure failure = failureOf(
        [&] { judgeAndMerge(mergeRequest(staging.treeFd(), staging.displacedFd(), dirFd.get())); });
    // Here "nothing thrown" is the wanted outcome, so it becomes "", and any other reason is
    // returned to be shown as the failure.
    return failure.reason == "nothing thrown" ? "" : failure.reason;
  });
}

}  // namespace
}  // namespace ombrel_test
