// ombrel-tar-guard: starts tar for the library, under limits that tar and everything it starts
// inherit (kernel_limits.h), in an environment that cannot steer it (tar_environment.h), passes
// its output on and reports how it ended. The protocol is in guard_protocol.h.
//
// Single-threaded. The guard runs with every signal blocked and takes the two it acts on,
// SIGCHLD and its stop signal, through a signalfd; tar gets the signal mask and dispositions the
// guard was started with (the host's), but SIGCHLD at its default.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "guard/guard_protocol.h"
#include "guard/kernel_limits.h"
#include "guard/monotonic_ms.h"
#include "guard/output_forwarder.h"
#include "guard/tar_environment.h"

extern char** environ;

namespace ombrel {
namespace guard {
namespace {

// Sent to the guard when its parent dies (PR_SET_PDEATHSIG), and by whoever wants tar stopped:
// it ends tar's process group as the end of the control pipe does. A signal the guard can take,
// unlike SIGKILL, so that it kills what tar started before it goes.
const int STOP_SIGNAL = SIGTERM;

const char* const USAGE =
    "usage: ombrel-tar-guard --parent PID [--no-landlock] [--stall-ms N] -- PROGRAM "
    "[ARGUMENT...]\n";

struct Options {
  pid_t parent = 0;
  bool landlock = true;
  int stallMs = TAR_STALL_BOUND_MS;
  std::vector<std::string> program;
};

// A positive number of at most INT_MAX, or 0.
long positive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0 || value > 0x7fffffffL) return 0;
  return value;
}

bool parseOptions(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--no-landlock") {
      options->landlock = false;
    } else if (arg == "--parent" && i + 1 < argc) {
      const long pid = positive(argv[++i]);
      if (pid == 0) return false;
      options->parent = static_cast<pid_t>(pid);
    } else if (arg == "--stall-ms" && i + 1 < argc) {
      const long ms = positive(argv[++i]);
      if (ms == 0) return false;
      options->stallMs = static_cast<int>(ms);
    } else {
      return false;
    }
  }
  for (++i; i < argc; ++i) options->program.emplace_back(argv[i]);
  return options->parent > 0 && !options->program.empty();
}

// One line of the report. Its reader may be gone: the guard then goes on, unheard.
void report(const std::string& line) {
  const std::string text = line + "\n";
  core::writeAll(REPORT_FD, text.data(), text.size());
}

void reportFailure(const char* stage, int error) {
  report(std::string("failed ") + stage + " " + std::to_string(error));
}

bool openFor(int fd, bool reading) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int mode = flags & O_ACCMODE;
  return mode == O_RDWR || mode == (reading ? O_RDONLY : O_WRONLY);
}

// 0 when descriptors 0-4 are open as the protocol has them; the errno that says which is not.
int descriptorError() {
  if (!openFor(ARCHIVE_FD, true) || !openFor(DIAGNOSTICS_FD, false) || !openFor(CONTROL_FD, true))
    return EBADF;
  struct stat st;
  if (::fstat(DIRECTORY_FD, &st) != 0) return EBADF;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
  rlimit files{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? files.rlim_cur
                          : 1u << 20;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

// What the signalfd says: whether the stop signal came. SIGCHLD only wakes the caller up.
bool takeSignals(int signals) {
  bool stop = false;
  signalfd_siginfo info;
  while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (static_cast<int>(info.ssi_signo) == STOP_SIGNAL) stop = true;
  return stop;
}

enum class Start { Go, End, Failed };

// Waits for the start byte on the control pipe.
Start awaitStart(int signals, int* error) {
  pollfd fds[2] = {{CONTROL_FD, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return Start::Failed;
    }
    if (fds[1].revents && takeSignals(signals)) return Start::End;
    if (!fds[0].revents) continue;
    char byte = 0;
    const ssize_t n = ::read(CONTROL_FD, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) return Start::End;
    if (n < 0 || byte != START_BYTE) {
      *error = n < 0 ? errno : EPROTO;
      return Start::Failed;
    }
    return Start::Go;
  }
}

// Everything tar needs, made before it is forked.
struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  pid_t guard = 0;
  sigset_t mask;                // the host's, for tar
  struct sigaction stopAction;  // the host's disposition of STOP_SIGNAL, for tar
  int outputFd = -1;            // write end of the pipe tar's output goes through
  int execStatusFd = -1;        // close-on-exec: the errno of a failed exec, or nothing
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (std::string& s : strings) list.push_back(&s[0]);
  list.push_back(nullptr);
  return list;
}

// The child: tar's process group of its own, ending with the guard, then tar.
[[noreturn]] void becomeTar(Launch& launch, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != launch.guard) ::_exit(127);
  int error = 0;
  if (::dup2(launch.outputFd, STDOUT_FILENO) < 0 || ::dup2(launch.outputFd, STDERR_FILENO) < 0) {
    error = errno;
  } else {
    ::sigaction(STOP_SIGNAL, &launch.stopAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &launch.mask, nullptr);
    ::execve(launch.program.c_str(), argv, envp);
    error = errno;
  }
  core::writeAll(launch.execStatusFd, &error, sizeof error);
  ::_exit(127);
}

// tar's process and all it started.
class TarProcess {
 public:
  TarProcess(pid_t pid, int signals) : pid_(pid), signals_(signals) {}

  bool ended() const { return ended_; }
  int status() const { return status_; }

  // Reaps every child that has ended: tar's status is kept, its orphans (which come to the
  // guard, a subreaper) are let go. False when no child is left.
  bool reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == pid_) {
        ended_ = true;
        status_ = status;
      }
      if (pid > 0) continue;
      return !(pid < 0 && errno == ECHILD);
    }
  }

  // Kills tar's process group and every child of the guard's (what left the group comes back to
  // the guard when its parent dies), and reaps them, within a bound.
  void endAll() {
    const long long deadline = monotonicMs() + ENDING_BOUND_MS;
    for (;;) {
      // Once empty the group stays empty: only tar's descendants were in it. Its number is not
      // used again after that, lest it be another's by then.
      if (!groupGone_ && ::kill(-pid_, SIGKILL) != 0 && errno == ESRCH) groupGone_ = true;
      killChildren();
      if (!reap()) return;
      pollfd wake{signals_, POLLIN, 0};
      const int left = remainingMs(deadline);
      if (left == 0 || ::poll(&wake, 1, left) == 0) return;
      takeSignals(signals_);
    }
  }

 private:
  void killChildren() const {
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    for (long child; children >> child;) ::kill(static_cast<pid_t>(child), SIGKILL);
  }

  pid_t pid_;
  int signals_;
  bool ended_ = false;
  int status_ = 0;
  bool groupGone_ = false;
};

// Reads tar's output into the forwarder; false at its end.
bool forwardSome(int outputFd, OutputForwarder* forwarder) {
  char chunk[64 * 1024];
  const ssize_t n = ::read(outputFd, chunk, sizeof chunk);
  if (n > 0) {
    forwarder->take(chunk, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The bytes a process has read and written through system calls ("rchar" and "wchar" of
// /proc/PID/io), and whether it could be read.
bool ioOf(pid_t pid, unsigned long long* bytes) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  unsigned long long value = 0;
  bool any = false;
  while (io >> name >> value) {
    if (name == "rchar:" || name == "wchar:") {
      *bytes += value;
      any = true;
    }
  }
  return any;
}

// What tar and everything it started have done so far: their number, and the bytes they read
// and wrote. gzip reads the archive, tar reads gzip's output and writes what it makes; a
// family stopped, or blocked for good, keeps the same figures. The guard's own reads and
// writes are not counted. Its children are tar and the orphans of tar's that come back to it;
// theirs are found in turn, a few levels deep at most. Where /proc shows none of this (a chroot
// without it), nothing is judged stalled.
struct Progress {
  unsigned long processes = 0;
  unsigned long long bytes = 0;
  bool known = false;  // the figures of at least one process were read
  bool operator==(const Progress& o) const {
    return processes == o.processes && bytes == o.bytes && known == o.known;
  }
};

void addFamily(pid_t pid, int depth, Progress* progress) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (long child; children >> child;) {
    ++progress->processes;
    if (ioOf(static_cast<pid_t>(child), &progress->bytes)) progress->known = true;
    if (depth < 8) addFamily(static_cast<pid_t>(child), depth + 1, progress);
  }
}

Progress progressOfTar() {
  Progress progress;
  addFamily(::getpid(), 0, &progress);
  return progress;
}

// The heartbeat: an empty line, when the library has read what came before (it reads only once
// the archive check is done; a full pipe must not block the guard).
void heartbeat() {
  int unread = 0;
  if (::ioctl(REPORT_FD, FIONREAD, &unread) == 0 && unread > 4096) return;
  report("");
}

enum class Ending { ByItself, Stopped, Stalled };

// Forwards tar's output until tar ends, the guard is told to stop, or tar and all it started
// have done nothing for `stallMs`. Says it is alive all the while.
Ending watch(TarProcess* tar, int outputFd, int signals, OutputForwarder* forwarder, int stallMs) {
  pollfd fds[3] = {{outputFd, POLLIN, 0}, {signals, POLLIN, 0}, {CONTROL_FD, POLLIN, 0}};
  // Looked at often enough that a short bound (in tests) is kept within a quarter of it.
  const int tick = std::max(10, std::min(HEARTBEAT_MS, stallMs / 4));
  Progress last = progressOfTar();
  long long lastChange = monotonicMs(), nextTick = lastChange + tick;
  for (;;) {
    if (tar->ended()) return Ending::ByItself;
    const int ready = ::poll(fds, 3, remainingMs(nextTick));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Ending::Stopped;
    }
    const long long now = monotonicMs();
    if (now >= nextTick) {
      nextTick = now + tick;
      heartbeat();
      const Progress seen = progressOfTar();
      if (!(seen == last)) {
        last = seen;
        lastChange = now;
      } else if (seen.known && now - lastChange >= stallMs && !tar->ended()) {
        return Ending::Stalled;
      }
    }
    if (ready == 0) continue;
    if (fds[0].revents && !forwardSome(outputFd, forwarder)) fds[0].fd = -1;
    if (fds[1].revents) {
      if (takeSignals(signals)) return Ending::Stopped;
      tar->reap();
    }
    if (fds[2].revents) {
      // Any byte after the start byte means nothing; the end of the pipe means stop.
      char bytes[64];
      const ssize_t n = ::read(CONTROL_FD, bytes, sizeof bytes);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return Ending::Stopped;
    }
  }
}

// Passes on what is left in tar's output once everything that wrote it is gone, within a bound.
void drain(int outputFd, OutputForwarder* forwarder) {
  ::fcntl(outputFd, F_SETFL, ::fcntl(outputFd, F_GETFL) | O_NONBLOCK);
  const long long deadline = monotonicMs() + DRAIN_BOUND_MS;
  for (;;) {
    pollfd readable{outputFd, POLLIN, 0};
    const int left = remainingMs(deadline);
    if (left == 0 || ::poll(&readable, 1, left) <= 0) break;
    char chunk[64 * 1024];
    const ssize_t n = ::read(outputFd, chunk, sizeof chunk);
    if (n > 0) {
      forwarder->take(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  forwarder->finish();
}

int runGuard(int argc, char** argv) {
  sigset_t all;
  Launch launch;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &launch.mask);

  Options options;
  const bool understood = parseOptions(argc, argv, &options);
  if (!openFor(REPORT_FD, false)) {
    core::writeAll(DIAGNOSTICS_FD, "ombrel-tar-guard: descriptor 1 is no report pipe\n", 50);
    return 2;
  }
  if (!understood) {
    core::writeAll(DIAGNOSTICS_FD, USAGE, std::strlen(USAGE));
    reportFailure("usage", EINVAL);
    return 2;
  }
  if (const int error = descriptorError()) {
    reportFailure("descriptors", error);
    return 2;
  }
  for (int fd : {REPORT_FD, DIAGNOSTICS_FD, DIRECTORY_FD, CONTROL_FD})
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  // Both taken through the signalfd: at their default, so that neither is discarded.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(STOP_SIGNAL, &byDefault, &launch.stopAction);
  ::sigaction(SIGCHLD, &byDefault, nullptr);
  ::prctl(PR_SET_PDEATHSIG, STOP_SIGNAL, 0, 0, 0);
  if (::getppid() != options.parent) {
    reportFailure("parent", ESRCH);
    return 2;
  }
  closeFrom(FIRST_FREE_FD);
  sigset_t watched;
  ::sigemptyset(&watched);
  ::sigaddset(&watched, STOP_SIGNAL);
  ::sigaddset(&watched, SIGCHLD);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    reportFailure("signals", errno);
    return 2;
  }
  int error = 0;
  switch (awaitStart(signals, &error)) {
    case Start::Go:
      break;
    case Start::End:
      return 0;
    case Start::Failed:
      reportFailure("control", error);
      return 2;
  }

  const mode_t hostMask = ::umask(022);
  ::umask(hostMask | 022);
  const std::string path = searchPath(std::getenv("PATH"));
  launch.environment = tarEnvironment(environ, path);
  launch.arguments = options.program;
  launch.program = findProgram(options.program[0], path, &error);
  if (launch.program.empty()) {
    reportFailure("exec", error);
    return 2;
  }
  if (::fchdir(DIRECTORY_FD) != 0) {
    reportFailure("directory", errno);
    return 2;
  }
  if (!denyNewPrivileges()) {
    reportFailure("privileges", errno);
    return 2;
  }
  const int offered = options.landlock ? landlockAbi() : 0;
  const int abi = landlockUsable(offered) ? offered : 0;
  if (abi > 0 && (error = restrictWrites(abi, DIRECTORY_FD)) != 0) {
    reportFailure("landlock", error);
    return 2;
  }
  ::close(DIRECTORY_FD);
  report("landlock " + std::to_string(abi));
  if ((error = installSyscallFilter()) != 0) {
    reportFailure("seccomp", error);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    reportFailure("subreaper", errno);
    return 2;
  }
  int output[2], execStatus[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(execStatus, O_CLOEXEC) != 0) {
    reportFailure("pipe", errno);
    return 2;
  }
  launch.outputFd = output[1];
  launch.execStatusFd = execStatus[1];
  launch.guard = ::getpid();
  std::vector<char*> argvList = pointers(launch.arguments);
  std::vector<char*> envList = pointers(launch.environment);

  const pid_t child = ::fork();
  if (child < 0) {
    reportFailure("fork", errno);
    return 2;
  }
  if (child == 0) becomeTar(launch, argvList.data(), envList.data());
  // Also here, so that the group exists before the guard may kill it.
  ::setpgid(child, child);
  ::close(output[1]);
  ::close(execStatus[1]);
  TarProcess tar(child, signals);

  int execError = 0;
  ssize_t got;
  while ((got = ::read(execStatus[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  ::close(execStatus[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    tar.endAll();
    reportFailure("exec", execError);
    return 2;
  }

  OutputForwarder forwarder(DIAGNOSTICS_FD);
  // Stopped only when tar had not ended by itself by then.
  const Ending ending = watch(&tar, output[0], signals, &forwarder, options.stallMs);
  const bool stopped = ending != Ending::ByItself && !tar.ended();
  tar.endAll();
  drain(output[0], &forwarder);
  if (stopped) {
    report(ending == Ending::Stalled ? "stalled " + std::to_string(options.stallMs) : "stopped");
    return 0;
  }
  report("status " + std::to_string(tar.status()));
  if (!forwarder.firstMemberError().empty()) report("member " + forwarder.firstMemberError());
  return 0;
}

}  // namespace
}  // namespace guard
}  // namespace ombrel

int main(int argc, char** argv) {
  try {
    return ombrel::guard::runGuard(argc, argv);
  } catch (...) {
    // Only memory can run out here; the report says so without asking for more.
    static const char line[] = "failed memory 12\n";
    ombrel::core::writeAll(ombrel::guard::REPORT_FD, line, sizeof line - 1);
  }
  return 2;
}
