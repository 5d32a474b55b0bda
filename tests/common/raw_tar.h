// Tar streams written byte by byte, header field by header field, so that a test's archive holds
// exactly the encoding it names: ustar headers, GNU long names and links, pax extended and
// global headers with records in any order, old GNU sparse headers, and headers that declare
// more than follows them.
#ifndef OMBREL_TESTS_COMMON_RAW_TAR_H
#define OMBREL_TESTS_COMMON_RAW_TAR_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ombrel_test {
namespace rawtar {

using Bytes = std::vector<uint8_t>;

// `text` into the `size` bytes of `h` at `at`, cut at the field's end.
void putField(Bytes* h, size_t at, size_t size, const std::string& text);
// `value` in octal, zero-padded, into the field, its last byte left NUL.
void putOctal(Bytes* h, size_t at, size_t size, uint64_t value);
// Sets the header's checksum field from its other 504 bytes (after an edit of a header).
void sealHeader(Bytes* h);

// A ustar header block; `prefix` goes to the ustar prefix field.
Bytes header(const std::string& name, char type, uint64_t size, const std::string& link = "",
             const std::string& prefix = "", unsigned devMajor = 0, unsigned devMinor = 0);
// `data` padded with zeros to whole blocks.
Bytes padded(const std::string& data);
Bytes cat(std::initializer_list<Bytes> parts);

Bytes file(const std::string& name, const std::string& data);
Bytes dir(const std::string& name);
Bytes symlink(const std::string& name, const std::string& target);
Bytes charDevice(const std::string& name, unsigned major, unsigned minor);
// A GNU long name ('L') or long link target ('K') record.
Bytes gnuLong(char type, const std::string& text);
// A GNU long name or link record holding exactly `data` (no NUL added).
Bytes gnuLongRaw(char type, const std::string& data);
// A pax extended header, per member ('x') or global ('g'), with records in the order given (a
// key possibly twice; values may hold any byte, NUL included).
Bytes paxRecords(char type, const std::vector<std::pair<std::string, std::string>>& records);
Bytes pax(char type, const std::map<std::string, std::string>& records);
// An old GNU sparse member ('S') header: `stored` in its size field, the map's (offset, bytes)
// pairs in the header's four slots, and `realSize` as the file's size.
Bytes gnuSparse(const std::string& name, uint64_t stored,
                const std::vector<std::pair<uint64_t, uint64_t>>& map, uint64_t realSize);
// An extended header that declares `size` bytes, with no data after it.
Bytes declaring(char type, uint64_t size);
// The two zero blocks that end an archive.
Bytes endBlocks();
// The members, then the end blocks.
Bytes tarOf(std::initializer_list<Bytes> members);

}  // namespace rawtar
}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_RAW_TAR_H
