// The journal of unpackArchive(): a host killed at each named step of a merge, and at random
// while an archive merges over an older tree, leaves DIR, after the next call, exactly as before
// or exactly as after, with nothing of the core's left; a record cut short or damaged is one that
// never began; two calls into one DIR take turns; descriptors running out at any moment leave
// DIR as before; and what another user renames under a reserved name is never removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "core/failure.h"
#include "core/journal.h"
#include "core/ownership_mark.h"
#include "core/staging.h"
#include "core/tree_removal.h"
#include "core/unpack.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"
#include "tests/core/merge_support.h"

namespace ombrel_test {
inline namespace {

namespace core = ombrel::core;
using core::Descriptor;

// ---- the trees ----

// DIR before: what the older archive made.
std::vector<TarMember> oldTree() {
  return {TarMember::directory("top/"),
          TarMember::file("top/a.yaml", "old a\n"),
          TarMember::directory("top/empty/"),
          TarMember::file("top/kept.yaml", "kept\n"),
          TarMember::directory("top/sub/"),
          TarMember::file("top/sub/b.yaml", "old b\n"),
          TarMember::symlink("top/link", "a.yaml")};
}

// The newer archive: replacements (a file, an empty directory by a file, a symlink by a file),
// a new file, and a directory member that gives DIR's directory another mode.
std::vector<TarMember> newTree() {
  TarMember sub = TarMember::directory("top/sub/");
  sub.mode = 0750;
  return {TarMember::directory("top/"),
          TarMember::file("top/a.yaml", "new a\n"),
          TarMember::file("top/empty", "a file where an empty directory was\n"),
          TarMember::file("top/link", "a file where a symlink was\n"),
          TarMember::file("top/new.yaml", "new\n"),
          sub,
          TarMember::file("top/sub/b.yaml", "new b\n")};
}

// Many files, for the random kills: the merge takes long enough to be hit midway.
std::vector<TarMember> manyFiles(const std::string& contents) {
  std::vector<TarMember> members = {TarMember::directory("top/")};
  for (unsigned d = 0; d < 10; ++d) {
    const std::string dir = "top/d" + std::to_string(d) + "/";
    members.push_back(TarMember::directory(dir));
    for (unsigned f = 0; f < 40; ++f)
      members.push_back(TarMember::file(dir + "f" + std::to_string(f) + ".yaml", contents));
  }
  return members;
}

// The archive check refuses a device member before tar runs: a call that recovers and then
// changes nothing.
std::vector<TarMember> refusedTree() { return {TarMember::charDevice("top/dev", 1, 3)}; }

void writeArchive(const std::string& path, const std::vector<TarMember>& members) {
  const std::vector<uint8_t> bytes = tarGz(members);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(core::writeAll(fd, bytes.data(), bytes.size())) << path;
  ::close(fd);
}

// A snapshot without directory times and inode numbers: two trees unpacked alike in two
// directories compare equal.
Snapshot comparable(const std::string& dir) {
  Snapshot snap = withoutDirectoryTimes(snapshotOf(dir));
  static const std::regex inode(" ino [0-9]+");
  for (auto& entry : snap) entry.second = std::regex_replace(entry.second, inode, "");
  return snap;
}

// What unpackArchive() did: "" or the failure's kind number, errno and reason; the recoveries
// it reported, one word each.
struct Unpacked {
  std::string failure;
  core::FailureKind kind = core::FailureKind::TarFailed;
  int error = 0;
  std::vector<std::string> recovered;
};

// `shape`, when given, adds names replaced whole or removed to the merge (a mirror's).
using Shape = std::function<void(int treeFd, core::MergeRequest& merge)>;

Unpacked unpack(const std::string& dir, const std::string& archive, unsigned turnWaitMs = 60000,
                const Shape& shape = {}) {
  Unpacked out;
  Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Descriptor archiveFd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  core::UnpackRequest request;
  request.dirFd = dirFd.get();
  request.archiveFd = archiveFd.get();
  request.archiveShown = archive;
  request.guardPath = OMBREL_GUARD_PATH;
  request.diagnosticsFd = -1;
  request.turnWaitMs = turnWaitMs;
  request.shapeMerge = shape;
  request.recovered = [&](core::Recovery r, const std::string&, const std::string& detail) {
    out.recovered.push_back(r == core::Recovery::PutBack     ? "put back"
                            : r == core::Recovery::Completed ? "completed"
                            : r == core::Recovery::Discarded ? "discarded"
                                                             : "kept: " + detail);
  };
  try {
    core::unpackArchive(request);
  } catch (const core::CoreError& e) {
    out.failure = e.what();
    out.kind = e.failure().kind;
    out.error = e.failure().error;
    if (out.failure.empty()) out.failure = "failed";
  }
  return out;
}

// The names at the top of `dir` that the core reserves for itself.
std::vector<std::string> coreLeftovers(const std::string& dir) {
  std::vector<std::string> left;
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  core::listDirectory(fd.get(), names);
  for (const std::string& name : names)
    if (name.compare(0, std::strlen(core::STAGING_PREFIX), core::STAGING_PREFIX) == 0)
      left.push_back(name);
  return left;
}

// Children that run a merge and are killed at a moment of the test's choosing.
int inChild(const std::function<int()>& work, const std::function<void(pid_t)>& whileRunning = {}) {
  return inForkedChild(work, whileRunning);
}

// Where a child's hook tells the parent that its merge was recorded.
int recordedPipe = -1;

// The step at which a child's hook kills it.
const char* killStep = nullptr;
size_t killIndex = 0;
void killAtStep(const char* step, size_t index) {
  if (std::strcmp(step, killStep) == 0 && index == killIndex) ::raise(SIGKILL);
}

// A scratch directory with DIR made by the older archive, the archives beside it, and the two
// trees DIR may end as.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    putDirectory(dir_, 0755);
    writeArchive(scratch_ / "old.tar.gz", oldTree());
    writeArchive(scratch_ / "new.tar.gz", newTree());
    writeArchive(scratch_ / "refused.tar.gz", refusedTree());
    ASSERT_EQ(unpack(dir_, scratch_ / "old.tar.gz").failure, "");
    old_ = comparable(dir_);
    const std::string other = scratch_ / "reference";
    putDirectory(other, 0755);
    ASSERT_EQ(unpack(other, scratch_ / "old.tar.gz").failure, "");
    ASSERT_EQ(unpack(other, scratch_ / "new.tar.gz").failure, "");
    new_ = comparable(other);
    ASSERT_NE(old_, new_);
  }

  // "old", "new", or the differences from the older tree.
  std::string state() const {
    const Snapshot now = comparable(dir_);
    if (now == old_) return "old";
    if (now == new_) return "new";
    std::string out = "neither:";
    for (const std::string& d : differences(old_, now)) out += " " + d;
    return out;
  }

  ScratchDir scratch_{"ombrel-journal-"};
  const std::string dir_ = scratch_ / "dir";
  Snapshot old_, new_;
};

// ---- the crash table ----

struct CrashRow {
  const char* name;
  const char* step;
  size_t index;
  const char* recovery;             // what the next call reports
  const char* state;                // and how DIR then is
  bool withoutRenameFlags = false;  // the killed call's file system lacks exchange and noreplace
};

// The moves, in order: top/a.yaml, top/empty, top/link (replacements), top/new.yaml (moved in),
// top/sub/b.yaml (a replacement).
const CrashRow crashRows[] = {
    {"Recorded", "recorded", 0, "put back", "old"},
    {"BeforeTheFirstMove", "move", 0, "put back", "old"},
    {"AfterTheFirstExchange", "moved", 0, "put back", "old"},
    {"AfterAnEmptyDirectoryWasReplaced", "moved", 1, "put back", "old"},
    {"BeforeAMoveIn", "move", 3, "put back", "old"},
    {"AfterAMoveIn", "moved", 3, "put back", "old"},
    {"AfterTheLastMove", "moved", 4, "put back", "old"},
    {"ModesGiven", "finished", 0, "put back", "old"},
    {"Synced", "synced", 0, "put back", "old"},
    {"Committed", "committed", 0, "completed", "new"},
    {"WhileTheJournalGoes", "removing", 0, "completed", "new"},
    // Where DIR's entry is set aside before the staged one takes its place.
    {"SetAsideWithoutRenameFlags", "displaced", 0, "put back", "old", true},
    {"AfterAReplacementWithoutRenameFlags", "moved", 1, "put back", "old", true},
    {"SyncedWithoutRenameFlags", "synced", 0, "put back", "old", true},
    {"CommittedWithoutRenameFlags", "committed", 0, "completed", "new", true},
};

// Runs `merge` in a child that the core's step hook kills at the row's step, on a file system
// without the rename flags where the row asks for it: how the child ended (128 + SIGKILL when
// the step was reached).
int killedAtStep(const CrashRow& row, const std::string& scratch,
                 const std::function<void()>& merge) {
  return inChild([&] {
    if (row.withoutRenameFlags && !withoutRenameFlags(scratch).empty()) return 3;
    killStep = row.step;
    killIndex = row.index;
    core::stepHook = killAtStep;
    merge();
    return 0;
  });
}

class CrashTest : public JournalTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(CrashTest, TheNextCallLeavesTheDirectoryOldOrNewAndNothingOfTheCores) {
  const CrashRow& row = GetParam();
  const int ended =
      killedAtStep(row, scratch_.path(), [&] { unpack(dir_, scratch_ / "new.tar.gz"); });
  ASSERT_EQ(ended, 128 + SIGKILL) << "the step was not reached";
  EXPECT_EQ(coreLeftovers(dir_).size(), 1u) << "the killed call left no journal";
  // The next call recovers first, then its archive is refused: DIR as the recovery left it.
  const Unpacked next = unpack(dir_, scratch_ / "refused.tar.gz");
  EXPECT_EQ(next.kind, core::FailureKind::ArchiveRefused) << next.failure;
  EXPECT_EQ(next.recovered, std::vector<std::string>{row.recovery});
  EXPECT_EQ(state(), row.state);
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashTest, ::testing::ValuesIn(crashRows),
                         [](const ::testing::TestParamInfo<CrashRow>& info) {
                           return std::string(info.param.name);
                         });

// A record cut short or damaged is a journal that never began: nothing of DIR's is removed.
struct DamageRow {
  const char* name;
  std::function<void(const std::string& record)> damage;
};

class DamagedRecordTest : public JournalTest, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(DamagedRecordTest, IsAJournalThatNeverBegan) {
  ASSERT_EQ(inChild([&] {
              killStep = "move";
              killIndex = 0;
              core::stepHook = killAtStep;
              unpack(dir_, scratch_ / "new.tar.gz");
              return 0;
            }),
            128 + SIGKILL);
  const std::vector<std::string> journals = coreLeftovers(dir_);
  ASSERT_EQ(journals.size(), 1u);
  const std::string record = dir_ + "/" + journals[0] + "/record";
  ASSERT_TRUE(pathExists(record));
  GetParam().damage(record);
  const Unpacked next = unpack(dir_, scratch_ / "refused.tar.gz");
  EXPECT_EQ(next.recovered, std::vector<std::string>{"put back"});
  EXPECT_EQ(state(), "old");
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

const DamageRow damageRows[] = {
    {"CutInHalf",
     [](const std::string& record) {
       struct stat st;
       ::stat(record.c_str(), &st);
       ASSERT_EQ(::truncate(record.c_str(), st.st_size / 2), 0);
     }},
    {"WithoutItsLastByte",
     [](const std::string& record) {
       struct stat st;
       ::stat(record.c_str(), &st);
       ASSERT_EQ(::truncate(record.c_str(), st.st_size - 1), 0);
     }},
    {"OneByteChanged",
     [](const std::string& record) {
       const int fd = ::open(record.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::pwrite(fd, "X", 1, 20), 1);
       ::close(fd);
     }},
    {"Empty", [](const std::string& record) { ASSERT_EQ(::truncate(record.c_str(), 0), 0); }},
};

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecordTest, ::testing::ValuesIn(damageRows),
                         [](const ::testing::TestParamInfo<DamageRow>& info) {
                           return std::string(info.param.name);
                         });

// Many files merged over an older tree: the archives of both trees and of a refused one, and
// fresh directories holding the old tree.
class ManyFilesMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    writeArchive(scratch / "old.tar.gz", manyFiles("old\n"));
    writeArchive(scratch / "new.tar.gz", manyFiles("new contents\n"));
    writeArchive(scratch / "refused.tar.gz", refusedTree());
  }
  std::string fresh(const std::string& name) {
    const std::string dir = scratch / name;
    putDirectory(dir, 0755);
    EXPECT_EQ(unpack(dir, scratch / "old.tar.gz").failure, "");
    return dir;
  }
  ScratchDir scratch{"ombrel-journal-"};
};
using JournalRandomKills = ManyFilesMerge;
using JournalKilledWhileItGoes = ManyFilesMerge;

// Killed at random moments while many files merge over an older tree, 30 rounds: each time the
// next call leaves DIR exactly old or exactly new.
TEST_F(JournalRandomKills, EveryRoundLeavesTheDirectoryOldOrNew) {
  const std::string reference = fresh("reference");
  const Snapshot oldTree = comparable(reference);
  EXPECT_EQ(unpack(reference, scratch / "new.tar.gz").failure, "");
  const Snapshot newTree = comparable(reference);

  // How long a merge takes here, from its record to the call's end.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const auto mergeInChild = [&](const std::string& dir) {
    return [&, dir] {
      ::close(pipeFds[0]);
      core::stepHook = [](const char* step, size_t) {
        if (std::strcmp(step, "recorded") == 0 && ::write(recordedPipe, "r", 1) != 1) ::_exit(3);
      };
      return unpack(dir, scratch / "new.tar.gz").failure.empty() ? 0 : 1;
    };
  };
  recordedPipe = pipeFds[1];
  std::chrono::microseconds mergeTime{0};
  {
    const std::string dir = fresh("timed");
    std::chrono::steady_clock::time_point recorded;
    EXPECT_EQ(inChild(mergeInChild(dir),
                      [&](pid_t) {
                        char byte;
                        EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1);
                        recorded = std::chrono::steady_clock::now();
                      }),
              0);
    mergeTime = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - recorded);
  }
  std::mt19937 random(20270104);
  // Half the time from the record to the end: the commit comes late in the merge, the removal
  // of the old entries after it.
  std::uniform_int_distribution<long> delay(0, std::max<long>(1, mergeTime.count() / 2));
  unsigned oldRounds = 0, newRounds = 0;
  for (unsigned round = 0; round < 30; ++round) {
    const std::string dir = fresh("round" + std::to_string(round));
    const long at = delay(random);
    inChild(mergeInChild(dir), [&](pid_t child) {
      char byte;
      if (::read(pipeFds[0], &byte, 1) == 1)
        std::this_thread::sleep_for(std::chrono::microseconds(at));
      ::kill(child, SIGKILL);
    });
    const Unpacked next = unpack(dir, scratch / "refused.tar.gz");
    EXPECT_EQ(next.kind, core::FailureKind::ArchiveRefused) << next.failure;
    const Snapshot now = comparable(dir);
    if (now == oldTree)
      ++oldRounds;
    else if (now == newTree)
      ++newRounds;
    else
      ADD_FAILURE() << "round " << round << " (killed " << at << " us into the merge) left "
                    << differences(oldTree, now).size() << " differences from the old tree";
    EXPECT_EQ(coreLeftovers(dir), std::vector<std::string>()) << "round " << round;
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  std::printf("merge of %zu files: %ld us; rounds left old: %u, new: %u\n", manyFiles("").size(),
              static_cast<long>(mergeTime.count()), oldRounds, newRounds);
}

// A call killed while its journal goes, after the commit, at times spread over the removal of
// DIR's old entries: the journal keeps its mark until it is empty, so the next call still knows
// it for its own and removes the rest; DIR is new and nothing of the core's is left.
long alarmAfterUs = 0;
std::chrono::steady_clock::time_point removalBegan;

TEST_F(JournalKilledWhileItGoes, TheNextCallRemovesTheRest) {
  // How long the removal of the journal with DIR's 400 old entries takes here.
  const std::string timed = fresh("timed");
  core::stepHook = [](const char* step, size_t) {
    if (std::strcmp(step, "removing") == 0) removalBegan = std::chrono::steady_clock::now();
  };
  ASSERT_EQ(unpack(timed, scratch / "new.tar.gz").failure, "");
  core::stepHook = nullptr;
  const long removal = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - removalBegan)
                           .count();
  unsigned killed = 0;
  const unsigned ROUNDS = 20;
  for (unsigned round = 0; round < ROUNDS; ++round) {
    const std::string dir = fresh("round" + std::to_string(round));
    alarmAfterUs = std::max<long>(1, removal * round / ROUNDS);
    const int ended = inChild([&] {
      // SIGALRM's default action ends the process wherever the removal is.
      core::stepHook = [](const char* step, size_t) {
        if (std::strcmp(step, "removing") != 0) return;
        itimerval timer{};
        timer.it_value.tv_usec = alarmAfterUs;
        ::setitimer(ITIMER_REAL, &timer, nullptr);
      };
      const int status = unpack(dir, scratch / "new.tar.gz").failure.empty() ? 0 : 1;
      ::pause();  // a removal that finished first ends with the alarm here
      return status;
    });
    ASSERT_EQ(ended, 128 + SIGALRM) << "round " << round;
    if (!coreLeftovers(dir).empty()) ++killed;
    const Unpacked next = unpack(dir, scratch / "refused.tar.gz");
    EXPECT_EQ(next.kind, core::FailureKind::ArchiveRefused) << next.failure;
    // Killed before the commit's mark went: completed; after it: a journal that claims nothing.
    EXPECT_TRUE(next.recovered.empty() || next.recovered == std::vector<std::string>{"completed"} ||
                next.recovered == std::vector<std::string>{"discarded"})
        << "round " << round << ": " << (next.recovered.empty() ? "" : next.recovered[0]);
    EXPECT_EQ(coreLeftovers(dir), std::vector<std::string>()) << "round " << round;
    EXPECT_EQ(readText(dir + "/top/d0/f0.yaml"), "new contents\n") << "round " << round;
  }
  std::printf("removal of a journal: %ld us; killed during it: %u of %u rounds\n", removal, killed,
              ROUNDS);
}

// ---- two calls into one DIR ----

// A call held at its first move: a second call waits for its turn, never recovering the first
// one's journal, and unpacks once the first has ended; one that may not wait that long fails
// naming the wait and changes nothing.
TEST_F(JournalTest, TwoCallsTakeTurns) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  recordedPipe = ready[1];
  std::string second, impatient;
  std::vector<std::string> secondRecovered;
  const int first = inChild(
      [&] {
        core::stepHook = [](const char* step, size_t index) {
          if (std::strcmp(step, "move") != 0 || index != 0) return;
          if (::write(recordedPipe, "m", 1) != 1) ::_exit(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        };
        return unpack(dir_, scratch_ / "new.tar.gz").failure.empty() ? 0 : 1;
      },
      [&](pid_t) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const Unpacked early = unpack(dir_, scratch_ / "old.tar.gz", 100);
        impatient = early.failure;
        EXPECT_EQ(early.kind, core::FailureKind::DirectoryUnusable);
        EXPECT_EQ(early.error, EWOULDBLOCK);
        const Unpacked waited = unpack(dir_, scratch_ / "old.tar.gz", 20000);
        second = waited.failure;
        secondRecovered = waited.recovered;
      });
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(first, 0);
  EXPECT_NE(impatient.find("another unpacking into it still ran after 100 ms"), std::string::npos)
      << impatient;
  EXPECT_EQ(second, "");
  EXPECT_EQ(secondRecovered, std::vector<std::string>());
  // The second call unpacked the older archive over the newer tree: the names only the newer
  // one has stay, the rest is old again.
  EXPECT_EQ(readText(dir_ + "/top/a.yaml"), "old a\n");
  EXPECT_EQ(readText(dir_ + "/top/new.yaml"), "new\n");
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

// ---- descriptors ----

// The descriptor table filled at the first move: the merge fails, and putting DIR back and
// removing what the call made still find the descriptors they need.
TEST_F(JournalTest, DescriptorsRunningOutAtTheFirstMoveLeaveTheDirectoryAsBefore) {
  const int ended = inChild([&] {
    core::stepHook = [](const char* step, size_t index) {
      if (std::strcmp(step, "move") == 0 && index == 0)
        while (::dup(0) >= 0) {
        }
    };
    const Unpacked u = unpack(dir_, scratch_ / "new.tar.gz");
    if (u.kind != core::FailureKind::MergeFailed || u.error != EMFILE) {
      std::fprintf(stderr, "unexpected: %s\n", u.failure.c_str());
      return 1;
    }
    return u.failure.find("could not put back") == std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(state(), "old");
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

// Every limit of open descriptors from 4 to 40: the call succeeds (DIR new) or fails with DIR as
// before; either way nothing of the core's is left.
TEST_F(JournalTest, AtEveryDescriptorLimitTheDirectoryIsOldOrNewAndNothingIsLeft) {
  const std::string archive = scratch_ / "new.tar.gz";
  std::string endings;  // f for a failure, s for a success, by limit
  for (rlim_t limit = 4; limit <= 40; ++limit) {
    const int ended = inChild([&] {
      // Only the standard three and what the call is given stay open.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int archiveFd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
      const struct rlimit bound = {limit, limit};
      if (dirFd < 0 || archiveFd < 0 || ::setrlimit(RLIMIT_NOFILE, &bound) != 0) return 3;
      core::UnpackRequest request;
      request.dirFd = dirFd;
      request.archiveFd = archiveFd;
      request.archiveShown = archive;
      request.guardPath = OMBREL_GUARD_PATH;
      request.diagnosticsFd = -1;
      try {
        core::unpackArchive(request);
        return 0;
      } catch (const core::CoreError& e) {
        std::fprintf(stderr, "limit %u: %s\n", static_cast<unsigned>(limit), e.what());
        return std::string(e.what()).find("could not put back") == std::string::npos ? 1 : 2;
      }
    });
    const std::string now = state();
    endings += ended == 0 ? 's' : 'f';
    EXPECT_TRUE((ended == 0 && now == "new") || (ended == 1 && now == "old"))
        << "limit " << limit << ": ended " << ended << ", the directory " << now;
    EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>()) << "limit " << limit;
    if (ended == 0) {
      // Back to the older tree for the next limit.
      ASSERT_EQ(unpack(dir_, scratch_ / "old.tar.gz").failure, "");
      ASSERT_EQ(::unlink((dir_ + "/top/new.yaml").c_str()), 0);
      ::chmod((dir_ + "/top/sub").c_str(), 0755);
      ASSERT_EQ(state(), "old") << "limit " << limit;
    }
  }
  std::printf("descriptor limits 4 to 40: %s\n", endings.c_str());
  EXPECT_EQ(endings.back(), 's') << "not even 40 descriptors were enough";
}

// ---- what another user renames under a reserved name ----

struct BaitRow {
  const char* name;
  unsigned owner;     // who made the directory renamed under the reserved name
  bool sticky;        // DIR's sticky bit
  const char* bait;   // the reserved name
  bool otherJournal;  // the directory is a journal the core left in another DIR
};

const BaitRow baitRows[] = {
    {"RootsInAnOpenDir", 0, false, ".ombrel-unpack.keep1", false},
    {"RootsInAStickyDir", 0, true, ".ombrel-unpack.keep1", false},
    {"NobodysInAnOpenDir", NOBODY, false, ".ombrel-unpack.keep1", false},
    {"NobodysInAStickyDir", NOBODY, true, ".ombrel-unpack.keep1", false},
    {"RootsUnderAJournalsNameInAnOpenDir", 0, false, ".ombrel-unpack.Jx7Q2a", false},
    {"NobodysUnderAJournalsNameInAStickyDir", NOBODY, true, ".ombrel-unpack.Jx7Q2a", false},
    {"AJournalOfAnotherDirectory", 0, false, ".ombrel-unpack.keep1", true},
};

class BaitTest : public ::testing::TestWithParam<BaitRow> {};

// Root's private directory (0700, holding a 0600 file) or another user's, renamed by another
// user to a reserved name in a DIR everyone may write: root's calls into DIR, one of them killed
// midway and recovered, remove or empty nothing of it.
TEST_P(BaitTest, NothingUnderAReservedNameIsRemovedOrEmptied) {
  const BaitRow& row = GetParam();
  ::umask(022);
  const std::unique_ptr<ScratchDir> scratch = scratchOwnedBy(NOBODY);
  const std::string dir = scratch->path() + "/dir";
  putDirectory(dir, row.sticky ? 01777 : 0777);
  writeArchive(scratch->path() + "/new.tar.gz", newTree());
  writeArchive(scratch->path() + "/old.tar.gz", oldTree());
  ASSERT_EQ(unpack(dir, scratch->path() + "/old.tar.gz").failure, "");
  std::string keep = dir + "/keep";
  if (row.otherJournal) {
    // A journal a killed call left in another DIR of root's, moved in.
    const std::string other = scratch->path() + "/other";
    putDirectory(other, 0755);
    ASSERT_EQ(inChild([&] {
                killStep = "move";
                killIndex = 0;
                core::stepHook = killAtStep;
                unpack(other, scratch->path() + "/new.tar.gz");
                return 0;
              }),
              128 + SIGKILL);
    const std::vector<std::string> left = coreLeftovers(other);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(::rename((other + "/" + left[0]).c_str(), keep.c_str()), 0);
  } else {
    const std::string made = inChildAs(row.owner, [&] {
      ::umask(077);
      putDirectory(keep, 0700);
      putFile(keep + "/secret", "private\n", 0600);
      return std::string();
    });
    ASSERT_EQ(made, "");
  }
  const Snapshot baitBefore = snapshotOf(keep);
  // Another user renames it; in a sticky DIR only its owner may.
  const std::string renamed = dir + "/" + row.bait;
  const std::string renaming = inChildAs(NOBODY, [&] {
    return ::rename(keep.c_str(), renamed.c_str()) == 0 ? "" : std::string(std::strerror(errno));
  });
  const bool movable = !row.sticky || row.owner == NOBODY;
  EXPECT_EQ(renaming.empty(), movable) << renaming;
  if (renaming.empty()) keep = renamed;

  ASSERT_EQ(inChild([&] {
              killStep = "moved";
              killIndex = 1;
              core::stepHook = killAtStep;
              unpack(dir, scratch->path() + "/new.tar.gz");
              return 0;
            }),
            128 + SIGKILL);
  const Unpacked recovering = unpack(dir, scratch->path() + "/old.tar.gz");
  EXPECT_EQ(recovering.failure, "");
  EXPECT_EQ(recovering.recovered, std::vector<std::string>{"put back"});
  EXPECT_EQ(unpack(dir, scratch->path() + "/new.tar.gz").failure, "");
  EXPECT_EQ(differences(baitBefore, snapshotOf(keep)), std::vector<std::string>());
  const std::vector<std::string> left = coreLeftovers(dir);
  EXPECT_EQ(left,
            renaming.empty() ? std::vector<std::string>{row.bait} : std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Baits, BaitTest, ::testing::ValuesIn(baitRows),
                         [](const ::testing::TestParamInfo<BaitRow>& info) {
                           return std::string(info.param.name);
                         });

// After a crash that left DIR's top/a.yaml exchanged into the journal, someone changes the name
// in DIR before the next call: an entry removed there lets the old one come back; a new one
// there is left alone, and the old one stays in the journal, which stays (said so), rather than
// either being lost.
TEST_F(JournalTest, WhatChangedInDirectoryAfterACrashIsNeitherLostNorOverwritten) {
  const auto crash = [&] {
    ASSERT_EQ(inChild([&] {
                killStep = "moved";
                killIndex = 0;
                core::stepHook = killAtStep;
                unpack(dir_, scratch_ / "new.tar.gz");
                return 0;
              }),
              128 + SIGKILL);
    ASSERT_EQ(readText(dir_ + "/top/a.yaml"), "new a\n");
  };
  crash();
  ASSERT_EQ(::unlink((dir_ + "/top/a.yaml").c_str()), 0);
  Unpacked next = unpack(dir_, scratch_ / "refused.tar.gz");
  EXPECT_EQ(next.recovered, std::vector<std::string>{"put back"});
  EXPECT_EQ(state(), "old");

  crash();
  ASSERT_EQ(::unlink((dir_ + "/top/a.yaml").c_str()), 0);
  putFile(dir_ + "/top/a.yaml", "someone's own\n");
  next = unpack(dir_, scratch_ / "refused.tar.gz");
  EXPECT_EQ(next.recovered,
            std::vector<std::string>{"kept: could not put back 'top/a.yaml': File exists"});
  EXPECT_EQ(readText(dir_ + "/top/a.yaml"), "someone's own\n");
  const std::vector<std::string> left = coreLeftovers(dir_);
  ASSERT_EQ(left.size(), 1u);
  bool oldKept = false;
  for (const auto& entry : snapshotOf(dir_ + "/" + left[0]))
    if (entry.second.find("contents old a\n") != std::string::npos) oldKept = true;
  EXPECT_TRUE(oldKept) << "the old top/a.yaml is not in the journal";
}

// ---- a mirror's merge: top-level names replaced whole, and names removed ----

// DIR before: a directory the archive replaces whole, one that goes with the change, and a file
// that is neither.
std::vector<TarMember> mirrorOld() {
  return {TarMember::directory("top/"),          TarMember::file("top/a.yaml", "old a\n"),
          TarMember::directory("top/sub/"),      TarMember::file("top/sub/b.yaml", "old b\n"),
          TarMember::directory("gone/"),         TarMember::file("gone/c.yaml", "gone c\n"),
          TarMember::file("kept.yaml", "kept\n")};
}

// After: top/ holds only what the archive gives it (a merge as tar's would keep top/a.yaml).
std::vector<TarMember> mirrorNew() {
  return {TarMember::directory("top/"), TarMember::file("top/n.yaml", "new n\n")};
}

// Every top-level name of the staged tree replaced whole; gone/ removed.
void mirrorShape(int treeFd, core::MergeRequest& merge) {
  std::vector<std::string> names;
  core::listDirectory(treeFd, names);
  merge.replacedWhole.insert(names.begin(), names.end());
  merge.removedNames = {{"gone", {0, 0}}};
}

class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    putDirectory(dir_, 0755);
    writeArchive(scratch_ / "old.tar.gz", mirrorOld());
    writeArchive(scratch_ / "new.tar.gz", mirrorNew());
    writeArchive(scratch_ / "kept.tar.gz", {TarMember::file("kept.yaml", "kept\n")});
    writeArchive(scratch_ / "refused.tar.gz", refusedTree());
    ASSERT_EQ(unpack(dir_, scratch_ / "old.tar.gz").failure, "");
    old_ = comparable(dir_);
    const std::string other = scratch_ / "reference";
    putDirectory(other, 0755);
    ASSERT_EQ(unpack(other, scratch_ / "kept.tar.gz").failure, "");
    ASSERT_EQ(unpack(other, scratch_ / "new.tar.gz").failure, "");
    new_ = comparable(other);
  }

  std::string state() const {
    const Snapshot now = comparable(dir_);
    if (now == old_) return "old";
    if (now == new_) return "new";
    std::string out = "neither:";
    for (const std::string& d : differences(old_, now)) out += " " + d;
    return out;
  }

  Unpacked mirror() { return unpack(dir_, scratch_ / "new.tar.gz", 60000, mirrorShape); }

  ScratchDir scratch_{"ombrel-mirror-"};
  const std::string dir_ = scratch_ / "dir";
  Snapshot old_, new_;
};

TEST_F(MirrorTest, ReplacesNamesWholeAndRemovesWhatGoes) {
  const Unpacked done = mirror();
  ASSERT_EQ(done.failure, "");
  EXPECT_EQ(state(), "new");
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

// The steps, in order: top (replaced whole, step 0), gone (removed, step 1): what goes with the
// change goes last.
const CrashRow mirrorCrashRows[] = {
    {"Recorded", "recorded", 0, "put back", "old"},
    {"AfterTheWholeReplacement", "moved", 0, "put back", "old"},
    {"BeforeTheRemoval", "move", 1, "put back", "old"},
    {"RemovedIntoTheJournal", "displaced", 1, "put back", "old"},
    {"AfterTheRemoval", "moved", 1, "put back", "old"},
    {"Synced", "synced", 0, "put back", "old"},
    {"Committed", "committed", 0, "completed", "new"},
    {"WhileTheJournalGoes", "removing", 0, "completed", "new"},
    {"WholeReplacementSetAsideWithoutRenameFlags", "displaced", 0, "put back", "old", true},
    {"AfterTheWholeReplacementWithoutRenameFlags", "moved", 0, "put back", "old", true},
};

class MirrorCrashTest : public MirrorTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(MirrorCrashTest, TheNextCallLeavesTheDirectoryOldOrNewAndNothingOfTheCores) {
  const CrashRow& row = GetParam();
  const int ended = killedAtStep(row, scratch_.path(), [&] { mirror(); });
  ASSERT_EQ(ended, 128 + SIGKILL) << "the step was not reached";
  const Unpacked next = unpack(dir_, scratch_ / "refused.tar.gz");
  EXPECT_EQ(next.kind, core::FailureKind::ArchiveRefused) << next.failure;
  EXPECT_EQ(next.recovered, std::vector<std::string>{row.recovery});
  EXPECT_EQ(state(), row.state);
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Steps, MirrorCrashTest, ::testing::ValuesIn(mirrorCrashRows),
                         [](const ::testing::TestParamInfo<CrashRow>& info) {
                           return std::string(info.param.name);
                         });

// Another directory swapped under the removed name once the plan was made: the merge fails,
// and the swapped directory is back under its name, untouched; DIR is otherwise as before.
std::string swapDir;
void swapGoneWhenRecorded(const char* step, size_t) {
  if (std::strcmp(step, "recorded") != 0) return;
  ::rename((swapDir + "/gone").c_str(), (swapDir + "/gone.first").c_str());
  putDirectory(swapDir + "/gone", 0700);
  putFile(swapDir + "/gone/private", "someone's own\n");
}

TEST_F(MirrorTest, AnEntrySwappedUnderARemovedNameIsPutBackUntouched) {
  swapDir = dir_;
  core::stepHook = swapGoneWhenRecorded;
  const Unpacked done = mirror();
  core::stepHook = nullptr;
  EXPECT_EQ(done.kind, core::FailureKind::MergeFailed) << done.failure;
  EXPECT_EQ(done.error, ESTALE) << done.failure;
  EXPECT_NE(done.failure.find("'gone'"), std::string::npos) << done.failure;
  EXPECT_EQ(readText(dir_ + "/gone/private"), "someone's own\n");
  EXPECT_EQ(readText(dir_ + "/gone.first/c.yaml"), "gone c\n");
  EXPECT_EQ(readText(dir_ + "/top/a.yaml"), "old a\n");
  EXPECT_EQ(coreLeftovers(dir_), std::vector<std::string>());
}

}  // namespace
}  // namespace ombrel_test
