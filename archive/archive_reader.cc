#include "archive/archive_reader.h"

#include "archive/shown_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/descriptor.h"

namespace ombrel {
namespace archive {

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

namespace {

const size_t blockBytes = 512;
const size_t inputChunk = 64 * 1024;
const size_t outputChunk = 256 * 1024;
// No name or link target is longer than this (the kernel's PATH_MAX), and no pax extended
// header larger than that.
const size_t maxNameBytes = 4096;
const size_t maxPaxBytes = size_t(1) << 20;
// The longest name component a file system takes (NAME_MAX).
const size_t maxComponentBytes = 255;

using Kind = ArchiveError::Kind;

using Limit = ArchiveError::Limit;

[[noreturn]] void fail(Kind kind, const std::string& path, const std::string& why,
                       Limit limit = Limit::None) {
  throw ArchiveError(kind, path, why, limit);
}

// The text of a fixed-size header field, up to its first NUL.
std::string fieldText(const unsigned char* field, size_t size) {
  const void* nul = memchr(field, 0, size);
  const size_t n = nul ? static_cast<const unsigned char*>(nul) - field : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// A numeric header field, taken only in the form that every tar reads alike: one or more octal
// digits from its first byte, ended by a NUL or a space, with nothing but NULs and spaces after
// that; or, where `base256` allows it, GNU's base-256 form for large values (a first byte of
// 0x80, the value big-endian in the others). GNU tar also skips a leading NUL and leading blanks
// and reads the digits after them (a size "\0" "0001000" is 512 to it and 0 to a reader that
// stops at the NUL): such a field is no number here.
bool fieldNumber(const unsigned char* field, size_t size, bool base256, uint64_t* value) {
  if (base256 && field[0] == 0x80) {
    uint64_t v = 0;
    for (size_t i = 1; i < size; ++i) {
      if (v >> 56) return false;
      v = (v << 8) | field[i];
    }
    *value = v;
    return true;
  }
  size_t i = 0;
  uint64_t v = 0;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 61) return false;
    v = v * 8 + (field[i] - '0');
  }
  if (i == 0 || i == size) return false;
  for (; i < size; ++i)
    if (field[i] != 0 && field[i] != ' ') return false;
  *value = v;
  return true;
}

// The largest owner or group ID and time GNU tar takes: what a 32-bit uid_t or gid_t and a
// 64-bit time_t hold. Base-256 fields reach further.
const uint64_t MAX_OWNER_ID = 0xFFFFFFFF;
const uint64_t MAX_TIME = 0x7FFFFFFFFFFFFFFF;

bool starTimes(const unsigned char* h) {
  auto octal = [](unsigned char c) { return c >= '0' && c <= '7'; };
  return memcmp(h + 257, "ustar\0", 6) == 0 && h[475] == 0 && octal(h[476]) && h[487] == ' ' &&
         octal(h[488]) && h[499] == ' ';
}

bool allZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The header checksum holds with the checksum field counted as blanks, summed as unsigned
// bytes (POSIX) or, as some old tars wrote it, signed ones. It is octal only, as GNU tar reads it.
bool checksumHolds(const unsigned char* h) {
  uint64_t stored = 0;
  if (!fieldNumber(h + 148, 8, false, &stored)) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < blockBytes; ++i) {
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsignedSum += c;
    signedSum += static_cast<signed char>(c);
  }
  return static_cast<int64_t>(stored) == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

EntryType typeOf(char flag) {
  switch (flag) {
    case '0':
    case '\0':
    case '7':
      return EntryType::Regular;
    case '1':
      return EntryType::HardLink;
    case '2':
      return EntryType::Symlink;
    case '3':
      return EntryType::CharDevice;
    case '4':
      return EntryType::BlockDevice;
    case '5':
      return EntryType::Directory;
    case '6':
      return EntryType::Fifo;
    default:
      return EntryType::Other;
  }
}

// Reads the file in chunks from offset 0 with pread, leaving the descriptor's own offset alone,
// and keeps what zlib has not consumed yet.
class Input {
 public:
  Input(int fd, const std::string& path) : fd_(fd), path_(path), buffer_(inputChunk) {}

  // Makes at least `n` unconsumed bytes available, unless the file ends first; returns how
  // many there are.
  size_t fill(size_t n) {
    while (end_ - begin_ < n && !eof_) {
      if (begin_ > 0) {
        memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const ssize_t got =
          ::pread(fd_, buffer_.data() + end_, buffer_.size() - end_, static_cast<off_t>(offset_));
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(Kind::Unreadable, path_, "cannot be read: " + core::systemMessage(errno));
      }
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
      offset_ += static_cast<uint64_t>(got);
    }
    return end_ - begin_;
  }
  unsigned char* data() { return buffer_.data() + begin_; }
  size_t available() const { return end_ - begin_; }
  void consume(size_t n) {
    begin_ += n;
    consumed_ += n;
  }
  uint64_t consumed() const { return consumed_; }

 private:
  int fd_;
  const std::string& path_;
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t offset_ = 0;  // the file offset of the buffer's end
  uint64_t consumed_ = 0;
  bool eof_ = false;
};

// The tar stream, fed with inflated bytes as they come.
//
// The reading is strict: an archive that two readers could read in two ways is refused rather
// than read the way one tar happens to read it. So numeric fields and pax records are read in
// their plain form only (fieldNumber, meta); each member may have at most one GNU long name, one
// GNU long link and one pax extended header before it, never a pax path or linkpath together
// with a GNU long name or link; global pax headers may not set a member's path, linkpath or
// size; names and link targets hold no NUL or newline and are at most 4096 bytes; a hard link's
// target holds no ".." component; sparse members of any format, unknown member types, and data
// after a member that has none (directories, links, devices, FIFOs with a size) are refused.
// The stream ends at its first zero block, as GNU tar ends there: whatever follows is never
// unpacked and is not read. After each member, the progress, when there is one, is given.
class TarParser {
 public:
  TarParser(const std::string& path, const Limits& limits, Inspection* result, const Input& input,
            const std::function<void(const ReadProgress&)>& progress)
      : path_(path), limits_(limits), result_(result), input_(input), progress_(progress) {}

  void feed(const unsigned char* data, size_t n) {
    while (n > 0) {
      if (state_ == State::End) return;
      if (state_ == State::Skip) {
        const uint64_t take = std::min<uint64_t>(skip_, n);
        skip_ -= take;
        data += take;
        n -= static_cast<size_t>(take);
        if (skip_ == 0) state_ = State::Header;
        continue;
      }
      const size_t whole = state_ == State::Meta ? metaWant_ : blockBytes;
      const size_t take = std::min(whole - buffer_.size(), n);
      buffer_.insert(buffer_.end(), data, data + take);
      data += take;
      n -= take;
      if (buffer_.size() == whole) {
        if (state_ == State::Header)
          header();
        else
          meta();
      }
    }
  }

  // The inflated stream has ended.
  void finish() {
    // One zero block and then nothing: tar ends there as well.
    if (state_ == State::End || (zeroBlocks_ > 0 && buffer_.empty())) return;
    std::string where = "in a member's data";
    if (state_ == State::Header)
      where = buffer_.empty() ? "before the end-of-archive blocks" : "inside a member header";
    else if (state_ == State::Meta)
      where = "inside a long-name or pax record";
    fail(Kind::Truncated, path_, "the tar stream ends " + where);
  }

 private:
  enum class State { Header, Meta, Skip, End };

  static uint64_t padded(uint64_t size) {
    return (size + blockBytes - 1) / blockBytes * blockBytes;
  }

  // A refusal of the member the next header describes, named by its place: for the rules of
  // its extended headers, before it has a name.
  Refusal nextMember(RefusalCause cause, const std::string& detail = "") const {
    Refusal r;
    r.cause = cause;
    r.memberNumber = members_ + 1;
    r.detail = detail;
    return r;
  }

  // A refusal of the member `e`, named.
  Refusal ofMember(RefusalCause cause, const Entry& e, const std::string& detail = "") const {
    Refusal r;
    r.cause = cause;
    r.member = e.name;
    r.memberNumber = members_ + 1;
    r.memberType = e.type;
    r.detail = detail;
    return r;
  }

  [[noreturn]] void refuse(const Refusal& refusal) const { throw ArchiveError(path_, refusal); }

  // A name or link target as tar would use it: no NUL or newline inside, not over the bound.
  // `who` names the member; `what` is the name's kind ("name", "pax path", ...).
  void checkName(Refusal who, const char* what, const std::string& text) const {
    who.detail = what;
    who.cause = text.find('\0') != std::string::npos   ? RefusalCause::NameHoldsNul
                : text.find('\n') != std::string::npos ? RefusalCause::NameHoldsNewline
                : text.size() > maxNameBytes           ? RefusalCause::NameTooLong
                                                       : RefusalCause::None;
    if (who.cause == RefusalCause::None) return;
    who.count = text.size();
    who.bound = maxNameBytes;
    refuse(who);
  }

  // Whether a path ends in a slash or in a "." component (or is "." alone).
  static bool endsAsDirectory(const std::string& path) {
    if (path.empty()) return false;
    if (path.back() == '/') return true;
    const size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, ".") == 0;
  }

  // A component longer than any file system takes (255 bytes): tar cannot make the name.
  void checkComponents(const Entry& e, const char* what, const std::string& path) const {
    for (const std::string& part : pathComponents(path))
      if (part.size() > maxComponentBytes) {
        Refusal r = ofMember(RefusalCause::ComponentTooLong, e, what);
        r.count = part.size();
        r.bound = maxComponentBytes;
        refuse(r);
      }
  }

  void header() {
    const unsigned char* h = buffer_.data();
    if (allZero(h, blockBytes)) {
      if (pending()) fail(Kind::Corrupt, path_, "a long-name or pax record names no member");
      // The archive ends here, as tar ends it; but tar reads the next block too, as a header
      // when it is not the second zero block: a lone zero block with more after it is read two
      // ways (and what tar makes of that block's fields decides how it ends).
      if (zeroBlocks_++ == 0) {
        buffer_.clear();
        return;
      }
      state_ = State::End;
      return;
    }
    if (zeroBlocks_ > 0) {
      Refusal r;
      r.cause = RefusalCause::LoneZeroBlock;
      refuse(r);
    }
    if (!checksumHolds(h))
      fail(Kind::Corrupt, path_,
           "bad tar header checksum at member " + std::to_string(members_ + 1));
    uint64_t size = 0;
    if (!fieldNumber(h + 124, 12, true, &size)) badField(h + 124, 12, "size");
    const char flag = static_cast<char>(h[156]);

    // 'X' is the old Solaris name of the pax extended header, which GNU tar reads alike.
    if (flag == 'L' || flag == 'K' || flag == 'x' || flag == 'X' || flag == 'g') {
      const bool isLong = flag == 'L' || flag == 'K';
      const char* kind = flag == 'L'   ? "GNU long name"
                         : flag == 'K' ? "GNU long link"
                         : flag == 'g' ? "global pax header"
                                       : "pax extended header";
      if ((flag == 'L' && longName_) || (flag == 'K' && longLink_) ||
          ((flag == 'x' || flag == 'X') && paxSeen_))
        refuse(nextMember(RefusalCause::ExtendedHeaderTwice, kind));
      // A long name holds the name and its NUL; a little more is allowed for the padding some
      // writers count in.
      const uint64_t most = isLong ? maxNameBytes + blockBytes : maxPaxBytes;
      if (size > most) {
        Refusal r = nextMember(RefusalCause::ExtendedHeaderTooLarge, kind);
        r.count = size;
        r.bound = most;
        refuse(r);
      }
      metaFlag_ = flag;
      metaSize_ = static_cast<size_t>(size);
      metaWant_ = static_cast<size_t>(padded(size));
      buffer_.clear();
      if (metaWant_) {
        state_ = State::Meta;
      } else {
        meta();
      }
      return;
    }

    uint64_t mode = 0, unused = 0;
    if (!fieldNumber(h + 100, 8, true, &mode)) badField(h + 100, 8, "mode");
    // tar reads these too, and fails on a member whose fields are no numbers, or whose owner
    // or group, given by number alone, is past what a uid_t or gid_t holds (base-256 reaches
    // further): refused here whatever the names, which tar would read instead.
    uint64_t value = 0;
    if (!fieldNumber(h + 108, 8, true, &value)) badField(h + 108, 8, "uid");
    if (value > MAX_OWNER_ID) pastRange("uid", value, MAX_OWNER_ID);
    if (!fieldNumber(h + 116, 8, true, &value)) badField(h + 116, 8, "gid");
    if (value > MAX_OWNER_ID) pastRange("gid", value, MAX_OWNER_ID);
    if (!fieldNumber(h + 136, 12, true, &value)) badField(h + 136, 12, "mtime");
    if (value > MAX_TIME) pastRange("mtime", value, MAX_TIME);
    // A ustar header whose prefix ends before its last 24 bytes, and which holds there two
    // fields that begin with an octal digit and end in a blank, is star's format to GNU tar,
    // which then reads those as the access and change times.
    if (starTimes(h)) {
      if (!fieldNumber(h + 476, 12, false, &unused)) badField(h + 476, 12, "atime");
      if (!fieldNumber(h + 488, 12, false, &unused)) badField(h + 488, 12, "ctime");
    }
    Entry e;
    e.type = typeOf(flag);
    e.mode = static_cast<uint32_t>(mode & 07777);
    std::string name = fieldText(h, 100);
    if (memcmp(h + 257, "ustar\0", 6) == 0) {
      const std::string prefix = fieldText(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const std::string link = fieldText(h + 157, 100);
    if ((paxPath_ || paxLinkpath_) && (longName_ || longLink_))
      refuse(nextMember(RefusalCause::PaxAndGnuNames));
    e.name = paxPath_ ? *paxPath_ : longName_ ? *longName_ : name;
    e.linkTarget = paxLinkpath_ ? *paxLinkpath_ : longLink_ ? *longLink_ : link;
    if (paxSize_) size = *paxSize_;
    const Refusal member = ofMember(RefusalCause::None, e);
    checkName(member, "name", e.name);
    checkName(member, "link target", e.linkTarget);
    if (e.name.empty()) refuse(nextMember(RefusalCause::NoName));
    if (flag == 'S') refuse(ofMember(RefusalCause::SparseMember, e));
    if (e.type == EntryType::Other) refuse(ofMember(RefusalCause::UnknownType, e, printable(flag)));
    // "/", "./" and the like name the directory itself to tar: only a directory may.
    if (pathComponents(e.name).empty() && e.type != EntryType::Directory)
      refuse(ofMember(RefusalCause::NamedAsUnpackDirectory, e));
    // Formats without a directory type (v7) write a directory as a file whose name ends in a
    // slash, and tar makes it a directory.
    if (e.type == EntryType::Regular && e.name.back() == '/') {
      if (size != 0) {
        Refusal r = ofMember(RefusalCause::SlashFileWithData, e);
        r.count = size;
        refuse(r);
      }
      e.type = EntryType::Directory;
    }
    if (e.type != EntryType::Regular && size != 0) {
      Refusal r = ofMember(RefusalCause::DataWithoutRoom, e);
      r.count = size;
      refuse(r);
    }
    if (e.type != EntryType::HardLink && e.type != EntryType::Symlink) {
      if (longLink_ || paxLinkpath_) refuse(ofMember(RefusalCause::LinkTargetForNoLink, e));
      e.linkTarget.clear();
    }
    // tar reads a hard link's target as another name: it drops everything up to the last ".."
    // before it strips leading components, where a judge that strips first finds another
    // member. No member tar unpacks has such a name (it skips those), so the link names none,
    // and is refused in the judge's words.
    if (e.type == EntryType::HardLink) {
      const std::vector<std::string> parts = pathComponents(e.linkTarget);
      if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        Refusal r = ofMember(RefusalCause::HardLinkToNonMember, e);
        r.target = e.linkTarget;
        refuse(r);
      }
      // A link to "a.yaml/" or "a.yaml/." names a directory to the kernel: tar's link fails.
      if (endsAsDirectory(e.linkTarget)) {
        Refusal r = ofMember(RefusalCause::HardLinkToDirectoryName, e);
        r.target = e.linkTarget;
        refuse(r);
      }
      checkComponents(e, "link target", e.linkTarget);
    }
    if (e.type == EntryType::Symlink && e.linkTarget.empty())
      refuse(ofMember(RefusalCause::EmptySymlinkTarget, e));
    // "x/." or "x/" for anything but a directory: tar makes x a directory on the way to the name
    // and then fails on the name itself.
    if (e.type != EntryType::Directory && endsAsDirectory(e.name))
      refuse(ofMember(RefusalCause::NameEndsAsDirectory, e));
    checkComponents(e, "name", e.name);
    longName_.reset();
    longLink_.reset();
    paxPath_.reset();
    paxLinkpath_.reset();
    paxSize_.reset();
    paxSeen_ = false;

    if (e.type == EntryType::Regular) {
      e.size = size;
      if (size > limits_.maxUnpackedBytes - result_->unpackedBytes)
        fail(Kind::LimitExceeded, path_,
             "member " + text::shown(e.name) + " takes the unpacked size past " +
                 std::to_string(limits_.maxUnpackedBytes) + " bytes",
             Limit::UnpackedBytes);
      result_->unpackedBytes += size;
    }
    if (++members_ > limits_.maxEntries)
      fail(Kind::LimitExceeded, path_,
           "more than " + std::to_string(limits_.maxEntries) + " members", Limit::Entries);
    // What the members' names hold in memory, bounded whatever the archive declares.
    nameBytes_ += e.name.size() + e.linkTarget.size() + sizeof(Entry);
    if (nameBytes_ > limits_.maxNameBytes) {
      Refusal r = ofMember(RefusalCause::NamesTooLarge, e);
      r.bound = limits_.maxNameBytes;
      refuse(r);
    }
    result_->entries.push_back(std::move(e));
    buffer_.clear();
    skip_ = padded(size);
    state_ = skip_ ? State::Skip : State::Header;
    if (progress_) progress_(ReadProgress{members_, result_->unpackedBytes, input_.consumed()});
  }

  // A numeric field that is no number here. Digits after a leading NUL or blank are read two
  // ways (GNU tar skips what comes before them; a reader of the field as a C string reads 0),
  // and the archive is refused saying so; anything else is a damaged header.
  [[noreturn]] void badField(const unsigned char* f, size_t size, const char* field) const {
    const bool digitsLater =
        std::any_of(f, f + size, [](unsigned char c) { return c >= '0' && c <= '7'; });
    if ((f[0] == 0 || f[0] == ' ') && digitsLater)
      refuse(nextMember(
          f[0] == 0 ? RefusalCause::NulBeforeDigits : RefusalCause::BlanksBeforeDigits, field));
    fail(Kind::Corrupt, path_,
         std::string("bad ") + field + " field in a tar header at member " +
             std::to_string(members_ + 1));
  }

  [[noreturn]] void pastRange(const char* field, uint64_t value, uint64_t most) const {
    fail(Kind::Corrupt, path_,
         std::string("bad ") + field + " field in a tar header at member " +
             std::to_string(members_ + 1) + ": " + std::to_string(value) + " is past " +
             std::to_string(most) + ", the largest GNU tar takes");
  }

  static std::string printable(char c) {
    if (c >= 0x21 && c < 0x7F) return std::string(1, c);
    char text[8];
    snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned char>(c));
    return text;
  }

  bool pending() const { return longName_ || longLink_ || paxSeen_; }

  void meta() {
    std::string text(reinterpret_cast<const char*>(buffer_.data()), metaSize_);
    buffer_.clear();
    state_ = State::Header;
    const std::string who = "member " + std::to_string(members_ + 1);
    if (metaFlag_ == 'L' || metaFlag_ == 'K') {
      // The name ends at its NUL; anything but NULs after it would be a second reading.
      const size_t nul = text.find('\0');
      if (nul != std::string::npos) {
        if (!allZero(reinterpret_cast<const unsigned char*>(text.data()) + nul, text.size() - nul))
          refuse(nextMember(RefusalCause::NameHoldsNul,
                            metaFlag_ == 'L' ? "GNU long name" : "GNU long link"));
        text.resize(nul);
      }
      (metaFlag_ == 'L' ? longName_ : longLink_).reset(new std::string(text));
      return;
    }
    const bool global = metaFlag_ == 'g';
    if (!global) paxSeen_ = true;
    size_t at = 0;
    while (at < text.size()) {
      // "<length> <key>=<value>\n", the length counting the whole record.
      size_t length = 0, i = at;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && length <= maxPaxBytes)
        length = length * 10 + (text[i++] - '0');
      // One space between the length and the key, nothing else: GNU tar skips blanks and tabs
      // around the length, where another reader takes them into the key (" linkpath" is no
      // keyword to it).
      const auto blank = [&](size_t k) {
        return k < text.size() && (text[k] == ' ' || text[k] == '\t');
      };
      if ((i == at && blank(at)) ||
          (i > at && (text[i] == '\t' || (text[i] == ' ' && blank(i + 1)))))
        refuse(nextMember(RefusalCause::PaxLengthBlanks));
      if (i == at || i >= text.size() || text[i] != ' ' || length < i - at + 3 ||
          length > text.size() - at || text[at + length - 1] != '\n') {
        if (allZero(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at))
          break;
        fail(Kind::Corrupt, path_, "bad pax record before " + who);
      }
      const std::string record = text.substr(i + 1, at + length - 1 - (i + 1));
      at += length;
      const size_t eq = record.find('=');
      if (eq == std::string::npos) fail(Kind::Corrupt, path_, "bad pax record before " + who);
      const std::string key = record.substr(0, eq);
      // GNU tar ends the whole header at a NUL in a key and reads none of the records after it.
      if (key.find('\0') != std::string::npos) refuse(nextMember(RefusalCause::PaxKeywordHoldsNul));
      std::string value = record.substr(eq + 1);
      if (key.compare(0, 11, "GNU.sparse.") == 0) refuse(nextMember(RefusalCause::PaxSparse, key));
      std::unique_ptr<std::string>* slot = key == "path"       ? &paxPath_
                                           : key == "linkpath" ? &paxLinkpath_
                                                               : nullptr;
      if (key == "size" || slot) {
        if (global) refuse(nextMember(RefusalCause::GlobalPaxSetsName, key));
        if ((slot && *slot) || (!slot && paxSize_))
          refuse(nextMember(RefusalCause::PaxSetsTwice, key));
        // An empty value undoes the keyword in some readers and is a value in others.
        if (value.empty()) refuse(nextMember(RefusalCause::PaxSetsEmpty, key));
      }
      if (slot) {
        checkName(nextMember(RefusalCause::None), key == "path" ? "pax path" : "pax linkpath",
                  value);
        slot->reset(new std::string(std::move(value)));
      } else if (key == "size") {
        if (value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
          fail(Kind::Corrupt, path_, "bad pax size " + text::quoted(value, '"') + " before " + who);
        uint64_t v = 0;
        for (char c : value) v = v * 10 + static_cast<uint64_t>(c - '0');
        paxSize_.reset(new uint64_t(v));
      } else if (!paxNumberReadable(key, value)) {
        // tar reads these itself and fails on a member whose value is none it can take.
        fail(Kind::Corrupt, path_,
             "bad pax " + text::shown(key) + " " + text::quoted(value, '"') + " before " + who);
      }
    }
  }

  // Whether the value of a pax keyword that tar reads as a number is one it takes: a uid or gid
  // of decimal digits, a time of decimal digits with an optional sign and fraction, within
  // tar's range. Other keywords are not judged here.
  static bool paxNumberReadable(const std::string& key, const std::string& value) {
    const bool id = key == "uid" || key == "gid";
    const bool time = key == "mtime" || key == "atime" || key == "ctime";
    if (!id && !time) return true;
    size_t i = time && !value.empty() && value[0] == '-' ? 1 : 0;
    const size_t digits = value.find_first_not_of("0123456789", i);
    const size_t whole = (digits == std::string::npos ? value.size() : digits) - i;
    if (whole == 0 || whole > 18) return false;
    if (id) return digits == std::string::npos && std::stoull(value) <= MAX_OWNER_ID;
    if (digits == std::string::npos) return true;
    if (!time || value[digits] != '.' || digits + 1 == value.size()) return false;
    return value.find_first_not_of("0123456789", digits + 1) == std::string::npos;
  }

  const std::string& path_;
  const Limits& limits_;
  Inspection* result_;
  const Input& input_;
  const std::function<void(const ReadProgress&)>& progress_;
  State state_ = State::Header;
  std::vector<unsigned char> buffer_;
  uint64_t skip_ = 0;
  uint64_t members_ = 0;
  uint64_t nameBytes_ = 0;
  unsigned zeroBlocks_ = 0;  // zero blocks read in a row, where the archive ends
  char metaFlag_ = 0;
  size_t metaSize_ = 0;
  size_t metaWant_ = 0;
  // What the extended headers before the next member gave it.
  std::unique_ptr<std::string> longName_, longLink_, paxPath_, paxLinkpath_;
  std::unique_ptr<uint64_t> paxSize_;
  bool paxSeen_ = false;
};

class Inflater {
 public:
  Inflater() {
    memset(&z_, 0, sizeof z_);
    // 15 + 16: a gzip wrapper, whose CRC-32 and ISIZE zlib checks at the member's end.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_;
};

bool isGzipMagic(const unsigned char* p) { return p[0] == 0x1F && p[1] == 0x8B; }

}  // namespace

Inspection inspect(const std::string& path, const Limits& limits) {
  // O_NONBLOCK only so that a FIFO does not hold the open; the reading takes a regular file
  // alone, which the flag does not change.
  const core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) fail(Kind::Unreadable, path, "cannot be opened: " + core::systemMessage(errno));
  return inspect(fd.get(), path, limits);
}

Inspection inspect(int fd, const std::string& shownAs, const Limits& limits,
                   const std::function<void(const ReadProgress&)>& progress) {
  // Only a regular file is read: a device or FIFO could give bytes without end. Its status
  // flags and offset are left as they are: a tar beside the reading shares them.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    fail(Kind::Unreadable, shownAs, "cannot be read: " + core::systemMessage(errno));
  if (!S_ISREG(st.st_mode)) fail(Kind::Unreadable, shownAs, "is not a regular file");

  Inspection result;
  Input in(fd, shownAs);
  if (in.fill(2) < 2 || !isGzipMagic(in.data())) fail(Kind::NotGzip, shownAs, "is not gzip data");

  TarParser tar(shownAs, limits, &result, in, progress);
  Inflater inflater;
  z_stream* z = inflater.get();
  std::vector<unsigned char> out(outputChunk);
  uint64_t inflated = 0;

  for (;;) {
    // One gzip member.
    for (;;) {
      if (in.available() == 0 && in.fill(1) == 0)
        fail(Kind::Truncated, shownAs,
             "the gzip data ends before member " + std::to_string(result.gzipMembers + 1) +
                 " is complete");
      z->next_in = in.data();
      z->avail_in = static_cast<uInt>(in.available());
      z->next_out = out.data();
      z->avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(z, Z_NO_FLUSH);
      const size_t used = in.available() - z->avail_in;
      in.consume(used);
      const size_t produced = out.size() - z->avail_out;
      inflated += produced;
      if (inflated > limits.maxInflatedBytes)
        fail(Kind::LimitExceeded, shownAs,
             "inflates past " + std::to_string(limits.maxInflatedBytes) + " bytes",
             Limit::InflatedBytes);
      tar.feed(out.data(), produced);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
      const std::string msg = z->msg ? z->msg : "error " + std::to_string(rc);
      std::string why = "bad gzip data in member " + std::to_string(result.gzipMembers + 1);
      if (msg == "incorrect data check")
        why = "CRC-32 mismatch in gzip member " + std::to_string(result.gzipMembers + 1);
      else if (msg == "incorrect length check")
        why = "ISIZE mismatch in gzip member " + std::to_string(result.gzipMembers + 1);
      else if (rc == Z_MEM_ERROR)
        throw std::bad_alloc();
      fail(Kind::Corrupt, shownAs, why + " (" + msg + ")");
    }
    ++result.gzipMembers;
    result.compressedBytes = in.consumed();
    // Another member follows when the next bytes are the gzip magic.
    if (in.fill(2) >= 2 && isGzipMagic(in.data())) {
      inflateReset(z);
      continue;
    }
    break;
  }
  tar.finish();

  // What follows the last member: counted, and whether it is all zeros.
  for (;;) {
    const size_t n = in.fill(1);
    if (n == 0) break;
    if (result.trailingZeros && !allZero(in.data(), n)) result.trailingZeros = false;
    result.trailingBytes += n;
    in.consume(n);
  }

  // The top directory: the one first component every member shares.
  bool first = true;
  for (const Entry& e : result.entries) {
    const std::vector<std::string> parts = pathComponents(e.name);
    const std::string top = parts.empty() ? std::string() : parts[0];
    if (first) {
      result.topDirectory = top;
      first = false;
    } else if (top != result.topDirectory) {
      result.topDirectory.clear();
      break;
    }
  }
  return result;
}

}  // namespace archive
}  // namespace ombrel
