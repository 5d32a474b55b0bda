/*
 * Builds tar archives in memory as byte vectors, one 512-byte block at a time. header() fills a
 * zeroed block through putField and putOctal and seals it last; the member builders join that
 * block with their padded data through cat, and tarOf adds the end of the archive. The checksum
 * covers the whole block, so a header changed after header() returns has to go through sealHeader
 * again, as gnuSparse does.
 */
#include "raw_tar.h"

#include <cstdio>

namespace ombrel_test {
namespace rawtar {

void putField(Bytes* h, size_t at, size_t size, const std::string& text) {
  for (size_t i = 0; i < size && i < text.size(); ++i) (*h)[at + i] = static_cast<uint8_t>(text[i]);
}

// The width is only a minimum, so `value` must fit in size - 1 octal digits: putField would keep
// the leading digits of a longer text. With size 8, 0644 becomes "0000644".
void putOctal(Bytes* h, size_t at, size_t size, uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(size - 1),
                static_cast<unsigned long long>(value));
  putField(h, at, size - 1, text);
}

void sealHeader(Bytes* h) {
  unsigned sum = 0;
  // The checksum field counts as eight spaces whatever it holds, so a sealed header can be sealed
  // again.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : (*h)[i];
  // Six digits at 148 to 153, enough for any sum of 512 bytes; byte 154 is not written and stays
  // NUL from header().
  putOctal(h, 148, 7, sum);
  (*h)[155] = ' ';
}

Bytes header(const std::string& name, char type, uint64_t size, const std::string& link,
             const std::string& prefix, unsigned devMajor, unsigned devMinor) {
  Bytes h(512, 0);
  // A name of 100 bytes or more fills the field and leaves no NUL at its end.
  putField(&h, 0, 100, name);
  putOctal(&h, 100, 8, 0644);
  putOctal(&h, 108, 8, 0);
  putOctal(&h, 116, 8, 0);
  putOctal(&h, 124, 12, size);
  putOctal(&h, 136, 12, 0);
  h[156] = static_cast<uint8_t>(type);
  putField(&h, 157, 100, link);
  putField(&h, 257, 6, std::string("ustar\0", 6));
  putField(&h, 263, 2, "00");
  putOctal(&h, 329, 8, devMajor);
  putOctal(&h, 337, 8, devMinor);
  putField(&h, 345, 155, prefix);
  sealHeader(&h);
  return h;
}

Bytes padded(const std::string& data) {
  Bytes b(data.begin(), data.end());
  // Rounds up to a multiple of 512: 0 stays 0, 1 becomes 512, 513 becomes 1024.
  b.resize((b.size() + 511) / 512 * 512, 0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes file(const std::string& name, const std::string& data) {
  return cat({header(name, '0', data.size()), padded(data)});
}
Bytes dir(const std::string& name) { return header(name, '5', 0); }
Bytes symlink(const std::string& name, const std::string& target) {
  return header(name, '2', 0, target);
}
Bytes charDevice(const std::string& name, unsigned major, unsigned minor) {
  return header(name, '3', 0, "", "", major, minor);
}

// The added NUL is counted in the size the header declares.
Bytes gnuLong(char type, const std::string& text) { return gnuLongRaw(type, text + '\0'); }
Bytes gnuLongRaw(char type, const std::string& data) {
  return cat({header("././@LongLink", type, data.size()), padded(data)});
}

Bytes paxRecords(char type, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string data;
  for (const auto& kv : records) {
    const std::string body = " " + kv.first + "=" + kv.second + "\n";
    // A record's length counts its own digits, so it is searched upwards from one digit. For
    // path=ab the body has 9 bytes: 10 fails, as 2 + 9 is 11, and 11 fits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    data += std::to_string(length) + body;
  }
  return cat({header("PaxHeaders/x", type, data.size()), padded(data)});
}
// The map puts the records in key order, each key once.
Bytes pax(char type, const std::map<std::string, std::string>& records) {
  return paxRecords(type, {records.begin(), records.end()});
}

Bytes gnuSparse(const std::string& name, uint64_t stored,
                const std::vector<std::pair<uint64_t, uint64_t>>& map, uint64_t realSize) {
  // header() leaves "00" at 263 and 264. The eight-byte magic replaces both, and its explicit
  // length carries the final NUL into 264.
  Bytes h = header(name, 'S', stored);
  // The old GNU layout: magic "ustar  ", four (offset, bytes) slots of 12 + 12 bytes from 386,
  // the "more slots follow" flag at 482 (left 0), the real size at 483.
  putField(&h, 257, 8, std::string("ustar  \0", 8));
  // Pairs after the fourth are dropped.
  for (size_t i = 0; i < map.size() && i < 4; ++i) {
    putOctal(&h, 386 + 24 * i, 12, map[i].first);
    putOctal(&h, 386 + 24 * i + 12, 12, map[i].second);
  }
  putOctal(&h, 483, 12, realSize);
  sealHeader(&h);
  return h;
}

Bytes declaring(char type, uint64_t size) { return header("././@LongLink", type, size); }
Bytes endBlocks() { return Bytes(1024, 0); }
Bytes tarOf(std::initializer_list<Bytes> members) { return cat({cat(members), endBlocks()}); }

}  // namespace rawtar
}  // namespace ombrel_test
