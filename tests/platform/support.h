// Helpers of the framework and device-library tests: an in-process fake board and a fixture
// bound to it, scoped process settings, the board's standard hierarchy, the text of an expected
// framework error and a small UDP responder speaking TBQ v2.
#ifndef TESTS_PLATFORM_SUPPORT_H
#define TESTS_PLATFORM_SUPPORT_H

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/board_support.h"
#include "tests/common/test_common.h"
#include "velk/tbq_frame.h"
#include "velk/velk_api.h"
#include "velk/velk_devices.h"
#include "velk/velk_transport.h"

namespace ombrel_test {

// A board as plain memory: mapped regions read and write bytes, everything else is a bus
// error. Records every transaction and every execute() call.
class FakeBoard : public velk::ITransactionTarget {
 public:
  struct Record {
    velk::Transaction::Op op;
    uint32_t address;
    uint32_t length;
    std::vector<uint8_t> data;  // what was written, or what was read
  };

  void map(uint32_t base, uint32_t size);
  void putLE32(uint32_t address, uint32_t value);
  uint32_t getLE32(uint32_t address) const;
  void putBytes(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> getBytes(uint32_t address, uint32_t length) const;

  void execute(velk::Transaction* transactions, size_t count) override;
  std::string describe() const override { return "fake board"; }

  std::vector<Record> records() const;
  // Transactions per execute() call, in call order.
  std::vector<size_t> calls() const;
  void clearRecords();

 private:
  uint8_t* find(uint32_t address, uint32_t length);
  const uint8_t* find(uint32_t address, uint32_t length) const;

  mutable std::mutex mutex_;
  std::map<uint32_t, std::vector<uint8_t>> regions_;
  std::vector<Record> records_;
  std::vector<size_t> calls_;
};

// Binds an in-process board to an address text for the life of the object.
class ScopedDirectBoard {
 public:
  ScopedDirectBoard(const std::string& ip, velk::TransactionTarget board) : ip_(ip) {
    velk::bindDirectBoard(ip, board);
  }
  ~ScopedDirectBoard() { velk::unbindDirectBoard(ip_); }

 private:
  std::string ip_;
};

// Base of the tests on an in-process board: `board`, with nothing mapped, serves the address
// `ip` for the life of the test.
class DirectBoardTest : public ::testing::Test {
 protected:
  explicit DirectBoardTest(const std::string& ip) : board(new FakeBoard), bound(ip, board) {}

  boost::shared_ptr<FakeBoard> board;
  ScopedDirectBoard bound;
};

// The getInfo() text of the framework error of type E that `f` throws; fails the test and
// gives "" when it throws none.
template <typename E, typename F>
std::string errorText(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.getInfo();
  }
  ADD_FAILURE() << "no exception of the expected type";
  return "";
}

// The board's hierarchy: "udp" -> "mmio" (0x80000000 bytes, LE) -> "VELK_TARBALL_ADDR_C" at
// 0x404 and "prom" at 0x2000000.
struct BoardTree {
  NetIODev udp;
  MMIODev mmio;
  IntField reg;
  AxiMicronN25Q prom;
};
BoardTree buildBoardTree(const std::string& ip, unsigned port = 8192, uint64_t timeoutUs = 0,
                         unsigned retries = 0, bool setRetries = false);

// A UDP socket bound to ip:port (port 0: any); closes on destruction.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip, uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const;
  void sendTo(const std::vector<uint8_t>& frame, const sockaddr_in& to) const;

 private:
  int fd_;
};

// Serves TBQ v2 requests from its own thread, by default by executing them on a FakeBoard.
// A handler replaces the default to drop, delay or forge replies.
class UdpResponder {
 public:
  struct Request {
    velk::tbq::FrameHeader header;
    std::vector<velk::Transaction> transactions;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;
    sockaddr_in from;
    unsigned number;  // every request datagram, retransmissions included, counted from 1
  };
  typedef std::function<void(UdpResponder&, Request&)> Handler;

  UdpResponder(const std::string& ip, FakeBoard* board);
  ~UdpResponder();

  const std::string& ip() const { return ip_; }
  uint16_t port() const { return socket_.port(); }
  void setHandler(const Handler& handler);

  // Executes the request on the board and returns the reply frame.
  std::vector<uint8_t> serve(Request& request);
  void send(const std::vector<uint8_t>& frame, const sockaddr_in& to) const {
    socket_.sendTo(frame, to);
  }

  // Frames received: a retransmission (the previous frame's id again) is not counted again.
  // Without a handler it is answered with the previous reply, not executed twice, as the
  // emulator does.
  unsigned requests() const { return frames_.load(); }
  std::vector<size_t> requestSizes() const;

 private:
  void run();

  std::string ip_;
  FakeBoard* board_;
  UdpSocket socket_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<size_t> sizes_;
  std::atomic<unsigned> requests_;
  std::atomic<unsigned> frames_;
  std::atomic<bool> stop_;
  std::thread thread_;
};

// A path below the root of `tree`.
Path pathOf(const BoardTree& tree, const char* path);

}  // namespace ombrel_test

#endif  // TESTS_PLATFORM_SUPPORT_H
