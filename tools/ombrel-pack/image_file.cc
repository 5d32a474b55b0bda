#include "tools/ombrel-pack/image_file.h"

#include "archive/intel_hex.h"
#include "archive/prom_scan.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/ombrel-pack/options.h"

namespace ombrel_pack {

namespace {

namespace oa = ombrel::archive;
using ombrel::tool::Failure;

// A scan reads no block that begins at or past the bound: nothing past this is ever read.
const uint64_t SCAN_REACH = uint64_t(oa::PROM_SCAN_BOUND) + 256;
// How much of a file tells HEX from a raw image.
const uint64_t HEAD_BYTES = 4096;

// The most text a HEX image of `bytes` bytes takes: two hexadecimal digits a byte, and the
// records' own characters.
uint64_t hexTextBound(uint64_t bytes) { return 4 * bytes + (1u << 20); }

}  // namespace

ImageFile loadImage(const std::string& path) {
  ImageFile file;
  try {
    uint64_t size = 0;
    const std::vector<uint8_t> head =
        ombrel::tool::readRegularFilePrefix("IMAGE", path, HEAD_BYTES, &size);
    file.wasHex = oa::looksLikeIntelHex(head);
    if (!file.wasHex) {
      file.bytes = ombrel::tool::readRegularFilePrefix("IMAGE", path, SCAN_REACH);
      return file;
    }
    if (size > hexTextBound(SCAN_REACH))
      throw Failure("IMAGE " + path + " is Intel HEX of " + std::to_string(size) +
                        " bytes, more than any image a board's scan reads takes",
                    NO_ARCHIVE);
    const std::vector<uint8_t> text =
        ombrel::tool::readRegularFile("IMAGE", path, hexTextBound(SCAN_REACH));
    try {
      file.bytes = oa::readIntelHex(text, 0, SCAN_REACH).image;
    } catch (const oa::HexError& e) {
      throw Failure("IMAGE " + path + ": " + e.what(), NO_ARCHIVE);
    }
    return file;
  } catch (const Failure& e) {
    if (e.status() == NO_ARCHIVE) throw;
    throw Failure(e.what(), UNREADABLE);
  }
}

std::vector<uint8_t> loadBase(const std::string& path, uint64_t capacity, bool capacitySet) {
  const std::vector<uint8_t> head = ombrel::tool::readRegularFilePrefix("BASE", path, HEAD_BYTES);
  if (!oa::looksLikeIntelHex(head)) {
    if (capacitySet)
      throw ombrel::tool::UsageError(
          "--capacity goes with an Intel HEX BASE; a raw BASE's size is the capacity");
    return ombrel::tool::readRegularFile("BASE", path, MAX_CAPACITY);
  }
  const std::vector<uint8_t> text =
      ombrel::tool::readRegularFile("BASE", path, hexTextBound(capacity));
  try {
    return oa::readIntelHex(text, capacity).image;
  } catch (const oa::HexError& e) {
    throw Failure("BASE " + path + ": " + e.what());
  }
}

}  // namespace ombrel_pack
