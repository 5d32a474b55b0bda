// Helpers every test folder shares: loopback board addresses (board_ip.h), names of table rows,
// scratch directories, captured output, whole files, snapshots of trees (snapshot.h), gzip
// (gzip.h), child processes with a time bound (process.h), the environment and file-system user of
// a scope, the process's own figures and UDP sockets on loopback. Tar and gzip archives are in
// raw_tar.h, emulated boards in board_support.h. Nothing here knows the library, the framework or
// the emulator.
#ifndef OMBREL_TESTS_COMMON_TEST_COMMON_H
#define OMBREL_TESTS_COMMON_TEST_COMMON_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/board_ip.h"
#include "tests/common/gzip.h"
#include "tests/common/process.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/snapshot.h"

namespace ombrel_test {

// gtest's name generator for tables of rows with a `name` member.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

// A table row printed by its name, as gtest shows a failing row's parameter. Argument-dependent
// lookup finds it for the rows of every test file, which declare them in an inline unnamed
// namespace inside this one.
template <typename Row, typename = decltype(std::declval<const Row&>().name)>
std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

// What an operation printed and what it threw.
struct Outcome {
  std::string out;
  std::string err;
  std::exception_ptr error;

  bool threw() const { return static_cast<bool>(error); }
  // The dynamic type of the exception, demangled ("" when nothing was thrown).
  std::string errorType() const;
  // what() of the exception ("" when nothing was thrown).
  std::string errorText() const;
};

// Runs `operation` with standard output and standard error captured (the whole process's).
Outcome runCaptured(const std::function<void()>& operation);
// Runs `operation` captured on a thread of its own and waits at most `bound` for it. An operation
// that does not end (an open of a FIFO blocks for ever) cannot be stopped: the test process is
// ended with a message.
Outcome boundedRun(const std::function<void()>& operation, std::chrono::seconds bound);

// A whole file's bytes; fails the test and gives nothing when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);
// The same as text.
std::string readText(const std::string& path);
// Replaces the file's contents; fails the test when it cannot be written.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

bool pathExists(const std::string& path);  // without following a final symlink
// Special files below `dir`, at any depth: device nodes, FIFOs and sockets (symlinks and hard
// links are no special files).
std::vector<std::string> specialFilesIn(const std::string& dir);
// The bytes of what unpacking or a fetch left at `path`, which must be a regular file (a test
// failure otherwise, and no bytes). It is opened with O_NONBLOCK and checked on the descriptor
// before it is read: a FIFO there fails the test instead of blocking it.
std::vector<uint8_t> readRegularFile(const std::string& path);

// Sets (or with `unset`, removes) an environment variable for the life of a scope.
class EnvGuard {
 public:
  EnvGuard(const std::string& name, const std::string& value, bool unset = false);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string saved_;
};

// The file-system user of the calling thread for the life of a scope. Leaving uid 0 drops the
// thread's permission-override capabilities, so permission bits count even for root; other
// threads (a board server's) are not affected.
class FsUserGuard {
 public:
  explicit FsUserGuard(unsigned uid);
  ~FsUserGuard();
  FsUserGuard(const FsUserGuard&) = delete;
  FsUserGuard& operator=(const FsUserGuard&) = delete;

 private:
  unsigned saved_;
};

// What the test process holds now, from /proc/self.
struct ProcessFigures {
  size_t openFds;
  size_t threads;
  size_t residentKiB;
};
ProcessFigures processFigures();

// True when the tests were built with AddressSanitizer or ThreadSanitizer, whose runtime needs
// memory, descriptors and /proc of its own: figures of those prove nothing of the code there.
bool builtWithMemorySanitizer();

// A limit on the size of the files the process writes, with SIGXFSZ ignored so that a write
// past it fails with EFBIG: a full disk for the file under test, without a device. Put back at
// the end of a scope. Standard output captured to a file counts too: keep the limit above it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  uint64_t savedSoft_;
  void (*savedHandler_)(int);
};

// The IPv4 socket address ip:port; std::runtime_error when `ip` is no dotted IPv4 address.
sockaddr_in ipv4Endpoint(const std::string& ip, uint16_t port);
// A close-on-exec UDP socket bound to ip:port (port 0: any free one), for the caller to close;
// std::runtime_error naming the address when it cannot be had.
int boundUdpSocket(const std::string& ip, uint16_t port = 0);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_TEST_COMMON_H
