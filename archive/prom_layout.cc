#include "archive/prom_layout.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "archive/prom_scan.h"

namespace ombrel {
namespace archive {

namespace {

const uint8_t FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10;

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t crcOf(const uint8_t* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const size_t n = std::min<size_t>(size, 1u << 30);
    crc = crc32(crc, data, static_cast<uInt>(n));
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

// The first gzip member's header, taken apart so that it can be written again longer.
struct GzipHeader {
  uint8_t flags = 0;
  uint32_t mtime = 0;
  uint8_t xfl = 0;
  uint8_t os = 3;
  std::vector<uint8_t> extra;  // FEXTRA: the field's data
  std::string name;            // FNAME
  std::string comment;         // FCOMMENT
  size_t length = 0;           // bytes the header takes
};

bool parseHeader(const std::vector<uint8_t>& gz, GzipHeader* h) {
  if (gz.size() < 10 || gz[0] != 0x1F || gz[1] != 0x8B || gz[2] != 0x08) return false;
  h->flags = gz[3];
  h->mtime = uint32_t(gz[4]) | uint32_t(gz[5]) << 8 | uint32_t(gz[6]) << 16 | uint32_t(gz[7]) << 24;
  h->xfl = gz[8];
  h->os = gz[9];
  size_t pos = 10;
  if (h->flags & FEXTRA) {
    if (pos + 2 > gz.size()) return false;
    const size_t xlen = gz[pos] | size_t(gz[pos + 1]) << 8;
    pos += 2;
    if (pos + xlen > gz.size()) return false;
    h->extra.assign(gz.begin() + pos, gz.begin() + pos + xlen);
    pos += xlen;
  }
  const auto zeroTerminated = [&](std::string* s) {
    const size_t start = pos;
    while (pos < gz.size() && gz[pos] != 0) ++pos;
    if (pos == gz.size()) return false;
    s->assign(gz.begin() + start, gz.begin() + pos);
    ++pos;
    return true;
  };
  if ((h->flags & FNAME) && !zeroTerminated(&h->name)) return false;
  if ((h->flags & FCOMMENT) && !zeroTerminated(&h->comment)) return false;
  if (h->flags & FHCRC) pos += 2;
  if (pos > gz.size()) return false;
  h->length = pos;
  return true;
}

// The header written again, `pad` bytes longer through its comment (added, or lengthened with
// spaces), the header CRC recomputed when there is one.
std::vector<uint8_t> writeHeader(const GzipHeader& h, unsigned pad, bool zeroMtime) {
  std::vector<uint8_t> out = {0x1F, 0x8B, 0x08};
  uint8_t flags = h.flags & (FHCRC | FEXTRA | FNAME | FCOMMENT);
  std::string comment = h.comment;
  if (pad > 0) {
    if (!(flags & FCOMMENT)) {
      flags |= FCOMMENT;
      comment = std::string(pad - 1, ' ');
    } else {
      comment += std::string(pad, ' ');
    }
  }
  out.push_back(flags);
  putLe32(out, zeroMtime ? 0 : h.mtime);
  out.push_back(h.xfl);
  out.push_back(h.os);
  if (flags & FEXTRA) {
    out.push_back(static_cast<uint8_t>(h.extra.size()));
    out.push_back(static_cast<uint8_t>(h.extra.size() >> 8));
    out.insert(out.end(), h.extra.begin(), h.extra.end());
  }
  if (flags & FNAME) {
    out.insert(out.end(), h.name.begin(), h.name.end());
    out.push_back(0);
  }
  if (flags & FCOMMENT) {
    out.insert(out.end(), comment.begin(), comment.end());
    out.push_back(0);
  }
  if (flags & FHCRC) {
    const uint32_t crc = crcOf(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return out;
}

struct Run {
  size_t at = 0;
  size_t length = 0;
};
Run longestFfRun(const std::vector<uint8_t>& bytes) {
  Run best, cur;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0xFF) {
      cur.length = 0;
      continue;
    }
    if (cur.length++ == 0) cur.at = i;
    if (cur.length > best.length) best = cur;
  }
  return best;
}

// The bytes of `m` empty fixed-Huffman deflate blocks, the last one final, from a byte
// boundary: each block is BFINAL, BTYPE 01 (written 1 then 0) and the 7-bit end-of-block code
// 0000000, ten bits; the last byte is padded with zero bits.
std::vector<uint8_t> emptyFixedBlocks(unsigned m) {
  std::vector<uint8_t> out((10 * m + 7) / 8, 0);
  for (unsigned k = 0; k < m; ++k) {
    const unsigned bit = 10 * k;
    if (k + 1 == m) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));  // BFINAL
    out[(bit + 1) / 8] |= static_cast<uint8_t>(1u << ((bit + 1) % 8));      // BTYPE bit 0
  }
  return out;
}

// Whether the bytes `tail`, stored from archive offset `at` and followed by erase fill, hold no
// erased aligned word that begins at or after `at`, and end in a byte other than 0xFF.
bool tailReadsBack(size_t at, const std::vector<uint8_t>& tail) {
  if (tail.empty() || tail.back() == 0xFF) return false;
  for (size_t word = (at + 3) / 4 * 4; word < at + tail.size(); word += 4) {
    bool erased = true;
    for (size_t k = word; k < word + 4 && erased; ++k)
      erased = k >= at + tail.size() || tail[k - at] == 0xFF;
    if (erased) return false;
  }
  return true;
}

struct Recompression {
  int level;
  int strategy;
  const char* name;
};
const Recompression RECOMPRESSIONS[] = {
    {9, Z_DEFAULT_STRATEGY, "zlib level 9"}, {6, Z_DEFAULT_STRATEGY, "zlib level 6"},
    {1, Z_DEFAULT_STRATEGY, "zlib level 1"}, {9, Z_FILTERED, "zlib level 9, filtered"},
    {9, Z_RLE, "zlib level 9, run-length"},  {9, Z_HUFFMAN_ONLY, "zlib Huffman only"},
};

}  // namespace

std::string plural(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* fixName(LayoutReport::Fix fix) {
  switch (fix) {
    case LayoutReport::Fix::AsGiven:
      return "as given";
    case LayoutReport::Fix::Rewrapped:
      return "re-wrapped";
    case LayoutReport::Fix::Recompressed:
      return "recompressed";
    case LayoutReport::Fix::StoredBlocks:
      return "stored blocks";
  }
  return "";
}

bool readsBackExact(const std::vector<uint8_t>& archive) {
  return !archive.empty() && archive.back() != 0xFF && erasedWordOffsets(archive).empty();
}

std::vector<uint8_t> inflateMembers(const std::vector<uint8_t>& gz) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  std::vector<uint8_t> buf(1 << 16);
  while (pos < gz.size()) {
    if (std::all_of(gz.begin() + pos, gz.end(), [](uint8_t b) { return b == 0; })) break;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 16 + 15) != Z_OK) throw LayoutError("zlib cannot start inflating");
    z.next_in = const_cast<Bytef*>(gz.data() + pos);
    size_t inLeft = gz.size() - pos;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (inLeft == 0) {
          inflateEnd(&z);
          throw LayoutError("the gzip member at offset " + std::to_string(pos) +
                            " ends before its data is complete");
        }
        z.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
        inLeft -= z.avail_in;
      }
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        inflateEnd(&z);
        throw LayoutError("cannot inflate the gzip member at offset " + std::to_string(pos));
      }
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    }
    pos += z.total_in;
    inflateEnd(&z);
  }
  return out;
}

std::vector<uint8_t> gzipMember(const std::vector<uint8_t>& data, int level, int strategy) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
    throw LayoutError("zlib cannot start compressing");
  std::vector<uint8_t> out = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  out[8] = level == 9 ? 2 : level == 1 ? 4 : 0;
  const size_t head = out.size();
  out.resize(head + deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.next_out = out.data() + head;
  size_t inLeft = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
      inLeft -= z.avail_in;
    }
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - head - z.total_out, 1u << 30));
    rc = deflate(&z, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw LayoutError("zlib failed to compress");
    }
  }
  out.resize(head + z.total_out);
  deflateEnd(&z);
  putLe32(out, crcOf(data.data(), data.size()));
  putLe32(out, static_cast<uint32_t>(data.size()));
  return out;
}

std::vector<uint8_t> gzipMemberInPieces(const std::vector<uint8_t>& data, int level) {
  const size_t piece = 1u << 20;
  const size_t window = 32u << 10;
  const size_t count = std::max<size_t>(1, (data.size() + piece - 1) / piece);
  std::vector<std::vector<uint8_t>> out(count);
  std::vector<int> failed(count, 0);
  const auto deflatePiece = [&](size_t i) {
    const size_t from = i * piece;
    const size_t to = std::min(data.size(), from + piece);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      failed[i] = 1;
      return;
    }
    if (i > 0) {
      const size_t dict = std::min(window, from);
      deflateSetDictionary(&z, data.data() + from - dict, static_cast<uInt>(dict));
    }
    std::vector<uint8_t>& o = out[i];
    o.resize(deflateBound(&z, to - from) + 64);
    z.next_in = const_cast<Bytef*>(data.data() + from);
    z.avail_in = static_cast<uInt>(to - from);
    z.next_out = o.data();
    z.avail_out = static_cast<uInt>(o.size());
    const bool last = i + 1 == count;
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) failed[i] = 1;
    o.resize(z.total_out);
    deflateEnd(&z);
  };
  const size_t threads =
      std::max<size_t>(1, std::min<size_t>(count, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (size_t i = t; i < count; i += threads) deflatePiece(i);
    });
  for (std::thread& th : pool) th.join();
  if (std::find(failed.begin(), failed.end(), 1) != failed.end())
    throw LayoutError("zlib failed to compress");

  std::vector<uint8_t> gz = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  gz[8] = level == 9 ? 2 : level == 1 ? 4 : 0;
  size_t total = gz.size() + 8;
  for (const std::vector<uint8_t>& o : out) total += o.size();
  gz.reserve(total);
  for (const std::vector<uint8_t>& o : out) gz.insert(gz.end(), o.begin(), o.end());
  putLe32(gz, crcOf(data.data(), data.size()));
  putLe32(gz, static_cast<uint32_t>(data.size()));
  return gz;
}

// `gz` with its header `h` rewritten `pad` bytes longer (an erased time stamp made 0), and a
// zero byte appended when its last byte is 0xFF.
std::vector<uint8_t> rewrapped(const std::vector<uint8_t>& gz, const GzipHeader& h, unsigned pad) {
  const bool erasedMtime = h.mtime == 0xFFFFFFFF;
  std::vector<uint8_t> bytes;
  if (pad == 0 && !erasedMtime)
    bytes.assign(gz.begin(), gz.begin() + h.length);
  else
    bytes = writeHeader(h, pad, erasedMtime);
  bytes.insert(bytes.end(), gz.begin() + h.length, gz.end());
  if (!gz.empty() && gz.back() == 0xFF) bytes.push_back(0x00);
  return bytes;
}

// Why no header 0 to 3 bytes longer helps `gz`: for each padding, the offset in `gz` of the first
// aligned 0xFFFFFFFF that remains.
std::string noPaddingHelps(const std::vector<uint8_t>& gz) {
  GzipHeader h;
  std::string firsts;
  if (parseHeader(gz, &h)) {
    for (unsigned pad = 0; pad <= 3; ++pad) {
      const std::vector<uint8_t> bytes = rewrapped(gz, h, pad);
      const std::vector<size_t> erased = erasedWordOffsets(bytes);
      if (erased.empty()) continue;
      const size_t shift = bytes.size() - gz.size() - (gz.back() == 0xFF ? 1 : 0);
      firsts += std::string(firsts.empty() ? "" : ", ") +
                (erased[0] >= shift ? hexAddress(erased[0] - shift) : "in the header") + " with " +
                plural(pad, "byte", "bytes") + " more";
    }
  }
  return "no gzip header 0 to 3 bytes longer moves the word boundaries off every aligned "
         "0xFFFFFFFF in the archive" +
         (firsts.empty() ? std::string() : " (the first one remaining: at " + firsts + ")");
}

bool rewrap(const std::vector<uint8_t>& gz, std::vector<uint8_t>* out, LayoutReport* report) {
  GzipHeader h;
  if (!parseHeader(gz, &h)) return false;
  const bool lastIsFf = !gz.empty() && gz.back() == 0xFF;
  const bool erasedMtime = h.mtime == 0xFFFFFFFF;
  for (unsigned pad = 0; pad <= 3; ++pad) {
    std::vector<uint8_t> bytes = rewrapped(gz, h, pad);
    if (!readsBackExact(bytes)) continue;

    const std::vector<size_t> erased = erasedWordOffsets(gz);
    report->details.clear();
    if (pad > 0)
      report->summary = "re-wrapped the gzip header: a comment " + plural(pad, "byte", "bytes") +
                        " longer moves every word boundary, so that the " +
                        plural(erased.size(), "aligned 0xFFFFFFFF", "aligned 0xFFFFFFFF words") +
                        " (the first at offset " + hexAddress(erased.empty() ? 0 : erased[0]) +
                        ") no longer end the scan; the deflate data is unchanged";
    if (erasedMtime) {
      const std::string line =
          "re-wrapped the gzip header: its modification time 0xFFFFFFFF, an erased-looking "
          "word, is now 0";
      if (report->summary.empty() || pad == 0)
        report->summary = line;
      else
        report->details.push_back(line);
    }
    if (lastIsFf) {
      const std::string line =
          "appended a zero byte: the archive's last byte is 0xFF, which the tail trim would "
          "turn into 0x00";
      if (pad == 0 && !erasedMtime)
        report->summary = line;
      else
        report->details.push_back(line);
    }
    report->fix = pad == 0 && !erasedMtime && !lastIsFf ? LayoutReport::Fix::AsGiven
                                                        : LayoutReport::Fix::Rewrapped;
    *out = std::move(bytes);
    return true;
  }
  return false;
}

// Why the stored-block layout always reads back exact. Offsets count from the archive's first
// byte; the archive starts at a word-aligned address, so a word is erased when the four bytes
// from an offset 4k are all 0xFF.
//
// 1. The gzip header is 11 bytes (FCOMMENT with an empty comment), none of them 0xFF. The first
//    stored block's header begins at offset 11, which is 3 modulo 4.
// 2. A stored block's header is five bytes 00 L0 L1 N0 N1 (BFINAL 0, BTYPE 00, the rest of the
//    byte padding; LEN and NLEN = ~LEN, little-endian). Every block header begins at an offset
//    3 modulo 4: its first byte 00 ends the word before it, which is therefore not erased, and
//    the next four bytes L0 L1 N0 N1 fill one whole word, which is not erased either since N0 is
//    the complement of L0. This holds for every LEN, 0xFFFF and 0x00FF included.
// 3. The block's data then begins at an offset 0 modulo 4, and each of its words lies in the
//    data alone. The block is ended before a data byte that would complete an erased word;
//    such a byte sits at an offset 3 modulo 4, so the next block header also begins there and
//    2 applies again. A block is also ended when it reaches 65535 bytes (65535 is 3 modulo 4,
//    so that end too falls at an offset 3 modulo 4). In a run of 0xFF every three data bytes
//    cost a five-byte block header; elsewhere one header per 65535 bytes, 0.008 %.
// 4. After the last data byte come two to five bytes of empty fixed-Huffman blocks, the last of
//    them final (see emptyFixedBlocks). No such byte is 0xFF (each ten-bit block holds at most
//    two one bits), so every word that holds one is not erased; their count sets the trailer's
//    offset modulo 4 freely.
// 5. The trailer is CRC-32 c0..c3 and ISIZE s0..s3. From an offset 1 modulo 4 its words are
//    [x c0 c1 c2] [c3 s0 s1 s2] [s3 fill...], x a byte of step 4: none is erased when s0, the
//    low byte of the data's length, is not 0xFF, as for every tar stream (a multiple of 512
//    bytes long). Other offsets are tried too; for data whose length is 255 modulo 256 and whose
//    trailer fits no offset, zero bytes are added to the data up to a multiple of 256 (tar
//    ignores zeros after the end of the archive), and then offset 1 works.
// 6. When the last byte, s3, is 0xFF, a zero byte is appended: the tail trim then changes only
//    erase fill, and readers take zero bytes after the last gzip member as padding.
bool storedTrailer(size_t at, uint32_t crc, uint32_t isize, std::vector<uint8_t>* out) {
  std::vector<uint8_t> trailer;
  putLe32(trailer, crc);
  putLe32(trailer, isize);
  // Offset 1 first: it works for every tar stream.
  unsigned order[4] = {1, 0, 2, 3};
  for (const unsigned residue : order) {
    for (unsigned m = 1; m <= 4; ++m) {
      std::vector<uint8_t> tail = emptyFixedBlocks(m);
      if ((at + tail.size()) % 4 != residue) continue;
      tail.insert(tail.end(), trailer.begin(), trailer.end());
      if (tail.back() == 0xFF) tail.push_back(0x00);
      if (!tailReadsBack(at, tail)) continue;
      *out = std::move(tail);
      return true;
    }
  }
  return false;
}

namespace {

bool storedBlocksOf(const uint8_t* data, size_t n, std::vector<uint8_t>* result) {
  std::vector<uint8_t>& out = *result;
  out = {0x1F, 0x8B, 0x08, FCOMMENT, 0, 0, 0, 0, 0x00, 0x03, 0x00};
  out.reserve(n + n / 8192 + 64);
  size_t i = 0;
  while (i < n) {
    const size_t headerAt = out.size();  // 3 modulo 4
    out.resize(out.size() + 5);
    const size_t start = i;
    size_t p = out.size();  // 0 modulo 4
    while (i < n) {
      if ((p & 3) == 3) {
        const size_t len = i - start;
        if (len >= 65532) break;
        if (data[i] == 0xFF && data[i - 1] == 0xFF && data[i - 2] == 0xFF && data[i - 3] == 0xFF)
          break;
      }
      ++i;
      ++p;
    }
    const size_t len = i - start;
    out[headerAt] = 0x00;
    out[headerAt + 1] = static_cast<uint8_t>(len);
    out[headerAt + 2] = static_cast<uint8_t>(len >> 8);
    out[headerAt + 3] = static_cast<uint8_t>(~len);
    out[headerAt + 4] = static_cast<uint8_t>(~len >> 8);
    out.insert(out.end(), data + start, data + i);
  }
  std::vector<uint8_t> tail;
  if (!storedTrailer(out.size(), crcOf(data, n), static_cast<uint32_t>(n), &tail)) return false;
  out.insert(out.end(), tail.begin(), tail.end());
  return true;
}

}  // namespace

std::vector<uint8_t> storedBlockGzip(const std::vector<uint8_t>& data, size_t* zerosAdded) {
  std::vector<uint8_t> out;
  *zerosAdded = 0;
  if (storedBlocksOf(data.data(), data.size(), &out)) return out;
  std::vector<uint8_t> padded = data;
  padded.resize((data.size() / 256 + 1) * 256, 0);
  *zerosAdded = padded.size() - data.size();
  if (storedBlocksOf(padded.data(), padded.size(), &out)) return out;
  throw LayoutError("no stored-block layout reads back exact");  // see storedTrailer
}

PromLayout layOutArchive(const std::vector<uint8_t>& gz, const std::vector<uint8_t>* tar) {
  PromLayout layout;
  LayoutReport& report = layout.report;
  report.givenBytes = gz.size();
  const auto done = [&](std::vector<uint8_t> bytes) {
    layout.bytes = std::move(bytes);
    report.storedBytes = layout.bytes.size();
    return layout;
  };
  GzipHeader header;
  if (!parseHeader(gz, &header)) throw LayoutError("no complete gzip header at offset 0");
  if (readsBackExact(gz)) {
    report.fix = LayoutReport::Fix::AsGiven;
    report.summary = "stored as given: no aligned 0xFFFFFFFF in it, and its last byte is not 0xFF";
    return done(gz);
  }
  std::vector<uint8_t> bytes;
  if (rewrap(gz, &bytes, &report)) return done(std::move(bytes));

  std::vector<uint8_t> inflated;
  if (!tar) {
    inflated = inflateMembers(gz);
    tar = &inflated;
  }
  const Run run = longestFfRun(gz);
  // Seven 0xFF bytes in a row always hold an aligned word; shorter runs depend on where the
  // boundaries fall.
  const std::string why =
      run.length >= 7 ? "the archive holds " + plural(run.length, "0xFF byte", "0xFF bytes") +
                            " in a row at offset " + hexAddress(run.at) +
                            ", which ends the scan however the word boundaries fall"
                      : noPaddingHelps(gz);
  for (const Recompression& r : RECOMPRESSIONS) {
    const std::vector<uint8_t> member = gzipMember(*tar, r.level, r.strategy);
    LayoutReport fitted;
    if (readsBackExact(member)) {
      bytes = member;
    } else if (!rewrap(member, &bytes, &fitted)) {
      continue;
    }
    if (inflateMembers(bytes) != *tar)
      throw LayoutError("the recompressed archive does not inflate to the same tar stream");
    report.fix = LayoutReport::Fix::Recompressed;
    report.summary = "recompressed with " + std::string(r.name) + ": " + why + "; " +
                     std::to_string(gz.size()) + " bytes became " + std::to_string(bytes.size());
    report.details.clear();
    if (fitted.fix != LayoutReport::Fix::AsGiven) report.details.push_back(fitted.summary);
    report.details.insert(report.details.end(), fitted.details.begin(), fitted.details.end());
    return done(std::move(bytes));
  }

  size_t zeros = 0;
  bytes = storedBlockGzip(*tar, &zeros);
  std::vector<uint8_t> expected = *tar;
  expected.resize(tar->size() + zeros, 0);
  if (inflateMembers(bytes) != expected || !readsBackExact(bytes))
    throw LayoutError("the stored-block archive does not read back as built");
  report.fix = LayoutReport::Fix::StoredBlocks;
  report.summary =
      "stored the tar stream in stored deflate blocks split where a word would read as erased: " +
      why + ", also after recompressing with zlib; " + std::to_string(gz.size()) +
      " bytes became " + std::to_string(bytes.size());
  report.details.clear();
  if (zeros > 0)
    report.details.push_back("added " + plural(zeros, "zero byte", "zero bytes") +
                             " after the tar stream, so that the gzip trailer fits");
  return done(std::move(bytes));
}

}  // namespace archive
}  // namespace ombrel
