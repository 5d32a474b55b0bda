// BoardServer: one board model served over UDP with TBQ version 2 frames, from its own thread.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "velk/tbq_frame.h"
#include "velk_emu/board_server.h"

namespace velk_emu {
namespace {

// How long the serving thread waits for a datagram before it looks at the stop flag again.
const int POLL_MS = 50;
// Large enough for any UDP datagram, so that an oversized frame is seen whole and refused.
const size_t RECEIVE_BUFFER = 65536;

// Sources whose last request and reply the server remembers.
const size_t REPLY_CACHE_SIZE = 64;

std::string endpoint(const std::string& ip, uint16_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

struct BoardServer::State {
  boost::shared_ptr<BoardModel> model;
  std::string ip;
  uint16_t port = 0;
  int fd = -1;
  std::thread thread;

  // Guards everything below; the model has a lock of its own.
  std::mutex mutex;
  std::condition_variable wake;  // stop() cuts a reply delay short
  bool stopping = false;
  Faults faults;
  std::mt19937_64 rng;
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  uint64_t requestsSinceArmed = 0;
  bool resumed = false;
  ServerStats stats{};

  // The last request of each recent source and the reply it got, so that a retransmission
  // (the same bytes again from the same source) is answered again without being executed
  // twice. Used by the serving thread only.
  struct Answered {
    uint32_t address = 0;
    uint16_t port = 0;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
  };
  std::vector<Answered> answered{REPLY_CACHE_SIZE};
  size_t nextAnswered = 0;
  Answered* findAnswered(const sockaddr_in& from, const uint8_t* frame, size_t size);
  void remember(const sockaddr_in& from, const uint8_t* frame, size_t size, const uint8_t* reply,
                size_t replySize);

  std::mutex stopMutex;  // one stop() at a time

  // True with probability p; draws from the generator only for 0 < p < 1, so that fixed
  // choices do not disturb the sequence of the random ones.
  bool chance(double p) {
    if (!(p > 0)) return false;
    if (p >= 1) return true;
    return uniform(rng) < p;
  }

  void serve();
  void sendReply(const uint8_t* frame, size_t size, const sockaddr_in& to);
};

BoardServer::State::Answered* BoardServer::State::findAnswered(const sockaddr_in& from,
                                                               const uint8_t* frame, size_t size) {
  for (Answered& a : answered)
    if (a.address == from.sin_addr.s_addr && a.port == from.sin_port && a.request.size() == size &&
        std::memcmp(a.request.data(), frame, size) == 0)
      return &a;
  return nullptr;
}

void BoardServer::State::remember(const sockaddr_in& from, const uint8_t* frame, size_t size,
                                  const uint8_t* reply, size_t replySize) {
  Answered* slot = nullptr;
  for (Answered& a : answered)
    if (a.address == from.sin_addr.s_addr && a.port == from.sin_port) slot = &a;
  if (!slot) {
    slot = &answered[nextAnswered];
    nextAnswered = (nextAnswered + 1) % answered.size();
  }
  slot->address = from.sin_addr.s_addr;
  slot->port = from.sin_port;
  slot->request.assign(frame, frame + size);
  slot->reply.assign(reply, reply + replySize);
}

void BoardServer::State::serve() {
  std::vector<uint8_t> in(RECEIVE_BUFFER);
  std::vector<uint8_t> out(velk::tbq::MAX_FRAME);
  std::vector<velk::Transaction> transactions;
  std::vector<uint8_t> payload;
  transactions.reserve(velk::tbq::MAX_TRANSACTIONS);
  payload.reserve(velk::tbq::MAX_FRAME);

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, POLL_MS);
    if (ready <= 0) continue;  // time-out, or EINTR: look at the stop flag again

    sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    ssize_t n = ::recvfrom(fd, in.data(), in.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;

    velk::tbq::FrameHeader header;
    velk::tbq::DecodeResult decoded = velk::tbq::decodeRequest(in.data(), static_cast<size_t>(n),
                                                               &header, &transactions, &payload);

    const Answered* again = decoded == velk::tbq::DECODED
                                ? findAnswered(from, in.data(), static_cast<size_t>(n))
                                : nullptr;
    unsigned delayMs = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++stats.framesReceived;
      if (decoded != velk::tbq::DECODED) {
        ++stats.framesMalformed;
        continue;
      }
      // A repeat is the same request again, not one more.
      if (!again) ++requestsSinceArmed;
      const bool silenced = !resumed && faults.stopAfterRequests != 0 &&
                            requestsSinceArmed > faults.stopAfterRequests;
      if (silenced || chance(faults.dropRequests)) {
        ++stats.requestsDropped;
        continue;
      }
      if (again) ++stats.repeatsAnswered;
    }

    size_t size = 0;
    if (again) {
      std::copy(again->reply.begin(), again->reply.end(), out.begin());
      size = again->reply.size();
    } else {
      model->execute(transactions.data(), transactions.size());
      size =
          velk::tbq::encodeReply(header.id, transactions.data(), transactions.size(), out.data());
      remember(from, in.data(), static_cast<size_t>(n), out.data(), size);
    }

    {
      std::unique_lock<std::mutex> lock(mutex);
      if (chance(faults.dropReplies)) {
        ++stats.repliesDropped;
        continue;
      }
      if (faults.delayMs > 0 && (faults.delayFraction == 0 || chance(faults.delayFraction)))
        delayMs = faults.delayMs;
      if (delayMs > 0) {
        ++stats.repliesDelayed;
        // Delays later requests too; stop() ends the wait at once.
        wake.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping; });
        if (stopping) return;
      }
    }
    sendReply(out.data(), size, from);
  }
}

void BoardServer::State::sendReply(const uint8_t* frame, size_t size, const sockaddr_in& to) {
  ssize_t sent = ::sendto(fd, frame, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (sent == static_cast<ssize_t>(size)) {
    std::lock_guard<std::mutex> lock(mutex);
    ++stats.repliesSent;
  }
}

BoardServer::BoardServer(boost::shared_ptr<BoardModel> model, const std::string& ip, uint16_t port,
                         const Faults& faults)
    : state_(new State) {
  if (!model) throw std::runtime_error("emulated board at " + endpoint(ip, port) + ": no model");
  state_->model = model;
  state_->ip = ip;
  state_->faults = faults;
  state_->rng.seed(faults.seed);
  model->setFaults(faults);

  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
    throw std::runtime_error("cannot bind UDP socket to " + endpoint(ip, port) +
                             ": not an IPv4 address");

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error("cannot create UDP socket for " + endpoint(ip, port) + ": " +
                             std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot bind UDP socket to " + endpoint(ip, port) + ": " +
                             std::strerror(error));
  }
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot read the bound port of " + endpoint(ip, port) + ": " +
                             std::strerror(error));
  }
  state_->port = ntohs(address.sin_port);
  state_->fd = fd;
  try {
    state_->thread = std::thread([this] { state_->serve(); });
  } catch (...) {
    ::close(fd);
    state_->fd = -1;
    throw;
  }
}

BoardServer::~BoardServer() { stop(); }

const std::string& BoardServer::ip() const { return state_->ip; }

uint16_t BoardServer::port() const { return state_->port; }

BoardModel& BoardServer::model() { return *state_->model; }

boost::shared_ptr<BoardModel> BoardServer::modelHandle() { return state_->model; }

void BoardServer::setFaults(const Faults& faults) {
  state_->model->setFaults(faults);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->faults = faults;
  state_->rng.seed(faults.seed);
  state_->requestsSinceArmed = 0;
  state_->resumed = false;
}

void BoardServer::resume() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->resumed = true;
}

ServerStats BoardServer::stats() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stats;
}

void BoardServer::stop() {
  std::lock_guard<std::mutex> stopLock(state_->stopMutex);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->fd >= 0) {
    ::close(state_->fd);
    state_->fd = -1;
  }
}

}  // namespace velk_emu
