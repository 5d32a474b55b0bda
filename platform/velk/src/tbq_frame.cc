/*
 * Turns batches of transactions into request and reply frames and back, on buffers the caller
 * owns, with no I/O and no shared state. A frame is one header, then a header per transaction;
 * data follows it only for writes in a request and for successful reads in a reply. A sender sizes
 * its batch with transactionsPerFrame, encodes it and later gives the same array to decodeReply,
 * which checks the answer against it. Both decoders walk a frame twice, so that a badly laid out
 * one is refused before any transaction is filled in.
 */
#include "velk/tbq_frame.h"

#include <cstring>

namespace velk {
namespace tbq {
namespace {

// Frame fields are big-endian.
void putU16(uint8_t* p, uint16_t v) { boost::endian::store_big_u16(p, v); }
void putU32(uint8_t* p, uint32_t v) { storeU32(p, v, BE); }
uint16_t getU16(const uint8_t* p) { return boost::endian::load_big_u16(p); }
uint32_t getU32(const uint8_t* p) { return loadU32(p, BE); }

bool validOp(uint8_t op) { return op == Transaction::READ || op == Transaction::WRITE; }

bool validLength(uint32_t length) {
  return length > 0 && length <= MAX_TRANSACTION_LENGTH && length % 4 == 0;
}

// The count is cut to 16 bits without a check, so 65537 would go out as 1; callers stay within
// MAX_TRANSACTIONS.
void putHeader(uint8_t* out, uint8_t kind, size_t count, uint32_t id) {
  out[0] = VERSION;
  out[1] = kind;
  putU16(out + 2, static_cast<uint16_t>(count));
  putU32(out + 4, id);
}

// The length is narrowed to 16 bits as well: 65536 would be sent as 0. Requests pass status 0, and
// decodeRequest refuses anything else there.
void putTransactionHeader(uint8_t* out, const Transaction& t, uint8_t status) {
  out[0] = static_cast<uint8_t>(t.op);
  out[1] = status;
  putU16(out + 2, static_cast<uint16_t>(t.length));
  putU32(out + 4, t.address);
}

// Checks the fixed header of a frame of the expected kind.
DecodeResult checkHeader(const uint8_t* frame, size_t size, uint8_t kind, FrameHeader* header) {
  if (size > MAX_FRAME) return OVERSIZED;
  if (!peekHeader(frame, size, header)) return TRUNCATED;
  // Tested before the kind, so a frame with both wrong is reported as WRONG_VERSION, which the UDP
  // link counts apart from malformed ones.
  if (header->version != VERSION) return WRONG_VERSION;
  if (header->kind != kind) return WRONG_KIND;
  if (header->count == 0 || header->count > MAX_TRANSACTIONS) return MALFORMED;
  return DECODED;
}

}  // namespace

const char* describe(DecodeResult result) {
  switch (result) {
    case DECODED:
      return "decoded";
    case TRUNCATED:
      return "truncated frame";
    case OVERSIZED:
      return "oversized frame";
    case WRONG_VERSION:
      return "wrong protocol version";
    case WRONG_KIND:
      return "wrong frame kind";
    case WRONG_ID:
      return "unexpected transaction id";
    case MALFORMED:
      return "malformed frame";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new result is not handled.
  return "unknown decode result";
}

// Only the size is checked here, not the values; on false the header is left untouched.
bool peekHeader(const uint8_t* frame, size_t size, FrameHeader* header) {
  if (size < HEADER_SIZE) return false;
  header->version = frame[0];
  header->kind = frame[1];
  header->count = getU16(frame + 2);
  header->id = getU32(frame + 4);
  return true;
}

size_t requestSize(const Transaction* transactions, size_t count) {
  size_t size = HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    size += TRANSACTION_HEADER_SIZE;
    if (transactions[i].op == Transaction::WRITE) size += transactions[i].length;
  }
  return size;
}

// Depends on each status, so it is meaningful only after the transactions have run: a failed read
// adds its header but no data.
size_t replySize(const Transaction* transactions, size_t count) {
  size_t size = HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    size += TRANSACTION_HEADER_SIZE;
    if (transactions[i].op == Transaction::READ && transactions[i].status == Transaction::OK)
      size += transactions[i].length;
  }
  return size;
}

// Counts how many leading transactions fit one frame in both directions, taking every read as
// successful, since its reply is then longest. The result is 0 when the first one alone is too
// long, which is why UdpLink::execute cuts long transactions into chunks before packing them.
size_t transactionsPerFrame(const Transaction* transactions, size_t count) {
  size_t request = HEADER_SIZE;
  size_t reply = HEADER_SIZE;
  size_t n = 0;
  for (; n < count && n < MAX_TRANSACTIONS; ++n) {
    const Transaction& t = transactions[n];
    if (t.length > MAX_TRANSACTION_LENGTH) break;
    request += TRANSACTION_HEADER_SIZE + (t.op == Transaction::WRITE ? t.length : 0);
    reply += TRANSACTION_HEADER_SIZE + (t.op == Transaction::READ ? t.length : 0);
    // Leaving before the increment keeps the transaction that overflowed out of the count.
    if (request > MAX_FRAME || reply > MAX_FRAME) break;
  }
  return n;
}

// Writes without bounds checks: `out` must hold requestSize() bytes, which a batch accepted by
// transactionsPerFrame keeps within MAX_FRAME.
size_t encodeRequest(uint32_t id, const Transaction* transactions, size_t count, uint8_t* out) {
  putHeader(out, KIND_REQUEST, count, id);
  uint8_t* p = out + HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    const Transaction& t = transactions[i];
    putTransactionHeader(p, t, 0);
    p += TRANSACTION_HEADER_SIZE;
    if (t.op == Transaction::WRITE) {
      std::memcpy(p, t.data, t.length);
      p += t.length;
    }
  }
  return static_cast<size_t>(p - out);
}

size_t encodeReply(uint32_t id, const Transaction* transactions, size_t count, uint8_t* out) {
  putHeader(out, KIND_REPLY, count, id);
  uint8_t* p = out + HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    const Transaction& t = transactions[i];
    putTransactionHeader(p, t, static_cast<uint8_t>(t.status));
    p += TRANSACTION_HEADER_SIZE;
    // decodeReply finds the next transaction header by this same condition, so the two must change
    // together.
    if (t.op == Transaction::READ && t.status == Transaction::OK) {
      std::memcpy(p, t.data, t.length);
      p += t.length;
    }
  }
  return static_cast<size_t>(p - out);
}

DecodeResult decodeRequest(const uint8_t* frame, size_t size, FrameHeader* header,
                           std::vector<Transaction>* transactions, std::vector<uint8_t>* payload) {
  DecodeResult r = checkHeader(frame, size, KIND_REQUEST, header);
  if (r != DECODED) return r;

  // First pass: validate and size the payload, so that data pointers stay stable.
  size_t offset = HEADER_SIZE;
  size_t payloadSize = 0;
  for (unsigned i = 0; i < header->count; ++i) {
    // The subtraction cannot wrap: checkHeader ensured a whole header, and offset advances only
    // past bytes already found to be present.
    if (size - offset < TRANSACTION_HEADER_SIZE) return TRUNCATED;
    const uint8_t* th = frame + offset;
    uint32_t length = getU16(th + 2);
    // The last word, address 0xFFFFFFFC with length 4, sums to exactly 2^32 and passes; length 8
    // does not. In 32 bits the first sum would wrap to 0, hence the wider type below.
    const uint32_t address = getU32(th + 4);
    // A transaction must lie inside the 32-bit address space.
    if (!validOp(th[0]) || th[1] != 0 || !validLength(length) || address % 4 != 0 ||
        static_cast<uint64_t>(address) + length > (static_cast<uint64_t>(1) << 32))
      return MALFORMED;
    offset += TRANSACTION_HEADER_SIZE;
    if (th[0] == Transaction::WRITE) {
      if (size - offset < length) return TRUNCATED;
      offset += length;
    }
    // Reads count too, although the request carries no data for them: whoever executes them needs
    // room for the result.
    payloadSize += length;
  }
  // Bytes after the last transaction.
  if (offset != size) return OVERSIZED;

  transactions->clear();
  // The only resize. The transactions point into this vector, so the caller must not grow or
  // destroy it while they are in use.
  payload->assign(payloadSize, 0);
  offset = HEADER_SIZE;
  size_t at = 0;
  for (unsigned i = 0; i < header->count; ++i) {
    const uint8_t* th = frame + offset;
    Transaction t;
    t.op = static_cast<Transaction::Op>(th[0]);
    t.length = getU16(th + 2);
    t.address = getU32(th + 4);
    t.data = payload->data() + at;
    t.status = Transaction::OK;
    offset += TRANSACTION_HEADER_SIZE;
    if (t.op == Transaction::WRITE) {
      std::memcpy(t.data, frame + offset, t.length);
      offset += t.length;
    }
    // Moves on for reads as well, unlike offset. A write of 8 bytes followed by a read of 4 gets
    // payload positions 0 and 8, out of 12 bytes.
    at += t.length;
    transactions->push_back(t);
  }
  // A request whose reply could not fit one datagram.
  if (transactionsPerFrame(transactions->data(), transactions->size()) != transactions->size())
    return OVERSIZED;
  return DECODED;
}

DecodeResult decodeReply(const uint8_t* frame, size_t size, uint32_t id, Transaction* transactions,
                         size_t count) {
  FrameHeader header;
  DecodeResult r = checkHeader(frame, size, KIND_REPLY, &header);
  if (r != DECODED) return r;
  // Compared before the count, so a late reply to another frame of a different size is reported as
  // WRONG_ID and not as MALFORMED.
  if (header.id != id) return WRONG_ID;
  if (header.count != count) return MALFORMED;

  // Validate the whole frame before touching the caller's transactions.
  size_t offset = HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    if (size - offset < TRANSACTION_HEADER_SIZE) return TRUNCATED;
    const uint8_t* th = frame + offset;
    const Transaction& t = transactions[i];
    // The reply must echo operation, length and address in the order sent; the lengths used below
    // are therefore the caller's own.
    if (th[0] != t.op || getU16(th + 2) != t.length || getU32(th + 4) != t.address ||
        th[1] > Transaction::NOT_EXECUTED)
      return MALFORMED;
    offset += TRANSACTION_HEADER_SIZE;
    if (t.op == Transaction::READ && th[1] == Transaction::OK) {
      if (size - offset < t.length) return TRUNCATED;
      offset += t.length;
    }
  }
  if (offset != size) return OVERSIZED;

  offset = HEADER_SIZE;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* th = frame + offset;
    Transaction& t = transactions[i];
    t.status = static_cast<Transaction::Status>(th[1]);
    offset += TRANSACTION_HEADER_SIZE;
    if (t.op == Transaction::READ && t.status == Transaction::OK) {
      // Needs t.length writable bytes at t.data. A read that failed leaves its buffer as it was.
      std::memcpy(t.data, frame + offset, t.length);
      offset += t.length;
    }
  }
  return DECODED;
}

}  // namespace tbq
}  // namespace velk
