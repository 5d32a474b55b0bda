// BoardBuilder: the only way boards are made, in tests, benchmarks and velk-board-emu.
#ifndef VELK_EMU_BOARD_BUILDER_H
#define VELK_EMU_BOARD_BUILDER_H

#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "velk_emu/board_model.h"

namespace velk_emu {

// Builds a flash image and a model, for tests:
//   auto board = BoardBuilder().capacity(1 << 20).tarball(bytes, 0x1000).build();
class BoardBuilder {
 public:
  BoardBuilder();
  // Flash size in bytes; the image starts erased (every byte 0xFF). Default 64 MiB; 0 throws
  // std::runtime_error.
  BoardBuilder& capacity(uint32_t bytes);
  // Starts from a whole flash image: the capacity becomes its size (std::runtime_error when it
  // is empty or larger than 32-bit addresses reach) and its bytes are stored from address 0.
  BoardBuilder& flashImage(const std::vector<uint8_t>& bytes);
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

#endif  // VELK_EMU_BOARD_BUILDER_H
