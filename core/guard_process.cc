#include "core/guard_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "guard/guard_protocol.h"
#include "guard/monotonic_ms.h"

extern char** environ;

namespace ombrel {
namespace core {
namespace {

using guard::EXIT_BOUND_MS;
using guard::STOP_BOUND_MS;

// More than any report holds: a few short lines and one line of tar's, bounded by the guard.
const size_t REPORT_BYTES_KEPT = 1 << 20;

#ifndef P_PIDFD
const idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

[[noreturn]] void failGuard(FailureKind kind, const std::string& path, const std::string& reason,
                            int error) {
  Failure f;
  f.kind = kind;
  f.reason = reason;
  f.error = error;
  f.guardPath = path;
  throw CoreError(std::move(f));
}

// "root (uid 0)", "uid 1234" for one without a name.
std::string ownerName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

// The guard runs as the caller, root included, and tar with it: it must be the caller's or
// root's, and so must every folder that leads to it, and none of them may be written by anyone
// else, as ssh and sudo require of what they run. A folder others may write is trusted only
// when it is root's and sticky (/tmp): there no one renames or removes what he does not own.
// A link on the way must be root's or the caller's too (others could put another in its place
// where they may write), and the folders it leads through are looked at in turn.
void checkTrusted(const std::string& guardPath) {
  const uid_t caller = ::geteuid();
  const auto refuse = [&](const std::string& path, const std::string& why) {
    failGuard(FailureKind::GuardUnavailable, guardPath,
              "the guard program " + guardPath + " cannot be run: " + path + why, EACCES);
  };
  const auto judge = [&](const std::string& path, const struct stat& st, bool folder) {
    if (st.st_uid != 0 && st.st_uid != caller)
      refuse(path, " belongs to " + ownerName(st.st_uid) + ", neither root nor the caller");
    if (S_ISLNK(st.st_mode)) return;
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootsSticky = folder && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (othersWrite && !rootsSticky)
      refuse(path, ", owned by " + ownerName(st.st_uid) + ", may be written by others than its " +
                       "owner");
  };
  // Each folder from the root down as it lies, then as the path names it (links on the way, and
  // the folders that hold them).
  char* real = ::realpath(guardPath.c_str(), nullptr);
  const std::string resolved = real ? real : guardPath;
  ::free(real);
  for (const std::string& path : {resolved, guardPath}) {
    for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string prefix = slash == 0 ? "/" : path.substr(0, slash);
      struct stat st;
      if (::lstat(prefix.c_str(), &st) != 0)
        refuse(prefix, " cannot be examined: " + systemMessage(errno));
      judge(prefix, st, true);
    }
  }
  struct stat st;
  if (::lstat(guardPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) judge(guardPath, st, false);
  if (::stat(resolved.c_str(), &st) != 0)
    refuse(resolved, " cannot be examined: " + systemMessage(errno));
  judge(resolved, st, false);
}

// The guard must exist and be an executable regular file for the caller.
void checkRunnable(const std::string& path) {
  if (path.empty())
    failGuard(FailureKind::GuardUnavailable, path,
              "the guard program cannot be found: the library's own folder is unknown", ENOENT);
  const std::string cannot = "the guard program " + path + " cannot be run: ";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    failGuard(FailureKind::GuardUnavailable, path, cannot + systemMessage(errno), errno);
  if (!S_ISREG(st.st_mode))
    failGuard(FailureKind::GuardUnavailable, path, cannot + "it is no regular file", EACCES);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
    failGuard(FailureKind::GuardUnavailable, path, cannot + systemMessage(errno), errno);
  checkTrusted(path);
}

// A close-on-exec copy of `fd` above the descriptors the guard gets, so that placing one of
// them never overwrites another (a host with its standard streams closed gets its pipes there).
Descriptor highCopy(int fd, const char* what, const std::string& path) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, guard::FIRST_FREE_FD);
  if (copy < 0)
    failGuard(FailureKind::TarUnstartable, path,
              std::string("cannot pass ") + what + " to the guard program " + path + ": " +
                  systemMessage(errno),
              errno);
  return Descriptor(copy);
}

// `fd` itself when it lies above the descriptors the guard gets (no placement can overwrite
// it), else a copy there, which `copy` then holds: a host near its limit of open files needs
// no more descriptors than it must.
int aboveGuardDescriptors(int fd, Descriptor& copy, const char* what, const std::string& path) {
  if (fd >= guard::FIRST_FREE_FD) return fd;
  copy = highCopy(fd, what, path);
  return copy.get();
}

// The file actions that give the guard exactly its descriptors (guard_protocol.h).
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }
  bool place(int from, int to) {
    return ::posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
  }
  bool openNowhere(int to) {
    return ::posix_spawn_file_actions_addopen(&actions_, to, "/dev/null", O_WRONLY, 0) == 0;
  }
  bool closeTheRest(int from) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, from) == 0;
#else
    (void)from;  // the guard closes them itself, first thing
    return true;
#endif
  }

 private:
  posix_spawn_file_actions_t actions_;
};

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A wait status made of what waitid() says.
int waitStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

int parseNumber(const std::string& text, bool* ok) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  *ok = !text.empty() && *end == '\0' && errno == 0 && value >= INT_MIN && value <= INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

std::string moduleFolder(const void* addressInModule) {
  Dl_info info{};
  if (::dladdr(addressInModule, &info) == 0 || !info.dli_fname) return "";
  std::string module = info.dli_fname;
  // The main program may be named as it was started, without its folder.
  if (module.find('/') == std::string::npos) return programFolder();
  std::string folder = module.substr(0, module.rfind('/'));
  if (folder.empty()) return "/";
  // A relative folder (a host that loaded the library by a relative name), or one reached
  // through '.' or '..' (a program whose run path is $ORIGIN/../lib): resolved now, against
  // the working directory of this moment, which is why the library does this once, when it is
  // loaded.
  const std::string padded = folder + "/";
  if (folder[0] != '/' || padded.find("/./") != std::string::npos ||
      padded.find("/../") != std::string::npos) {
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return "";
    folder = real;
    ::free(real);
  }
  return folder;
}

std::string programFolder() {
  // The kernel's name for the running program: absolute, its links resolved.
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || exe[0] != '/') return "";
  std::string folder(exe, static_cast<size_t>(n));
  folder.erase(folder.rfind('/'));
  return folder.empty() ? "/" : folder;
}

std::string guardIn(const std::string& folder, const std::string& relative) {
  if (folder.empty() || folder[0] != '/') return "";
  std::string path = folder + "/" + relative;
  // Named as it lies: the guard's folder resolved where it exists, else the path as written,
  // '.' and '..' taken out.
  const size_t slash = path.rfind('/');
  char* real = ::realpath(path.substr(0, slash).c_str(), nullptr);
  if (real) {
    path = std::string(real) + (real[1] ? "/" : "") + path.substr(slash + 1);
    ::free(real);
  } else {
    path = std::filesystem::path(path).lexically_normal().string();
  }
  return path;
}

std::string guardBeside(const void* addressInModule) {
  return guardIn(moduleFolder(addressInModule),
                 std::string(guard::FOLDER_BESIDE_LIBRARY) + "/" + guard::PROGRAM_NAME);
}

std::string describeBound(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

GuardProcess::GuardProcess(const GuardRequest& request)
    : guardPath_(request.guardPath),
      stopFd_(request.stopFd),
      silenceBoundMs_(request.silenceBoundMs > 0 ? request.silenceBoundMs
                                                 : guard::GUARD_SILENCE_BOUND_MS) {
  checkRunnable(guardPath_);
  if (request.program.empty())
    failGuard(FailureKind::TarUnstartable, guardPath_, "no program was given to start", EINVAL);
  const auto cannotStart = [&](const std::string& what, int error) {
    failGuard(FailureKind::TarUnstartable, guardPath_,
              "cannot start the guard program " + guardPath_ + ": " + what + systemMessage(error),
              error);
  };

  Descriptor diagnostics;
  if (request.diagnosticsFd >= 0 && ::fcntl(request.diagnosticsFd, F_GETFD) >= 0)
    diagnostics = highCopy(request.diagnosticsFd, "the standard error", guardPath_);

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) cannotStart("no pipe for its report: ", errno);
  Descriptor reportRead(pipeEnds[0]), reportWrite(pipeEnds[1]);
  // Read as it comes, with a watch on the guard's end beside it (readReport()).
  ::fcntl(reportRead.get(), F_SETFL, O_NONBLOCK);
  // A socket, not a pipe: the start byte goes without SIGPIPE should the guard be gone, and
  // shutdown() ends it for the guard even when a fork of the host's holds a copy.
  int socketEnds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketEnds) != 0)
    cannotStart("no socket for its control: ", errno);
  Descriptor controlWrite(socketEnds[0]), controlRead(socketEnds[1]);

  Descriptor archiveCopy, reportCopy, directoryCopy, controlCopy;
  const int archive =
      aboveGuardDescriptors(request.archiveFd, archiveCopy, "the archive", guardPath_);
  const int report =
      aboveGuardDescriptors(reportWrite.get(), reportCopy, "the report pipe", guardPath_);
  const int directory = aboveGuardDescriptors(request.directoryFd, directoryCopy,
                                              "the unpacking directory", guardPath_);
  const int control =
      aboveGuardDescriptors(controlRead.get(), controlCopy, "the control socket", guardPath_);

  FileActions actions;
  bool placed =
      actions.place(archive, guard::ARCHIVE_FD) && actions.place(report, guard::REPORT_FD) &&
      (diagnostics.valid() ? actions.place(diagnostics.get(), guard::DIAGNOSTICS_FD)
                           : actions.openNowhere(guard::DIAGNOSTICS_FD)) &&
      actions.place(directory, guard::DIRECTORY_FD) && actions.place(control, guard::CONTROL_FD) &&
      actions.closeTheRest(guard::FIRST_FREE_FD);
  if (!placed) cannotStart("", ENOMEM);

  std::vector<std::string> args = {guardPath_, "--parent", std::to_string(::getpid())};
  if (!request.landlock) args.push_back("--no-landlock");
  if (request.stallBoundMs > 0 && request.stallBoundMs != guard::TAR_STALL_BOUND_MS)
    args.insert(args.end(), {"--stall-ms", std::to_string(request.stallBoundMs)});
  args.push_back("--");
  args.insert(args.end(), request.program.begin(), request.program.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  // No attributes: the guard gets the caller's signal mask, as any child would, and hands it on
  // to tar.
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, guardPath_.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) cannotStart("", rc);
  pid_ = pid;
  // Before the guard can end: its status is taken through this, and no other child's ever is.
  pidfd_.reset(openPidfd(pid_));
  report_ = std::move(reportRead);
  control_ = std::move(controlWrite);
  // A guard already gone makes this fail; wait() then finds no report. send() is a cancellation
  // point, and a constructor left by an unwind has no destructor to stop the guard.
  int cancelState = 0;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  const char start = guard::START_BYTE;
  while (::send(control_.get(), &start, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::pthread_setcancelstate(cancelState, nullptr);
}

GuardProcess::~GuardProcess() {
  if (pid_ < 0 || reaped_) return;
  // Also while the calling thread unwinds after a cancellation: nothing here acts on it.
  int cancelState = 0;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  stop();
  report_.reset();  // the guard's last lines are not wanted; it goes on without a reader
  reap(stopDeadline_);
  ::pthread_setcancelstate(cancelState, nullptr);
}

void GuardProcess::stop() {
  if (!control_.valid()) return;
  ::shutdown(control_.get(), SHUT_WR);
  control_.reset();
  stopDeadline_ = guard::monotonicMs() + STOP_BOUND_MS;
}

void GuardProcess::killGuard() {
  if (reaped_) return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_.valid() && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0)
    return;
#endif
  if (!pidfd_.valid()) ::kill(pid_, SIGKILL);
}

bool GuardProcess::takeReport(bool* heard) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(report_.get(), chunk, sizeof chunk);
    if (n > 0) {
      if (heard) *heard = true;
      // The heartbeat's empty lines are not kept.
      for (ssize_t i = 0; i < n && reportText_.size() < REPORT_BYTES_KEPT; ++i)
        if (chunk[i] != '\n' || (!reportText_.empty() && reportText_.back() != '\n'))
          reportText_ += chunk[i];
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;  // true: more may come
    }
  }
}

void GuardProcess::readReport() {
  // Until the pipe ends or the guard has ended (a fork of the host's may hold a copy of the
  // guard's end): the guard writes all of its report before it exits.
  bool killed = false;
  // Until stop(), the guard says something at least every heartbeat: one silent for the bound
  // is killed, and tar with it.
  long long silenceDeadline = guard::monotonicMs() + silenceBoundMs_;
  bool heard = false;
  while (takeReport(&heard)) {
    if (heard) {
      silenceDeadline = guard::monotonicMs() + silenceBoundMs_;
      heard = false;
    }
    // The report, the guard's end where a process descriptor shows it, and the caller's wish to
    // stop until it is granted.
    pollfd fds[3] = {{report_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const bool watchStop = stopFd_ >= 0 && !stopDeadline_;
    if (!pidfd_.valid()) fds[1].fd = -1;
    if (!watchStop) fds[2].fd = -1;
    const int timeout = guard::remainingMs(stopDeadline_ ? stopDeadline_ : silenceDeadline);
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && watchStop && fds[2].revents) {
      stopRequested_ = true;
      stop();
      continue;
    }
    if (ready == 0 && !stopDeadline_) {
      // Silent past the bound while tar should run: killed, and stop() bounds the rest.
      silent_ = killed = true;
      killGuard();
      stop();
      stopDeadline_ = guard::monotonicMs() + EXIT_BOUND_MS;
      continue;
    }
    if (ready == 0) {
      // Past the bound after stop(): the guard is killed, and tar with it. Without a process
      // descriptor, a copy of the pipe's end held elsewhere keeps it open: that bound too.
      if (killed) return;
      killGuard();
      killed = true;
      stopDeadline_ = guard::monotonicMs() + EXIT_BOUND_MS;
    }
    if (ready > 0 && pidfd_.valid() && (fds[1].revents & POLLIN)) {
      takeReport(nullptr);
      return;
    }
  }
}

void GuardProcess::reap(long long deadline) {
  if (reaped_) return;
  if (!deadline) deadline = guard::monotonicMs() + EXIT_BOUND_MS;
  if (pidfd_.valid()) {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, guard::remainingMs(deadline))) < 0 && errno == EINTR) {
    }
    if (ready == 0) killGuard();
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED)) != 0 &&
           errno == EINTR) {
    }
    // ECHILD: the host reaped it (it ignores SIGCHLD, or reaps every child); its report came
    // through the pipe all the same. EINVAL: a kernel with process descriptors but no waitid()
    // on them.
    if (rc == 0) guardStatus_ = waitStatus(info);
    if (rc == 0 || errno != EINVAL) {
      reaped_ = true;
      return;
    }
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &status, WNOHANG)) == 0 && guard::remainingMs(deadline) > 0) {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  if (waited == 0) {
    killGuard();
    while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  if (waited == pid_) guardStatus_ = status;
  reaped_ = true;
}

GuardReport GuardProcess::wait() {
  if (!reaped_) {
    readReport();
    reap(stopDeadline_);
  }
  GuardReport out;
  out.stopRequested = stopRequested_;
  bool ended = false;
  int stalledMs = 0;
  size_t at = 0;
  for (size_t newline; (newline = reportText_.find('\n', at)) != std::string::npos;
       at = newline + 1) {
    const std::string line = reportText_.substr(at, newline - at);
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    bool ok = true;
    if (word == "landlock") {
      out.landlockAbi = parseNumber(rest, &ok);
    } else if (word == "status") {
      out.status = parseNumber(rest, &ok);
      ended = ok;
    } else if (word == "stopped") {
      out.stopped = ended = true;
    } else if (word == "stalled") {
      stalledMs = parseNumber(rest, &ok);
      ended = ok;
    } else if (word == "failed") {
      const size_t last = rest.rfind(' ');
      out.failedStage = rest.substr(0, last);
      out.failedError = parseNumber(last == std::string::npos ? "" : rest.substr(last + 1), &ok);
      ended = ok && !out.failedStage.empty();
    } else if (word == "member") {
      out.firstMemberError = rest;
      const size_t cannot = rest.rfind(": Cannot ");
      out.member = rest.substr(0, cannot == std::string::npos ? 0 : cannot);
    }
  }
  if (silent_ && !ended)
    failGuard(FailureKind::TarStalled, guardPath_,
              "the guard program " + guardPath_ + " reported nothing for " +
                  describeBound(silenceBoundMs_) + "; it was killed, and tar with it",
              0);
  if (stalledMs > 0)
    failGuard(FailureKind::TarStalled, guardPath_,
              "tar read nothing of the archive and wrote nothing for " + describeBound(stalledMs) +
                  "; it was killed with all it started",
              0);
  if (!ended && !stopDeadline_)
    failGuard(FailureKind::TarUnstartable, guardPath_,
              "the guard program " + guardPath_ + " ended without a report" +
                  (guardStatus_ >= 0 ? ": " + describeExit(guardStatus_) : ""),
              0);
  // Stopped by the caller: when the guard had to be killed, tar went with it.
  if (!ended) out.stopped = true;
  return out;
}

}  // namespace core
}  // namespace ombrel
