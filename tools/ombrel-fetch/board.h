// The board a fetch reads: its device hierarchy described to the VELK framework once per run,
// with the board's memory map (core/board_layout.h), the register that says where the archive
// starts, and its PROM as the core's copy reads it.
#ifndef OMBREL_FETCH_BOARD_H
#define OMBREL_FETCH_BOARD_H

#include <atomic>
#include <cstdint>
#include <string>

#include "core/prom_copy.h"
#include "velk/velk_api.h"
#include "velk/velk_devices.h"

namespace ombrel_fetch {

class Board : public ombrel::core::PromSource {
 public:
  // Describes the board at `address` (dotted IPv4) to the framework. Throws VELKError.
  explicit Board(const std::string& address);

  // VELK_TARBALL_ADDR_C, read from the board. Throws VELKError.
  uint32_t readStartAddress();

  // The PROM, for core::copyArchive. The framework's errors pass through unchanged.
  void selectAddressing32() override;
  void readBlock(uint32_t address, uint32_t* words) override;
  // The address of the block read last, or being read when a read failed.
  uint32_t lastBlockAddress() const { return lastBlock_.load(); }

 private:
  Hub root_;
  ScalVal_RO startRegister_;
  EEProm prom_;
  std::atomic<uint32_t> lastBlock_{0};
};

// Why a framework error of this run is this host's and not the board's: the process cannot
// open one more file (its limit of open files reached, or the system's), which a framework
// that needs a socket fails on. "" when it can.
std::string hostCauseOfFrameworkError();

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_BOARD_H
