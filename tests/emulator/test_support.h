// Helpers shared by the emulator tests: transactions on local buffers, words in little-endian
// wire order, and a small UDP client that speaks TBQ version 2 through the frame codec.
#ifndef OMBREL_TESTS_EMULATOR_TEST_SUPPORT_H
#define OMBREL_TESTS_EMULATOR_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_common.h"
#include "velk/tbq_frame.h"
#include "velk/velk_transport.h"

namespace ombrel_test {

inline std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

inline uint32_t fromLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A transaction that owns its buffer: a read of `length` bytes, or a write of `bytes`.
struct Op {
  velk::Transaction::Op op;
  uint32_t address;
  std::vector<uint8_t> bytes;

  static Op read(uint32_t address, uint32_t length) {
    return Op{velk::Transaction::READ, address, std::vector<uint8_t>(length, 0xA5)};
  }
  static Op write(uint32_t address, std::vector<uint8_t> bytes) {
    return Op{velk::Transaction::WRITE, address, std::move(bytes)};
  }
  static Op writeWord(uint32_t address, uint32_t value) { return write(address, le32(value)); }
  // One write of ADDR and CMD: aims and starts a PROM command in a single transaction.
  static Op command(uint32_t base, uint32_t flashAddress, uint32_t code) {
    std::vector<uint8_t> bytes = le32(flashAddress);
    std::vector<uint8_t> cmd = le32(code);
    bytes.insert(bytes.end(), cmd.begin(), cmd.end());
    return write(base, bytes);
  }
};

// Runs `ops` as one batch on `target`, returning the statuses; reads land in the ops' bytes.
inline std::vector<velk::Transaction::Status> run(velk::ITransactionTarget& target,
                                                  std::vector<Op>& ops) {
  std::vector<velk::Transaction> ts;
  for (Op& o : ops)
    ts.push_back(velk::Transaction{o.op, o.address, static_cast<uint32_t>(o.bytes.size()),
                                   o.bytes.data(), velk::Transaction::OK});
  target.execute(ts.data(), ts.size());
  std::vector<velk::Transaction::Status> statuses;
  for (const velk::Transaction& t : ts) statuses.push_back(t.status);
  return statuses;
}

// A UDP socket on a loopback address that sends TBQ v2 requests to one board and waits, with
// a bound, for datagrams.
class UdpClient {
 public:
  explicit UdpClient(const std::string& bindIp = "127.0.0.1") : fd_(boundUdpSocket(bindIp)) {}
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  static sockaddr_in address(const std::string& ip, uint16_t port) {
    return ipv4Endpoint(ip, port);
  }

  void sendRaw(const std::string& ip, uint16_t port, const std::vector<uint8_t>& frame) {
    sockaddr_in to = address(ip, port);
    ssize_t n =
        ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n != static_cast<ssize_t>(frame.size()))
      throw std::runtime_error("test client: sendto failed");
  }

  // Sends the ops as one request with `id`.
  void sendRequest(const std::string& ip, uint16_t port, uint32_t id, std::vector<Op>& ops) {
    std::vector<velk::Transaction> ts = transactions(ops);
    std::vector<uint8_t> frame(velk::tbq::requestSize(ts.data(), ts.size()));
    velk::tbq::encodeRequest(id, ts.data(), ts.size(), frame.data());
    sendRaw(ip, port, frame);
  }

  // Waits up to `timeoutMs` for one datagram; false when none came.
  bool receive(std::vector<uint8_t>* frame, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    frame->assign(65536, 0);
    ssize_t n = ::recv(fd_, frame->data(), frame->size(), 0);
    if (n < 0) return false;
    frame->resize(static_cast<size_t>(n));
    return true;
  }

  // Waits for the reply to `ops` sent with `id`, and decodes it into the ops' bytes.
  bool awaitReply(uint32_t id, std::vector<Op>& ops,
                  std::vector<velk::Transaction::Status>* statuses, int timeoutMs) {
    std::vector<uint8_t> frame;
    if (!receive(&frame, timeoutMs)) return false;
    std::vector<velk::Transaction> ts = transactions(ops);
    if (velk::tbq::decodeReply(frame.data(), frame.size(), id, ts.data(), ts.size()) !=
        velk::tbq::DECODED)
      return false;
    statuses->clear();
    for (const velk::Transaction& t : ts) statuses->push_back(t.status);
    return true;
  }

 private:
  static std::vector<velk::Transaction> transactions(std::vector<Op>& ops) {
    std::vector<velk::Transaction> ts;
    for (Op& o : ops)
      ts.push_back(velk::Transaction{o.op, o.address, static_cast<uint32_t>(o.bytes.size()),
                                     o.bytes.data(), velk::Transaction::OK});
    return ts;
  }

  int fd_;
};

// Polls `condition` every few milliseconds for at most `timeoutMs`.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_EMULATOR_TEST_SUPPORT_H
