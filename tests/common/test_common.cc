/*
 * Helpers that tests use to run code under observation, handle files, change process state for a
 * scope and open UDP sockets. An operation's output and exception travel together in an Outcome,
 * which boundedRun() obtains by calling runCaptured() on another thread. The file readers and the
 * writer report trouble as a test failure and carry on, whereas the socket helpers throw. The
 * guards save the old state when constructed and put it back when destroyed, so nested ones must
 * end in reverse order.
 */
#include "tests/common/test_common.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace ombrel_test {

namespace fs = std::filesystem;

// ---- captured output ----

std::string Outcome::errorType() const {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    // The demangled name is allocated with malloc, hence the free() below once it has been copied.
    // typeid on the reference gives the thrown class, not std::exception.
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
    return "";
  }
}

Outcome runCaptured(const std::function<void()>& operation) {
  Outcome outcome;
  // Text still buffered from before must leave now, or it would be counted as the operation's
  // output. The capture redirects the whole process's streams, so two captures cannot overlap.
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    operation();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  // Pushes out what the operation left in the buffers while the redirection still stands. Since
  // the exception was caught above, the capture is ended on the failing path too.
  std::fflush(stdout);
  std::fflush(stderr);
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.out = ::testing::internal::GetCapturedStdout();
  return outcome;
}

Outcome boundedRun(const std::function<void()>& operation, std::chrono::seconds bound) {
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  // The thread shares ownership of the promise, which therefore outlives this function's return if
  // set_value() is still finishing. An exception of the operation arrives inside the Outcome, not
  // through the future.
  std::thread([done, operation] { done->set_value(runCaptured(operation)); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "the operation did not end within %lld s\n",
                 static_cast<long long>(bound.count()));
    // A running thread cannot be stopped from outside, and going on would leave it using the
    // caller's objects, so the whole process ends.
    std::abort();
  }
  return result.get();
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

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> specialFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    // lstat() judges the link itself, so a symlink to a device is not listed.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
      found.push_back(it->path());
  }
  return found;
}

std::vector<uint8_t> readRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOFOLLOW makes a
  // symlink as last component fail. The type is then checked on the open descriptor, so it is that
  // of the very file being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return {};
  }
  std::vector<uint8_t> bytes;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ADD_FAILURE() << path << " is no regular file (mode " << std::oct << st.st_mode << ")";
  } else {
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  struct rlimit limit;
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  savedSoft_ = limit.rlim_cur;
  // Only the soft limit moves; the hard one stays, which lets the destructor raise the soft limit
  // again without privileges.
  limit.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
  // process.
  savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit;
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = savedSoft_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, savedHandler_);
}

// ---- the environment and the file-system user of a scope ----

EnvGuard::EnvGuard(const std::string& name, const std::string& value, bool unset) : name_(name) {
  const char* old = std::getenv(name.c_str());
  // Tells a variable that was unset from one that was empty, so that the destructor restores the
  // right one. The value is copied because setenv() may invalidate the pointer.
  had_ = old != nullptr;
  if (had_) saved_ = old;
  if (unset)
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

EnvGuard::~EnvGuard() {
  if (had_)
    ::setenv(name_.c_str(), saved_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The call returns the previous user whether or not it succeeds, which is what the destructor
// needs. The raw system call affects the calling thread alone, so the guard must be destroyed on
// the thread that made it.
FsUserGuard::FsUserGuard(unsigned uid)
    : saved_(static_cast<unsigned>(::syscall(SYS_setfsuid, uid))) {}

FsUserGuard::~FsUserGuard() { ::syscall(SYS_setfsuid, saved_); }

// ---- the process's own figures ----

ProcessFigures processFigures() {
  ProcessFigures f{0, 0, 0};
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++f.openFds;
  if (f.openFds > 0) --f.openFds;  // the iterator's own descriptor
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++f.threads;
  std::ifstream status("/proc/self/status");
  std::string line;
  // For "VmRSS:   1234 kB" the text after the colon goes to stoul(), which skips the blanks and
  // stops at the unit, giving 1234.
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) f.residentKiB = std::stoul(line.substr(6));
  return f;
}

// True for the address and thread sanitizers. One kind of compiler defines macros for them, the
// other answers through __has_feature, which stands in a nested #if because a preprocessor without
// it could not parse the call.
bool builtWithMemorySanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// ---- UDP on loopback ----

sockaddr_in ipv4Endpoint(const std::string& ip, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton() takes dotted decimal only, so a host name such as "localhost" throws.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + ip);
  return a;
}

int boundUdpSocket(const std::string& ip, uint16_t port) {
  // Parsed before the socket exists, so a bad address throws with no descriptor to close.
  const sockaddr_in a = ipv4Endpoint(ip, port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so the reason for the failed bind is kept first.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  // The caller owns the descriptor and must close it. With port 0 the kernel picks a free port,
  // which getsockname() tells.
  return fd;
}

}  // namespace ombrel_test
