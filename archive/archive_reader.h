// Reads a gzip-compressed tar archive in the process, without unpacking it: every gzip member
// with its CRC-32 and ISIZE, every tar header, and what the members are. The archive comes from
// a board's PROM and is outside input; the reading refuses whatever tar could read otherwise
// than it does. It can run beside tar, on the same open file, without moving its offset.
// What unpacking the members would create is judged in archive_judge.h.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_ARCHIVE_READER_H
#define OMBREL_ARCHIVE_READER_H

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/refusal.h"

namespace ombrel {
namespace archive {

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

// How far a reading has come, given after each member's header is read and accepted.
struct ReadProgress {
  uint64_t members = 0;          // members read so far, the one just read included
  uint64_t unpackedBytes = 0;    // the regular members' sizes so far
  uint64_t compressedBytes = 0;  // file bytes handed to the inflater so far, from offset 0
};

// Why an archive failed. `what()` names the file (or member) and the reason; a refusal carries
// its cause, with the member and the other name it concerns (refusal.h), and every failure the
// reason without the file's name, so that callers word it their own way.
class ArchiveError : public std::runtime_error {
 public:
  enum class Kind {
    Unreadable,     // the file cannot be opened or read
    NotGzip,        // no gzip magic at offset 0
    Truncated,      // the gzip or tar stream ends before it is complete
    Corrupt,        // bad deflate data, CRC-32 or ISIZE mismatch, bad tar header
    Refused,        // a member unpacking must not create (see inspect and judgeForUnpacking)
    LimitExceeded,  // over Limits
  };
  // Which of the Limits was passed (LimitExceeded).
  enum class Limit { None, UnpackedBytes, Entries, InflatedBytes };

  // A failure whose text is `what` whole.
  ArchiveError(Kind kind, const std::string& what)
      : std::runtime_error(what), kind_(kind), reason_(what) {}
  // A failure of the file shown as `shownAs` ("" for none): what() is "shownAs: reason".
  ArchiveError(Kind kind, const std::string& shownAs, const std::string& reason,
               Limit limit = Limit::None)
      : std::runtime_error(shownAs.empty() ? reason : shownAs + ": " + reason),
        kind_(kind),
        reason_(reason),
        limit_(limit) {}
  // A refusal (Kind::Refused) of a member of the file shown as `shownAs` ("" for none), its
  // reason worded by describeRefusal.
  ArchiveError(const std::string& shownAs, const Refusal& refusal)
      : ArchiveError(Kind::Refused, shownAs, describeRefusal(refusal)) {
    refusal_ = refusal;
  }

  Kind kind() const { return kind_; }
  // what() without the file's name.
  const std::string& reason() const { return reason_; }
  Limit limit() const { return limit_; }
  // A refusal's cause, member and target (RefusalCause::None for other failures).
  const Refusal& refusal() const { return refusal_; }
  RefusalCause cause() const { return refusal_.cause; }
  const std::string& member() const { return refusal_.member; }
  const std::string& target() const { return refusal_.target; }

 private:
  Kind kind_;
  std::string reason_;
  Limit limit_ = Limit::None;
  Refusal refusal_;
};

// The components of a member path, leaving out empty ones and "." ("./top//a.yaml" gives top,
// a.yaml); ".." is kept.
std::vector<std::string> pathComponents(const std::string& path);

// Reads the whole regular file open at `fd` from offset 0 with pread, so that the descriptor's
// file offset, which a tar reading the same open file shares, never moves: every gzip member
// inflated with its CRC-32 and ISIZE checked (concatenated members are one stream, as gzip -d
// reads them), the tar stream parsed up to its first zero block, where tar stops: what follows
// is not read as members. Stops with LimitExceeded as soon as a limit is passed. Trailing bytes
// after the last gzip member are reported in the result, not thrown (non-zero ones are the
// caller's to warn about). The texts of its errors begin with `shownAs` and ": ".
//
// `progress`, when given, is called after each member's header is read and accepted; an
// exception it throws stops the reading and passes out unchanged.
//
// The reading is strict: it refuses any archive that readers could read in two ways, rather
// than guess how tar reads it.
//   - Corrupt: a numeric header field (size, mode, checksum) in any form but octal digits from
//     its first byte, ended by a NUL or a space and followed only by NULs and spaces, or (size
//     and mode) GNU's base-256 form; GNU tar skips a leading NUL or blanks that other readers
//     stop at. A pax record in any form but "LEN key=value\n" with one space before the key
//     and no NUL in the key; GNU tar skips further blanks, and stops at a NUL where others read
//     on.
//   - Refused: a member with both a pax path or linkpath and a GNU long name or long link; two
//     GNU long names, two long links or two pax headers before one member; a global pax header
//     that sets path, linkpath or size; a NUL or newline inside a name or link target, or one
//     longer than 4096 bytes; a hard link to a name with a ".." component, as to no member (tar
//     drops everything up to the last one before it strips leading components, and unpacks no
//     member of such a name); sparse members of any format (GNU 'S', pax GNU.sparse.*); members
//     of unknown types; data after a member that has none (a directory, link, device or FIFO
//     with a size); a regular file whose name ends in a slash.
// Extended headers are bounded (pax 1 MiB, long names 4096 bytes and a block), and so are the
// names kept (Limits::maxNameBytes).
Inspection inspect(int fd, const std::string& shownAs, const Limits& limits = Limits(),
                   const std::function<void(const ReadProgress&)>& progress = {});

// The same reading of the file at `path`, opened here (Unreadable when it cannot be opened or
// is no regular file; a FIFO does not hold the open) and named by `path` in the texts.
Inspection inspect(const std::string& path, const Limits& limits = Limits());

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_READER_H
