// The stand-in link's own edges. A raw UDP socket poses as the board: it answers every request
// with a forged datagram first (another source address or port, a stale or unknown id, a
// truncated, overlong or oversized frame, another protocol version, a request, a reply to other
// transactions) and then with the genuine reply. Each forgery must be dropped and counted by
// its reason (those from other sources never reach the link's connected socket), and only the
// genuine data taken, by the framework and by the library on top.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "core/board_layout.h"
#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"
#include "velk/tbq_frame.h"
#include "velk/velk_api.h"
#include "velk/velk_devices.h"

namespace ombrel_test {
inline namespace {

const uint32_t ARCHIVE_AT = 0x3000;

enum class Source { BOARD, OTHER_PORT, OTHER_ADDRESS };
enum class Counter { WRONG_SOURCE, WRONG_ID, MALFORMED, WRONG_VERSION };

uint64_t counterOf(const velk::LinkStats& s, Counter c) {
  switch (c) {
    case Counter::WRONG_SOURCE:
      return s.droppedWrongSource;
    case Counter::WRONG_ID:
      return s.droppedWrongId;
    case Counter::MALFORMED:
      return s.droppedMalformed;
    case Counter::WRONG_VERSION:
      return s.droppedWrongVersion;
  }
  return 0;
}

uint64_t droppedTotal(const velk::LinkStats& s) {
  return s.droppedWrongSource + s.droppedWrongId + s.droppedMalformed + s.droppedWrongVersion;
}

typedef std::vector<uint8_t> Frame;

// Inverts the bytes read data of a reply carries, so that a forgery taken as the answer would
// show in what was read.
Frame withFalseData(Frame f) {
  size_t offset = velk::tbq::HEADER_SIZE;
  while (offset + velk::tbq::TRANSACTION_HEADER_SIZE <= f.size()) {
    const uint8_t* th = &f[offset];
    const size_t length = (size_t(th[2]) << 8) | th[3];
    const bool carriesData = th[0] == velk::Transaction::READ && th[1] == velk::Transaction::OK;
    offset += velk::tbq::TRANSACTION_HEADER_SIZE;
    if (carriesData) {
      for (size_t i = offset; i < offset + length && i < f.size(); ++i) f[i] ^= 0xFF;
      offset += length;
    }
  }
  return f;
}

void putU32(Frame& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) f[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

struct EdgeRow {
  const char* name;
  Source source;
  Frame (*forge)(const Frame& genuine, uint32_t id);
  Counter counter;
};

const EdgeRow ROWS[] = {
    {"FromAnotherPort", Source::OTHER_PORT,
     [](const Frame& g, uint32_t) { return withFalseData(g); }, Counter::WRONG_SOURCE},
    {"FromAnotherAddress", Source::OTHER_ADDRESS,
     [](const Frame& g, uint32_t) { return withFalseData(g); }, Counter::WRONG_SOURCE},
    {"PreviousId", Source::BOARD,
     [](const Frame& g, uint32_t id) {
       Frame f = withFalseData(g);
       putU32(f, 4, id - 1);
       return f;
     },
     Counter::WRONG_ID},
    {"UnknownId", Source::BOARD,
     [](const Frame& g, uint32_t id) {
       Frame f = withFalseData(g);
       putU32(f, 4, id + 0x10000);
       return f;
     },
     Counter::WRONG_ID},
    {"TruncatedInTheData", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f.resize(f.size() - 4);
       return f;
     },
     Counter::MALFORMED},
    {"HeaderOnly", Source::BOARD,
     [](const Frame& g, uint32_t) { return Frame(g.begin(), g.begin() + 8); }, Counter::MALFORMED},
    {"ShorterThanAHeader", Source::BOARD,
     [](const Frame& g, uint32_t) { return Frame(g.begin(), g.begin() + 5); }, Counter::MALFORMED},
    {"EmptyDatagram", Source::BOARD, [](const Frame&, uint32_t) { return Frame(); },
     Counter::MALFORMED},
    {"BytesAfterTheLastTransaction", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f.insert(f.end(), {0, 0, 0, 0});
       return f;
     },
     Counter::MALFORMED},
    {"LargerThanTheLargestFrame", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f.resize(velk::tbq::MAX_FRAME + 600, 0xEE);
       return f;
     },
     Counter::MALFORMED},
    {"RequestInsteadOfReply", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f[1] = velk::tbq::KIND_REQUEST;
       return f;
     },
     Counter::MALFORMED},
    {"AnswersAnotherAddress", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f[velk::tbq::HEADER_SIZE + 4] ^= 0x40;  // the first transaction's address
       return f;
     },
     Counter::MALFORMED},
    {"Version1", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f[0] = 1;
       return f;
     },
     Counter::WRONG_VERSION},
    {"Version3", Source::BOARD,
     [](const Frame& g, uint32_t) {
       Frame f = withFalseData(g);
       f[0] = 3;
       return f;
     },
     Counter::WRONG_VERSION},
};

// The board played by hand: every request is executed on `model`, answered first by the row's
// forgery and, a moment later, by the genuine reply.
class ForgingBoard {
 public:
  ForgingBoard(boost::shared_ptr<velk_emu::BoardModel> model, const std::string& ip,
               const std::string& otherIp, const EdgeRow& row)
      : model_(model),
        row_(row),
        board_(boundUdpSocket(ip, velk_emu::DEFAULT_PORT)),
        otherPort_(boundUdpSocket(ip, 0)),
        otherAddress_(boundUdpSocket(otherIp, velk_emu::DEFAULT_PORT)),
        requests_(0),
        stop_(false),
        thread_([this] { serve(); }) {}

  ~ForgingBoard() {
    stop_ = true;
    thread_.join();
    ::close(board_);
    ::close(otherPort_);
    ::close(otherAddress_);
  }

  uint64_t requests() const { return requests_; }

 private:
  void serve() {
    std::vector<uint8_t> in(65536);
    std::vector<velk::Transaction> transactions;
    std::vector<uint8_t> payload;
    while (!stop_) {
      pollfd pfd{board_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      sockaddr_in from;
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(board_, in.data(), in.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      velk::tbq::FrameHeader header;
      if (velk::tbq::decodeRequest(in.data(), size_t(n), &header, &transactions, &payload) !=
          velk::tbq::DECODED)
        continue;
      // A retransmission (the link's time-out, measured from these slow round trips, outlasted
      // on a busy host) finds its replies on the way.
      if (requests_ > 0 && header.id == lastId_) continue;
      lastId_ = header.id;
      ++requests_;
      model_->execute(transactions.data(), transactions.size());
      Frame genuine(velk::tbq::replySize(transactions.data(), transactions.size()));
      velk::tbq::encodeReply(header.id, transactions.data(), transactions.size(), genuine.data());

      const Frame forged = row_.forge(genuine, header.id);
      const int via = row_.source == Source::OTHER_PORT      ? otherPort_
                      : row_.source == Source::OTHER_ADDRESS ? otherAddress_
                                                             : board_;
      sendTo(via, forged, from);
      // The forgery is surely queued first.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sendTo(board_, genuine, from);
    }
  }

  static void sendTo(int fd, const Frame& f, const sockaddr_in& to) {
    ::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  boost::shared_ptr<velk_emu::BoardModel> model_;
  const EdgeRow& row_;
  int board_;
  int otherPort_;
  int otherAddress_;
  std::atomic<uint64_t> requests_;
  uint32_t lastId_ = 0;  // the serving thread's
  std::atomic<bool> stop_;
  std::thread thread_;
};

class LinkEdgeTest : public ::testing::TestWithParam<EdgeRow> {
 protected:
  LinkEdgeTest() : archive_(tarGz(sampleTree(25, 4, 400))) {}
  std::vector<uint8_t> archive_;
};

TEST_P(LinkEdgeTest, ForgeryIsDroppedCountedAndNeverTakenAsData) {
  const EdgeRow& row = GetParam();
  const std::string ip = freshBoardIp();
  boost::shared_ptr<velk_emu::BoardModel> model = boardWith(archive_, ARCHIVE_AT, 1 << 20);
  ForgingBoard board(model, ip, freshBoardIp(), row);

  // The framework on its own: a register read and three PROM blocks, each request answered
  // by one forgery before the genuine reply.
  {
    namespace layout = ombrel::board;
    NetIODev udp = INetIODev::create(layout::NETWORK_DEVICE, ip.c_str());
    MMIODev mmio = IMMIODev::create(layout::MEMORY_SPACE, layout::MEMORY_SPACE_BYTES, LE);
    ProtoStackBuilder stack = IProtoStackBuilder::create();
    stack->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
    stack->setUdpPort(layout::UDP_PORT);
    udp->addAtStack(mmio, stack);
    mmio->addAtAddress(IIntField::create(layout::TARBALL_ADDRESS_REGISTER),
                       layout::TARBALL_ADDRESS_OFFSET);
    mmio->addAtAddress(IAxiMicronN25Q::create(layout::PROM_CONTROLLER),
                       layout::PROM_CONTROLLER_OFFSET);
    Hub root = udp;
    Path promPath = root->findByName(layout::PROM_PATH);
    ScalVal_RO reg = IScalVal_RO::create(root->findByName(layout::TARBALL_ADDRESS_PATH));
    EEProm prom = IEEProm::create(promPath);

    uint32_t start = 0;
    reg->getVal(&start, 1);
    EXPECT_EQ(start, ARCHIVE_AT);
    prom->setAddr32BitMode(true);
    const std::vector<uint8_t> flash = model->flash();
    for (uint32_t block = 0; block < 3; ++block) {
      uint32_t words[64];
      prom->readProm(ARCHIVE_AT + 256 * block, words);
      for (unsigned i = 0; i < 64; ++i) {
        const uint8_t* b = &flash[ARCHIVE_AT + 256 * block + 4 * i];
        const uint32_t expected =
            (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        ASSERT_EQ(words[i], expected) << "block " << block << " word " << i;
      }
    }

    const velk::LinkStats s = velk::getLinkStats(promPath);
    const uint64_t requests = 1 + 1 + 3;
    EXPECT_EQ(board.requests(), requests);
    // No forgery ends a wait early or makes it fail; a retransmission can only come from a
    // round trip that outlasted the measured time-out.
    EXPECT_EQ(s.requestsSent, requests + s.retransmissions);
    EXPECT_EQ(s.repliesAccepted, requests);
    EXPECT_EQ(s.timeouts, 0u);
    // The link's socket is connected to the board: the kernel drops datagrams from any other
    // source before the link sees them.
    const uint64_t seen = row.source == Source::BOARD ? requests : 0;
    EXPECT_EQ(counterOf(s, row.counter), seen);
    EXPECT_EQ(droppedTotal(s), seen) << "only the row's counter moves";
  }

  // The library on top: the archive arrives byte for byte.
  ScratchDir scratch;
  Ombrel reader;
  const Outcome outcome = runCaptured([&] {
    reader = IOmbrel::create(ip);
    reader->setOutputDir(scratch.path());
    reader->readTarball();
  });
  ASSERT_FALSE(outcome.threw()) << outcome.errorText();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(reader->getStartAddress(), ARCHIVE_AT);
  EXPECT_EQ(readFile(scratch / "yaml.tar.gz"), expectedOutputFile(archive_));
}

INSTANTIATE_TEST_SUITE_P(Forgeries, LinkEdgeTest, ::testing::ValuesIn(ROWS), RowName());

}  // namespace
}  // namespace ombrel_test
