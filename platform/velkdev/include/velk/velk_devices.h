// VELK device library (project stand-in): the AXI controller of a Micron N25Q flash PROM and
// the PROM access interface that reads through it.
#ifndef VELK_VELK_DEVICES_H
#define VELK_VELK_DEVICES_H

#include <stdint.h>

#include <boost/shared_ptr.hpp>

#include "velk/velk_api.h"

class IAxiMicronN25Q;
class IEEProm;
typedef boost::shared_ptr<IAxiMicronN25Q> AxiMicronN25Q;
typedef boost::shared_ptr<IEEProm> EEProm;

// The AXI controller of the board's N25Q PROM, placed in a memory space like any field. Its
// registers are the device library's own business; hosts read the PROM through IEEProm.
class IAxiMicronN25Q : public IField {
 public:
  static AxiMicronN25Q create(const char* name);
};

// Reads the PROM through a controller found by path.
class IEEProm {
 public:
  static const unsigned WORDS_PER_BLOCK = 64;
  static const unsigned BYTES_PER_BLOCK = 256;

  virtual ~IEEProm() {}

  // `path` must end at an IAxiMicronN25Q (InvalidArgError otherwise) below a network device
  // with a protocol stack (ConfigurationError otherwise). The PROM interface keeps the
  // hierarchy alive for as long as it lives.
  static EEProm create(Path path);

  // Sends the flash's enter (true) or exit (false) 4-byte-address command. Without 4-byte
  // mode the flash sees only the lower 24 bits of an address.
  virtual void setAddr32BitMode(bool enable) = 0;

  // Fills exactly 64 words with the 256 bytes stored from byte address `addr`, four to a word,
  // the earliest byte in bits 31-24. One round trip to the board. After
  // setAddr32BitMode(true), a read at or above 16 MiB carries the enter-4-byte command in the
  // same frame, so that it reads the right bytes even from a board that restarted since.
  virtual void readProm(uint32_t addr, uint32_t* data) = 0;
};

#endif  // VELK_VELK_DEVICES_H
