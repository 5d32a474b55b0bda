// Helpers every test folder shares: loopback board addresses, names of table rows, scratch
// directories, captured output, whole files, child processes with a time bound and UDP sockets
// on loopback. Nothing here knows the library, the framework or the emulator.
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

#include "scratch_dir.h"

namespace ombrel_test {

// A loopback address of its own for each board a test starts: 127.<a>.<b>.<n>, with <a>.<b>
// derived from the process id and <n> counting the addresses the process has had (past 254 it
// goes on in the next block). ctest runs each test in a process of its own, and processes that
// run at the same time have distinct ids, so no two boards running at once share an address,
// whichever executables they belong to.
std::string freshBoardIp();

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

// A whole file's bytes; fails the test and gives nothing when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);
// Replaces the file's contents; fails the test when it cannot be written.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// `data` compressed by zlib into one gzip member; level 0 stores it in uncompressed blocks.
std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, int level = 6);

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

// Child processes.
struct ProcessResult {
  bool finished;  // false: it was killed after the time bound
  int status;     // wait status when finished
};
// Starts `argv` (argv[0] a path, or a name looked up on PATH) with standard input from
// /dev/null and standard output and error written to the files given ("" for /dev/null).
// Returns the process id; fails the test and returns -1 when it cannot start.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile);
// Waits at most `bound` for the process, then kills it.
ProcessResult waitProcess(pid_t pid, std::chrono::milliseconds bound);
// Both together; the usual way to run a short program.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile,
                         std::chrono::milliseconds bound = std::chrono::seconds(60));
// A program that runs in the background (a server such as the emulator), its standard output
// and error in one log file, until the end of the scope: then it gets SIGTERM, and SIGKILL if it
// has not ended within 10 s.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Waits, within a bound, for a line of the log that starts with `prefix` (a server's "ready"
  // line); false when the program ended first or did not get that far in time.
  bool waitForLine(const std::string& prefix,
                   std::chrono::milliseconds bound = std::chrono::seconds(20));
  std::string log() const;

 private:
  std::string logFile_;
  pid_t pid_;
};

// "exit status N", "signal N" or "did not finish in time".
std::string describeStatus(const ProcessResult& result);
// True when the process finished with exit status 0.
bool succeeded(const ProcessResult& result);

// The IPv4 socket address ip:port; std::runtime_error when `ip` is no dotted IPv4 address.
sockaddr_in ipv4Endpoint(const std::string& ip, uint16_t port);
// A close-on-exec UDP socket bound to ip:port (port 0: any free one), for the caller to close;
// std::runtime_error naming the address when it cannot be had.
int boundUdpSocket(const std::string& ip, uint16_t port = 0);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_TEST_COMMON_H
