// Bait for root's fetch in a DIR that another user may write: a private directory (root's own,
// or one of the other user's) that the other user renames to one of the names ombrel-fetch keeps
// beside NAME, or swaps, watching with inotify, under a name the fetch is about to set aside.
// Whatever the other user manages, nothing of the bait is removed or emptied: the fetch either
// leaves it alone or fails with status 4 naming it. Also the proof of a journal: nothing under
// the journal's name is entered unless it carries the mark the tool made in it.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const int OTHER = 65534;
const uint32_t ARCHIVE_AT = 0x10000;
const char SECRET[] = "the owner's own\n";

// The first fetch places these; the second drops "b.yaml" and "gone" (the mirror removes them),
// places "a.yaml" and "net" anew, and adds "new".
const std::map<std::string, std::string> FIRST = {{"top/a.yaml", "a: 1\n"},
                                                  {"top/b.yaml", "b: 1\n"},
                                                  {"top/gone/x.yaml", "x: 1\n"},
                                                  {"top/net/udp.yaml", "udp: 1\n"}};
const std::map<std::string, std::string> SECOND = {
    {"top/a.yaml", "a: 2\n"}, {"top/net/udp.yaml", "udp: 2\n"}, {"top/new/z.yaml", "z: 2\n"}};

// Who owns the bait, a directory 0700 holding a 0600 file.
struct Victim {
  const char* name;
  int uid;
};
const Victim victims[] = {{"RootsOwn", 0}, {"AnotherUsers", OTHER}};

struct DirMode {
  const char* name;
  mode_t mode;
};
const DirMode dirModes[] = {{"OpenToAll", 0777}, {"Sticky", 01777}};

// NAME as --file gives it: beside the tree, or in a subdirectory of DIR.
struct NameRow {
  const char* name;
  const char* file;  // "" for the default
  const char* base;  // NAME's last component
  const char* sub;   // the directory NAME lies in, below DIR ("" for DIR)
};
const NameRow nameRows[] = {{"DefaultName", "", "yaml.tar.gz", ""},
                            {"InASubdirectory", "sub/x.tar.gz", "x.tar.gz", "sub"}};

// A name the tool keeps beside NAME, and whether the fetch must refuse to go on while a
// directory lies under it.
struct ReservedRow {
  const char* name;
  const char* prefix;
  const char* suffix;
  bool refused;
};
const ReservedRow reservedRows[] = {
    {"TheJournal", ".", ".ombrel-fetch", true},
    {"TheJournalBeingMade", ".", ".ombrel-fetch.new", true},
    {"TheJournalOfEarlierVersions", "", ".ombrel-fetch", true},
    {"TheRecord", ".", ".ombrel-fetch.placed", true},
    // No record of the tool's: the new record decides, and the directory is left alone.
    {"TheRecordOfEarlierVersions", "", ".ombrel-fetch.placed", false},
};

// The bait: `path` made a directory 0700 of `uid` holding a 0600 file of theirs.
void makeVictim(const std::string& path, int uid) {
  fs::create_directories(path);
  writeTextFile(path + "/secret.txt", SECRET);
  ::chmod((path + "/secret.txt").c_str(), 0600);
  ::chmod(path.c_str(), 0700);
  ::lchown((path + "/secret.txt").c_str(), uid, uid);
  ::lchown(path.c_str(), uid, uid);
}

// Whether the bait lies intact at `path`: its owner, mode and file as they were made.
std::string victimState(const std::string& path, int uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path + " is gone";
  if (!S_ISDIR(st.st_mode) || static_cast<int>(st.st_uid) != uid || (st.st_mode & 07777) != 0700)
    return path + " is no longer the directory it was";
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(path))
    names.push_back(e.path().filename());
  if (names != std::vector<std::string>{"secret.txt"}) return path + " was emptied or changed";
  if (readText(path + "/secret.txt") != SECRET) return path + "/secret.txt was changed";
  return "intact";
}

class BaitFixture : public LibraryTest {
 protected:
  // DIR with `mode`, root's own, in a parent others may enter; NAME's subdirectory too.
  void makeDir(mode_t mode, const NameRow& name) {
    ::chmod(scratch_.path().c_str(), 0755);
    dir_ = scratch_ / "out";
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), mode);
    nameDir_ = dir_;
    if (*name.sub) {
      nameDir_ = dir_ + "/" + name.sub;
      fs::create_directories(nameDir_);
      ::chmod(nameDir_.c_str(), mode);
    }
    options_.clear();
    if (*name.file) options_ = {"--file", name.file};
  }

  // A fetch of `tree` as root; its exit status, its standard error in `err`.
  int fetch(const std::map<std::string, std::string>& tree, std::string& err,
            const std::vector<std::string>& environment = {}) {
    const std::vector<uint8_t> archive =
        tarGzOf(scratch_ / ("work" + std::to_string(++round_)), tree);
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(),
               freshBoardIp());
    ProcessOptions setup;
    setup.errFile = scratch_ / "fetch.err";
    setup.environment = environment;
    std::vector<std::string> args = options_;
    args.insert(args.end(), {"--dir", dir_, ip_});
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
    err = readText(scratch_ / "fetch.err");
    return result.exitStatus();
  }

  std::string dir_;
  std::string nameDir_;
  std::vector<std::string> options_;
  int round_ = 0;
};

// ---- the bait renamed to a name the tool keeps ----

typedef std::tuple<ReservedRow, Victim, DirMode, NameRow> ReservedCase;

std::string reservedCaseName(const ::testing::TestParamInfo<ReservedCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         std::get<2>(info.param).name + "_" + std::get<3>(info.param).name;
}

class ReservedNameBaitTest : public BaitFixture,
                             public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(ReservedNameBaitTest, NothingOfTheBaitIsRemovedOrEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to fetch as root beside another user";
  const ReservedRow& reserved = std::get<0>(GetParam());
  const Victim& victim = std::get<1>(GetParam());
  const NameRow& name = std::get<3>(GetParam());
  makeDir(std::get<2>(GetParam()).mode, name);
  std::string err;
  ASSERT_EQ(fetch(FIRST, err), 0) << err;

  const std::string bait = nameDir_ + "/keep";
  makeVictim(bait, victim.uid);
  const std::string target = nameDir_ + "/" + reserved.prefix + name.base + reserved.suffix;
  // The other user takes away whatever lies under the name (they may, without the sticky bit)
  // and renames the bait to it.
  const std::string renamed = inChildAs(OTHER, [&] {
    ::unlink(target.c_str());
    return std::string(::rename(bait.c_str(), target.c_str()) == 0 ? "renamed" : "refused");
  });
  const std::string lies = renamed == "renamed" ? target : bait;

  const int status = fetch(SECOND, err);

  EXPECT_EQ(victimState(lies, victim.uid), "intact") << err;
  if (renamed == "renamed" && reserved.refused) {
    EXPECT_EQ(status, 4) << err;
    EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": " + target + " ", 0), 0u) << err;
    EXPECT_NE(err.find("move it away"), std::string::npos) << err;
    EXPECT_EQ(readText(dir_ + "/a.yaml"), "a: 1\n");
  } else {
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(readText(dir_ + "/a.yaml"), "a: 2\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Bait, ReservedNameBaitTest,
                         ::testing::Combine(::testing::ValuesIn(reservedRows),
                                            ::testing::ValuesIn(victims),
                                            ::testing::ValuesIn(dirModes),
                                            ::testing::ValuesIn(nameRows)),
                         reservedCaseName);

// ---- the bait swapped under a name the fetch sets aside ----

// The name swapped: one the mirror removes (a directory or a file the first fetch placed and the
// second archive no longer holds), one the second archive places anew, or one it adds (DIR held
// nothing there when it was examined).
struct SwapRow {
  const char* name;
  const char* swapped;
  bool rootsEntry;  // root's entry lies under the name, for the other user to move away first
};
const SwapRow swapRows[] = {
    {"ADirectoryTheMirrorRemoves", "gone", true},
    {"AFileTheMirrorRemoves", "b.yaml", true},
    {"ADirectoryTheArchivePlaces", "net", true},
    {"ANameTheArchiveAdds", "new", false},
};

// When the other user swaps: while the fetch is held, by a test hook, just after it set aside
// the first name (the moment inotify shows), or as soon as inotify shows it, racing the fetch.
struct Timing {
  const char* name;
  bool held;
};
const Timing timings[] = {{"WhileHeld", true}, {"Racing", false}};

// The other user, in a child: watches DIR for the first name the fetch sets aside ("a.yaml"),
// says when it is ready on `readyFd`, then moves `swapped` away and the bait under its name.
std::string swapWhenSetAside(const std::string& dir, const std::string& swapped,
                             const std::string& bait, int readyFd) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_FROM) < 0)
    return std::string("no watch: ") + std::strerror(errno);
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return "cannot say it is ready";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool seen = false; !seen;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{watch, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "nothing was set aside";
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name) == "a.yaml") seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  const std::string target = dir + "/" + swapped;
  ::rename(target.c_str(), (target + ".moved").c_str());
  return ::rename(bait.c_str(), target.c_str()) == 0 ? "swapped" : "could not swap";
}

typedef std::tuple<SwapRow, Timing, Victim, DirMode, NameRow> SwapCase;

std::string swapCaseName(const ::testing::TestParamInfo<SwapCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         std::get<2>(info.param).name + "_" + std::get<3>(info.param).name + "_" +
         std::get<4>(info.param).name;
}

class SwapBaitTest : public BaitFixture, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwapBaitTest, WhatIsSetAsideIsWhatWasExamined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to fetch as root beside another user";
  const SwapRow& row = std::get<0>(GetParam());
  const bool held = std::get<1>(GetParam()).held;
  const Victim& victim = std::get<2>(GetParam());
  makeDir(std::get<3>(GetParam()).mode, std::get<4>(GetParam()));
  std::string err;
  ASSERT_EQ(fetch(FIRST, err), 0) << err;
  const std::string bait = dir_ + "/keep";
  makeVictim(bait, victim.uid);

  startBoard(BoardBuilder()
                 .capacity(1 << 20)
                 .tarball(tarGzOf(scratch_ / "work-second", SECOND), ARCHIVE_AT)
                 .build(),
             freshBoardIp());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::string swapped;
  std::thread other([&] {
    swapped = inChildAs(OTHER, [&] { return swapWhenSetAside(dir_, row.swapped, bait, ready[1]); });
  });
  pollfd p{ready[0], POLLIN, 0};
  const bool otherReady = ::poll(&p, 1, 30000) == 1;
  ProcessOptions setup;
  setup.errFile = scratch_ / "fetch.err";
  if (held) setup.environment = {"OMBREL_TEST_FETCH_STEP=core.moved.0:stop"};
  std::vector<std::string> args = options_;
  args.insert(args.end(), {"--dir", dir_, ip_});
  const pid_t pid = startFetch(args, setup);
  bool stopped = false;
  if (held) {
    stopped = waitUntilStopped(pid, std::chrono::seconds(30));
    other.join();  // it has seen the first name set aside and done what it could
    ::kill(pid, SIGCONT);
  }
  const ProcessResult result = waitProcess(pid, std::chrono::seconds(60));
  if (!held) other.join();
  ::close(ready[0]);
  ::close(ready[1]);
  err = readText(scratch_ / "fetch.err");
  ASSERT_TRUE(otherReady) << "the other user did not get ready";
  if (held) {
    EXPECT_TRUE(stopped) << "the fetch did not stop at the hook";
  }

  const std::string target = dir_ + "/" + row.swapped;
  const std::string lies = swapped == "swapped" ? target : bait;
  EXPECT_EQ(victimState(lies, victim.uid), "intact") << swapped << "\n" << err;
  const int status = result.exitStatus();
  if (held && swapped == "swapped") {
    // The swap came before the name was set aside: the fetch finds it out and puts it back.
    EXPECT_EQ(status, 4) << describeStatus(result) << "\n" << err;
    EXPECT_EQ(err, "ombrel-fetch: " + ip_ + ": " + target +
                       " changed while ombrel-fetch set it aside: it is not the entry that was " +
                       "examined there, and it was put back untouched\n");
    EXPECT_EQ(readText(dir_ + "/a.yaml"), "a: 1\n");
    EXPECT_FALSE(fs::exists(nameDir_ + "/." + std::get<4>(GetParam()).base + ".ombrel-fetch"));
  } else {
    EXPECT_TRUE(status == 0 || status == 4) << describeStatus(result) << "\n" << err;
  }
  // Without the sticky bit the other user may move root's entries: the held fetch is swapped.
  // The sticky bit keeps them from moving root's entries (the bait, or what lies under the
  // name): no swap, no failure.
  const bool sticky = std::get<3>(GetParam()).mode & S_ISVTX;
  if (held && !sticky) {
    EXPECT_EQ(swapped, "swapped");
  }
  if (held && sticky && (victim.uid == 0 || row.rootsEntry)) {
    EXPECT_NE(swapped, "swapped");
    EXPECT_EQ(status, 0) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Bait, SwapBaitTest,
                         ::testing::Combine(::testing::ValuesIn(swapRows),
                                            ::testing::ValuesIn(timings),
                                            ::testing::ValuesIn(victims),
                                            ::testing::ValuesIn(dirModes),
                                            ::testing::ValuesIn(nameRows)),
                         swapCaseName);

// ---- a directory the archive places, where others may rename directories ----

// In a DIR others may write without the sticky bit, a directory that holds entries is replaced
// only where the last fetch placed that very directory; in a sticky DIR the mirror rules stand.
struct ReplaceRow {
  const char* name;
  mode_t mode;
  bool placedBefore;  // "net" is the directory the first fetch placed (else one made by hand)
  int status;
};
const ReplaceRow replaceRows[] = {
    {"PlacedByTheLastFetch", 0777, true, 0},
    {"MadeByHandWhereOthersMayWrite", 0777, false, 4},
    {"MadeByHandWhereTheGroupMayWrite", 0775, false, 4},
    {"MadeByHandInAStickyDir", 01777, false, 0},
    {"MadeByHandInAPrivateDir", 0755, false, 0},
};

class ReplaceDirectoryTest : public BaitFixture,
                             public ::testing::WithParamInterface<ReplaceRow> {};

TEST_P(ReplaceDirectoryTest, OnlyWhereTheRecordShowsItPlacedIt) {
  const ReplaceRow& row = GetParam();
  makeDir(row.mode, nameRows[0]);
  std::string err;
  ASSERT_EQ(fetch(FIRST, err), 0) << err;
  if (!row.placedBefore) {
    fs::rename(dir_ + "/net", dir_ + "/net.placed");
    fs::create_directories(dir_ + "/net");
    writeTextFile(dir_ + "/net/mine.yaml", "mine: 1\n");
  }
  const Snapshot before = snapshotOf(dir_, SnapshotDetail::CONTENTS);

  const int status = fetch(SECOND, err);

  EXPECT_EQ(status, row.status) << err;
  if (row.status == 4) {
    EXPECT_EQ(err, "ombrel-fetch: " + ip_ + ": " + dir_ +
                       "/net is a directory that holds entries and that the last fetch did not " +
                       "place: others may write " + dir_ +
                       " and it has no sticky bit, so ombrel-fetch replaces no directory there " +
                       "that it cannot prove it placed; move it away\n");
    const Snapshot after = snapshotOf(dir_, SnapshotDetail::CONTENTS);
    EXPECT_EQ(after, before) << differenceText(before, after);
  } else {
    EXPECT_EQ(readText(dir_ + "/net/udp.yaml"), "udp: 2\n");
    EXPECT_FALSE(fs::exists(dir_ + "/net/mine.yaml"));
  }
}

INSTANTIATE_TEST_SUITE_P(Dirs, ReplaceDirectoryTest, ::testing::ValuesIn(replaceRows), RowName());

// ---- the journal's proof ----

// What lies under the journal's name when a fetch starts. Nothing of it is entered, emptied or
// removed: the fetch fails with status 4 naming it and saying why. As root and as another user,
// whose DIR it is.
struct ProofRow {
  const char* name;
  // Makes the entry at `journal` for a fetch as `uid`; "" or why this host cannot.
  std::function<std::string(const std::string& journal, int uid)> make;
  const char* why;  // "belongs to user" is followed by the other user's number
};

// The user who is not `uid`: root for another user, another user for root.
int otherThan(int uid) { return uid == 0 ? OTHER : 0; }

// A journal of the tool's, left in `dir` by a fetch as `uid` killed just after it made it (before
// it contacts any board).
std::string killedJournal(const std::string& dir, int uid) {
  ProcessOptions setup;
  setup.uid = uid;
  setup.environment = {"OMBREL_TEST_FETCH_STEP=begun:kill"};
  const ProcessResult result =
      waitProcess(startFetch({"--dir", dir, freshBoardIp()}, setup), std::chrono::seconds(30));
  return result.endingSignal() == SIGKILL ? "" : "the fetch was not killed at the hook";
}

const ProofRow proofRows[] = {
    {"AFile",
     [](const std::string& journal, int uid) {
       writeTextFile(journal, "a file\n");
       ::lchown(journal.c_str(), uid, uid);
       return std::string();
     },
     "is not a directory"},
    {"ASymlinkToADirectory",
     [](const std::string& journal, int uid) {
       makeVictim(journal + ".target", uid);
       fs::create_symlink(fs::path(journal).filename().string() + ".target", journal);
       ::lchown(journal.c_str(), uid, uid);
       return std::string();
     },
     "is not a directory"},
    {"AnotherUsersDirectory",
     [](const std::string& journal, int uid) {
       makeVictim(journal, otherThan(uid));
       return std::string();
     },
     "belongs to user"},
    {"TheUsersDirectoryOpenToOthers",
     [](const std::string& journal, int uid) {
       makeVictim(journal, uid);
       ::chmod(journal.c_str(), 0755);
       return std::string();
     },
     "may be entered by others"},
    {"TheUsersDirectoryWithoutAMark",
     [](const std::string& journal, int uid) {
       makeVictim(journal, uid);
       writeTextFile(journal + "/pending", "");
       ::lchown((journal + "/pending").c_str(), uid, uid);
       return std::string();
     },
     "carries no mark of ombrel's"},
    {"AJournalOfAnotherDir",
     [](const std::string& journal, int uid) {
       const std::string other = fs::path(journal).parent_path().parent_path() / "other";
       fs::create_directories(other);
       ::chown(other.c_str(), uid, uid);
       const std::string cannot = killedJournal(other, uid);
       if (!cannot.empty()) return cannot;
       fs::rename(other + "/.yaml.tar.gz.ombrel-fetch", journal);
       return std::string();
     },
     "carries the mark of another directory"},
};

struct Fetcher {
  const char* name;
  int uid;
};
const Fetcher fetchers[] = {{"AsRoot", 0}, {"AsAnotherUser", OTHER}};

typedef std::tuple<ProofRow, Fetcher> ProofCase;

std::string proofCaseName(const ::testing::TestParamInfo<ProofCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class JournalProofTest : public BaitFixture, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(JournalProofTest, NothingUnprovenIsEntered) {
  const ProofRow& row = std::get<0>(GetParam());
  const int uid = std::get<1>(GetParam()).uid;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of two users";
  makeDir(0755, nameRows[0]);
  ::chown(dir_.c_str(), uid, uid);
  std::string err;
  const std::vector<uint8_t> archive = tarGzOf(scratch_ / "work-first", FIRST);
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(), freshBoardIp());
  ASSERT_EQ(fetchAs(uid, {}, dir_, ip_, scratch_ / "first.err", err).exitStatus(), 0) << err;
  const std::string journal = dir_ + "/.yaml.tar.gz.ombrel-fetch";
  const std::string cannot = row.make(journal, uid);
  if (!cannot.empty()) GTEST_SKIP() << cannot;
  const Snapshot before = snapshotOf(dir_, SnapshotDetail::CONTENTS);

  startBoard(BoardBuilder()
                 .capacity(1 << 20)
                 .tarball(tarGzOf(scratch_ / "work-second", SECOND), ARCHIVE_AT)
                 .build(),
             freshBoardIp());
  const ProcessResult result = fetchAs(uid, {}, dir_, ip_, scratch_ / "second.err", err);

  EXPECT_EQ(result.exitStatus(), 4) << describeStatus(result) << "\n" << err;
  std::string why = row.why;
  if (why == "belongs to user") why += " " + std::to_string(otherThan(uid));
  EXPECT_EQ(err, "ombrel-fetch: " + ip_ + ": " + journal + " is not ombrel-fetch's journal: it " +
                     why + "; move it away\n");
  const Snapshot after = snapshotOf(dir_, SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
}

INSTANTIATE_TEST_SUITE_P(Journals, JournalProofTest,
                         ::testing::Combine(::testing::ValuesIn(proofRows),
                                            ::testing::ValuesIn(fetchers)),
                         proofCaseName);

}  // namespace
}  // namespace ombrel_test
