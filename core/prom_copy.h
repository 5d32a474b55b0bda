// Copies the stored archive out of a board's PROM into an open file: from the start address
// on, one PROM block (64 words, 256 bytes) at a time, the gzip magic checked in the first word,
// every word up to the first erased word (0xFFFFFFFF) written most significant byte first, and
// the archive's last word given the tail trim (its trailing 0xFF erase fill turned into 0x00
// bytes, or one 0x00 appended when it has none).
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_PROM_COPY_H
#define OMBREL_CORE_PROM_COPY_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

namespace ombrel {
namespace core {

const uint32_t PROM_BLOCK_WORDS = 64;
const uint32_t PROM_BLOCK_BYTES = 256;
const uint32_t ERASED_WORD = 0xFFFFFFFF;
const uint16_t GZIP_MAGIC = 0x1F8B;
// The largest N25Q part holds 1 Gbit. No archive extends past it, so a scan that gets this far
// has met a PROM without an erased word, and no block is read at or past it.
const uint32_t PROM_SCAN_BOUND = 0x8000000;

// The PROM as the copy reads it. Its errors (the framework's) pass through the copy unchanged.
class PromSource {
 public:
  virtual ~PromSource() = default;
  // Called once per copy, before the first read.
  virtual void selectAddressing32() = 0;
  // Fills `words` (PROM_BLOCK_WORDS of them) with the block at byte address `address`.
  virtual void readBlock(uint32_t address, uint32_t* words) = 0;
};

struct CopyProgress {
  uint32_t nextAddress = 0;  // the address of the next block to read
  uint64_t bytesWritten = 0;
};

struct CopyResult {
  uint32_t startAddress = 0;
  // The address of the block in which the erased word was found, plus four bytes per word of
  // that block before it: the end of the stored archive's words.
  uint32_t endAddress = 0;
  uint64_t bytesWritten = 0;  // bytes of the output file, the tail trim's included
  uint32_t firstWord = 0;
};

// Copies the archive at `start` from `prom` into `fd` (written from its current offset). Throws
// CoreError WrongMagic (with the first word), NoEnd (the address where the bound was met), or
// OutputUnwritable (with the errno); the file then holds what was written before. The file is
// not closed here.
CopyResult copyArchive(PromSource& prom, uint32_t start, int fd,
                       const std::function<void(const CopyProgress&)>& progress = {});

// The bytes the tail trim gives `word`: four, or five when a 0x00 is appended. Returns the count.
size_t tailTrimmedBytes(uint32_t word, unsigned char out[5]);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_PROM_COPY_H
