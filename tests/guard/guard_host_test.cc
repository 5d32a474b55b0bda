// How a host fares with GuardProcess, and what of the host reaches the program the guard
// starts: its descriptors (none), its signal state (the mask and the ignored signals, as any
// child gets them), its closed standard streams; its own SIGCHLD and SIGTERM handling while the
// program runs; stop(), the destructor and a cancelled caller ending the program with all it
// started; the guard started by hand with its parent or its start amiss; the host's death;
// failures to start.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/failure.h"
#include "guard/guard_protocol.h"
#include "ombrel_api.h"
#include "tests/guard/guard_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ombrel::core::describeExit;
using ombrel::core::GuardProcess;
using ombrel::core::GuardReport;

// A script that leaves its process id in `pidFile` (its process group's too: it leads the
// group the guard makes), starts `sleep 60` beside it (in its group) and another in a session of
// its own (outside the group), leaves their ids in `pidFile`.child and .escaped, and waits.
std::string slowFamily(const std::string& bin, const std::string& pidFile) {
  const auto publish = [&](const std::string& what, const std::string& file) {
    return "echo " + what + " > '" + file + ".new'; mv '" + file + ".new' '" + file + "'\n";
  };
  return fakeProgram(bin, "sleep 60 &\n" + publish("$!", pidFile + ".child") +
                              "setsid sleep 60 &\n" + publish("$!", pidFile + ".escaped") +
                              publish("$$", pidFile) + "wait");
}

// ---- How the program ended ---------------------------------------------------------------------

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
class EndingTest : public ::testing::TestWithParam<EndingRow> {};

TEST_P(EndingTest, TheWaitStatusIsTheProgramsOwn) {
  ScratchDir scratch;
  const GuardRun run = runGuarded({fakeProgram(scratch / "bin", GetParam().body)}, scratch.path());
  ASSERT_EQ(run.errorText, "");
  EXPECT_FALSE(run.report.stopped);
  EXPECT_EQ(run.report.failedStage, "");
  EXPECT_EQ(describeExit(run.report.status), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Endings, EndingTest, ::testing::ValuesIn(ENDING_ROWS), RowName());

// ---- Failures to start -------------------------------------------------------------------------

struct ExecRow {
  const char* name;
  const char* program;  // "{scratch}" is the scratch directory, where the guard runs it
  int error;
};
const ExecRow EXEC_ROWS[] = {
    {"MissingAtAnAbsolutePath", "{scratch}/no-such-tar", ENOENT},
    {"MissingOnThePath", "ombrel-no-such-program", ENOENT},
    // Would be the program below the unpacking directory.
    {"RelativeWithASlash", "bin/tar", ENOENT},
    {"NotExecutable", "{scratch}/bin/plain", EACCES},
};
class ExecFailureTest : public ::testing::TestWithParam<ExecRow> {};

TEST_P(ExecFailureTest, IsReportedAsTheExecStageWithItsError) {
  ScratchDir scratch;
  const std::string ran = scratch / "ran";
  fakeProgram(scratch / "bin", "touch '" + ran + "'");
  writeFile(scratch / "bin/plain", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  std::string program = GetParam().program;
  if (program.compare(0, 9, "{scratch}") == 0) program.replace(0, 9, scratch.path());
  const GuardRun run = runGuarded({program}, scratch.path());
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(run.report.failedStage, "exec");
  EXPECT_EQ(run.report.failedError, GetParam().error) << std::strerror(run.report.failedError);
  EXPECT_FALSE(run.report.stopped);
  EXPECT_FALSE(fs::exists(ran));
}
INSTANTIATE_TEST_SUITE_P(Programs, ExecFailureTest, ::testing::ValuesIn(EXEC_ROWS), RowName());

struct UnavailableRow {
  const char* name;
  const char* reason;  // the end of the text
};
const UnavailableRow UNAVAILABLE_ROWS[] = {
    {"Missing", "No such file or directory"},
    {"NotExecutable", "Permission denied"},
    {"ADirectory", "it is no regular file"},
};
class UnavailableGuardTest : public ::testing::TestWithParam<UnavailableRow> {};

TEST_P(UnavailableGuardTest, IsGuardUnavailableNamingThePath) {
  const UnavailableRow& row = GetParam();
  ScratchDir scratch;
  const std::string path = scratch / "ombrel/ombrel-tar-guard";
  fs::create_directories(scratch / "ombrel");
  if (std::string(row.name) == "NotExecutable") {
    fs::copy_file(GUARD, path);
    ::chmod(path.c_str(), 0644);
  } else if (std::string(row.name) == "ADirectory") {
    fs::create_directories(path);
  }
  OpenRequest open({PROBE, "umask"}, scratch.path());
  open.request.guardPath = path;
  try {
    GuardProcess guard(open.request);
    FAIL() << "no exception";
  } catch (const ombrel::core::CoreError& e) {
    EXPECT_EQ(e.failure().kind, ombrel::core::FailureKind::GuardUnavailable);
    EXPECT_EQ(e.failure().guardPath, path);
    EXPECT_EQ(std::string(e.what()), "the guard program " + path + " cannot be run: " + row.reason);
  }
}
INSTANTIATE_TEST_SUITE_P(Guards, UnavailableGuardTest, ::testing::ValuesIn(UNAVAILABLE_ROWS),
                         RowName());

// ---- Where the guard is looked for -------------------------------------------------------------

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(GuardBeside, TheLibrarysFolderHoldsTheBuiltGuard) {
  // libombrel.so is where the build puts the guard beside it.
  const std::string beside =
      ombrel::core::guardBeside(reinterpret_cast<const void*>(&IOmbrel::create));
  ASSERT_FALSE(beside.empty());
  EXPECT_TRUE(fs::equivalent(beside, GUARD)) << beside;
}

TEST(GuardBeside, IsInTheFolderOfTheModuleThatHoldsTheAddress) {
  // The C library's folder, and this program's (its name as it was started may lack one).
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&::getpid), &libc), 0);
  EXPECT_EQ(ombrel::core::guardBeside(reinterpret_cast<const void*>(&::getpid)),
            folderOf(libc.dli_fname) + "/ombrel/ombrel-tar-guard");
  static const int inThisProgram = 0;
  EXPECT_EQ(ombrel::core::guardBeside(&inThisProgram),
            folderOf(fs::read_symlink("/proc/self/exe")) + "/ombrel/ombrel-tar-guard");
  EXPECT_EQ(ombrel::core::guardBeside(nullptr), "");
}

// ---- The host's descriptors --------------------------------------------------------------------

TEST(HostDescriptors, NoneReachesTheProgram) {
  ScratchDir scratch;
  // Open without O_CLOEXEC, as a careless host leaves them.
  const int file = ::open((scratch / "held").c_str(), O_RDWR | O_CREAT, 0644);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  const GuardRun run = runGuarded({PROBE, "descriptors"}, scratch.path());
  for (int fd : {file, ends[0], ends[1], socket}) ::close(fd);
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(describeExit(run.report.status), "exit status 0");
  EXPECT_EQ(run.err, "");  // no "open N" line
}

// A lock the host holds through a descriptor that is not close-on-exec is free as soon as the
// host closes it, while the program runs: no copy of the descriptor went with the program.
TEST(HostDescriptors, ALockTheHostLetGoIsFreeWhileTheProgramRuns) {
  ScratchDir scratch;
  const std::string lock = scratch / "lock", started = scratch / "started",
                    release = scratch / "release";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string slow =
      fakeProgram(scratch / "bin", "touch '" + started + "'; for i in $(seq 600); do [ -e '" +
                                       release + "' ] && exit 0; sleep 0.05; done; exit 3");
  OpenRequest open({slow}, scratch.path());
  GuardProcess guard(open.request);
  ASSERT_TRUE(waitFor(started));
  ::close(fd);
  const std::string other = inChildAs(
      0,
      [&] {
        const int again = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        return std::string(::flock(again, LOCK_EX | LOCK_NB) == 0 ? "locked"
                                                                  : std::strerror(errno));
      },
      std::chrono::seconds(10));
  writeFile(release, {});
  const GuardReport report = guard.wait();
  EXPECT_EQ(other, "locked");
  EXPECT_EQ(describeExit(report.status), "exit status 0");
}

// The host's standard streams closed: the launcher's pipe and socket land on 0-2, and still
// reach the guard where the protocol has them; the guard's standard error goes nowhere.
TEST(HostDescriptors, AHostWithItsStandardStreamsClosedGetsTheReport) {
  ScratchDir scratch;
  const std::string ran = scratch / "ran";
  const std::string program =
      fakeProgram(scratch / "bin", "echo said; echo said >&2; echo ran > '" + ran + "'; exit 5");
  const std::string result = inChildAs(0, [&] {
    OpenRequest open({program}, scratch.path());
    for (int fd : {0, 1, 2}) ::close(fd);
    GuardProcess guard(open.request);
    return describeExit(guard.wait().status);
  });
  EXPECT_EQ(result, "exit status 5");
  EXPECT_EQ(textOrEmpty(ran), "ran\n");
}

// ---- The host's signals ------------------------------------------------------------------------

// The signal state the program starts with: the calling thread's mask, the host's ignored
// signals but SIGCHLD, and no caught signal, as any child of the host's would have it.
TEST(HostSignals, TheProgramGetsTheCallersMaskAndNoHandler) {
  ScratchDir scratch;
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
  const GuardRun run = runGuarded({"cat", "/proc/self/status"}, scratch.path());
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGPIPE, &savedPipe, nullptr);
  ::sigaction(SIGCHLD, &savedChld, nullptr);
  ::sigaction(SIGUSR1, &savedUsr1, nullptr);

  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(describeExit(run.report.status), "exit status 0");
  const auto field = [&](const std::string& name) {
    const size_t at = run.err.find("\n" + name + ":\t");
    return at == std::string::npos
               ? ~0ull
               : std::strtoull(run.err.c_str() + at + name.size() + 3, nullptr, 16);
  };
  // The C library's own signals below SIGRTMIN have its handlers here, which no program can
  // set or see; posix_spawn gives them to the guard ignored.
  unsigned long long internal = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) internal |= bit(sig);
  EXPECT_NE(blockedHere & bit(SIGUSR2), 0u);
  EXPECT_NE(ignoredHere & bit(SIGPIPE), 0u);
  EXPECT_EQ(field("SigBlk"), blockedHere);
  EXPECT_EQ(field("SigIgn") & ~internal, ignoredHere & ~bit(SIGCHLD));
  EXPECT_EQ(field("SigCgt"), 0u);
}

std::atomic<int> childSignals{0};

// The caller's signal state while the program runs; each is put back at the end.
struct SignalStateRow {
  const char* name;
  void (*set)();
};
const SignalStateRow SIGNAL_STATE_ROWS[] = {
    {"EverySignalBlocked",
     [] {
       sigset_t all;
       sigfillset(&all);
       pthread_sigmask(SIG_SETMASK, &all, nullptr);
     }},
    {"ChildSignalIgnored",
     [] {
       struct sigaction ignore = {};
       ignore.sa_handler = SIG_IGN;
       ::sigaction(SIGCHLD, &ignore, nullptr);
     }},
    // Reaps every child, the guard included, and interrupts the caller's waits (no SA_RESTART).
    {"ChildSignalHandlerReapsEveryChild",
     [] {
       struct sigaction reapAll = {};
       reapAll.sa_handler = [](int) {
         const int saved = errno;
         while (::waitpid(-1, nullptr, WNOHANG) > 0) ++childSignals;
         errno = saved;
       };
       ::sigaction(SIGCHLD, &reapAll, nullptr);
     }},
};
class HostSignalStateTest : public ::testing::TestWithParam<SignalStateRow> {};

TEST_P(HostSignalStateTest, TheReportComesAllTheSame) {
  ScratchDir scratch;
  const std::string program = fakeProgram(scratch / "bin", "sleep 0.2; exit 3");
  sigset_t savedMask;
  struct sigaction savedChld = {};
  pthread_sigmask(SIG_SETMASK, nullptr, &savedMask);
  ::sigaction(SIGCHLD, nullptr, &savedChld);
  childSignals = 0;
  GetParam().set();
  const GuardRun run = runGuarded({program}, scratch.path());
  ::sigaction(SIGCHLD, &savedChld, nullptr);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(describeExit(run.report.status), "exit status 3");
  // Whichever reaps the guard first, the handler or the launcher, the report stands.
  if (std::string(GetParam().name) == "ChildSignalHandlerReapsEveryChild")
    std::printf("the host's handler reaped %d child(ren)\n", childSignals.load());
}
INSTANTIATE_TEST_SUITE_P(States, HostSignalStateTest, ::testing::ValuesIn(SIGNAL_STATE_ROWS),
                         RowName());

std::atomic<int> termSignals{0};
std::atomic<bool> finishedAtSignal{false};
char finishedMark[4096];
char handledMark[4096];

// While the program runs, a signal for the calling thread is handled at once: its handler does
// not wait for the program's end. The program waits (30 s at most) for the mark the handler
// leaves, and fails when it never comes.
TEST(HostSignals, TheCallersHandlerRunsWhileTheProgramRuns) {
  ScratchDir scratch;
  const std::string started = scratch / "started", finished = scratch / "finished";
  const std::string handled = scratch / "handled";
  std::snprintf(finishedMark, sizeof finishedMark, "%s", finished.c_str());
  std::snprintf(handledMark, sizeof handledMark, "%s", handled.c_str());
  const std::string program =
      fakeProgram(scratch / "bin", "touch '" + started + "'; for i in $(seq 600); do [ -e '" +
                                       handled + "' ] && { touch '" + finished +
                                       "'; exit 0; }; sleep 0.05; done; exit 3");
  struct sigaction handler = {}, saved = {};
  handler.sa_handler = [](int) {
    ++termSignals;
    finishedAtSignal = ::access(finishedMark, F_OK) == 0;
    const int fd = ::open(handledMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  };
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &saved), 0);
  termSignals = 0;
  const pthread_t caller = ::pthread_self();
  std::thread sender([&] {
    if (waitFor(started)) ::pthread_kill(caller, SIGTERM);
  });
  const Clock::time_point begin = Clock::now();
  const GuardRun run = runGuarded({program}, scratch.path());
  sender.join();
  ::sigaction(SIGTERM, &saved, nullptr);
  std::printf(
      "the program took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()));
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(termSignals, 1);
  EXPECT_FALSE(finishedAtSignal) << "the handler ran only after the program had ended";
  EXPECT_EQ(describeExit(run.report.status), "exit status 0");
  EXPECT_TRUE(fs::exists(finished));
}

// ---- Stopping ----------------------------------------------------------------------------------

TEST(Stop, EndsTheProgramAndAllItStarted) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  OpenRequest open({slowFamily(scratch / "bin", pids)}, scratch.path());
  GuardProcess guard(open.request);
  const pid_t program = pidIn(pids), child = pidIn(pids + ".child"),
              escaped = pidIn(pids + ".escaped");
  ASSERT_GT(program, 0);
  const Clock::time_point stopped = Clock::now();
  guard.stop();
  const GuardReport report = guard.wait();
  std::printf(
      "stop() to the report: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
  EXPECT_TRUE(report.stopped);
  EXPECT_TRUE(processEnds(program));
  EXPECT_TRUE(processEnds(child)) << "the program's child";
  EXPECT_TRUE(processEnds(escaped)) << "the program's child in a session of its own";
}

TEST(Stop, TheDestructorEndsTheProgramAndReapsTheGuard) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  pid_t guardPid = -1, program = -1, child = -1;
  {
    OpenRequest open({slowFamily(scratch / "bin", pids)}, scratch.path());
    GuardProcess guard(open.request);
    guardPid = guard.pid();
    program = pidIn(pids);
    child = pidIn(pids + ".child");
  }
  ASSERT_GT(program, 0);
  EXPECT_TRUE(processEnds(program));
  EXPECT_TRUE(processEnds(child));
  errno = 0;
  EXPECT_EQ(::waitpid(guardPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the guard was not reaped";
}

struct CancelledCaller {
  const ombrel::core::GuardRequest* request;
  std::atomic<pid_t> guard{-1};
};

void* waitUntilCancelled(void* arg) {
  CancelledCaller* caller = static_cast<CancelledCaller*>(arg);
  GuardProcess guard(*caller->request);
  caller->guard = guard.pid();
  guard.wait();  // a cancellation point: the cancel comes while the program runs
  return nullptr;
}

// pthread_cancel() unwinds the calling thread through wait(): the destructor ends the program
// and reaps the guard on the way.
TEST(Stop, ACancelledCallerEndsTheProgramAndReapsTheGuard) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  OpenRequest open({slowFamily(scratch / "bin", pids)}, scratch.path());
  CancelledCaller caller;
  caller.request = &open.request;
  pthread_t thread;
  ASSERT_EQ(::pthread_create(&thread, nullptr, waitUntilCancelled, &caller), 0);
  const pid_t program = pidIn(pids), child = pidIn(pids + ".child");
  ::pthread_cancel(thread);
  void* result = nullptr;
  ::pthread_join(thread, &result);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  ASSERT_GT(program, 0);
  EXPECT_TRUE(processEnds(program));
  EXPECT_TRUE(processEnds(child));
  errno = 0;
  EXPECT_EQ(::waitpid(caller.guard, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the guard was not reaped";
}

// ---- The guard started by hand ----------------------------------------------------------------

// The guard started as the protocol has it, but with something amiss: it says what in its report
// and starts nothing.
struct HandStartRow {
  const char* name;
  const char* parent;  // "{self}": this process, the guard's real parent
  const char* start;   // what the control socket carries before it ends
  bool program;        // whether a program is named
  const char* report;
  const char* ends;
};
const HandStartRow HAND_START_ROWS[] = {
    {"AnotherParent", "1", "g", true, "failed parent 3\n", "exit status 2"},
    {"ControlEndsBeforeTheStartByte", "{self}", "", true, "", "exit status 0"},
    {"AWrongStartByte", "{self}", "x", true, "failed control 71\n", "exit status 2"},
    {"NoProgram", "{self}", "g", false, "failed usage 22\n", "exit status 2"},
};
class HandStartTest : public ::testing::TestWithParam<HandStartRow> {};

TEST_P(HandStartTest, ReportsWhatIsAmissAndRunsNothing) {
  namespace guard = ombrel::guard;
  const HandStartRow& row = GetParam();
  ScratchDir scratch;
  const std::string ran = scratch / "ran";
  const std::string program = fakeProgram(scratch / "bin", "touch '" + ran + "'");
  int report[2], control[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
  const int archive = ::memfd_create("archive", MFD_CLOEXEC);
  const int dir = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Above the descriptors the guard gets, so that placing one overwrites none of the others.
  const auto high = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 100); };
  const int from[] = {high(archive), high(report[1]), high(dir), high(control[1])};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, from[0], guard::ARCHIVE_FD);
  posix_spawn_file_actions_adddup2(&actions, from[1], guard::REPORT_FD);
  posix_spawn_file_actions_addopen(&actions, guard::DIAGNOSTICS_FD, (scratch / "err").c_str(),
                                   O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, from[2], guard::DIRECTORY_FD);
  posix_spawn_file_actions_adddup2(&actions, from[3], guard::CONTROL_FD);
  const std::string parent =
      std::string(row.parent) == "{self}" ? std::to_string(::getpid()) : row.parent;
  std::vector<std::string> args = {GUARD, "--parent", parent, "--"};
  if (row.program) args.push_back(program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, GUARD, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : {archive, dir, report[1], control[1], from[0], from[1], from[2], from[3]})
    ::close(fd);
  ::send(control[0], row.start, std::strlen(row.start), MSG_NOSIGNAL);
  ::shutdown(control[0], SHUT_WR);
  std::string said;
  char chunk[256];
  for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
    said.append(chunk, static_cast<size_t>(n));
  const ProcessResult ended = waitProcess(pid, std::chrono::seconds(10));
  ::close(report[0]);
  ::close(control[0]);
  EXPECT_EQ(said, row.report);
  EXPECT_EQ(describeStatus(ended), row.ends);
  EXPECT_FALSE(fs::exists(ran));
}
INSTANTIATE_TEST_SUITE_P(Starts, HandStartTest, ::testing::ValuesIn(HAND_START_ROWS), RowName());

// ---- The host's death --------------------------------------------------------------------------

struct DeathRow {
  const char* name;
  int signal;  // what ends the host (SIGTERM at its default action)
};
const DeathRow DEATH_ROWS[] = {{"Killed", SIGKILL}, {"Terminated", SIGTERM}};
class HostDeathTest : public ::testing::TestWithParam<DeathRow> {};

// A host that dies while the program runs ends at once, and the program's process group ends
// with it. The test's child takes the orphans (a subreaper), so that the dead are reaped.
TEST_P(HostDeathTest, TheProgramsGroupEndsWithTheHost) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  const std::string program = slowFamily(scratch / "bin", pids);
  const int signal = GetParam().signal;
  const std::string result = inChildAs(0, [&]() -> std::string {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t host = ::fork();
    if (host == 0) {
      ::signal(SIGTERM, SIG_DFL);
      try {
        OpenRequest open({program}, scratch.path());
        GuardProcess guard(open.request);
        guard.wait();
      } catch (...) {
      }
      ::_exit(0);
    }
    const pid_t group = pidIn(pids), child = pidIn(pids + ".child");
    if (group <= 0 || child <= 0) return "the program did not start";
    const Clock::time_point sent = Clock::now();
    ::kill(host, signal);
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(host, &status, WNOHANG)) == 0 &&
           Clock::now() - sent < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (waited != host) return "the host did not end";
    const bool groupGone = groupEnds(group);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    std::printf("the host's death to the end of the program's group: %lld ms\n", ms);
    std::fflush(stdout);
    return "host " + describeExit(status) + (groupGone ? ", group gone" : ", group left") +
           (processEnds(child) ? ", child gone" : ", child left");
  });
  EXPECT_EQ(result, "host killed by signal " + std::to_string(signal) + ", group gone, child gone");
}
INSTANTIATE_TEST_SUITE_P(Deaths, HostDeathTest, ::testing::ValuesIn(DEATH_ROWS), RowName());

// The guard's parent-death signal on its own: a fork of the host's keeps a copy of the control
// socket open, so that its end never comes; the host's death alone must end the program.
TEST(ParentDeath, TheGuardEndsTheProgramWhenTheHostDiesThoughTheControlSocketLives) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid", holder = scratch / "holder";
  const std::string program = slowFamily(scratch / "bin", pids);
  const std::string result = inChildAs(0, [&]() -> std::string {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t host = ::fork();
    if (host == 0) {
      try {
        OpenRequest open({program}, scratch.path());
        GuardProcess guard(open.request);
        // Holds every descriptor of the host's, the control socket's end included, for 30 s.
        const pid_t fork = ::fork();
        if (fork == 0) {
          ::sleep(30);
          ::_exit(0);
        }
        std::ofstream(holder + ".new") << fork;
        fs::rename(holder + ".new", holder);
        guard.wait();
      } catch (...) {
      }
      ::_exit(0);
    }
    const pid_t group = pidIn(pids), keeper = pidIn(holder);
    if (group <= 0 || keeper <= 0) return "the program did not start";
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    const bool groupGone = groupEnds(group);
    ::kill(keeper, SIGKILL);
    ::waitpid(keeper, nullptr, 0);
    return groupGone ? "group gone" : "group left";
  });
  EXPECT_EQ(result, "group gone");
}

// tar's parent-death signal on its own: the guard killed outright (it cannot end tar itself),
// tar ends with it.
TEST(ParentDeath, TheProgramEndsWhenTheGuardIsKilled) {
  ScratchDir scratch;
  const std::string pids = scratch / "pid";
  OpenRequest open({slowFamily(scratch / "bin", pids)}, scratch.path());
  GuardProcess guard(open.request);
  const pid_t program = pidIn(pids);
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(guard.pid(), SIGKILL), 0);
  EXPECT_TRUE(processEnds(program));
  try {
    guard.wait();
    ADD_FAILURE() << "a report came from a killed guard";
  } catch (const ombrel::core::CoreError& e) {
    EXPECT_EQ(e.failure().kind, ombrel::core::FailureKind::TarUnstartable);
  }
  // What the program started in its group has no parent-death signal: put away here.
  ::kill(-program, SIGKILL);
}

}  // namespace
}  // namespace ombrel_test
