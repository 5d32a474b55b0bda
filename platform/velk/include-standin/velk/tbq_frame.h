// TBQ version 2 frames: the datagrams a network device and a board exchange over UDP.
// The layout is described in docs/tbq-v2.md. Shared by the framework's UDP link and the
// board emulator so that both sides speak exactly the same format.
#ifndef VELK_TBQ_FRAME_H
#define VELK_TBQ_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "velk/velk_transport.h"

namespace velk {
namespace tbq {

const uint8_t VERSION = 2;
const uint8_t KIND_REQUEST = 0x00;
const uint8_t KIND_REPLY = 0x80;

const size_t HEADER_SIZE = 8;
const size_t TRANSACTION_HEADER_SIZE = 8;
// Largest datagram either side sends or accepts: a UDP payload that fits a 1500-byte MTU.
const size_t MAX_FRAME = 1472;
// Largest payload of one transaction, and most transactions in one frame.
const uint32_t MAX_TRANSACTION_LENGTH = 1024;
const size_t MAX_TRANSACTIONS = 32;

struct FrameHeader {
  uint8_t version;
  uint8_t kind;
  uint16_t count;
  uint32_t id;
};

enum DecodeResult {
  DECODED = 0,
  TRUNCATED,      // shorter than its header or its transactions say
  OVERSIZED,      // longer than MAX_FRAME, or bytes left after the last transaction
  WRONG_VERSION,  // not version 2
  WRONG_KIND,     // a request where a reply was expected, or the reverse
  WRONG_ID,       // a reply whose id is not the one awaited
  MALFORMED       // a bad count, op, length or address, or a reply that does not match
};

const char* describe(DecodeResult result);

// Reads the fixed header; false when `size` is below HEADER_SIZE.
bool peekHeader(const uint8_t* frame, size_t size, FrameHeader* header);

// Sizes of the frames that carry `transactions`, in bytes.
size_t requestSize(const Transaction* transactions, size_t count);
size_t replySize(const Transaction* transactions, size_t count);

// The frame-size rules: how many of `transactions`, from the first, one frame can carry. A frame
// holds at most MAX_TRANSACTIONS transactions of at most MAX_TRANSACTION_LENGTH bytes each, and
// both its request and its reply (every read answered with its data) fit MAX_FRAME. 0 when the
// first transaction alone is too long.
size_t transactionsPerFrame(const Transaction* transactions, size_t count);

// Encode into `out`, which holds at least requestSize() / replySize() bytes; return the size.
size_t encodeRequest(uint32_t id, const Transaction* transactions, size_t count, uint8_t* out);
size_t encodeReply(uint32_t id, const Transaction* transactions, size_t count, uint8_t* out);

// Board side. Parses a request. The transactions' data point into `payload`, which receives a
// copy of each write's bytes and room for each read's bytes.
DecodeResult decodeRequest(const uint8_t* frame, size_t size, FrameHeader* header,
                           std::vector<Transaction>* transactions, std::vector<uint8_t>* payload);

// Host side. Checks that `frame` is a well-formed reply carrying `id` and answering exactly
// `transactions` (same count, ops, lengths and addresses); if so, copies each read's bytes into
// its transaction's data and sets every status. Leaves `transactions` untouched otherwise.
DecodeResult decodeReply(const uint8_t* frame, size_t size, uint32_t id, Transaction* transactions,
                         size_t count);

}  // namespace tbq
}  // namespace velk

#endif  // VELK_TBQ_FRAME_H
