// Every way a fetch fails or is stopped leaves DIR exactly as it was: a previous archive byte
// for byte, the previous tree, nothing partial or temporary. After SIGKILL the previous archive
// is in the journal and the next run puts it back.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

#include "tests/tools/tool_support.h"
#include "velk/velk_devices.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;

// The new archive's trees: names shared with the previous tree, so that a half-done unpacking
// would show.
std::map<std::string, std::string> smallTree() {
  return {{"top/board.yaml", "board: new\n"},
          {"top/trig.yaml", "trig: new\n"},
          {"top/network/udp.yaml", "udp: new\n"},
          {"top/network/blob.bin", noiseBytes(3000, 1)}};
}
// About 260 KiB that deflate cannot shrink: a thousand PROM blocks and more.
std::map<std::string, std::string> largeTree() {
  std::map<std::string, std::string> tree = smallTree();
  tree["top/bitstream.bin"] = noiseBytes(260 * 1024, 2);
  return tree;
}

enum class Fault {
  BlankProm,
  WrongMagic,
  BoardDies,
  BoardRestarts,
  SignalWhileReading,
  SignalWhileUnpacking,
  CtrlCWhileUnpacking,
  DiskFull,
  DiskFullWhileUnpacking,
  CutShort,
  Flat,
  LinkOutOnlyWhenStripped,
  Small,  // the small archive as it is, for the limits
  TarKilled,
};

struct FailureRow {
  const char* name;
  Fault fault;
  int signal;  // the signal sent (and that ends the tool), or 0: exit status `status`
  std::vector<std::string> options;
  const char* errHas;  // in standard error; "@END" stands for the scan's end address
  int status = 0;
};

const FailureRow failureRows[] = {
    {"BlankProm", Fault::BlankProm, 0, {}, "the first word is 0xFFFFFFFF, erased", 3},
    {"WrongMagic", Fault::WrongMagic, 0, {}, "the first word is 0x1F8A0800, which does not", 3},
    {"BoardDies", Fault::BoardDies, 0, {}, ": the board failed while its PROM was read at 0x", 1},
    // The damage is what the tool sees; a second fetch failing the same way confirms it.
    {"BoardRestartsAbove16MiB", Fault::BoardRestarts, 0, {}, " bytes) is damaged: ", 3},
    {"SigintWhileReading", Fault::SignalWhileReading, SIGINT, {}, "interrupted by SIGINT"},
    {"SigtermWhileReading", Fault::SignalWhileReading, SIGTERM, {}, "interrupted by SIGTERM"},
    {"SighupWhileReading", Fault::SignalWhileReading, SIGHUP, {}, "interrupted by SIGHUP"},
    {"SigintWhileUnpacking", Fault::SignalWhileUnpacking, SIGINT, {}, "interrupted by SIGINT"},
    {"SigtermWhileUnpacking", Fault::SignalWhileUnpacking, SIGTERM, {}, "interrupted by SIGTERM"},
    // Ctrl-C on a terminal: the signal reaches the tool and tar at once.
    {"CtrlCWhileUnpacking", Fault::CtrlCWhileUnpacking, SIGINT, {}, "interrupted by SIGINT"},
    {"DiskFull", Fault::DiskFull, 0, {}, "cannot write the archive in DIR: File too large", 4},
    // tar itself fails: a file of the archive is larger than the file size limit.
    {"DiskFullWhileUnpacking",
     Fault::DiskFullWhileUnpacking,
     0,
     {},
     "tar could not unpack the archive into DIR: ",
     4},
    {"CutShortArchive",
     Fault::CutShort,
     0,
     {},
     "the PROM's scan stopped at an erased-looking word at address @END inside the archive "
     "(--keep-partial keeps what was read as DIR/yaml.tar.gz.partial)",
     3},
    // Without unpacking, the damage is no success either.
    {"CutShortArchiveNoUntar",
     Fault::CutShort,
     0,
     {"--no-untar"},
     "the PROM's scan stopped at an erased-looking word at address @END inside the archive",
     3},
    // tar killed from outside (as the OOM killer does): the host's failure, not the archive's.
    {"TarKilledBySigkill",
     Fault::TarKilled,
     0,
     {},
     "ombrel-fetch: @IP: tar was killed by signal 9 while it unpacked the archive into DIR\n",
     4},
    {"FlatArchiveWithStrip", Fault::Flat, 0, {}, "--keep-root", 3},
    // One top directory, but a link that climbs out of its place once it is stripped.
    {"LinkOutOnlyWhenStripped",
     Fault::LinkOutOnlyWhenStripped,
     0,
     {},
     "; with the top directory kept (--keep-root) it would be accepted",
     3},
    {"OverMaxSize", Fault::Small, 0, {"--max-size", "2K"}, "--max-size", 3},
    {"OverMaxFiles", Fault::Small, 0, {"--max-files", "3"}, "--max-files", 3},
};

struct BeforeState {
  const char* name;
  bool previous;  // an archive and its unpacked tree, and a file of the user's
};
const BeforeState beforeStates[] = {{"EmptyDir", false}, {"PreviousFetch", true}};
typedef std::tuple<FailureRow, BeforeState> Case;

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class FetchFailureFixture : public LibraryTest {
 protected:
  std::string dir() const { return scratch_ / "out"; }
  // Where a fetch writes what it reads, until it commits.
  std::string readingPath() const { return dir() + "/.yaml.tar.gz.ombrel-fetch/archive"; }

  void prepare(bool previous) {
    fs::create_directories(dir());
    if (!previous) return;
    previousArchive_ = tarGzOf(scratch_ / "old", {{"top/board.yaml", "board: old\n"},
                                                  {"top/network/udp.yaml", "udp: old\n"},
                                                  {"top/network/old-only.yaml", "x: 1\n"}});
    writeFile(dir() + "/yaml.tar.gz", previousArchive_);
    fs::create_directories(dir() + "/network");
    writeTextFile(dir() + "/board.yaml", "board: old\n");
    writeTextFile(dir() + "/network/udp.yaml", "udp: old\n");
    writeTextFile(dir() + "/network/old-only.yaml", "x: 1\n");
    writeTextFile(dir() + "/notes.txt", "the user's own\n");
    fs::create_symlink("board.yaml", dir() + "/current.yaml");
  }

  // A board of its own whose PROM holds the small tree's archive.
  void startSmallArchiveBoard() {
    fs::create_directories(scratch_ / "work");
    startBoard(BoardBuilder()
                   .capacity(1 << 20)
                   .tarball(tarGzOf(scratch_ / "work", smallTree()), ARCHIVE_AT)
                   .build(),
               freshBoardIp());
  }

  // Everything in the scratch directory, itself included, then belongs to nobody.
  void giveScratchToNobody() {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(scratch_.path()))
      ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(scratch_.path().c_str(), 65534, 65534);
  }

  // A fetch into DIR from the board, run as `uid`; `err` gets its standard error.
  ProcessResult fetchAs(int uid, std::string& err) {
    return ombrel_test::fetchAs(uid, {}, dir(), ip_, scratch_ / "fetch.err", err);
  }

  std::vector<uint8_t> previousArchive_;
};

class FetchFailureTest : public FetchFailureFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(FetchFailureTest, LeavesTheDirectoryExactlyAsBefore) {
  const FailureRow& row = std::get<0>(GetParam());
  const BeforeState& state = std::get<1>(GetParam());
  const std::string ip = freshBoardIp();
  fs::create_directories(scratch_ / "work");
  const std::string work = scratch_ / "work";

  velk_emu::Faults faults;
  ProcessOptions setup;
  setup.outFile = scratch_ / "fetch.out";
  setup.errFile = scratch_ / "fetch.err";
  std::string errHas = row.errHas;
  boost::shared_ptr<velk_emu::BoardModel> board;
  switch (row.fault) {
    case Fault::BlankProm:
      board = BoardBuilder().capacity(1 << 20).tarballAddress(ARCHIVE_AT).build();
      break;
    case Fault::WrongMagic:
      board = BoardBuilder()
                  .capacity(1 << 20)
                  .wordsAt({0x1F8A0800, 1, 2}, ARCHIVE_AT)
                  .tarballAddress(ARCHIVE_AT)
                  .build();
      break;
    case Fault::BoardDies:
      board =
          BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, largeTree()), ARCHIVE_AT).build();
      faults.stopAfterRequests = 200;
      // The fetch into an empty directory waits the real give-up time; the other gives up sooner.
      if (state.previous) setup.environment = shortGiveUpEnvironment();
      break;
    case Fault::BoardRestarts:
      board = restartingBoard(tarGzOf(work, largeTree()), 100);
      break;
    case Fault::SignalWhileReading:
      board =
          BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, largeTree()), ARCHIVE_AT).build();
      faults.delayMs = 2;  // every reply: about four seconds for the whole archive
      break;
    case Fault::CtrlCWhileUnpacking:
      setup.ownProcessGroup = true;
      [[fallthrough]];
    case Fault::SignalWhileUnpacking:
      board =
          BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, smallTree()), ARCHIVE_AT).build();
      setup.environment.push_back(pathStartingWith(slowTarDir(work)));
      break;
    case Fault::DiskFull:
      board =
          BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, largeTree()), ARCHIVE_AT).build();
      setup.fileSizeLimit = 64 * 1024;
      break;
    case Fault::DiskFullWhileUnpacking: {
      std::map<std::string, std::string> tree = smallTree();
      tree["top/zeros.bin"] = std::string(256 * 1024, '\0');
      board = BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, tree), ARCHIVE_AT).build();
      setup.fileSizeLimit = 64 * 1024;
      break;
    }
    case Fault::CutShort: {
      std::map<std::string, std::string> tree = smallTree();
      tree["top/erased.bin"] = std::string(64, '\xFF');
      const std::vector<uint8_t> archive = storedTarGzOf(work, tree);
      size_t word = 0;
      while (word + 4 <= archive.size() &&
             !(archive[word] == 0xFF && archive[word + 1] == 0xFF && archive[word + 2] == 0xFF &&
               archive[word + 3] == 0xFF))
        word += 4;
      ASSERT_LT(word + 4, archive.size());
      char end[16];
      std::snprintf(end, sizeof end, "0x%08X", static_cast<unsigned>(ARCHIVE_AT + word));
      errHas.replace(errHas.find("@END"), 4, end);
      board = BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build();
      break;
    }
    case Fault::Flat:
      board = BoardBuilder()
                  .capacity(1 << 20)
                  .tarball(tarGzOf(work, {{"board.yaml", "board: flat\n"},
                                          {"trig.yaml", "trig: flat\n"},
                                          {"network/udp.yaml", "udp: flat\n"}}),
                           ARCHIVE_AT)
                  .build();
      break;
    case Fault::LinkOutOnlyWhenStripped: {
      const std::string src = work + "/linked";
      fs::create_directories(src + "/top");
      writeTextFile(src + "/top/board.yaml", "board: linked\n");
      fs::create_symlink("../top/board.yaml", src + "/top/current.yaml");
      board = BoardBuilder()
                  .capacity(1 << 20)
                  .tarball(tarGzOfDirectory(work, src, {"top"}), ARCHIVE_AT)
                  .build();
      break;
    }
    case Fault::TarKilled: {
      board =
          BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, smallTree()), ARCHIVE_AT).build();
      const std::string bin = work + "/killed-tar-bin";
      fs::create_directories(bin);
      writeTextFile(bin + "/tar", "#!/bin/sh\nkill -KILL $$\n");
      fs::permissions(bin + "/tar", fs::perms::owner_all);
      setup.environment.push_back(pathStartingWith(bin));
      break;
    }
    case Fault::Small:
      board =
          BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, smallTree()), ARCHIVE_AT).build();
      break;
  }
  startBoard(board, ip, faults);
  prepare(state.previous);
  const Snapshot before = snapshotOf(dir(), SnapshotDetail::CONTENTS);

  std::vector<std::string> args = {"--dir", dir()};
  args.insert(args.end(), row.options.begin(), row.options.end());
  args.push_back(ip);
  const pid_t pid = startFetch(args, setup);
  ASSERT_GT(pid, 0);
  pid_t tarPid = 0;
  if (row.fault == Fault::SignalWhileReading) {
    // The library's file buffer writes 64 KiB at a time.
    EXPECT_TRUE(waitForSize(readingPath(), 64 * 1024, std::chrono::seconds(30)));
    ::kill(pid, row.signal);
  } else if (row.fault == Fault::SignalWhileUnpacking || row.fault == Fault::CtrlCWhileUnpacking) {
    tarPid = slowTarPid(pid, std::chrono::seconds(30));
    EXPECT_GT(tarPid, 0);
    ::kill(row.fault == Fault::CtrlCWhileUnpacking ? -pid : pid, row.signal);
  }
  const ProcessResult result = waitProcess(pid, std::chrono::seconds(60));
  const std::string err = readText(scratch_ / "fetch.err");

  if (row.signal != 0) {
    EXPECT_EQ(result.endingSignal(), row.signal) << describeStatus(result) << "\n" << err;
  } else {
    EXPECT_EQ(result.exitStatus(), row.status) << describeStatus(result) << "\n" << err;
  }
  for (size_t at; (at = errHas.find("DIR")) != std::string::npos;) errHas.replace(at, 3, dir());
  for (size_t at; (at = errHas.find("@IP")) != std::string::npos;) errHas.replace(at, 3, ip);
  EXPECT_NE(err.find(errHas), std::string::npos) << err;
  // One line of the tool's (the library's included) per failure, naming the board; tar may add
  // its own. No line names the journal, which is gone.
  size_t ownLines = 0;
  for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
    if (err.compare(at, 14, "ombrel-fetch: ") == 0) {
      ++ownLines;
      EXPECT_EQ(err.compare(at, 16 + ip.size(), "ombrel-fetch: " + ip + ": "), 0) << err;
    }
    EXPECT_NE(err.compare(at, 11, "VELK Error "), 0) << err;
    if (err.find('\n', at) == std::string::npos) break;
  }
  EXPECT_EQ(ownLines, 1u) << err;
  // It is the last line written, after tar's.
  const size_t lastLine = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
  EXPECT_EQ(err.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 14, "ombrel-fetch: "), 0)
      << err;
  EXPECT_EQ(err.find(".ombrel-fetch"), std::string::npos) << err;
  // The summary is shown only for an archive that passed the check, before unpacking.
  const bool checked = row.fault == Fault::SignalWhileUnpacking ||
                       row.fault == Fault::CtrlCWhileUnpacking ||
                       row.fault == Fault::DiskFullWhileUnpacking || row.fault == Fault::TarKilled;
  EXPECT_EQ(readText(scratch_ / "fetch.out").find("A valid tarball was found") != std::string::npos,
            checked);
  if (tarPid > 0) {
    // tar ended before the tool did (its parent reaped it: not even a zombie is left).
    EXPECT_EQ(::kill(tarPid, 0), -1) << "tar " << tarPid << " outlived ombrel-fetch";
  }
  const Snapshot after = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
  if (state.previous) {
    EXPECT_EQ(readFile(dir() + "/yaml.tar.gz"), previousArchive_);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FetchFailureTest,
                         ::testing::Combine(::testing::ValuesIn(failureRows),
                                            ::testing::ValuesIn(beforeStates)),
                         caseName);

// The commit cannot replace the earlier archive (it is immutable): the unpacked tree goes
// again and DIR is as it was, the earlier archive and its tree included.
TEST_F(FetchFailureFixture, ACommitThatCannotReplaceTheArchiveLeavesDirAsItWas) {
  startSmallArchiveBoard();
  prepare(true);
  const Snapshot before = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  const std::string archive = dir() + "/yaml.tar.gz";
  if (!setImmutable(archive, true)) GTEST_SKIP() << "this file system keeps no immutable flag";
  std::string err;
  const ProcessResult result = fetchAs(0, err);
  EXPECT_TRUE(setImmutable(archive, false));

  EXPECT_EQ(result.exitStatus(), 4) << describeStatus(result) << "\n" << err;
  EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": cannot set aside " + archive + ": ", 0), 0u)
      << err;
  const Snapshot after = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
  EXPECT_EQ(readFile(archive), previousArchive_);
}

// --keep-partial keeps what was read under a name of its own; everything else is as before.
TEST_F(FetchFailureFixture, KeepPartialKeepsWhatWasRead) {
  const std::vector<uint8_t> archive = tarGzOf(scratch_.path(), largeTree());
  velk_emu::Faults faults;
  faults.stopAfterRequests = 200;
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(), freshBoardIp(),
             faults);
  prepare(true);
  Snapshot before = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  ProcessOptions setup;
  setup.errFile = scratch_ / "fetch.err";
  setup.environment = shortGiveUpEnvironment();

  const ProcessResult result = waitProcess(
      startFetch({"--keep-partial", "--dir", dir(), ip_}, setup), std::chrono::seconds(60));

  EXPECT_EQ(result.exitStatus(), 1) << describeStatus(result);
  const std::string partial = dir() + "/yaml.tar.gz.partial";
  EXPECT_EQ(readFile(dir() + "/yaml.tar.gz"), previousArchive_);
  const std::vector<uint8_t> kept = readFile(partial);
  ASSERT_GT(kept.size(), 0u);
  EXPECT_EQ(std::vector<uint8_t>(archive.begin(), archive.begin() + kept.size()), kept);
  EXPECT_NE(readText(scratch_ / "fetch.err").find(partial), std::string::npos);
  fs::remove(partial);
  const Snapshot after = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
}

// One run at a time in a directory: while another holds DIR's lock, a fetch says so, fails and
// touches nothing, not even the board; once the lock is free it succeeds.
TEST_F(FetchFailureFixture, SecondRunIntoTheSameDirectoryIsRefused) {
  const std::vector<uint8_t> archive = tarGzOf(scratch_.path(), largeTree());
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(), freshBoardIp());
  prepare(true);
  const Snapshot before = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  ProcessOptions setup;
  setup.errFile = scratch_ / "fetch.err";
  const int held = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const ProcessResult refused =
      waitProcess(startFetch({"--dir", dir(), ip_}, setup), std::chrono::seconds(60));

  EXPECT_EQ(refused.exitStatus(), 4) << describeStatus(refused);
  EXPECT_EQ(readText(scratch_ / "fetch.err"), "ombrel-fetch: " + ip_ + ": " + dir() +
                                                  ": another ombrel-fetch is fetching into this "
                                                  "directory\n");
  const Snapshot after = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
  EXPECT_EQ(model_->promReads(), 0u);

  ::close(held);
  const ProcessResult fetched =
      waitProcess(startFetch({"--dir", dir(), ip_}, setup), std::chrono::seconds(60));
  EXPECT_EQ(fetched.exitStatus(), 0) << describeStatus(fetched) << "\n"
                                     << readText(scratch_ / "fetch.err");
  // What the board read back: the archive, then the tail trim's zero bytes.
  const std::vector<uint8_t> fetchedArchive = readFile(dir() + "/yaml.tar.gz");
  ASSERT_GT(fetchedArchive.size(), archive.size());
  EXPECT_TRUE(std::equal(archive.begin(), archive.end(), fetchedArchive.begin()));
  EXPECT_TRUE(std::all_of(fetchedArchive.begin() + static_cast<std::ptrdiff_t>(archive.size()),
                          fetchedArchive.end(), [](uint8_t b) { return b == 0; }));
}

// ---- root and an unprivileged user ----

// Setting aside a directory of the tree moves it, which needs write permission on it (its ".."
// changes): root has it, another user not. Either the fetch succeeds, or it fails before
// unpacking and DIR is as before.
struct UserRow {
  const char* name;
  int uid;
};
const UserRow userRows[] = {{"AsRoot", 0}, {"AsAnotherUser", 65534}};

class FetchUserTest : public FetchFailureFixture, public ::testing::WithParamInterface<UserRow> {};

// A directory of the user's that its owner may not write is replaced all the same, by root and
// by its owner: its owner may open it up, as the move into the journal needs, and the old one
// goes with the journal.
TEST_P(FetchUserTest, ReadOnlyDirectoryOfTheTree) {
  const UserRow& row = GetParam();
  startSmallArchiveBoard();
  prepare(true);
  giveScratchToNobody();
  fs::permissions(dir() + "/network", fs::perms::owner_read | fs::perms::owner_exec);
  std::string err;
  const ProcessResult result = fetchAs(row.uid, err);
  EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(readText(dir() + "/trig.yaml"), "trig: new\n");
  EXPECT_FALSE(fs::exists(dir() + "/network/old-only.yaml"));
  for (const fs::directory_entry& e : fs::directory_iterator(dir()))
    EXPECT_NE(e.path().filename().string().rfind(".ombrel-unpack.", 0), 0u) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Users, FetchUserTest, ::testing::ValuesIn(userRows), RowName());

// A directory of the archive that its owner may not write moves into DIR all the same (its
// ".." changes, which needs the right for a moment) and keeps the archive's mode there.
class ReadOnlyArchiveDirectoryTest : public FetchFailureFixture,
                                     public ::testing::WithParamInterface<UserRow> {};

TEST_P(ReadOnlyArchiveDirectoryTest, MovesInWithItsMode) {
  const UserRow& row = GetParam();
  const std::string work = scratch_ / "work";
  const std::string src = work + "/src";
  fs::create_directories(src + "/top/ro");
  writeTextFile(src + "/top/ro/a.yaml", "a: 1\n");
  writeTextFile(src + "/top/b.yaml", "b: 1\n");
  fs::permissions(src + "/top/ro", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  startBoard(BoardBuilder()
                 .capacity(1 << 20)
                 .tarball(tarGzOfDirectory(work, src, {"top"}), ARCHIVE_AT)
                 .build(),
             freshBoardIp());
  fs::create_directories(dir());
  giveScratchToNobody();
  std::string err;
  const ProcessResult result = fetchAs(row.uid, err);
  EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err;
  struct stat st;
  ASSERT_EQ(::lstat((dir() + "/ro").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::exists(dir() + "/ro/a.yaml"));
  fs::permissions(dir() + "/ro", fs::perms::owner_all);  // for the scratch directory's removal
}

INSTANTIATE_TEST_SUITE_P(Users, ReadOnlyArchiveDirectoryTest, ::testing::ValuesIn(userRows),
                         RowName());

// ---- SIGKILL: the journal keeps the previous archive and the next run puts it back ----

struct CrashRow {
  const char* name;
  bool whileUnpacking;
};
const CrashRow crashRows[] = {{"KilledWhileReading", false}, {"KilledWhileUnpacking", true}};

typedef std::tuple<CrashRow, BeforeState> CrashCase;
std::string crashCaseName(const ::testing::TestParamInfo<CrashCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class FetchCrashTest : public FetchFailureFixture,
                       public ::testing::WithParamInterface<CrashCase> {};

TEST_P(FetchCrashTest, NextRunPutsThePreviousStateBack) {
  const CrashRow& row = std::get<0>(GetParam());
  const BeforeState& state = std::get<1>(GetParam());
  const std::string work = scratch_ / "work";
  fs::create_directories(work);
  velk_emu::Faults faults;
  ProcessOptions setup;
  if (row.whileUnpacking) {
    setup.environment.push_back(pathStartingWith(slowTarDir(work)));
  } else {
    faults.delayMs = 2;
  }
  startBoard(
      BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, largeTree()), ARCHIVE_AT).build(),
      freshBoardIp(), faults);
  prepare(state.previous);
  const Snapshot before = snapshotOf(dir(), SnapshotDetail::CONTENTS);

  const pid_t pid = startFetch({"--dir", dir(), ip_}, setup);
  pid_t tarPid = 0;
  if (row.whileUnpacking) {
    tarPid = slowTarPid(pid, std::chrono::seconds(30));
    ASSERT_GT(tarPid, 0);
  } else {
    ASSERT_TRUE(waitForSize(readingPath(), 64 * 1024, std::chrono::seconds(30)));
  }
  ::kill(pid, SIGKILL);
  waitProcess(pid, std::chrono::seconds(10));
  if (tarPid > 0) {
    // The guard that started tar ends it when the tool dies.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(tarPid, 0) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(tarPid, 0), 0) << "tar " << tarPid << " outlived the killed ombrel-fetch";
  }

  // The previous archive was never touched: the new one is in the journal until the commit.
  const std::string journal = dir() + "/.yaml.tar.gz.ombrel-fetch";
  EXPECT_TRUE(fs::is_directory(journal));
  if (state.previous) {
    EXPECT_EQ(readFile(dir() + "/yaml.tar.gz"), previousArchive_);
  }

  // The next run, here against a blank PROM, first puts DIR back, then fails.
  startBoard(BoardBuilder().capacity(1 << 20).tarballAddress(ARCHIVE_AT).build(), freshBoardIp());
  ProcessOptions next;
  next.errFile = scratch_ / "next.err";
  const ProcessResult result =
      waitProcess(startFetch({"--dir", dir(), ip_}, next), std::chrono::seconds(60));
  const std::string err = readText(scratch_ / "next.err");
  EXPECT_EQ(result.exitStatus(), 3) << describeStatus(result) << err;
  EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": put back " + dir() + "/yaml.tar.gz", 0), 0u)
      << err;
  const Snapshot after = snapshotOf(dir(), SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
}

INSTANTIATE_TEST_SUITE_P(Crashes, FetchCrashTest,
                         ::testing::Combine(::testing::ValuesIn(crashRows),
                                            ::testing::ValuesIn(beforeStates)),
                         crashCaseName);

}  // namespace
}  // namespace ombrel_test
