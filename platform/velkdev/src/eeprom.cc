// PROM access through an N25Q controller found by path.
#include <boost/make_shared.hpp>
#include <mutex>

#include "velk/n25q_register_map.h"
#include "velk/velk_devices.h"
#include "velk/velk_transport.h"

const unsigned IEEProm::WORDS_PER_BLOCK;
const unsigned IEEProm::BYTES_PER_BLOCK;

namespace velkdev {
namespace {

class EEPromImpl : public IEEProm {
 public:
  EEPromImpl(const Path& path, const velk::Resolved& resolved)
      : path_(path),
        target_(resolved.target),
        base_(resolved.address),
        byteOrder_(resolved.byteOrder),
        fourByte_(false) {
    putRegister(enter4Byte_, velk::n25q::CMD_ENTER_4BYTE_ADDR);
  }

  void setAddr32BitMode(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    putRegister(command_,
                enable ? velk::n25q::CMD_ENTER_4BYTE_ADDR : velk::n25q::CMD_EXIT_4BYTE_ADDR);
    velk::Transaction t = {velk::Transaction::WRITE, base_ + velk::n25q::REG_CMD, 4, command_,
                           velk::Transaction::OK};
    velk::executeChecked(*target_, &t, 1);
    fourByte_ = enable;
  }

  void readProm(uint32_t addr, uint32_t* data) override {
    if (!data)
      throw InvalidArgError("No buffer given to read the PROM at \"" + path_->toString() + "\"");
    std::lock_guard<std::mutex> lock(mutex_);
    // One write covering ADDR and CMD aims and starts the READ; the data window is read in
    // the same frame, so one block costs one round trip. A board that restarted has left
    // 4-byte addressing, so a read that needs it enters it again in the same frame.
    putRegister(command_, addr);
    putRegister(command_ + 4, velk::n25q::CMD_READ);
    velk::Transaction t[3] = {{velk::Transaction::WRITE, base_ + velk::n25q::REG_CMD, 4,
                               enter4Byte_, velk::Transaction::OK},
                              {velk::Transaction::WRITE, base_ + velk::n25q::REG_ADDR, 8, command_,
                               velk::Transaction::OK},
                              {velk::Transaction::READ, base_ + velk::n25q::DATA_WINDOW,
                               velk::n25q::DATA_WINDOW_SIZE, block_, velk::Transaction::OK}};
    const bool reenter = fourByte_ && addr >= velk::n25q::THREE_BYTE_SPAN;
    velk::executeChecked(*target_, reenter ? t : t + 1, reenter ? 3 : 2);
    for (unsigned i = 0; i < WORDS_PER_BLOCK; ++i) data[i] = velk::loadU32(block_ + 4 * i, BE);
  }

 private:
  // Controller registers are 32 bits wide in the byte order of the space around it.
  void putRegister(uint8_t* p, uint32_t value) const { velk::storeU32(p, value, byteOrder_); }

  Path path_;  // keeps the hierarchy alive
  velk::TransactionTarget target_;
  uint32_t base_;
  ByteOrder byteOrder_;
  std::mutex mutex_;
  bool fourByte_;  // the caller asked for 4-byte addressing
  uint8_t enter4Byte_[4];
  uint8_t command_[8];
  uint8_t block_[velk::n25q::DATA_WINDOW_SIZE];
};

}  // namespace
}  // namespace velkdev

EEProm IEEProm::create(Path path) {
  if (!path) throw InvalidArgError("No path given for the PROM access");
  if (!boost::dynamic_pointer_cast<IAxiMicronN25Q>(path->tail()))
    throw InvalidArgError("\"" + path->toString() + "\" is not an N25Q PROM controller");
  const velk::Resolved resolved = velk::resolve(path);
  if (resolved.address % 4 != 0)
    throw InvalidArgError("The PROM controller \"" + path->toString() +
                          "\" sits at an address that is not a multiple of 4");
  return boost::make_shared<velkdev::EEPromImpl>(path, resolved);
}
