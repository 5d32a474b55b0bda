// The board model: the register block, the N25Q PROM controller window and the flash behind it.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "velk/n25q_register_map.h"
#include "velk/velk_devices.h"
#include "velk_emu/board_model.h"

namespace velk_emu {
namespace {

// The controller's register map and commands, as the device library drives them: one
// definition, so that the board and its driver cannot drift apart.
const uint32_t REG_ADDR = velk::n25q::REG_ADDR;
const uint32_t REG_CMD = velk::n25q::REG_CMD;
const uint32_t REG_STATUS = velk::n25q::REG_STATUS;
const uint32_t DATA_WINDOW = velk::n25q::DATA_WINDOW;
const uint32_t DATA_WINDOW_SIZE = velk::n25q::DATA_WINDOW_SIZE;

const uint32_t CMD_READ = velk::n25q::CMD_READ;
const uint32_t CMD_ENTER_4BYTE_ADDR = velk::n25q::CMD_ENTER_4BYTE_ADDR;
const uint32_t CMD_EXIT_4BYTE_ADDR = velk::n25q::CMD_EXIT_4BYTE_ADDR;
const uint32_t STATUS_4BYTE_ADDR = velk::n25q::STATUS_4BYTE_ADDR;

// The board's registers are little-endian.
uint32_t getLE32(const uint8_t* p) { return velk::loadU32(p, LE); }
void putLE32(uint8_t* p, uint32_t v) { velk::storeU32(p, v, LE); }

// True when [address, address + length) lies inside [base, base + size).
bool inside(uint32_t address, uint32_t length, uint32_t base, uint32_t size) {
  // Both ends are summed in 64 bits, so a range at 0xFFFFFFFC of 8 bytes ends at 0x100000004
  // instead of wrapping to 4. With base 0x400 and size 0x10, 4 bytes at 0x40C fit and 8 do not.
  return address >= base && static_cast<uint64_t>(address) + length <= uint64_t(base) + size;
}

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

}  // namespace

uint32_t flashCapacity(uint64_t bytes) {
  if (bytes == 0) throw std::runtime_error("emulated board: the flash image is empty");
  // Exactly 4 GiB is refused too: its size would become 0 in the 32-bit result.
  if (bytes > 0xFFFFFFFFull)
    throw std::runtime_error("emulated board: a flash image of " + std::to_string(bytes) +
                             " bytes is larger than 32-bit addresses reach");
  return static_cast<uint32_t>(bytes);
}

// Before C++17 a static constant needs this definition once it is bound to a reference or its
// address is taken; the value stays in the class.
const size_t BoardModel::LOG_CAPACITY;

BoardModel::BoardModel(std::vector<uint8_t> flash, uint32_t tarballAddress, std::string name)
    : flash_(std::move(flash)),
      name_(std::move(name)),
      registers_(),
      promAddress_(0),
      promCommand_(0),
      fourByteMode_(false),
      dataWindow_(),
      promReadCount_(0),
      failPromRead_(0),
      logDropped_(0) {
  // Called only for its exception. It reads the member because the parameter has been moved from,
  // and it guarantees the non-zero capacity that fetchBlock() divides by.
  flashCapacity(flash_.size());
  registers_[(TARBALL_ADDR_REGISTER - REGISTERS_BASE) / 4] = tarballAddress;
}

// One lock covers the whole batch, so other threads see it either not begun or finished. The first
// transaction that fails ends the batch: the ones before it keep their effects and the ones after
// it are marked NOT_EXECUTED. The private methods called from here rely on this lock and take none
// themselves.
void BoardModel::execute(velk::Transaction* transactions, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    velk::Transaction& t = transactions[i];
    // Past this test the length is a non-zero multiple of 4 and the address is aligned, which lets
    // the handlers work in whole words.
    if (t.length == 0 || t.length % 4 != 0 || t.address % 4 != 0 || t.data == nullptr ||
        (t.op != velk::Transaction::READ && t.op != velk::Transaction::WRITE)) {
      t.status = velk::Transaction::BAD_REQUEST;
    } else {
      t.status = executeOne(t) ? velk::Transaction::OK : velk::Transaction::BUS_ERROR;
    }
    if (t.status != velk::Transaction::OK) {
      for (size_t j = i + 1; j < count; ++j)
        transactions[j].status = velk::Transaction::NOT_EXECUTED;
      return;
    }
  }
}

std::string BoardModel::describe() const { return name_; }

bool BoardModel::executeOne(velk::Transaction& t) {
  const bool read = t.op == velk::Transaction::READ;
  // A range must lie wholly inside one block. One that starts in the registers and runs past their
  // end matches neither test and is a bus error, with nothing logged or changed.
  if (inside(t.address, t.length, REGISTERS_BASE, REGISTERS_SIZE))
    return read ? readRegisters(t.address, t.data, t.length)
                : writeRegisters(t.address, t.data, t.length);
  if (inside(t.address, t.length, PROM_CONTROLLER_BASE, PROM_CONTROLLER_SIZE)) {
    const uint32_t offset = t.address - PROM_CONTROLLER_BASE;
    return read ? readController(offset, t.data, t.length)
                : writeController(offset, t.data, t.length);
  }
  return false;
}

bool BoardModel::readRegisters(uint32_t address, uint8_t* data, uint32_t length) {
  addLog(LogEntry::REGISTER_READ, address);
  // Wire address to word index: 8 bytes at 0x404 start at index 1 and cover registers_[1] and
  // registers_[2].
  const uint32_t first = (address - REGISTERS_BASE) / 4;
  for (uint32_t i = 0; i < length / 4; ++i) putLE32(data + 4 * i, registers_[first + i]);
  return true;
}

bool BoardModel::writeRegisters(uint32_t address, const uint8_t* data, uint32_t length) {
  addLog(LogEntry::REGISTER_WRITE, address);
  const uint32_t first = (address - REGISTERS_BASE) / 4;
  for (uint32_t i = 0; i < length / 4; ++i) registers_[first + i] = getLE32(data + 4 * i);
  return true;
}

bool BoardModel::readController(uint32_t offset, uint8_t* data, uint32_t length) {
  addLog(LogEntry::REGISTER_READ, PROM_CONTROLLER_BASE + offset);
  // The common case, a read of the data window, is one copy.
  if (offset >= DATA_WINDOW) {
    std::memcpy(data, dataWindow_ + (offset - DATA_WINDOW), length);
    return true;
  }
  for (uint32_t at = 0; at < length; at += 4) {
    const uint32_t reg = offset + at;
    // Offsets below the data window that match no register read as 0.
    uint32_t value = 0;
    if (reg == REG_ADDR) {
      value = promAddress_;
    } else if (reg == REG_CMD) {
      value = promCommand_;
    } else if (reg == REG_STATUS) {
      // A command completes within the write that issues it, so the status has no busy state to
      // show, only the address mode.
      value = fourByteMode_ ? STATUS_4BYTE_ADDR : 0;
    } else if (reg >= DATA_WINDOW) {
      // A read that began below the window takes all its remaining bytes here. They are copied as
      // they are, in flash order, not converted like register values.
      std::memcpy(data + at, dataWindow_ + (reg - DATA_WINDOW), length - at);
      break;
    }
    putLE32(data + at, value);
  }
  return true;
}

bool BoardModel::writeController(uint32_t offset, const uint8_t* data, uint32_t length) {
  // Only ADDR and CMD take writes; refuse the whole transaction before changing anything.
  if (static_cast<uint64_t>(offset) + length > REG_CMD + 4) return false;
  addLog(LogEntry::REGISTER_WRITE, PROM_CONTROLLER_BASE + offset);
  // In address order: a write covering ADDR and CMD aims the read before the command runs.
  for (uint32_t at = 0; at < length; at += 4) {
    const uint32_t value = getLE32(data + at);
    // The other branch takes any other offset as CMD, so it relies on the bound above leaving only
    // ADDR and CMD.
    if (offset + at == REG_ADDR) {
      promAddress_ = value;
    } else {
      promCommand_ = value;
      // A failed command makes the whole write a bus error, yet ADDR and CMD keep the values just
      // stored.
      if (!runCommand(value)) return false;
    }
  }
  return true;
}

bool BoardModel::runCommand(uint32_t command) {
  // Logged before the command is examined, so an unknown code appears in the log although it ends
  // in a bus error.
  addLog(LogEntry::PROM_COMMAND, command);
  switch (command) {
    case CMD_READ:
      // Counted before the fault is tested, so the first READ is number 1. The fault matches one
      // number only: the next READ works again, and a number already passed never fires. The
      // failed READ leaves the previous block in the data window.
      ++promReadCount_;
      addLog(LogEntry::PROM_READ, promAddress_);
      if (failPromRead_ != 0 && promReadCount_ == failPromRead_) return false;
      fetchBlock();
      return true;
    case CMD_ENTER_4BYTE_ADDR:
      fourByteMode_ = true;
      return true;
    case CMD_EXIT_4BYTE_ADDR:
      fourByteMode_ = false;
      return true;
    default:
      return false;
  }
}

void BoardModel::fetchBlock() {
  const uint32_t cap = static_cast<uint32_t>(flash_.size());
  // The mask is 0xFFFFFF: without 4-byte mode, address 0x01000010 reads from 0x10. ADDR itself
  // keeps all 32 bits, so entering 4-byte mode and repeating the READ reaches the full address.
  uint32_t from = fourByteMode_ ? promAddress_ : (promAddress_ & (FLASH_3BYTE_SPAN - 1));
  // Keeps `from` below the capacity, so that each chunk is at least one byte and the loop ends.
  from %= cap;
  // Copy up to the end of the flash, then go on from address 0 (more than once for a flash
  // smaller than the window).
  uint32_t done = 0;
  while (done < DATA_WINDOW_SIZE) {
    // For a 256-byte window and a 1000-byte flash, a read from 900 copies 100 bytes, then 156 from
    // address 0.
    const uint32_t chunk = std::min(DATA_WINDOW_SIZE - done, cap - from);
    std::memcpy(dataWindow_ + done, flash_.data() + from, chunk);
    done += chunk;
    from = 0;
  }
}

// Runs with mutex_ already held by execute(); locking it again here would deadlock, since
// std::mutex is not recursive.
void BoardModel::addLog(LogEntry::Kind kind, uint32_t address) {
  if (log_.size() < LOG_CAPACITY) {
    log_.push_back(LogEntry{kind, address});
  } else {
    ++logDropped_;
  }
}

uint32_t BoardModel::capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(flash_.size());
}

uint32_t BoardModel::registerValue(uint32_t wireAddress) const {
  // The alignment test is needed besides the range: 0x409 lies inside the block and would
  // otherwise be rounded down to the register at 0x408.
  if (!inside(wireAddress, 4, REGISTERS_BASE, REGISTERS_SIZE) || wireAddress % 4 != 0)
    throw std::out_of_range("emulated board: no register at " + hex(wireAddress));
  std::lock_guard<std::mutex> lock(mutex_);
  return registers_[(wireAddress - REGISTERS_BASE) / 4];
}

// Stores the value directly, so unlike a write through execute() it leaves no log entry.
void BoardModel::setRegisterValue(uint32_t wireAddress, uint32_t value) {
  if (!inside(wireAddress, 4, REGISTERS_BASE, REGISTERS_SIZE) || wireAddress % 4 != 0)
    throw std::out_of_range("emulated board: no register at " + hex(wireAddress));
  std::lock_guard<std::mutex> lock(mutex_);
  registers_[(wireAddress - REGISTERS_BASE) / 4] = value;
}

bool BoardModel::fourByteMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fourByteMode_;
}

std::vector<uint8_t> BoardModel::flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}

void BoardModel::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The READ count is not restarted, so the number still counts from the board's first READ.
  failPromRead_ = faults.busErrorAtRead;
}

std::vector<LogEntry> BoardModel::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, which the caller can walk while the server thread goes on
  // logging.
  return log_;
}

uint64_t BoardModel::logDropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logDropped_;
}

void BoardModel::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  // Reset with the entries, so the count covers only the log begun here. The READ count stays, and
  // with it the numbering for busErrorAtRead.
  logDropped_ = 0;
}

uint64_t BoardModel::promReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return promReadCount_;
}

}  // namespace velk_emu
