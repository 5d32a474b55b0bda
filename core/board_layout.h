// The board as the library describes it to the VELK framework: its network device, memory
// space, the register that holds the archive's start address and the PROM controller, and the
// port its TBQ endpoint answers on. Written once here for the library, the tools, the
// benchmarks and the tests.
//
// Internal to the product: header-only, never exported.
#ifndef OMBREL_CORE_BOARD_LAYOUT_H
#define OMBREL_CORE_BOARD_LAYOUT_H

#include <stdint.h>

namespace ombrel {
namespace board {

const char* const NETWORK_DEVICE = "udp";
const char* const MEMORY_SPACE = "mmio";
const uint64_t MEMORY_SPACE_BYTES = 0x80000000;
const char* const TARBALL_ADDRESS_REGISTER = "VELK_TARBALL_ADDR_C";
const uint64_t TARBALL_ADDRESS_OFFSET = 0x404;
const char* const PROM_CONTROLLER = "prom";
const uint64_t PROM_CONTROLLER_OFFSET = 0x2000000;
// The paths of the register and the PROM below the network device.
const char* const TARBALL_ADDRESS_PATH = "mmio/VELK_TARBALL_ADDR_C";
const char* const PROM_PATH = "mmio/prom";
// TBQ version 2 over UDP, on this port of the board's address.
const unsigned UDP_PORT = 8192;

}  // namespace board
}  // namespace ombrel

#endif  // OMBREL_CORE_BOARD_LAYOUT_H
