// ombrel-fetch killed (SIGKILL) while it places a tree over an older one: at each named step of
// its transaction (through its test hook), and at random moments while it sets the old tree
// aside and moves the new one in. The next fetch, one that is refused (a blank PROM), first
// finds the journal and undoes or finishes it: DIR is then exactly the old tree or exactly the
// new one, with nothing of the tool's left beside them. A merge whose record was cut short
// removes nothing of DIR's.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include "core/descriptor.h"
#include "core/failure.h"
#include "core/journal.h"
#include "core/unpack.h"
#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;
const char RECORD[] = ".yaml.tar.gz.ombrel-fetch.placed";
const char JOURNAL[] = ".yaml.tar.gz.ombrel-fetch";

// The old tree and the new one: names kept with new contents, names dropped (the mirror removes
// them), names added, and directories of both kinds.
std::map<std::string, std::string> treeOfRound(bool newer) {
  std::map<std::string, std::string> tree;
  const std::string version = newer ? "2" : "1";
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(100 + i).substr(1);
    if (newer || i < 20) tree["top/f" + n + ".yaml"] = "f" + n + ": " + version + "\n";
    if (!newer && i >= 25) tree["top/old" + n + ".yaml"] = "old: " + n + "\n";
  }
  for (int d = 0; d < 5; ++d) {
    const std::string dir = "top/d" + std::to_string(d);
    for (int i = 0; i < 4; ++i)
      tree[dir + "/e" + std::to_string(i) + ".yaml"] = "e: " + version + "\n";
  }
  if (!newer) tree["top/gone/deep/x.yaml"] = "x: 1\n";
  if (newer) tree["top/added/y.yaml"] = "y: 2\n";
  return tree;
}

// What treeOf() shows of a tree made from `tree` (paths below "top").
std::map<std::string, std::string> unpacked(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> shown;
  for (const auto& entry : tree) {
    const std::string path = entry.first.substr(4);
    shown[path] = entry.second;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      shown[path.substr(0, slash)] = "<dir>";
  }
  return shown;
}

class CrashFixture : public LibraryTest {
 protected:
  // DIR holding the old tree, fetched; its snapshot in before_.
  void fetchOld(const std::string& dir) {
    dir_ = dir;
    fs::create_directories(dir_);
    if (uid_ != 0) {
      ::chown(scratch_.path().c_str(), uid_, uid_);
      ::chown(dir_.c_str(), uid_, uid_);
    }
    oldArchive_ = tarGzOf(scratch_ / "work-old", treeOfRound(false));
    newArchive_ = tarGzOf(scratch_ / "work-new", treeOfRound(true));
    startBoard(BoardBuilder().capacity(1 << 20).tarball(oldArchive_, ARCHIVE_AT).build(),
               freshBoardIp());
    std::string err;
    const ProcessResult result = fetchAs(uid_, {}, dir_, ip_, scratch_ / "old.err", err);
    ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err;
    before_ = snapshotOf(dir_, SnapshotDetail::CONTENTS);
  }

  // Starts the fetch of the new tree with the test hook set to `step` ("" for none).
  pid_t startNew(const std::string& step) {
    startBoard(BoardBuilder().capacity(1 << 20).tarball(newArchive_, ARCHIVE_AT).build(),
               freshBoardIp());
    ProcessOptions setup;
    setup.uid = uid_;
    setup.errFile = scratch_ / "new.err";
    if (!step.empty()) setup.environment = {"OMBREL_TEST_FETCH_STEP=" + step};
    return startFetch({"--dir", dir_, ip_}, setup);
  }

  // The next fetch, from a blank PROM: its exit status; its standard error in `err`.
  int fetchRefused(std::string& err) {
    startBoard(BoardBuilder().capacity(1 << 20).tarballAddress(ARCHIVE_AT).build(), freshBoardIp());
    const ProcessResult result = fetchAs(uid_, {}, dir_, ip_, scratch_ / "next.err", err);
    return result.exitStatus();
  }

  bool isOld() const { return snapshotOf(dir_, SnapshotDetail::CONTENTS) == before_; }

  // The library's unpacking of the new archive into DIR, through the core's call as untar()
  // makes it, waiting `turnWaitMs` at most for its turn: "" or what it threw.
  std::string unpackNewAsTheLibraryDoes(unsigned turnWaitMs = 60000) {
    writeFile(scratch_ / "new.tar.gz", newArchive_);
    const ombrel::core::Descriptor dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const ombrel::core::Descriptor archive(
        ::open((scratch_ / "new.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
    ombrel::core::UnpackRequest request;
    request.dirFd = dir.get();
    request.archiveFd = archive.get();
    request.archiveShown = "new.tar.gz";
    request.stripComponents = 1;
    request.guardPath = OMBREL_GUARD_PATH;
    request.diagnosticsFd = -1;
    request.turnWaitMs = turnWaitMs;
    try {
      ombrel::core::unpackArchive(request);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // DIR is the new tree, the new archive (with the zero bytes the PROM's tail left) and a
  // record, and nothing else.
  bool isNew() const {
    if (treeOf(dir_, {"yaml.tar.gz", RECORD}) != unpacked(treeOfRound(true))) return false;
    if (!fs::is_regular_file(dir_ + "/" + RECORD)) return false;
    const std::vector<uint8_t> archive = readFile(dir_ + "/yaml.tar.gz");
    return archive.size() >= newArchive_.size() &&
           std::equal(newArchive_.begin(), newArchive_.end(), archive.begin());
  }

  int uid_ = 0;  // who fetches
  std::string dir_;
  std::vector<uint8_t> oldArchive_;
  std::vector<uint8_t> newArchive_;
  Snapshot before_;
};

// A step of the transaction (see ombrel-fetch's transaction.h; core.* are the steps of DIR's
// journal of the merge) and which tree a kill there leaves once the next fetch has found the
// journal: the commit point is DIR's journal's commit, between "committing" and
// "core.committed".
struct StepRow {
  const char* name;
  const char* step;
  bool leavesNew;
};
const StepRow stepRows[] = {
    {"JournalMade", "begun", false},
    {"MergeJournalNamed", "tree", false},
    {"MergeRecorded", "core.recorded", false},
    {"FirstEntryMoved", "core.moved.0", false},
    {"LastEntryPlaced", "core.moved.35", false},
    {"LastEntryRemoved", "core.moved.41", false},
    {"NewTreePlacedAndSynced", "core.synced", false},
    {"CommitBegun", "committing", false},
    {"PastTheCommitPoint", "core.committed", true},
    {"CommitRecorded", "committed", true},
    {"OldTreeGoing", "core.removing", true},
    {"OldTreeGone", "finished", true},
    {"JournalLeaving", "leaving", true},
};

// Root, and another user fetching into a DIR of theirs.
struct Fetcher {
  const char* name;
  int uid;
};
const Fetcher fetchers[] = {{"AsRoot", 0}, {"AsAnotherUser", 65534}};

typedef std::tuple<StepRow, Fetcher> StepCase;

std::string stepCaseName(const ::testing::TestParamInfo<StepCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class StepCrashTest : public CrashFixture, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepCrashTest, TheNextFetchLeavesTheOldTreeOrTheNew) {
  const StepRow& row = std::get<0>(GetParam());
  uid_ = std::get<1>(GetParam()).uid;
  if (uid_ != 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root to fetch as another user";
  fetchOld(scratch_ / "out");
  const ProcessResult killed =
      waitProcess(startNew(std::string(row.step) + ":kill"), std::chrono::seconds(60));
  ASSERT_EQ(killed.endingSignal(), SIGKILL) << describeStatus(killed) << "\n"
                                            << readText(scratch_ / "new.err");
  ASSERT_TRUE(fs::is_directory(dir_ + "/" + JOURNAL) ||
              fs::is_directory(dir_ + "/" + JOURNAL + ".new"));

  std::string err;
  EXPECT_EQ(fetchRefused(err), 3) << err;

  if (row.leavesNew) {
    EXPECT_TRUE(isNew()) << differenceText(unpacked(treeOfRound(true)),
                                           treeOf(dir_, {"yaml.tar.gz", RECORD}));
  } else {
    EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": put back " + dir_ + "/yaml.tar.gz", 0), 0u)
        << err;
    const Snapshot after = snapshotOf(dir_, SnapshotDetail::CONTENTS);
    EXPECT_EQ(after, before_) << differenceText(before_, after);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, StepCrashTest,
                         ::testing::Combine(::testing::ValuesIn(stepRows),
                                            ::testing::ValuesIn(fetchers)),
                         stepCaseName);

// Killed at random moments once the merge is recorded: bounded rounds, each from a fresh DIR.
TEST_F(CrashFixture, KilledAtRandomTheNextFetchLeavesTheOldTreeOrTheNew) {
  const int ROUNDS = 20;
  std::mt19937 random(20270104);
  std::uniform_int_distribution<int> delayUs(0, 15000);
  int oldOnes = 0, newOnes = 0, killedOnes = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fetchOld(scratch_ / ("out" + std::to_string(round)));
    const pid_t pid = startNew("core.recorded:stop");
    ASSERT_TRUE(waitUntilStopped(pid, std::chrono::seconds(30)));
    const int delay = delayUs(random);
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, SIGKILL);
    killedOnes += waitProcess(pid, std::chrono::seconds(30)).endingSignal() == SIGKILL;

    std::string err;
    EXPECT_EQ(fetchRefused(err), 3) << err;
    const bool wasOld = isOld();
    const bool wasNew = !wasOld && isNew();
    EXPECT_TRUE(wasOld || wasNew) << "killed " << delay << " us after the merge was recorded:\n"
                                  << differenceText(before_,
                                                    snapshotOf(dir_, SnapshotDetail::CONTENTS));
    oldOnes += wasOld;
    newOnes += wasNew;
  }
  std::printf(
      "killed at random: %d of %d rounds before the fetch ended; %d left the old tree, "
      "%d the new one\n",
      killedOnes, ROUNDS, oldOnes, newOnes);
}

// A fetch killed in its merge, then an unpacking of the library's into DIR, which first
// recovers every journal of the user's it finds there (the fetch's journal of the merge among
// them), then the next fetch: DIR is the old tree or the new one, as the kill left it, archive
// and record with it.
struct OtherCallRow {
  const char* name;
  const char* step;
  ombrel::core::Recovery recovery;
  bool leavesNew;
};
const OtherCallRow otherCallRows[] = {
    {"BeforeTheCommitPoint", "core.moved.0", ombrel::core::Recovery::PutBack, false},
    {"PastTheCommitPoint", "core.committed", ombrel::core::Recovery::Completed, true},
};

class OtherCallCrashTest : public CrashFixture,
                           public ::testing::WithParamInterface<OtherCallRow> {};

TEST_P(OtherCallCrashTest, TheFetchAfterItLeavesTheOldTreeOrTheNew) {
  const OtherCallRow& row = GetParam();
  fetchOld(scratch_ / "out");
  const ProcessResult killed =
      waitProcess(startNew(std::string(row.step) + ":kill"), std::chrono::seconds(60));
  ASSERT_EQ(killed.endingSignal(), SIGKILL) << describeStatus(killed);

  const ombrel::core::Descriptor dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::vector<ombrel::core::Recovery> recovered;
  ombrel::core::JournalOptions options;
  options.recovered = [&](ombrel::core::Recovery outcome, const std::string&, const std::string&) {
    recovered.push_back(outcome);
  };
  ombrel::core::recoverJournals(dir.get(), options);
  EXPECT_EQ(recovered, std::vector<ombrel::core::Recovery>{row.recovery});

  std::string err;
  EXPECT_EQ(fetchRefused(err), 3) << err;
  if (row.leavesNew) {
    EXPECT_TRUE(isNew()) << err
                         << differenceText(unpacked(treeOfRound(true)),
                                           treeOf(dir_, {"yaml.tar.gz", RECORD}));
  } else {
    const Snapshot after = snapshotOf(dir_, SnapshotDetail::CONTENTS);
    EXPECT_EQ(after, before_) << differenceText(before_, after);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, OtherCallCrashTest, ::testing::ValuesIn(otherCallRows), RowName());

// A library unpacking into DIR while a fetch there is held in its merge: it waits for its turn
// (here a short one) and fails naming the wait; the fetch's journals are not touched, and the
// fetch, let go, ends well.
TEST_F(CrashFixture, AnUnpackingWaitsForTheTurnOfAFetchInItsMerge) {
  fetchOld(scratch_ / "out");
  const pid_t pid = startNew("core.moved.0:stop");
  ASSERT_TRUE(waitUntilStopped(pid, std::chrono::seconds(30)));
  const Snapshot held = snapshotOf(dir_, SnapshotDetail::CONTENTS);

  const std::string failure = unpackNewAsTheLibraryDoes(300);
  EXPECT_NE(failure.find("another unpacking into it still ran after 300 ms"), std::string::npos)
      << failure;
  const Snapshot after = snapshotOf(dir_, SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, held) << differenceText(held, after);

  ::kill(pid, SIGCONT);
  const ProcessResult ended = waitProcess(pid, std::chrono::seconds(60));
  EXPECT_EQ(ended.exitStatus(), 0) << describeStatus(ended) << "\n"
                                   << readText(scratch_ / "new.err");
  EXPECT_TRUE(isNew());
}

// A dry run beside another call's unfinished journal (the library's unpacking, killed in its
// merge): it changes nothing, that journal included; the next fetch recovers it first and says
// so as the library says it.
TEST_F(CrashFixture, ADryRunLeavesAnotherCallsJournalAlone) {
  fetchOld(scratch_ / "out");
  const int killed = inForkedChild(
      [&] {
        ombrel::core::stepHook = [](const char* step, size_t) {
          if (std::strcmp(step, "moved") == 0) ::raise(SIGKILL);
        };
        unpackNewAsTheLibraryDoes();
        return 0;
      },
      nullptr, std::chrono::seconds(60));
  ASSERT_EQ(killed, 128 + SIGKILL) << "the merge was not reached";
  const Snapshot left = snapshotOf(dir_, SnapshotDetail::CONTENTS);
  ASSERT_NE(left, before_);

  startBoard(BoardBuilder().capacity(1 << 20).tarball(newArchive_, ARCHIVE_AT).build(),
             freshBoardIp());
  std::string err;
  const ProcessResult dry = fetchAs(uid_, {"--dry-run"}, dir_, ip_, scratch_ / "dry.err", err);
  EXPECT_EQ(dry.exitStatus(), 0) << describeStatus(dry) << "\n" << err;
  const Snapshot afterDryRun = snapshotOf(dir_, SnapshotDetail::CONTENTS);
  EXPECT_EQ(afterDryRun, left) << differenceText(left, afterDryRun);

  EXPECT_EQ(fetchRefused(err), 3) << err;
  EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": recovered an unfinished unpacking in " + dir_ +
                          ": put back as before\n",
                      0),
            0u)
      << err;
  EXPECT_TRUE(isOld());
}

// DIR's journal of the merge with its record cut short, as a crash while it was written would
// leave it (it is made durable before the first change): it never began, nothing of DIR's is
// removed, and the next fetch leaves DIR as it was.
TEST_F(CrashFixture, ACutRecordOfTheMergeRemovesNothingOfDirs) {
  fetchOld(scratch_ / "out");
  const ProcessResult killed =
      waitProcess(startNew("core.recorded:kill"), std::chrono::seconds(60));
  ASSERT_EQ(killed.endingSignal(), SIGKILL) << describeStatus(killed);
  const std::string named = readText(dir_ + "/" + JOURNAL + "/tree.journal");
  ASSERT_EQ(named.rfind(".ombrel-unpack.", 0), 0u) << named;
  const std::string record = dir_ + "/" + named + "/record";
  ASSERT_TRUE(fs::is_regular_file(record));
  fs::resize_file(record, fs::file_size(record) / 2);

  std::string err;
  EXPECT_EQ(fetchRefused(err), 3) << err;
  const Snapshot after = snapshotOf(dir_, SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before_) << differenceText(before_, after);
}

}  // namespace
}  // namespace ombrel_test
