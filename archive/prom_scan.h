// How a board's reader takes a stored archive out of its PROM, modelled on a flash image in
// memory: from the start address on, PROM blocks of 64 words, the gzip magic in the first word,
// every word up to the first erased word (0xFFFFFFFF), most significant byte first, the last
// word with the tail trim, and no end before PROM address 0x8000000 is a failure.
//
// This model is written from the stored-archive layout alone, apart from the library's code, so
// that the fuzz target can compare the two. ombrel-pack (its --check and the verification of
// the images it builds) and velk-board-emu --tarball use it to tell what a board would read.
//
// Internal to the product: linked statically, never exported.
#ifndef OMBREL_ARCHIVE_PROM_SCAN_H
#define OMBREL_ARCHIVE_PROM_SCAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {
namespace archive {

const uint32_t PROM_SCAN_BOUND = 0x8000000;  // no PROM block is read at or past this address
const uint32_t PROM_BLOCK_WORDS = 64;
const uint32_t ERASED_WORD = 0xFFFFFFFF;
const uint16_t GZIP_MAGIC = 0x1F8B;

// A flash image as a board serves it: `size` bytes, read addresses wrapping at its end.
struct Flash {
  const uint8_t* bytes;
  size_t size;
};

// The PROM word at byte address `address`: four bytes, the first most significant.
uint32_t promWord(const Flash& flash, uint64_t address);

struct PromScan {
  enum class Outcome {
    Read,        // an erased word ended the archive
    WrongMagic,  // the first word's upper 16 bits are not 1F 8B
    NoEnd,       // no erased word in the blocks below the bound (or the start is at or past it)
  };
  Outcome outcome = Outcome::NoEnd;
  uint32_t start = 0;
  uint64_t words = 0;  // data words before the erased word (Read), or read whole (NoEnd)
  // Read: the address of the erased word that ended the archive. Otherwise the start address.
  uint32_t endAddress = 0;
  uint32_t firstWord = 0;  // the word at the start address (when the start is below the bound)
};

PromScan scanProm(const Flash& flash, uint32_t start);

// The bytes the reader writes for `scan`: for Read, every word but the last as it is and the
// last with the tail trim (its trailing 0xFF bytes become 0x00, or one 0x00 is appended when it
// has none); for NoEnd, the words written before the failure (all but the held-back last one);
// nothing for WrongMagic.
std::vector<uint8_t> scannedBytes(const Flash& flash, const PromScan& scan);

// The tail trim of one word, as bytes.
std::vector<uint8_t> trimmedWordBytes(uint32_t word);

// Whether a stored archive reads back exact: what a board gives for `archive` when the flash
// holds it from `start` on.
struct ReadBack {
  enum class Kind {
    Exact,        // the archive's bytes, followed by nothing but the tail trim's zero bytes
    CutShort,     // an erased-looking word inside the archive ended the scan
    TailTrimmed,  // the archive's own last 0xFF bytes became 0x00
    RunsOn,       // no erased word right after the archive: the scan went on past its end
    WrongMagic,
    NoEnd,
  };
  Kind kind = Kind::Exact;
  PromScan scan;
  uint32_t at = 0;  // CutShort: the erased word's address; TailTrimmed: the first byte altered;
                    // RunsOn: the first address past the archive that is not erased
  size_t archiveSize = 0;
  // One line that says what a board would give, with addresses ("" for Exact).
  std::string problem() const;
};

ReadBack readBack(const std::vector<uint8_t>& archive, const Flash& flash, uint32_t start);

// The offset, from the archive's first byte, of each aligned word 0xFFFFFFFF inside it when it
// is stored from an address that is a multiple of four (the last partial word counted with its
// erase fill).
std::vector<size_t> erasedWordOffsets(const std::vector<uint8_t>& archive);

std::string hexAddress(uint64_t address);  // "0x%08X" (more digits past 32 bits)

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_PROM_SCAN_H
