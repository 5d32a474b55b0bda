/*
 * Captures what an operation prints and throws, reads, writes and compresses whole files, limits
 * file sizes and opens UDP sockets. Trouble is reported in two ways: the file helpers and gzip
 * record a gtest failure and go on, while the socket functions throw. Captured output, the size
 * limit and the signal handler belong to the whole process, so they affect its other threads too.
 */
#include "test_common.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

namespace ombrel_test {

namespace fs = std::filesystem;

// ---- captured output ----

std::string Outcome::errorType() const {
  if (!error) return "";
  try {
    // An exception_ptr gives no access to its object, so it is rethrown; catching by reference
    // keeps the dynamic type for typeid.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    // The demangled name is allocated with malloc and freed below; if demangling fails, the
    // mangled name is returned.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return result;
  } catch (...) {
    return "(not a std::exception)";
  }
}

std::string Outcome::errorText() const {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Something thrown that is no std::exception also gives "", so only threw() tells whether
    // anything was thrown.
    return "";
  }
}

Outcome runCaptured(const std::function<void()>& operation) {
  Outcome outcome;
  // Text buffered earlier must go out now, or it would land in the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Catches everything, so that the capture is ended below even when the operation throws.
  try {
    operation();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  // Brings what the operation left in the stdio buffers into the capture before it is read.
  std::fflush(stdout);
  std::fflush(stderr);
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.out = ::testing::internal::GetCapturedStdout();
  return outcome;
}

// ---- files ----

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, int level) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Asked after deflateInit2, so the bound takes in the level and the wrapper, and one deflate
  // call with Z_FINISH can complete.
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct rlimit limit;
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  savedSoft_ = limit.rlim_cur;
  // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft one
  // again without privileges; `bytes` must not exceed the hard limit.
  limit.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
}

// Each object restores what it found, so nested limits must end in reverse order.
FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit;
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = savedSoft_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, savedHandler_);
}

// ---- UDP on loopback ----

sockaddr_in ipv4Endpoint(const std::string& ip, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + ip);
  return a;
}

int boundUdpSocket(const std::string& ip, uint16_t port) {
  // Parsed before the socket exists, so a bad address throws with no descriptor open.
  const sockaddr_in a = ipv4Endpoint(ip, port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Saved because close() may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  return fd;
}

}  // namespace ombrel_test
