// The TBQ v2 frame codec: what goes on the wire, round trips, and every frame either side
// must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/common/test_common.h"
#include "velk/tbq_frame.h"

namespace ombrel_test {
// Checks the TBQ codec purely in memory, with no socket involved: each test builds transactions in
// a Batch, encodes them into a byte vector, and either compares the bytes or decodes them again.
// The round-trip test plays both host and board, passing one batch through request and reply. The
// two refusal suites start from a frame the encoder produced, damage it through a per-row function
// and compare the decoder's result code. Those damaging functions write to fixed byte offsets, so
// a change to the frame layout or to the batches they start from means recalculating the offsets.
inline namespace {

using velk::Transaction;
namespace tbq = velk::tbq;

// Transactions together with the buffers they point into.
struct Batch {
  std::vector<Transaction> t;
  // Parallel to t: data[i] owns the bytes that t[i].data points at. Copying a Batch copies the raw
  // pointers too, so the copy's t still refers to the source's buffers until it is repointed.
  std::vector<std::vector<uint8_t>> data;

  // Appends a transaction and its buffer, and returns the batch so that calls chain. The buffer
  // holds a pattern modulo 256: seed 0x10 gives 0x10, 0x17, 0x1E and so on. Reads get the pattern
  // as well, which makes a buffer that was never filled by a reply recognizable.
  Batch& add(Transaction::Op op, uint32_t address, uint32_t length, uint8_t seed = 0) {
    data.emplace_back(length);
    for (uint32_t i = 0; i < length; ++i) data.back()[i] = static_cast<uint8_t>(seed + i * 7);
    t.push_back(Transaction{op, address, length, nullptr, Transaction::OK});
    // Sets every pointer again, not just the new one, so that t[i].data matches data[i] however
    // the outer vector grew.
    for (size_t i = 0; i < t.size(); ++i) t[i].data = data[i].data();
    return *this;
  }
};

// Encodes into a buffer of exactly requestSize() bytes and expects the encoder to report the same
// count, so each caller also checks that the two functions agree.
std::vector<uint8_t> request(uint32_t id, const Batch& b) {
  std::vector<uint8_t> out(tbq::requestSize(b.t.data(), b.t.size()));
  EXPECT_EQ(out.size(), tbq::encodeRequest(id, b.t.data(), b.t.size(), out.data()));
  return out;
}

// The statuses in the batch must be set before this call, because they decide which reads
// contribute data to the frame and its size.
std::vector<uint8_t> reply(uint32_t id, const Batch& b) {
  std::vector<uint8_t> out(tbq::replySize(b.t.data(), b.t.size()));
  EXPECT_EQ(out.size(), tbq::encodeReply(id, b.t.data(), b.t.size(), out.data()));
  return out;
}

TEST(TbqFrame, RequestLayoutIsBigEndianHeaderThenTransactions) {
  Batch b;
  b.add(Transaction::WRITE, 0x02000000, 8, 0x10).add(Transaction::READ, 0x02000100, 256);
  const std::vector<uint8_t> f = request(0x01020304, b);
  // Frame header 8, write header 8 with 8 bytes of payload, read header 8: 32 bytes. The 256 bytes
  // to be read take no room in the request.
  ASSERT_EQ(8u + 8 + 8 + 8, f.size());
  const std::vector<uint8_t> head(f.begin(), f.begin() + 16);
  EXPECT_EQ((std::vector<uint8_t>{2, 0x00, 0, 2, 1, 2, 3, 4,    // version, kind, count, id
                                  2, 0, 0, 8, 0x02, 0, 0, 0}),  // write, ok, length, address
            head);
  EXPECT_EQ(0x10, f[16]);  // the write's payload follows its header
  // Op 1 is the read, status 0, then length 0x0100 = 256 and address 0x02000100, high byte first.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 0, 0x02, 0, 0x01, 0x00}),
            std::vector<uint8_t>(f.begin() + 24, f.end()));
}

TEST(TbqFrame, ReplyCarriesStatusesAndReadDataOnlyForOkReads) {
  Batch b;
  b.add(Transaction::READ, 0x400, 4, 1)
      .add(Transaction::WRITE, 0x404, 4)
      .add(Transaction::READ, 0x800, 4);
  b.t[2].status = Transaction::BUS_ERROR;
  const std::vector<uint8_t> f = reply(7, b);
  // Only the first read adds its 4 bytes; the write and the failed read are bare 8-byte headers,
  // 36 bytes in total.
  ASSERT_EQ(8u + (8 + 4) + 8 + 8, f.size());
  EXPECT_EQ(0x80, f[1]);
  // The third transaction header starts at 8 + 12 + 8 = 28, and its status is the second byte, 29.
  EXPECT_EQ(Transaction::BUS_ERROR, f[8 + 12 + 8 + 1]);
}

// Round trips: a request decodes to the same transactions on the board side, and the board's
// reply fills the host's buffers and statuses.
struct RoundTripCase {
  const char* name;
  std::function<void(Batch&)> build;
};

// Rows show by name in test listings.
class TbqRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Reads are answered with ~k at index k, while the host's read buffers start as 7k (seed 0 in
// every row). The two would be equal only if 8k were 255 modulo 256, which is impossible as 8k is
// even, so each matching byte must have come from the reply.
TEST_P(TbqRoundTrip, RequestAndReplyDecodeToWhatWasEncoded) {
  Batch host;
  GetParam().build(host);
  const std::vector<uint8_t> req = request(0xCAFE0001, host);

  tbq::FrameHeader header;
  std::vector<Transaction> board;
  std::vector<uint8_t> payload;
  ASSERT_EQ(tbq::DECODED, tbq::decodeRequest(req.data(), req.size(), &header, &board, &payload));
  EXPECT_EQ(0xCAFE0001u, header.id);
  ASSERT_EQ(host.t.size(), board.size());
  for (size_t i = 0; i < board.size(); ++i) {
    EXPECT_EQ(host.t[i].op, board[i].op);
    EXPECT_EQ(host.t[i].address, board[i].address);
    EXPECT_EQ(host.t[i].length, board[i].length);
    if (board[i].op == Transaction::WRITE) {
      EXPECT_EQ(0, std::memcmp(host.t[i].data, board[i].data, board[i].length));
    } else {
      // The board's answer for this read.
      for (uint32_t k = 0; k < board[i].length; ++k) board[i].data[k] = static_cast<uint8_t>(~k);
    }
    // Must precede sizing and encoding the reply, since read data is only carried for reads with
    // status OK.
    board[i].status = Transaction::OK;
  }
  std::vector<uint8_t> rep(tbq::replySize(board.data(), board.size()));
  tbq::encodeReply(header.id, board.data(), board.size(), rep.data());
  ASSERT_LE(rep.size(), tbq::MAX_FRAME);

  // The batch was built with status OK; clearing it makes the later check prove that decodeReply()
  // set it.
  for (Transaction& t : host.t) t.status = Transaction::NOT_EXECUTED;
  ASSERT_EQ(tbq::DECODED,
            tbq::decodeReply(rep.data(), rep.size(), 0xCAFE0001, host.t.data(), host.t.size()));
  for (const Transaction& t : host.t) {
    EXPECT_EQ(Transaction::OK, t.status);
    // A reply carries no data for writes, so their status is all there is to check.
    if (t.op != Transaction::READ) continue;
    for (uint32_t k = 0; k < t.length; ++k) ASSERT_EQ(static_cast<uint8_t>(~k), t.data[k]);
  }
}

// LargestRead ends exactly at the top of the address space, 0xFFFFFC00 + 1024 = 0x100000000, which
// must still be accepted.
INSTANTIATE_TEST_SUITE_P(
    Frames, TbqRoundTrip,
    ::testing::Values(
        RoundTripCase{"OneRegisterRead", [](Batch& b) { b.add(Transaction::READ, 0x404, 4); }},
        RoundTripCase{"OneRegisterWrite", [](Batch& b) { b.add(Transaction::WRITE, 0x408, 4, 9); }},
        RoundTripCase{
            "PromBlock",
            [](Batch& b) {
              b.add(Transaction::WRITE, 0x2000000, 8, 3).add(Transaction::READ, 0x2000100, 256);
            }},
        RoundTripCase{"LargestRead", [](Batch& b) { b.add(Transaction::READ, 0xFFFFFC00, 1024); }},
        RoundTripCase{"LargestWrite", [](Batch& b) { b.add(Transaction::WRITE, 0, 1024, 5); }},
        RoundTripCase{"MostTransactions",
                      [](Batch& b) {
                        for (uint32_t i = 0; i < tbq::MAX_TRANSACTIONS; ++i)
                          b.add(i % 2 ? Transaction::READ : Transaction::WRITE, 0x1000 + 4 * i, 4);
                      }}),
    RowName());

// Replies the host must refuse, leaving its transactions untouched.
struct BadReplyCase {
  const char* name;
  // Damages a valid 280-byte reply: frame header at 0, write header at 8, read header at 16, read
  // data from 24.
  std::function<void(std::vector<uint8_t>&)> mangle;
  tbq::DecodeResult expected;
};

class TbqBadReply : public ::testing::TestWithParam<BadReplyCase> {};

TEST_P(TbqBadReply, IsRefusedAndLeavesTheTransactionsAlone) {
  Batch sent;
  sent.add(Transaction::WRITE, 0x2000000, 8).add(Transaction::READ, 0x2000100, 256);
  Batch answer = sent;  // what the board sends back
  // The copied pointers still lead to sent's buffers; without this step the reply would be encoded
  // from those and not from the 0xAB fill below.
  for (size_t i = 0; i < answer.t.size(); ++i) answer.t[i].data = answer.data[i].data();
  std::fill(answer.data[1].begin(), answer.data[1].end(), 0xAB);
  std::vector<uint8_t> f = reply(42, answer);
  GetParam().mangle(f);

  // The read's buffer is the one a reply could overwrite. Comparing it afterwards catches a
  // decoder that copies data before it has validated the whole frame.
  std::vector<uint8_t> before = sent.data[1];
  for (Transaction& t : sent.t) t.status = Transaction::NOT_EXECUTED;
  EXPECT_EQ(GetParam().expected,
            tbq::decodeReply(f.data(), f.size(), 42, sent.t.data(), sent.t.size()));
  EXPECT_EQ(before, sent.data[1]);
  for (const Transaction& t : sent.t) EXPECT_EQ(Transaction::NOT_EXECUTED, t.status);
}

// Byte offsets follow the layout above: 3 is the low byte of the count, 7 of the id, 11 of the
// first length and 15 of the first address. LengthDiffers thus turns 8 into 12, and AddressDiffers
// turns 0x02000000 into 0x02000004; both values are well formed and wrong only because they do not
// match what was sent.
INSTANTIATE_TEST_SUITE_P(
    Frames, TbqBadReply,
    ::testing::Values(
        BadReplyCase{"ShorterThanHeader", [](std::vector<uint8_t>& f) { f.resize(5); },
                     tbq::TRUNCATED},
        BadReplyCase{"CutInTransactionHeader", [](std::vector<uint8_t>& f) { f.resize(12); },
                     tbq::TRUNCATED},
        BadReplyCase{"CutInReadData", [](std::vector<uint8_t>& f) { f.resize(f.size() - 4); },
                     tbq::TRUNCATED},
        BadReplyCase{"TrailingBytes", [](std::vector<uint8_t>& f) { f.resize(f.size() + 4); },
                     tbq::OVERSIZED},
        BadReplyCase{"LargerThanMaxFrame",
                     [](std::vector<uint8_t>& f) { f.resize(tbq::MAX_FRAME + 1); }, tbq::OVERSIZED},
        BadReplyCase{"WrongVersion", [](std::vector<uint8_t>& f) { f[0] = 1; }, tbq::WRONG_VERSION},
        BadReplyCase{"RequestInsteadOfReply", [](std::vector<uint8_t>& f) { f[1] = 0x00; },
                     tbq::WRONG_KIND},
        BadReplyCase{"WrongId", [](std::vector<uint8_t>& f) { f[7] = 43; }, tbq::WRONG_ID},
        BadReplyCase{"CountZero", [](std::vector<uint8_t>& f) { f[3] = 0; }, tbq::MALFORMED},
        BadReplyCase{"CountAboveMaximum", [](std::vector<uint8_t>& f) { f[3] = 33; },
                     tbq::MALFORMED},
        BadReplyCase{"CountDiffersFromRequest", [](std::vector<uint8_t>& f) { f[3] = 1; },
                     tbq::MALFORMED},
        BadReplyCase{"OpDiffers", [](std::vector<uint8_t>& f) { f[8] = 1; }, tbq::MALFORMED},
        BadReplyCase{"LengthDiffers", [](std::vector<uint8_t>& f) { f[11] = 12; }, tbq::MALFORMED},
        BadReplyCase{"AddressDiffers", [](std::vector<uint8_t>& f) { f[15] = 4; }, tbq::MALFORMED},
        BadReplyCase{"UnknownStatus", [](std::vector<uint8_t>& f) { f[9] = 4; }, tbq::MALFORMED}),
    RowName());

// Requests a board must refuse.
struct BadRequestCase {
  const char* name;
  // Some rows are refused for the batch itself and use noChange as mangle. This needs an encoder
  // that still writes such a batch out, as request() expects the full size from it.
  std::function<void(Batch&)> build;
  std::function<void(std::vector<uint8_t>&)> mangle;
  tbq::DecodeResult expected;
};

class TbqBadRequest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(TbqBadRequest, IsRefused) {
  Batch b;
  GetParam().build(b);
  std::vector<uint8_t> f = request(1, b);
  GetParam().mangle(f);
  tbq::FrameHeader header;
  std::vector<Transaction> t;
  std::vector<uint8_t> payload;
  EXPECT_EQ(GetParam().expected, tbq::decodeRequest(f.data(), f.size(), &header, &t, &payload));
}

// Gives a 16-byte frame with op at 8, status at 9, length at 10 and 11, and address at 12 to 15;
// the rows that patch bytes of a read count on this.
void oneRead(Batch& b) { b.add(Transaction::READ, 0x404, 4); }
void oneWrite(Batch& b) { b.add(Transaction::WRITE, 0x404, 8); }
void noChange(std::vector<uint8_t>&) {}

// ReplyWouldNotFitOneFrame sends only 24 bytes, but its reply would need 8 + 2 * (8 + 1024) =
// 2072, so the decoder has to work out the reply's size from the request.
// RunsPastEndOfAddressSpace reaches 0xFFFFFFF0 + 32, 16 bytes beyond the end.
INSTANTIATE_TEST_SUITE_P(
    Frames, TbqBadRequest,
    ::testing::Values(
        BadRequestCase{"ShorterThanHeader", oneRead, [](std::vector<uint8_t>& f) { f.resize(7); },
                       tbq::TRUNCATED},
        BadRequestCase{"WritePayloadCut", oneWrite,
                       [](std::vector<uint8_t>& f) { f.resize(f.size() - 4); }, tbq::TRUNCATED},
        BadRequestCase{"TrailingBytes", oneRead, [](std::vector<uint8_t>& f) { f.push_back(0); },
                       tbq::OVERSIZED},
        BadRequestCase{
            "ReplyWouldNotFitOneFrame",
            [](Batch& b) { b.add(Transaction::READ, 0, 1024).add(Transaction::READ, 1024, 1024); },
            noChange, tbq::OVERSIZED},
        BadRequestCase{"WrongVersion", oneRead, [](std::vector<uint8_t>& f) { f[0] = 3; },
                       tbq::WRONG_VERSION},
        BadRequestCase{"ReplyInsteadOfRequest", oneRead,
                       [](std::vector<uint8_t>& f) { f[1] = 0x80; }, tbq::WRONG_KIND},
        BadRequestCase{"UnknownOp", oneRead, [](std::vector<uint8_t>& f) { f[8] = 3; },
                       tbq::MALFORMED},
        BadRequestCase{"StatusSet", oneRead, [](std::vector<uint8_t>& f) { f[9] = 1; },
                       tbq::MALFORMED},
        BadRequestCase{"LengthZero", oneRead, [](std::vector<uint8_t>& f) { f[11] = 0; },
                       tbq::MALFORMED},
        BadRequestCase{"LengthNotMultipleOf4", oneRead, [](std::vector<uint8_t>& f) { f[11] = 6; },
                       tbq::MALFORMED},
        BadRequestCase{"LengthAboveMaximum", oneRead,
                       [](std::vector<uint8_t>& f) {
                         // Length 0x0404 = 1028 is a multiple of 4 and the next one after the
                         // largest accepted length, 1024, so only the upper limit can refuse it.
                         f[10] = 0x04;
                         f[11] = 0x04;
                       },
                       tbq::MALFORMED},
        BadRequestCase{"AddressNotAligned", oneRead, [](std::vector<uint8_t>& f) { f[15] = 2; },
                       tbq::MALFORMED},
        BadRequestCase{"RunsPastEndOfAddressSpace",
                       [](Batch& b) { b.add(Transaction::READ, 0xFFFFFFF0, 32); }, noChange,
                       tbq::MALFORMED}),
    RowName());

}  // namespace
}  // namespace ombrel_test
