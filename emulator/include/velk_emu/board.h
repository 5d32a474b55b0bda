// The board emulator: a model of the board's memory map and its N25Q PROM, a UDP server that
// serves the model with TBQ version 2 frames on its own thread, and a builder for tests.
#ifndef VELK_EMU_BOARD_H
#define VELK_EMU_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/velk_transport.h"

namespace velk_emu {

// Wire addresses of the board's memory map.
const uint32_t REGISTERS_BASE = 0x400;  // four 32-bit read-write registers
const uint32_t REGISTERS_SIZE = 0x10;
const uint32_t TARBALL_ADDR_REGISTER = 0x404;  // VELK_TARBALL_ADDR_C
const uint32_t PROM_CONTROLLER_BASE = 0x2000000;
const uint32_t PROM_CONTROLLER_SIZE = 0x200;
const uint32_t FLASH_3BYTE_SPAN = 0x1000000;  // what a 3-byte address reaches: 16 MiB
const uint16_t DEFAULT_PORT = 8192;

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
  // std::runtime_error when the image is empty or larger than 32-bit addresses reach.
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

  // Fault injection: answer the n-th READ command (counted from 1 over the board's life) with a
  // bus error; 0 turns it off.
  void failPromReadNumber(uint64_t n);

  std::vector<LogEntry> log() const;
  // Entries not kept because the log already held LOG_CAPACITY entries.
  uint64_t logDropped() const;
  void clearLog();
  // How many READ commands the PROM has received, the ones failed by failPromReadNumber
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

// Network faults a server can inject. Probabilities are in [0, 1].
struct Faults {
  double dropRequests = 0;   // a request is ignored, as if lost on the way in
  double dropReplies = 0;    // a request is served, its reply not sent
  double delayFraction = 0;  // share of replies that are delayed...
  unsigned delayMs = 0;      // ...by this long (delayFraction 0 with delayMs > 0: every reply);
                             // the serving thread waits, so later requests wait too
  uint64_t stopAfterRequests = 0;  // after this many requests answer nothing (0: never)
  uint64_t seed = 1;               // for the random choices, so runs repeat
};

// Counters of a server.
struct ServerStats {
  uint64_t framesReceived;
  uint64_t framesMalformed;  // not a well-formed TBQ v2 request: no reply
  uint64_t requestsDropped;
  uint64_t repliesDropped;
  uint64_t repliesDelayed;
  uint64_t repliesSent;
  uint64_t repeatsAnswered;  // a request seen before from the same source: answered again from
                             // the remembered reply, not executed twice
};

// Serves one board on a UDP socket from its own thread, until stop() or destruction.
class BoardServer {
 public:
  // Binds `ip`:`port` (port 0: any free port) and starts serving. Throws std::runtime_error
  // naming the address when it cannot bind.
  BoardServer(boost::shared_ptr<BoardModel> model, const std::string& ip, uint16_t port = 0,
              const Faults& faults = Faults());
  ~BoardServer();
  BoardServer(const BoardServer&) = delete;
  BoardServer& operator=(const BoardServer&) = delete;

  const std::string& ip() const;
  uint16_t port() const;
  BoardModel& model();
  boost::shared_ptr<BoardModel> modelHandle();

  // Changes the faults while serving; also re-arms stopAfterRequests from now on and seeds the
  // random choices again from faults.seed.
  void setFaults(const Faults& faults);
  // Answers again after stopAfterRequests has silenced the board; stopAfterRequests stays off
  // until the next setFaults().
  void resume();
  ServerStats stats() const;

  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds a flash image and a model, for tests:
//   auto board = BoardBuilder().capacity(1 << 20).tarball(bytes, 0x1000).build();
class BoardBuilder {
 public:
  BoardBuilder();
  // Flash size in bytes; the image starts erased (every byte 0xFF). Default 64 MiB; 0 throws
  // std::runtime_error.
  BoardBuilder& capacity(uint32_t bytes);
  // Stores `bytes` at flash address `at`; also sets the tarball register to `at` unless
  // tarballAddress() says otherwise (the last call wins). Throws std::runtime_error when it does
  // not fit.
  BoardBuilder& tarball(const std::vector<uint8_t>& bytes, uint32_t at);
  // Stores raw bytes at `at` without touching the register.
  BoardBuilder& bytesAt(const std::vector<uint8_t>& bytes, uint32_t at);
  // Stores 32-bit words at `at`, each most significant byte first, as the PROM delivers them.
  BoardBuilder& wordsAt(const std::vector<uint32_t>& words, uint32_t at);
  // Fills the whole image with a byte (0x00: a PROM that never reads erased). Like the other
  // steps it applies in call order: bytes stored before are overwritten.
  BoardBuilder& fill(uint8_t value);
  BoardBuilder& tarballAddress(uint32_t address);
  BoardBuilder& name(const std::string& name);

  // The image and the board are made when asked for, from the capacity and the steps in call
  // order; a step that no longer fits a smaller capacity set later throws std::runtime_error.
  std::vector<uint8_t> image() const;
  boost::shared_ptr<BoardModel> build() const;

 private:
  // One step: store `bytes` at `at`, or (isFill) fill the image with `fillValue`.
  struct Step {
    bool isFill;
    uint8_t fillValue;
    uint32_t at;
    std::vector<uint8_t> bytes;
    bool isTarball;
  };
  void checkFits(const Step& step, uint32_t capacity) const;

  uint32_t capacity_;
  std::vector<Step> steps_;
  uint32_t tarballAddress_;
  bool tarballAddressSet_;
  uint32_t tarballAt_;
  std::string name_;
};

}  // namespace velk_emu

#endif  // VELK_EMU_BOARD_H
