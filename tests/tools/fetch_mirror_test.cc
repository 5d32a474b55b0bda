// DIR mirrors the board: a fetch records the names it placed, and a later one removes, in its
// own transaction, every name it placed that the new archive no longer holds; a rollback puts
// them back, and an entry of DIR the tool did not place is never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;

// One fetch of a row: the archive's tree (paths below its top directory "top"), what happens
// in DIR before it ("" or why this host cannot do it), its options and the status it ends with.
struct FetchStep {
  std::map<std::string, std::string> tree;
  std::function<std::string(const std::string& dir)> before;
  std::vector<std::string> options;
  int status;
};

struct MirrorRow {
  const char* name;
  int uid;  // who fetches
  std::vector<FetchStep> steps;
  // DIR at the end beside the tool's own files: a file's contents, "<dir>" for a directory.
  std::map<std::string, std::string> expected;
};

// A file saved under `path` as an editor saves it: a new file renamed over the old one.
void saveAnew(const std::string& path, const std::string& text) {
  writeTextFile(path + ".new", text);
  fs::rename(path + ".new", path);
}

const MirrorRow mirrorRows[] = {
    {"ANameDropped",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 2\n"}}, nullptr, {}, 0}},
     {{"a.yaml", "a: 2\n"}}},
    {"ADirectoryDropped",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"net/udp.yaml", "udp: 1\n"}, {"net/deep/x", "x\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 1\n"}}, nullptr, {}, 0}},
     {{"a.yaml", "a: 1\n"}}},
    {"ANameThatBecameADirectory",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"net", "a file\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 1\n"}, {"net/udp.yaml", "udp: 1\n"}}, nullptr, {}, 0}},
     {{"a.yaml", "a: 1\n"}, {"net", "<dir>"}, {"net/udp.yaml", "udp: 1\n"}}},
    {"TheUsersOwnFileBesideThePlacedOnes",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 1\n"}},
       [](const std::string& dir) {
         writeTextFile(dir + "/notes.txt", "the user's own\n");
         return std::string();
       },
       {},
       0}},
     {{"a.yaml", "a: 1\n"}, {"notes.txt", "the user's own\n"}}},
    // The user saved a placed file anew: it is the user's now, and stays.
    {"APlacedNameTheUserSavedAnew",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 1\n"}},
       [](const std::string& dir) {
         saveAnew(dir + "/b.yaml", "b: mine\n");
         return std::string();
       },
       {},
       0}},
     {{"a.yaml", "a: 1\n"}, {"b.yaml", "b: mine\n"}}},
    {"ThreeFetches",
     0,
     {{{{"a", "1\n"}, {"b", "1\n"}, {"c", "1\n"}}, nullptr, {}, 0},
      {{{"a", "2\n"}, {"b", "2\n"}}, nullptr, {}, 0},
      {{{"a", "3\n"}}, nullptr, {}, 0}},
     {{"a", "3\n"}}},
    // A record under the name earlier versions gave it is read, and renamed to the hidden name.
    {"ARecordUnderTheOldName",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 2\n"}},
       [](const std::string& dir) {
         fs::rename(dir + "/.yaml.tar.gz.ombrel-fetch.placed",
                    dir + "/yaml.tar.gz.ombrel-fetch.placed");
         return std::string();
       },
       {},
       0}},
     {{"a.yaml", "a: 2\n"}}},
    // With the top directory kept the archive places "top"; what the stripped fetch placed goes.
    {"KeepRootAfterAStrippedFetch",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 2\n"}}, nullptr, {"--keep-root"}, 0}},
     {{"top", "<dir>"}, {"top/a.yaml", "a: 2\n"}}},
    // Only fetched, nothing unpacked: the tree and its record stay as they are.
    {"NoUntarLeavesTheTree",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 2\n"}}, nullptr, {"--no-untar"}, 0}},
     {{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}}},
    // The commit of the second fetch fails after its tree is in place and "b.yaml" and "net" are
    // set aside: the rollback puts every placed name back, and the record with them, so that the
    // third fetch removes them.
    {"ARollbackPutsThePlacedNamesBack",
     0,
     {{{{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}, {"net/udp.yaml", "udp: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 2\n"}},
       [](const std::string& dir) {
         return setImmutable(dir + "/yaml.tar.gz", true)
                    ? ""
                    : "this file system keeps no immutable flag";
       },
       {},
       4},
      {{{"a.yaml", "a: 3\n"}},
       [](const std::string& dir) {
         setImmutable(dir + "/yaml.tar.gz", false);
         return std::string();
       },
       {},
       0}},
     {{"a.yaml", "a: 3\n"}}},
    // The unprivileged user cannot move a directory it may not write to another parent: the
    // removal fails, and DIR is as it was.
    {"ARemovalThatCannotBeDoneAsAnotherUser",
     65534,
     {{{{"a.yaml", "a: 1\n"}, {"net/udp.yaml", "udp: 1\n"}}, nullptr, {}, 0},
      {{{"a.yaml", "a: 2\n"}},
       [](const std::string& dir) {
         fs::permissions(dir + "/net", fs::perms::owner_read | fs::perms::owner_exec);
         return std::string();
       },
       {},
       4},
      {{{"a.yaml", "a: 3\n"}},
       [](const std::string& dir) {
         fs::permissions(dir + "/net", fs::perms::owner_all);
         return std::string();
       },
       {},
       0}},
     {{"a.yaml", "a: 3\n"}}},
};

class MirrorTest : public LibraryTest, public ::testing::WithParamInterface<MirrorRow> {};

TEST_P(MirrorTest, RemovesWhatItPlacedAndTheArchiveNoLongerHolds) {
  const MirrorRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the immutable flag and the other user";
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  if (row.uid != 0) {
    ::chown(scratch_.path().c_str(), row.uid, row.uid);
    ::chown(dir.c_str(), row.uid, row.uid);
  }
  for (size_t i = 0; i < row.steps.size(); ++i) {
    const FetchStep& step = row.steps[i];
    SCOPED_TRACE("fetch " + std::to_string(i + 1));
    std::map<std::string, std::string> tree;
    for (const auto& entry : step.tree) tree["top/" + entry.first] = entry.second;
    const std::vector<uint8_t> archive = tarGzOf(scratch_ / ("work" + std::to_string(i)), tree);
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(),
               freshBoardIp());
    const std::string cannot = step.before ? step.before(dir) : "";
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    const Snapshot before = snapshotOf(dir, SnapshotDetail::CONTENTS);
    std::string err;

    const ProcessResult result =
        fetchAs(row.uid, step.options, dir, ip_, scratch_ / "fetch.err", err);

    EXPECT_EQ(result.exitStatus(), step.status) << describeStatus(result) << "\n" << err;
    if (step.status != 0) {
      const Snapshot after = snapshotOf(dir, SnapshotDetail::CONTENTS);
      EXPECT_EQ(after, before) << differenceText(before, after);
    }
  }
  EXPECT_EQ(treeOf(dir, FETCH_OWN_FILES), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Fetches, MirrorTest, ::testing::ValuesIn(mirrorRows), RowName());

}  // namespace
}  // namespace ombrel_test
