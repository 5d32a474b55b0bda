// The framework and the device library against the board emulator, over UDP on loopback:
// registers, PROM blocks through a lossy network, PROM addressing above 16 MiB, bus errors and
// a board that falls silent and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "tests/platform/support.h"
#include "velk_emu/board.h"

namespace ombrel_test {
// Runs the device library against an emulated board, in most tests over real UDP sockets, and
// compares both ends: the values the library returns, and the log, counters and state that the
// board model keeps. EmulatedBoard starts a server and builds a device tree that points at it.
// Faults given to the server or the model drop datagrams, raise a bus error or silence the board
// at a chosen point. The last test serves the same kind of PROM blocks in process and shows that
// no link request is sent. Tests take a fresh address from the allocator.
inline namespace {

using velk_emu::BoardBuilder;
using velk_emu::BoardModel;
using velk_emu::BoardServer;
using velk_emu::Faults;
using velk_emu::LogEntry;

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  // The C++ standard fixes the output of mt19937 for a given seed, so an image is the same in each
  // run and on each platform.
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The bytes of PROM words, most significant first.
void appendWords(const uint32_t* words, unsigned n, std::vector<uint8_t>* out) {
  // Bytes are appended and the vector is not cleared, so a loop over blocks can collect a whole
  // image. The word 0x5A5B5859 adds 5A 5B 58 59, which is flash order.
  for (unsigned i = 0; i < n; ++i)
    for (int shift = 24; shift >= 0; shift -= 8)
      out->push_back(static_cast<uint8_t>(words[i] >> shift));
}

bool logged(const BoardModel& model, LogEntry::Kind kind, uint32_t address) {
  // The log is held in a named variable so that begin() and end() below belong to the same
  // container.
  const std::vector<LogEntry> log = model.log();
  return std::any_of(log.begin(), log.end(),
                     [&](const LogEntry& e) { return e.kind == kind && e.address == address; });
}

// One emulated board served on `ip`, and the board's tree pointing at it.
class EmulatedBoard {
 public:
  // The server is given port 0 and the tree is built with the port that the server reports, so no
  // fixed port number is needed.
  EmulatedBoard(const std::string& ip, boost::shared_ptr<BoardModel> model,
                uint64_t timeoutUs = 1000000, unsigned retries = 2, const Faults& faults = Faults())
      : server(model, ip, 0, faults),
        tree(buildBoardTree(ip, server.port(), timeoutUs, retries, true)) {}

  Path path(const char* p) const { return pathOf(tree, p); }

  // The server must be declared before the tree: members are initialised in this order, and the
  // tree's initialiser calls server.port(). Destruction runs the other way, so the tree goes
  // before the server it talks to.
  BoardServer server;
  BoardTree tree;
};

TEST(EmulatorLink, RegisterReadAndWriteGoToTheirWireAddresses) {
  const std::string ip = freshBoardIp();
  EmulatedBoard b(ip, BoardBuilder().capacity(1 << 20).tarballAddress(0x1234).build());
  ScalVal_RO start = IScalVal_RO::create(b.path("mmio/VELK_TARBALL_ADDR_C"));
  uint32_t v = 0;
  EXPECT_EQ(1u, start->getVal(&v, 1, nullptr));
  EXPECT_EQ(0x1234u, v);
  EXPECT_TRUE(logged(b.server.model(), LogEntry::REGISTER_READ, 0x404));

  b.tree.mmio->addAtAddress(IIntField::create("SCRATCH"), 0x408);
  ScalVal scratch = IScalVal::create(b.path("mmio/SCRATCH"));
  scratch->setVal(0xFEEDF00Du);
  EXPECT_EQ(0xFEEDF00Du, b.server.model().registerValue(0x408));
  uint64_t back = 0;
  // Reads a 32-bit register into a 64-bit variable. The top bit of the value is set, so sign
  // extension would give 0xFFFFFFFFFEEDF00D; the field is unsigned by default and must not be
  // extended.
  scratch->getVal(&back, 1);
  EXPECT_EQ(0xFEEDF00Du, back);
}

TEST(EmulatorLink, OneReadPromIsOneRoundTrip) {
  const std::string ip = freshBoardIp();
  const std::vector<uint8_t> image = randomBytes(1 << 16, 1);
  EmulatedBoard b(ip, BoardBuilder().capacity(1 << 20).bytesAt(image, 0).build());
  EEProm prom = IEEProm::create(b.path("mmio/prom"));
  uint32_t words[64];
  for (uint32_t addr = 0; addr < 4 * 256; addr += 256) {
    const uint64_t before = b.server.stats().framesReceived;
    const velk::LinkStats linkBefore = velk::getLinkStats(b.path("mmio/prom"));
    prom->readProm(addr, words);
    // One frame; a retransmission (the round trip outlasting the link's short time-out on a
    // busy host) sends the same frame again, and the board does not execute it twice.
    const velk::LinkStats link = velk::getLinkStats(b.path("mmio/prom"));
    const uint64_t retransmitted = link.retransmissions - linkBefore.retransmissions;
    EXPECT_EQ(1u + retransmitted, link.requestsSent - linkBefore.requestsSent);
    // A copy sent again may still be on its way to the board when the answer to the first came
    // back: the board's count is waited for (a bounded wait) before it is compared.
    const uint64_t expected = before + 1 + retransmitted;
    for (int waited = 0;
         retransmitted > 0 && b.server.stats().framesReceived < expected && waited < 1000;
         waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(expected, b.server.stats().framesReceived);
    std::vector<uint8_t> got;
    appendWords(words, 64, &got);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + addr)) << addr;
  }
  EXPECT_TRUE(logged(b.server.model(), LogEntry::PROM_READ, 0x300));
}

TEST(EmulatorLink, MultiMegabyteImageSurvivesALossyNetwork) {
  const std::string ip = freshBoardIp();
  const size_t size = 2 << 20;
  const std::vector<uint8_t> image = randomBytes(size, 2);
  Faults faults;
  // A round trip gets through when neither direction drops it, with a chance of 0.8 * 0.8 = 0.64,
  // so a run of 8193 requests is bound to exercise retransmission.
  faults.dropRequests = 0.2;
  faults.dropReplies = 0.2;
  faults.seed = 11;
  // A deadline of half a second; each lost datagram costs the measured retransmission time-out.
  EmulatedBoard b(ip, BoardBuilder().capacity(4 << 20).bytesAt(image, 0x1000).build(), 500, 1000,
                  faults);
  EEProm prom = IEEProm::create(b.path("mmio/prom"));
  prom->setAddr32BitMode(true);
  std::vector<uint8_t> got;
  got.reserve(size);
  uint32_t words[64];
  for (uint32_t addr = 0x1000; addr < 0x1000 + size; addr += 256) {
    prom->readProm(addr, words);
    appendWords(words, 64, &got);
  }
  EXPECT_TRUE(got == image);

  const velk::LinkStats s = velk::getLinkStats(b.path("mmio/prom"));
  const velk_emu::ServerStats server = b.server.stats();
  EXPECT_GT(server.requestsDropped, 0u);
  EXPECT_GT(server.repliesDropped, 0u);
  EXPECT_GT(s.retransmissions, 0u);
  // 2 MiB in blocks of 256 bytes are 8192 reads, and the mode command makes 8193. A retransmitted
  // request adds nothing here, because its reply is accepted once.
  EXPECT_EQ(size / 256 + 1, s.repliesAccepted);  // every block and the mode command
  // Retransmissions and time-outs are separate counters: lost datagrams raise the first, while no
  // request may run out of retries.
  EXPECT_EQ(0u, s.timeouts);
}

// The flash holds different bytes at 0x100 and at 16 MiB + 0x100.
struct AddressingCase {
  const char* name;
  int mode;  // -1: no call, 0: exit 4-byte mode, 1: enter it
  uint32_t address;
  bool expectHigh;
};

// Rows show by name in test listings.
class PromAddressing : public ::testing::TestWithParam<AddressingCase> {};

TEST_P(PromAddressing, FollowsTheAddressMode) {
  const AddressingCase& c = GetParam();
  const std::vector<uint8_t> low = randomBytes(256, 3), high = randomBytes(256, 4);
  // A capacity of 32 MiB makes the upper block exist. The two blocks come from different seeds, so
  // the bytes read tell which address the flash used.
  EmulatedBoard b(freshBoardIp(), BoardBuilder()
                                      .capacity(32 << 20)
                                      .bytesAt(low, 0x100)
                                      .bytesAt(high, velk_emu::FLASH_3BYTE_SPAN + 0x100)
                                      .build());
  EEProm prom = IEEProm::create(b.path("mmio/prom"));
  // A mode of -1 skips the call and so tests the state in which the board starts.
  if (c.mode >= 0) prom->setAddr32BitMode(c.mode == 1);
  EXPECT_EQ(c.mode == 1, b.server.model().fourByteMode());
  uint32_t words[64];
  prom->readProm(c.address, words);
  std::vector<uint8_t> got;
  appendWords(words, 64, &got);
  // In 3-byte mode the address wraps: 0x1000100 modulo 0x1000000 is 0x100, which is where the low
  // block lies. In 4-byte mode the same address reaches the high block.
  EXPECT_EQ(c.expectHigh ? high : low, got);
}

INSTANTIATE_TEST_SUITE_P(
    Prom, PromAddressing,
    ::testing::Values(AddressingCase{"FourByteReachesAbove16MiB", 1, 0x1000100, true},
                      AddressingCase{"ThreeByteWrapsModulo16MiB", 0, 0x1000100, false},
                      AddressingCase{"ThreeByteByDefault", -1, 0x1000100, false},
                      AddressingCase{"FourByteBelow16MiB", 1, 0x100, false},
                      AddressingCase{"ThreeByteBelow16MiB", 0, 0x100, false}),
    RowName());

TEST(EmulatorLink, UnmappedAddressIsABusErrorNamingBoardAndAddress) {
  const std::string ip = freshBoardIp();
  EmulatedBoard b(ip, BoardBuilder().capacity(1 << 20).build());
  b.tree.mmio->addAtAddress(IIntField::create("NOWHERE"), 0x800);
  ScalVal_RO reg = IScalVal_RO::create(b.path("mmio/NOWHERE"));
  uint32_t v = 0;
  try {
    reg->getVal(&v, 1);
    ADD_FAILURE() << "no error";
  } catch (const VELKError& e) {
    EXPECT_NE(nullptr, dynamic_cast<const BusError*>(&e));
    EXPECT_EQ("Bus error from board " + ip + ":" + std::to_string(b.server.port()) +
                  " on read of 4 bytes at 0x00000800",
              e.getInfo());
  }
}

TEST(EmulatorLink, FailedPromReadIsABusError) {
  const std::string ip = freshBoardIp();
  EmulatedBoard b(ip, BoardBuilder().capacity(1 << 20).build());
  // The fault hits the second request. The read at 0 therefore succeeds, the one at 256 fails, and
  // the one at 512 succeeds again.
  b.server.model().setFaults(velk_emu::Faults::busErrorAt(2));
  EEProm prom = IEEProm::create(b.path("mmio/prom"));
  uint32_t words[64];
  prom->readProm(0, words);
  try {
    prom->readProm(256, words);
    ADD_FAILURE() << "no error";
  } catch (const BusError& e) {
    // A PROM read writes the address and command registers before it reads the window, so the
    // failure is reported for that write at the controller's base.
    EXPECT_NE(std::string::npos, e.getInfo().find("on write of 8 bytes at 0x02000000"))
        << e.getInfo();
  }
  prom->readProm(512, words);  // the board serves again
  // The builder was given no flash contents, and unwritten flash reads as all ones.
  EXPECT_EQ(0xFFFFFFFFu, words[0]);
}

TEST(EmulatorLink, SilencedBoardTimesOutAndServesAgainAfterwards) {
  const std::string ip = freshBoardIp();
  Faults faults;
  // The board answers one request and then falls silent, so the first getVal works and the second
  // gets no reply.
  faults.stopAfterRequests = 1;
  EmulatedBoard b(ip, BoardBuilder().capacity(1 << 20).tarballAddress(77).build(), 20000, 1,
                  faults);
  ScalVal_RO reg = IScalVal_RO::create(b.path("mmio/VELK_TARBALL_ADDR_C"));
  uint32_t v = 0;
  reg->getVal(&v, 1);
  EXPECT_EQ(77u, v);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(reg->getVal(&v, 1), TimeoutError);
  // The link is set to 20000 microseconds and one retry. The 20 second limit is far above that,
  // which leaves room for a busy host while still catching a call that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  b.server.resume();
  // Cleared so that the 77 below has to come from a new read and cannot be left over from the
  // first one.
  v = 0;
  reg->getVal(&v, 1);
  EXPECT_EQ(77u, v);
}

TEST(EmulatorLink, InProcessBoardServesTheSameBlocks) {
  const std::string ip = freshBoardIp();
  const std::vector<uint8_t> image = randomBytes(4096, 5);
  boost::shared_ptr<BoardModel> model = BoardBuilder().capacity(1 << 20).bytesAt(image, 0).build();
  // The binding lasts as long as this object, so it must stay in scope while blocks are read.
  ScopedDirectBoard bound(ip, model);
  BoardTree t = buildBoardTree(ip);
  EEProm prom = IEEProm::create(pathOf(t, "mmio/prom"));
  std::vector<uint8_t> got;
  uint32_t words[64];
  for (uint32_t addr = 0; addr < 4096; addr += 256) {
    prom->readProm(addr, words);
    appendWords(words, 64, &got);
  }
  EXPECT_EQ(image, got);
  EXPECT_EQ(16u, model->promReads());
  // 4096 bytes in blocks of 256 are the 16 reads counted above. None of them went through the UDP
  // link, so its request count stays at 0.
  EXPECT_EQ(0u, velk::getLinkStats(pathOf(t, "mmio/prom")).requestsSent);
}

}  // namespace
}  // namespace ombrel_test
