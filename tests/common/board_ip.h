// The loopback address of each board a test starts. Header-only, in C++11 with nothing but the
// standard library and POSIX sockets, so that the tests, the host program of tests/client and
// the benchmarks can all take their boards' addresses from this one allocator
// (scripts/boards.bash and the Python package's ombrel.testing have its twins, fresh_board_ip).
#ifndef OMBREL_TESTS_COMMON_BOARD_IP_H
#define OMBREL_TESTS_COMMON_BOARD_IP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace ombrel_test {

// A loopback address of its own for each board a test starts: 127.<a>.<b>.<n>. The process's
// first 254 addresses lie in the block <a>.<b> that its process id names; past them it goes on
// in blocks above every process id (from block 32768, where pid_max is Linux's default), so
// that a process with many boards never takes the block of the process whose id follows its
// own. ctest runs each test in a process of its own, and processes that run at the same time
// have distinct ids. An address that something already holds on the boards' port (a board a
// finished process left behind, whose id has come round again) is passed over.
inline std::string boardIpNumber(unsigned n) {
  const unsigned blocks = 254 * 256;  // <a> from 1 to 254 (127.0/16 is left to other uses)
  const unsigned pidBlocks = 32768;
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned block =
      n < 254 ? pid % blocks
              : pidBlocks + (pid * 254 + n / 254 - 1) % (blocks - pidBlocks);
  return "127." + std::to_string(1 + block / 256) + "." + std::to_string(block % 256) + "." +
         std::to_string(1 + n % 254);
}

// Whether a UDP socket can be bound to `ip` on the boards' port now.
inline bool boardIpFree(const std::string& ip, unsigned short port = 8192) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to learn: the board's own bind will say
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool parsed = ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
  const bool bound =
      !parsed || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

inline std::string freshBoardIp() {
  static std::atomic<unsigned> handedOut(0);
  // A few taken addresses in a row are passed over; past that the next one is handed out as it
  // is, and the board's bind says what holds it.
  for (unsigned tries = 0;; ++tries) {
    const std::string ip = boardIpNumber(handedOut++);
    if (tries == 16 || boardIpFree(ip)) return ip;
  }
}

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_BOARD_IP_H
