/*
 * Works out which bytes a board would get for an archive held in flash, and names the first way
 * they differ from the archive. A scan only measures the extent: it keeps addresses and a word
 * count, not data, so turning it into bytes reads the same flash again and needs that image
 * unchanged. The comparison runs the scan first, settles differences in length from the word
 * counts, and looks at bytes only when those agree. The search for erased words needs no flash,
 * just the archive's own bytes.
 */
#include "archive/prom_scan.h"

#include <cstdio>

namespace ombrel {
namespace archive {

// The wrap is taken per byte, so a word may straddle the flash's end. The size must not be 0, as
// it is the divisor.
uint32_t promWord(const Flash& flash, uint64_t address) {
  uint32_t w = 0;
  for (uint64_t k = 0; k < 4; ++k) w = (w << 8) | flash.bytes[(address + k) % flash.size];
  return w;
}

PromScan scanProm(const Flash& flash, uint32_t start) {
  PromScan scan;
  scan.start = start;
  scan.endAddress = start;
  if (start >= PROM_SCAN_BOUND || flash.size == 0) return scan;  // NoEnd: nothing is read
  scan.firstWord = promWord(flash, start);
  if ((scan.firstWord >> 16) != GZIP_MAGIC) {
    scan.outcome = PromScan::Outcome::WrongMagic;
    return scan;
  }
  // Blocks are read at start, start + 256, ... while their address lies below the bound; a
  // block that begins below it is read whole, even when it reaches past it.
  const uint64_t blocks = (uint64_t(PROM_SCAN_BOUND) - start + 255) / 256;
  // A start of 0x7FFFFF0 lies 16 bytes below the bound: (16 + 255) / 256 gives one block, so 64
  // words are read, the last ones past the bound.
  const uint64_t limit = blocks * PROM_BLOCK_WORDS;
  uint64_t n = 0;
  while (n < limit && promWord(flash, uint64_t(start) + 4 * n) != ERASED_WORD) ++n;
  // Set before the NoEnd return, because scannedBytes needs the count in that case too.
  scan.words = n;
  if (n == limit) return scan;  // NoEnd
  scan.outcome = PromScan::Outcome::Read;
  scan.endAddress = static_cast<uint32_t>(start + 4 * n);
  return scan;
}

std::vector<uint8_t> trimmedWordBytes(uint32_t word) {
  std::vector<uint8_t> b = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                            uint8_t(word)};
  // Stops at the first byte from the end that is not 0xFF, so 0x12FF34FF gives 12 FF 34 00, while
  // 0x12345678 gives 12 34 56 78 00.
  int i = 3;
  while (i >= 0 && b[i] == 0xFF) b[i--] = 0x00;
  if (i == 3) b.push_back(0x00);  // no erase fill to turn into zeros: one zero byte marks the end
  return b;
}

std::vector<uint8_t> scannedBytes(const Flash& flash, const PromScan& scan) {
  std::vector<uint8_t> out;
  // With no words there is no last word to hold back; a Read scan has at least one, since the
  // magic word is not erased.
  if (scan.outcome == PromScan::Outcome::WrongMagic || scan.words == 0) return out;
  out.reserve(4 * scan.words + 1);
  for (uint64_t i = 0; i + 1 < scan.words; ++i) {
    const uint32_t w = promWord(flash, uint64_t(scan.start) + 4 * i);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(w >> shift));
  }
  // NoEnd: the held-back last word is never written.
  if (scan.outcome == PromScan::Outcome::Read) {
    const std::vector<uint8_t> last =
        trimmedWordBytes(promWord(flash, uint64_t(scan.start) + 4 * (scan.words - 1)));
    out.insert(out.end(), last.begin(), last.end());
  }
  return out;
}

std::string hexAddress(uint64_t address) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(address));
  return buf;
}

ReadBack readBack(const std::vector<uint8_t>& archive, const Flash& flash, uint32_t start) {
  ReadBack r;
  r.archiveSize = archive.size();
  r.scan = scanProm(flash, start);
  r.at = start;
  if (r.scan.outcome == PromScan::Outcome::WrongMagic) {
    r.kind = ReadBack::Kind::WrongMagic;
    return r;
  }
  if (r.scan.outcome == PromScan::Outcome::NoEnd) {
    r.kind = ReadBack::Kind::NoEnd;
    return r;
  }
  // Rounded up, since a partial last word is still read whole: 10 bytes take 3 words.
  const uint64_t words = (archive.size() + 3) / 4;
  if (r.scan.words < words) {
    r.kind = ReadBack::Kind::CutShort;
    r.at = r.scan.endAddress;
    return r;
  }
  if (r.scan.words > words) {
    r.kind = ReadBack::Kind::RunsOn;
    r.at = static_cast<uint32_t>(start + 4 * words);
    return r;
  }
  // The word counts are equal here, so at least as many bytes come back as the archive has, and
  // indexing by archive offset stays in range.
  const std::vector<uint8_t> got = scannedBytes(flash, r.scan);
  for (size_t i = 0; i < archive.size(); ++i) {
    if (got[i] != archive[i]) {
      r.kind = ReadBack::Kind::TailTrimmed;
      r.at = static_cast<uint32_t>(start + i);
      return r;
    }
  }
  // A 10-byte archive gives 12 bytes, the last two being erase fill turned to zero; a 12-byte one
  // gives 13 with the appended zero.
  for (size_t i = archive.size(); i < got.size(); ++i) {
    // The last word's bytes past the archive were not erase fill.
    if (got[i] != 0) {
      r.kind = ReadBack::Kind::RunsOn;
      r.at = static_cast<uint32_t>(start + i);
      return r;
    }
  }
  r.kind = ReadBack::Kind::Exact;
  return r;
}

std::string ReadBack::problem() const {
  const std::string size = std::to_string(archiveSize) + " bytes";
  switch (kind) {
    case Kind::Exact:
      return "";
    case Kind::CutShort:
      return "cut short at " + hexAddress(at) + " by an erased-looking word (0xFFFFFFFF " +
             std::to_string(at - scan.start) + " bytes into the archive of " + size + ")";
    case Kind::TailTrimmed:
      return "altered by the tail trim: the archive's last byte 0xFF at " + hexAddress(at) +
             " reads back as 0x00";
    case Kind::RunsOn:
      return "no erased word right after the archive: data at " + hexAddress(at) +
             " is read as part of it, up to " + hexAddress(scan.endAddress);
    case Kind::WrongMagic:
      return "wrong magic at " + hexAddress(scan.start) + ": the first word is " +
             hexAddress(scan.firstWord) + ", not 1F 8B ...";
    case Kind::NoEnd:
      return "no end before the bound: no erased word from " + hexAddress(scan.start) + " up to " +
             hexAddress(PROM_SCAN_BOUND);
  }
  return "";
}

std::vector<size_t> erasedWordOffsets(const std::vector<uint8_t>& archive) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i < archive.size(); i += 4) {
    bool erased = true;
    // Positions past the archive's end count as 0xFF: with 6 bytes whose last two are 0xFF, offset
    // 4 is listed.
    for (size_t k = i; k < i + 4 && erased; ++k) erased = k >= archive.size() || archive[k] == 0xFF;
    if (erased) offsets.push_back(i);
  }
  return offsets;
}

}  // namespace archive
}  // namespace ombrel
