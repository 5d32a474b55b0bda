// Child processes of the tests, each with a time bound: the one way every test folder starts a
// program (with the descriptors, environment, user, limits and network it needs), waits for it
// and reads how it ended, and runs a piece of the test itself in a child process.
#ifndef OMBREL_TESTS_COMMON_PROCESS_H
#define OMBREL_TESTS_COMMON_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ombrel_test {

const unsigned NOBODY = 65534;  // the unprivileged user the tests run programs as

// How a program starts. Standard input, output and error each come from a descriptor of the
// caller's (duplicated into the child; the caller keeps and closes its own), else from a file,
// else from /dev/null. Output files are created or emptied; the same file named for standard
// output and error is opened once, so that both land in it in order (a log).
struct ProcessOptions {
  int inFd = -1;
  std::string inFile;
  int outFd = -1;
  std::string outFile;
  int errFd = -1;
  std::string errFile;
  // Further descriptors of the child, each a file created empty for writing: a fake program
  // that the one under test starts reports through one (which it inherits).
  std::map<int, std::string> outputs;
  // NAME=VALUE entries that are set in the child's environment, replacing the caller's.
  std::vector<std::string> environment;
  // When >= 0: the user and group the child runs as, with no supplementary groups.
  int uid = -1;
  // The child leads a process group of its own, as a shell's job does.
  bool ownProcessGroup = false;
  // A limit on the size of the files the child writes, with SIGXFSZ ignored, so that a write
  // past it fails with EFBIG: a full disk without a device.
  rlim_t fileSizeLimit = RLIM_INFINITY;
  // A network namespace of the child's own, its loopback up: a board there may take any
  // address and port, 127.0.0.1:8192 too, without meeting another run's (root only).
  bool ownNetworkNamespace = false;
  // When > 0: the child joins the network namespace of this process (root only).
  pid_t networkNamespaceOf = -1;
};

// How a child ended.
struct ProcessResult {
  bool finished;  // false: it was killed after the time bound
  int status;     // wait status when finished

  // The exit status, or -1 when the process did not exit by itself.
  int exitStatus() const;
  // The signal that ended the process, or 0.
  int endingSignal() const;
};

// Starts `argv` (argv[0] a path, or a name looked up on the child's PATH) with the signal mask
// cleared, as a shell starts a program. Returns the process id; fails the test, naming the
// program and what could not be done, and returns -1 when it cannot start.
pid_t startProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Waits at most `bound` for the process, then kills it.
ProcessResult waitProcess(pid_t pid, std::chrono::milliseconds bound);
// Both together; the usual way to run a short program.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                         std::chrono::milliseconds bound = std::chrono::seconds(60));
// The same with standard output and error written to the files given ("" for /dev/null).
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile);
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile,
                         std::chrono::milliseconds bound = std::chrono::seconds(60));

// "exit status N", "signal N" or "did not finish in time".
std::string describeStatus(const ProcessResult& result);
// True when the process finished with exit status 0.
bool succeeded(const ProcessResult& result);

// A program that runs in the background (a server such as the emulator), its standard output
// and error in one log file, until the end of the scope: then it gets SIGTERM, and SIGKILL if it
// has not ended within 10 s. `options` say how it starts besides its log.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile,
                    ProcessOptions options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits, within a bound, for a line of the log that starts with `prefix` (a server's "ready"
  // line); false when the program ended first or did not get that far in time.
  bool waitForLine(const std::string& prefix,
                   std::chrono::milliseconds bound = std::chrono::seconds(20));
  std::string log() const;
  // The process id; -1 once the program is known to have ended.
  pid_t pid() const { return pid_; }

 private:
  std::string logFile_;
  pid_t pid_;
};

// Runs `work` in a forked child process, as the user `uid` (0: as the test runs; another uid:
// groups, group and user all dropped to it), and returns the text `work` returned ("threw: "
// and the text of an exception, "threw" for another throw; a child that crashed or exited by
// itself adds how it ended). The child ends within `bound` or the test fails.
std::string inChildAs(unsigned uid, const std::function<std::string()>& work,
                      std::chrono::seconds bound = std::chrono::seconds(60));

// Runs `work` in a forked child that ends with what `work` returns, and waits for it within
// `bound` (killed then, with a test failure, and -1 returned): its exit status, or 128 and the
// signal that ended it. `whileRunning`, when given, runs in the parent first, with the child's
// process id (to kill it at a moment of the test's choosing, say).
int inForkedChild(const std::function<int()>& work,
                  const std::function<void(pid_t)>& whileRunning = {},
                  std::chrono::seconds bound = std::chrono::seconds(60));

// Why a child cannot have a network namespace of its own here ("" when it can): not root, or
// the kernel refuses it.
std::string ownNetworkNamespaceUnavailable();

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_PROCESS_H
