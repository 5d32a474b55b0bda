// The register map of the stand-in's N25Q PROM controller: what the device library writes to
// it and what the board emulator answers. Hosts never see it; they read the PROM through
// IEEProm.
//
// Byte offsets from the controller's base; registers are 32 bits wide in the byte order of the
// space the controller sits in:
//   ADDR   0x000  flash byte address for the next READ command
//   CMD    0x004  writing a command code executes it at once
//   STATUS 0x008  read-only: bit 0 busy (always 0 here), bit 1 4-byte address mode
//   DATA   0x100  read-only: the 256 bytes the last READ fetched, in flash order
// A write that covers ADDR and CMD sets the address before the command runs, so one write
// transaction both aims and starts a read.
#ifndef VELK_N25Q_REGISTER_MAP_H
#define VELK_N25Q_REGISTER_MAP_H

#include <stdint.h>

namespace velk {
namespace n25q {

const uint32_t REG_ADDR = 0x000;
const uint32_t REG_CMD = 0x004;
const uint32_t REG_STATUS = 0x008;
const uint32_t DATA_WINDOW = 0x100;
const uint32_t DATA_WINDOW_SIZE = 256;
const uint32_t WINDOW_SIZE = 0x200;

// N25Q command codes.
const uint32_t CMD_READ = 0x03;
const uint32_t CMD_ENTER_4BYTE_ADDR = 0xB7;
const uint32_t CMD_EXIT_4BYTE_ADDR = 0xE9;

// What 3-byte addresses reach: 16 MiB.
const uint32_t THREE_BYTE_SPAN = 0x1000000;

const uint32_t STATUS_BUSY = 1u << 0;
const uint32_t STATUS_4BYTE_ADDR = 1u << 1;

}  // namespace n25q
}  // namespace velk

#endif  // VELK_N25Q_REGISTER_MAP_H
