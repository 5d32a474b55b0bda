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

// The controller's register window, placed in a memory space like any field.
//
// Register map, byte offsets from the controller's base; registers are 32 bits wide in the
// byte order of the space the controller sits in:
//   ADDR   0x000  flash byte address for the next READ command
//   CMD    0x004  writing a command code executes it at once
//   STATUS 0x008  read-only: bit 0 busy (always 0 here), bit 1 4-byte address mode
//   DATA   0x100  read-only: the 256 bytes the last READ fetched, in flash order
// A write that covers ADDR and CMD sets the address before the command runs, so one write
// transaction both aims and starts a read.
class IAxiMicronN25Q : public IField {
 public:
  static const uint32_t REG_ADDR = 0x000;
  static const uint32_t REG_CMD = 0x004;
  static const uint32_t REG_STATUS = 0x008;
  static const uint32_t DATA_WINDOW = 0x100;
  static const uint32_t DATA_WINDOW_SIZE = 256;
  static const uint32_t WINDOW_SIZE = 0x200;

  // N25Q command codes.
  static const uint32_t CMD_READ = 0x03;
  static const uint32_t CMD_ENTER_4BYTE_ADDR = 0xB7;
  static const uint32_t CMD_EXIT_4BYTE_ADDR = 0xE9;

  // What 3-byte addresses reach: 16 MiB.
  static const uint32_t THREE_BYTE_SPAN = 0x1000000;

  static const uint32_t STATUS_BUSY = 1u << 0;
  static const uint32_t STATUS_4BYTE_ADDR = 1u << 1;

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
