// The TBQ v2 UDP link against an in-test responder on loopback: time-outs, retransmission,
// forged and stray datagrams, splitting into frames, bus errors, and links that do not block
// each other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "tests/platform/support.h"

namespace ombrel_test {
inline namespace {

using velk::Transaction;
namespace tbq = velk::tbq;

// Where forged datagrams come from: an address no board of the process has.
const std::string FORGER_IP = freshBoardIp();

typedef std::chrono::steady_clock Clock;

// Bound that proves a call did not hang; far above any time-out used here.
const std::chrono::seconds NO_HANG(20);

uint64_t dropped(const velk::LinkStats& s) {
  return s.droppedWrongSource + s.droppedWrongId + s.droppedMalformed + s.droppedWrongVersion;
}

class UdpLinkTest : public ::testing::Test {
 protected:
  UdpLinkTest() {
    board.map(0x400, 0x100);
    board.map(0x10000, 0x2000);
    board.putLE32(0x404, 0x12345678);
    std::vector<uint8_t> pattern(0x2000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 1);
    board.putBytes(0x10000, pattern);
  }

  // Starts a responder on `ip` and builds the board's tree pointing at it.
  void start(const std::string& ip, uint64_t timeoutUs = 2000000, unsigned retries = 0) {
    responder.reset(new UdpResponder(ip, &board));
    tree = buildBoardTree(ip, responder->port(), timeoutUs, retries, true);
    reg = IScalVal::create(pathOf(tree, "mmio/VELK_TARBALL_ADDR_C"));
  }

  uint32_t readRegister() {
    uint32_t v = 0xFFFFFFFF;
    reg->getVal(&v, 1);
    return v;
  }

  velk::LinkStats stats() { return velk::getLinkStats(pathOf(tree, "mmio")); }
  velk::ITransactionTarget& link() {
    target = velk::resolve(pathOf(tree, "mmio")).target;
    return *target;
  }

  FakeBoard board;
  std::unique_ptr<UdpResponder> responder;
  BoardTree tree;
  ScalVal reg;
  velk::TransactionTarget target;
};

TEST_F(UdpLinkTest, RegisterReadIsOneRequestAndOneReply) {
  const std::string ip = freshBoardIp();
  start(ip);
  EXPECT_EQ(0x12345678u, readRegister());
  EXPECT_EQ(1u, responder->requests());
  const velk::LinkStats s = stats();
  EXPECT_EQ(1u, s.requestsSent);
  EXPECT_EQ(1u, s.repliesAccepted);
  EXPECT_EQ(0u, s.retransmissions);
  EXPECT_EQ(0u, dropped(s));
  EXPECT_EQ(0x404u, board.records().at(0).address);
  EXPECT_EQ(responder->ip() + ":" + std::to_string(responder->port()), link().describe());
}

TEST_F(UdpLinkTest, WriteThenReadBack) {
  const std::string ip = freshBoardIp();
  start(ip);
  EXPECT_EQ(1u, reg->setVal(0xA5A5F00Du));
  EXPECT_EQ(0xA5A5F00Du, board.getLE32(0x404));
  EXPECT_EQ(0xA5A5F00Du, readRegister());
}

// Nothing listens on this address: every attempt times out, and the error says so.
struct SilentCase {
  const char* name;
  bool useDefaults;  // else the stack's own settings
  uint64_t timeoutUs;
  unsigned retries;
  const char* text;  // "@": the board's address
};

// Rows show by name in test listings.
class SilentBoard : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentBoard, TimesOutAfterEveryAttempt) {
  const SilentCase& c = GetParam();
  const std::string ip = freshBoardIp();
  LinkDefaultsGuard defaults(c.useDefaults ? c.timeoutUs : 5000000, c.useDefaults ? c.retries : 9);
  BoardTree t =
      c.useDefaults ? buildBoardTree(ip) : buildBoardTree(ip, 8192, c.timeoutUs, c.retries, true);
  ScalVal_RO reg = IScalVal_RO::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
  uint32_t v = 0x5EED;
  const Clock::time_point begin = Clock::now();
  const std::string text = errorText<TimeoutError>([&] { reg->getVal(&v, 1); });
  EXPECT_LT(Clock::now() - begin, NO_HANG);
  std::string expected = c.text;
  expected.replace(expected.find('@'), 1, ip);
  EXPECT_EQ(expected, text);
  EXPECT_EQ(0x5EEDu, v);

  const velk::LinkStats s = velk::getLinkStats(pathOf(t, "mmio"));
  EXPECT_EQ(c.retries + 1u, s.requestsSent);
  EXPECT_EQ(c.retries, s.retransmissions);
  EXPECT_EQ(1u, s.timeouts);
  EXPECT_EQ(0u, s.repliesAccepted);
}

INSTANTIATE_TEST_SUITE_P(
    TimeOuts, SilentBoard,
    ::testing::Values(
        SilentCase{"ProcessDefaults", true, 20000, 2,
                   "No reply from board @:8192 to read of 4 bytes at 0x00000404 within 60 "
                   "ms (3 attempts)"},
        SilentCase{"StackSettings", false, 15000, 0,
                   "No reply from board @:8192 to read of 4 bytes at 0x00000404 within 15 "
                   "ms (1 attempt)"},
        SilentCase{"MicrosecondTimeOut", false, 12345, 1,
                   "No reply from board @:8192 to read of 4 bytes at 0x00000404 within "
                   "24690 us (2 attempts)"}),
    RowName());

TEST(SilentPromBoard, TimeOutNamesTheFramesTransactions) {
  const std::string ip = freshBoardIp();
  LinkDefaultsGuard defaults(10000, 1);
  BoardTree t = buildBoardTree(ip);
  EEProm prom = IEEProm::create(pathOf(t, "mmio/prom"));
  uint32_t words[64];
  const std::string text = errorText<TimeoutError>([&] { prom->readProm(0x100, words); });
  EXPECT_EQ("No reply from board " + ip +
                ":8192 to write of 8 bytes at 0x02000000 and read of 256 "
                "bytes at 0x02000100 within 20 ms (2 attempts)",
            text);
}

TEST_F(UdpLinkTest, LostRequestIsSentAgainWithTheSameId) {
  const std::string ip = freshBoardIp();
  start(ip, 100000, 3);
  std::vector<uint32_t> ids;
  std::mutex idsMutex;
  responder->setHandler([&](UdpResponder& r, UdpResponder::Request& req) {
    {
      std::lock_guard<std::mutex> lock(idsMutex);
      ids.push_back(req.header.id);
    }
    if (req.number > 2) r.send(r.serve(req), req.from);  // the first two are "lost"
  });
  EXPECT_EQ(0x12345678u, readRegister());
  const velk::LinkStats s = stats();
  EXPECT_EQ(3u, s.requestsSent);
  EXPECT_EQ(2u, s.retransmissions);
  EXPECT_EQ(1u, s.repliesAccepted);
  {
    std::lock_guard<std::mutex> lock(idsMutex);
    ASSERT_EQ(3u, ids.size());
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
  }
  // The next request carries a new id.
  readRegister();
  std::lock_guard<std::mutex> lock(idsMutex);
  ASSERT_EQ(4u, ids.size());
  EXPECT_NE(ids[0], ids[3]);
}

TEST_F(UdpLinkTest, LateReplyToAnEarlierAttemptIsAccepted) {
  const std::string ip = freshBoardIp();
  start(ip, 100000, 5);
  uint32_t firstId = 0;  // used on the responder's thread only
  responder->setHandler([&](UdpResponder& r, UdpResponder::Request& req) {
    if (req.number == 1) {
      // Answer the first attempt after the link has given up on it and sent the frame again;
      // the retransmissions themselves are never answered.
      firstId = req.header.id;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      r.send(r.serve(req), req.from);
    } else if (req.header.id != firstId) {
      r.send(r.serve(req), req.from);
    }
  });
  EXPECT_EQ(0x12345678u, readRegister());
  velk::LinkStats s = stats();
  EXPECT_GE(s.retransmissions, 1u);
  EXPECT_EQ(1u, s.repliesAccepted);
  EXPECT_EQ(0x12345678u, readRegister());
  s = stats();
  EXPECT_EQ(2u, s.repliesAccepted);
  EXPECT_EQ(0u, dropped(s));
}

// A forged or broken datagram arrives before the board's genuine reply; it must be dropped,
// counted once under its reason (or, from another source, never reach the link) and never
// taken as data.
enum Source { FROM_BOARD, FROM_OTHER_PORT, FROM_OTHER_ADDRESS };

struct ForgedCase {
  const char* name;
  Source source;
  std::function<void(std::vector<uint8_t>&)> mangle;
  uint64_t velk::LinkStats::*counter;
};

// A well-formed reply to `req` whose read data is all 0xDE.
std::vector<uint8_t> bogusReply(const UdpResponder::Request& req, uint32_t id) {
  std::vector<Transaction> t = req.transactions;
  std::vector<uint8_t> junk(tbq::MAX_FRAME, 0xDE);
  for (Transaction& x : t) {
    x.status = Transaction::OK;
    x.data = junk.data();
  }
  std::vector<uint8_t> out(tbq::replySize(t.data(), t.size()));
  tbq::encodeReply(id, t.data(), t.size(), out.data());
  return out;
}

void sendForged(const ForgedCase& c, UdpResponder& r, const UdpResponder::Request& req) {
  std::vector<uint8_t> f = bogusReply(req, req.header.id);
  c.mangle(f);
  if (c.source == FROM_BOARD) {
    r.send(f, req.from);
  } else {
    UdpSocket other(c.source == FROM_OTHER_PORT ? r.ip() : FORGER_IP);
    other.sendTo(f, req.from);
  }
}

void none(std::vector<uint8_t>&) {}

const ForgedCase FORGED[] = {
    {"WrongSourcePort", FROM_OTHER_PORT, none, &velk::LinkStats::droppedWrongSource},
    {"WrongSourceAddress", FROM_OTHER_ADDRESS, none, &velk::LinkStats::droppedWrongSource},
    {"NextId", FROM_BOARD, [](std::vector<uint8_t>& f) { f[7] ^= 1; },
     &velk::LinkStats::droppedWrongId},
    {"StaleId", FROM_BOARD, [](std::vector<uint8_t>& f) { f[4] ^= 0x80; },
     &velk::LinkStats::droppedWrongId},
    {"WrongVersion", FROM_BOARD, [](std::vector<uint8_t>& f) { f[0] = 1; },
     &velk::LinkStats::droppedWrongVersion},
    {"Truncated", FROM_BOARD, [](std::vector<uint8_t>& f) { f.resize(f.size() - 4); },
     &velk::LinkStats::droppedMalformed},
    {"ShorterThanHeader", FROM_BOARD, [](std::vector<uint8_t>& f) { f.resize(3); },
     &velk::LinkStats::droppedMalformed},
    {"EmptyDatagram", FROM_BOARD, [](std::vector<uint8_t>& f) { f.clear(); },
     &velk::LinkStats::droppedMalformed},
    {"LargerThanMaxFrame", FROM_BOARD,
     [](std::vector<uint8_t>& f) { f.resize(tbq::MAX_FRAME + 300, 0xDE); },
     &velk::LinkStats::droppedMalformed},
    {"TrailingBytes", FROM_BOARD, [](std::vector<uint8_t>& f) { f.resize(f.size() + 8); },
     &velk::LinkStats::droppedMalformed},
    {"RequestKind", FROM_BOARD, [](std::vector<uint8_t>& f) { f[1] = 0x00; },
     &velk::LinkStats::droppedMalformed},
    {"OtherAddress", FROM_BOARD, [](std::vector<uint8_t>& f) { f[15] ^= 0x10; },
     &velk::LinkStats::droppedMalformed},
};

class ForgedReply : public UdpLinkTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedReply, IsDroppedCountedAndNeverTakenAsData) {
  const ForgedCase c = GetParam();
  start(freshBoardIp());
  uint32_t lastId = 0;  // used on the responder's thread only
  responder->setHandler([c, &lastId](UdpResponder& r, UdpResponder::Request& req) {
    // A retransmission (the host slower than the link's time-out) finds the reply on its way.
    if (req.number > 1 && req.header.id == lastId) return;
    lastId = req.header.id;
    if (req.number == 1) sendForged(c, r, req);
    r.send(r.serve(req), req.from);
  });
  EXPECT_EQ(0x12345678u, readRegister());
  // A second request makes sure the forged datagram has been taken off the socket even if it
  // came in after the genuine reply.
  EXPECT_EQ(0x12345678u, readRegister());
  const velk::LinkStats s = stats();
  // The link's socket is connected to the board, so the kernel drops datagrams from any other
  // source before the link sees them.
  const uint64_t seen = c.source == FROM_BOARD ? 1 : 0;
  EXPECT_EQ(seen, s.*c.counter);
  EXPECT_EQ(seen, dropped(s));
  EXPECT_EQ(2u, s.repliesAccepted);
  // Two frames, each answered. The second one's time-out follows the measured round trip, so a
  // busy host may send it again (the responder ignores the repeat); nothing timed out.
  EXPECT_EQ(2u, responder->requests());
  EXPECT_EQ(0u, s.timeouts);
  EXPECT_EQ(2u + s.retransmissions, s.requestsSent);
}

INSTANTIATE_TEST_SUITE_P(Forged, ForgedReply, ::testing::ValuesIn(FORGED), RowName());

TEST_F(UdpLinkTest, OnlyForgedRepliesEndInATimeOut) {
  const std::string ip = freshBoardIp();
  start(ip, 30000, 1);
  responder->setHandler([](UdpResponder& r, UdpResponder::Request& req) {
    for (const ForgedCase& c : FORGED) sendForged(c, r, req);
  });
  uint32_t v = 0x5EED;
  const Clock::time_point begin = Clock::now();
  EXPECT_THROW(reg->getVal(&v, 1), TimeoutError);
  EXPECT_LT(Clock::now() - begin, NO_HANG);
  EXPECT_EQ(0x5EEDu, v);
  const velk::LinkStats s = stats();
  EXPECT_EQ(0u, s.repliesAccepted);
  EXPECT_EQ(1u, s.timeouts);
  EXPECT_GE(dropped(s), sizeof FORGED / sizeof FORGED[0]);
}

// ---- the link adapts: time-out from the round trip, liveness, ids ----

// Frame ids start at a random value per link and do not follow from the previous one.
TEST(FrameIds, StartAtRandomAndDoNotFollowFromTheLast) {
  const std::string ip = freshBoardIp();
  FakeBoard board;
  board.map(0x400, 0x10);
  UdpResponder responder(ip, &board);
  std::vector<uint32_t> ids;
  std::mutex idsMutex;
  responder.setHandler([&](UdpResponder& r, UdpResponder::Request& req) {
    {
      std::lock_guard<std::mutex> lock(idsMutex);
      // A retransmission (a busy host outlasting the link's short time-out) is not a frame.
      if (!ids.empty() && ids.back() == req.header.id) return;
      ids.push_back(req.header.id);
    }
    r.send(r.serve(req), req.from);
  });
  std::vector<uint32_t> firsts;
  const int frames = 64;
  for (int link = 0; link < 3; ++link) {
    BoardTree t = buildBoardTree(responder.ip(), responder.port(), 2000000, 0, true);
    ScalVal_RO reg = IScalVal_RO::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
    uint32_t v = 0;
    for (int i = 0; i < frames; ++i) reg->getVal(&v, 1);
  }
  std::lock_guard<std::mutex> lock(idsMutex);
  ASSERT_EQ(3u * frames, ids.size());
  std::set<uint32_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), distinct.size()) << "no id repeats";
  for (int link = 0; link < 3; ++link) firsts.push_back(ids[link * frames]);
  EXPECT_EQ(3u, std::set<uint32_t>(firsts.begin(), firsts.end()).size())
      << "every link starts elsewhere";
  // A counter, or a counter with a fixed stride, makes the step between ids constant.
  unsigned plusOne = 0;
  std::set<uint32_t> steps;
  for (size_t i = 1; i < ids.size(); ++i) {
    if (i % frames == 0) continue;  // a new link
    plusOne += ids[i] == ids[i - 1] + 1;
    steps.insert(ids[i] - ids[i - 1]);
  }
  EXPECT_LE(plusOne, 1u);
  EXPECT_GT(steps.size(), static_cast<size_t>(frames)) << "the steps between ids vary";
}

// With a configured time-out of two seconds and no retries, the old link gave up on the first
// lost datagram. Now the deadline is two seconds of silence, and after a measured round trip
// a lost request is sent again after the short retransmission time-out.
TEST_F(UdpLinkTest, LostRequestIsSentAgainAfterTheMeasuredTimeOutWithinTheDeadline) {
  const std::string ip = freshBoardIp();
  start(ip, 2000000, 0);
  responder->setHandler([](UdpResponder& r, UdpResponder::Request& req) {
    if (req.number != 3) r.send(r.serve(req), req.from);  // the second frame's first attempt
  });
  EXPECT_EQ(0x12345678u, readRegister());
  velk::LinkStats s = stats();
  EXPECT_GT(s.srttUs, 0u) << "the first round trip was measured";
  EXPECT_LT(s.rtoUs, 2000000u) << "the time-out follows the round trip";
  EXPECT_GE(s.rtoUs, 200u) << "the floor";
  EXPECT_EQ(2000000u, s.deadlineUs);
  EXPECT_EQ(0x12345678u, readRegister());
  EXPECT_EQ(0x12345678u, readRegister());
  s = stats();
  EXPECT_EQ(3u, s.repliesAccepted);
  EXPECT_GE(s.retransmissions, 1u);
  EXPECT_EQ(0u, s.timeouts);
}

// The board answers a first request, then nothing: the link retransmits after its short
// measured time-out, doubling the wait on every loss up to the configured time-out, and gives
// up at the deadline. A fixed time-out would send 2 attempts; no back-off, about a thousand
// (the measured time-out of a slow host, a sanitizer build, can leave as few as 3 or 4).
TEST_F(UdpLinkTest, SilenceAfterAnsweringBacksOffAndEndsAtTheDeadline) {
  const std::string ip = freshBoardIp();
  start(ip, 100000, 1);
  responder->setHandler([](UdpResponder& r, UdpResponder::Request& req) {
    if (req.number == 1) r.send(r.serve(req), req.from);
  });
  EXPECT_EQ(0x12345678u, readRegister());
  uint32_t v = 0x5EED;
  const std::string text = errorText<TimeoutError>([&] { reg->getVal(&v, 1); });
  EXPECT_EQ("No reply from board " + link().describe() +
                " to read of 4 bytes at 0x00000404 within 200 ms (" +
                std::to_string(stats().requestsSent - 1) + " attempts)",
            text);
  const velk::LinkStats s = stats();
  EXPECT_EQ(1u, s.timeouts);
  EXPECT_GE(s.requestsSent - 1, 3u);
  EXPECT_LE(s.requestsSent - 1, 30u);
  EXPECT_EQ(0x5EEDu, v);
}

// A socket bound to ip:port that shares the port with others (SO_REUSEPORT).
int sharedPortSocket(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("cannot bind ") + ip + ": " + std::strerror(errno));
  timeval tv{0, 20000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Datagrams that keep arriving do not hold the link past its deadline. The "board" answers
// nothing valid: once asked, it streams replies with wrong ids from several sockets sharing its
// address and port (so the kernel lets them through to the connected link), faster than one
// receiver takes them, and a socket of another address streams too (the kernel drops those).
TEST(LinkDeadline, StreamOfJunkDoesNotHoldTheLinkPastIt) {
  const std::string ip = freshBoardIp();
  const uint16_t port = 18192;
  const int senders = 8;
  std::vector<int> fds;
  for (int k = 0; k < senders; ++k) fds.push_back(sharedPortSocket(ip, port));
  UdpSocket other(FORGER_IP);
  BoardTree t = buildBoardTree(ip, port, 50000, 3, true);
  ScalVal_RO reg = IScalVal_RO::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));

  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  sockaddr_in link;
  std::atomic<bool> stop(false), flooded(false);
  std::vector<std::thread> floods;
  for (int k = 0; k < senders; ++k)
    floods.emplace_back([&, k] {
      // Whichever socket the request reaches tells the others where the link is.
      const Clock::time_point end = Clock::now() + NO_HANG;
      uint8_t in[2048];
      while (!stop && Clock::now() < end) {
        sockaddr_in from;
        socklen_t len = sizeof from;
        if (::recvfrom(fds[k], in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &len) > 0) {
          std::lock_guard<std::mutex> lock(m);
          link = from;
          asked = true;
          cv.notify_all();
        }
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return asked; })) break;
      }
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> lock(m);
        if (!asked) return;
        to = link;
      }
      // A reply header with an id no request has, for ten times the link's deadline of 200 ms:
      // long enough to tell a link that looks at its deadline while datagrams keep coming from
      // one that waits for a quiet moment.
      const std::vector<uint8_t> junk = {2, 0x80, 0, 1, 0xDE, 0xAD, 0xBE, static_cast<uint8_t>(k)};
      const Clock::time_point junkEnd = Clock::now() + std::chrono::seconds(2);
      while (!stop && Clock::now() < junkEnd) {
        ::sendto(fds[k], junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        if (k == 0) other.sendTo(junk, to);
        flooded = true;
      }
      stop = true;
    });
  uint32_t v = 0x5EED;
  EXPECT_THROW(reg->getVal(&v, 1), TimeoutError);
  const bool stillFlooding = !stop.exchange(true);
  for (std::thread& f : floods) f.join();
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(flooded);
  EXPECT_TRUE(stillFlooding) << "the link gave up only when the junk stopped";
  const velk::LinkStats s = velk::getLinkStats(pathOf(t, "mmio"));
  EXPECT_EQ(1u, s.timeouts);
  EXPECT_GT(s.droppedWrongId, 0u);
  EXPECT_EQ(0u, s.droppedWrongSource) << "the connected socket never sees other sources";
  EXPECT_EQ(0x5EEDu, v);
}

TEST_F(UdpLinkTest, LongTransactionsAreSplitIntoFramesThatFit) {
  const std::string ip = freshBoardIp();
  start(ip);
  velk::ITransactionTarget& l = link();

  std::vector<uint8_t> in(5004);
  Transaction read = {Transaction::READ, 0x10000, 5004, in.data(), Transaction::NOT_EXECUTED};
  velk::executeChecked(l, &read, 1);
  EXPECT_EQ(board.getBytes(0x10000, 5004), in);
  EXPECT_EQ(Transaction::OK, read.status);
  EXPECT_EQ(5u, responder->requests());  // 4 x 1024 + 908, one reply each

  std::vector<uint8_t> out(3000, 0x3C);
  Transaction write = {Transaction::WRITE, 0x10400, 3000, out.data(), Transaction::NOT_EXECUTED};
  velk::executeChecked(l, &write, 1);
  EXPECT_EQ(out, board.getBytes(0x10400, 3000));
  EXPECT_EQ(8u, responder->requests());  // 1024 + 1024 + 952

  // Many small transactions: at most MAX_TRANSACTIONS per frame.
  std::vector<uint32_t> words(40);
  std::vector<Transaction> many(40);
  for (uint32_t i = 0; i < 40; ++i)
    many[i] = Transaction{Transaction::READ, 0x10000 + 8 * i, 4,
                          reinterpret_cast<uint8_t*>(&words[i]), Transaction::NOT_EXECUTED};
  velk::executeChecked(l, many.data(), many.size());
  EXPECT_EQ(10u, responder->requests());
  for (uint32_t i = 0; i < 40; ++i) {
    uint32_t expected;
    std::vector<uint8_t> b = board.getBytes(0x10000 + 8 * i, 4);
    std::memcpy(&expected, b.data(), 4);
    EXPECT_EQ(expected, words[i]);
  }
  for (size_t size : responder->requestSizes()) EXPECT_LE(size, tbq::MAX_FRAME);
}

TEST_F(UdpLinkTest, BusErrorStopsTheRestAndNamesTheFailingAddress) {
  const std::string ip = freshBoardIp();
  start(ip);
  velk::ITransactionTarget& l = link();
  std::vector<uint8_t> a(3000), b(4);
  // The region ends at 0x12000: the first chunk is served, the second fails, the rest and the
  // next transaction are never sent.
  Transaction t[2] = {{Transaction::READ, 0x11C00, 3000, a.data(), Transaction::NOT_EXECUTED},
                      {Transaction::READ, 0x404, 4, b.data(), Transaction::NOT_EXECUTED}};
  const std::string text = errorText<BusError>([&] { velk::executeChecked(l, t, 2); });
  EXPECT_EQ(Transaction::BUS_ERROR, t[0].status);
  EXPECT_EQ(Transaction::NOT_EXECUTED, t[1].status);
  EXPECT_EQ(2u, responder->requests());
  EXPECT_EQ("Bus error from board " + l.describe() + " on read of 3000 bytes at 0x00011C00", text);
  EXPECT_NE(std::string::npos, text.find(ip + ":"));
}

TEST_F(UdpLinkTest, MalformedTransactionsAreRefusedBeforeSending) {
  const std::string ip = freshBoardIp();
  start(ip);
  velk::ITransactionTarget& l = link();
  uint8_t buf[8];
  const Transaction bad[] = {{Transaction::READ, 0x402, 4, buf, Transaction::OK},
                             {Transaction::READ, 0x400, 6, buf, Transaction::OK},
                             {Transaction::READ, 0x400, 0, buf, Transaction::OK},
                             {Transaction::WRITE, 0x400, 4, nullptr, Transaction::OK},
                             {static_cast<Transaction::Op>(3), 0x400, 4, buf, Transaction::OK},
                             {Transaction::READ, 0xFFFFFFFC, 8, buf, Transaction::OK}};
  for (Transaction t : bad) EXPECT_THROW(l.execute(&t, 1), InvalidArgError);
  EXPECT_EQ(0u, responder->requests());
}

TEST_F(UdpLinkTest, ThreadsSharingALinkEachGetTheirOwnValues) {
  const std::string ip = freshBoardIp();
  start(ip);
  for (uint32_t i = 0; i < 4; ++i) {
    board.putLE32(0x480 + 4 * i, 0xC0DE0000 + i);
    tree.mmio->addAtAddress(IIntField::create(("R" + std::to_string(i)).c_str()), 0x480 + 4 * i);
  }
  std::vector<std::thread> threads;
  std::atomic<unsigned> wrong(0);
  for (uint32_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      ScalVal_RO r = IScalVal_RO::create(pathOf(tree, ("mmio/R" + std::to_string(i)).c_str()));
      for (int k = 0; k < 100; ++k) {
        uint32_t v = 0;
        r->getVal(&v, 1);
        if (v != 0xC0DE0000 + i) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0u, wrong.load());
  EXPECT_EQ(400u, stats().repliesAccepted);
}

// Board A holds its reply until a reader of board B has finished. If the two links shared a
// lock, B's reads would wait for A and A's reply would never come.
TEST(IndependentLinks, AWaitingBoardDoesNotBlockAnother) {
  const std::string ip = freshBoardIp();
  const std::string ip2 = freshBoardIp();
  FakeBoard boardA, boardB;
  boardA.map(0x400, 0x10);
  boardB.map(0x400, 0x10);
  boardA.putLE32(0x404, 0xAAAA);
  boardB.putLE32(0x404, 0xBBBB);
  UdpResponder a(ip, &boardA), b(ip2, &boardB);

  std::mutex m;
  std::condition_variable cv;
  bool bDone = false;
  a.setHandler([&](UdpResponder& r, UdpResponder::Request& req) {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(3), [&] { return bDone; }))
      r.send(r.serve(req), req.from);
  });

  BoardTree ta = buildBoardTree(a.ip(), a.port(), 4000000, 0, true);
  BoardTree tb = buildBoardTree(b.ip(), b.port(), 4000000, 0, true);
  ScalVal_RO ra = IScalVal_RO::create(pathOf(ta, "mmio/VELK_TARBALL_ADDR_C"));
  ScalVal_RO rb = IScalVal_RO::create(pathOf(tb, "mmio/VELK_TARBALL_ADDR_C"));

  uint32_t va = 0;
  std::string errorA;
  std::thread readerA([&] {
    try {
      ra->getVal(&va, 1);
    } catch (const VELKError& e) {
      errorA = e.getInfo();
    }
  });
  while (a.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint32_t vb = 0;
  for (int i = 0; i < 20; ++i) rb->getVal(&vb, 1);
  {
    std::lock_guard<std::mutex> lock(m);
    bDone = true;
  }
  cv.notify_all();
  readerA.join();
  EXPECT_EQ("", errorA);
  EXPECT_EQ(0xAAAAu, va);
  EXPECT_EQ(0xBBBBu, vb);
}

TEST(LinkErrors, NoSocketForTheLinkIsAnIOErrorNamingTheBoard) {
  const std::string ip = freshBoardIp();
  NetIODev udp = INetIODev::create("udp", ip.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x1000);
  ProtoStackBuilder stack = IProtoStackBuilder::create();
  // UndefinedBehaviorSanitizer checks the dynamic type of each first call through a handle by
  // reading the process's memory map, which takes a descriptor: place an entry and read an
  // error's text once beforehand, so that the calls on the way to the socket and back are known.
  {
    NetIODev other = INetIODev::create("udp", ip.c_str());
    other->addAtStack(IMMIODev::create("mmio", 0x1000), IProtoStackBuilder::create());
    EXPECT_EQ("known", IOError("known").getInfo());
  }
  // Allow no more descriptors than are open, so that the link's socket cannot be made.
  rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  const int next = dup(0);
  ASSERT_GE(next, 0);
  close(next);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  std::string text;
  try {
    udp->addAtStack(mmio, stack);
  } catch (const IOError& e) {
    text = e.getInfo();
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_NE(std::string::npos, text.find("Cannot open a UDP socket for board " + ip + ":8192: "))
      << text;
  EXPECT_EQ(0u, udp->getNumChildren());
  // With descriptors available again the same entry can be placed.
  EXPECT_NO_THROW(udp->addAtStack(mmio, stack));
}

TEST(DirectBoard, ServesTheTreeAndHasNoLinkCounters) {
  const std::string ip = freshBoardIp();
  boost::shared_ptr<FakeBoard> board(new FakeBoard);
  board->map(0x400, 0x10);
  board->putLE32(0x404, 99);
  ScopedDirectBoard bound(ip, board);
  BoardTree t = buildBoardTree(ip);
  ScalVal_RO reg = IScalVal_RO::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
  uint32_t v = 0;
  reg->getVal(&v, 1);
  EXPECT_EQ(99u, v);
  const velk::LinkStats s = velk::getLinkStats(pathOf(t, "mmio"));
  EXPECT_EQ(0u, s.requestsSent + s.repliesAccepted + s.timeouts + dropped(s));
  EXPECT_EQ("fake board", velk::resolve(pathOf(t, "mmio")).target->describe());
}

TEST(DirectBoard, BindingAppliesToStacksAddedAfterIt) {
  const std::string ip = freshBoardIp();
  const std::string ip2 = freshBoardIp();
  boost::shared_ptr<FakeBoard> board(new FakeBoard);
  NetIODev udp = INetIODev::create("udp", ip.c_str());
  MMIODev before = IMMIODev::create("before", 0x1000);
  MMIODev after = IMMIODev::create("after", 0x1000);
  udp->addAtStack(before, IProtoStackBuilder::create());
  {
    ScopedDirectBoard bound(ip, board);
    udp->addAtStack(after, IProtoStackBuilder::create());
  }
  Hub root = udp;
  EXPECT_EQ(board.get(), velk::resolve(root->findByName("after")).target.get());
  EXPECT_EQ(ip + ":8192", velk::resolve(root->findByName("before")).target->describe());
  EXPECT_THROW(velk::bindDirectBoard(ip2, velk::TransactionTarget()), InvalidArgError);
}

}  // namespace
}  // namespace ombrel_test
