// The board model driven through execute(): memory map, controller window, flash addressing,
// fault injection and the access log.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <thread>

#include "tests/emulator/test_support.h"
#include "velk_emu/board.h"

namespace velk_emu {
// Readable log entries in failure messages.
void PrintTo(const LogEntry& e, std::ostream* os) {
  // Indexed by the numeric value of e.kind, so the names must stay in the declaration order of
  // LogEntry's kinds, and a new kind needs a new string here. GoogleTest finds PrintTo through the
  // argument's namespace, which is why it sits in velk_emu. The stream is switched back to decimal
  // after the address so that later numbers in the same message print normally.
  static const char* const kinds[] = {"REGISTER_READ", "REGISTER_WRITE", "PROM_COMMAND",
                                      "PROM_READ"};
  *os << kinds[e.kind] << "@0x" << std::hex << e.address << std::dec;
}
}  // namespace velk_emu

namespace ombrel_test {
inline namespace {

using velk::Transaction;
using velk_emu::BoardModel;
using velk_emu::LogEntry;

const uint32_t CTRL = velk_emu::PROM_CONTROLLER_BASE;
// ADDR and CMD are adjacent words, so one 8-byte write starting at ADDR sets the address and
// issues the command together. The expected log further down shows Op::command() as a single
// register write at ADDR.
const uint32_t ADDR = CTRL + 0x000;
const uint32_t CMD = CTRL + 0x004;
// Reads 0 in three-byte address mode and 2 in four-byte mode. It directly follows CMD, so a
// 12-byte write starting at ADDR runs into it.
const uint32_t STATUS = CTRL + 0x008;
// Window of 256 bytes holding the block fetched by the last successful READ; the controller ends
// right after it, at CTRL + 0x200.
const uint32_t DATA = CTRL + 0x100;
const uint32_t READ = 0x03;
const uint32_t ENTER_4BYTE = 0xB7;
const uint32_t EXIT_4BYTE = 0xE9;

const Transaction::Status OK = Transaction::OK;
const Transaction::Status BUS = Transaction::BUS_ERROR;
// BAD is for a transaction that is malformed in itself, with an unaligned address or a length that
// is not a multiple of four. BUS is for a well-formed one that the board refuses. Either one ends
// the batch, and the transactions behind it report NE.
const Transaction::Status BAD = Transaction::BAD_REQUEST;
const Transaction::Status NE = Transaction::NOT_EXECUTED;

// A flash whose every byte depends on its whole address, so a read from the wrong place shows.
std::vector<uint8_t> patterned(uint32_t size) {
  // The multiplication wraps at 32 bits and the top byte is kept, because the top byte is
  // influenced by high and low address bits alike; the lowest byte would depend only on the low 8
  // bits of i. For i = 1 the product is 0x9E3779B1, giving 0x9E; for i = 2 it wraps to 0x3C6EF362,
  // giving 0x3C.
  std::vector<uint8_t> flash(size);
  for (uint32_t i = 0; i < size; ++i) flash[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  return flash;
}

// The content a read's buffer is expected to keep when its transaction fails or is not executed.
// The value has to match the fill that Op::read() starts with.
std::vector<uint8_t> untouched(uint32_t length) { return std::vector<uint8_t>(length, 0xA5); }

// ---------------------------------------------------------------------------------------------
// Memory map: one batch of transactions, the statuses, the bytes of the reads and the register
// values afterwards.

struct MapCase {
  const char* name;
  std::vector<Op> ops;
  // One status per entry of ops, in the same order; the whole vectors are compared, so a missing
  // status fails the case.
  std::vector<Transaction::Status> statuses;
  std::vector<std::vector<uint8_t>> reads = {};  // per op; empty: not checked
  // Pairs of register address and expected value, checked through registerValue() and not through
  // another transaction, so they can also be checked after a batch that stopped early.
  std::vector<std::pair<uint32_t, uint32_t>> registersAfter = {};
};
class MemoryMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(MemoryMap, ServesTheBatch) {
  // A copy, because run() stores the bytes it reads in the ops, while GetParam() returns a const
  // reference.
  MapCase c = GetParam();
  // Each case gets its own model, so registers start from known values: 0x1234 in the tarball
  // register at 0x404, and zero at 0x40C, which the StopsAtTheFirstFailure case relies on.
  BoardModel model(patterned(4096), 0x1234);
  EXPECT_EQ(run(model, c.ops), c.statuses);
  // A case may list fewer reads than ops, or none; the ops without an entry are covered by their
  // status alone.
  for (size_t i = 0; i < c.reads.size() && i < c.ops.size(); ++i) {
    if (!c.reads[i].empty()) {
      EXPECT_EQ(c.ops[i].bytes, c.reads[i]) << "op " << i;
    }
  }
  for (const auto& r : c.registersAfter)
    EXPECT_EQ(model.registerValue(r.first), r.second) << std::hex << r.first;
}

// Bytes 1 to 16 in order, so that swapped bytes or words are noticed: the first word must read as
// 0x04030201 and the last as 0x100F0E0D.
std::vector<uint8_t> sixteenBytes() {
  std::vector<uint8_t> b;
  for (uint8_t i = 1; i <= 16; ++i) b.push_back(i);
  return b;
}

// The refusals sit right at the edges. The registers occupy 0x400 to 0x40F, so 0x3FC is one word
// too low, and 8 bytes at 0x40C would run to 0x413. Likewise 8 bytes at CTRL + 0x1FC pass the
// controller's end at CTRL + 0x200. StopsAtTheFirstFailure shows that a batch is not rolled back:
// 0x400 keeps the 7 written before the failure, while 0x40C stays 0 because its write was never
// reached.
INSTANTIATE_TEST_SUITE_P(
    Board, MemoryMap,
    ::testing::Values(
        MapCase{"TarballRegisterHoldsItsInitialValue", {Op::read(0x404, 4)}, {OK}, {le32(0x1234)}},
        MapCase{"RegisterWriteThenReadBack",
                {Op::writeWord(0x408, 0xDEADBEEF), Op::read(0x408, 4)},
                {OK, OK},
                {{}, le32(0xDEADBEEF)},
                {{0x408, 0xDEADBEEF}}},
        MapCase{"WholeRegisterBlockIsLittleEndian",
                {Op::write(0x400, sixteenBytes()), Op::read(0x400, 16)},
                {OK, OK},
                {{}, sixteenBytes()},
                {{0x400, 0x04030201}, {0x40C, 0x100F0E0D}}},
        MapCase{"BelowTheRegisters", {Op::read(0x3FC, 4)}, {BUS}},
        MapCase{"StraddlingTheRegisterEnd", {Op::read(0x40C, 8)}, {BUS}},
        MapCase{"AddressZero", {Op::read(0, 4)}, {BUS}},
        MapCase{"BetweenRegistersAndController", {Op::writeWord(0x100000, 1)}, {BUS}},
        MapCase{"StopsAtTheFirstFailure",
                {Op::writeWord(0x400, 7), Op::read(0x1000, 4), Op::read(0x404, 4),
                 Op::writeWord(0x40C, 9)},
                {OK, BUS, NE, NE},
                {{}, untouched(4), untouched(4)},
                {{0x400, 7}, {0x40C, 0}}},
        MapCase{"LengthNotAMultipleOfFour",
                {Op::read(0x400, 6), Op::read(0x404, 4)},
                {BAD, NE},
                {untouched(6), untouched(4)}},
        MapCase{"UnalignedAddress", {Op::read(0x402, 4)}, {BAD}},
        MapCase{"AddrRegisterReadsBack",
                {Op::writeWord(ADDR, 0xABCDEF01), Op::read(ADDR, 4)},
                {OK, OK},
                {{}, le32(0xABCDEF01)}},
        MapCase{"StatusShowsFourByteMode",
                {Op::read(STATUS, 4), Op::writeWord(CMD, ENTER_4BYTE), Op::read(STATUS, 4),
                 Op::writeWord(CMD, EXIT_4BYTE), Op::read(STATUS, 4)},
                {OK, OK, OK, OK, OK},
                {le32(0), {}, le32(2), {}, le32(0)}},
        MapCase{"StatusIsReadOnly", {Op::writeWord(STATUS, 2)}, {BUS}},
        MapCase{"DataWindowIsReadOnly", {Op::writeWord(DATA + 8, 0)}, {BUS}},
        MapCase{"ReservedPartReadsZero",
                {Op::read(CTRL + 0x0C, 16), Op::read(CTRL + 0xF0, 16)},
                {OK, OK},
                {std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0)}},
        MapCase{"ReservedPartRefusesWrites", {Op::writeWord(CTRL + 0x40, 1)}, {BUS}},
        MapCase{"PastTheControllerWindow", {Op::read(CTRL + 0x1FC, 8)}, {BUS}},
        MapCase{"UnknownCommand", {Op::writeWord(CMD, 0x9F), Op::read(0x404, 4)}, {BUS, NE}},
        MapCase{"WriteCoveringStatusIsRefusedWhole",
                {Op::writeWord(ADDR, 5), Op::write(ADDR, std::vector<uint8_t>(12, 0)),
                 Op::read(ADDR, 4)},
                {OK, BUS, NE}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

// Follows up the WriteCoveringStatusIsRefusedWhole case. There the read of ADDR shares a batch
// with the refused write and is never executed; here a second batch looks at what is left.
TEST(BoardModelState, RefusedControllerWriteChangesNothing) {
  BoardModel model(patterned(4096));
  std::vector<Op> aim = {Op::writeWord(ADDR, 0x40)};
  ASSERT_EQ(run(model, aim), std::vector<Transaction::Status>{OK});
  // Three words for ADDR, CMD and STATUS: 0x80, READ and 0. The first two would be accepted alone;
  // the third falls on the read-only STATUS.
  std::vector<uint8_t> addrCmdStatus = le32(0x80);
  for (uint32_t w : {READ, 0u}) {
    std::vector<uint8_t> b = le32(w);
    addrCmdStatus.insert(addrCmdStatus.end(), b.begin(), b.end());
  }
  std::vector<Op> refused = {Op::write(ADDR, addrCmdStatus)};
  EXPECT_EQ(run(model, refused), std::vector<Transaction::Status>{BUS});
  std::vector<Op> check = {Op::read(ADDR, 4)};
  run(model, check);
  // ADDR still holds 0x40 and not 0x80, and no PROM read was counted, so the write must be checked
  // over its full length before its first word takes effect.
  EXPECT_EQ(check[0].bytes, le32(0x40));
  EXPECT_EQ(model.promReads(), 0u);
}

TEST(BoardModelState, AccessorsAndConstruction) {
  BoardModel model(patterned(1000), 0x42, "board A");
  EXPECT_EQ(model.capacity(), 1000u);
  EXPECT_EQ(model.describe(), "board A");
  EXPECT_EQ(model.registerValue(velk_emu::TARBALL_ADDR_REGISTER), 0x42u);
  EXPECT_EQ(model.flash(), patterned(1000));
  // Registers set from outside must be visible to a bus read, so both paths have to share the same
  // storage.
  model.setRegisterValue(0x40C, 0x99);
  std::vector<Op> ops = {Op::read(0x40C, 4)};
  run(model, ops);
  EXPECT_EQ(ops[0].bytes, le32(0x99));
  // The accessors throw where the bus would report a status: 0x410 is just past the last register,
  // 0x402 is unaligned and 0x3FC is just below the first. An empty flash is refused at
  // construction, since addresses are taken modulo the capacity.
  EXPECT_THROW(model.registerValue(0x410), std::out_of_range);
  EXPECT_THROW(model.registerValue(0x402), std::out_of_range);
  EXPECT_THROW(model.setRegisterValue(0x3FC, 1), std::out_of_range);
  EXPECT_THROW(BoardModel(std::vector<uint8_t>()), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Flash reads through the controller: where a READ command at a given ADDR fetches from.

struct FlashCase {
  const char* name;
  uint32_t capacity;
  bool fourByte;
  uint32_t address;  // written to ADDR
  uint32_t from;     // flash offset the 256 bytes start at (then wrapping at the capacity)
};
class FlashRead : public ::testing::TestWithParam<FlashCase> {};

TEST_P(FlashRead, FetchesTheBlockFromTheEffectiveAddress) {
  const FlashCase c = GetParam();
  const std::vector<uint8_t> flash = patterned(c.capacity);
  BoardModel model(flash);
  // A new model starts in three-byte mode, so only the four-byte cases need a command first. The
  // mode has to carry over from this batch to the next.
  if (c.fourByte) {
    std::vector<Op> enter = {Op::writeWord(CMD, ENTER_4BYTE)};
    ASSERT_EQ(run(model, enter), std::vector<Transaction::Status>{OK});
  }
  std::vector<Op> ops = {Op::command(ADDR, c.address, READ), Op::read(DATA, 256)};
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // separate macro arguments.
  ASSERT_EQ(run(model, ops), (std::vector<Transaction::Status>{OK, OK}));
  std::vector<uint8_t> expected;
  // k is 64 bits wide so that the sum cannot wrap at 32 bits before the modulo. With a capacity of
  // 100 and a start at 50, the 256 bytes are 50 to 99, then 0 to 99 twice, then 0 to 5.
  for (uint64_t k = 0; k < 256; ++k) expected.push_back(flash[(c.from + k) % c.capacity]);
  EXPECT_EQ(ops[1].bytes, expected);
  EXPECT_EQ(model.fourByteMode(), c.fourByte);
  const std::vector<LogEntry> log = model.log();
  // Guards the size() - 2 below against unsigned wraparound. The last entry is the register read
  // of DATA, so the PROM read triggered by the command is the one before it.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].kind, LogEntry::PROM_READ);
  EXPECT_EQ(log[log.size() - 2].address, c.address) << "the log keeps the address as given";
}

// The tables use 17 * MIB to have flash beyond the 16 MiB that a 24-bit address can reach.
const uint32_t MIB = 1u << 20;

// The address is first cut to 24 bits in three-byte mode, then taken modulo the capacity. For
// example, 0x01234567 becomes 0x234567, and on a 1 MiB flash 0x34567. In four-byte mode the cut is
// skipped: 17 MiB is 0x01100000, so 0x01100100 wraps to 0x100. Starting at 999900 in a flash of
// 1000000 bytes gives the last 100 bytes, followed by the first 156.
INSTANTIATE_TEST_SUITE_P(
    Board, FlashRead,
    ::testing::Values(FlashCase{"ThreeByteBelow16MiB", 17 * MIB, false, 0x00ABCD00, 0x00ABCD00},
                      FlashCase{"ThreeByteAbove16MiBSeesTheLow24Bits", 17 * MIB, false, 0x01001000,
                                0x001000},
                      FlashCase{"FourByteAbove16MiB", 17 * MIB, true, 0x01001000, 0x01001000},
                      FlashCase{"FourBytePastTheCapacityWraps", 17 * MIB, true, 0x01100100, 0x100},
                      FlashCase{"FourByteTopAddressModuloCapacity", 17 * MIB, true, 0xFFFFFF00,
                                0xFFFFFF00u % (17 * MIB)},
                      FlashCase{"ReadAcrossTheEndContinuesAtZero", 17 * MIB, true, 17 * MIB - 0x80,
                                17 * MIB - 0x80},
                      FlashCase{"ThreeByteThenModuloASmallFlash", MIB, false, 0x01234567, 0x34567},
                      FlashCase{"UnalignedFlashAddress", 4096, false, 0x123, 0x123},
                      FlashCase{"CapacityNotAPowerOfTwo", 1000000, false, 999900, 999900},
                      FlashCase{"FlashSmallerThanABlock", 100, false, 50, 50}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return std::string(info.param.name); });

// Only the capacity is given to the builder, so nothing is placed in the flash and the block must
// read as 0xFF throughout.
TEST(BoardModelFlash, ErasedFlashReadsAllOnes) {
  auto model = velk_emu::BoardBuilder().capacity(8192).build();
  std::vector<Op> ops = {Op::command(ADDR, 0x1000, READ), Op::read(DATA, 256)};
  ASSERT_EQ(run(*model, ops), (std::vector<Transaction::Status>{OK, OK}));
  EXPECT_EQ(ops[1].bytes, std::vector<uint8_t>(256, 0xFF));
}

TEST(BoardModelFlash, SeparateAddrAndCmdWritesAndPartialWindowReads) {
  const std::vector<uint8_t> flash = patterned(4096);
  BoardModel model(flash);
  // ADDR has to keep its value until the separate CMD write uses it. The window can then be read
  // in parts: offset 0x80 of the block at 0x300 is flash 0x380. The last read crosses from the
  // reserved word at 0xFC into the first DATA word, and so returns four zeros followed by flash
  // 0x300 to 0x303.
  std::vector<Op> ops = {Op::writeWord(ADDR, 0x300), Op::writeWord(CMD, READ),
                         Op::read(DATA + 0x80, 0x80), Op::read(CTRL + 0xFC, 8)};
  ASSERT_EQ(run(model, ops), (std::vector<Transaction::Status>{OK, OK, OK, OK}));
  EXPECT_EQ(ops[2].bytes, std::vector<uint8_t>(flash.begin() + 0x380, flash.begin() + 0x400));
  std::vector<uint8_t> reservedThenData(8, 0);
  std::copy(flash.begin() + 0x300, flash.begin() + 0x304, reservedThenData.begin() + 4);
  EXPECT_EQ(ops[3].bytes, reservedThenData);
}

TEST(BoardModelFlash, FailPromReadNumberFailsExactlyThatRead) {
  const std::vector<uint8_t> flash = patterned(4096);
  BoardModel model(flash);
  // PROM reads are numbered from 1, so the second READ command is the one to fail.
  model.setFaults(velk_emu::Faults::busErrorAt(2));
  // Runs one aim-and-read batch and hands back the window bytes along with the statuses. After a
  // failed command the bytes are not fetched data, so callers check them only when both statuses
  // are OK.
  auto readAt = [&](uint32_t address, std::vector<uint8_t>* data) {
    std::vector<Op> ops = {Op::command(ADDR, address, READ), Op::read(DATA, 256)};
    auto statuses = run(model, ops);
    *data = ops[1].bytes;
    return statuses;
  };
  std::vector<uint8_t> data;
  EXPECT_EQ(readAt(0x000, &data), (std::vector<Transaction::Status>{OK, OK}));
  EXPECT_EQ(data, std::vector<uint8_t>(flash.begin(), flash.begin() + 256));
  EXPECT_EQ(readAt(0x100, &data), (std::vector<Transaction::Status>{BUS, NE}));
  // The failed command fetched nothing: the window still holds the first block.
  std::vector<Op> window = {Op::read(DATA, 256)};
  run(model, window);
  EXPECT_EQ(window[0].bytes, std::vector<uint8_t>(flash.begin(), flash.begin() + 256));
  EXPECT_EQ(readAt(0x200, &data), (std::vector<Transaction::Status>{OK, OK}));
  EXPECT_EQ(data, std::vector<uint8_t>(flash.begin() + 0x200, flash.begin() + 0x300));
  // The failed read counts as well, which is what keeps the numbering used by busErrorAt() in step
  // with the READ commands issued.
  EXPECT_EQ(model.promReads(), 3u);

  // Numbering starts at 1, so 0 matches no read and the fault is off.
  model.setFaults(velk_emu::Faults::busErrorAt(0));
  EXPECT_EQ(readAt(0x100, &data), (std::vector<Transaction::Status>{OK, OK}));
}

// ---------------------------------------------------------------------------------------------
// The access log.

TEST(BoardModelLog, RecordsEveryServedAccessInOrder) {
  BoardModel model(patterned(4096), 0x200);
  std::vector<Op> ops = {Op::read(0x404, 4), Op::writeWord(CMD, ENTER_4BYTE),
                         Op::command(ADDR, 0x200, READ), Op::read(DATA, 256),
                         Op::writeWord(0x400, 1)};
  run(model, ops);
  // This read hits no mapped address, so it must leave no entry; the expected log ends with the
  // write to 0x400.
  std::vector<Op> refused = {Op::read(0x3000, 4)};
  run(model, refused);

  // The meaning of the address field depends on the kind: a bus address for register accesses, the
  // command code for PROM_COMMAND and the flash address for PROM_READ. A transaction gives one
  // register entry at its start address however long it is, so the 256-byte window read appears
  // once.
  const std::vector<LogEntry> expected = {
      {LogEntry::REGISTER_READ, 0x404},      {LogEntry::REGISTER_WRITE, CMD},
      {LogEntry::PROM_COMMAND, ENTER_4BYTE}, {LogEntry::REGISTER_WRITE, ADDR},
      {LogEntry::PROM_COMMAND, READ},        {LogEntry::PROM_READ, 0x200},
      {LogEntry::REGISTER_READ, DATA},       {LogEntry::REGISTER_WRITE, 0x400}};
  EXPECT_EQ(model.log(), expected);
  EXPECT_EQ(model.logDropped(), 0u);
  model.clearLog();
  EXPECT_TRUE(model.log().empty());
}

TEST(BoardModelLog, UnknownAndFailedCommandsAreLogged) {
  BoardModel model(patterned(4096));
  // Makes the first PROM read fail. The unknown command before it fetches nothing, so it does not
  // appear as a PROM read.
  model.setFaults(velk_emu::Faults::busErrorAt(1));
  std::vector<Op> unknown = {Op::writeWord(CMD, 0x9F)};
  run(model, unknown);
  std::vector<Op> failed = {Op::command(ADDR, 0x10, READ)};
  run(model, failed);
  // Unlike an access to an unmapped address, these writes do reach the controller, so they are
  // recorded even though the command is refused or its fetch fails.
  const std::vector<LogEntry> expected = {{LogEntry::REGISTER_WRITE, CMD},
                                          {LogEntry::PROM_COMMAND, 0x9F},
                                          {LogEntry::REGISTER_WRITE, ADDR},
                                          {LogEntry::PROM_COMMAND, READ},
                                          {LogEntry::PROM_READ, 0x10}};
  EXPECT_EQ(model.log(), expected);
}

TEST(BoardModelLog, KeepsTheFirstEntriesAndCountsTheRest) {
  BoardModel model(patterned(256));
  std::vector<Transaction> batch(32);
  uint8_t data[32][4];
  // One batch more than fits, so the log overflows by 1 to 32 entries whatever LOG_CAPACITY is.
  const size_t batches = BoardModel::LOG_CAPACITY / 32 + 1;
  for (size_t b = 0; b < batches; ++b) {
    // A whole batch reads the same register, and the register changes from batch to batch in the
    // cycle 0x400, 0x404, 0x408, 0x40C. The address of a log entry therefore tells which batch it
    // came from.
    for (size_t i = 0; i < batch.size(); ++i)
      batch[i] = Transaction{Transaction::READ, static_cast<uint32_t>(0x400 + 4 * (b % 4)), 4,
                             data[i], Transaction::OK};
    model.execute(batch.data(), batch.size());
  }
  const std::vector<LogEntry> log = model.log();
  ASSERT_EQ(log.size(), BoardModel::LOG_CAPACITY);
  EXPECT_EQ(model.logDropped(), batches * 32 - BoardModel::LOG_CAPACITY);
  EXPECT_EQ(log.front(), (LogEntry{LogEntry::REGISTER_READ, 0x400}));
  // Entry number LOG_CAPACITY - 1 belongs to batch (LOG_CAPACITY - 1) / 32. With a capacity of 64,
  // for instance, three batches make 96 entries, 32 are dropped, and the last one kept is entry 63
  // from batch 1, at 0x404. A log that kept the newest entries instead would end with batch 2, at
  // 0x408.
  EXPECT_EQ(log.back().address, 0x400 + 4 * (((BoardModel::LOG_CAPACITY - 1) / 32) % 4));
  model.clearLog();
  EXPECT_EQ(model.logDropped(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A batch runs under the model's lock: threads that each aim and read the PROM in one batch
// never see each other's ADDR.

TEST(BoardModelThreads, BatchesFromSeveralThreadsDoNotInterleave) {
  // Holds 256 blocks of 256 bytes, fewer than the 2000 reads, so the threads go over the flash
  // several times.
  const std::vector<uint8_t> flash = patterned(64 * 1024);
  auto model = boost::make_shared<BoardModel>(flash);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 500; ++i) {
        // Multiples of 256, so a block never runs past the end of the flash and the comparison
        // below stays in range. Thread 1 starts at block 500, which wraps to block 244, address
        // 0xF400.
        const uint32_t address = ((t * 500 + i) * 256) % (64 * 1024);
        std::vector<Op> ops = {Op::command(ADDR, address, READ), Op::read(DATA, 256)};
        run(*model, ops);
        // Threads only count mismatches; the assertion is made once, on the main thread after the
        // joins.
        if (!std::equal(ops[1].bytes.begin(), ops[1].bytes.end(), flash.begin() + address))
          ++mismatches;
        // Calls log() while other threads are inside execute(), so copying the log has to be
        // synchronized with the batches too.
        if (i % 50 == 0) (void)model->log().size();  // a reader alongside
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(model->promReads(), 2000u);
}

}  // namespace
}  // namespace ombrel_test
