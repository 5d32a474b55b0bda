// untar() in hosts and environments unlike a test's: variables of the host's environment that
// would steer tar or gzip (also through ombrel-fetch), a planted tar first on a relative PATH,
// a gzip bomb on a small file system, a host with closed standard streams, few descriptors,
// every signal blocked or a SIGCHLD reaper, a lock the host releases while tar runs, and an
// archive written into while tar reads it. Each is judged on disk: what the archive holds is
// unpacked, nothing else, and DIR is as before whenever untar() fails.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const uint32_t ARCHIVE_AT = 0x40000;
const char* const UNPACKED = "The tarball was ungziped and untared on ";

// What a tree holds, by relative path: the type, the permission bits and the contents or link
// target. Times and owners are left out. Entries named in `skip` at the top are left out too.
std::map<std::string, std::string> contentsOf(const std::string& root,
                                              const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (std::find(skip.begin(), skip.end(), rel.substr(0, rel.find('/'))) != skip.end()) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISDIR(st.st_mode)) {
      what += "dir";
    } else if (S_ISLNK(st.st_mode)) {
      what += "-> " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::vector<uint8_t> bytes = readFile(e.path().string());
      what += std::string(bytes.begin(), bytes.end());
    } else {
      what += "special";
    }
    tree[rel] = what;
  }
  return tree;
}

// Extended attributes of anything below `root`, as "path: name" lines.
std::vector<std::string> extendedAttributesIn(const std::string& root) {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    char names[4096];
    const ssize_t n = ::llistxattr(e.path().c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1)
      found.push_back(e.path().string() + ": " + (names + at));
  }
  return found;
}

// A board with an archive of a small tree, a reader that has copied it into "out", and what the
// system's tar makes of it in "expected".
class UnusualHostTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(tarGz(sampleTree(7, 5, 200))); }

  // Serves `archive`, fetches it into out/ and unpacks it with the system's tar alone into
  // expected/ (the top directory stripped).
  void serve(const std::vector<uint8_t>& archive) {
    fs::remove_all(out());
    fs::remove_all(expected());
    fs::create_directories(out());
    fs::create_directories(expected());
    server_.reset();
    model_ = boardWith(archive, ARCHIVE_AT);
    ip_ = freshBoardIp();
    server_.reset(new velk_emu::BoardServer(model_, ip_, velk_emu::DEFAULT_PORT));
    const Outcome made = runCaptured([&] {
      reader_ = IOmbrel::create(ip_);
      reader_->setOutputDir(out());
      reader_->readTarball();
    });
    ASSERT_FALSE(made.threw()) << made.errorText();
    const std::string copy = scratch_ / "archive.tar.gz";
    writeFile(copy, archive);
    ASSERT_TRUE(succeeded(runProcess(
        {"tar", "-xzf", copy, "-C", expected(), "--strip-components=1", "--no-same-owner"}, "",
        scratch_ / "expected.err")));
  }

  std::string out() const { return scratch_ / "out"; }
  std::string expected() const { return scratch_ / "expected"; }
  std::string archive() const { return out() + "/yaml.tar.gz"; }
  std::map<std::string, std::string> unpacked() const { return contentsOf(out(), {"yaml.tar.gz"}); }

  ScratchDir scratch_;
  LinkDefaultsGuard defaults_;
  std::string ip_;
  boost::shared_ptr<velk_emu::BoardModel> model_;
  std::unique_ptr<velk_emu::BoardServer> server_;
  Ombrel reader_;
};

// ---- The host's environment -------------------------------------------------------------

enum Archive {
  SAMPLE,            // the sample tree
  MEMBER_AFTER_END,  // the sample tree, then a member after the end-of-archive blocks
  ABSOLUTE_MEMBER,   // a member at an absolute path of the scratch tree
  CAPABILITY_XATTR,  // an executable with a file capability and a user attribute, in pax
};

struct EnvironmentRow {
  const char* name;
  const char* variable;
  const char* value;  // "{scratch}": the scratch tree
  Archive archive;
};

const EnvironmentRow ENVIRONMENT_ROWS[] = {
    // Members after the end blocks, which the check never reads, would be unpacked.
    {"TarOptionsIgnoreZeros", "TAR_OPTIONS", "--ignore-zeros", MEMBER_AFTER_END},
    // tar would write at the member's absolute path, outside the directory.
    {"TarOptionsAbsoluteNames", "TAR_OPTIONS", "--absolute-names", ABSOLUTE_MEMBER},
    // tar would give the unpacked program the file capability the archive names.
    {"TarOptionsXattrs", "TAR_OPTIONS", "--xattrs --xattrs-include=*", CAPABILITY_XATTR},
    // tar would print the members instead of unpacking them, and succeed.
    {"TarOptionsToStdout", "TAR_OPTIONS", "--to-stdout", SAMPLE},
    // gzip would print its ratio on standard error, which made every fetch fail.
    {"GzipVerbose", "GZIP", "-v", SAMPLE},
    // A program named tar that an earlier archive left in the directory, first on PATH.
    {"PathWithTheWorkingDirectoryFirst", "PATH", ".:/usr/bin:/bin", SAMPLE},
};

std::vector<uint8_t> archiveOf(Archive kind, const std::string& scratch) {
  const std::vector<TarMember> sample = sampleTree(7, 5, 200);
  switch (kind) {
    case MEMBER_AFTER_END: {
      std::vector<uint8_t> tar = ustarArchive(sample);
      const std::vector<uint8_t> after =
          ustarArchive({TarMember::file("top/after-the-end.yaml", "hidden: 1\n")});
      tar.insert(tar.end(), after.begin(), after.end());
      return gzip(tar);
    }
    case ABSOLUTE_MEMBER: {
      std::vector<TarMember> members = sample;
      members.push_back(TarMember::file(scratch + "/outside/escape.yaml", "escaped\n"));
      return tarGz(members);
    }
    case CAPABILITY_XATTR: {
      // cap_setuid, permitted and effective, in the kernel's version 2 layout.
      const std::string capability(
          "\x01\x00\x00\x02\x80\x00\x00\x00\x00\x00\x00\x00"
          "\x00\x00\x00\x00\x00\x00\x00\x00",
          20);
      return gzip(rawtar::cat({rawtar::dir("top/"),
                               rawtar::pax('x', {{"SCHILY.xattr.security.capability", capability},
                                                 {"SCHILY.xattr.user.note", "planted"}}),
                               rawtar::file("top/tool", "#!/bin/sh\n"),
                               rawtar::file("top/a.yaml", "a: 1\n"), rawtar::endBlocks()}));
    }
    default:
      return tarGz(sample);
  }
}

// Each row as root, and as nobody in directories of nobody's.
class HostEnvironmentTest : public UnusualHostTest,
                            public ::testing::WithParamInterface<std::tuple<EnvironmentRow, bool>> {
 protected:
  void SetUp() override {
    const EnvironmentRow& row = std::get<0>(GetParam());
    asNobody_ = std::get<1>(GetParam());
    if (asNobody_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    fs::create_directories(scratch_ / "outside");
    writeFile(scratch_ / "outside/target", {'k', '\n'});
    serve(archiveOf(row.archive, scratch_.path()));
    if (std::string(row.variable) == "PATH") {
      // What a planted tar would leave behind, were it run: a mark in its working directory,
      // which would then be merged into DIR.
      const std::string script = "#!/bin/sh\ntouch planted-tar-ran\nexit 0\n";
      writeFile(out() + "/tar", std::vector<uint8_t>(script.begin(), script.end()));
      ::chmod((out() + "/tar").c_str(), 0755);
    }
    if (asNobody_) {
      ::chmod(scratch_.path().c_str(), 0755);
      giveToNobody(out());
    }
    outsideBefore_ = snapshotOf(scratch_ / "outside");
  }

  static void giveToNobody(const std::string& dir) {
    EXPECT_EQ(::chown(dir.c_str(), NOBODY, NOBODY), 0);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
      EXPECT_EQ(::lchown(e.path().c_str(), NOBODY, NOBODY), 0) << e.path();
  }

  const EnvironmentRow& row() const { return std::get<0>(GetParam()); }

  std::string value() const {
    std::string v = row().value;
    const size_t at = v.find("{scratch}");
    if (at != std::string::npos) v.replace(at, 9, scratch_.path());
    return v;
  }

  // What untar() or the fetch must have made: the archive's members, nothing else.
  void expectOnlyTheArchive(const std::string& dir, const std::vector<std::string>& own) {
    const EnvironmentRow& row = this->row();
    std::map<std::string, std::string> made = contentsOf(dir, own);
    std::map<std::string, std::string> wanted = contentsOf(expected());
    EXPECT_EQ(made.count("after-the-end.yaml"), 0u);
    EXPECT_EQ(made.count("planted-tar-ran"), 0u) << "the planted tar ran";
    // tar alone would give the program its attributes where it runs as root: compared below.
    if (row.archive != CAPABILITY_XATTR) {
      EXPECT_EQ(made, wanted);
    }
    EXPECT_EQ(extendedAttributesIn(dir), std::vector<std::string>());
    EXPECT_EQ(differences(outsideBefore_, snapshotOf(scratch_ / "outside")),
              std::vector<std::string>());
  }

  Snapshot outsideBefore_;
  bool asNobody_ = false;
};

TEST_P(HostEnvironmentTest, UntarUnpacksWhatTheArchiveHoldsAndNothingElse) {
  const EnvironmentRow& row = this->row();
  const bool keepRoot = row.archive == ABSOLUTE_MEMBER;
  if (keepRoot) {
    fs::remove_all(expected());
    fs::create_directories(expected());
    ASSERT_TRUE(succeeded(runProcess(
        {"tar", "-xzf", archive(), "-C", expected(), "--no-same-owner"}, "", scratch_ / "e.err")));
  }
  std::string cwd = fs::current_path();
  fs::current_path(out());
  std::string printed;
  {
    EnvGuard variable(row.variable, value());
    const auto untar = [&] {
      const Outcome o = runCaptured([&] { reader_->untar(!keepRoot); });
      return o.threw() ? "threw: " + o.errorText() + "\n" + o.err : o.out;
    };
    printed = asNobody_ ? inChildAs(NOBODY, untar) : untar();
  }
  fs::current_path(cwd);
  ASSERT_EQ(printed.substr(0, strlen(UNPACKED)), UNPACKED);
  expectOnlyTheArchive(out(), {"yaml.tar.gz", "tar"});
}

TEST_P(HostEnvironmentTest, OmbrelFetchUnpacksWhatTheArchiveHoldsAndNothingElse) {
  const EnvironmentRow& row = this->row();
  const std::string dir = scratch_ / "fetched";
  fs::create_directories(dir);
  if (std::string(row.variable) == "PATH") fs::copy_file(out() + "/tar", dir + "/tar");
  if (asNobody_) giveToNobody(dir);
  std::vector<std::string> command = {"env", std::string(row.variable) + "=" + value(),
                                      OMBREL_FETCH_PATH, "--dir", dir};
  if (row.archive == ABSOLUTE_MEMBER) {
    fs::remove_all(expected());
    fs::create_directories(expected());
    ASSERT_TRUE(succeeded(runProcess(
        {"tar", "-xzf", archive(), "-C", expected(), "--no-same-owner"}, "", scratch_ / "e.err")));
    command.push_back("--keep-root");
  }
  command.push_back(ip_);
  // The fetch runs in DIR, as a user who keeps the configuration there would run it.
  const std::string cwd = fs::current_path();
  fs::current_path(dir);
  ProcessOptions options;
  options.outFile = scratch_ / "fetch.out";
  options.errFile = scratch_ / "fetch.err";
  if (asNobody_) options.uid = static_cast<int>(NOBODY);
  const ProcessResult fetched = runProcess(command, options);
  fs::current_path(cwd);
  const std::vector<uint8_t> err = readFile(scratch_ / "fetch.err");
  ASSERT_TRUE(succeeded(fetched)) << describeStatus(fetched) << "\n"
                                  << std::string(err.begin(), err.end());
  expectOnlyTheArchive(dir, {"yaml.tar.gz", ".yaml.tar.gz.ombrel-fetch.placed", "tar"});
}

INSTANTIATE_TEST_SUITE_P(
    Variables, HostEnvironmentTest,
    ::testing::Combine(::testing::ValuesIn(ENVIRONMENT_ROWS), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<EnvironmentRow, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_AsNobody" : "_AsRoot");
    });

// ---- A gzip bomb --------------------------------------------------------------------------

// 64 MiB of zeros, about 64 KiB packed, unpacked on a file system of 8 MiB: refused as soon as
// its size is read, tar stopped, and the file system as empty as before.
TEST_F(UnusualHostTest, AGzipBombOnASmallFileSystemIsRefusedAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const std::string small = scratch_ / "small";
  fs::create_directories(small);
  const std::vector<uint8_t> bomb = gzip(ustarArchive(
      {TarMember::directory("top/"), TarMember::file("top/bomb.bin", std::string(64u << 20, '\0')),
       TarMember::file("top/after.yaml", "a: 1\n")}));
  writeFile(scratch_ / "bomb.tar.gz", bomb);
  const std::string report = inChildAs(0, [&]() -> std::string {
    // A mount namespace of the child's own: the file system goes with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: no mount namespace";
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0)
      return "skip: cannot mount a tmpfs";
    const std::string dir = small + "/out";
    fs::create_directories(dir);
    fs::copy_file(scratch_ / "bomb.tar.gz", dir + "/yaml.tar.gz");
    const Snapshot before = withoutDirectoryTimes(snapshotOf(small));
    reader_->setOutputDir(dir);
    const Outcome o = runCaptured([&] { reader_->untar(true); });
    const std::vector<std::string> changed =
        differences(before, withoutDirectoryTimes(snapshotOf(small)));
    return o.errorText() + "\n" + std::to_string(changed.size()) + " changes";
  });
  if (report.compare(0, 6, "skip: ") == 0) GTEST_SKIP() << report;
  EXPECT_NE(report.find("Unable to unpack " + small + "/out/yaml.tar.gz into " + small +
                        "/out: member top/bomb.bin takes the unpacked size past "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(", the free space of its file system\n0 changes"), std::string::npos)
      << report;
}

// ---- Unusual hosts ---------------------------------------------------------------------------

enum Host {
  CLOSED_STANDARD_ERROR,
  CLOSED_STANDARD_STREAMS,
  FEW_DESCRIPTORS,
  EVERY_SIGNAL_BLOCKED,
  SIGCHLD_IGNORED,
  SIGCHLD_REAPER,
  A_THREAD_THAT_FORKS,
};

struct HostRow {
  const char* name;
  Host host;
};

const HostRow HOST_ROWS[] = {
    {"ClosedStandardError", CLOSED_STANDARD_ERROR},
    {"ClosedStandardStreams", CLOSED_STANDARD_STREAMS},
    {"FewDescriptors", FEW_DESCRIPTORS},
    {"EverySignalBlocked", EVERY_SIGNAL_BLOCKED},
    {"SigchldIgnored", SIGCHLD_IGNORED},
    {"SigchldReaper", SIGCHLD_REAPER},
    {"AThreadThatForks", A_THREAD_THAT_FORKS},
};

void reapEveryChild(int) {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

class UnusualHostRowTest : public UnusualHostTest, public ::testing::WithParamInterface<HostRow> {};

// Each host in a child process of its own, which then reports whether untar() unpacked the tree.
TEST_P(UnusualHostRowTest, UnpacksAsAnyOther) {
  const Host host = GetParam().host;
  const std::string report = inChildAs(0, [&]() -> std::string {
    std::atomic<bool> forking{true};
    std::thread forker;
    switch (host) {
      case CLOSED_STANDARD_ERROR:
        ::close(2);
        break;
      case CLOSED_STANDARD_STREAMS:
        ::close(0);
        ::close(1);
        ::close(2);
        break;
      case FEW_DESCRIPTORS: {
        // What the child holds now, and a few more: no more than a small host has spare.
        const rlimit few{32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return "cannot limit descriptors";
        break;
      }
      case EVERY_SIGNAL_BLOCKED: {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        break;
      }
      case SIGCHLD_IGNORED:
        ::signal(SIGCHLD, SIG_IGN);
        break;
      case SIGCHLD_REAPER: {
        struct sigaction reaper = {};
        reaper.sa_handler = reapEveryChild;
        reaper.sa_flags = SA_RESTART;
        ::sigaction(SIGCHLD, &reaper, nullptr);
        break;
      }
      case A_THREAD_THAT_FORKS:
        forker = std::thread([&] {
          for (int i = 0; i < 200 && forking; ++i) {
            const pid_t child = ::fork();
            if (child == 0) ::_exit(0);
            if (child > 0) ::waitpid(child, nullptr, 0);
          }
        });
        break;
    }
    std::string result = "unpacked";
    try {
      reader_->untar(true);
    } catch (const std::exception& e) {
      result = std::string("threw: ") + e.what();
    }
    forking = false;
    if (forker.joinable()) forker.join();
    if (result == "unpacked" && unpacked() != contentsOf(expected()))
      result = "unpacked something else";
    return result;
  });
  EXPECT_EQ(report, "unpacked");
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnusualHostRowTest, ::testing::ValuesIn(HOST_ROWS), RowName());

// ---- While tar runs -------------------------------------------------------------------------

// A tar first on PATH that marks its start in its working directory, waits (30 s at most) for
// `go` and then ends with `status`.
void useWaitingTar(const ScratchDir& scratch, const std::string& go, int status) {
  const std::string bin = scratch / "slow-bin";
  fs::create_directories(bin);
  const std::string script = "#!/bin/sh\ntouch started\nfor i in $(seq 600); do [ -e '" + go +
                             "' ] && exit " + std::to_string(status) +
                             "; sleep 0.05; done\nexit 9\n";
  writeFile(bin + "/tar", std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod((bin + "/tar").c_str(), 0755);
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
}

// Whether the unpacking directory tar runs in holds `name`: it lies in DIR or in the call's
// journal there, each named with the reserved prefix.
bool tarMade(const std::string& dir, const std::string& name, unsigned depth = 2) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(".ombrel-unpack.", 0) == 0 &&
        (pathExists((entry.path() / "tree" / name).string()) ||
         (depth > 1 && tarMade(entry.path().string(), name, depth - 1))))
      return true;
  return false;
}

bool waitFor(const std::function<bool()>& condition) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The host releases a lock while tar runs: nothing of the host's holds it any longer, since no
// descriptor of the host's reaches tar.
TEST_F(UnusualHostTest, ALockTheHostReleasesWhileTarRunsIsFree) {
  const std::string go = scratch_ / "go";
  const std::string lockFile = scratch_ / "lock";
  EnvGuard path("PATH", "");
  useWaitingTar(scratch_, go, 0);
  // Not close-on-exec, as a host's descriptors often are not.
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Outcome o;
  std::thread unpacking([&] { o = runCaptured([&] { reader_->untar(true); }); });
  const bool started = waitFor([&] { return tarMade(out(), "started"); });
  ::close(lock);
  const int other = ::open(lockFile.c_str(), O_RDWR);
  const bool free = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) == 0;
  if (other >= 0) ::close(other);
  writeFile(go, {});
  unpacking.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(free) << "the lock is still held while tar runs";
  EXPECT_FALSE(o.threw()) << o.errorText();
}

// The archive is written into while tar reads it: what the check read may not be what tar
// read, so nothing is merged.
TEST_F(UnusualHostTest, AnArchiveChangedWhileTarReadsItIsRefusedAndNothingMerged) {
  const std::string go = scratch_ / "go";
  EnvGuard path("PATH", "");
  useWaitingTar(scratch_, go, 0);
  const Snapshot before = withoutDirectoryTimes(snapshotOf(out()));
  Outcome o;
  std::thread unpacking([&] { o = runCaptured([&] { reader_->untar(true); }); });
  const bool started = waitFor([&] { return tarMade(out(), "started"); });
  {
    const int fd = ::open(archive().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\0", 1), 1);
    ::close(fd);
  }
  writeFile(go, {});
  unpacking.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(o.errorText(), "Unable to unpack " + archive() + " into " + out() +
                               ": the archive file was changed while it was unpacked");
  // Only the archive itself changed.
  Snapshot after = withoutDirectoryTimes(snapshotOf(out()));
  Snapshot wanted = before;
  after.erase("yaml.tar.gz");
  wanted.erase("yaml.tar.gz");
  EXPECT_EQ(differences(wanted, after), std::vector<std::string>());
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace ombrel_test
