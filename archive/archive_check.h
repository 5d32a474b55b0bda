// Reads a gzip-compressed tar archive in the process, without unpacking it, and judges what
// unpacking it would create. The library's untar() and the command-line tools share it: the
// archive comes from a board's PROM and is outside input.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_ARCHIVE_CHECK_H
#define OMBREL_ARCHIVE_CHECK_H

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel {
namespace archive {

enum class EntryType {
  Regular,
  Directory,
  Symlink,
  HardLink,
  CharDevice,
  BlockDevice,
  Fifo,
  Socket,
  Other
};

// One tar member as its headers (ustar, GNU long names, pax) give it.
struct Entry {
  std::string name;  // as stored, long-name and pax records applied
  EntryType type = EntryType::Other;
  std::string linkTarget;  // symlink target or hard link name; empty otherwise
  uint64_t size = 0;       // bytes of a regular member's data
  uint32_t mode = 0;
};

struct Limits {
  uint64_t maxUnpackedBytes = std::numeric_limits<uint64_t>::max();
  uint64_t maxEntries = std::numeric_limits<uint64_t>::max();
  // All bytes the gzip members inflate to: tar headers, padding and what follows the
  // end-of-archive blocks included. Bounds the time a stream of compressed zeros can take.
  uint64_t maxInflatedBytes = std::numeric_limits<uint64_t>::max();
  // The members' names and link targets together, with a fixed cost per member: what the
  // result holds in memory, bounded whatever the archive declares. An archive past it is
  // refused (Refused, "too many or too long names"), not taken for one over a size limit.
  uint64_t maxNameBytes = uint64_t(64) << 20;
};

// What a whole-archive read found.
struct Inspection {
  std::vector<Entry> entries;
  uint64_t unpackedBytes = 0;    // sum of the regular members' sizes
  uint64_t gzipMembers = 0;      // gzip members read, each with matching CRC-32 and ISIZE
  uint64_t compressedBytes = 0;  // file bytes the gzip members span, from offset 0
  uint64_t trailingBytes = 0;    // bytes after the last gzip member
  bool trailingZeros = true;     // every trailing byte is 0x00 (the tail trim's padding)
  // The one first path component that every member shares, when there is one ("top" for
  // top/, top/a.yaml, ...); empty when the members have none or several.
  std::string topDirectory;
};

// Why an archive failed. `what()` names the file (or member) and the reason.
class ArchiveError : public std::runtime_error {
 public:
  enum class Kind {
    Unreadable,     // the file cannot be opened or read
    NotGzip,        // no gzip magic at offset 0
    Truncated,      // the gzip or tar stream ends before it is complete
    Corrupt,        // bad deflate data, CRC-32 or ISIZE mismatch, bad tar header
    Refused,        // a member unpacking must not create (see judgeForUnpacking)
    LimitExceeded,  // over Limits
  };
  ArchiveError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The components of a member path, leaving out empty ones and "." ("./top//a.yaml" gives top,
// a.yaml); ".." is kept.
std::vector<std::string> pathComponents(const std::string& path);

// Reads the whole file at `path`: every gzip member inflated with its CRC-32 and ISIZE
// checked (concatenated members are one stream, as gzip -d reads them), the tar stream parsed
// up to its first zero block, where tar stops: what follows is not read as members. Stops with
// LimitExceeded as soon as a limit is passed. Trailing bytes after the last gzip member are
// reported in the result, not thrown (non-zero ones are the caller's to warn about).
//
// The reading is strict: it refuses (Refused) any archive that readers could read in two ways,
// rather than guess how tar reads it: a member with both a pax path or linkpath and a GNU long
// name or long link; two GNU long names, two long links or two pax headers before one member;
// a global pax header that sets path, linkpath or size; a NUL or newline inside a name or link
// target, or one longer than 4096 bytes; sparse members of any format (GNU 'S', pax
// GNU.sparse.*); members of unknown types; data after a member that has none (a directory,
// link, device or FIFO with a size); a regular file whose name ends in a slash. Extended
// headers are bounded (pax 1 MiB, long names 4096 bytes and a block), and so are the names
// kept (Limits::maxNameBytes).
Inspection inspect(const std::string& path, const Limits& limits = Limits());

// Throws ArchiveError(Refused) naming a member that unpacking into a directory must not
// create, and why, with the names as tar gives them after `stripComponents` leading components
// are dropped:
//   - a device node, FIFO, socket or member of an unknown type;
//   - a symlink whose target is absolute or, resolved from the link's own directory through
//     the other symlinks on its way, leads out of the directory (a loop or a chain of more than
//     40 links counts as leading out);
//   - a hard link to anything but a file or symlink an earlier member made (one to a symlink
//     is judged as that symlink in the hard link's directory);
//   - a member whose path passes through a name an earlier member made a symlink or a file;
//   - a name given twice, unless both times as a directory or both times as a regular file or
//     hard link (so no directory over an earlier symlink, no symlink over an earlier file).
// Archives that tools write from a tree of files never do any of these. Members that the
// strip leaves without a name are skipped, as tar does. The work is linear in the number and
// length of the names: each symlink is resolved once. The tree of names it keeps is bounded
// (262144 paths); an archive that names more is refused ("too many names").
void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents);

// The same judgement for unpacking into `directory` as it is now, each name met looked at once
// with lstat. A member's path may pass through a symlink already there (as tar unpacks through
// it) only when it leads to a directory inside; the names on that way are then held as
// directories, so that no later member changes where it leads. A member's path through a file
// already there is refused. A member other than a directory over a symlink already there
// replaces it, as tar does. Symlinks already there are followed too where an archive link's
// target passes them, so that links that each stay inside cannot together lead out.
void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents,
                       const std::string& directory);

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_CHECK_H
