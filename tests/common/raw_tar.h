// The tests' one tar writer. Tar streams written byte by byte, header field by header field, so
// that a test's archive holds exactly the encoding it names: ustar headers, GNU long names and
// links, pax extended and global headers with records in any order, old GNU sparse headers, and
// headers that declare more than follows them (namespace rawtar). Above them, members as a tree
// holds them (TarMember: files, directories, links, devices and FIFOs with their modes and
// owners) written as one archive, gzip-compressed archives of them, archives the system's tar
// makes, and sample board trees.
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

// Every field of a ustar header that a test sets. Text fields are cut at the field's end.
struct HeaderFields {
  std::string name;
  char type = '0';
  uint64_t size = 0;
  std::string link;
  std::string prefix;  // the ustar prefix field
  unsigned mode = 0644;
  unsigned uid = 0;
  unsigned gid = 0;
  uint64_t mtime = 0;
  std::string userName;
  std::string groupName;
  unsigned devMajor = 0;
  unsigned devMinor = 0;
};
// The sealed ustar header block of `fields`.
Bytes header(const HeaderFields& fields);
// A ustar header block: mode 0644, owner and time 0; `prefix` goes to the ustar prefix field.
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

// One member of a tar archive as ustarArchive() writes it.
struct TarMember {
  enum Type {
    FILE = '0',
    HARDLINK = '1',
    SYMLINK = '2',
    CHARDEV = '3',
    BLOCKDEV = '4',
    DIRECTORY = '5',
    FIFO = '6'
  };
  std::string name;
  Type type;
  std::string contents;    // FILE only
  std::string linkTarget;  // HARDLINK and SYMLINK
  unsigned mode;
  unsigned uid;
  unsigned devMajor;
  unsigned devMinor;
  unsigned gid = 0;

  // Owned by root; files 0644 unless given, directories 0755, symlinks 0777, hard links 0644,
  // devices and FIFOs 0666.
  static TarMember file(const std::string& name, const std::string& contents, unsigned mode = 0644);
  static TarMember directory(const std::string& name);
  static TarMember symlink(const std::string& name, const std::string& target);
  static TarMember hardlink(const std::string& name, const std::string& target);
  static TarMember charDevice(const std::string& name, unsigned major, unsigned minor);
  static TarMember blockDevice(const std::string& name, unsigned major, unsigned minor);
  static TarMember fifo(const std::string& name);
};

// The tar stream of the members in the POSIX ustar format, ended by the two zero blocks. Every
// member has the time 1700000000, the group name "root", and the user name "root" when its uid
// is 0. A name or link target of 100 characters or more goes before its member in a GNU long
// name ('L') or long link ('K') record, as GNU tar writes it.
std::vector<uint8_t> ustarArchive(const std::vector<TarMember>& members);
// A gzip tar archive of `members`, its deflate data stored (zlib level 0): the tar stream lies in
// it as it is, in blocks of 65535 bytes from offset 15 on, each after a 5-byte block header.
std::vector<uint8_t> tarGz(const std::vector<TarMember>& members);
// The same members (files and directories only) written below `workDir` and packed by the
// system's tar with gzip compression: an archive whose deflate data is really compressed. tar's
// standard error lands in workDir/tar.err; std::runtime_error when tar fails. The same members
// always give the same bytes.
std::vector<uint8_t> systemTarGz(const std::string& workDir, const std::vector<TarMember>& members);
// A plausible board configuration: YAML files under one top directory "top", `files` of them
// with about `bytesPerFile` bytes each, varied by `seed`.
std::vector<TarMember> sampleTree(unsigned seed, unsigned files, unsigned bytesPerFile);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_RAW_TAR_H
