// The parts of ombrel-fetch that are pure or local: the archive's acceptance rules (a function
// of what the reading found), the judging of an unpacked tree on disk, and the removal of a
// tree through descriptors, whatever its names and depth.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "acceptance.h"
#include "disk_tree.h"
#include "test_common.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using ombrel::archive::Entry;
using ombrel::archive::EntryType;
using ombrel::archive::Inspection;
using ombrel_fetch::AcceptanceRules;

// ---- the acceptance rules ----

Entry entry(const std::string& name, EntryType type = EntryType::Regular) {
  Entry e;
  e.name = name;
  e.type = type;
  return e;
}

struct AcceptRow {
  const char* name;
  std::vector<Entry> entries;
  bool keepRoot;
  bool untar;
  bool accepted;
  std::vector<std::string> topNames;  // when accepted
  const char* reasonHas;              // when refused
};

const EntryType D = EntryType::Directory;

const AcceptRow acceptRows[] = {
    {"OneTopDirectory",
     {entry("top/", D), entry("top/a.yaml"), entry("top/net/b.yaml")},
     false,
     true,
     true,
     {"a.yaml", "net"},
     ""},
    {"DotSlashNamesAsTarStripsThem",
     {entry("./", D), entry("./top/", D), entry("./top/a.yaml")},
     false,
     true,
     true,
     {"top"},
     ""},
    {"KeepRootKeepsTheTop",
     {entry("top/a.yaml"), entry("other/b.yaml")},
     true,
     true,
     true,
     {"other", "top"},
     ""},
    {"FlatWithStrip", {entry("a.yaml"), entry("b.yaml")}, false, true, false, {}, "--keep-root"},
    {"TwoTopsWithStrip",
     {entry("one/a.yaml"), entry("two/b.yaml")},
     false,
     true,
     false,
     {},
     "more than one top directory"},
    {"TheArchivesName", {entry("top/yaml.tar.gz")}, false, true, false, {}, "'yaml.tar.gz'"},
    {"TheJournal",
     {entry("top/yaml.tar.gz.ombrel-fetch/pending")},
     false,
     true,
     false,
     {},
     "'yaml.tar.gz.ombrel-fetch'"},
    {"TheJournalAfterDotSlash",
     {entry("./yaml.tar.gz.ombrel-fetch/pending")},
     false,
     true,
     false,
     {},
     "'yaml.tar.gz.ombrel-fetch'"},
    {"TheJournalKeepingTheRoot",
     {entry("./yaml.tar.gz.ombrel-fetch/pending")},
     true,
     true,
     false,
     {},
     "'yaml.tar.gz.ombrel-fetch'"},
    {"ThePartialArchive",
     {entry("top/yaml.tar.gz.partial")},
     false,
     true,
     false,
     {},
     "'yaml.tar.gz.partial'"},
    {"NoUntarAcceptsAnyLayout", {entry("a.yaml"), entry("b/c.yaml")}, false, false, true, {}, ""},
};

class AcceptanceTest : public ::testing::TestWithParam<AcceptRow> {};

TEST_P(AcceptanceTest, JudgesTheLayoutAndTheToolsNames) {
  const AcceptRow& row = GetParam();
  Inspection inspection;
  inspection.entries = row.entries;
  AcceptanceRules rules;
  rules.keepRoot = row.keepRoot;
  rules.untar = row.untar;
  const ombrel_fetch::Acceptance result = ombrel_fetch::acceptArchive(inspection, rules);
  EXPECT_EQ(result.accepted, row.accepted) << result.reason;
  if (row.accepted) {
    EXPECT_EQ(result.topNames, row.topNames);
  } else {
    EXPECT_NE(result.reason.find(row.reasonHas), std::string::npos) << result.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, AcceptanceTest, ::testing::ValuesIn(acceptRows), RowName());

TEST(AcceptanceLimits, FollowTheCommandLine) {
  AcceptanceRules rules;
  rules.maxSize = 2048;
  rules.maxFiles = 3;
  const ombrel::archive::Limits limits = ombrel_fetch::readingLimits(rules);
  EXPECT_EQ(limits.maxUnpackedBytes, 2048u);
  EXPECT_EQ(limits.maxEntries, 3u);
  EXPECT_EQ(limits.maxInflatedBytes, 2048u + 3 * 4096 + (16u << 20));
  rules.maxSize = UINT64_MAX;
  rules.maxFiles = UINT64_MAX;
  EXPECT_EQ(ombrel_fetch::readingLimits(rules).maxInflatedBytes, UINT64_MAX);  // no overflow
  rules.untar = false;  // only fetched: nothing is unpacked, nothing is limited
  EXPECT_EQ(ombrel_fetch::readingLimits(rules).maxEntries, UINT64_MAX);
}

TEST(AcceptanceOwnNames, AreTheArchiveItsJournalAndItsPartialCopy) {
  EXPECT_EQ(ombrel_fetch::ownNames("b.tgz"),
            (std::vector<std::string>{"b.tgz", "b.tgz.ombrel-fetch", "b.tgz.partial"}));
  EXPECT_EQ(ombrel_fetch::ownNameAmong({"a", "b.tgz.partial"}, "b.tgz"), "b.tgz.partial");
  EXPECT_EQ(ombrel_fetch::ownNameAmong({"a", "b"}, "b.tgz"), "");
}

// ---- the unpacked tree, judged on disk ----

// A staged tree and the DIR it moves into, built by `make` (paths relative to the scratch
// directory: "staged/..." and "dir/...").
struct TreeRow {
  const char* name;
  std::function<void(const std::string& root)> make;
  bool accepted;
  const char* reasonHas;
};

void makeFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, {'x', '\n'});
}
void makeLink(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
}

const TreeRow treeRows[] = {
    {"FilesAndDirectories",
     [](const std::string& r) {
       makeFile(r + "/staged/a.yaml");
       makeFile(r + "/staged/net/b.yaml");
     },
     true, ""},
    {"LinkInsideTheTree",
     [](const std::string& r) {
       makeFile(r + "/staged/net/b.yaml");
       makeLink("../net/b.yaml", r + "/staged/sub/b");
     },
     true, ""},
    {"DanglingLinkInside", [](const std::string& r) { makeLink("nothing/here", r + "/staged/a"); },
     true, ""},
    {"LinkToDirsOwnFile",
     [](const std::string& r) {
       makeFile(r + "/dir/notes.txt");
       makeLink("notes.txt", r + "/staged/n");
     },
     true, ""},
    {"AbsoluteLink", [](const std::string& r) { makeLink("/etc/passwd", r + "/staged/a"); }, false,
     "'a' is a symlink to the absolute path '/etc/passwd'"},
    {"ClimbingLink", [](const std::string& r) { makeLink("../../x", r + "/staged/net/a"); }, false,
     "'net/a' is a symlink to '../../x', which leads out of the directory"},
    {"ClimbingThroughTheTreesLink",
     [](const std::string& r) {
       makeLink("..", r + "/staged/up");
       makeLink("up/x", r + "/staged/a");
     },
     false, "'a' is a symlink to 'up/x', which leads out"},
    {"ThroughDirsOwnLink",
     [](const std::string& r) {
       makeLink("../outside", r + "/dir/planted");
       makeLink("planted/x", r + "/staged/via");
     },
     false, "'via' is a symlink to 'planted/x', which leads out"},
    {"DirsLinkOfTheSameNameIsReplaced",
     [](const std::string& r) {
       makeLink("/etc", r + "/dir/net");
       makeFile(r + "/staged/net/b.yaml");
       makeLink("net/b.yaml", r + "/staged/b");
     },
     true, ""},
    {"IntoTheJournal", [](const std::string& r) { makeLink("j/archive", r + "/staged/a"); }, false,
     "leads into ombrel-fetch's own 'j'"},
    {"LinkLoop",
     [](const std::string& r) {
       makeLink("b", r + "/staged/a");
       makeLink("a", r + "/staged/b");
       makeLink("a/x", r + "/staged/c");
     },
     false, "more than 40 links"},
    {"Fifo",
     [](const std::string& r) {
       fs::create_directories(r + "/staged/net");
       ASSERT_EQ(::mkfifo((r + "/staged/net/fifo").c_str(), 0600), 0);
     },
     false, "'net/fifo' is a FIFO"},
    {"CharacterDevice",
     [](const std::string& r) {
       fs::create_directories(r + "/staged");
       ASSERT_EQ(::mknod((r + "/staged/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
     },
     false, "'null' is a character device"},
    {"BlockDevice",
     [](const std::string& r) {
       fs::create_directories(r + "/staged");
       ASSERT_EQ(::mknod((r + "/staged/disk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
     },
     false, "'disk' is a block device"},
    {"Socket",
     [](const std::string& r) {
       fs::create_directories(r + "/staged");
       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address = {};
       address.sun_family = AF_UNIX;
       const std::string path = r + "/staged/sock";
       ASSERT_LT(path.size(), sizeof address.sun_path);
       std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
       ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       ::close(fd);
     },
     false, "'sock' is a socket"},
    {"HardLinkToAFileOutside",
     [](const std::string& r) {
       makeFile(r + "/dir/secret");
       fs::create_directories(r + "/staged");
       fs::create_hard_link(r + "/dir/secret", r + "/staged/copy");
     },
     false, "'copy', a file with 2 links of which only 1 are in the archive's tree"},
    {"HardLinksPartlyOutsideNameTheFirstInside",
     [](const std::string& r) {
       makeFile(r + "/dir/secret");
       makeFile(r + "/staged/net/placeholder");
       fs::create_hard_link(r + "/dir/secret", r + "/staged/net/b");
       fs::create_hard_link(r + "/dir/secret", r + "/staged/net/c");
     },
     false, "'net/b', a file with 3 links of which only 2 are in the archive's tree"},
    {"HardLinksWithinTheTree",
     [](const std::string& r) {
       makeFile(r + "/staged/a");
       fs::create_hard_link(r + "/staged/a", r + "/staged/b");
     },
     true, ""},
};

class StagedTreeTest : public ::testing::TestWithParam<TreeRow> {};

TEST_P(StagedTreeTest, AcceptsOnlyWhatStaysInsideAndIsPlain) {
  const TreeRow& row = GetParam();
  const ScratchDir scratch;
  fs::create_directories(scratch / "staged");
  fs::create_directories(scratch / "dir");
  row.make(scratch.path());
  const int staging = ::open((scratch / "staged").c_str(), O_RDONLY | O_DIRECTORY);
  const int dir = ::open((scratch / "dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(staging, 0);
  ASSERT_GE(dir, 0);
  ombrel_fetch::StagedTree tree;
  tree.stagingFd = staging;
  tree.dirFd = dir;
  tree.forbiddenTopNames = {"j"};
  const ombrel_fetch::TreeVerdict verdict = ombrel_fetch::judgeStagedTree(tree);
  ::close(staging);
  ::close(dir);
  EXPECT_EQ(verdict.accepted, row.accepted) << verdict.reason;
  if (!row.accepted) {
    EXPECT_NE(verdict.reason.find(row.reasonHas), std::string::npos) << verdict.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, StagedTreeTest, ::testing::ValuesIn(treeRows), RowName());

// ---- removal through descriptors ----

struct RemovalRow {
  const char* name;
  std::function<void(const std::string& top)> make;
};

const RemovalRow removalRows[] = {
    {"AFile", [](const std::string& top) { writeFile(top, {'x'}); }},
    {"ASymlinkNotItsTarget", [](const std::string& top) { fs::create_symlink("keep", top); }},
    {"ATree",
     [](const std::string& top) {
       makeFile(top + "/a/b/c.yaml");
       makeFile(top + "/a/d.yaml");
       fs::create_symlink("keep", top + "/a/link");
     }},
    // Deeper than any path the kernel takes in one piece.
    {"DeeperThanPathMax",
     [](const std::string& top) {
       fs::create_directories(top);
       int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
       const std::string name(200, 'd');
       for (int i = 0; i < 40 && fd >= 0; ++i) {
         ::mkdirat(fd, name.c_str(), 0700);
         const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
         ::close(fd);
         fd = next;
       }
       ASSERT_GE(fd, 0);
       const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
       ::close(leaf);
       ::close(fd);
     }},
    // Many subdirectories side by side, each with a file and some empty.
    {"ManySubdirectories",
     [](const std::string& top) {
       for (int i = 0; i < 300; ++i) {
         fs::create_directories(top + "/d" + std::to_string(i) + "/e");
         if (i % 2) makeFile(top + "/d" + std::to_string(i) + "/f");
       }
     }},
    {"DirectoriesWithoutWritePermission",
     [](const std::string& top) {
       makeFile(top + "/ro/inner/x");
       fs::permissions(top + "/ro/inner", fs::perms::owner_read | fs::perms::owner_exec);
       fs::permissions(top + "/ro", fs::perms::none);
     }},
};

class RemovalTest : public ::testing::TestWithParam<RemovalRow> {};

TEST_P(RemovalTest, RemovesTheEntryAndNothingElse) {
  const ScratchDir scratch;
  writeFile(scratch / "keep", {'k', 'e', 'p', 't'});
  GetParam().make(scratch / "top");
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(ombrel_fetch::removeEntryAt(dir, "top", "DIR/top"), "");
  EXPECT_EQ(ombrel_fetch::removeEntryAt(dir, "top", "DIR/top"), "");  // absent: no failure
  ::close(dir);
  struct stat st;
  EXPECT_NE(::lstat((scratch / "top").c_str(), &st), 0);
  EXPECT_EQ(readFile(scratch / "keep"), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
}

INSTANTIATE_TEST_SUITE_P(Entries, RemovalTest, ::testing::ValuesIn(removalRows), RowName());

// A directory of the tree moved elsewhere while the removal is below it: the removal stops
// there and never climbs into the directory it was moved to.
struct MovedRow {
  const char* name;
  const char* enteredAt;  // when the removal enters this directory...
  const char* moved;      // ...this one (below "top") moves to "elsewhere/moved"
  const char* stoppedAt;  // the directory the failure names
};
const MovedRow movedRows[] = {
    {"AnInnerDirectory", "DIR/top/a/b/c", "a", "DIR/top/a"},
    {"TheDirectoryItIsIn", "DIR/top/a/b", "a/b", "DIR/top/a/b"},
};

class MovedDuringRemovalTest : public ::testing::TestWithParam<MovedRow> {};

TEST_P(MovedDuringRemovalTest, StopsWithoutClimbingOut) {
  const MovedRow& row = GetParam();
  const ScratchDir scratch;
  makeFile(scratch / "top/a/b/c/deep.yaml");
  makeFile(scratch / "elsewhere/victim");
  fs::create_directories(scratch / "elsewhere/victim-dir/inner");
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  bool moved = false;
  const std::string failure =
      ombrel_fetch::removeEntryAt(dir, "top", "DIR/top", [&](const std::string& entered) {
        if (entered != row.enteredAt || moved) return;
        moved = true;
        fs::rename(scratch.path() + "/top/" + row.moved, scratch / "elsewhere/moved");
      });
  ::close(dir);
  EXPECT_TRUE(moved);
  EXPECT_EQ(failure,
            std::string("cannot remove ") + row.stoppedAt + ": it was moved during removal");
  EXPECT_TRUE(fs::exists(scratch / "elsewhere/victim"));
  EXPECT_TRUE(fs::exists(scratch / "elsewhere/victim-dir/inner"));
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedDuringRemovalTest, ::testing::ValuesIn(movedRows), RowName());

}  // namespace
}  // namespace ombrel_test
