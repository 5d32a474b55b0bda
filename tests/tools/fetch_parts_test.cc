// The parts of ombrel-fetch that are pure or local: the archive's acceptance rules (a function
// of what the reading found), the core's judgement of an unpacked tree on disk in the fetch's
// mode (top-level names replaced whole, the tool's own names reserved, an earlier fetch's names
// removed), the record of placed names, the removal of a tree through descriptors, whatever
// its names and depth, and the status a rack ends with and the JSON line of a board.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "archive/shown_text.h"
#include "core/descriptor.h"
#include "core/failure.h"
#include "core/tree_merge.h"
#include "core/tree_removal.h"
#include "tests/common/test_common.h"
#include "tools/ombrel-fetch/acceptance.h"
#include "tools/ombrel-fetch/inventory.h"
#include "tools/ombrel-fetch/outcome.h"
#include "tools/ombrel-fetch/placed_names.h"

namespace ombrel_test {
// Feeds hand-made inputs straight to the fetch's own functions, so no board, network or run of the
// program is needed. Almost every section is a table of rows and one parameterized test that
// passes each row through the same calls; a few plain tests cover what needs no table. Rows that
// need files carry a function that builds them, and the test calls it inside a fresh scratch
// directory before it opens any descriptor there. A refusal is checked by a piece of its text as
// well as by its happening, so a row cannot pass by failing for another reason.
inline namespace {

namespace fs = std::filesystem;
using ombrel::archive::Entry;
using ombrel::archive::EntryType;
using ombrel::archive::Inspection;
using ombrel_fetch::AcceptanceRules;

// ---- the acceptance rules ----

Entry entry(const std::string& name, EntryType type = EntryType::Regular) {
  // What a row does not name keeps Entry's defaults; a link's target is added by symlink() below.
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
  // Compared whole, order included: "top/a.yaml" before "other/b.yaml" must still give {"other",
  // "top"}, so the names come back sorted, not in archive order.
  std::vector<std::string> topNames;  // when accepted
  // A part of the refusal's text is enough. A refused row must not leave this empty, since an
  // empty string is found in every reason.
  const char* reasonHas;              // when refused
};

const EntryType D = EntryType::Directory;

// Inside this namespace the name hides the symlink() of <unistd.h>: the tables get an Entry, and
// nothing is made on disk.
Entry symlink(const std::string& name, const std::string& target) {
  Entry e = entry(name, EntryType::Symlink);
  e.linkTarget = target;
  return e;
}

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
     {entry("top/.yaml.tar.gz.ombrel-fetch/pending")},
     false,
     true,
     false,
     {},
     "'.yaml.tar.gz.ombrel-fetch'"},
    {"TheJournalAfterDotSlash",
     {entry("./.yaml.tar.gz.ombrel-fetch/pending")},
     false,
     true,
     false,
     {},
     "'.yaml.tar.gz.ombrel-fetch'"},
    {"TheJournalKeepingTheRoot",
     {entry("./.yaml.tar.gz.ombrel-fetch/pending")},
     true,
     true,
     false,
     {},
     "'.yaml.tar.gz.ombrel-fetch'"},
    {"TheJournalBeingMade",
     {entry("top/.yaml.tar.gz.ombrel-fetch.new/pending")},
     false,
     true,
     false,
     {},
     "'.yaml.tar.gz.ombrel-fetch.new'"},
    {"TheJournalOfEarlierVersions",
     {entry("top/yaml.tar.gz.ombrel-fetch/pending")},
     false,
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
    {"TheRecordOfPlacedNames",
     {entry("top/.yaml.tar.gz.ombrel-fetch.placed")},
     false,
     true,
     false,
     {},
     "'.yaml.tar.gz.ombrel-fetch.placed'"},
    // A record an archive planted under the old name would be read and trusted as the tool's.
    {"TheRecordOfEarlierVersions",
     {entry("top/yaml.tar.gz.ombrel-fetch.placed")},
     false,
     true,
     false,
     {},
     "'yaml.tar.gz.ombrel-fetch.placed'"},
    {"NoUntarAcceptsAnyLayout", {entry("a.yaml"), entry("b/c.yaml")}, false, false, true, {}, ""},
    {"AFlatArchiveWithAnInnerLink",
     {entry("a.yaml"), entry("sub/", D), symlink("sub/l", "../a.yaml")},
     false,
     true,
     false,
     {},
     "--keep-root"},
    // Files are counted, directories and links are not.
    {"AsManyFilesAsAllowed",
     {entry("top/", D), entry("top/d/", D), entry("top/a"), entry("top/b"), entry("top/c"),
      symlink("top/l", "a")},
     false,
     true,
     true,
     {"a", "b", "c", "d", "l"},
     ""},
    {"OneFileTooMany",
     {entry("top/", D), entry("top/a"), entry("top/b"), entry("top/c"), entry("top/e")},
     false,
     true,
     false,
     {},
     "it holds 4 files, more than --max-files 3"},
};

class AcceptanceTest : public ::testing::TestWithParam<AcceptRow> {};

TEST_P(AcceptanceTest, JudgesTheLayoutAndTheToolsNames) {
  const AcceptRow& row = GetParam();
  Inspection inspection;
  // Only the list of entries is filled in; no archive is read, so the judgement rests on names,
  // types and link targets alone.
  inspection.entries = row.entries;
  // The archive's name is not set here: the rows that expect 'yaml.tar.gz' in the reason depend on
  // the default in AcceptanceRules.
  AcceptanceRules rules;
  rules.keepRoot = row.keepRoot;
  rules.untar = row.untar;
  // The file-count rows are built around this 3: a, b and c pass beside two directories and a
  // link, a fourth file is refused. A change here must go with those rows and with the number in
  // the expected reason.
  rules.maxFiles = 3;
  const ombrel_fetch::Acceptance result = ombrel_fetch::acceptArchive(inspection, rules);
  EXPECT_EQ(result.accepted, row.accepted) << result.reason;
  if (row.accepted) {
    EXPECT_EQ(result.topNames, row.topNames);
  } else {
    // Printing the reason on failure shows which other rule refused the archive first.
    EXPECT_NE(result.reason.find(row.reasonHas), std::string::npos) << result.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, AcceptanceTest, ::testing::ValuesIn(acceptRows), RowName());

// Members the judge refuses: the refusal's cause and member, and whether keeping the top
// directory would accept the archive.
TEST(AcceptanceRefusal, CarriesTheJudgesCause) {
  using ombrel::archive::RefusalCause;
  struct Refused {
    const char* name;
    std::vector<Entry> entries;
    RefusalCause cause;
    std::string member;
    bool acceptedWithRoot;
  };
  const Refused rows[] = {
      // The strip alone makes the link climb out: --keep-root is the way.
      {"ALinkOnlyTheStripMakesLeadOut",
       {entry("top/", D), entry("top/a.yaml"), symlink("top/up", "../top/a.yaml")},
       RefusalCause::SymlinkOut,
       "top/up",
       true},
      {"ALinkOutEitherWay",
       {entry("top/", D), symlink("top/up", "../../etc")},
       RefusalCause::SymlinkOut,
       "top/up",
       false},
      {"AnAbsoluteLink",
       {entry("top/", D), symlink("top/abs", "/etc/passwd")},
       RefusalCause::SymlinkToAbsolute,
       "top/abs",
       false},
  };
  for (const Refused& row : rows) {
    Inspection inspection;
    inspection.entries = row.entries;
    const ombrel_fetch::Acceptance result =
        ombrel_fetch::acceptArchive(inspection, AcceptanceRules());
    EXPECT_FALSE(result.accepted) << row.name;
    EXPECT_TRUE(result.membersRefused) << row.name;
    EXPECT_EQ(result.refusal.cause, row.cause) << row.name;
    EXPECT_EQ(result.refusal.member, row.member) << row.name;
    EXPECT_EQ(result.acceptedWithRoot, row.acceptedWithRoot) << row.name;
  }
}

TEST(AcceptanceLimits, FollowTheCommandLine) {
  AcceptanceRules rules;
  rules.maxSize = 2048;
  rules.maxFiles = 3;
  const ombrel::archive::Limits limits = ombrel_fetch::readingLimits(rules);
  EXPECT_EQ(limits.maxUnpackedBytes, 2048u);
  // Files are counted once the archive is read; directories and links are no files.
  EXPECT_EQ(limits.maxEntries, UINT64_MAX);
  // For these rules the sum is 2048 + 24576 + 16777216 = 16803840: the unpacked limit, 8192 bytes
  // for each allowed file, and 16 MiB on top.
  EXPECT_EQ(limits.maxInflatedBytes, 2048u + 3 * 8192 + (16u << 20));
  // With both at the maximum, plain 64-bit arithmetic would wrap the sum round to 16769023, a
  // small limit where none was asked for. The result has to stay at the maximum instead.
  rules.maxSize = UINT64_MAX;
  rules.maxFiles = UINT64_MAX;
  EXPECT_EQ(ombrel_fetch::readingLimits(rules).maxInflatedBytes, UINT64_MAX);  // no overflow
  rules.untar = false;  // only fetched: nothing is unpacked, nothing is limited
  EXPECT_EQ(ombrel_fetch::readingLimits(rules).maxEntries, UINT64_MAX);
}

TEST(AcceptanceOwnNames, AreTheArchiveItsJournalItsRecordAndItsPartialCopy) {
  EXPECT_EQ(ombrel_fetch::ownNames("b.tgz"),
            (std::vector<std::string>{"b.tgz", ".b.tgz.ombrel-fetch", ".b.tgz.ombrel-fetch.new",
                                      ".b.tgz.ombrel-fetch.placed", "b.tgz.partial",
                                      "b.tgz.ombrel-fetch", "b.tgz.ombrel-fetch.placed"}));
  EXPECT_EQ(ombrel_fetch::ownNames("keep/b.tgz"), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(ombrel_fetch::ownNameAmong({"a", "b.tgz.partial"}, "b.tgz"), "b.tgz.partial");
  EXPECT_EQ(ombrel_fetch::ownNameAmong({"a", "b"}, "b.tgz"), "");
}

// ---- the unpacked tree, judged on disk in the fetch's mode ----

// A staged tree, the DIR it moves into and what the fetch removes with it, built by `make`
// (paths relative to the scratch directory: "staged/..." and "dir/...").
struct TreeRow {
  const char* name;
  // Returns nothing because some rows use ASSERT_ macros, which need a void function. A failed one
  // leaves only this function; the test that called it goes on.
  std::function<void(const std::string& root)> make;
  std::set<std::string> removed;  // names of DIR an earlier fetch placed and the archive drops
  bool accepted;
  // Part of the expected refusal; empty for accepted rows, where it is not looked at.
  const char* reasonHas;
};

void makeFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, {'x', '\n'});
}
// The target is stored as text and never checked, so dangling, climbing and looping links can all
// be made. A relative target counts from the link's own directory, not from the scratch directory.
void makeLink(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
}

// Links are judged by where they will lead once the staged names sit in DIR: a staged top-level
// name hides DIR's entry of that name with all below it, a removed name is gone, and every other
// entry of DIR still counts.
const TreeRow treeRows[] = {
    {"FilesAndDirectories",
     [](const std::string& r) {
       makeFile(r + "/staged/a.yaml");
       makeFile(r + "/staged/net/b.yaml");
     },
     {},
     true,
     ""},
    {"LinkInsideTheTree",
     [](const std::string& r) {
       makeFile(r + "/staged/net/b.yaml");
       // From "sub", ".." is the top of the tree, so this climbs one level and stays inside.
       makeLink("../net/b.yaml", r + "/staged/sub/b");
     },
     {},
     true,
     ""},
    {"DanglingLinkInside",
     [](const std::string& r) { makeLink("nothing/here", r + "/staged/a"); },
     {},
     true,
     ""},
    {"LinkToDirsOwnFile",
     [](const std::string& r) {
       makeFile(r + "/dir/notes.txt");
       // The target is not in the staged tree; it is a file DIR already holds and keeps.
       makeLink("notes.txt", r + "/staged/n");
     },
     {},
     true,
     ""},
    {"AbsoluteLink",
     [](const std::string& r) { makeLink("/etc/passwd", r + "/staged/a"); },
     {},
     false,
     "'a' is a symlink to the absolute path '/etc/passwd'"},
    {"ClimbingLink",
     [](const std::string& r) { makeLink("../../x", r + "/staged/net/a"); },
     {},
     false,
     "'net/a' is a symlink to '../../x', which leads out of the directory"},
    {"ClimbingThroughTheTreesLink",
     [](const std::string& r) {
       makeLink("..", r + "/staged/up");
       // "up/x" has no ".." of its own; it leads out only because "up" does. Both links are at
       // fault, so the expected text names neither.
       makeLink("up/x", r + "/staged/a");
     },
     {},
     false,
     "leads out of the directory"},
    {"ThroughDirsOwnLink",
     [](const std::string& r) {
       makeLink("../outside", r + "/dir/planted");
       makeLink("planted/x", r + "/staged/via");
     },
     {},
     false,
     "'via' is a symlink to 'planted/x', which leads out"},
    // A name an earlier fetch placed and this one removes is no way out any more.
    {"ThroughALinkTheFetchRemoves",
     [](const std::string& r) {
       makeLink("../outside", r + "/dir/planted");
       makeLink("planted/x", r + "/staged/via");
     },
     {"planted"},
     true,
     ""},
    // The archive's directory takes the place of DIR's whole: DIR's link inside it is gone.
    {"ThroughALinkInADirectoryTheArchiveReplaces",
     [](const std::string& r) {
       makeLink("../..", r + "/dir/net/up");
       makeFile(r + "/staged/net/b.yaml");
       // Through DIR's old "net/up" this would end above DIR. The staged "net" has no "up", so
       // after the move the link merely dangles inside.
       makeLink("net/up/x", r + "/staged/b");
     },
     {},
     true,
     ""},
    {"DirsLinkOfTheSameNameIsReplaced",
     [](const std::string& r) {
       makeLink("/etc", r + "/dir/net");
       makeFile(r + "/staged/net/b.yaml");
       // Followed through DIR's present "net" this would be a path in /etc; it must be read
       // through the staged directory instead.
       makeLink("net/b.yaml", r + "/staged/b");
     },
     {},
     true,
     ""},
    // A file of the archive takes the place of a directory of DIR that holds files.
    {"AFileReplacesADirectoryThatHoldsFiles",
     [](const std::string& r) {
       makeFile(r + "/dir/net/old.yaml");
       makeFile(r + "/staged/net");
     },
     {},
     true,
     ""},
    {"IntoTheToolsOwnName",
     [](const std::string& r) { makeLink("j/archive", r + "/staged/a"); },
     {},
     false,
     "'a' is a symlink to 'j/archive', which leads into 'j', a name kept for "
     "ombrel-fetch's own files"},
    {"TheToolsOwnName",
     [](const std::string& r) { makeFile(r + "/staged/j"); },
     {},
     false,
     "'j' has a name kept for ombrel-fetch's own files"},
    {"LinkLoop",
     [](const std::string& r) {
       makeLink("b", r + "/staged/a");
       makeLink("a", r + "/staged/b");
       // All three links fail, yet the row expects 'a' to be the one reported, so the order of
       // judgement matters here.
       makeLink("a/x", r + "/staged/c");
     },
     {},
     false,
     "'a' is a symlink to 'b', which leads round in a loop"},
    {"Fifo",
     [](const std::string& r) {
       fs::create_directories(r + "/staged/net");
       ASSERT_EQ(::mkfifo((r + "/staged/net/fifo").c_str(), 0600), 0);
     },
     {},
     false,
     "'net/fifo' is a FIFO"},
    {"CharacterDevice",
     [](const std::string& r) {
       fs::create_directories(r + "/staged");
       // Making a device node takes root's privilege (CAP_MKNOD); without it this assertion fails
       // the row.
       ASSERT_EQ(::mknod((r + "/staged/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
     },
     {},
     false,
     "'null' is a character device"},
    {"Socket",
     [](const std::string& r) {
       fs::create_directories(r + "/staged");
       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address = {};
       address.sun_family = AF_UNIX;
       const std::string path = r + "/staged/sock";
       // The path must fit with its closing zero byte, hence "less than". A long temporary
       // directory would trip this before the tree is ever judged.
       ASSERT_LT(path.size(), sizeof address.sun_path);
       std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
       // It is bind that makes the entry on disk, and closing the descriptor does not remove it,
       // so the staged tree keeps a socket.
       ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       ::close(fd);
     },
     {},
     false,
     "'sock' is a socket"},
    {"HardLinkToAFileOutside",
     [](const std::string& r) {
       makeFile(r + "/dir/secret");
       fs::create_directories(r + "/staged");
       // The file now has a link count of 2 with one of the names outside the staged tree: writing
       // to the "copy" would change DIR's "secret".
       fs::create_hard_link(r + "/dir/secret", r + "/staged/copy");
     },
     {},
     false,
     "'copy' is a file with 2 links, of which the unpacked tree holds only 1"},
    {"HardLinksWithinTheTree",
     [](const std::string& r) {
       makeFile(r + "/staged/a");
       // Also a link count of 2, but both names are found in the tree, so the count is accounted
       // for.
       fs::create_hard_link(r + "/staged/a", r + "/staged/b");
     },
     {},
     true,
     ""},
};

class StagedTreeTest : public ::testing::TestWithParam<TreeRow> {};

TEST_P(StagedTreeTest, AcceptsOnlyWhatStaysInsideAndIsPlain) {
  const TreeRow& row = GetParam();
  const ScratchDir scratch;
  for (const char* d : {"staged", "displaced", "dir", "outside"})
    fs::create_directories(scratch / d);
  row.make(scratch.path());
  ombrel::core::Descriptor staged(::open((scratch / "staged").c_str(), O_RDONLY | O_DIRECTORY));
  ombrel::core::Descriptor displaced(
      ::open((scratch / "displaced").c_str(), O_RDONLY | O_DIRECTORY));
  ombrel::core::Descriptor dir(::open((scratch / "dir").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(staged.valid() && displaced.valid() && dir.valid());
  ombrel::core::MergeRequest request;
  for (const fs::directory_entry& e : fs::directory_iterator(scratch / "staged"))
    request.replacedWhole.insert(e.path().filename().string());
  request.treeFd = staged.get();
  request.displacedFd = displaced.get();
  request.dirFd = dir.get();
  request.reservedNames = {"j"};
  request.reservedNamesRole = "ombrel-fetch's own files";
  for (const std::string& name : row.removed) request.removedNames[name] = {0, 0};
  std::string refusal;
  std::vector<std::string> topNames;
  try {
    ombrel::core::MergePlan plan = ombrel::core::planMerge(request);
    topNames = plan.topNames();
    // The same executor as untar()'s places the names whole and takes the removed ones out.
    ombrel::core::applyMerge(plan);
    const fs::path dir = scratch / "dir";
    for (const std::string& name : topNames)
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
    for (const std::string& name : row.removed) {
      if (std::find(topNames.begin(), topNames.end(), name) == topNames.end()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
      }
    }
  } catch (const ombrel::core::CoreError& e) {
    EXPECT_EQ(e.failure().kind, ombrel::core::FailureKind::TreeRefused) << e.what();
    refusal = e.what();
  }
  EXPECT_EQ(refusal.empty(), row.accepted) << refusal;
  if (!row.accepted) {
    EXPECT_NE(refusal.find(row.reasonHas), std::string::npos) << refusal;
  } else {
    EXPECT_EQ(topNames,
              std::vector<std::string>(request.replacedWhole.begin(), request.replacedWhole.end()));
  }
  EXPECT_TRUE(fs::is_empty(scratch / "outside"));
}

INSTANTIATE_TEST_SUITE_P(Trees, StagedTreeTest, ::testing::ValuesIn(treeRows), RowName());

// ---- the record of placed names ----

TEST(PlacedNames, ReadBackAsTheyWereWritten) {
  // A file name may hold any byte but '/' and zero, so neither a space nor a line end can mark
  // where a name stops in the record.
  const std::vector<ombrel_fetch::PlacedName> names = {
      {"board.yaml", 2049, 131}, {"a name with spaces\nand a line end", 2049, 17}};
  std::vector<ombrel_fetch::PlacedName> back;
  ASSERT_TRUE(ombrel_fetch::parsePlacedNames(ombrel_fetch::formatPlacedNames(names), &back));
  // Must stop the test on a mismatch: the loop below indexes both lists.
  ASSERT_EQ(back.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(back[i].name, names[i].name);
    EXPECT_EQ(back[i].device, names[i].device);
    EXPECT_EQ(back[i].inode, names[i].inode);
  }
}

// A record lying beside NAME: only one the tool could have written is trusted.
struct RecordRow {
  const char* name;
  std::function<void(const std::string& dir)> make;
  size_t names;            // the names read, when trusted
  // A part of the reason is enough; an empty string means that no distrust may be reported at all.
  const char* distrusted;  // why not, or ""
};

const std::string recordName = ".yaml.tar.gz.ombrel-fetch.placed";
// The mode is set by a separate chmod because the umask limits the mode of a newly created file;
// 0666 would otherwise seldom come out as 0666.
void putRecord(const std::string& dir, const std::string& bytes, mode_t mode = 0600) {
  writeFile(dir + "/" + recordName, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ::chmod((dir + "/" + recordName).c_str(), mode);
}
// The device and inode numbers are invented and no such entries exist in DIR: reading a record
// does not compare it with the disk.
const std::string twoNames =
    ombrel_fetch::formatPlacedNames({{"board.yaml", 1, 2}, {"network", 1, 3}});

// "Absent" differs from the distrusted rows: both give no names, but a missing record is the
// normal state before a first fetch and gives no reason.
const RecordRow recordRows[] = {
    {"Absent", [](const std::string&) {}, 0, ""},
    {"TheToolsOwn", [](const std::string& d) { putRecord(d, twoNames); }, 2, ""},
    {"OpenToOthers", [](const std::string& d) { putRecord(d, twoNames, 0666); }, 0,
     "others may write it"},
    {"ASymlink",
     [](const std::string& d) {
       // The record itself lies one level up with valid contents and mode 0600, so the link is the
       // only thing left to object to.
       putRecord(d + "/..", twoNames);
       fs::create_symlink("../" + recordName, d + "/" + recordName);
     },
     0, "it is a symlink"},
    {"ADirectory", [](const std::string& d) { fs::create_directories(d + "/" + recordName); }, 0,
     "it is no regular file"},
    {"AnotherUsersFile",
     [](const std::string& d) {
       // Contents and mode are those of a trusted record; only the owner changes, and the group is
       // left alone by the -1.
       putRecord(d, twoNames);
       ::chown((d + "/" + recordName).c_str(), ::geteuid() == 0 ? 65534 : ::geteuid() + 1, -1);
     },
     0, "it belongs to another user"},
    {"NotInTheFormat", [](const std::string& d) { putRecord(d, "board.yaml\nnetwork\n"); }, 0,
     "not in the format"},
    {"ANameWithASlash",
     [](const std::string& d) {
       // formatPlacedNames writes the name as given, so it is the reading that must refuse it: a
       // later fetch removes recorded names, and this one lies outside DIR.
       putRecord(d, ombrel_fetch::formatPlacedNames({{"../outside", 1, 2}}));
     },
     0, "not in the format"},
};

class PlacedRecordTest : public ::testing::TestWithParam<RecordRow> {};

TEST_P(PlacedRecordTest, IsTrustedOnlyAsTheToolWritesIt) {
  const RecordRow& row = GetParam();
  // Has to come before the row's function runs, since its chown would fail for an ordinary user
  // and leave a record that is rightly trusted.
  if (std::string(row.name) == "AnotherUsersFile" && ::geteuid() != 0)
    GTEST_SKIP() << "only root gives a file to another user";
  const ScratchDir scratch;
  fs::create_directories(scratch / "dir");
  row.make(scratch / "dir");
  ombrel::core::Descriptor dir(::open((scratch / "dir").c_str(), O_RDONLY | O_DIRECTORY));
  const ombrel_fetch::PlacedRecord record = ombrel_fetch::readPlacedRecord(dir.get(), recordName);
  // A distrusted record must yield no names at all, so that nothing is removed on its word.
  EXPECT_EQ(record.names.size(), row.names);
  if (*row.distrusted) {
    EXPECT_NE(record.distrusted.find(row.distrusted), std::string::npos) << record.distrusted;
  } else {
    EXPECT_EQ(record.distrusted, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Records, PlacedRecordTest, ::testing::ValuesIn(recordRows), RowName());

// ---- removal through descriptors ----

struct RemovalRow {
  const char* name;
  // Makes the entry "top" that is to be removed; the file "keep" already lies beside it.
  std::function<void(const std::string& top)> make;
};

const RemovalRow removalRows[] = {
    {"AFile", [](const std::string& top) { writeFile(top, {'x'}); }},
    {"ASymlinkNotItsTarget", [](const std::string& top) { fs::create_symlink("keep", top); }},
    {"ATree",
     [](const std::string& top) {
       makeFile(top + "/a/b/c.yaml");
       makeFile(top + "/a/d.yaml");
       // Counted from "top/a" this target does not exist, so the row also covers a dangling link
       // inside a tree.
       fs::create_symlink("keep", top + "/a/link");
     }},
    // Deeper than any path the kernel takes in one piece.
    {"DeeperThanPathMax",
     [](const std::string& top) {
       fs::create_directories(top);
       int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
       const std::string name(200, 'd');
       // 40 levels of 201 bytes, slash included, make a path of 8040 bytes, beyond Linux's
       // PATH_MAX of 4096, while each name stays below the limit of 255. Only steps relative to an
       // open directory can build it, or take it down again.
       for (int i = 0; i < 40 && fd >= 0; ++i) {
         ::mkdirat(fd, name.c_str(), 0700);
         const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
         ::close(fd);
         // One directory is open at a time; a failed step leaves -1 here, which ends the loop and
         // is caught by the assertion after it.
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
       // The inner directory comes first: once "ro" has no permissions, an ordinary user can no
       // longer reach it. To empty them, the removal must give itself access again; root is not
       // held back by these bits.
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
  // The result is the failure's text, empty on success. "DIR/top" serves only to name the entry in
  // messages; the entry itself is found by "top" below the descriptor.
  EXPECT_EQ(ombrel::core::removeEntryAt(dir, "top", "DIR/top"), "");
  EXPECT_EQ(ombrel::core::removeEntryAt(dir, "top", "DIR/top"), "");  // absent: no failure
  ::close(dir);
  struct stat st;
  // lstat looks at the entry itself, so even a leftover link without a target would be noticed.
  EXPECT_NE(::lstat((scratch / "top").c_str(), &st), 0);
  // The symlink row points at this file: following the link instead of unlinking it would show
  // here.
  EXPECT_EQ(readFile(scratch / "keep"), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
}

INSTANTIATE_TEST_SUITE_P(Entries, RemovalTest, ::testing::ValuesIn(removalRows), RowName());

// A directory of the tree moved elsewhere while the removal is below it: the removal stops
// there and never climbs into the directory it was moved to.
struct MovedRow {
  const char* name;
  // Written as the removal names directories in its messages, starting with "DIR/top", not as a
  // path on disk.
  const char* enteredAt;  // when the removal enters this directory...
  const char* moved;      // ...this one (below "top") moves to "elsewhere/moved"
  const char* stoppedAt;  // the directory the failure names
};
// In the first row the removal is in "c" when "a" moves. "c" and "b" still lie in their own
// parents, so the change shows only at "a", and that is the name reported. In the second row the
// directory just entered is itself the one moved.
const MovedRow movedRows[] = {
    {"AnInnerDirectory", "DIR/top/a/b/c", "a", "DIR/top/a"},
    {"TheDirectoryItIsIn", "DIR/top/a/b", "a/b", "DIR/top/a/b"},
};

class MovedDuringRemovalTest : public ::testing::TestWithParam<MovedRow> {};

TEST_P(MovedDuringRemovalTest, StopsWithoutClimbingOut) {
  const MovedRow& row = GetParam();
  const ScratchDir scratch;
  makeFile(scratch / "top/a/b/c/deep.yaml");
  // The moved directory lands beside these entries. A removal that climbed by ".." would arrive in
  // "elsewhere" and could go on deleting there.
  makeFile(scratch / "elsewhere/victim");
  fs::create_directories(scratch / "elsewhere/victim-dir/inner");
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  bool moved = false;
  // The last argument is called with the name of each directory the removal enters, which lets the
  // test move a directory at an exact point without a second thread or any timing.
  const std::string failure =
      ombrel::core::removeEntryAt(dir, "top", "DIR/top", [&](const std::string& entered) {
        // The flag limits this to one move: a second rename would throw, as its source is gone.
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

// ---- what a rack ends with ----

struct RackStatusRow {
  const char* name;
  std::vector<int> statuses;  // the boards'
  int status;                 // the rack's
};

// The order of precedence is not numeric: {3, 0, 1, 3} gives 1 although 3 is larger and comes
// first, while {1, 3, 4, 0, 1} gives 4. Zero is left only when every board ended with it.
const RackStatusRow rackStatusRows[] = {
    {"AllFetched", {0, 0, 0}, 0},
    {"NoArchive", {0, 3, 0}, 3},
    {"RetryBeforeReprogramming", {3, 0, 1, 3}, 1},
    {"ThisHostBeforeAll", {1, 3, 4, 0, 1}, 4},
    {"ThisHostAlone", {4}, 4},
};

class RackStatusTest : public ::testing::TestWithParam<RackStatusRow> {};

// The one status to act on first: the host (4), then a board to retry (1), then one to
// reprogram (3).
TEST_P(RackStatusTest, IsTheOneToActOnFirst) {
  EXPECT_EQ(ombrel_fetch::rackStatus(GetParam().statuses), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Racks, RackStatusTest, ::testing::ValuesIn(rackStatusRows), RowName());

// A member's name of no UTF-8 in a failure's message still gives one line of valid JSON, the
// rest of the message as it was; what is not known is null; the members come in their order.
TEST(JsonLine, IsOneValidObjectWhateverTheMessageHolds) {
  ombrel_fetch::Outcome outcome;
  outcome.status = 3;
  outcome.message = "refused: member top/b\xff\xfe.yaml \"quoted\"\nand a new line";
  outcome.startKnown = true;
  outcome.start = 0x100000;
  const std::string line = ombrel_fetch::jsonLine({"bench-1", "10.0.3.7", "rack/bench-1"}, outcome);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(parsed.at("message"),
            "refused: member top/b\xEF\xBF\xBD\xEF\xBF\xBD.yaml \"quoted\"\nand a new line");
  EXPECT_EQ(parsed.at("start"), 0x100000);
  EXPECT_TRUE(parsed.at("end").is_null());
  EXPECT_TRUE(parsed.at("sha256").is_null());
  // A failure changed nothing in DIR: what was placed and removed is not known.
  EXPECT_TRUE(parsed.at("placed").is_null());
  EXPECT_TRUE(parsed.at("removed").is_null());
  std::vector<std::string> members;
  for (const auto& member : parsed.items()) members.push_back(member.key());
  // In the order the manual page gives them.
  EXPECT_EQ(members,
            (std::vector<std::string>{"board", "address", "dir", "exit", "message", "bytes",
                                      "start", "end", "sha256", "placed", "removed", "seconds"}));
}

// A board's name and address of an inventory are shown escaped on its summary line, and the
// columns keep their width; a message that still holds a raw control character loses it there.
TEST(SummaryLine, ShowsNamesEscaped) {
  ombrel_fetch::Outcome outcome;
  outcome.status = 3;
  outcome.message = "refused \x1b[2J";
  const std::string shown = "$'a\\xc2\\x85'";
  const std::string line =
      ombrel_fetch::summaryLine({"a\xc2\x85", "h\x1b", "rack/a"}, outcome, shown.size());
  // The address column is 15 wide, the widest dotted address.
  EXPECT_EQ(line, shown + "  $'h\\e'" + std::string(9, ' ') + "  3  refused \\x1b[2J");
}

// What a line of an inventory gives is never printed raw in its error.
TEST(InventoryErrors, HoldNoRawControlCharacter) {
  for (const std::string& text :
       {std::string("a/\x1b]0;x\x07 10.0.0.1\n"), std::string("one\x1b[2J\n"),
        std::string("b 10.0.0.1 \xc2\x9b\n")}) {
    try {
      ombrel_fetch::parseInventory(text, "rack.txt");
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_EQ(ombrel::text::withoutControls(what), what) << what;
      EXPECT_EQ(what.find("rack.txt:1: "), 0u) << what;
    }
  }
}

}  // namespace
}  // namespace ombrel_test
