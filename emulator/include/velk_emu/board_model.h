// The emulated board's model: its registers, its N25Q PROM controller and the flash behind it.
#ifndef VELK_EMU_BOARD_MODEL_H
#define VELK_EMU_BOARD_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "velk/velk_transport.h"
#include "velk_emu/faults.h"
#include "velk_emu/memory_map.h"

namespace velk_emu {

// The capacity of a flash image of `bytes`; throws std::runtime_error when it is 0 or larger
// than 32-bit addresses reach.
uint32_t flashCapacity(uint64_t bytes);

// One access the board served, in the order served. Register and controller-window accesses
// are logged once per transaction, at the transaction's first wire address; a write to the
// controller's CMD register adds a PROM_COMMAND entry, and a READ command a PROM_READ entry.
// Accesses to unmapped addresses, and refused writes (to STATUS, DATA or the reserved part of
// the controller window), are not logged: the caller sees them in the transaction status.
struct LogEntry {
  enum Kind {
    REGISTER_READ,   // address: wire address
    REGISTER_WRITE,  // address: wire address
    PROM_COMMAND,    // address: the command code
    PROM_READ        // address: the flash address the READ command used, as given
  };
  Kind kind;
  uint32_t address;
};

inline bool operator==(const LogEntry& a, const LogEntry& b) {
  return a.kind == b.kind && a.address == b.address;
}
inline bool operator!=(const LogEntry& a, const LogEntry& b) { return !(a == b); }

// The board: registers at 0x400, the PROM controller at 0x2000000, everything else unmapped
// (a bus error). Registers are little-endian. Thread-safe: the server thread executes while a
// test reads the log.
//
// Flash addressing: without 4-byte mode a READ sees only the lower 24 bits of ADDR; the result
// is then taken modulo the capacity, and a read running past the end continues at address 0.
class BoardModel : public velk::ITransactionTarget {
 public:
  // The log keeps the first LOG_CAPACITY entries and only counts later ones, so that a long
  // benchmark run does not grow it without bound (see logDropped()).
  static const size_t LOG_CAPACITY = 1000000;

  // `flash` is the PROM image; its size is the capacity (a power of two is typical). Throws
  // std::runtime_error when the image is empty or larger than 32-bit addresses reach (see
  // flashCapacity). Boards are made by BoardBuilder.
  explicit BoardModel(std::vector<uint8_t> flash, uint32_t tarballAddress = 0,
                      std::string name = "emulated board");

  void execute(velk::Transaction* transactions, size_t count) override;
  std::string describe() const override;

  uint32_t capacity() const;
  // Registers are addressed by wire address (0x400, 0x404, 0x408, 0x40C); any other address
  // throws std::out_of_range.
  uint32_t registerValue(uint32_t wireAddress) const;
  void setRegisterValue(uint32_t wireAddress, uint32_t value);
  bool fourByteMode() const;
  std::vector<uint8_t> flash() const;

  // Takes the board's own fault, Faults::busErrorAtRead; the network faults are a server's.
  void setFaults(const Faults& faults);

  std::vector<LogEntry> log() const;
  // Entries not kept because the log already held LOG_CAPACITY entries.
  uint64_t logDropped() const;
  void clearLog();
  // How many READ commands the PROM has received, the ones failed by Faults::busErrorAtRead
  // included.
  uint64_t promReads() const;

 private:
  // Returns false on a bus error.
  bool executeOne(velk::Transaction& t);
  bool readRegisters(uint32_t address, uint8_t* data, uint32_t length);
  bool writeRegisters(uint32_t address, const uint8_t* data, uint32_t length);
  bool readController(uint32_t offset, uint8_t* data, uint32_t length);
  bool writeController(uint32_t offset, const uint8_t* data, uint32_t length);
  bool runCommand(uint32_t command);
  void fetchBlock();
  void addLog(LogEntry::Kind kind, uint32_t address);

  mutable std::mutex mutex_;
  std::vector<uint8_t> flash_;
  std::string name_;
  uint32_t registers_[REGISTERS_SIZE / 4];
  uint32_t promAddress_;
  uint32_t promCommand_;
  bool fourByteMode_;
  uint8_t dataWindow_[256];
  uint64_t promReadCount_;
  uint64_t failPromRead_;
  std::vector<LogEntry> log_;
  uint64_t logDropped_;
};

}  // namespace velk_emu

#endif  // VELK_EMU_BOARD_MODEL_H
