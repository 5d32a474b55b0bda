// Intel HEX, as programmers keep PROM images: writing a span of an image, telling a HEX file
// from a raw image by its content, and reading one back into an erased image at its addresses.
// Shared by ombrel-pack and velk-board-emu. Internal to the product.
#ifndef OMBREL_ARCHIVE_INTEL_HEX_H
#define OMBREL_ARCHIVE_INTEL_HEX_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel {
namespace archive {

class HexError : public std::runtime_error {
 public:
  explicit HexError(const std::string& what) : std::runtime_error(what) {}
};

// Data records of 16 bytes for the bytes [from, to) of `image`, each 64 KiB page announced by an
// extended linear address record, and the end-of-file record.
std::string intelHex(const uint8_t* image, uint64_t from, uint64_t to);

// Whether `file` is Intel HEX rather than a raw image: its first line is a well-formed record
// (':' and hexadecimal digits with a matching checksum). A raw image holding an archive at 0
// begins with the gzip magic, 1F 8B, never with ':'.
bool looksLikeIntelHex(const std::vector<uint8_t>& file);

struct HexImage {
  std::vector<uint8_t> image;  // erased (0xFF) where no record put data
  uint64_t lowest = 0;         // the first address a record filled
  uint64_t highest = 0;        // one past the last address a record filled
};

// Reads every record (data, end of file, extended segment and linear addresses; the start
// address records are ignored) into an erased image of `capacity` bytes, or, with `capacity`
// 0, of the smallest power of two, at least 4 KiB, that holds the data and one erased word after
// it, at most 4 GiB. Bytes at or past `keepBelow` are checked but not stored (a scan never reads
// them). HexError naming the line on a malformed record, a missing end-of-file record, data at
// or past address 2^32 (naming the record's address), or data past the capacity.
HexImage readIntelHex(const std::vector<uint8_t>& file, uint64_t capacity,
                      uint64_t keepBelow = UINT64_MAX);

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_INTEL_HEX_H
