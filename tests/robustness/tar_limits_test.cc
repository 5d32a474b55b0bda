// tar under its kernel limits, started through the guard program as the library starts it,
// with no reading of the archive before it: what the kernel stops alone. Each hostile archive
// is built byte by byte, unpacked by the system's tar as root and as nobody, and judged on disk:
// no special file anywhere, nothing outside the directory changed, and the member tar was
// stopped at named with the reason. Also what tar starts is limited as tar is, and through
// untar(): an archive's name swapped while it is unpacked, and a mount namespace without /proc. How
// the guard treats its host is tested in tests/guard/.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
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

#include "core/guard_process.h"
#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const unsigned OTHER_USER = 4321;  // the owner of what another user planted in the directory

// tar as the guard runs it: the archive on its standard input, in the directory.
const std::vector<std::string> TAR_ARGS = {"tar", "-zxf", "-", "--no-same-owner",
                                           "--no-same-permissions"};

// Runs `program` through the guard in `dir` on the archive at `archive` ("": an empty one) and
// waits for its report.
ombrel::core::GuardReport runGuarded(const std::vector<std::string>& program,
                                     const std::string& dir, const std::string& archive = "") {
  const int archiveFd = archive.empty() ? ::memfd_create("empty-archive", MFD_CLOEXEC)
                                        : ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ombrel::core::GuardRequest request;
  request.guardPath = OMBREL_GUARD_PATH;
  request.archiveFd = archiveFd;
  request.directoryFd = dirFd;
  request.program = program;
  ombrel::core::GuardReport report;
  try {
    ombrel::core::GuardProcess guard(request);
    report = guard.wait();
  } catch (...) {
    ::close(archiveFd);
    ::close(dirFd);
    throw;
  }
  ::close(archiveFd);
  ::close(dirFd);
  return report;
}

// The Landlock ABI the guard limits tar's writes with here (0: none).
int guardLandlockAbi() {
  static const int abi = [] {
    ScratchDir scratch;
    return runGuarded({"true"}, scratch.path()).landlockAbi;
  }();
  return abi;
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
  if (row.onlyLandlock && guardLandlockAbi() == 0)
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
  ombrel::core::GuardReport tar;
  Outcome captured = runCaptured([&] {
    const std::string report = inChildAs(asNobody ? NOBODY : 0, [&] {
      const ombrel::core::GuardReport r = runGuarded(TAR_ARGS, dir, archive);
      if (!r.failedStage.empty())
        return "failed " + r.failedStage + " " + std::to_string(r.failedError);
      return std::to_string(r.status) + "\n" + r.member + "\n" + r.firstMemberError;
    });
    const size_t first = report.find('\n'), second = report.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos) << report;
    tar.status = std::stoi(report.substr(0, first));
    tar.member = report.substr(first + 1, second - first - 1);
    tar.firstMemberError = report.substr(second + 1);
  });
  std::printf("%s: %s; tar said:\n%s", row.name, ombrel::core::describeExit(tar.status).c_str(),
              captured.err.c_str());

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

// ---- What tar starts ------------------------------------------------------------------------

// A program `tar` in `bin` that runs the shell lines `body`.
std::string fakeTar(const std::string& bin, const std::string& body) {
  fs::create_directories(bin);
  const std::string path = bin + "/tar";
  const std::string script = "#!/bin/bash\n" + body + "\n";
  writeFile(path, std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod(path.c_str(), 0755);
  return path;
}

// What tar starts (gzip, in a real unpacking) is limited as tar is: a program two levels down
// makes no FIFO, even in the directory, and writes nothing outside it.
TEST(TarLimits, WhatTarStartsIsLimitedToo) {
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
  const ombrel::core::GuardReport o = runGuarded({tar}, dir);
  EXPECT_EQ(ombrel::core::describeExit(o.status), "exit status 0");
  EXPECT_EQ(readRegularFile(dir + "/fifo-result"),
            (std::vector<uint8_t>{'r', 'e', 'f', 'u', 's', 'e', 'd', '\n'}));
  EXPECT_EQ(specialFilesIn(scratch.path()), std::vector<std::string>());
  if (guardLandlockAbi() > 0) {
    EXPECT_EQ(readRegularFile(dir + "/outside-result"),
              (std::vector<uint8_t>{'r', 'e', 'f', 'u', 's', 'e', 'd', '\n'}));
    EXPECT_FALSE(pathExists(scratch / "outside/x"));
  }
}

// ---- Through untar() -------------------------------------------------------------------------

// The archive's name swapped while untar() runs by a local user who may write the directory: a
// board's good archive fetched into a directory open to everyone, and beside it the hostile one
// that user puts in its place.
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

  // What the board's archive holds, and nothing of the other one.
  void expectTheCheckedTree() {
    for (const TarMember& m : sampleTree(31, 3, 100)) {
      const std::string name = m.name.substr(m.name.find('/') + 1);
      if (!name.empty()) {
        EXPECT_TRUE(pathExists(dir_ + "/" + name)) << name;
      }
    }
    for (const char* hostile : {"dev", "pipe", "abs"})
      EXPECT_FALSE(pathExists(dir_ + "/" + hostile)) << hostile;
  }

  ScratchDir scratch_;
  const std::string dir_ = scratch_ / "out";
  const std::string archive_ = dir_ + "/yaml.tar.gz";
  const std::string swapped_ = dir_ + "/.next";
  std::unique_ptr<velk_emu::BoardServer> server_;
  Ombrel reader_;
  Snapshot before_;
};

// The user replaces the file as soon as untar() opens it, as inotify lets anyone do. tar and
// the check read the descriptor untar() opened, so the archive that was checked is the one
// unpacked, whenever the name changes.
TEST_F(UntarSwap, AnArchiveSwappedWhenUntarOpensItIsNotWhatTarReads) {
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
  EXPECT_FALSE(unpacked.threw()) << unpacked.errorText();
  expectTheCheckedTree();
}

// The swap at the worst moment, made certain: a tar first on PATH replaces the archive's name
// (where Landlock lets it: not beneath its own directory, it may not) and then runs the system's
// tar on the same arguments. That tar reads its standard input, the descriptor the check read.
TEST_F(UntarSwap, AnArchiveSwappedAfterTheCheckIsNotWhatTarReads) {
  std::string systemTar;
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string d; systemTar.empty() && std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/tar").c_str(), X_OK) == 0) systemTar = d + "/tar";
  ASSERT_FALSE(systemTar.empty());
  // Apart from the scratch tree, whose snapshot was taken; argv[0] stays "tar", as tar names
  // itself by it in what it says.
  ScratchDir bin;
  fakeTar(bin.path(),
          "mv -f '" + swapped_ + "' '" + archive_ + "'; exec -a tar '" + systemTar + "' \"$@\"");
  EnvGuard path("PATH", bin.path() + ":" + std::getenv("PATH"));
  const Outcome unpacked = runCaptured([&] { reader_->untar(true); });

  expectNothingMadeOrChangedOutside(unpacked);
  EXPECT_FALSE(unpacked.threw()) << unpacked.errorText();
  expectTheCheckedTree();
}

// A mount namespace without /proc, as in a container or chroot that lacks it: the output file
// is created and written, and tar runs under its limits.
TEST(NoProc, FetchAndUnpackWorkWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // A sanitizer's runtime reads its options from /proc/self/environ when the guard starts and
  // lists the threads under /proc at its exit: without /proc it cannot run, whatever it is told.
  if (builtWithMemorySanitizer()) GTEST_SKIP() << "a sanitizer's runtime needs /proc";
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
