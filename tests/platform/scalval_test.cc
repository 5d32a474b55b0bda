// Scalar views on an in-process board: what goes to which wire address, bit fields, byte
// orders, signed values, arrays and index ranges, and the errors.
#include <gtest/gtest.h>

#include "tests/platform/support.h"

namespace ombrel_test {
inline namespace {

using velk::Transaction;

// The address of this file's in-process boards, from the allocator like every board's.
const std::string BOARD_IP = freshBoardIp();

// Shared fixture for this file. Two windows of 0x200 bytes are backed by memory, 0x400 to 0x5FF
// and 0x2000000 to 0x20001FF. An access that leaves them makes the fake board report a bus error,
// so fields added by new tests must fit inside unless the error is wanted.
class ScalValTest : public DirectBoardTest {
 protected:
  ScalValTest() : DirectBoardTest(BOARD_IP) {
    board->map(0x400, 0x200);
    board->map(0x2000000, 0x200);
  }

  // Every transaction a view sends must be word-aligned and whole words long.
  void expectAlignedTransactions() {
    // The log also holds transactions that ended in a bus error, and it goes back to the last
    // clearRecords(), so call this after the traffic to be checked.
    for (const FakeBoard::Record& r : board->records()) {
      EXPECT_EQ(0u, r.address % 4) << std::hex << r.address;
      EXPECT_EQ(0u, r.length % 4) << r.length;
    }
  }
};

TEST_F(ScalValTest, RegisterReadReturnsTheBoardsValueFromWireAddress0x404) {
  board->putLE32(0x404, 0x00ABCDEF);
  BoardTree t = buildBoardTree(BOARD_IP);
  ScalVal_RO reg = IScalVal_RO::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
  EXPECT_EQ(1u, reg->getNelms());
  EXPECT_EQ(32u, reg->getSizeBits());
  EXPECT_FALSE(reg->isSigned());
  EXPECT_EQ("/udp/mmio/VELK_TARBALL_ADDR_C", reg->getPath()->toString());

  uint32_t value = 0;
  EXPECT_EQ(1u, reg->getVal(&value, 1, nullptr));
  EXPECT_EQ(0x00ABCDEFu, value);
  const std::vector<FakeBoard::Record> r = board->records();
  // Stops the test here if the count is wrong, because r[0] below would not exist for an empty
  // log.
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Transaction::READ, r[0].op);
  EXPECT_EQ(0x404u, r[0].address);
  EXPECT_EQ(4u, r[0].length);
}

TEST_F(ScalValTest, WrittenValueReadsBackAndLandsLittleEndian) {
  BoardTree t = buildBoardTree(BOARD_IP);
  ScalVal reg = IScalVal::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
  const uint32_t v = 0x01F2E3D4;
  EXPECT_EQ(1u, reg->setVal(&v, 1));
  // The lowest byte goes to the lowest address: 0x01F2E3D4 puts 0xD4 at 0x404 and 0x01 at 0x407.
  EXPECT_EQ((std::vector<uint8_t>{0xD4, 0xE3, 0xF2, 0x01}), board->getBytes(0x404, 4));
  // A whole-word field is written without reading it first.
  ASSERT_EQ(1u, board->records().size());
  EXPECT_EQ(Transaction::WRITE, board->records()[0].op);

  // The buffer is wider than the 32-bit register on purpose: the upper half has to come back as
  // zero for the comparison with v to hold.
  uint64_t back = 0;
  EXPECT_EQ(1u, reg->getVal(&back, 1));
  EXPECT_EQ(v, back);
}

TEST_F(ScalValTest, AViewKeepsTheHierarchyAlive) {
  board->putLE32(0x404, 77);
  ScalVal_RO reg;
  {
    // The tree and its handles go out of scope before the read, so the view alone has to keep the
    // devices and the connection to the board usable.
    BoardTree t = buildBoardTree(BOARD_IP);
    reg = IScalVal_RO::create(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
  }
  uint32_t v = 0;
  reg->getVal(&v, 1);
  EXPECT_EQ(77u, v);
}

// Bit fields in the register block, which starts as the bytes below.
const std::vector<uint8_t> INITIAL = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                      0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

// One row of the bit field table. The offset is also the wire address, since the space sits at
// address 0 of the board, and lsBit counts up from the lowest bit of the value at that offset.
struct FieldCase {
  const char* name;
  ByteOrder order;  // of the space
  uint32_t offset;
  uint64_t sizeBits;
  int lsBit;
  bool isSigned;
  // Signed fields are given sign-extended to 64 bits, as getVal() delivers them into a uint64_t.
  uint64_t expected;  // value read from INITIAL
  uint64_t written;
  // Pairs of wire address and new byte. Bytes not listed must keep their INITIAL value, so a byte
  // the field covers only partly is listed with its kept bits merged in.
  std::vector<std::pair<uint32_t, uint8_t>> changed;  // bytes after the write
};

// Rows show by name in test listings.
class BitField : public ScalValTest, public ::testing::WithParamInterface<FieldCase> {};

// Builds its own small tree instead of using buildBoardTree(), because byte order, size, bit
// position and sign differ from row to row.
TEST_P(BitField, ReadsWritesAndKeepsNeighbouringBits) {
  const FieldCase& c = GetParam();
  board->putBytes(0x400, INITIAL);
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x10000, c.order);
  udp->addAtStack(mmio, IProtoStackBuilder::create());
  mmio->addAtAddress(IIntField::create("F", c.sizeBits, c.isSigned, c.lsBit), c.offset);
  Hub root = udp;
  ScalVal f = IScalVal::create(root->findByName("mmio/F"));

  uint64_t v = 0;
  ASSERT_EQ(1u, f->getVal(&v, 1));
  EXPECT_EQ(c.expected, v) << std::hex << v;

  EXPECT_EQ(1u, f->setVal(c.written));
  // The expected image is INITIAL with the changed bytes laid over it. Comparing all 16 bytes
  // catches a write that disturbs bits or bytes next to the field.
  std::vector<uint8_t> after = INITIAL;
  for (const auto& ch : c.changed) after[ch.first - 0x400] = ch.second;
  EXPECT_EQ(after, board->getBytes(0x400, 16));

  // What reads back is the written value cut to the field, sign-extended when signed.
  uint64_t expectBack = c.sizeBits == 64 ? c.written : c.written & ((1ULL << c.sizeBits) - 1);
  // For Signed12Negative, 0xFFFFFFFFFFFFFFFE is cut to 0xFFE; bit 11 is set, so bits 12 and up are
  // filled with ones again. Signed8 writes 0x7F, where bit 7 is clear, and stays 0x7F. Fields of
  // 64 bits are left out because shifting a 64-bit value by 64 is undefined.
  if (c.isSigned && c.sizeBits < 64 && (expectBack >> (c.sizeBits - 1)) & 1)
    expectBack |= ~0ULL << c.sizeBits;
  ASSERT_EQ(1u, f->getVal(&v, 1));
  EXPECT_EQ(expectBack, v) << std::hex << v;
  // Covers the first read, the write and the read back. A field such as TopBit at 0x407 must
  // therefore be reached through the whole word at 0x404.
  expectAlignedTransactions();
}

// Worked row, ByteAtBit1: 0x40C and 0x40D hold 0xDD and 0xEE, little-endian 0xEEDD. Shifted right
// by 1 and cut to 8 bits this reads 0x6E. Writing 0xFF sets bits 1 to 8, so 0x40C becomes 0xFF
// with its own bit 0 kept, and 0x40D becomes 0xEF. In Signed12Negative the upper nibble of 0x409
// is foreign: 0xAA turns into 0xAF, not 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Fields, BitField,
    ::testing::Values(
        FieldCase{"Word",
                  LE,
                  0x404,
                  32,
                  0,
                  false,
                  0x88776655,
                  0x01020304,
                  {{0x404, 0x04}, {0x405, 0x03}, {0x406, 0x02}, {0x407, 0x01}}},
        FieldCase{"HighNibble", LE, 0x405, 4, 4, false, 0x6, 0xA, {{0x405, 0xA6}}},
        FieldCase{"TooLargeValueIsCut", LE, 0x405, 4, 4, false, 0x6, 0x1F, {{0x405, 0xF6}}},
        FieldCase{"TopBit", LE, 0x407, 1, 7, false, 1, 0, {{0x407, 0x08}}},
        FieldCase{"Signed12Negative",
                  LE,
                  0x408,
                  12,
                  0,
                  true,
                  0xFFFFFFFFFFFFFA99ULL,
                  0xFFFFFFFFFFFFFFFEULL,
                  {{0x408, 0xFE}, {0x409, 0xAF}}},
        FieldCase{
            "Unsigned12", LE, 0x408, 12, 0, false, 0xA99, 0x123, {{0x408, 0x23}, {0x409, 0xA1}}},
        FieldCase{"Signed8", LE, 0x40E, 8, 0, true, 0xFFFFFFFFFFFFFFF0ULL, 0x7F, {{0x40E, 0x7F}}},
        FieldCase{"ByteAtBit1", LE, 0x40C, 8, 1, false, 0x6E, 0xFF, {{0x40C, 0xFF}, {0x40D, 0xEF}}},
        FieldCase{"WordAcrossTwoWords",
                  LE,
                  0x406,
                  32,
                  0,
                  false,
                  0xAA998877,
                  0xDEADBEEF,
                  {{0x406, 0xEF}, {0x407, 0xBE}, {0x408, 0xAD}, {0x409, 0xDE}}},
        FieldCase{"SixtyFour",
                  LE,
                  0x408,
                  64,
                  0,
                  false,
                  0x0FF0EEDDCCBBAA99ULL,
                  0x0123456789ABCDEFULL,
                  {{0x408, 0xEF},
                   {0x409, 0xCD},
                   {0x40A, 0xAB},
                   {0x40B, 0x89},
                   {0x40C, 0x67},
                   {0x40D, 0x45},
                   {0x40E, 0x23},
                   {0x40F, 0x01}}},
        FieldCase{
            "BigEndian16", BE, 0x404, 16, 0, false, 0x5566, 0x1234, {{0x404, 0x12}, {0x405, 0x34}}},
        FieldCase{"BigEndian24Unaligned",
                  BE,
                  0x405,
                  24,
                  0,
                  false,
                  0x667788,
                  0xABCDEF,
                  {{0x405, 0xAB}, {0x406, 0xCD}, {0x407, 0xEF}}},
        FieldCase{"BigEndianWord",
                  BE,
                  0x400,
                  32,
                  0,
                  false,
                  0x11223344,
                  0xA1B2C3D4,
                  {{0x400, 0xA1}, {0x401, 0xB2}, {0x402, 0xC3}, {0x403, 0xD4}}}),
    RowName());

// Adds two arrays with known contents: HALF, whose 16-bit elements lie side by side from 0x500 to
// 0x50F, and SPREAD, whose four words lie 0x40 apart at 0x400, 0x440, 0x480 and 0x4C0.
class ArrayTest : public ScalValTest {
 protected:
  ArrayTest() {
    NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
    MMIODev mmio = IMMIODev::create("mmio", 0x10000, LE);
    udp->addAtStack(mmio, IProtoStackBuilder::create());
    mmio->addAtAddress(IIntField::create("HALF", 16), 0x500, 8);
    mmio->addAtAddress(IIntField::create("SPREAD"), 0x400, 4, 0x40);
    root = udp;
    // The low byte is the index and the high byte is 0xA0 plus the index, so element 2 reads
    // 0xA202 and a swapped or shifted element shows at once.
    for (uint32_t i = 0; i < 8; ++i)
      board->putBytes(0x500 + 2 * i, {static_cast<uint8_t>(i), static_cast<uint8_t>(0xA0 + i)});
    for (uint32_t i = 0; i < 4; ++i) board->putLE32(0x400 + 0x40 * i, 1000 + i);
    // The tests compare the log with exact counts, so it has to be empty when they start.
    board->clearRecords();
  }
  // The one handle to the tree that outlives the constructor, whose udp and mmio are locals.
  Hub root;
};

TEST_F(ArrayTest, AllElementsComeInOneRequest) {
  ScalVal_RO half = IScalVal_RO::create(root->findByName("mmio/HALF"));
  EXPECT_EQ(8u, half->getNelms());
  uint16_t v[8] = {};
  EXPECT_EQ(8u, half->getVal(v, 8));
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(((0xA0 + i) << 8) | i, v[i]);
  // calls() has one entry per batch given to the board, holding its number of transactions. A
  // single 1 means one batch with one transaction, here 8 elements of 2 bytes.
  ASSERT_EQ((std::vector<size_t>{1}), board->calls());
  EXPECT_EQ(16u, board->records()[0].length);

  board->clearRecords();
  ScalVal_RO spread = IScalVal_RO::create(root->findByName("mmio/SPREAD"));
  uint32_t s[4] = {};
  EXPECT_EQ(4u, spread->getVal(s, 4));
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(1000 + i, s[i]);
  // Elements far apart are separate transactions, still handed over together.
  EXPECT_EQ((std::vector<size_t>{4}), board->calls());
  expectAlignedTransactions();
}

TEST_F(ArrayTest, CountAndRangeSelectElements) {
  ScalVal_RO half = IScalVal_RO::create(root->findByName("mmio/HALF"));
  uint8_t v[8] = {};
  EXPECT_EQ(3u, half->getVal(v, 3));  // fewer than the array holds
  // Element 2 is 0xA202, and a uint8_t buffer keeps the low byte 0x02.
  EXPECT_EQ(2u, v[2]);                // cut to the buffer's type
  // Both ends belong to the range, so 2 to 5 selects four elements. They are packed from the start
  // of the buffer: w[0] is element 2 and w[3] is element 5.
  IndexRange middle(2, 5);
  uint64_t w[8] = {};
  EXPECT_EQ(4u, half->getVal(w, 8, &middle));
  EXPECT_EQ(0xA202u, w[0]);
  EXPECT_EQ(0xA505u, w[3]);
  IndexRange one(7);
  EXPECT_EQ(1u, half->getVal(w, 8, &one));
  EXPECT_EQ(0xA707u, w[0]);
  // w has room for just 8 values, so this call relies on the limit set by the array.
  EXPECT_EQ(8u, half->getVal(w, 20));  // never more than the array holds
  // A count of zero is no error and yields zero elements.
  EXPECT_EQ(0u, half->getVal(w, 0));
}

TEST_F(ArrayTest, RangesOutsideTheArrayAreInvalid) {
  ScalVal_RO half = IScalVal_RO::create(root->findByName("mmio/HALF"));
  uint16_t v[8];
  // Valid indexes are 0 to 7, so 8 is the first one past the end.
  IndexRange past(8), reversed(5, 2), negative(-1, 2);
  EXPECT_THROW(half->getVal(v, 8, &past), InvalidArgError);
  EXPECT_THROW(half->getVal(v, 8, &reversed), InvalidArgError);
  EXPECT_THROW(half->getVal(v, 8, &negative), InvalidArgError);
  // The cast gives the buffer an element type, which a bare nullptr does not have.
  EXPECT_THROW(half->getVal(static_cast<uint16_t*>(nullptr), 8), InvalidArgError);
  // The arguments have to be checked before anything is sent, so a rejected call leaves no trace
  // on the board.
  EXPECT_TRUE(board->records().empty());
}

TEST_F(ArrayTest, WritesArraysRangesAndOneValueToAll) {
  ScalVal half = IScalVal::create(root->findByName("mmio/HALF"));
  IndexRange tail(6, 7);
  const uint32_t two[2] = {0x1111, 0x2222};
  EXPECT_EQ(2u, half->setVal(two, 2, &tail));
  // Starts one element before the range, at element 5 (0x50A), to show that it kept 0x05 and 0xA5
  // while elements 6 and 7 changed.
  EXPECT_EQ((std::vector<uint8_t>{5, 0xA5, 0x11, 0x11, 0x22, 0x22}), board->getBytes(0x50A, 6));
  // Without a count or range, a single value goes to every element, and the result is the number
  // of elements written.
  EXPECT_EQ(8u, half->setVal(0xBEEF));
  for (uint32_t i = 0; i < 8; ++i)
    EXPECT_EQ((std::vector<uint8_t>{0xEF, 0xBE}), board->getBytes(0x500 + 2 * i, 2));

  ScalVal spread = IScalVal::create(root->findByName("mmio/SPREAD"));
  const uint64_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(4u, spread->setVal(four, 4));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(i + 1, board->getLE32(0x400 + 0x40 * i));
  expectAlignedTransactions();
}

// Which entries a view accepts.
struct ViewCase {
  const char* name;
  const char* path;
  // Chooses the view to create: IScalVal when true, IScalVal_RO when false.
  bool writable;
  bool accepted;
};

class ViewRules : public ScalValTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ViewRules, FollowTheFieldsMode) {
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x10000, LE);
  udp->addAtStack(mmio, IProtoStackBuilder::create());
  mmio->addAtAddress(IIntField::create("RO", 32, false, 0, IIntField::RO), 0x400);
  mmio->addAtAddress(IIntField::create("WO", 32, false, 0, IIntField::WO), 0x404);
  mmio->addAtAddress(IIntField::create("RW", 32, false, 0, IIntField::RW), 0x408);
  mmio->addAtAddress(IAxiMicronN25Q::create("prom"), 0x1000);
  Hub root = udp;
  Path p = root->findByName(GetParam().path);
  // The created view is dropped at once; what matters is whether create() throws.
  auto make = [&] {
    if (GetParam().writable)
      IScalVal::create(p);
    else
      IScalVal_RO::create(p);
  };
  if (GetParam().accepted) {
    EXPECT_NO_THROW(make());
    return;
  }
  // Caught by hand rather than with EXPECT_THROW, because the message must also contain the path
  // of the refused entry. An exception of another type leaves the test and fails it.
  try {
    make();
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgError& e) {
    EXPECT_NE(std::string::npos, e.getInfo().find(p->toString())) << e.getInfo();
  }
}

// A writable view can also read, so it needs a read-write field. A write-only field therefore fits
// neither view, and an entry that is no integer field, like the space or the controller, is
// refused as well.
INSTANTIATE_TEST_SUITE_P(Views, ViewRules,
                         ::testing::Values(ViewCase{"ReadOnlyOfReadOnly", "mmio/RO", false, true},
                                           ViewCase{"ReadOnlyOfReadWrite", "mmio/RW", false, true},
                                           ViewCase{"ReadOnlyOfWriteOnly", "mmio/WO", false, false},
                                           ViewCase{"ReadWriteOfReadWrite", "mmio/RW", true, true},
                                           ViewCase{"ReadWriteOfReadOnly", "mmio/RO", true, false},
                                           ViewCase{"ReadWriteOfWriteOnly", "mmio/WO", true, false},
                                           ViewCase{"OfASpace", "mmio", false, false},
                                           ViewCase{"OfThePromController", "mmio/prom", false,
                                                    false}),
                         RowName());

TEST_F(ScalValTest, NoPathIsInvalid) {
  EXPECT_THROW(IScalVal_RO::create(Path()), InvalidArgError);
  EXPECT_THROW(IScalVal::create(Path()), InvalidArgError);
}

TEST_F(ScalValTest, UnmappedAddressIsABusErrorNamingBoardAndAddress) {
  BoardTree t = buildBoardTree(BOARD_IP);
  // 0x800 is inside the memory space but beyond the mapped window, which ends at 0x5FF, so the
  // path resolves and the failure comes from the board.
  t.mmio->addAtAddress(IIntField::create("NOWHERE"), 0x800);
  ScalVal reg = IScalVal::create(pathOf(t, "mmio/NOWHERE"));
  uint32_t v = 0;
  try {
    reg->getVal(&v, 1);
    ADD_FAILURE() << "no error";
  } catch (const VELKError& e) {  // a BusError is a VELKError
    EXPECT_EQ("Bus error from board fake board on read of 4 bytes at 0x00000800", e.getInfo());
  }
  // The same address has to fail for writes too, not just for reads.
  EXPECT_THROW(reg->setVal(1), BusError);
}

}  // namespace
}  // namespace ombrel_test
