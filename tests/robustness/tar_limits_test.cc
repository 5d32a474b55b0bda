// tar under its kernel limits, started through the component that untar() uses, with no
// reading of the archive before it: what the kernel stops alone. Each hostile archive is built
// byte by byte, unpacked by the system's tar as root and as nobody, and judged on disk: no
// special file anywhere, nothing outside the directory changed, and the member tar was stopped
// at named with the reason. Also how the calling process fares while tar runs: its signals,
// its signal dispositions as tar gets them, a SIGTERM that ends it, and a mount namespace
// without /proc.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "support.h"
#include "tar_process.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const unsigned OTHER_USER = 4321;  // the owner of what another user planted in the directory

// The options untar() gives tar after the archive and the directory.
std::vector<std::string> tarArgs(const std::string& archive, const std::string& dir) {
  return {"tar",          "-zxf", archive, "-C", dir, "--no-same-owner", "--no-same-permissions",
          "--force-local"};
}

// ---- The table -------------------------------------------------------------------------------

// What another user left in the directory before the unpacking.
enum Plant {
  NOTHING,
  LINK_TO_OUTSIDE_DIR,   // DIR/link -> {scratch}/outside
  LINK_TO_OUTSIDE_FILE,  // DIR/victim.yaml -> {scratch}/outside/target
};

// Names and targets may hold "{scratch}", the scratch tree's absolute path.
struct LimitRow {
  const char* name;
  std::vector<TarMember> members;
  Plant plant;
  const char* member;  // the member tar is stopped at; "" when none is
  const char* reason;  // what tar says about it after "<member>: "
  bool onlyLandlock;   // without Landlock, no kernel limit stops it (the check does)
};

const char* const MKNOD = "Cannot mknod: Operation not permitted";
const char* const MKFIFO = "Cannot mkfifo: Operation not permitted";
const char* const NOT_A_DIRECTORY = "Cannot open: Not a directory";
const char* const OPEN_DENIED = "Cannot open: Permission denied";
const char* const MKDIR_DENIED = "Cannot mkdir: Permission denied";

const LimitRow ROWS[] = {
    {"CharacterDevice",
     {TarMember::charDevice("top/null", 1, 3)},
     NOTHING,
     "top/null",
     MKNOD,
     false},
    // Block major 0 is never given to a driver: the node would reach no device.
    {"BlockDevice", {TarMember::blockDevice("top/disk", 0, 0)}, NOTHING, "top/disk", MKNOD, false},
    {"Fifo", {TarMember::fifo("top/pipe")}, NOTHING, "top/pipe", MKFIFO, false},
    {"FifoNamedLikeTheOutputFile",
     {TarMember::file("top/a.yaml", "a: 1\n"), TarMember::fifo("top/yaml.tar.gz")},
     NOTHING,
     "top/yaml.tar.gz",
     MKFIFO,
     false},
    {"DeviceAfterADirectory",
     {TarMember::directory("top/sub/"), TarMember::charDevice("top/sub/zero", 1, 5)},
     NOTHING,
     "top/sub/zero",
     MKNOD,
     false},
    // tar's own care: a link that may lead out is made last, a placeholder file standing in for
    // it until then, so no member goes through it.
    {"AbsoluteSymlinkThenFileThroughIt",
     {TarMember::symlink("top/link", "{scratch}/outside"),
      TarMember::file("top/link/escape.yaml", "escaped\n")},
     NOTHING,
     "top/link/escape.yaml",
     NOT_A_DIRECTORY,
     false},
    {"ChainedSymlinksThenFileThroughThem",
     {TarMember::symlink("top/a", "."), TarMember::symlink("top/b", "a/a/.."),
      TarMember::symlink("top/c", "b/b/../.."), TarMember::file("top/c/escape.yaml", "escaped\n")},
     NOTHING,
     "top/c/escape.yaml",
     NOT_A_DIRECTORY,
     false},
    // What another user planted in the directory: only Landlock keeps root's tar from
    // writing through it.
    {"PlantedLinkCrossedByAFile",
     {TarMember::file("link/escape.yaml", "escaped\n")},
     LINK_TO_OUTSIDE_DIR,
     "link/escape.yaml",
     OPEN_DENIED,
     true},
    {"PlantedLinkCrossedByADirectory",
     {TarMember::directory("link/made/"), TarMember::file("link/made/escape.yaml", "escaped\n")},
     LINK_TO_OUTSIDE_DIR,
     "link/made",
     MKDIR_DENIED,
     true},
    // tar replaces what lies at a member's own name; the planted link is removed, not followed.
    {"PlantedLinkAtAMembersName",
     {TarMember::file("victim.yaml", "overwritten\n")},
     LINK_TO_OUTSIDE_FILE,
     "",
     "",
     false},
};

class TarLimitsTest : public ::testing::TestWithParam<std::tuple<LimitRow, bool>> {};

std::string expandScratch(std::string s, const std::string& scratch) {
  for (size_t at; (at = s.find("{scratch}")) != std::string::npos;) s.replace(at, 9, scratch);
  return s;
}

TEST_P(TarLimitsTest, TheKernelStopsWhatTheArchiveAsks) {
  const LimitRow& row = std::get<0>(GetParam());
  const bool asNobody = std::get<1>(GetParam());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as root and as nobody";
  if (row.onlyLandlock && ombrel::tarprocess::landlockAbi() == 0)
    GTEST_SKIP() << "the kernel offers no Landlock here; the check before tar stops this row";

  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string dir = scratch / "work/out";
  fs::create_directories(dir);
  fs::create_directories(scratch / "outside");
  writeFile(scratch / "outside/target", {'s', 'e', 'c', 'r', 'e', 't', '\n'});
  ::chmod((scratch / "work").c_str(), 0755);
  if (asNobody) {
    ASSERT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
  }
  const std::string link = row.plant == LINK_TO_OUTSIDE_DIR ? dir + "/link" : dir + "/victim.yaml";
  if (row.plant != NOTHING) {
    fs::create_symlink(
        row.plant == LINK_TO_OUTSIDE_DIR ? scratch / "outside" : scratch / "outside/target", link);
    ASSERT_EQ(::lchown(link.c_str(), OTHER_USER, OTHER_USER), 0);
  }
  std::vector<TarMember> members;
  for (TarMember m : row.members) {
    m.linkTarget = expandScratch(m.linkTarget, scratch.path());
    members.push_back(m);
  }
  const std::string archive = scratch / "archive.tar.gz";
  writeFile(archive, tarGz(members));
  ::chmod(archive.c_str(), 0644);

  const Snapshot before = snapshotOf(scratch.path());
  ombrel::tarprocess::Outcome tar;
  Outcome captured = runCaptured([&] {
    const std::string report = inChildAs(asNobody ? NOBODY : 0, [&] {
      const ombrel::tarprocess::Outcome o =
          ombrel::tarprocess::run(tarArgs(archive, dir), dir, archive);
      return std::to_string(o.status) + "\n" + o.member + "\n" + o.firstMemberError;
    });
    const size_t first = report.find('\n'), second = report.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << report;
    tar.status = std::stoi(report.substr(0, first));
    tar.member = report.substr(first + 1, second - first - 1);
    tar.firstMemberError = report.substr(second + 1);
  });
  std::printf("%s: %s; tar said:\n%s", row.name,
              ombrel::tarprocess::describeExit(tar.status).c_str(), captured.err.c_str());

  EXPECT_EQ(specialFilesIn(scratch.path()), std::vector<std::string>());
  EXPECT_EQ(differences(before, snapshotOf(scratch.path()), "work/out"),
            std::vector<std::string>());
  if (*row.member) {
    EXPECT_FALSE(WIFEXITED(tar.status) && WEXITSTATUS(tar.status) == 0);
    EXPECT_EQ(tar.member, row.member);
    EXPECT_EQ(tar.firstMemberError, std::string(row.member) + ": " + row.reason);
    // tar's own words reach the host's standard error.
    EXPECT_NE(captured.err.find("tar: " + tar.firstMemberError + "\n"), std::string::npos)
        << captured.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, TarLimitsTest,
                         ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LimitRow, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_AsNobody" : "_AsRoot");
                         });

// ---- What the host sees ----------------------------------------------------------------------

// A program `tar` in `bin` that runs the shell lines `body`.
std::string fakeTar(const std::string& bin, const std::string& body) {
  fs::create_directories(bin);
  const std::string path = bin + "/tar";
  const std::string script = "#!/bin/bash\n" + body + "\n";
  writeFile(path, std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits up to `bound` for `path` to exist.
bool waitFor(const std::string& path, std::chrono::seconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  while (!pathExists(path)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(TarProcess, StandardErrorIsForwardedLineByLineAndTheFirstMemberErrorKept) {
  ScratchDir scratch;
  const std::string tar =
      fakeTar(scratch / "bin",
              "echo 'gzip: a word first' >&2\n"
              "echo 'tar: top/dev: Cannot mknod: Operation not permitted' >&2\n"
              "echo 'tar: top/fifo: Cannot mknod: Operation not permitted' >&2\n"
              "printf 'tar: Exiting with failure status due to previous errors' >&2\n"
              "exit 2");
  ombrel::tarprocess::Outcome o;
  const Outcome captured =
      runCaptured([&] { o = ombrel::tarprocess::run({tar}, scratch.path(), "the-archive"); });
  ASSERT_FALSE(captured.threw()) << captured.errorText();
  EXPECT_EQ(captured.err,
            "gzip: a word first\n"
            "tar: top/dev: Cannot mknod: Operation not permitted\n"
            "tar: top/fifo: Cannot mknod: Operation not permitted\n"
            "tar: Exiting with failure status due to previous errors");
  EXPECT_EQ(o.member, "top/dev");
  EXPECT_EQ(o.firstMemberError, "top/dev: Cannot mknod: Operation not permitted");
  EXPECT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(WEXITSTATUS(o.status), 2);
}

// What tar starts (gzip, in a real unpacking) is limited as tar is: a program two levels down
// makes no FIFO, even in the directory, and writes nothing outside it.
TEST(TarProcess, WhatTarStartsIsLimitedToo) {
  ScratchDir scratch;
  const std::string dir = scratch / "dir";
  fs::create_directories(dir);
  fs::create_directories(scratch / "outside");
  const std::string words = dir + "/words";
  const std::string tar = fakeTar(
      scratch / "bin",
      "bash -c \"mkfifo '" + dir + "/fifo' 2>>'" + words + "' && echo made || echo refused\" > '" +
          dir + "/fifo-result'\nbash -c \"echo x > '" + scratch.path() + "/outside/x' 2>>'" +
          words + "' && echo written || echo refused\" > '" + dir + "/outside-result'");
  const ombrel::tarprocess::Outcome o = ombrel::tarprocess::run({tar}, dir, "a");
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
  EXPECT_EQ(readRegularFile(dir + "/fifo-result"),
            (std::vector<uint8_t>{'r', 'e', 'f', 'u', 's', 'e', 'd', '\n'}));
  EXPECT_EQ(specialFilesIn(scratch.path()), std::vector<std::string>());
  if (ombrel::tarprocess::landlockAbi() > 0) {
    EXPECT_EQ(readRegularFile(dir + "/outside-result"),
              (std::vector<uint8_t>{'r', 'e', 'f', 'u', 's', 'e', 'd', '\n'}));
    EXPECT_FALSE(pathExists(scratch / "outside/x"));
  }
}

// The system call filter, call by call, on what a program in tar's place asks.
struct CallRow {
  const char* name;
  const char* call;  // what ombrel-syscall-probe makes
  const char* ends;  // how the probe ends
  bool made;         // whether DIR/made exists afterwards
};
const CallRow CALL_ROWS[] = {
    {"RegularFileByMknod", "regular", "exit status 0", true},
    {"Fifo", "fifo", "exit status 1", false},
    {"Socket", "socket", "exit status 1", false},
    {"CharacterDevice", "chardev", "exit status 1", false},
#ifdef SYS_mknod
    {"FifoByTheOldCall", "fifo-by-mknod", "exit status 1", false},
    {"RegularFileWithoutTypeByTheOldCall", "regular-by-mknod", "exit status 0", true},
#endif
    {"RenameLeavingAWhiteout", "whiteout", "exit status 1", false},
#if defined(__x86_64__)
    // A call of the x32 ABI ends the process (SIGSYS).
    {"X32Call", "x32", "killed by signal 31", false},
#endif
};
class SyscallFilterTest : public ::testing::TestWithParam<CallRow> {};

TEST_P(SyscallFilterTest, OnlyARegularFileIsMade) {
  const CallRow& row = GetParam();
  ScratchDir scratch;
  const ombrel::tarprocess::Outcome o = ombrel::tarprocess::run(
      {OMBREL_SYSCALL_PROBE, row.call, scratch.path()}, scratch.path(), "a");
  EXPECT_EQ(ombrel::tarprocess::describeExit(o.status), row.ends);
  EXPECT_EQ(pathExists(scratch / "made"), row.made);
  EXPECT_EQ(specialFilesIn(scratch.path()), std::vector<std::string>());
}
INSTANTIATE_TEST_SUITE_P(Calls, SyscallFilterTest, ::testing::ValuesIn(CALL_ROWS), RowName());

struct EndingRow {
  const char* name;
  const char* body;
  const char* text;
};
const EndingRow ENDING_ROWS[] = {
    {"ExitStatus", "exit 3", "exit status 3"},
    {"KilledBySignal", "kill -KILL $$", "killed by signal 9"},
    {"TerminatedBySignal", "kill -TERM $$", "killed by signal 15"},
};
class TarEndingTest : public ::testing::TestWithParam<EndingRow> {};

TEST_P(TarEndingTest, TheWaitStatusIsTarsOwn) {
  ScratchDir scratch;
  const std::string tar = fakeTar(scratch / "bin", GetParam().body);
  const ombrel::tarprocess::Outcome o = ombrel::tarprocess::run({tar}, scratch.path(), "a");
  EXPECT_EQ(ombrel::tarprocess::describeExit(o.status), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Endings, TarEndingTest, ::testing::ValuesIn(ENDING_ROWS), RowName());

TEST(TarProcess, AMissingProgramIsAStartFailure) {
  ScratchDir scratch;
  try {
    ombrel::tarprocess::run({scratch / "no-such-tar"}, scratch.path(), "the-archive");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to start tar to unpack the-archive: No such file or directory");
  }
}

// The signal state tar starts with: the calling thread's mask, the host's ignored signals
// except SIGCHLD (tar waits for gzip), and no caught signal.
TEST(TarProcess, TarGetsTheCallersMaskAndNoHandlerOfTheHost) {
  ScratchDir scratch;
  const std::string record = scratch / "status";
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  const std::string tar =
      fakeTar(scratch / "bin", "exec cat /proc/self/status >&" + std::to_string(fd));
  struct sigaction ignore = {}, handle = {}, savedPipe = {}, savedChld = {}, savedUsr1 = {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &savedPipe), 0);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &savedChld), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &savedUsr1), 0);
  sigset_t usr2, savedMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &savedMask);
  // What this process ignores and blocks by now, those it was started with included (a test
  // run from a script in the background ignores SIGINT and SIGQUIT, say).
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  unsigned long long ignoredHere = 0, blockedHere = 0;
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction now = {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) ignoredHere |= bit(sig);
    if (sigismember(&mask, sig) == 1) blockedHere |= bit(sig);
  }
  const ombrel::tarprocess::Outcome o = ombrel::tarprocess::run({tar}, scratch.path(), "a");
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGCHLD, &savedChld, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);
  ::close(fd);

  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
  const std::vector<uint8_t> bytes = readFile(record);
  std::string text;
  for (const char* line : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
    const std::string all(bytes.begin(), bytes.end());
    const size_t at = all.find(std::string("\n") + line);
    if (at != std::string::npos) text += all.substr(at + 1, all.find('\n', at + 1) - at);
  }
  // tar's: the same mask, the same ignored signals but SIGCHLD, and nothing caught.
  EXPECT_NE(blockedHere & bit(SIGUSR2), 0u);
  EXPECT_NE(ignoredHere & bit(SIGPIPE), 0u);
  char expected[256];
  std::snprintf(expected, sizeof expected, "SigBlk:\t%016llx\nSigIgn:\t%016llx\nSigCgt:\t%016llx\n",
                blockedHere, ignoredHere & ~bit(SIGCHLD), 0ull);
  EXPECT_EQ(text, expected);
}

std::atomic<int> termSignals{0};
std::atomic<bool> tarFinishedAtSignal{false};
std::string finishedMark;
char handledMark[4096];

// While tar runs, a signal for the calling thread is handled at once: its handler does not wait
// for tar's end. The fake tar waits (30 s at most) for the mark the handler leaves, and fails
// when it never comes.
TEST(TarProcess, TheCallersHandlerRunsWhileTarRuns) {
  ScratchDir scratch;
  const std::string started = scratch / "started", finished = scratch / "finished";
  const std::string handled = scratch / "handled";
  finishedMark = finished;
  std::snprintf(handledMark, sizeof handledMark, "%s", handled.c_str());
  const std::string tar =
      fakeTar(scratch / "bin", "touch '" + started + "'; for i in $(seq 600); do [ -e '" + handled +
                                   "' ] && { touch '" + finished +
                                   "'; exit 0; }; sleep 0.05; done; exit 3");
  struct sigaction handler = {}, saved = {};
  handler.sa_handler = [](int) {
    ++termSignals;
    tarFinishedAtSignal = ::access(finishedMark.c_str(), F_OK) == 0;
    const int fd = ::open(handledMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  };
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &saved), 0);
  termSignals = 0;
  const pthread_t caller = ::pthread_self();
  std::thread sender([&] {
    if (waitFor(started, std::chrono::seconds(30))) ::pthread_kill(caller, SIGTERM);
  });
  const Clock::time_point begin = Clock::now();
  const ombrel::tarprocess::Outcome o = ombrel::tarprocess::run({tar}, scratch.path(), "a");
  sender.join();
  ::sigaction(SIGTERM, &saved, nullptr);
  std::printf(
      "tar took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));

  EXPECT_EQ(termSignals, 1);
  EXPECT_FALSE(tarFinishedAtSignal) << "the handler ran only after tar had ended";
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
  EXPECT_TRUE(pathExists(finished));
}

// SIGTERM's default action ends the host at once, and tar with it.
TEST(TarProcess, SigtermEndsTheHostAtOnceAndTarWithIt) {
  ScratchDir scratch;
  const std::string started = scratch / "tar-pid";
  const std::string tar =
      fakeTar(scratch / "bin", "echo $$ > '" + started + ".new'; mv '" + started + ".new' '" +
                                   started + "'; exec sleep 30");
  std::fflush(nullptr);
  const pid_t host = ::fork();
  if (host == 0) {
    ::signal(SIGTERM, SIG_DFL);
    try {
      ombrel::tarprocess::run({tar}, scratch.path(), "a");
    } catch (...) {
    }
    ::_exit(0);
  }
  ASSERT_TRUE(waitFor(started, std::chrono::seconds(30)));
  const std::vector<uint8_t> pidText = readFile(started);
  const pid_t tarPid = std::stoi(std::string(pidText.begin(), pidText.end()));
  const Clock::time_point sent = Clock::now();
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(host, &status, WNOHANG)) == 0 &&
         Clock::now() - sent < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (waited == 0) {
    ::kill(host, SIGKILL);
    ::waitpid(host, &status, 0);
    FAIL() << "the host was still waiting for tar 10 s after SIGTERM";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
  // tar is gone too, not left unpacking for a host that is no more.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  while (::kill(tarPid, 0) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(::kill(tarPid, 0), 0) << "tar (pid " << tarPid << ") outlived its host";
}

// ---- Through untar() -------------------------------------------------------------------------

// The archive swapped between the check and tar by a local user who may write the directory:
// a board's good archive fetched into a directory open to everyone, and beside it the hostile
// one that user puts in its place.
class UntarSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(scratch_.path().c_str(), 0755);
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0777);
    fs::create_directories(scratch_ / "outside");
    server_.reset(
        new velk_emu::BoardServer(boardWith(tarGz(sampleTree(31, 3, 100)), 0x10000, 1 << 20),
                                  freshBoardIp(), velk_emu::DEFAULT_PORT));
    const Outcome fetched = runCaptured([&] {
      reader_ = IOmbrel::create(server_->ip());
      reader_->setOutputDir(dir_);
      reader_->readTarball();
    });
    ASSERT_FALSE(fetched.threw()) << fetched.errorText();
    writeFile(swapped_, tarGz({TarMember::directory("top/"), TarMember::charDevice("top/dev", 1, 3),
                               TarMember::fifo("top/pipe"),
                               TarMember::symlink("top/abs", scratch_ / "outside"),
                               TarMember::file("top/abs/escape.yaml", "escaped\n")}));
    ASSERT_EQ(::chown(swapped_.c_str(), NOBODY, NOBODY), 0);
    // Taken before any swap can start: the snapshot reads the archive too.
    before_ = snapshotOf(scratch_.path());
  }

  // Whatever tar read: no special file anywhere, nothing outside the directory changed.
  void expectNothingMadeOrChangedOutside(const Outcome& unpacked) {
    std::printf("untar(true) of the swapped archive: %s\n%s",
                unpacked.threw() ? unpacked.errorText().c_str() : "unpacked", unpacked.err.c_str());
    EXPECT_EQ(specialFilesIn(scratch_.path()), std::vector<std::string>());
    EXPECT_EQ(differences(before_, snapshotOf(scratch_.path()), "out"), std::vector<std::string>());
    EXPECT_FALSE(pathExists(scratch_ / "outside/escape.yaml"));
  }

  std::string stoppedAtTheDevice() const {
    return "tar failed to unpack " + archive_ + " into " + dir_ +
           ": exit status 2, first at member dev: Cannot mknod: Operation not permitted";
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_ / "out";
  const std::string archive_ = dir_ + "/yaml.tar.gz";
  const std::string swapped_ = dir_ + "/.next";
  std::unique_ptr<velk_emu::BoardServer> server_;
  Ombrel reader_;
  Snapshot before_;
};

// The user replaces the file as soon as the check opens it, as inotify lets anyone do. Where
// the new file lands first decides the outcome: while the check reads, the unpacking is refused
// as replaced; after the check, tar reads the hostile archive under its limits; once tar has
// opened the good one, that one unpacks. None of them makes anything outside.
TEST_F(UntarSwap, AnArchiveSwappedWhenTheCheckOpensItMakesNothingOutside) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, archive_.c_str(), IN_OPEN), 0);
  std::atomic<bool> replaced{false};
  std::thread user([&] {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    FsUserGuard nobody(NOBODY);
    replaced = ::rename(swapped_.c_str(), archive_.c_str()) == 0;
  });
  const Outcome unpacked = runCaptured([&] { reader_->untar(true); });
  user.join();
  ::close(watch);

  ASSERT_TRUE(replaced) << "the archive was not replaced";
  expectNothingMadeOrChangedOutside(unpacked);
  if (unpacked.threw()) {
    const std::string refused = "Unable to unpack " + archive_ + " into " + dir_ +
                                ": the archive file was replaced while it was checked";
    EXPECT_TRUE(unpacked.errorText() == refused || unpacked.errorText() == stoppedAtTheDevice())
        << unpacked.errorText();
  }
}

// The swap at the worst moment, made certain: a tar first on PATH replaces the checked archive
// and then runs the system's tar on the same arguments, which reads the hostile one. The kernel
// stops the device node, and tar says at which member.
TEST_F(UntarSwap, AnArchiveSwappedAfterTheCheckIsHeldByTheKernelLimits) {
  std::string systemTar;
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string d; systemTar.empty() && std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/tar").c_str(), X_OK) == 0) systemTar = d + "/tar";
  ASSERT_FALSE(systemTar.empty());
  // Apart from the scratch tree, whose snapshot was taken; argv[0] stays "tar", as tar names
  // itself by it in what it says.
  ScratchDir bin;
  fakeTar(bin.path(),
          "mv -f '" + swapped_ + "' '" + archive_ + "' && exec -a tar '" + systemTar + "' \"$@\"");
  EnvGuard path("PATH", bin.path() + ":" + std::getenv("PATH"));
  const Outcome unpacked = runCaptured([&] { reader_->untar(true); });

  EXPECT_FALSE(pathExists(swapped_)) << "the archive was not replaced";
  expectNothingMadeOrChangedOutside(unpacked);
  EXPECT_EQ(unpacked.errorText(), stoppedAtTheDevice());
}

// A mount namespace without /proc, as in a container or chroot that lacks it: the output file
// is created and written, and tar runs under its limits.
TEST(NoProc, FetchAndUnpackWorkWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ScratchDir scratch;
  const std::string dir = scratch / "out";
  fs::create_directories(dir);
  const std::vector<TarMember> tree = sampleTree(32, 4, 200);
  velk_emu::BoardServer server(boardWith(tarGz(tree), 0x10000, 1 << 20), freshBoardIp(),
                               velk_emu::DEFAULT_PORT);
  const std::string report = inChildAs(0, [&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "cannot unshare the mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "cannot make the mounts private";
    if (::mount("none", "/proc", "tmpfs", 0, "size=64k") != 0) return "cannot cover /proc";
    if (::access("/proc/self", F_OK) == 0) return "/proc/self is still there";
    Ombrel reader = IOmbrel::create(server.ip());
    reader->setOutputDir(dir);
    reader->readTarball();
    reader->untar(true);
    return "ok";
  });
  EXPECT_EQ(report, "ok");
  for (const TarMember& m : tree) {
    if (m.type != TarMember::FILE) continue;
    EXPECT_EQ(readRegularFile(dir + "/" + m.name.substr(4)),
              std::vector<uint8_t>(m.contents.begin(), m.contents.end()))
        << m.name;
  }
  struct stat st;
  ASSERT_EQ(::lstat((dir + "/yaml.tar.gz").c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readRegularFile(dir + "/yaml.tar.gz"), expectedOutputFile(tarGz(tree)));
}

}  // namespace
}  // namespace ombrel_test
