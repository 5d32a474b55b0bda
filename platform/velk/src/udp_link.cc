// The TBQ version 2 link over UDP: one socket, one lock and one set of counters per link.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <system_error>

#include "internal.h"
#include "velk/tbq_frame.h"

namespace velk {
namespace {

typedef std::chrono::steady_clock Clock;

// Longest time-out a link accepts, so that deadlines never overflow the clock.
const uint64_t MAX_TIMEOUT_US = 3600ULL * 1000 * 1000;

std::mutex& defaultsMutex() {
  static std::mutex m;
  return m;
}

LinkDefaults& processDefaults() {
  static LinkDefaults d = {500000, 5};
  return d;
}

// Where a new link starts counting frame ids: different for every link of the process and
// every run, so that a late reply meant for an earlier link that had the same local port is
// not mistaken for an answer.
uint32_t firstId() {
  static std::atomic<uint32_t> links(0);
  const uint64_t now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  const uint64_t mixed = (now ^ (now >> 29)) + 0x9E3779B97F4A7C15ULL * ++links;
  return static_cast<uint32_t>(mixed ^ (mixed >> 32));
}

std::string errnoText(int err) { return std::system_category().message(err); }

std::string durationText(uint64_t us) {
  if (us % 1000 == 0) return std::to_string(us / 1000) + " ms";
  return std::to_string(us) + " us";
}

class UdpLink : public ITransactionTarget {
 public:
  UdpLink(const std::string& ipText, uint16_t port, uint64_t timeoutUs, unsigned retries)
      : fd_(-1),
        describe_(ipText + ":" + std::to_string(port)),
        timeoutUs_(timeoutUs),
        retries_(retries),
        nextId_(firstId()) {
    std::memset(&board_, 0, sizeof board_);
    board_.sin_family = AF_INET;
    board_.sin_port = htons(port);
    if (inet_pton(AF_INET, ipText.c_str(), &board_.sin_addr) != 1)
      throw InvalidArgError("Invalid IPv4 address \"" + ipText + "\"");
    // Unconnected, so that datagrams from any source reach the link and can be counted.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      const int err = errno;
      throw IOError("Cannot open a UDP socket for board " + describe_ + ": " + errnoText(err));
    }
  }

  ~UdpLink() override { ::close(fd_); }

  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  std::string describe() const override { return describe_; }

  void execute(Transaction* transactions, size_t count) override;

  LinkStats stats() const {
    LinkStats s;
    s.requestsSent = requestsSent_.load(std::memory_order_relaxed);
    s.retransmissions = retransmissions_.load(std::memory_order_relaxed);
    s.repliesAccepted = repliesAccepted_.load(std::memory_order_relaxed);
    s.timeouts = timeouts_.load(std::memory_order_relaxed);
    s.droppedWrongSource = droppedWrongSource_.load(std::memory_order_relaxed);
    s.droppedWrongId = droppedWrongId_.load(std::memory_order_relaxed);
    s.droppedMalformed = droppedMalformed_.load(std::memory_order_relaxed);
    s.droppedWrongVersion = droppedWrongVersion_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  void check(const Transaction& t) const;
  static bool fitsOneFrame(const Transaction* transactions, size_t count);
  void runFrame(Transaction* transactions, size_t count);
  void send(size_t size);
  bool awaitReply(uint32_t id, Transaction* transactions, size_t count, Clock::time_point deadline);
  bool fromBoard(const sockaddr_in& from, socklen_t fromLen) const;
  std::string timeoutText(const Transaction* transactions, size_t count) const;

  static void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }

  int fd_;
  sockaddr_in board_;
  const std::string describe_;
  const uint64_t timeoutUs_;
  const unsigned retries_;

  // Everything below is used under mutex_, one request at a time.
  std::mutex mutex_;
  uint32_t nextId_;
  std::vector<Transaction> chunks_;
  std::vector<size_t> owners_;
  uint8_t tx_[tbq::MAX_FRAME];
  uint8_t rx_[tbq::MAX_FRAME];

  std::atomic<uint64_t> requestsSent_{0};
  std::atomic<uint64_t> retransmissions_{0};
  std::atomic<uint64_t> repliesAccepted_{0};
  std::atomic<uint64_t> timeouts_{0};
  std::atomic<uint64_t> droppedWrongSource_{0};
  std::atomic<uint64_t> droppedWrongId_{0};
  std::atomic<uint64_t> droppedMalformed_{0};
  std::atomic<uint64_t> droppedWrongVersion_{0};
};

void UdpLink::check(const Transaction& t) const {
  const bool opOk = t.op == Transaction::READ || t.op == Transaction::WRITE;
  const bool aligned = t.address % 4 == 0 && t.length % 4 == 0 && t.length > 0;
  const bool inRange = static_cast<uint64_t>(t.address) + t.length <= (1ULL << 32);
  if (!opOk || !aligned || !inRange || !t.data) {
    throw InvalidArgError("Cannot send to board " + describe_ + " the " +
                          detail::describeTransaction(t) +
                          ": transactions are reads or writes of a multiple of 4 bytes at a "
                          "4-byte-aligned address, with a buffer");
  }
}

bool UdpLink::fitsOneFrame(const Transaction* transactions, size_t count) {
  if (count > tbq::MAX_TRANSACTIONS) return false;
  size_t request = tbq::HEADER_SIZE;
  size_t reply = tbq::HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    const Transaction& t = transactions[i];
    if (t.length > tbq::MAX_TRANSACTION_LENGTH) return false;
    request += tbq::TRANSACTION_HEADER_SIZE + (t.op == Transaction::WRITE ? t.length : 0);
    reply += tbq::TRANSACTION_HEADER_SIZE + (t.op == Transaction::READ ? t.length : 0);
  }
  return request <= tbq::MAX_FRAME && reply <= tbq::MAX_FRAME;
}

void UdpLink::execute(Transaction* transactions, size_t count) {
  if (count == 0) return;
  if (!transactions) throw InvalidArgError("No transactions given for board " + describe_);
  for (size_t i = 0; i < count; ++i) check(transactions[i]);

  std::lock_guard<std::mutex> lock(mutex_);
  if (fitsOneFrame(transactions, count)) {
    runFrame(transactions, count);
    return;
  }

  // Split long transactions into chunks of at most MAX_TRANSACTION_LENGTH bytes, then pack
  // consecutive chunks into frames whose request and reply both fit MAX_FRAME.
  chunks_.clear();
  owners_.clear();
  for (size_t i = 0; i < count; ++i) {
    const Transaction& t = transactions[i];
    for (uint32_t done = 0; done < t.length; done += tbq::MAX_TRANSACTION_LENGTH) {
      Transaction c = t;
      c.address = t.address + done;
      c.length = std::min<uint32_t>(tbq::MAX_TRANSACTION_LENGTH, t.length - done);
      c.data = t.data + done;
      c.status = Transaction::NOT_EXECUTED;
      chunks_.push_back(c);
      owners_.push_back(i);
    }
  }

  bool failed = false;
  for (size_t begin = 0; begin < chunks_.size() && !failed;) {
    size_t end = begin;
    size_t request = tbq::HEADER_SIZE;
    size_t reply = tbq::HEADER_SIZE;
    while (end < chunks_.size() && end - begin < tbq::MAX_TRANSACTIONS) {
      const Transaction& c = chunks_[end];
      const size_t rq =
          request + tbq::TRANSACTION_HEADER_SIZE + (c.op == Transaction::WRITE ? c.length : 0);
      const size_t rp =
          reply + tbq::TRANSACTION_HEADER_SIZE + (c.op == Transaction::READ ? c.length : 0);
      if (rq > tbq::MAX_FRAME || rp > tbq::MAX_FRAME) break;
      request = rq;
      reply = rp;
      ++end;
    }
    runFrame(&chunks_[begin], end - begin);
    // A board stops at its first failure; so does the link, across frames.
    for (size_t k = begin; k < end; ++k) failed = failed || chunks_[k].status != Transaction::OK;
    begin = end;
  }

  for (size_t i = 0; i < count; ++i) transactions[i].status = Transaction::OK;
  for (size_t k = 0; k < chunks_.size(); ++k) {
    Transaction& t = transactions[owners_[k]];
    if (t.status == Transaction::OK) t.status = chunks_[k].status;
  }
}

void UdpLink::runFrame(Transaction* transactions, size_t count) {
  const uint32_t id = nextId_++;
  const size_t size = tbq::encodeRequest(id, transactions, count, tx_);
  const unsigned long long attempts = retries_ + 1ULL;
  for (unsigned long long attempt = 0; attempt < attempts; ++attempt) {
    // Every attempt sends the same frame with the same id, so a late reply to an earlier
    // attempt still answers the request.
    send(size);
    bump(requestsSent_);
    if (attempt > 0) bump(retransmissions_);
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutUs_);
    if (awaitReply(id, transactions, count, deadline)) {
      bump(repliesAccepted_);
      return;
    }
  }
  bump(timeouts_);
  throw TimeoutError(timeoutText(transactions, count));
}

void UdpLink::send(size_t size) {
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, tx_, size, 0, reinterpret_cast<const sockaddr*>(&board_), sizeof board_);
    if (n >= 0) return;
    const int err = errno;
    if (err == EINTR) continue;
    // A full send queue or a refused port loses the datagram like the network would; the
    // wait for the reply times out and the frame goes again.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ECONNREFUSED) return;
    throw IOError("Cannot send to board " + describe_ + ": " + errnoText(err));
  }
}

bool UdpLink::fromBoard(const sockaddr_in& from, socklen_t fromLen) const {
  return fromLen >= static_cast<socklen_t>(sizeof(sockaddr_in)) && from.sin_family == AF_INET &&
         from.sin_addr.s_addr == board_.sin_addr.s_addr && from.sin_port == board_.sin_port;
}

bool UdpLink::awaitReply(uint32_t id, Transaction* transactions, size_t count,
                         Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec wait;
    wait.tv_sec = static_cast<time_t>(ns / 1000000000);
    wait.tv_nsec = static_cast<long>(ns % 1000000000);
    pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int ready = ::ppoll(&pfd, 1, &wait, nullptr);
    if (ready < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      throw IOError("Cannot wait for a reply from board " + describe_ + ": " + errnoText(err));
    }
    if (ready == 0) continue;

    // Take everything that has arrived; only the awaited reply from the board ends the wait.
    for (;;) {
      sockaddr_in from;
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, rx_, sizeof rx_, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNREFUSED) break;
        throw IOError("Cannot receive from board " + describe_ + ": " + errnoText(err));
      }
      if (!fromBoard(from, fromLen)) {
        bump(droppedWrongSource_);
        continue;
      }
      // MSG_TRUNC reports the datagram's real size, so an oversized one is recognised
      // without reading past the buffer.
      if (static_cast<size_t>(n) > sizeof rx_) {
        bump(droppedMalformed_);
        continue;
      }
      switch (tbq::decodeReply(rx_, static_cast<size_t>(n), id, transactions, count)) {
        case tbq::DECODED:
          return true;
        case tbq::WRONG_ID:
          bump(droppedWrongId_);
          break;
        case tbq::WRONG_VERSION:
          bump(droppedWrongVersion_);
          break;
        case tbq::TRUNCATED:
        case tbq::OVERSIZED:
        case tbq::WRONG_KIND:
        case tbq::MALFORMED:
          bump(droppedMalformed_);
          break;
      }
    }
  }
}

std::string UdpLink::timeoutText(const Transaction* transactions, size_t count) const {
  std::string what;
  const size_t shown = std::min<size_t>(count, 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) what += i + 1 == shown && count == shown ? " and " : ", ";
    what += detail::describeTransaction(transactions[i]);
  }
  if (count > shown) what += " and " + std::to_string(count - shown) + " more transactions";
  const unsigned long long attempts = retries_ + 1ULL;
  return "No reply from board " + describe_ + " to " + what + " after " + std::to_string(attempts) +
         (attempts == 1 ? " attempt" : " attempts") + " of " + durationText(timeoutUs_);
}

}  // namespace

void setLinkDefaults(const LinkDefaults& defaults) {
  if (defaults.timeoutUs == 0 || defaults.timeoutUs > MAX_TIMEOUT_US)
    throw InvalidArgError("Invalid link time-out of " + std::to_string(defaults.timeoutUs) +
                          " us: time-outs are 1 us to one hour");
  std::lock_guard<std::mutex> lock(defaultsMutex());
  processDefaults() = defaults;
}

LinkDefaults getLinkDefaults() {
  std::lock_guard<std::mutex> lock(defaultsMutex());
  return processDefaults();
}

namespace detail {

TransactionTarget createUdpLink(const std::string& ipText, uint16_t port, uint64_t timeoutUs,
                                unsigned retries) {
  if (timeoutUs == 0 || timeoutUs > MAX_TIMEOUT_US)
    throw InvalidArgError("Invalid link time-out of " + std::to_string(timeoutUs) +
                          " us for board " + ipText + ": time-outs are 1 us to one hour");
  return boost::make_shared<UdpLink>(ipText, port, timeoutUs, retries);
}

bool udpLinkStats(const ITransactionTarget& target, LinkStats* stats) {
  const UdpLink* link = dynamic_cast<const UdpLink*>(&target);
  if (!link) return false;
  *stats = link->stats();
  return true;
}

}  // namespace detail
}  // namespace velk
