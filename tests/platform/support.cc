/*
 * Provides a simulated board and the means to reach it from tests. FakeBoard keeps mapped memory
 * and logs what execute() does to it, while buildBoardTree() creates the device hierarchy used to
 * address a board. UdpResponder puts a FakeBoard behind a UDP socket: its thread receives a frame,
 * decodes it, then passes it to the handler or runs it on the board and sends the reply. Test code
 * and that thread meet in the memory and logs, which FakeBoard's mutex guards, and in the handler
 * and frame sizes, which the responder's mutex guards.
 */
#include "tests/platform/support.h"

#include "core/board_layout.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace ombrel_test {

// --- FakeBoard -------------------------------------------------------------------------------

void FakeBoard::map(uint32_t base, uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Memory starts as zeros, and mapping the same base again replaces the old contents and size.
  regions_[base].assign(size, 0);
}

uint8_t* FakeBoard::find(uint32_t address, uint32_t length) {
  return const_cast<uint8_t*>(static_cast<const FakeBoard*>(this)->find(address, length));
}

// Returns null unless the whole span lies in one region; adjacent regions are not joined. The ends
// are computed in 64 bits so that a span near 0xFFFFFFFF cannot wrap around to a low address. It
// takes no lock, so the caller must hold mutex_ while using the pointer.
const uint8_t* FakeBoard::find(uint32_t address, uint32_t length) const {
  for (const auto& r : regions_) {
    const uint64_t end = static_cast<uint64_t>(r.first) + r.second.size();
    if (address >= r.first && static_cast<uint64_t>(address) + length <= end)
      return r.second.data() + (address - r.first);
  }
  return nullptr;
}

void FakeBoard::putLE32(uint32_t address, uint32_t value) {
  // Locking is left to putBytes(), as std::mutex must not be locked twice by one thread.
  putBytes(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                     static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

uint32_t FakeBoard::getLE32(uint32_t address) const {
  std::vector<uint8_t> b = getBytes(address, 4);
  // The top byte is widened first, because shifting a promoted int of 0x80 or more by 24 would
  // reach its sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void FakeBoard::putBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint8_t* p = find(address, static_cast<uint32_t>(bytes.size()));
  // Thrown before the copy, so a span that is only partly mapped changes nothing.
  if (!p) throw std::out_of_range("fake board: unmapped address");
  std::memcpy(p, bytes.data(), bytes.size());
}

std::vector<uint8_t> FakeBoard::getBytes(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t* p = find(address, length);
  if (!p) throw std::out_of_range("fake board: unmapped address");
  return std::vector<uint8_t>(p, p + length);
}

// Runs a batch in order and stops at the first unmapped span. With three transactions and the
// second unmapped, the statuses are OK, BUS_ERROR and NOT_EXECUTED; two records are added, and
// calls_ gets one entry of 3.
void FakeBoard::execute(velk::Transaction* transactions, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(count);
  bool failed = false;
  for (size_t i = 0; i < count; ++i) {
    velk::Transaction& t = transactions[i];
    if (failed) {
      t.status = velk::Transaction::NOT_EXECUTED;
      continue;
    }
    uint8_t* p = find(t.address, t.length);
    // The data stays empty for a transaction that fails, which sets it apart in the log.
    Record r = {t.op, t.address, t.length, {}};
    if (!p) {
      t.status = velk::Transaction::BUS_ERROR;
      failed = true;
    } else {
      if (t.op == velk::Transaction::READ)
        std::memcpy(t.data, p, t.length);
      else
        std::memcpy(p, t.data, t.length);
      // After either copy t.data holds the bytes moved, so reads and writes are logged alike.
      r.data.assign(t.data, t.data + t.length);
      t.status = velk::Transaction::OK;
    }
    records_.push_back(r);
  }
}

std::vector<FakeBoard::Record> FakeBoard::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<size_t> FakeBoard::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeBoard::clearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  calls_.clear();
}

// --- Hierarchy -------------------------------------------------------------------------------

BoardTree buildBoardTree(const std::string& ip, unsigned port, uint64_t timeoutUs, unsigned retries,
                         bool setRetries) {
  BoardTree t;
  namespace board = ombrel::board;
  t.udp = INetIODev::create(board::NETWORK_DEVICE, ip.c_str());
  t.mmio = IMMIODev::create(board::MEMORY_SPACE, board::MEMORY_SPACE_BYTES, LE);
  t.prom = IAxiMicronN25Q::create(board::PROM_CONTROLLER);
  t.reg = IIntField::create(board::TARBALL_ADDRESS_REGISTER, 32, false, 0, IIntField::RW, 0);
  ProtoStackBuilder bldr = IProtoStackBuilder::create();
  bldr->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  bldr->setUdpPort(port);
  // A timeout of 0 leaves the builder's own setting in place. Retries have a separate flag, so
  // that 0 can be requested as a real count.
  if (timeoutUs) bldr->setTimeoutUs(timeoutUs);
  if (setRetries) bldr->setRetryCount(retries);
  t.udp->addAtStack(t.mmio, bldr);
  t.mmio->addAtAddress(t.reg, board::TARBALL_ADDRESS_OFFSET, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  t.mmio->addAtAddress(t.prom, board::PROM_CONTROLLER_OFFSET, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  return t;
}

Path pathOf(const BoardTree& tree, const char* path) {
  // The search starts at the network device, so paths begin below it, as in "mmio/NAME".
  Hub root = tree.udp;
  return root->findByName(path);
}

// --- UDP -------------------------------------------------------------------------------------

UdpSocket::UdpSocket(const std::string& ip, uint16_t port) : fd_(boundUdpSocket(ip, port)) {}

UdpSocket::~UdpSocket() { ::close(fd_); }

uint16_t UdpSocket::port() const {
  sockaddr_in a;
  socklen_t len = sizeof a;
  // Asks the system for the bound port, which also gives the real number when port 0 let it choose
  // one.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void UdpSocket::sendTo(const std::vector<uint8_t>& frame, const sockaddr_in& to) const {
  if (::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(frame.size()))
    throw std::runtime_error("sendto: " + std::string(std::strerror(errno)));
}

UdpResponder::UdpResponder(const std::string& ip, FakeBoard* board)
    : ip_(ip), board_(board), socket_(ip), requests_(0), frames_(0), stop_(false) {
  // Started last, since run() uses the socket and the counters straight away.
  thread_ = std::thread([this] { run(); });
}

UdpResponder::~UdpResponder() {
  // run() looks at stop_ at least every 20 ms while idle, so the join ends soon after. A handler
  // that blocks would hold it up.
  stop_ = true;
  thread_.join();
}

void UdpResponder::setHandler(const Handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = handler;
}

std::vector<uint8_t> UdpResponder::serve(Request& request) {
  board_->execute(request.transactions.data(), request.transactions.size());
  // The buffer gets the largest frame size first and is then cut to the length encodeReply()
  // returns.
  std::vector<uint8_t> out(velk::tbq::MAX_FRAME);
  out.resize(velk::tbq::encodeReply(request.header.id, request.transactions.data(),
                                    request.transactions.size(), out.data()));
  return out;
}

std::vector<size_t> UdpResponder::requestSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sizes_;
}

void UdpResponder::run() {
  std::vector<uint8_t> in(65536);
  uint32_t lastId = 0;
  std::vector<uint8_t> lastReply;
  while (!stop_) {
    pollfd pfd = {socket_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    Request r;
    socklen_t len = sizeof r.from;
    const ssize_t n = ::recvfrom(socket_.fd(), in.data(), in.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&r.from), &len);
    if (n <= 0) continue;
    r.raw.assign(in.begin(), in.begin() + n);
    // A frame that does not decode is dropped without a reply and is not counted.
    if (velk::tbq::decodeRequest(r.raw.data(), r.raw.size(), &r.header, &r.transactions,
                                 &r.payload) != velk::tbq::DECODED)
      continue;
    r.number = ++requests_;
    // The count guards the first request, whose id may equal the initial lastId of 0. Only the id
    // directly before is compared: 7, 7 is a repeat, but 7, 8, 7 is not.
    const bool repeat = r.number > 1 && r.header.id == lastId;
    lastId = r.header.id;
    if (!repeat) ++frames_;
    Handler handler;
    {
      // The handler is copied so that it runs without the lock; it may then call setHandler() or
      // requestSizes() without deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_.push_back(r.raw.size());
      handler = handler_;
    }
    if (handler) {
      // A handler takes over completely: it also sees repeats, and no reply goes out unless it
      // sends one.
      handler(*this, r);
    } else {
      // A repeat gets the stored reply without running on the board again, so a resent write is
      // not applied twice.
      if (!repeat) lastReply = serve(r);
      send(lastReply, r.from);
    }
  }
}

}  // namespace ombrel_test
