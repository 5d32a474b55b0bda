// VELK framework, the transport layer (project stand-in).
//
// What device libraries, the board emulator, tests and benchmarks need below the user
// interface of velk_api.h: resolving a path to its link and absolute wire address, raw
// transactions on a link, the process-wide link defaults, link counters, and binding an
// in-process board to an IP address so that a network device talks to it by direct calls.
#ifndef VELK_VELK_TRANSPORT_H
#define VELK_VELK_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <boost/endian/conversion.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "velk/velk_api.h"

namespace velk {

// A 32-bit value stored at `p` in the byte order `order` (BE, else little-endian): how registers
// lie in a memory space and PROM words in the flash. The one byte-packing helper of the framework,
// the device library and the board emulator.
inline uint32_t loadU32(const uint8_t* p, ByteOrder order) {
  return order == BE ? boost::endian::load_big_u32(p) : boost::endian::load_little_u32(p);
}
inline void storeU32(uint8_t* p, uint32_t value, ByteOrder order) {
  if (order == BE)
    boost::endian::store_big_u32(p, value);
  else
    boost::endian::store_little_u32(p, value);
}

// One read or write of `length` bytes at byte address `address` of the board. Addresses and
// lengths are multiples of 4; a read fills `data`, a write sends it.
struct Transaction {
  enum Op { READ = 1, WRITE = 2 };
  enum Status { OK = 0, BUS_ERROR = 1, BAD_REQUEST = 2, NOT_EXECUTED = 3 };

  Op op;
  uint32_t address;
  uint32_t length;
  uint8_t* data;
  Status status;
};

// Something that carries transactions to a board: a UDP link, or an in-process board.
class ITransactionTarget {
 public:
  virtual ~ITransactionTarget() {}
  // Executes `count` transactions in order, setting each one's status. A board stops at the
  // first transaction that fails and marks the rest NOT_EXECUTED. Links report a transport
  // failure by throwing (TimeoutError, IOError); the statuses are left to the caller.
  virtual void execute(Transaction* transactions, size_t count) = 0;
  // "IP:port" of a board behind a link, or a name for an in-process board.
  virtual std::string describe() const = 0;
};
typedef boost::shared_ptr<ITransactionTarget> TransactionTarget;

// Executes the transactions and throws BusError naming the board and the address of the first
// transaction that the board refused. What device libraries and scalar views use.
void executeChecked(ITransactionTarget& target, Transaction* transactions, size_t count);

// Where an entry of a path lives on the wire.
struct Resolved {
  TransactionTarget target;  // the link of the network device above the entry
  uint32_t address;          // absolute wire address of element 0
  uint64_t stride;           // bytes between elements
  unsigned nelms;            // elements of the placement
  ByteOrder byteOrder;       // the effective byte order (LE or BE)
  Field tail;                // the entry itself
};

// Throws ConfigurationError when the path does not lead down from a network device with a
// protocol stack.
Resolved resolve(const Path& path);

// The board's UDP port when the protocol stack sets none.
const uint16_t DEFAULT_UDP_PORT = 8192;

// Defaults for links whose protocol stack sets no time-out or retry count. A link gives a board
// up when no valid reply at all has come for (1 + retries) x timeoutUs, its deadline: 500 ms and
// 5 retries by default, so a silent board fails in three seconds. Within that deadline the link
// retransmits after its retransmission time-out, which follows the measured round trip (no less
// than 200 us), doubles on consecutive losses and never exceeds timeoutUs; before the first
// round trip is measured it is timeoutUs.
//
// A process starts with the defaults that VELK_LINK_TIMEOUT_US (microseconds, 1 to one hour) and
// VELK_LINK_RETRIES (0 or more) give in its environment, where they are set: so a test can make
// a program it runs give a silent board up sooner. Either variable holding anything but such a
// decimal number makes getLinkDefaults(), and so every link that uses the defaults, throw
// InvalidArgError naming it.
struct LinkDefaults {
  uint64_t timeoutUs;
  unsigned retries;
};
void setLinkDefaults(const LinkDefaults& defaults);
LinkDefaults getLinkDefaults();

// Counters of one UDP link. Everything that arrives and is not the awaited reply is dropped
// and counted by reason.
struct LinkStats {
  uint64_t requestsSent;         // datagrams sent, retransmissions included
  uint64_t retransmissions;      // datagrams sent again after a time-out
  uint64_t repliesAccepted;      // replies taken as the answer to a request
  uint64_t timeouts;             // requests that failed at the deadline
  uint64_t droppedWrongSource;   // from another address or port than the board's (the socket
                                 // is connected, so the kernel normally drops these first)
  uint64_t droppedWrongId;       // a stale or unknown transaction id
  uint64_t droppedMalformed;     // truncated, oversized or inconsistent frames
  uint64_t droppedWrongVersion;  // a frame of another protocol version
  uint64_t srttUs;               // smoothed round trip; 0 until one is measured
  uint64_t rtoUs;                // the retransmission time-out before back-off
  uint64_t deadlineUs;           // no valid reply for this long gives the board up
};
// The counters of the link that the path resolves to; zero for an in-process board.
LinkStats getLinkStats(const Path& path);

// Test and benchmark hook: network devices whose address text equals `ipAddr` and that get a
// protocol stack after this call talk to `board` by direct calls instead of UDP. The host's
// address text alone never selects this; only code that calls bindDirectBoard does.
void bindDirectBoard(const std::string& ipAddr, TransactionTarget board);
void unbindDirectBoard(const std::string& ipAddr);

}  // namespace velk

#endif  // VELK_VELK_TRANSPORT_H
