// BoardServer over loopback UDP: replies, malformed frames, injected faults and binding.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>

#include "tests/emulator/test_support.h"
#include "velk_emu/board.h"

namespace ombrel_test {
// Being unnamed, the namespace gives these names internal linkage, so CTRL and the helpers can be
// defined again in another test source of ombrel_test without clashing at link time.
inline namespace {

using velk::Transaction;
using velk_emu::BoardServer;
using velk_emu::Faults;

typedef std::vector<Transaction::Status> Statuses;

const uint32_t CTRL = velk_emu::PROM_CONTROLLER_BASE;
const int REPLY_WAIT_MS = 3000;  // an expected reply: generous, only proves nothing hung
const int SILENCE_MS = 300;      // how long "no reply" is watched for

// Byte 0 is 3, byte 1 is 10, and byte 37 wraps round to 6. As 7 is odd, the 256 values within a
// block are all different, so a shifted read shows. With 600 bytes the archive is longer than the
// single block that probe() fetches.
std::vector<uint8_t> archive() {
  std::vector<uint8_t> a(600);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
  return a;
}

// Builds a new model on each call, so servers in different tests share no registers, log or
// counters. The archive lies at flash offset 0x100, and the tarball register holds that same
// offset, which exchange() checks.
boost::shared_ptr<velk_emu::BoardModel> board() {
  return velk_emu::BoardBuilder().capacity(64 * 1024).tarball(archive(), 0x100).build();
}

// A request that reads the tarball register and the first PROM block of the archive.
std::vector<Op> probe() {
  // CTRL itself is the address register, so the second op aims at flash 0x100 and issues the read
  // command in one write. The third op empties the data window. All three travel in one request,
  // so they run as one batch.
  return {Op::read(velk_emu::TARBALL_ADDR_REGISTER, 4), Op::command(CTRL, 0x100, 0x03),
          Op::read(CTRL + 0x100, 256)};
}

class ServerTest : public ::testing::Test {
 protected:
  // Sends probe() with `id` and waits up to `waitMs` for its reply.
  bool exchange(BoardServer& server, UdpClient& client, uint32_t id, int waitMs) {
    // Built anew on each call, because awaitReply() fills the ops with the bytes from the reply.
    // Calling twice with the same id from the same client therefore sends an identical request.
    std::vector<Op> ops = probe();
    client.sendRequest(server.ip(), server.port(), id, ops);
    Statuses statuses;
    // False means that no reply was obtained in time. Wrong content is reported through EXPECT and
    // still returns true, so tests can use the result to tell silence from an answer. ASSERT is
    // not possible here, since it needs a function returning void.
    if (!client.awaitReply(id, ops, &statuses, waitMs)) return false;
    EXPECT_EQ(statuses, (Statuses{Transaction::OK, Transaction::OK, Transaction::OK}));
    EXPECT_EQ(fromLe32(ops[0].bytes.data()), 0x100u);
    const std::vector<uint8_t> a = archive();
    EXPECT_EQ(ops[2].bytes, std::vector<uint8_t>(a.begin(), a.begin() + 256));
    return true;
  }
};

TEST_F(ServerTest, AnswersARequestOnItsEphemeralPort) {
  const std::string ip = freshBoardIp();
  BoardServer server(board(), ip);
  // No port was requested, so port() must report the one the system picked, not the 0 that asked
  // for it.
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.ip(), ip);
  UdpClient client;
  ASSERT_TRUE(exchange(server, client, 0xCAFE0001, REPLY_WAIT_MS));
  // The reply can reach the client before the server has counted it, so the counter is polled
  // rather than read once.
  ASSERT_TRUE(eventually([&] { return server.stats().repliesSent == 1; }));
  const velk_emu::ServerStats s = server.stats();
  EXPECT_EQ(s.framesReceived, 1u);
  EXPECT_EQ(s.framesMalformed, 0u);
  EXPECT_EQ(server.model().promReads(), 1u);
  EXPECT_EQ(server.modelHandle().get(), &server.model());
}

TEST_F(ServerTest, BusErrorAndNotExecutedTravelInTheReply) {
  const std::string ip = freshBoardIp();
  BoardServer server(board(), ip);
  UdpClient client;
  // Nothing is mapped at 0x8000, so the batch stops there and the write behind it must not run. A
  // bus error is part of a normal reply, unlike a malformed frame, which gets none.
  std::vector<Op> ops = {Op::read(0x404, 4), Op::read(0x8000, 4), Op::writeWord(0x400, 1)};
  client.sendRequest(server.ip(), server.port(), 7, ops);
  Statuses statuses;
  ASSERT_TRUE(client.awaitReply(7, ops, &statuses, REPLY_WAIT_MS));
  EXPECT_EQ(statuses,
            (Statuses{Transaction::OK, Transaction::BUS_ERROR, Transaction::NOT_EXECUTED}));
  EXPECT_EQ(server.model().registerValue(0x400), 0u);
}

// ---------------------------------------------------------------------------------------------
// Frames that are not well-formed requests get no reply and are counted; the board goes on
// serving the next request.

std::vector<uint8_t> encoded(std::vector<Op> ops, uint32_t id) {
  std::vector<Transaction> ts;
  for (Op& o : ops)
    ts.push_back(Transaction{o.op, o.address, static_cast<uint32_t>(o.bytes.size()), o.bytes.data(),
                             Transaction::OK});
  // The size is computed first because encodeRequest() writes into a buffer that the caller has to
  // provide.
  std::vector<uint8_t> frame(velk::tbq::requestSize(ts.data(), ts.size()));
  velk::tbq::encodeRequest(id, ts.data(), ts.size(), frame.data());
  return frame;
}

struct BadFrame {
  const char* name;
  // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
  std::vector<uint8_t> (*make)();
};
// Takes the parameter through WithParamInterface because ServerTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class MalformedFrame : public ServerTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(MalformedFrame, IsCountedAndIgnored) {
  const std::string ip = freshBoardIp();
  BoardServer server(board(), ip);
  UdpClient client;
  client.sendRaw(server.ip(), server.port(), GetParam().make());
  // Frames are served in order, so the first reply must be the one to the good request.
  ASSERT_TRUE(exchange(server, client, 2, REPLY_WAIT_MS));
  const velk_emu::ServerStats s = server.stats();
  // A malformed frame counts as received as well as malformed. The single PROM read comes from the
  // good request.
  EXPECT_EQ(s.framesReceived, 2u);
  EXPECT_EQ(s.framesMalformed, 1u);
  EXPECT_EQ(server.model().promReads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, MalformedFrame,
    ::testing::Values(BadFrame{"ShorterThanAHeader",
                               [] {
                                 return std::vector<uint8_t>{2, 0, 0};
                               }},
                      BadFrame{"WrongVersion",
                               [] {
                                 // The cases below start from a valid frame and spoil one
                                 // property, so that the rejection can be put down to that
                                 // property.
                                 auto f = encoded({Op::read(0x404, 4)}, 1);
                                 f[0] = 1;
                                 return f;
                               }},
                      BadFrame{"ReplyKind",
                               [] {
                                 auto f = encoded({Op::read(0x404, 4)}, 1);
                                 f[1] = velk::tbq::KIND_REPLY;
                                 return f;
                               }},
                      BadFrame{"NoTransactions",
                               [] {
                                 auto f = encoded({Op::read(0x404, 4)}, 1);
                                 // The body is cut off and the count set to zero together, so the
                                 // frame agrees with itself and only the lack of transactions is
                                 // wrong.
                                 f.resize(velk::tbq::HEADER_SIZE);
                                 f[2] = f[3] = 0;
                                 return f;
                               }},
                      BadFrame{"LengthNotAMultipleOfFour",
                               [] {
                                 auto f = encoded({Op::read(0x404, 4)}, 1);
                                 // Changes the length in the first transaction from 4 to 6.
                                 f[velk::tbq::HEADER_SIZE + 3] = 6;
                                 return f;
                               }},
                      BadFrame{"BytesAfterTheLastTransaction",
                               [] {
                                 auto f = encoded({Op::read(0x404, 4)}, 1);
                                 f.push_back(0);
                                 return f;
                               }},
                      BadFrame{"WriteDataCutShort",
                               [] {
                                 // A write is needed here because it carries its data in the
                                 // request; dropping the last byte leaves three of the four.
                                 auto f = encoded({Op::writeWord(0x400, 5)}, 1);
                                 f.pop_back();
                                 return f;
                               }},
                      BadFrame{"ReplyWouldNotFitADatagram",
                               [] {
                                 // The request itself is small and correctly encoded, but its
                                 // reply would have to carry 2048 bytes of read data. It must be
                                 // refused before execution.
                                 return encoded({Op::read(CTRL, 1024), Op::read(CTRL, 1024)}, 1);
                               }}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Injected faults.

TEST_F(ServerTest, DroppedRequestsNeverReachTheBoard) {
  const std::string ip = freshBoardIp();
  Faults faults;
  // A fraction of 1.0 drops each request, so the outcome does not depend on the random sequence.
  faults.dropRequests = 1.0;
  BoardServer server(board(), ip, 0, faults);
  UdpClient client;
  for (uint32_t id = 1; id <= 3; ++id) {
    std::vector<Op> ops = {Op::writeWord(0x400, id)};
    client.sendRequest(server.ip(), server.port(), id, ops);
  }
  std::vector<uint8_t> frame;
  EXPECT_FALSE(client.receive(&frame, SILENCE_MS));
  // Once three drops are counted, the server is done with all three requests, so an empty log
  // proves that the writes were not executed and are not merely late.
  ASSERT_TRUE(eventually([&] { return server.stats().requestsDropped == 3; }));
  EXPECT_TRUE(server.model().log().empty());
  EXPECT_EQ(server.stats().repliesSent, 0u);
}

TEST_F(ServerTest, DroppedRepliesAreServedButNotSent) {
  const std::string ip = freshBoardIp();
  Faults faults;
  // The fault acts after execution: the requester sees the same silence as with a dropped request,
  // but the register has changed.
  faults.dropReplies = 1.0;
  BoardServer server(board(), ip, 0, faults);
  UdpClient client;
  std::vector<Op> ops = {Op::writeWord(0x40C, 0x5555)};
  client.sendRequest(server.ip(), server.port(), 1, ops);
  std::vector<uint8_t> frame;
  EXPECT_FALSE(client.receive(&frame, SILENCE_MS));
  ASSERT_TRUE(eventually([&] { return server.stats().repliesDropped == 1; }));
  EXPECT_EQ(server.model().registerValue(0x40C), 0x5555u);
}

TEST_F(ServerTest, StopAfterRequestsSilencesUntilResumeAndSetFaultsRearms) {
  const std::string ip = freshBoardIp();
  Faults faults;
  faults.stopAfterRequests = 2;
  BoardServer server(board(), ip, 0, faults);
  UdpClient client;
  EXPECT_TRUE(exchange(server, client, 1, REPLY_WAIT_MS));
  EXPECT_TRUE(exchange(server, client, 2, REPLY_WAIT_MS));
  // The limit of 2 is used up by ids 1 and 2, so 3 and 4 get no answer. A new id each time keeps
  // these from being taken for repeats of an earlier request.
  EXPECT_FALSE(exchange(server, client, 3, SILENCE_MS));
  EXPECT_FALSE(exchange(server, client, 4, SILENCE_MS));
  // Lifts the limit rather than starting a new count of 2: ids 5, 6 and 7 are all answered, one
  // more than a new count would allow.
  server.resume();
  EXPECT_TRUE(exchange(server, client, 5, REPLY_WAIT_MS));
  EXPECT_TRUE(exchange(server, client, 6, REPLY_WAIT_MS));
  EXPECT_TRUE(exchange(server, client, 7, REPLY_WAIT_MS));

  faults.stopAfterRequests = 1;
  // Setting the faults again starts a new count, now with a limit of 1, so 8 is answered and 9 is
  // not.
  server.setFaults(faults);
  EXPECT_TRUE(exchange(server, client, 8, REPLY_WAIT_MS));
  EXPECT_FALSE(exchange(server, client, 9, SILENCE_MS));
  const velk_emu::ServerStats s = server.stats();
  // The dropped requests are 3, 4 and 9; the six replies went to 1, 2, 5, 6, 7 and 8.
  EXPECT_EQ(s.requestsDropped, 3u);
  EXPECT_EQ(s.repliesSent, 6u);
}

// A retransmission (the same request again from the same source) is answered again from the
// remembered reply, without executing it twice: the PROM is read once. The same id from another
// source, or other bytes with the same id, is a request of its own.
TEST_F(ServerTest, RepeatedRequestIsAnsweredAgainWithoutBeingExecutedTwice) {
  const std::string ip = freshBoardIp();
  const std::string ip2 = freshBoardIp();
  const std::string ip3 = freshBoardIp();
  Faults faults;
  faults.dropReplies = 1.0;  // the first reply is lost, so the requester sends again
  BoardServer server(board(), ip, 0, faults);
  // Has its own source address, so that the client on ip3 is clearly a different requester.
  UdpClient client(ip2);
  std::vector<Op> ops = probe();
  client.sendRequest(server.ip(), server.port(), 41, ops);
  // The drop must have happened before the faults are cleared; otherwise the first reply could
  // still go out and the second request would no longer test a lost reply.
  ASSERT_TRUE(eventually([&] { return server.stats().repliesDropped == 1; }));
  server.setFaults(Faults());
  // Same client, same id and same bytes as the first request. exchange() also checks the content,
  // so the remembered reply must carry the original read data, and it must survive setFaults().
  EXPECT_TRUE(exchange(server, client, 41, REPLY_WAIT_MS)) << "the repeat is answered";
  EXPECT_EQ(server.model().promReads(), 1u) << "and not executed again";
  EXPECT_EQ(server.stats().repeatsAnswered, 1u);

  UdpClient other(ip3);
  EXPECT_TRUE(exchange(server, other, 41, REPLY_WAIT_MS));
  EXPECT_EQ(server.model().promReads(), 2u) << "another source's request is executed";
  // Comes from the first client with its old id, but the bytes differ. An id alone must not select
  // a remembered reply, or this write would be lost.
  std::vector<Op> write = {Op::writeWord(0x40C, 0x77)};
  client.sendRequest(server.ip(), server.port(), 41, write);
  Statuses statuses;
  EXPECT_TRUE(client.awaitReply(41, write, &statuses, REPLY_WAIT_MS));
  EXPECT_EQ(server.model().registerValue(0x40C), 0x77u) << "other bytes with the same id run";
  EXPECT_EQ(server.stats().repeatsAnswered, 1u);
}

TEST_F(ServerTest, ReplyGoesToTheRequester) {
  const std::string ip = freshBoardIp();
  const std::string ip2 = freshBoardIp();
  const std::string ip3 = freshBoardIp();
  BoardServer server(board(), ip);
  UdpClient a(ip2);
  UdpClient b(ip3);
  std::vector<Op> opsA = {Op::read(0x404, 4)};
  std::vector<Op> opsB = {Op::read(0x404, 4)};
  // Requests go out as a, then b, and the replies are awaited in the opposite order; each waits in
  // its own client's socket. Both ops are identical, so only the id and the destination tell the
  // replies apart.
  a.sendRequest(server.ip(), server.port(), 10, opsA);
  b.sendRequest(server.ip(), server.port(), 20, opsB);
  Statuses statuses;
  EXPECT_TRUE(b.awaitReply(20, opsB, &statuses, REPLY_WAIT_MS));
  EXPECT_TRUE(a.awaitReply(10, opsA, &statuses, REPLY_WAIT_MS));
  // After the expected replies neither client may receive anything more, which rules out a reply
  // being sent to both.
  std::vector<uint8_t> extra;
  EXPECT_FALSE(a.receive(&extra, 100));
  EXPECT_FALSE(b.receive(&extra, 100));
}

TEST_F(ServerTest, DelayedReplyArrivesAfterTheDelay) {
  const std::string ip = freshBoardIp();
  Faults faults;
  faults.delayMs = 150;  // delayFraction 0: every reply
  BoardServer server(board(), ip, 0, faults);
  UdpClient client;
  // Taken before the request is sent, so the measured time includes the whole delay. The bound of
  // 140 ms leaves 10 ms of tolerance below the configured 150.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(exchange(server, client, 1, REPLY_WAIT_MS));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_EQ(server.stats().repliesDelayed, 1u);
}

TEST_F(ServerTest, StopCutsALongDelayShort) {
  const std::string ip = freshBoardIp();
  Faults faults;
  faults.delayMs = 60000;
  // Held by pointer so that the destruction can be triggered and timed in the middle of the test.
  auto server = std::make_unique<BoardServer>(board(), ip, 0, faults);
  UdpClient client;
  std::vector<Op> ops = probe();
  client.sendRequest(server->ip(), server->port(), 1, ops);
  // Relies on repliesDelayed being counted when a delay begins, not when it ends; this makes sure
  // the server is inside the 60-second wait before it is destroyed.
  ASSERT_TRUE(eventually([&] { return server->stats().repliesDelayed == 1; }));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  // Far below the 60 seconds of the delay, yet generous for a slow machine. The check after it
  // shows that the pending reply is discarded, not sent early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::vector<uint8_t> frame;
  EXPECT_FALSE(client.receive(&frame, 50));
}

// With the same seed, the random choices repeat.
TEST_F(ServerTest, RandomDropsFollowTheSeed) {
  const std::string ip = freshBoardIp();
  const std::string ip2 = freshBoardIp();
  Faults faults;
  faults.dropRequests = 0.5;
  faults.seed = 1234;
  uint64_t dropped[2];
  const std::string ips[2] = {ip, ip2};
  // Each run constructs a new server, which starts the random sequence again from the seed. Board,
  // faults and requests are the same in both runs; only the address differs.
  for (int run = 0; run < 2; ++run) {
    BoardServer server(board(), ips[run], 0, faults);
    UdpClient client;
    for (uint32_t id = 1; id <= 40; ++id) {
      std::vector<Op> ops = {Op::read(0x404, 4)};
      client.sendRequest(server.ip(), server.port(), id, ops);
    }
    // Wait until all 40 requests have arrived, then until each has been either dropped or
    // answered; reading the counter earlier could catch a run half finished.
    ASSERT_TRUE(eventually([&] { return server.stats().framesReceived == 40; }));
    ASSERT_TRUE(eventually([&] {
      // Both counters come from one snapshot, so the sum is not put together from two different
      // moments.
      const velk_emu::ServerStats s = server.stats();
      return s.requestsDropped + s.repliesSent == 40;
    }));
    dropped[run] = server.stats().requestsDropped;
  }
  EXPECT_EQ(dropped[0], dropped[1]);
  // Equal counts would also result if nothing or everything were dropped, so these bounds make
  // sure that the fraction of 0.5 really produced both outcomes.
  EXPECT_GT(dropped[0], 0u);
  EXPECT_LT(dropped[0], 40u);
}

// ---------------------------------------------------------------------------------------------
// Binding.

TEST(ServerBind, AddressInUseNamesTheAddress) {
  const std::string ip = freshBoardIp();
  BoardServer first(board(), ip);
  try {
    // Asks for the port that the first server actually got, on the same address, so the bind must
    // fail while first is still alive.
    BoardServer second(board(), ip, first.port());
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // The message must contain the address and port as ip:port, so that whoever reads it can tell
    // which binding failed.
    EXPECT_NE(text.find(ip + ":" + std::to_string(first.port())), std::string::npos) << text;
    EXPECT_NE(text.find("in use"), std::string::npos) << text;
  }
}

TEST(ServerBind, TextThatIsNoAddressIsRefused) {
  try {
    // An explicit port is passed so that the expected text, not-an-ip:9, is known in advance.
    BoardServer server(board(), "not-an-ip", 9);
    FAIL() << "bound";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not-an-ip:9"), std::string::npos) << e.what();
  }
}

TEST(ServerBind, StopIsIdempotentAndFreesThePort) {
  const std::string ip = freshBoardIp();
  auto server = std::make_unique<BoardServer>(board(), ip);
  // Saved while the server is running, since the object is gone by the time the port is needed
  // again.
  const uint16_t port = server->port();
  server->stop();
  server->stop();
  // The destructor runs on a server that was already stopped twice, so it must cope with that
  // state too.
  server.reset();
  // Binding to the same address and port throws while another server holds it, so getting past
  // this constructor shows that the socket was released.
  BoardServer again(board(), ip, port);
  EXPECT_EQ(again.port(), port);
}

}  // namespace
}  // namespace ombrel_test
