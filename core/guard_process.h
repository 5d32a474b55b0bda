// Starts tar through the guard program (guard/guard_protocol.h) and learns how it ended.
//
// The caller's signal handlers, signal mask and threads are left as they are: nothing is blocked
// or ignored on its side while tar runs, and a host that ignores SIGCHLD or reaps every child
// still gets tar's status, which comes through the guard's report pipe. The guard is reaped
// through a process descriptor where the kernel has them, so that no other child's status is
// ever taken. No thread is started, and once stop() was called nothing waits without a bound.
//
// The guard gets the host's environment, signal mask and ignored signals, as any child of the
// host's; it builds tar's environment from them. It stops tar when the thread that started it
// ends (PR_SET_PDEATHSIG follows the thread), so the object lives within one call on one thread.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_GUARD_PROCESS_H
#define OMBREL_CORE_GUARD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/descriptor.h"

namespace ombrel {
namespace core {

// The absolute folder of the shared object (or executable) that holds `addressInModule`, its
// links resolved; "" when the module cannot be found. A module loaded by a relative name is
// resolved against the working directory of this moment: a library calls this once, when it
// is loaded, and keeps what it found.
std::string moduleFolder(const void* addressInModule);
// The folder of the running program (/proc/self/exe); "" when the kernel does not say.
std::string programFolder();
// The guard program at `relative` from the absolute `folder`, named as it lies: its folder's
// links resolved where it exists. "" when `folder` is empty or relative.
std::string guardIn(const std::string& folder, const std::string& relative);
// <moduleFolder(addressInModule)>/ombrel/ombrel-tar-guard; "" when the module cannot be found.
std::string guardBeside(const void* addressInModule);

struct GuardRequest {
  std::string guardPath;
  int archiveFd = -1;    // becomes tar's standard input
  int directoryFd = -1;  // tar runs in it and writes only beneath it
  // program[0] looked up on the absolute entries of PATH by the guard (or an absolute path),
  // then its arguments.
  std::vector<std::string> program;
  bool landlock = true;  // false: the guard leaves Landlock out (tests of the disk judge)
  // Where tar's diagnostics go on to (-1: nowhere). A host that closed its standard error may
  // have one of its own descriptors, or the caller's, under number 2 by now: the caller looks
  // before it opens anything.
  int diagnosticsFd = 2;
  // A descriptor (an eventfd, a pipe's read end) whose becoming readable stops tar as stop()
  // does, while wait() waits (-1: none): for a caller whose other thread wants the unpacking
  // ended. It is only polled, never read.
  int stopFd = -1;
  // The bounds on a stall (guard/guard_protocol.h), in milliseconds (0: the usual ones). tar
  // and all it started reading and writing nothing for stallBoundMs are killed by the guard; a
  // guard that reports nothing (not even its heartbeat) for silenceBoundMs while tar should run
  // is killed by wait(), and tar with it. Tests shorten them.
  int stallBoundMs = 0;
  int silenceBoundMs = 0;
};

// How tar ended, as the guard reported it.
struct GuardReport {
  int landlockAbi = 0;
  bool stopped = false;        // stop() ended tar before it ended by itself
  bool stopRequested = false;  // the request's stopFd became readable, and tar was stopped
  int status = 0;              // tar's wait status (when neither stopped nor failed)
  std::string failedStage;     // the guard could not start tar: the stage ("exec", "landlock", ...)
  int failedError = 0;         // ... and its errno
  // tar's first "tar: <member>: Cannot ..." line, without "tar: ", and the member it names.
  std::string firstMemberError;
  std::string member;
};

class GuardProcess {
 public:
  // Starts the guard and lets it start tar. Throws CoreError GuardUnavailable (naming the path)
  // when the guard is missing or not executable, or when it or a folder above it belongs to
  // another user than root and the caller or may be written by others (naming that path and
  // its owner); TarUnstartable when it cannot be started.
  explicit GuardProcess(const GuardRequest& request);
  // Stops tar and reaps the guard when the report was not waited for, within bounds; also
  // while the calling thread unwinds after it was cancelled.
  ~GuardProcess();
  GuardProcess(const GuardProcess&) = delete;
  GuardProcess& operator=(const GuardProcess&) = delete;

  // Ends tar and all it started now; wait() then reports `stopped` (unless tar had ended by
  // itself before). A guard that has not ended 15 s later is killed, and tar with it.
  void stop();
  // Waits for the report and reaps the guard: as long as tar runs and the guard is heard from
  // (or until the request's stopFd becomes readable), or within the bound of stop(). A report
  // of a failed start is returned (failedStage), not thrown. Throws CoreError TarUnstartable
  // when the guard died without a report, and TarStalled when tar stalled (the guard killed
  // it) or the guard fell silent (it was killed).
  GuardReport wait();

  pid_t pid() const { return pid_; }

 private:
  void killGuard();
  bool takeReport(bool* heard);
  void readReport();
  void reap(long long deadline);

  pid_t pid_ = -1;
  Descriptor pidfd_;    // -1 where the kernel has no pidfd_open (waitpid then)
  Descriptor report_;   // read end of the report pipe, non-blocking
  Descriptor control_;  // the library's end of the control socket
  bool reaped_ = false;
  std::string guardPath_;
  int stopFd_ = -1;
  int silenceBoundMs_;
  bool silent_ = false;  // killed for its silence
  bool stopRequested_ = false;
  std::string reportText_;
  // When the guard must be gone (guard/monotonic_ms.h); 0 until stop().
  long long stopDeadline_ = 0;
  int guardStatus_ = -1;  // the guard's wait status, once known
};

// "60 s", "1500 ms".
std::string describeBound(int ms);

// "exit status 2", "killed by signal 9".
std::string describeExit(int status);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_GUARD_PROCESS_H
