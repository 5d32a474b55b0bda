// The bounds on every wait while tar runs: a tar (and all it started) that reads and writes
// nothing for the stall bound is killed by the guard, and a guard that falls silent is killed
// by the library; either way the unpacking fails naming the stall, within the (shortened)
// bound, and DIR is as before. A tar that is slow but busy is let be.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/failure.h"
#include "core/unpack.h"
#include "tests/common/raw_tar.h"
#include "tests/guard/guard_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrel::core::CoreError;
using ombrel::core::FailureKind;
using ombrel::core::GuardProcess;

// The shortened bounds of these tests.
const int STALL_MS = 1000;
const int SILENCE_MS = 1500;

// What a directory holds, by name (top level only).
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

long long msSince(Clock::time_point begin) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
}

// ---- Through the launcher: which programs stall -------------------------------------------

struct StallRow {
  const char* name;
  const char* body;  // the program; "{pid}" is a file for its process id
  bool stalls;
};
const StallRow STALL_ROWS[] = {
    // Stopped by a signal, with a child in its group that waits too.
    {"StoppedWithAChild", "sleep 60 & echo $! > '{pid}.child'; echo $$ > '{pid}'; kill -STOP $$",
     true},
    // Blocked for good: alive, doing nothing.
    {"Idle", "echo $$ > '{pid}'; sleep 60", true},
    // Slow, but writing every 0.3 s for three times the bound: never stalled.
    {"SlowButBusy", "echo $$ > '{pid}'; for i in $(seq 10); do echo line $i; sleep 0.3; done",
     false},
};
class StallTest : public ::testing::TestWithParam<StallRow> {};

TEST_P(StallTest, OnlyAProgramThatDoesNothingIsKilled) {
  const StallRow& row = GetParam();
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  std::string body = row.body;
  for (size_t at; (at = body.find("{pid}")) != std::string::npos;) body.replace(at, 5, pids);
  const std::string program = fakeProgram(scratch / "bin", body);
  const Clock::time_point begin = Clock::now();
  const std::string result = inChildAs(0, [&]() -> std::string {
    OpenRequest open({program}, scratch.path());
    open.request.stallBoundMs = STALL_MS;
    open.request.diagnosticsFd = -1;
    GuardProcess guard(open.request);
    try {
      return ombrel::core::describeExit(guard.wait().status);
    } catch (const CoreError& e) {
      return std::string(e.failure().kind == FailureKind::TarStalled ? "stalled: " : "other: ") +
             e.what();
    }
  });
  std::printf("%s: %s after %lld ms\n", row.name, result.c_str(), msSince(begin));
  if (row.stalls) {
    EXPECT_EQ(result,
              "stalled: tar read nothing of the archive and wrote nothing for 1 s; it was killed "
              "with all it started");
  } else {
    EXPECT_EQ(result, "exit status 0");
  }
  const pid_t pid = pidIn(pids);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(processEnds(pid));
  if (fs::exists(pids + ".child")) {
    EXPECT_TRUE(processEnds(pidIn(pids + ".child"))) << "its child";
  }
}
INSTANTIATE_TEST_SUITE_P(Programs, StallTest, ::testing::ValuesIn(STALL_ROWS), RowName());

// A guard stopped by the test while the program runs: killed once silent for the bound, and
// the program with it; the guard is reaped.
TEST(Silence, AStoppedGuardIsKilledAndTheProgramWithIt) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  const std::string program = fakeProgram(scratch / "bin", "echo $$ > '" + pids + "'; sleep 60");
  OpenRequest open({program}, scratch.path());
  open.request.silenceBoundMs = SILENCE_MS;
  GuardProcess guard(open.request);
  const pid_t tar = pidIn(pids);
  ASSERT_GT(tar, 0);
  ASSERT_EQ(::kill(guard.pid(), SIGSTOP), 0);
  const Clock::time_point begin = Clock::now();
  try {
    guard.wait();
    ADD_FAILURE() << "no exception";
  } catch (const CoreError& e) {
    EXPECT_EQ(e.failure().kind, FailureKind::TarStalled);
    EXPECT_EQ(e.failure().guardPath, GUARD);
    EXPECT_EQ(std::string(e.what()), std::string("the guard program ") + GUARD +
                                         " reported nothing for 1500 ms; it was killed, and tar "
                                         "with it");
  }
  std::printf("the stopped guard was given up after %lld ms\n", msSince(begin));
  EXPECT_TRUE(processEnds(tar));
  errno = 0;
  EXPECT_EQ(::waitpid(guard.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the guard was not reaped";
}

// ---- Through the unpacking: the call fails, DIR as before ---------------------------------

struct UnpackStallRow {
  const char* name;
  const char* tar;     // the tar found first on PATH
  const char* reason;  // "{guard}": the guard's path
};
const UnpackStallRow UNPACK_STALL_ROWS[] = {
    {"StoppedTar", "kill -STOP $$",
     "tar read nothing of the archive and wrote nothing for 1 s; it was killed with all it "
     "started"},
    // tar stops its parent, the guard, and ends: the guard never reports.
    {"GuardStoppedOnceTarEnded", "kill -STOP $PPID; exit 0",
     "the guard program {guard} reported nothing for 1500 ms; it was killed, and tar with it"},
};
class UnpackStallTest : public ::testing::TestWithParam<UnpackStallRow> {};

TEST_P(UnpackStallTest, FailsNamingTheStallAndLeavesDirAsBefore) {
  const UnpackStallRow& row = GetParam();
  ScratchDir scratch;
  const std::string dir = scratch / "dir";
  fs::create_directories(dir + "/old");
  writeFile(dir + "/old/kept.yaml", {'k', '\n'});
  const rawtar::Bytes tar =
      rawtar::tarOf({rawtar::dir("top/"), rawtar::file("top/a.yaml", "a: 1\n")});
  writeFile(dir + "/yaml.tar.gz", gzip(std::vector<uint8_t>(tar.begin(), tar.end())));
  fakeProgram(scratch / "bin", row.tar);
  const std::vector<std::string> before = entriesOf(dir);
  std::string reason = row.reason;
  const size_t at = reason.find("{guard}");
  if (at != std::string::npos) reason.replace(at, 7, GUARD);

  const Clock::time_point begin = Clock::now();
  const std::string result = inChildAs(0, [&]() -> std::string {
    EnvGuard path("PATH", (scratch / "bin") + ":/usr/bin:/bin");
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int archiveFd = ::open((dir + "/yaml.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ombrel::core::UnpackRequest request;
    request.dirFd = dirFd;
    request.archiveFd = archiveFd;
    request.archiveShown = "yaml.tar.gz";
    request.guardPath = GUARD;
    request.diagnosticsFd = -1;
    request.stallBoundMs = STALL_MS;
    request.silenceBoundMs = SILENCE_MS;
    try {
      ombrel::core::unpackArchive(request);
      return "unpacked";
    } catch (const CoreError& e) {
      return std::string(e.failure().kind == FailureKind::TarStalled ? "stalled: " : "other: ") +
             e.what();
    }
  });
  std::printf("%s: failed after %lld ms\n", row.name, msSince(begin));
  EXPECT_EQ(result, "stalled: " + reason);
  EXPECT_EQ(entriesOf(dir), before);
  EXPECT_EQ(entriesOf(dir + "/old"), std::vector<std::string>{"kept.yaml"});
}
INSTANTIATE_TEST_SUITE_P(Stalls, UnpackStallTest, ::testing::ValuesIn(UNPACK_STALL_ROWS),
                         RowName());

}  // namespace
}  // namespace ombrel_test
