/*
 * Writes a span of a PROM image as Intel HEX text and turns such text back into an image. Both
 * directions rest on one record form: record() emits a line with its checksum, parseRecord() takes
 * one apart and verifies it. Reading goes through walkRecords, which keeps the current base
 * address and hands each piece of data to a callback. readIntelHex runs it twice, first to check
 * the file and find the span, then to copy, so the image is sized only after the whole walk has
 * succeeded.
 */
#include "archive/intel_hex.h"

#include <algorithm>
#include <cstdio>

#include "archive/prom_scan.h"

namespace ombrel {
namespace archive {

namespace {

void record(std::string& out, uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
  uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF) + type);
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), address, type);
  out += buf;
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  // The checksum is the two's complement of the byte sum, so that a whole record adds up to 0
  // modulo 256. The end-of-file record sums to 1 and gets FF; a sum of 0 gives 0x100, which the
  // cast brings back to 00.
  std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(0x100 - sum) & 0xFF);
  out += buf;
}

int digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One record, decoded in place: a byte count of at most 255, address, type, data, checksum.
struct Record {
  uint8_t type = 0;
  uint16_t address = 0;
  // Room for the longest record: 255 data bytes and the five of count, address, type and checksum.
  uint8_t bytes[260];
  // Points into `bytes` of the same Record, so it holds only until the next parse into it, and a
  // copied Record would still point at the original.
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The record in the line [begin, end) (without its line ending); false with `why` otherwise.
bool parseRecord(const uint8_t* begin, const uint8_t* end, Record* r, std::string* why) {
  if (begin == end || *begin != ':') {
    *why = "does not begin with ':'";
    return false;
  }
  const size_t chars = static_cast<size_t>(end - begin) - 1;
  // Ten digits are the five bytes of a record without data, and an odd number would leave half a
  // byte.
  if (chars < 10 || chars % 2 != 0) {
    *why = "is no whole record";
    return false;
  }
  const size_t count = chars / 2;
  // Must come before the decoding loop, which would otherwise write past the end of `bytes` on an
  // overlong line.
  if (count > sizeof r->bytes) {
    *why = "has a byte count that does not match its length";
    return false;
  }
  uint8_t* const bytes = r->bytes;
  for (size_t i = 0; i < count; ++i) {
    const int hi = digit(begin[1 + 2 * i]), lo = digit(begin[2 + 2 * i]);
    if (hi < 0 || lo < 0) {
      *why = "holds a character that is no hexadecimal digit";
      return false;
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (bytes[0] + 5u != count) {
    *why = "has a byte count that does not match its length";
    return false;
  }
  uint8_t sum = 0;
  // The stored checksum is part of the sum, so an intact record comes to 0.
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != 0) {
    *why = "has a wrong checksum";
    return false;
  }
  r->address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
  r->type = bytes[3];
  r->data = bytes + 4;
  r->size = count - 5;
  return true;
}

// The line from `at` on, without its line ending; `next` is where the following line begins.
void lineAt(const std::vector<uint8_t>& file, size_t at, size_t* end, size_t* next) {
  size_t e = at;
  while (e < file.size() && file[e] != '\n') ++e;
  *next = e < file.size() ? e + 1 : e;
  // Takes off one carriage return, so CRLF files read like LF ones and a line holding only "\r"
  // counts as empty.
  if (e > at && file[e - 1] == '\r') --e;
  *end = e;
}

}  // namespace

std::string intelHex(const uint8_t* image, uint64_t from, uint64_t to) {
  std::string out;
  // A full line is 44 characters: colon, 2 for the count, 4 address, 2 type, 32 data, 2 checksum
  // and the newline. `from` must not exceed `to`, as the difference is unsigned.
  out.reserve(static_cast<size_t>((to - from) / 16 * 44 + 64));
  // Equal to no real page number, so even page 0 is announced before its first data record.
  uint64_t page = ~uint64_t(0);
  for (uint64_t a = from; a < to;) {
    if ((a >> 16) != page) {
      page = a >> 16;
      const uint8_t upper[2] = {static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)};
      record(out, 0x04, 0, upper, 2);
    }
    const uint64_t pageEnd = (page + 1) << 16;
    // A record never crosses a 64 KiB page, since its address field has only 16 bits: 0xFFF8 to
    // 0x10008 becomes 8 bytes, a new page record, then 8 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({16, to - a, pageEnd - a}));
    record(out, 0x00, static_cast<uint16_t>(a & 0xFFFF), image + a, n);
    a += n;
  }
  record(out, 0x01, 0, nullptr, 0);
  return out;
}

bool looksLikeIntelHex(const std::vector<uint8_t>& file) {
  if (file.empty() || file[0] != ':') return false;
  size_t end = 0, next = 0;
  lineAt(file, 0, &end, &next);
  Record r;
  std::string why;
  // The type limit matches the types walkRecords accepts. Later lines are not looked at, so a true
  // result does not promise that readIntelHex succeeds.
  return parseRecord(file.data(), file.data() + end, &r, &why) && r.type <= 5;
}

namespace {

const uint64_t ADDRESS_SPACE = uint64_t(1) << 32;  // PROM addresses are 32-bit

// Calls `data(address, bytes, n)` for every data record up to the end-of-file record, after
// checking every record; HexError naming the line otherwise.
template <typename Data>
void walkRecords(const std::vector<uint8_t>& file, Data data) {
  uint64_t base = 0;
  bool ended = false;
  size_t lineNo = 0;
  Record r;
  for (size_t at = 0; at < file.size() && !ended;) {
    size_t end = 0, next = 0;
    lineAt(file, at, &end, &next);
    ++lineNo;
    if (end == at) {  // an empty line
      at = next;
      continue;
    }
    std::string why;
    if (!parseRecord(file.data() + at, file.data() + end, &r, &why))
      throw HexError("Intel HEX line " + std::to_string(lineNo) + " " + why);
    const auto bad = [&](const std::string& what) {
      return HexError("Intel HEX line " + std::to_string(lineNo) + ": " + what);
    };
    switch (r.type) {
      case 0x00: {
        const uint64_t a = base + r.address;
        // An empty data record must not reach the callback, where it would move the lowest address
        // without filling anything.
        if (r.size == 0) break;
        if (a + r.size > ADDRESS_SPACE)
          throw bad("data at " + hexAddress(a) +
                    " reaches past 0xFFFFFFFF, the last address of a " + "32-bit PROM");
        data(a, r.data, r.size);
        break;
      }
      case 0x01:
        ended = true;
        break;
      case 0x02:
        if (r.size != 2) throw bad("an extended segment address record holds 2 bytes");
        // The segment counts in units of 16 bytes: 0x1000 gives base 0x10000. Either kind of
        // address record replaces the whole base and holds until the next one.
        base = (uint64_t(r.data[0]) << 8 | r.data[1]) << 4;
        break;
      case 0x04:
        if (r.size != 2) throw bad("an extended linear address record holds 2 bytes");
        base = (uint64_t(r.data[0]) << 8 | r.data[1]) << 16;
        break;
      case 0x03:
      case 0x05:
        break;
      default:
        throw bad("unknown record type " + std::to_string(r.type));
    }
    at = next;
  }
  // Lines after the end-of-file record are never read; running out of lines without one is taken
  // as a cut-off file.
  if (!ended) throw HexError("Intel HEX without its end-of-file record (:00000001FF)");
}

}  // namespace

HexImage readIntelHex(const std::vector<uint8_t>& file, uint64_t capacity, uint64_t keepBelow) {
  // Once to check every record and find the span, once more to copy the data into the image.
  uint64_t lowest = UINT64_MAX, highest = 0;
  walkRecords(file, [&](uint64_t a, const uint8_t*, size_t n) {
    lowest = std::min(lowest, a);
    highest = std::max<uint64_t>(highest, a + n);
  });
  if (lowest == UINT64_MAX) throw HexError("Intel HEX without data records");

  HexImage h;
  h.lowest = lowest;
  h.highest = highest;
  // Data at or past `keepBelow` does not count towards the size needed, though `highest` still
  // reports it.
  const uint64_t reach = std::min(highest, keepBelow);
  uint64_t size = capacity;
  if (size == 0) {
    // Doubles until the data and four erased bytes fit: a reach of 4092 stays at 4096, 4093 gives
    // 8192. At 4 GiB it stops, even if no erased word is left.
    size = 4096;
    while (size < reach + 4 && size < ADDRESS_SPACE) size *= 2;
  } else if (reach > size) {
    throw HexError("Intel HEX data reaches " + std::to_string(highest) +
                   " bytes, past the capacity of " + std::to_string(size) + " bytes");
  }
  h.image.assign(static_cast<size_t>(size), 0xFF);
  const uint64_t stop = std::min(size, keepBelow);
  walkRecords(file, [&](uint64_t a, const uint8_t* data, size_t n) {
    if (a >= stop) return;
    // A record that straddles `stop` is cut: with `stop` 4096, 16 bytes at 4090 store only 6.
    // Where records overlap, the later one in the file wins.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, stop - a));
    std::copy(data, data + k, h.image.begin() + static_cast<ptrdiff_t>(a));
  });
  return h;
}

}  // namespace archive
}  // namespace ombrel
