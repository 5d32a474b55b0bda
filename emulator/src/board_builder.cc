// BoardBuilder: a flash image put together step by step, and a board model made from it.
#include <boost/make_shared.hpp>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "velk_emu/board_builder.h"

namespace velk_emu {
namespace {

// Collects stores and fills as a list of steps and makes flash bytes from them only in image() or
// build(), replaying the list in call order over an erased image. A store is checked against the
// capacity when it is added and again on replay, because capacity() may have shrunk in between.
// Making an image leaves the builder unchanged, so one builder can make several independent
// boards.
const uint32_t DEFAULT_CAPACITY = 64u << 20;
const uint8_t ERASED = 0xFF;

}  // namespace

BoardBuilder::BoardBuilder()
    : capacity_(DEFAULT_CAPACITY),
      tarballAddress_(0),
      tarballAddressSet_(false),
      tarballAt_(0),
      name_("emulated board") {}

BoardBuilder& BoardBuilder::capacity(uint32_t bytes) {
  if (bytes == 0) throw std::runtime_error("emulated board: the flash capacity must not be 0");
  capacity_ = bytes;
  return *this;
}

BoardBuilder& BoardBuilder::flashImage(const std::vector<uint8_t>& bytes) {
  // The capacity comes first because bytesAt() checks against it. Earlier steps stay in the list
  // and must still fit the new size when the image is made.
  capacity(flashCapacity(bytes.size()));
  return bytesAt(bytes, 0);
}

BoardBuilder& BoardBuilder::tarball(const std::vector<uint8_t>& bytes, uint32_t at) {
  Step step{false, 0, at, bytes, true};
  checkFits(step, capacity_);
  steps_.push_back(std::move(step));
  // Set after the check, so an archive that does not fit changes neither the steps nor the
  // address.
  tarballAt_ = at;
  return *this;
}

BoardBuilder& BoardBuilder::bytesAt(const std::vector<uint8_t>& bytes, uint32_t at) {
  Step step{false, 0, at, bytes, false};
  checkFits(step, capacity_);
  steps_.push_back(std::move(step));
  return *this;
}

BoardBuilder& BoardBuilder::wordsAt(const std::vector<uint32_t>& words, uint32_t at) {
  std::vector<uint8_t> bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) velk::storeU32(&bytes[4 * i], words[i], BE);
  return bytesAt(bytes, at);
}

BoardBuilder& BoardBuilder::fill(uint8_t value) {
  steps_.push_back(Step{true, value, 0, std::vector<uint8_t>(), false});
  return *this;
}

BoardBuilder& BoardBuilder::tarballAddress(uint32_t address) {
  tarballAddress_ = address;
  tarballAddressSet_ = true;
  return *this;
}

BoardBuilder& BoardBuilder::name(const std::string& name) {
  name_ = name;
  return *this;
}

void BoardBuilder::checkFits(const Step& step, uint32_t capacity) const {
  if (step.isFill) return;
  // The sum is 64-bit: 0x20 bytes at 0xFFFFFFF0 would wrap to 0x10 in 32 bits and seem to fit. A
  // store ending exactly at the capacity is accepted.
  if (static_cast<uint64_t>(step.at) + step.bytes.size() <= capacity) return;
  std::ostringstream s;
  s << (step.isTarball ? "archive of " : "data of ") << step.bytes.size()
    << " bytes does not fit at 0x" << std::hex << step.at << std::dec << " in a flash of "
    << capacity << " bytes";
  throw std::runtime_error(s.str());
}

std::vector<uint8_t> BoardBuilder::image() const {
  std::vector<uint8_t> image(capacity_, ERASED);
  for (const Step& step : steps_) {
    checkFits(step, capacity_);
    if (step.isFill) {
      std::memset(image.data(), step.fillValue, image.size());
    } else if (!step.bytes.empty()) {
      std::memcpy(image.data() + step.at, step.bytes.data(), step.bytes.size());
    }
  }
  return image;
}

boost::shared_ptr<BoardModel> BoardBuilder::build() const {
  // A flag rather than a test for 0 lets tarballAddress(0) override an archive stored at 0x1000.
  uint32_t reg = tarballAddressSet_ ? tarballAddress_ : tarballAt_;
  return boost::make_shared<BoardModel>(image(), reg, name_);
}

}  // namespace velk_emu
