// PROM images in files, raw or Intel HEX (told apart by their content): IMAGE as --check reads
// it and BASE as the packer starts from it.
#ifndef OMBREL_PACK_IMAGE_FILE_H
#define OMBREL_PACK_IMAGE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel_pack {

struct ImageFile {
  std::vector<uint8_t> bytes;  // never more than a scan can reach
  bool wasHex = false;
};

// IMAGE: raw bytes, or Intel HEX placed at its addresses in an erased image. A Failure with
// status UNREADABLE when the file cannot be read (missing, no regular file, an I/O error), and
// with status NO_ARCHIVE when what it holds is no image (malformed HEX, HEX larger than any
// image a scan reads).
ImageFile loadImage(const std::string& path);

// BASE: a raw image, its size the capacity, or Intel HEX (such as the packer's own --format hex
// output) placed at its addresses in an erased image of `capacity` bytes. A UsageError for
// `capacitySet` with a raw BASE; a Failure for the rest.
std::vector<uint8_t> loadBase(const std::string& path, uint64_t capacity, bool capacitySet);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_IMAGE_FILE_H
