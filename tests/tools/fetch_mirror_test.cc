// DIR mirrors the board: a fetch records the names it placed, and a later one removes, in its
// own transaction, every name it placed that the new archive no longer holds; a rollback puts
// them back, and an entry of DIR the tool did not place is never touched. --dry-run says what a
// fetch would place, replace and remove, leaves DIR exactly as it was, and says what the fetch
// then does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "tests/tools/tool_support.h"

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

// --- --dry-run ---------------------------------------------------------------------------------

// A dry run after an earlier fetch of `earlier` (none when empty): the archive it reads
// (`damaged`: one byte of its deflate data changed), its options, its status and the lines it
// prints of what would change, each "VERB NAME" (NAME below DIR).
struct DryRunRow {
  const char* name;
  std::map<std::string, std::string> earlier;
  std::map<std::string, std::string> tree;
  bool damaged;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> changes;
};

const DryRunRow dryRunRows[] = {
    {"IntoAnEmptyDir",
     {},
     {{"a.yaml", "a: 1\n"}, {"net/udp.yaml", "udp: 1\n"}},
     false,
     {},
     0,
     {"place yaml.tar.gz", "place a.yaml", "place net"}},
    {"ReplacesPlacesAndRemoves",
     {{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}, {"net/udp.yaml", "udp: 1\n"}},
     {{"a.yaml", "a: 2\n"}, {"c.yaml", "c: 1\n"}, {"net/udp.yaml", "udp: 2\n"}},
     false,
     {},
     0,
     {"replace yaml.tar.gz", "replace a.yaml", "place c.yaml", "replace net", "remove b.yaml"}},
    {"KeepRoot",
     {{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}},
     {{"a.yaml", "a: 2\n"}},
     false,
     {"--keep-root"},
     0,
     {"replace yaml.tar.gz", "place top", "remove a.yaml", "remove b.yaml"}},
    // Only the archive: nothing is unpacked, and nothing removed.
    {"NoUntar",
     {{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}},
     {{"a.yaml", "a: 2\n"}},
     false,
     {"--no-untar"},
     0,
     {"replace yaml.tar.gz"}},
    {"ADamagedArchive",
     {{"a.yaml", "a: 1\n"}},
     {{"a.yaml", "a: 2\n"}, {"bulk", noiseBytes(4000, 7)}},
     true,
     {},
     3,
     {}},
};

// The top-level names below `dir` that differ between two snapshots of it, each "VERB NAME" as
// a dry run words it; the tool's own files but the archive are left out.
std::set<std::string> changedNames(const Snapshot& before, const Snapshot& after) {
  const auto top = [](const std::string& path) { return path.substr(0, path.find('/')); };
  std::set<std::string> tops;
  for (const auto& b : before) {
    const auto a = after.find(b.first);
    if (a == after.end() || a->second != b.second) tops.insert(top(b.first));
  }
  for (const auto& a : after)
    if (!before.count(a.first)) tops.insert(top(a.first));
  std::set<std::string> changes;
  for (const std::string& name : tops) {
    if (name != "yaml.tar.gz" &&
        std::find(FETCH_OWN_FILES.begin(), FETCH_OWN_FILES.end(), name) != FETCH_OWN_FILES.end())
      continue;
    const bool was = before.count(name) > 0, is = after.count(name) > 0;
    changes.insert((was && is ? "replace " : was ? "remove " : "place ") + name);
  }
  return changes;
}

// A dry run's lines of what would change ("Would VERB DIR/NAME ..."), each "VERB NAME".
std::vector<std::string> dryRunChanges(const std::string& out, const std::string& dir) {
  std::vector<std::string> changes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Would ", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    std::string verb, path;
    words >> verb >> path;
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << line;
    changes.push_back(verb + " " + path.substr(std::min(path.size(), dir.size() + 1)));
  }
  return changes;
}

class DryRunTest : public LibraryTest, public ::testing::WithParamInterface<DryRunRow> {
 protected:
  // Serves `tree` below a top directory "top".
  void serve(const std::map<std::string, std::string>& tree, bool damaged,
             const std::string& work) {
    std::map<std::string, std::string> topped;
    for (const auto& entry : tree) topped["top/" + entry.first] = entry.second;
    std::vector<uint8_t> archive = tarGzOf(scratch_ / work, topped);
    if (damaged) archive[archive.size() / 2] ^= 0x55;
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(),
               freshBoardIp());
  }

  ProcessResult fetch(const std::vector<std::string>& options, const std::string& dir) {
    ProcessOptions setup;
    setup.outFile = scratch_ / "fetch.out";
    setup.errFile = scratch_ / "fetch.err";
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--dir", dir, ip_});
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
    out_ = readText(scratch_ / "fetch.out");
    err_ = readText(scratch_ / "fetch.err");
    return result;
  }

  std::string out_, err_;
};

// The dry run ends with the fetch's status, prints what would change and leaves DIR as it was,
// every file's bytes, mode and time; the fetch then changes exactly what it said.
TEST_P(DryRunTest, SaysWhatTheFetchThenChanges) {
  const DryRunRow& row = GetParam();
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  if (!row.earlier.empty()) {
    serve(row.earlier, false, "earlier");
    ASSERT_EQ(fetch({}, dir).exitStatus(), 0) << err_;
  }
  serve(row.tree, row.damaged, "now");
  const Snapshot before = snapshotOf(dir, SnapshotDetail::CONTENTS);
  std::vector<std::string> options = row.options;
  options.push_back("--dry-run");

  const ProcessResult dry = fetch(options, dir);

  EXPECT_EQ(dry.exitStatus(), row.status) << describeStatus(dry) << "\n" << err_;
  const Snapshot after = snapshotOf(dir, SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
  const std::vector<std::string> said = dryRunChanges(out_, dir);
  EXPECT_EQ(said, row.changes) << out_;
  if (row.status != 0) return;
  EXPECT_EQ(out_.substr(out_.rfind('\n', out_.size() - 2) + 1),
            "Dry run: " + dir + " is as it was\n");

  ASSERT_EQ(fetch(row.options, dir).exitStatus(), 0) << err_;
  EXPECT_EQ(changedNames(before, snapshotOf(dir, SnapshotDetail::CONTENTS)),
            std::set<std::string>(said.begin(), said.end()));
}

INSTANTIATE_TEST_SUITE_P(Fetches, DryRunTest, ::testing::ValuesIn(dryRunRows), RowName());

// What a fetch killed outright left is not put back by a dry run, which would change DIR: it
// fails (status 4) and says so; the next fetch puts it back.
TEST_F(DryRunTest, LeavesWhatAnInterruptedFetchLeftAlone) {
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  serve({{"a.yaml", "a: 1\n"}}, false, "one");
  ASSERT_EQ(fetch({}, dir).exitStatus(), 0) << err_;
  serve({{"a.yaml", "a: 2\n"}, {"b.yaml", "b: 1\n"}}, false, "two");
  ProcessOptions slowTar;
  slowTar.environment.push_back(pathStartingWith(slowTarDir(scratch_ / "slow")));
  const pid_t killed = startFetch({"--dir", dir, ip_}, slowTar);
  const pid_t tar = slowTarPid(killed, std::chrono::seconds(30));
  ASSERT_GT(tar, 0);
  ::kill(killed, SIGKILL);
  waitProcess(killed, std::chrono::seconds(10));
  // The guard that started tar ends it when the tool dies.
  for (int i = 0; i < 1000 && ::kill(tar, 0) == 0; ++i) ::usleep(10000);
  const Snapshot before = snapshotOf(dir, SnapshotDetail::CONTENTS);

  const ProcessResult dry = fetch({"--dry-run"}, dir);

  EXPECT_EQ(dry.exitStatus(), 4) << describeStatus(dry) << "\n" << err_;
  EXPECT_EQ(err_, "ombrel-fetch: " + ip_ + ": " + dir +
                      " holds the journal of an interrupted fetch, which a fetch without "
                      "--dry-run puts back first; nothing was changed\n");
  const Snapshot after = snapshotOf(dir, SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
  ASSERT_EQ(fetch({}, dir).exitStatus(), 0) << err_;
  EXPECT_EQ(err_.rfind("ombrel-fetch: " + ip_ + ": put back ", 0), 0u) << err_;
  EXPECT_EQ(treeOf(dir, FETCH_OWN_FILES),
            (std::map<std::string, std::string>{{"a.yaml", "a: 2\n"}, {"b.yaml", "b: 1\n"}}));
}

// The report of a fetch names what it removed.
TEST_F(DryRunTest, TheReportNamesWhatAFetchRemoved) {
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  serve({{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}, {"net/udp.yaml", "udp: 1\n"}}, false, "one");
  ASSERT_EQ(fetch({}, dir).exitStatus(), 0) << err_;
  EXPECT_EQ(out_.find("Removed "), std::string::npos) << out_;
  serve({{"a.yaml", "a: 2\n"}}, false, "two");

  ASSERT_EQ(fetch({}, dir).exitStatus(), 0) << err_;

  const std::string why = " (an earlier fetch placed it; the archive no longer holds it)\n";
  EXPECT_NE(out_.find("The root directory in the tarball was stripped\nRemoved " + dir + "/b.yaml" +
                      why + "Removed " + dir + "/net" + why),
            std::string::npos)
      << out_;
}

}  // namespace
}  // namespace ombrel_test
