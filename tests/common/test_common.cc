#include "test_common.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <typeinfo>

extern char** environ;

namespace ombrel_test {

namespace fs = std::filesystem;

std::string freshBoardIp() {
  static std::atomic<unsigned> handedOut{0};
  const unsigned n = handedOut++;
  const unsigned blocks = 254 * 256;  // <a> from 1 to 254 (127.0/16 is left to other uses)
  const unsigned block = (static_cast<unsigned>(::getpid()) + n / 254) % blocks;
  return "127." + std::to_string(1 + block / 256) + "." + std::to_string(block % 256) + "." +
         std::to_string(1 + n % 254);
}

// ---- captured output ----

std::string Outcome::errorType() const {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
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
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    operation();
  } catch (...) {
    outcome.error = std::current_exception();
  }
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

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<uint8_t> gzip(const std::vector<uint8_t>& data, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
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
  limit.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit limit;
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = savedSoft_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, savedHandler_);
}

// ---- child processes ----

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = outFile.empty() ? "/dev/null" : outFile;
  const std::string err = errFile.empty() ? "/dev/null" : errFile;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

ProcessResult waitProcess(pid_t pid, std::chrono::milliseconds bound) {
  ProcessResult result{false, 0};
  if (pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t r = ::waitpid(pid, &result.status, WNOHANG);
    if (r == pid) {
      result.finished = true;
      return result;
    }
    if (r < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.status, 0);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile, std::chrono::milliseconds bound) {
  return waitProcess(spawnProcess(argv, outFile, errFile), bound);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::string& logFile)
    : logFile_(logFile), pid_(spawnProcess(argv, logFile, logFile)) {}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  waitProcess(pid_, std::chrono::seconds(10));
}

bool BackgroundProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BackgroundProcess::log() const {
  std::ifstream in(logFile_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string describeStatus(const ProcessResult& result) {
  if (!result.finished) return "did not finish in time";
  if (WIFEXITED(result.status)) return "exit status " + std::to_string(WEXITSTATUS(result.status));
  if (WIFSIGNALED(result.status)) return "signal " + std::to_string(WTERMSIG(result.status));
  return "wait status " + std::to_string(result.status);
}

bool succeeded(const ProcessResult& result) {
  return result.finished && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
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
  const sockaddr_in a = ipv4Endpoint(ip, port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  return fd;
}

}  // namespace ombrel_test
