// Helpers every test folder shares: loopback board addresses (board_ip.h), names of table rows,
// scratch directories, captured output, whole files, child processes with a time bound (process.h)
// and UDP sockets on loopback. Nothing here knows the library, the framework or the emulator.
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

#include "board_ip.h"
#include "process.h"
#include "scratch_dir.h"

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

// A whole file's bytes; fails the test and gives nothing when it cannot be read.
std::vector<uint8_t> readFile(const std::string& path);
// The same as text.
std::string readText(const std::string& path);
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

// The IPv4 socket address ip:port; std::runtime_error when `ip` is no dotted IPv4 address.
sockaddr_in ipv4Endpoint(const std::string& ip, uint16_t port);
// A close-on-exec UDP socket bound to ip:port (port 0: any free one), for the caller to close;
// std::runtime_error naming the address when it cannot be had.
int boundUdpSocket(const std::string& ip, uint16_t port = 0);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_TEST_COMMON_H
