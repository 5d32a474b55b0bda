// The loopback address of each board a test starts. Header-only, in C++11 with nothing but the
// standard library, so that the tests, the host program of tests/client and the benchmarks can
// all take their boards' addresses from this one allocator (scripts/boards.bash has its shell
// twin, fresh_board_ip).
#ifndef OMBREL_TESTS_COMMON_BOARD_IP_H
#define OMBREL_TESTS_COMMON_BOARD_IP_H

#include <unistd.h>

#include <atomic>
#include <string>

namespace ombrel_test {

// A loopback address of its own for each board a test starts: 127.<a>.<b>.<n>, with <a>.<b>
// derived from the process id and <n> counting the addresses the process has had (past 254 it
// goes on in the next block). ctest runs each test in a process of its own, and processes that
// run at the same time have distinct ids, so no two boards running at once share an address,
// whichever executables, or runs of the suite on the machine, they belong to.
inline std::string freshBoardIp() {
  static std::atomic<unsigned> handedOut(0);
  const unsigned n = handedOut++;
  const unsigned blocks = 254 * 256;  // <a> from 1 to 254 (127.0/16 is left to other uses)
  const unsigned block = (static_cast<unsigned>(::getpid()) + n / 254) % blocks;
  return "127." + std::to_string(1 + block / 256) + "." + std::to_string(block % 256) + "." +
         std::to_string(1 + n % 254);
}

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_BOARD_IP_H
