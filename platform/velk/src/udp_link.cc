// The TBQ version 2 link over UDP: one socket, one lock and one set of counters per link.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include "internal.h"
#include "velk/tbq_frame.h"

namespace velk {
namespace {

typedef std::chrono::steady_clock Clock;

// Longest time-out a link accepts, so that deadlines never overflow the clock.
const uint64_t MAX_TIMEOUT_US = 3600ULL * 1000 * 1000;
// Longest liveness deadline, for the same reason.
const uint64_t MAX_DEADLINE_US = 1000 * MAX_TIMEOUT_US;

std::mutex& defaultsMutex() {
  static std::mutex m;
  return m;
}

// A whole decimal number no larger than `max`; false for anything else (signs, blanks, hex,
// an empty text).
bool parseDecimal(const char* text, uint64_t max, uint64_t* value) {
  const char* end = text + std::strlen(text);
  const std::from_chars_result r = std::from_chars(text, end, *value, 10);
  return end != text && r.ec == std::errc() && r.ptr == end && *value <= max;
}

// 500 ms and 5 retries, unless the environment says otherwise: VELK_LINK_TIMEOUT_US and
// VELK_LINK_RETRIES, read once, when the defaults are first needed. They let a test or a lab
// shorten how long a program of its own waits for a board that does not answer.
LinkDefaults defaultsFromEnvironment() {
  LinkDefaults d = {500000, 5};
  uint64_t value = 0;
  if (const char* text = std::getenv("VELK_LINK_TIMEOUT_US")) {
    if (!parseDecimal(text, MAX_TIMEOUT_US, &value) || value == 0)
      throw InvalidArgError(std::string("Invalid VELK_LINK_TIMEOUT_US=\"") + text +
                            "\" in the environment: the link time-out in microseconds, 1 to " +
                            std::to_string(MAX_TIMEOUT_US) + " (one hour)");
    d.timeoutUs = value;
  }
  if (const char* text = std::getenv("VELK_LINK_RETRIES")) {
    if (!parseDecimal(text, std::numeric_limits<unsigned>::max(), &value))
      throw InvalidArgError(std::string("Invalid VELK_LINK_RETRIES=\"") + text +
                            "\" in the environment: the number of retries, 0 to " +
                            std::to_string(std::numeric_limits<unsigned>::max()));
    d.retries = static_cast<unsigned>(value);
  }
  return d;
}

LinkDefaults& processDefaults() {
  static LinkDefaults d = defaultsFromEnvironment();
  return d;
}

// Shortest retransmission time-out. A loopback or LAN round trip takes tens of microseconds,
// so the floor, not the measured round trip, sets what a lost datagram costs; it stays well
// above the scheduling delays of a busy host so that a slow reply is rarely sent twice.
const uint64_t MIN_RTO_US = 200;
// Consecutive losses double the wait at most this many times (before the cap applies).
const unsigned MAX_BACKOFF_SHIFT = 16;

// Random bytes from the kernel; a seed from std::random_device and the clock where getrandom()
// is not available.
void randomBytes(void* out, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::random_device device;
    std::seed_seq seq{device(), device(),
                      static_cast<unsigned>(Clock::now().time_since_epoch().count())};
    std::mt19937_64 fallback(seq);
    for (; done < size; ++done) p[done] = static_cast<uint8_t>(fallback());
  }
}

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Frame ids: a keyed permutation of a counter (a four-round Feistel network on 32 bits with a
// random key per link), started at a random value. Ids do not repeat before 2^32 frames, so a
// late reply to an earlier frame never matches the current one, and without the key the next
// id cannot be told from the ones seen on the wire.
class FrameIds {
 public:
  FrameIds() {
    uint64_t seed[ROUNDS + 1];
    randomBytes(seed, sizeof seed);
    for (unsigned i = 0; i < ROUNDS; ++i) keys_[i] = seed[i];
    counter_ = static_cast<uint32_t>(seed[ROUNDS]);
  }

  uint32_t next() {
    uint32_t left = counter_ >> 16, right = counter_ & 0xFFFF;
    ++counter_;
    for (unsigned i = 0; i < ROUNDS; ++i) {
      const uint32_t f = static_cast<uint32_t>(mix64(keys_[i] ^ right)) & 0xFFFF;
      const uint32_t newRight = left ^ f;
      left = right;
      right = newRight;
    }
    return (left << 16) | right;
  }

 private:
  static const unsigned ROUNDS = 4;
  uint64_t keys_[ROUNDS];
  uint32_t counter_;
};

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
        maxRtoUs_(timeoutUs),
        deadlineUs_(std::min<uint64_t>(timeoutUs * (retries + 1ULL), MAX_DEADLINE_US)),
        srttUs_(0),
        rttvarUs_(0),
        rtoUs_(timeoutUs),
        lossStreak_(0) {
    std::memset(&board_, 0, sizeof board_);
    board_.sin_family = AF_INET;
    board_.sin_port = htons(port);
    if (inet_pton(AF_INET, ipText.c_str(), &board_.sin_addr) != 1)
      throw InvalidArgError("Invalid IPv4 address \"" + ipText + "\"");
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      const int err = errno;
      throw IOError("Cannot open a UDP socket for board " + describe_ + ": " + errnoText(err));
    }
    // Connected to the board, so that the kernel drops datagrams from any other source before
    // they reach the socket.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&board_), sizeof board_) != 0) {
      const int err = errno;
      ::close(fd_);
      throw IOError("Cannot connect a UDP socket to board " + describe_ + ": " + errnoText(err));
    }
    rtoSnapshot_.store(rtoUs_, std::memory_order_relaxed);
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
    s.srttUs = srttSnapshot_.load(std::memory_order_relaxed);
    s.rtoUs = rtoSnapshot_.load(std::memory_order_relaxed);
    s.deadlineUs = deadlineUs_;
    return s;
  }

 private:
  void check(const Transaction& t) const;
  void runFrame(Transaction* transactions, size_t count);
  void send(size_t size);
  bool awaitReply(uint32_t id, Transaction* transactions, size_t count, Clock::time_point until);
  bool fromBoard(const sockaddr_in& from, socklen_t fromLen) const;
  uint64_t attemptWaitUs() const;
  void measured(uint64_t rttUs);
  std::string timeoutText(const Transaction* transactions, size_t count,
                          unsigned long long attempts) const;

  static void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }

  int fd_;
  sockaddr_in board_;
  const std::string describe_;
  const uint64_t maxRtoUs_;    // the longest wait for one attempt, and the first one's
  const uint64_t deadlineUs_;  // give up when no valid reply has come for this long

  // Everything below is used under mutex_, one request at a time.
  std::mutex mutex_;
  FrameIds ids_;
  // Round-trip estimate and retransmission time-out, as TCP keeps them (RFC 6298).
  uint64_t srttUs_;  // 0 until the first round trip is measured
  uint64_t rttvarUs_;
  uint64_t rtoUs_;
  unsigned lossStreak_;  // attempts in a row that got no reply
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
  std::atomic<uint64_t> srttSnapshot_{0};
  std::atomic<uint64_t> rtoSnapshot_{0};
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

void UdpLink::execute(Transaction* transactions, size_t count) {
  if (count == 0) return;
  if (!transactions) throw InvalidArgError("No transactions given for board " + describe_);
  for (size_t i = 0; i < count; ++i) check(transactions[i]);

  std::lock_guard<std::mutex> lock(mutex_);
  if (tbq::transactionsPerFrame(transactions, count) == count) {
    runFrame(transactions, count);
    return;
  }

  // Split long transactions into chunks of at most MAX_TRANSACTION_LENGTH bytes, then pack
  // consecutive chunks into as few frames as the frame-size rules allow.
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
    const size_t end = begin + tbq::transactionsPerFrame(&chunks_[begin], chunks_.size() - begin);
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

uint64_t UdpLink::attemptWaitUs() const {
  // Exponential back-off on consecutive losses, never beyond the configured time-out.
  const unsigned shift = std::min(lossStreak_, MAX_BACKOFF_SHIFT);
  return std::min(rtoUs_ << shift, maxRtoUs_);
}

void UdpLink::measured(uint64_t rttUs) {
  if (srttUs_ == 0) {
    srttUs_ = std::max<uint64_t>(rttUs, 1);
    rttvarUs_ = rttUs / 2;
  } else {
    const uint64_t diff = srttUs_ > rttUs ? srttUs_ - rttUs : rttUs - srttUs_;
    rttvarUs_ = (3 * rttvarUs_ + diff) / 4;
    srttUs_ = std::max<uint64_t>((7 * srttUs_ + rttUs) / 8, 1);
  }
  const uint64_t rto = srttUs_ + std::max<uint64_t>(1, 4 * rttvarUs_);
  rtoUs_ = std::min(std::max(rto, MIN_RTO_US), maxRtoUs_);
  srttSnapshot_.store(srttUs_, std::memory_order_relaxed);
  rtoSnapshot_.store(rtoUs_, std::memory_order_relaxed);
}

void UdpLink::runFrame(Transaction* transactions, size_t count) {
  const uint32_t id = ids_.next();
  const size_t size = tbq::encodeRequest(id, transactions, count, tx_);
  const Clock::time_point first = Clock::now();
  // The board is alive while it answers: the frame fails only when no valid reply came for the
  // whole deadline, however many attempts that took.
  const Clock::time_point deadline = first + std::chrono::microseconds(deadlineUs_);
  unsigned long long attempts = 0;
  for (;;) {
    // Every attempt sends the same frame with the same id, so a late reply to an earlier
    // attempt still answers the request.
    const Clock::time_point sent = Clock::now();
    send(size);
    bump(requestsSent_);
    if (attempts++ > 0) bump(retransmissions_);
    const Clock::time_point until =
        std::min(deadline, sent + std::chrono::microseconds(attemptWaitUs()));
    if (awaitReply(id, transactions, count, until)) {
      bump(repliesAccepted_);
      lossStreak_ = 0;
      // Only a frame sent once tells how long its round trip took (Karn's rule).
      if (attempts == 1)
        measured(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count()));
      return;
    }
    ++lossStreak_;
    if (Clock::now() >= deadline) break;
  }
  bump(timeouts_);
  throw TimeoutError(timeoutText(transactions, count, attempts));
}

void UdpLink::send(size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd_, tx_, size, 0);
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
                         Clock::time_point until) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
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

    // Take what has arrived; only the awaited reply ends the wait early, and the clock is
    // looked at after every datagram, so that a stream of them cannot hold the link past
    // its time.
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
        // The connected socket only delivers the board's datagrams; kept as a second guard.
        bump(droppedWrongSource_);
      } else if (static_cast<size_t>(n) > sizeof rx_) {
        // MSG_TRUNC reports the datagram's real size, so an oversized one is recognised
        // without reading past the buffer.
        bump(droppedMalformed_);
      } else {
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
      if (Clock::now() >= until) return false;
    }
  }
}

std::string UdpLink::timeoutText(const Transaction* transactions, size_t count,
                                 unsigned long long attempts) const {
  std::string what;
  const size_t shown = std::min<size_t>(count, 3);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) what += i + 1 == shown && count == shown ? " and " : ", ";
    what += detail::describeTransaction(transactions[i]);
  }
  if (count > shown) what += " and " + std::to_string(count - shown) + " more transactions";
  return "No reply from board " + describe_ + " to " + what + " within " +
         durationText(deadlineUs_) + " (" + std::to_string(attempts) +
         (attempts == 1 ? " attempt)" : " attempts)");
}

}  // namespace

void setLinkDefaults(const LinkDefaults& defaults) {
  detail::checkTimeout(defaults.timeoutUs, std::string());
  std::lock_guard<std::mutex> lock(defaultsMutex());
  processDefaults() = defaults;
}

LinkDefaults getLinkDefaults() {
  std::lock_guard<std::mutex> lock(defaultsMutex());
  return processDefaults();
}

namespace detail {

void checkTimeout(uint64_t timeoutUs, const std::string& board) {
  if (timeoutUs == 0 || timeoutUs > MAX_TIMEOUT_US)
    throw InvalidArgError("Invalid link time-out of " + std::to_string(timeoutUs) + " us" +
                          (board.empty() ? std::string() : " for board " + board) +
                          ": time-outs are 1 us to one hour");
}

TransactionTarget createUdpLink(const std::string& ipText, uint16_t port, uint64_t timeoutUs,
                                unsigned retries) {
  checkTimeout(timeoutUs, ipText);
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
