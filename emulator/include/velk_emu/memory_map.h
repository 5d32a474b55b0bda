// The emulated board's memory map: where its registers and PROM controller sit on the wire.
#ifndef VELK_EMU_MEMORY_MAP_H
#define VELK_EMU_MEMORY_MAP_H

#include <stdint.h>

#include "core/board_layout.h"
#include "velk/velk_transport.h"

namespace velk_emu {

// Wire addresses of the board's memory map, where the library's description of the board puts
// the register and the PROM controller.
const uint32_t REGISTERS_BASE = 0x400;  // four 32-bit read-write registers
const uint32_t REGISTERS_SIZE = 0x10;
const uint32_t TARBALL_ADDR_REGISTER =
    static_cast<uint32_t>(ombrel::board::TARBALL_ADDRESS_OFFSET);  // VELK_TARBALL_ADDR_C
const uint32_t PROM_CONTROLLER_BASE = static_cast<uint32_t>(ombrel::board::PROM_CONTROLLER_OFFSET);
const uint32_t PROM_CONTROLLER_SIZE = 0x200;
const uint32_t FLASH_3BYTE_SPAN = 0x1000000;           // what a 3-byte address reaches: 16 MiB
const uint16_t DEFAULT_PORT = velk::DEFAULT_UDP_PORT;  // where a board listens by default

}  // namespace velk_emu

#endif  // VELK_EMU_MEMORY_MAP_H
