// How a gzip archive is laid out for a PROM so that a board's reader gives it back exact: no
// word 0xFFFFFFFF at a word position counted from the archive's first byte (the reader would end
// the archive there), and no 0xFF as the archive's last byte (the tail trim would turn it into
// 0x00). The archive's start address is a multiple of four, so word positions in the PROM and in
// the archive agree.
//
// The cheap fixes come first and keep the deflate data; the last one always succeeds:
//   1. as given, when it already reads back exact;
//   2. re-wrapped: the gzip header written again, one to three bytes longer (a comment), which
//      moves every word boundary of the deflate data; a time stamp 0xFFFFFFFF set to 0; a zero
//      byte appended after a last byte 0xFF;
//   3. recompressed with zlib, a few settings, each re-wrapped as in 2;
//   4. stored blocks: the tar stream stored uncompressed, the block boundaries chosen so that
//      no aligned word is erased (see storedBlockGzip for why this always works).
//
// Used by ombrel-pack; the reader's side is modelled in prom_scan.h. Internal to the product.
#ifndef OMBREL_ARCHIVE_PROM_LAYOUT_H
#define OMBREL_ARCHIVE_PROM_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel {
namespace archive {

// The input is no gzip data that the layout can take apart or inflate.
class LayoutError : public std::runtime_error {
 public:
  explicit LayoutError(const std::string& what) : std::runtime_error(what) {}
};

struct LayoutReport {
  enum class Fix { AsGiven, Rewrapped, Recompressed, StoredBlocks };
  Fix fix = Fix::AsGiven;
  // One line that says which fix was used and why, with offsets where it helps.
  std::string summary;
  // Further lines: a zero byte appended, a time stamp set to 0, zero bytes after the tar stream.
  std::vector<std::string> details;
  size_t givenBytes = 0;   // the archive as given
  size_t storedBytes = 0;  // the archive as laid out
};

const char* fixName(LayoutReport::Fix fix);  // "as given", "re-wrapped", ...

// "1 byte", "2 bytes": `n` and the word for it, as the reports count things.
std::string plural(uint64_t n, const std::string& one, const std::string& many);

struct PromLayout {
  std::vector<uint8_t> bytes;  // the archive as it goes into the PROM
  LayoutReport report;
};

// Whether `archive`, stored from a word-aligned address and followed by an erased word, reads
// back exact: no aligned 0xFFFFFFFF (the last partial word counted with its erase fill) and a
// last byte other than 0xFF.
bool readsBackExact(const std::vector<uint8_t>& archive);

// Lays out the gzip archive `gz` (one or more members). `tar` is its tar stream when the caller
// has it already (nullptr: inflated here when a fix needs it). The result inflates to the same
// tar stream, but where the stored-block fix has to add zero bytes after it (then said in the
// report). Throws LayoutError when `gz` is no gzip data.
PromLayout layOutArchive(const std::vector<uint8_t>& gz, const std::vector<uint8_t>* tar = nullptr);

// ---- the pieces, for the tools and the tests ---------------------------------------------------

// Every gzip member of `gz` inflated, one after the other; zero bytes after the last member are
// padding. LayoutError on bad data.
std::vector<uint8_t> inflateMembers(const std::vector<uint8_t>& gz);

// One gzip member holding `data`, deflated by zlib at `level` with `strategy`, behind a header
// with no name and time 0.
std::vector<uint8_t> gzipMember(const std::vector<uint8_t>& data, int level, int strategy);

// The same gzip member deflated in pieces of 1 MiB on several threads, each primed with the 32 KiB
// before it (as pigz does), the pieces joined by sync flushes into one deflate stream. The bytes
// depend on the data and the level alone, not on the number of threads.
std::vector<uint8_t> gzipMemberInPieces(const std::vector<uint8_t>& data, int level);

// The gzip header written again `pad` (0 to 3) bytes longer with a comment, its time stamp set
// to 0 when it is 0xFFFFFFFF, the rest as given; false when `gz` has no complete gzip header or
// the result still does not read back exact.
bool rewrap(const std::vector<uint8_t>& gz, std::vector<uint8_t>* out, LayoutReport* report);

// `data` as one gzip member of stored deflate blocks that reads back exact. Always succeeds for
// data up to 4 GiB; `zerosAdded` says how many zero bytes it put after `data` (0 unless the
// trailer leaves no other way, which no tar stream, a multiple of 512 bytes, needs).
std::vector<uint8_t> storedBlockGzip(const std::vector<uint8_t>& data, size_t* zerosAdded);

// The end of a stored-block member whose deflate data so far ends at archive offset `at`: two
// to five bytes of empty fixed-Huffman blocks, the last one final, that put the trailer (CRC-32
// and ISIZE, little-endian) where none of its aligned words is erased, and a zero byte after a
// last byte 0xFF. False when no placement works (only when ISIZE's low byte is 0xFF).
bool storedTrailer(size_t at, uint32_t crc, uint32_t isize, std::vector<uint8_t>* out);

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_PROM_LAYOUT_H
