// PROM access on an in-process board: the exact transactions of readProm and
// setAddr32BitMode, the word assembly, byte orders, lifetime and errors.
#include <gtest/gtest.h>

#include "core/board_layout.h"
#include "tests/platform/support.h"
#include "velk/n25q_register_map.h"

namespace ombrel_test {
// Checks what a PROM access puts on the bus by running it against an in-process fake board and
// reading the board's records afterwards. The fixture maps a PROM controller and fills its data
// window with a known pattern. A test then builds a device tree for the same address, looks up
// mmio/prom and calls the access object made from that path. Expected words follow from the
// pattern, in which byte i of the window is i ^ 0x5A. The last two tests cover refused arguments
// and bus errors.
inline namespace {

using velk::Transaction;

// The address of this file's in-process boards, from the allocator like every board's.
const std::string BOARD_IP = freshBoardIp();

class EEPromTest : public DirectBoardTest {
 protected:
  EEPromTest() : DirectBoardTest(BOARD_IP) {
    board->map(ombrel::board::PROM_CONTROLLER_OFFSET, 0x200);
    std::vector<uint8_t> window(256);
    // XOR with a constant gives 256 different values, so a byte taken from the wrong place in the
    // window changes the word it lands in.
    for (unsigned i = 0; i < 256; ++i) window[i] = static_cast<uint8_t>(i ^ 0x5A);
    board->putBytes(ombrel::board::PROM_CONTROLLER_OFFSET + 0x100, window);
    // Clearing comes last so that calls() and r[0] in a test refer to its own traffic and not to
    // the setup.
    board->clearRecords();
  }
};

TEST_F(EEPromTest, ReadPromIsOneExecuteOfAddressCommandAndWindow) {
  BoardTree t = buildBoardTree(BOARD_IP);
  EEProm prom = IEEProm::create(pathOf(t, "mmio/prom"));
  uint32_t words[64 + 1];
  // One word more than a block holds, so a write past the 64th word shows up in the final check.
  words[64] = 0xC0FFEE;  // must stay untouched
  prom->readProm(0x01234568, words);

  // One call carrying two transactions: the access must not be split. As an ASSERT it also ends
  // the test before r[0] and r[1] are indexed if the shape is different.
  ASSERT_EQ((std::vector<size_t>{2}), board->calls());
  const std::vector<FakeBoard::Record> r = board->records();
  EXPECT_EQ(Transaction::WRITE, r[0].op);
  EXPECT_EQ(ombrel::board::PROM_CONTROLLER_OFFSET, r[0].address);
  EXPECT_EQ((std::vector<uint8_t>{0x68, 0x45, 0x23, 0x01, velk::n25q::CMD_READ, 0, 0, 0}),
            r[0].data);  // ADDR then CMD, little-endian registers
  EXPECT_EQ(Transaction::READ, r[1].op);
  // The controller sits at 0x2000000 and its data window starts 0x100 above that.
  EXPECT_EQ(0x2000100u, r[1].address);
  EXPECT_EQ(256u, r[1].length);

  for (unsigned i = 0; i < 64; ++i) {
    const uint32_t b0 = (4 * i) ^ 0x5A, b1 = (4 * i + 1) ^ 0x5A, b2 = (4 * i + 2) ^ 0x5A,
                   b3 = (4 * i + 3) ^ 0x5A;
    // The first flash byte becomes the top byte of the word. Word 1 comes from bytes 4 to 7, which
    // hold 5E 5F 5C 5D, and so must read 0x5E5F5C5D.
    ASSERT_EQ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3, words[i]) << i;
  }
  EXPECT_EQ(0xC0FFEEu, words[64]);
}

struct ModeCase {
  const char* name;
  bool enable;
  uint8_t command;
};

// Rows show by name in test listings.
class AddressMode : public EEPromTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AddressMode, IsOneWriteOfTheCommandRegister) {
  BoardTree t = buildBoardTree(BOARD_IP);
  EEProm prom = IEEProm::create(pathOf(t, "mmio/prom"));
  prom->setAddr32BitMode(GetParam().enable);
  const std::vector<FakeBoard::Record> r = board->records();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Transaction::WRITE, r[0].op);
  // The write starts at the command register, 4 above the controller's base, and is 4 bytes long,
  // so the address register keeps its value.
  EXPECT_EQ(0x2000004u, r[0].address);
  EXPECT_EQ((std::vector<uint8_t>{GetParam().command, 0, 0, 0}), r[0].data);
}

INSTANTIATE_TEST_SUITE_P(
    Prom, AddressMode,
    ::testing::Values(ModeCase{"Enter", true, velk::n25q::CMD_ENTER_4BYTE_ADDR},
                      ModeCase{"Exit", false, velk::n25q::CMD_EXIT_4BYTE_ADDR}),
    RowName());

TEST_F(EEPromTest, RegistersFollowABigEndianSpace) {
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x80000000, BE);
  udp->addAtStack(mmio, IProtoStackBuilder::create());
  mmio->addAtAddress(IAxiMicronN25Q::create("prom"), ombrel::board::PROM_CONTROLLER_OFFSET);
  Hub root = udp;
  EEProm prom = IEEProm::create(root->findByName("mmio/prom"));
  uint32_t words[64];
  prom->readProm(0x00A1B2C4, words);
  // Both registers are 4 bytes wide with the most significant byte first, so the command ends up
  // in the last byte. In the little-endian tree it is the first byte of its register.
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xA1, 0xB2, 0xC4, 0, 0, 0, velk::n25q::CMD_READ}),
            board->records().at(0).data);
  // The data window is flash bytes in order whatever the space's byte order.
  EXPECT_EQ(0x5A5B5859u, words[0]);
}

TEST_F(EEPromTest, APromAccessKeepsTheHierarchyAlive) {
  EEProm prom;
  {
    BoardTree t = buildBoardTree(BOARD_IP);
    // The tree variable dies at the end of this block. From then on only what the access object
    // holds can keep the devices and the link alive.
    prom = IEEProm::create(pathOf(t, "mmio/prom"));
  }
  uint32_t words[64];
  prom->readProm(0, words);
  EXPECT_EQ(0x5A5B5859u, words[0]);
}

TEST_F(EEPromTest, WrongEntriesAreRefused) {
  BoardTree t = buildBoardTree(BOARD_IP);
  try {
    IEEProm::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
    ADD_FAILURE() << "accepted a register";
  } catch (const InvalidArgError& e) {
    EXPECT_NE(std::string::npos, e.getInfo().find("/udp/mmio/VELK_TARBALL_ADDR_C")) << e.getInfo();
  }
  EXPECT_THROW(IEEProm::create(Path()), InvalidArgError);

  MMIODev lone = IMMIODev::create("lone", 0x10000);
  lone->addAtAddress(IAxiMicronN25Q::create("prom"), 0);
  // The entry is of the right kind but has no network device above it, so the error is about the
  // configuration and not about the argument.
  EXPECT_THROW(IEEProm::create(lone->findByName("prom")), ConfigurationError);

  EEProm prom = IEEProm::create(pathOf(t, "mmio/prom"));
  EXPECT_THROW(prom->readProm(0, nullptr), InvalidArgError);
}

TEST_F(EEPromTest, UnmappedControllerIsABusError) {
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x80000000, LE);
  udp->addAtStack(mmio, IProtoStackBuilder::create());
  mmio->addAtAddress(IAxiMicronN25Q::create("prom"), 0x3000000);
  Hub root = udp;
  EEProm prom = IEEProm::create(root->findByName("mmio/prom"));
  uint32_t words[64];
  try {
    prom->readProm(0, words);
    ADD_FAILURE() << "no error";
  } catch (const BusError& e) {
    // Nothing is mapped at 0x3000000. The register write goes first and fails, so the message
    // names the write of 8 bytes and not the window read.
    EXPECT_EQ("Bus error from board fake board on write of 8 bytes at 0x03000000", e.getInfo());
  }
  EXPECT_THROW(prom->setAddr32BitMode(true), BusError);
}

}  // namespace
}  // namespace ombrel_test
