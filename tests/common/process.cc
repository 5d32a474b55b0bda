/*
 * Starts programs with fork and execve and waits for them by polling waitpid against a deadline.
 * startProcess prepares strings and descriptors in the parent, lets the child apply its options,
 * and learns over a close-on-exec pipe whether the program began; its -1 on failure passes through
 * waitProcess as a result that is not finished. runProcess, spawnProcess and BackgroundProcess are
 * built on these two. inChildAs and inForkedChild fork without an exec and bring a text or a
 * number back from the child. A child must be reaped once only, since its process id may then go
 * to another process.
 */
#include "tests/common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace ombrel_test {

namespace {

// Steady, so that setting the system's time neither stretches nor cuts a bound.
typedef std::chrono::steady_clock Clock;

// What a child could not do before it became the program; sent to the parent through a pipe
// that closes unread when the program starts.
enum class Step : int {
  ProcessGroup = 1,
  JoinNetworkNamespace,
  OwnNetworkNamespace,
  LoopbackUp,
  Descriptors,
  User,
  FileSizeLimit,
  Exec,
};

// Crosses the pipe as raw bytes: both ends are the same program, so the layout agrees. It must
// stay free of pointers and small enough for one pipe write.
struct StartFailure {
  Step step;
  int error;
};

const char* stepText(Step step) {
  switch (step) {
    case Step::ProcessGroup:
      return "cannot lead a process group";
    case Step::JoinNetworkNamespace:
      return "cannot join the network namespace";
    case Step::OwnNetworkNamespace:
      return "cannot have a network namespace of its own";
    case Step::LoopbackUp:
      return "cannot bring the loopback interface of its network namespace up";
    case Step::Descriptors:
      return "cannot set up its descriptors";
    case Step::User:
      return "cannot become the user";
    case Step::FileSizeLimit:
      return "cannot set the file size limit";
    case Step::Exec:
      return "cannot execute it";
  }
  // Reached only by a value outside the enumeration.
  return "cannot start it";
}

// In a child: tells the parent what failed, then ends.
[[noreturn]] void failInChild(int reportFd, Step step) {
  // errno is taken before the write, which may change it. The child leaves by _exit, because exit
  // would run the handlers and flush the buffers it copied from the test process.
  const StartFailure failure = {step, errno};
  ssize_t ignored = ::write(reportFd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Sets the loopback interface of the calling process's network namespace up (a new namespace
// has it down). Only system calls: it also runs between fork and exec.
bool bringLoopbackUp() {
  // The socket carries no traffic; the interface ioctls just need one as a handle.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  // The flags were read first, so that setting IFF_UP keeps the others as they are.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // close may change errno, and the callers report the errno of the call that failed.
  const int error = errno;
  ::close(fd);
  errno = error;
  return up;
}

// Groups, group and user of the calling process all become `uid`.
bool becomeUser(unsigned uid) {
  // The user comes last: once it is given up, the process may no longer change its groups. Setting
  // the real, effective and saved ids together leaves none to switch back to.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// The caller's environment with `overrides` (NAME=VALUE) replacing the entries of their names.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Names are compared up to the '=', so an override PATH=/x drops the caller's PATH entry but
    // not PATH_INFO.
    for (const std::string& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// `program` itself when it names a path, else the first executable of that name on `path`
// (a PATH value); "" when there is none.
std::string findProgram(const std::string& program, const std::string& path) {
  // A path is not checked here; a wrong one shows up as a failed execve, reported through the
  // pipe.
  if (program.find('/') != std::string::npos) return program;
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty element of PATH means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    // Directories can pass the X_OK test too, hence S_ISREG. The test is made as the calling user,
    // so a program found here may still be refused to the user in options.uid.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Given the child's environment, so a PATH among the overrides decides where the program is looked
// up.
std::string pathOf(const std::vector<std::string>& env) {
  for (const std::string& e : env)
    if (e.compare(0, 5, "PATH=") == 0) return e.substr(5);
  return "/usr/local/bin:/usr/bin:/bin";
}

// The pointers lead into `texts` itself, which must outlive them and stay unchanged. execve finds
// the end of the list by the null pointer.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(&t[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// An unfinished result gives -1 whatever `status` holds, so a killed process is not mistaken for
// one that exited.
int ProcessResult::exitStatus() const {
  return finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 also for a process that waitProcess killed at its bound: its status names SIGKILL, but
// `finished` is false.
int ProcessResult::endingSignal() const {
  return finished && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

pid_t startProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) {
    ADD_FAILURE() << "no program to start";
    return -1;
  }
  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<std::string> env = childEnvironment(options.environment);
  const std::string program = findProgram(argv[0], pathOf(env));
  if (program.empty()) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": not found on PATH " << pathOf(env);
    return -1;
  }
  // A copy, because execve takes pointers to non-const text. args[0] stays as the caller wrote it,
  // even when the program was found elsewhere on PATH.
  std::vector<std::string> args = argv;
  const std::vector<char*> cargv = pointersTo(args);
  const std::vector<char*> cenv = pointersTo(env);

  // The child's descriptors: target number -> a descriptor of this process. Files are opened
  // here, close-on-exec, and closed again once the child has them.
  std::vector<std::pair<int, int>> moves;
  // Only descriptors opened here are listed, so the closing loop after the fork leaves the
  // caller's own open.
  std::vector<int> opened;
  std::map<std::string, int> openedFiles;
  bool ok = true;
  // Settles where one target of the child comes from: `fd` if given, else `file`, else /dev/null.
  // A failed open clears `ok`, which prevents the fork but lets the common clean-up below run.
  const auto place = [&](int target, int fd, const std::string& file, int flags) {
    if (fd < 0) {
      const std::string name = file.empty() ? "/dev/null" : file;
      // An output file named twice is opened once; an input never shares.
      const std::string key = flags == O_RDONLY ? std::string() : name;
      // One open means one file offset, so standard output and error follow each other in a shared
      // log instead of overwriting it. Files are matched by their text: "log" and "./log" would be
      // opened twice. The empty key of an input is never stored, so it is never found.
      const auto known = openedFiles.find(key);
      if (known != openedFiles.end()) {
        fd = known->second;
      } else {
        fd = ::open(name.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) {
          ADD_FAILURE() << "cannot start " << argv[0] << ": cannot open " << name << ": "
                        << std::strerror(errno);
          ok = false;
          return;
        }
        opened.push_back(fd);
        if (!key.empty()) openedFiles[key] = fd;
      }
    }
    moves.emplace_back(target, fd);
  };
  const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
  place(0, options.inFd, options.inFile, O_RDONLY);
  place(1, options.outFd, options.outFile, writeFlags);
  place(2, options.errFd, options.errFile, writeFlags);
  for (const auto& output : options.outputs) place(output.first, -1, output.second, writeFlags);
  int namespaceFd = -1;
  // Opened before the fork, as building the path allocates memory. The open descriptor also keeps
  // that namespace in being if its process ends meanwhile.
  if (ok && options.networkNamespaceOf > 0) {
    const std::string ns = "/proc/" + std::to_string(options.networkNamespaceOf) + "/ns/net";
    namespaceFd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (namespaceFd < 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": cannot open " << ns << ": "
                    << std::strerror(errno);
      ok = false;
    }
  }
  int report[2] = {-1, -1};
  // Close-on-exec is what makes the pipe report success: a successful execve closes the child's
  // writing end, and the parent reads end of file.
  if (ok && ::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": pipe2: " << std::strerror(errno);
    ok = false;
  }
  int highest = 2;
  for (const auto& m : moves) highest = std::max(highest, m.first);
  std::vector<std::pair<int, int>> lifted = moves;  // the child's copy, made before fork

  // When something failed above, nothing is forked and pid is -1, which leads through the clean-up
  // to the return of -1.
  pid_t pid = ok ? ::fork() : -1;
  if (ok && pid < 0)
    ADD_FAILURE() << "cannot start " << argv[0] << ": fork: " << std::strerror(errno);
  if (pid == 0) {
    ::close(report[0]);
    // The parent waits for the report pipe, so by the time startProcess returns the group exists
    // and can be signalled.
    if (options.ownProcessGroup && ::setpgid(0, 0) != 0) failInChild(report[1], Step::ProcessGroup);
    if (namespaceFd >= 0 && ::setns(namespaceFd, CLONE_NEWNET) != 0)
      failInChild(report[1], Step::JoinNetworkNamespace);
    // Namespaces are changed before the user is, since both calls need root's rights. With both
    // options set, the child ends in the new namespace, not the joined one.
    if (options.ownNetworkNamespace) {
      if (::unshare(CLONE_NEWNET) != 0) failInChild(report[1], Step::OwnNetworkNamespace);
      if (!bringLoopbackUp()) failInChild(report[1], Step::LoopbackUp);
    }
    // Every source first above every target, so that no placement overwrites a source that
    // is still to come; dup2 clears close-on-exec on the targets.
    for (auto& m : lifted) {
      // With inFd 1 and outFd 0, dup2(1, 0) would destroy the source of target 1. Here `highest`
      // is 2, so both sources are first copied to 3 or above. Source and target then always
      // differ, which matters because dup2 onto the same number would leave close-on-exec set.
      m.second = ::fcntl(m.second, F_DUPFD_CLOEXEC, highest + 1);
      if (m.second < 0) failInChild(report[1], Step::Descriptors);
    }
    for (const auto& m : lifted)
      if (::dup2(m.second, m.first) != m.first) failInChild(report[1], Step::Descriptors);
    // After the namespaces, which the new user could not change. The output files were opened in
    // the parent, so they are created with the rights of the test's user.
    if (options.uid >= 0 && !becomeUser(static_cast<unsigned>(options.uid)))
      failInChild(report[1], Step::User);
    if (options.fileSizeLimit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The hard limit goes down too, so an unprivileged program cannot raise it again. The
      // ignored SIGXFSZ survives execve, unlike a handler would.
      const rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) failInChild(report[1], Step::FileSizeLimit);
    }
    // The test process may block signals on its threads; the program starts as a shell's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    // execve returns only when it failed.
    failInChild(report[1], Step::Exec);
  }
  for (int fd : opened) ::close(fd);
  if (namespaceFd >= 0) ::close(namespaceFd);
  // The parent's copy of the writing end has to go before the loop below: while it is open, the
  // pipe never reaches end of file.
  if (report[1] >= 0) ::close(report[1]);
  if (pid < 0) {
    if (report[0] >= 0) ::close(report[0]);
    return -1;
  }

  // The report pipe closes without a word when the program runs; the child's steps before it
  // are system calls that do not wait, so the bound is never reached in practice.
  StartFailure failure;
  size_t got = 0;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
  // A read may return part of the record, so the loop collects until it is whole. End of file with
  // nothing read is the normal case: the program has started.
  while (got < sizeof failure) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p = {report[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n =
        ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  // The child ends itself after a report, so it is reaped here, and the caller gets -1 rather than
  // the id of a dead process.
  if (got == sizeof failure) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << stepText(failure.step) << ": "
                  << std::strerror(failure.error);
    return -1;
  }
  return pid;
}

// A pid of -1 from startProcess gives an unfinished result at once, so callers can chain the two
// without a check.
ProcessResult waitProcess(pid_t pid, std::chrono::milliseconds bound) {
  ProcessResult result{false, 0};
  if (pid <= 0) return result;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const pid_t r = ::waitpid(pid, &result.status, WNOHANG);
    if (r == pid) {
      result.finished = true;
      return result;
    }
    // Other errors mean there is no such child to wait for, for instance because it was already
    // reaped.
    if (r < 0 && errno != EINTR) return result;
    // Tested after waitpid, so that even a bound of 0 notices a process that has already ended.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.status, 0);
  // `finished` stays false although `status` is now filled in; this is how callers tell a kill at
  // the bound from an end of the process's own.
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                         std::chrono::milliseconds bound) {
  return waitProcess(startProcess(argv, options), bound);
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile) {
  ProcessOptions options;
  options.outFile = outFile;
  options.errFile = errFile;
  return startProcess(argv, options);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile, std::chrono::milliseconds bound) {
  return waitProcess(spawnProcess(argv, outFile, errFile), bound);
}

std::string describeStatus(const ProcessResult& result) {
  if (!result.finished) return "did not finish in time";
  if (WIFEXITED(result.status)) return "exit status " + std::to_string(WEXITSTATUS(result.status));
  if (WIFSIGNALED(result.status)) return "signal " + std::to_string(WTERMSIG(result.status));
  return "wait status " + std::to_string(result.status);
}

// An unfinished process has exit status -1 and so does not count as a success.
bool succeeded(const ProcessResult& result) { return result.exitStatus() == 0; }

// ---- a program in the background ----

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& logFile, ProcessOptions options)
    : logFile_(logFile), pid_(-1) {
  // The same name for both makes startProcess open the log once. It replaces whatever outFile and
  // errFile the caller set; an outFd or errFd would still take precedence.
  options.outFile = logFile;
  options.errFile = logFile;
  pid_ = startProcess(argv, options);
}

BackgroundProcess::~BackgroundProcess() {
  // Nothing to stop when the start failed or waitForLine has already reaped the program.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitProcess(pid_, std::chrono::seconds(10));
}

bool BackgroundProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    // The whole log is read afresh in each round, so a line written before the call counts too. A
    // line still being written matches as soon as its beginning is there.
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the program, so its id may be given to another process; forgetting it
      // keeps the destructor from signalling a stranger.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gives "" when the file cannot be opened.
std::string BackgroundProcess::log() const {
  std::ifstream in(logFile_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- a piece of the test in a child process ----

std::string inChildAs(unsigned uid, const std::function<std::string()>& work,
                      std::chrono::seconds bound) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "(no pipe)";
  // Output still buffered would be copied into the child and printed a second time by its fflush
  // before _exit.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    if (uid != 0 && !becomeUser(uid)) {
      text = "(cannot become user " + std::to_string(uid) + ")";
    } else {
      // No exception may leave this block: it would unwind into the child's copy of the test
      // runner, which would then carry on beside the real one.
      try {
        // A test failure recorded in here stays in the child's memory; only the returned text
        // reaches the parent.
        text = work();
      } catch (const std::exception& e) {
        text = std::string("threw: ") + e.what();
      } catch (...) {
        text = "threw";
      }
    }
    size_t at = 0;
    // A pipe takes a long text in pieces, each as the parent makes room by reading.
    while (at < text.size()) {
      const ssize_t n = ::write(report[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // _exit does not flush the streams, so what `work` printed is written out here.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  const Clock::time_point until = Clock::now() + bound;
  // Reads to end of file before waiting for the child. The other order could lock up: a child with
  // more text than the pipe holds would block in write and never end.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{report[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the child did not end within " << bound.count() << " s";
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(report[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(report[0]);
  // After a kill at the bound this reaps the child, and the text gets "(the child ended with
  // signal 9)" added.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed or exited on its own returned no text of `work`'s: say so, so that it
  // never reads as a child that returned "".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    text += "(the child ended with " + describeStatus({true, status}) + ")";
  return text;
}

int inForkedChild(const std::function<int()>& work, const std::function<void(pid_t)>& whileRunning,
                  std::chrono::seconds bound) {
  const pid_t child = ::fork();
  // Only the low eight bits of the value survive as exit status: 256 would read as 0. _exit skips
  // the exit handlers and buffered output copied from the parent.
  if (child == 0) ::_exit(work());
  // The time bound starts only after this returns. The callback may signal the child but must not
  // wait for it, since the loop below needs its status.
  if (whileRunning) whileRunning(child);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A child killed by SIGKILL (9) gives 137, the same as one that returned 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string ownNetworkNamespaceUnavailable() {
  if (::geteuid() != 0) return "a network namespace of its own needs root";
  // Tried in a child, because unshare moves the process that calls it and the test process has to
  // keep its own network. User 0 means no change of user, so the attempt is made with root's
  // rights.
  return inChildAs(
      0,
      [] {
        if (::unshare(CLONE_NEWNET) != 0)
          return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        if (!bringLoopbackUp())
          return std::string("cannot bring the loopback interface up: ") + std::strerror(errno);
        return std::string();
      },
      std::chrono::seconds(10));
}

}  // namespace ombrel_test
