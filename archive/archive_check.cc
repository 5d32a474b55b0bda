#include "archive_check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "fetch_rules.h"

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

using Kind = ArchiveError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& path, const std::string& why) {
  throw ArchiveError(kind, path + ": " + why);
}

std::string systemMessage(int error) { return std::generic_category().message(error); }

// An open file descriptor, closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The text of a fixed-size header field, up to its first NUL.
std::string fieldText(const unsigned char* field, size_t size) {
  const void* nul = memchr(field, 0, size);
  const size_t n = nul ? static_cast<const unsigned char*>(nul) - field : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// A numeric header field: octal digits (leading blanks, ended by a blank or NUL), or the
// base-256 form GNU tar and star use for large values (first byte's high bit set).
bool fieldNumber(const unsigned char* field, size_t size, uint64_t* value) {
  if (field[0] & 0x80) {
    if (field[0] & 0x40) return false;  // negative
    uint64_t v = field[0] & 0x3F;
    for (size_t i = 1; i < size; ++i) {
      if (v >> 56) return false;
      v = (v << 8) | field[i];
    }
    *value = v;
    return true;
  }
  size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 61) return false;
    v = v * 8 + (field[i] - '0');
  }
  if (i < size && field[i] != ' ' && field[i] != 0) return false;
  *value = v;
  return true;
}

bool allZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The header checksum holds with the checksum field counted as blanks, summed as unsigned
// bytes (POSIX) or, as some old tars wrote it, signed ones.
bool checksumHolds(const unsigned char* h) {
  uint64_t stored = 0;
  if (!fieldNumber(h + 148, 8, &stored)) return false;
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

// The tar stream, fed with inflated bytes as they come.
//
// The reading is strict: an archive that two readers could read in two ways is refused rather
// than read the way one tar happens to read it. So each member may have at most one GNU long
// name, one GNU long link and one pax extended header before it, never a pax path or linkpath
// together with a GNU long name or link; global pax headers may not set a member's path,
// linkpath or size; names and link targets hold no NUL or newline and are at most 4096 bytes;
// sparse members of any format, unknown member types, and data after a member that has none
// (directories, links, devices, FIFOs with a size) are refused. The stream ends at its first
// zero block, as GNU tar ends there: whatever follows is never unpacked and is not read.
class TarParser {
 public:
  TarParser(const std::string& path, const Limits& limits, Inspection* result)
      : path_(path), limits_(limits), result_(result) {}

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
    if (state_ == State::End) return;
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

  // The member the next header describes, for messages about its extended headers.
  std::string nextMember() const { return "member " + std::to_string(members_ + 1); }

  [[noreturn]] void refuse(const std::string& who, const std::string& why) const {
    fail(Kind::Refused, path_, who + " is refused: " + why);
  }

  // A name or link target as tar would use it: no NUL or newline inside, not over the bound.
  void checkName(const std::string& who, const char* what, const std::string& text) const {
    if (text.find('\0') != std::string::npos)
      refuse(who, std::string("its ") + what + " holds a NUL byte");
    if (text.find('\n') != std::string::npos)
      refuse(who, std::string("its ") + what + " holds a newline");
    if (text.size() > maxNameBytes)
      refuse(who, std::string("its ") + what + " is " + std::to_string(text.size()) +
                      " bytes long, over " + std::to_string(maxNameBytes));
  }

  void header() {
    const unsigned char* h = buffer_.data();
    if (allZero(h, blockBytes)) {
      if (pending()) fail(Kind::Corrupt, path_, "a long-name or pax record names no member");
      state_ = State::End;
      return;
    }
    if (!checksumHolds(h))
      fail(Kind::Corrupt, path_,
           "bad tar header checksum at member " + std::to_string(members_ + 1));
    uint64_t size = 0;
    if (!fieldNumber(h + 124, 12, &size))
      fail(Kind::Corrupt, path_, "bad size field in a tar header");
    uint64_t mode = 0;
    fieldNumber(h + 100, 8, &mode);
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
        refuse(nextMember(), std::string("it has more than one ") + kind);
      // A long name holds the name and its NUL; a little more is allowed for the padding some
      // writers count in.
      const uint64_t most = isLong ? maxNameBytes + blockBytes : maxPaxBytes;
      if (size > most)
        refuse(nextMember(), std::string("its ") + kind + " declares " + std::to_string(size) +
                                 " bytes, over " + std::to_string(most));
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

    const std::string who = nextMember();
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
      refuse(who, "it has both a pax path or linkpath and a GNU long name or long link");
    e.name = paxPath_ ? *paxPath_ : longName_ ? *longName_ : name;
    e.linkTarget = paxLinkpath_ ? *paxLinkpath_ : longLink_ ? *longLink_ : link;
    if (paxSize_) size = *paxSize_;
    const std::string member = "member " + e.name;
    checkName(member, "name", e.name);
    checkName(member, "link target", e.linkTarget);
    if (e.name.empty()) refuse(who, "it has no name");
    if (flag == 'S') refuse(member, "it is a GNU sparse member");
    if (e.type == EntryType::Other)
      refuse(member, "its type '" + printable(flag) + "' is none that plain archives use");
    // Formats without a directory type (v7) write a directory as a file whose name ends in a
    // slash, and tar makes it a directory.
    if (e.type == EntryType::Regular && e.name.back() == '/') {
      if (size != 0)
        refuse(member,
               "a regular file whose name ends in a slash, which tar makes a directory, "
               "with " +
                   std::to_string(size) + " bytes of data");
      e.type = EntryType::Directory;
    }
    if (e.type != EntryType::Regular && size != 0)
      refuse(member, "a member of its type with " + std::to_string(size) +
                         " bytes of data, which readers skip in different ways");
    if (e.type != EntryType::HardLink && e.type != EntryType::Symlink) {
      if (longLink_ || paxLinkpath_) refuse(member, "a link target for a member that is no link");
      e.linkTarget.clear();
    }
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
             "member " + e.name + " takes the unpacked size past " +
                 std::to_string(limits_.maxUnpackedBytes) + " bytes");
      result_->unpackedBytes += size;
    }
    if (++members_ > limits_.maxEntries)
      fail(Kind::LimitExceeded, path_,
           "more than " + std::to_string(limits_.maxEntries) + " members");
    // What the members' names hold in memory, bounded whatever the archive declares.
    nameBytes_ += e.name.size() + e.linkTarget.size() + sizeof(Entry);
    if (nameBytes_ > limits_.maxNameBytes)
      refuse(member, "too many or too long names: with it the names take more than " +
                         std::to_string(limits_.maxNameBytes) + " bytes");
    result_->entries.push_back(std::move(e));
    buffer_.clear();
    skip_ = padded(size);
    state_ = skip_ ? State::Skip : State::Header;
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
    const std::string who = nextMember();
    if (metaFlag_ == 'L' || metaFlag_ == 'K') {
      // The name ends at its NUL; anything but NULs after it would be a second reading.
      const size_t nul = text.find('\0');
      if (nul != std::string::npos) {
        if (!allZero(reinterpret_cast<const unsigned char*>(text.data()) + nul, text.size() - nul))
          refuse(who, std::string("its ") + (metaFlag_ == 'L' ? "GNU long name" : "GNU long link") +
                          " holds a NUL byte");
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
      std::string value = record.substr(eq + 1);
      if (key.compare(0, 11, "GNU.sparse.") == 0)
        refuse(who, "its pax record " + key + " makes it a sparse member");
      std::unique_ptr<std::string>* slot = key == "path"       ? &paxPath_
                                           : key == "linkpath" ? &paxLinkpath_
                                                               : nullptr;
      if (key == "size" || slot) {
        if (global) refuse(who, "a global pax header sets " + key + " for the members after it");
        if ((slot && *slot) || (!slot && paxSize_))
          refuse(who, "its pax header sets " + key + " twice");
        // An empty value undoes the keyword in some readers and is a value in others.
        if (value.empty()) refuse(who, "its pax header sets an empty " + key);
      }
      if (slot) {
        checkName(who, key == "path" ? "pax path" : "pax linkpath", value);
        slot->reset(new std::string(std::move(value)));
      } else if (key == "size") {
        if (value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
          fail(Kind::Corrupt, path_, "bad pax size \"" + value + "\" before " + who);
        uint64_t v = 0;
        for (char c : value) v = v * 10 + static_cast<uint64_t>(c - '0');
        paxSize_.reset(new uint64_t(v));
      }
    }
  }

  const std::string& path_;
  const Limits& limits_;
  Inspection* result_;
  State state_ = State::Header;
  std::vector<unsigned char> buffer_;
  uint64_t skip_ = 0;
  uint64_t members_ = 0;
  uint64_t nameBytes_ = 0;
  char metaFlag_ = 0;
  size_t metaSize_ = 0;
  size_t metaWant_ = 0;
  // What the extended headers before the next member gave it.
  std::unique_ptr<std::string> longName_, longLink_, paxPath_, paxLinkpath_;
  std::unique_ptr<uint64_t> paxSize_;
  bool paxSeen_ = false;
};

// Reads the file in chunks and keeps what zlib has not consumed yet.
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
      const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(Kind::Unreadable, path_, "cannot be read: " + systemMessage(errno));
      }
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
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
  bool eof() const { return eof_; }

 private:
  int fd_;
  const std::string& path_;
  std::vector<unsigned char> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
  bool eof_ = false;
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

// The name tar gives a member on disk, as components: `strip` leading components dropped as
// tar's strip drops them, then, as tar does for safety, everything up to the last ".."
// component. False when the strip leaves no name, so that tar skips the member.
bool unpackedName(const std::string& stored, unsigned strip, std::vector<std::string>* out) {
  std::string rest;
  if (!strippedMemberName(stored, strip, &rest) || rest.empty()) return false;
  *out = pathComponents(rest);
  const auto lastUp = std::find(out->rbegin(), out->rend(), "..");
  if (lastUp != out->rend()) out->erase(out->begin(), lastUp.base());
  return true;
}

// Whether tar's strip of `strip` components leaves an absolute name: an empty component ("//")
// right after the stripped ones.
bool absoluteOnceStripped(const std::string& stored, unsigned strip) {
  std::string rest;
  return strip > 0 && strippedMemberName(stored, strip, &rest) && !rest.empty() && rest[0] == '/';
}

std::string componentCount(unsigned strip) {
  return strip == 1 ? "its first component" : "its first " + std::to_string(strip) + " components";
}

std::string typeWord(EntryType t) {
  switch (t) {
    case EntryType::CharDevice:
      return "a character device";
    case EntryType::BlockDevice:
      return "a block device";
    case EntryType::Fifo:
      return "a FIFO";
    case EntryType::Socket:
      return "a socket";
    case EntryType::Directory:
      return "a directory";
    case EntryType::Symlink:
      return "a symlink";
    case EntryType::HardLink:
      return "a hard link";
    case EntryType::Regular:
      return "a regular file";
    default:
      return "a special file";
  }
}

[[noreturn]] void refuse(const Entry& e, const std::string& why) {
  throw ArchiveError(Kind::Refused, "member " + e.name + " is refused: " + why);
}

// A path that passes more symlinks than this is none the kernel follows (it gives up after
// 40, counting every link followed, also inside other links' targets).
const unsigned maxLinkChain = 40;
// The path nodes the judgement keeps, whatever the archive declares: about 30 MiB of them.
const size_t maxNodes = size_t(1) << 18;

// Thrown when the tree would hold more than maxNodes names; the judgement names the member.
struct TooManyNames {};
std::string tooManyNames() {
  return "too many names: the archive names more than " + std::to_string(maxNodes) + " paths";
}

// The tree of names that unpacking makes below the output directory, one node per name, with
// what already lies in the directory where a name is met (looked at once, when its node is
// made). Every symlink, the archive's and the directory's, is resolved at most once and its
// result kept, so the whole judgement is linear in the archive's size.
class Tree {
 public:
  enum class Made : uint8_t { Nothing, ImplicitDir, Dir, File, Symlink };
  enum class Disk : uint8_t { Nothing, Dir, File, Symlink };

  explicit Tree(const std::string& directory) : directory_(directory) {
    nodes_.push_back(Node());
    nodes_[0].made = Made::Dir;
    nodes_[0].disk = directory.empty() ? Disk::Nothing : Disk::Dir;
  }

  static constexpr uint32_t root = 0;
  static constexpr uint32_t none = ~uint32_t(0);

  // Where a symlink's target leads: a node, and below it `extra` names that nothing makes
  // (such a path goes nowhere, but "..": climbs back out of it).
  struct Place {
    uint32_t node = root;
    uint32_t extra = 0;
    uint32_t links = 0;  // symlinks followed on the way, as the kernel counts them
  };

  struct Node {
    uint32_t parent = none;
    Made made = Made::Nothing;
    Disk disk = Disk::Nothing;
    uint8_t resolution = 0;  // 0 not yet, 1 under way, 2 done
    uint32_t target = none;  // into targets_, for a symlink
    Place resolved;
    std::string name;
  };

  Node& at(uint32_t n) { return nodes_[n]; }

  // The child `name` of `parent`, made (and looked up in the directory) when new.
  uint32_t child(uint32_t parent, const std::string& name) {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key += name;
    const auto found = children_.find(key);
    if (found != children_.end()) return found->second;
    if (nodes_.size() >= maxNodes) throw TooManyNames();
    const uint32_t n = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node());
    nodes_[n].parent = parent;
    nodes_[n].name = name;
    if (nodes_[parent].disk == Disk::Dir && nodes_[parent].made != Made::File &&
        nodes_[parent].made != Made::Symlink)
      probe(n);
    children_.emplace(std::move(key), n);
    return n;
  }

  // The existing child, or none.
  uint32_t find(uint32_t parent, const std::string& name) const {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key += name;
    const auto found = children_.find(key);
    return found == children_.end() ? none : found->second;
  }

  uint32_t addTarget(const std::string& target) {
    targets_.push_back(target);
    return static_cast<uint32_t>(targets_.size() - 1);
  }

  bool isSymlink(const Node& n) const {
    return n.made == Made::Symlink || (n.made == Made::Nothing && n.disk == Disk::Symlink);
  }

  std::string pathOf(uint32_t n) const {
    std::vector<const std::string*> names;
    for (; n != root; n = nodes_[n].parent) names.push_back(&nodes_[n].name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
      path += (path.empty() ? "" : "/") + **it;
    return path;
  }

  // Where the symlink at node `link` leads, following the links on its way; false when it
  // leads out of the directory. `why` says why when it does.
  //
  // `pin`: the link is crossed while members are still being placed (one already in the
  // directory, that a member's path passes). Its way may then pass only through directories
  // that stay what they are, and must end at one: each name on it is held as a directory, so
  // that no later member can make it something else, and the result kept holds for the
  // finished tree too.
  bool resolve(uint32_t link, std::string* why, unsigned depth = 0, bool pin = false) {
    Node& l = nodes_[link];
    if (l.resolution == 2) return true;
    if (l.resolution == 1) {
      *why = "is part of a loop of symlinks";
      return false;
    }
    if (depth >= maxLinkChain) {
      *why = "passes more than " + std::to_string(maxLinkChain) + " symlinks";
      return false;
    }
    l.resolution = 1;
    const std::string target = targets_[l.target];
    Place p;
    p.node = l.parent;
    if (!target.empty() && target[0] == '/') {
      *why = "leads out of the directory";
      return false;
    }
    for (const std::string& part : pathComponents(target)) {
      if (part == "..") {
        if (p.extra > 0) {
          --p.extra;
        } else if (p.node == root) {
          *why = "leads out of the directory";
          return false;
        } else {
          p.node = nodes_[p.node].parent;
        }
        continue;
      }
      if (p.extra > 0) {
        ++p.extra;
        continue;
      }
      const uint32_t c = child(p.node, part);
      const Node& n = nodes_[c];
      if (pin && !isSymlink(n)) {
        if (n.made == Made::File || (n.made == Made::Nothing && n.disk != Disk::Dir)) {
          *why = n.made == Made::Nothing && n.disk == Disk::Nothing
                     ? "leads to " + pathOf(c) + ", which does not exist"
                     : "leads through " + pathOf(c) + ", which is no directory";
          return false;
        }
        if (n.made == Made::Nothing) nodes_[c].made = Made::ImplicitDir;
        p.node = c;
        continue;
      }
      if (pin && n.made == Made::Symlink) {
        *why = "leads through " + pathOf(c) + ", which an earlier member made a symlink";
        return false;
      }
      if (isSymlink(n)) {
        if (!resolve(c, why, depth + 1, pin)) return false;
        const uint32_t links = p.links + 1 + nodes_[c].resolved.links;
        p = nodes_[c].resolved;
        p.links = links;
        if (links > maxLinkChain) {
          *why = "passes more than " + std::to_string(maxLinkChain) + " symlinks";
          return false;
        }
      } else if (n.made == Made::Nothing && n.disk == Disk::Nothing) {
        p.extra = 1;  // nothing there: taken for a directory that nothing makes
      } else {
        p.node = c;
      }
    }
    nodes_[link].resolved = p;
    nodes_[link].resolution = 2;
    return true;
  }

 private:
  void probe(uint32_t n) {
    const std::string path = directory_ + "/" + pathOf(n);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    Node& node = nodes_[n];
    if (S_ISDIR(st.st_mode)) {
      node.disk = Disk::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> buffer(maxNameBytes + 1);
      const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
      node.disk = Disk::Symlink;
      // A link that cannot be read, or one longer than any name, is taken to lead out.
      node.target = addTarget(got < 0 || static_cast<size_t>(got) > maxNameBytes
                                  ? std::string("/")
                                  : std::string(buffer.data(), static_cast<size_t>(got)));
    } else {
      node.disk = Disk::File;
    }
  }

  std::string directory_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, uint32_t> children_;
  std::vector<std::string> targets_;
};

// Where a member's path goes on through `link`, a symlink already in the directory: the
// directory it leads to, which must lie inside.
uint32_t throughLink(Tree& tree, const Entry& e, uint32_t link) {
  std::string why;
  if (!tree.resolve(link, &why, 0, true))
    refuse(e, "its path passes through " + tree.pathOf(link) +
                  ", a symlink already in the directory that " + why);
  return tree.at(link).resolved.node;
}

// Places one member in the tree: the names on its way become directories, and its own name
// what it is. Refuses what the tree cannot take without a second reading: a path through a
// name that is no directory (a symlink or file an earlier member made, a file already in the
// directory, a symlink already there that does not lead to a directory inside), and a name
// given twice unless both are directories or both regular files (or hard links). Returns the
// member's node.
uint32_t place(Tree& tree, const Entry& e, const std::vector<std::string>& parts) {
  using Made = Tree::Made;
  using Disk = Tree::Disk;
  uint32_t at = Tree::root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at = tree.child(at, parts[i]);
    Tree::Node& n = tree.at(at);
    if (n.made == Made::Symlink)
      refuse(e, "its path passes through " + tree.pathOf(at) +
                    ", which an earlier member made a symlink");
    if (n.made == Made::File)
      refuse(e, "its path passes through " + tree.pathOf(at) +
                    ", which an earlier member made a file");
    if (n.made == Made::Nothing) {
      if (n.disk == Disk::Symlink) {
        at = throughLink(tree, e, at);
        continue;
      }
      if (n.disk == Disk::File)
        refuse(e,
               "its path passes through " + tree.pathOf(at) + ", a file already in the directory");
      n.made = Made::ImplicitDir;
    }
  }
  if (parts.empty()) return Tree::root;  // "." or "top/" stripped to nothing but a directory
  const uint32_t node = tree.child(at, parts.back());
  Tree::Node& n = tree.at(node);
  const bool isDir = e.type == EntryType::Directory;
  const bool isFile = e.type == EntryType::Regular || e.type == EntryType::HardLink;
  if (n.made == Made::Symlink)
    refuse(e, typeWord(e.type) + " over " + tree.pathOf(node) +
                  ", which an earlier member made a symlink");
  if ((n.made == Made::Dir || n.made == Made::ImplicitDir) && !isDir)
    refuse(e, typeWord(e.type) + " over " + tree.pathOf(node) +
                  ", which earlier members made a directory");
  if (n.made == Made::File && !isFile)
    refuse(e, typeWord(e.type) + " over " + tree.pathOf(node) +
                  ", which an earlier member made a file");
  // A directory member over a symlink already there is unpacked through it; any other member
  // replaces the link.
  if (isDir && n.made == Made::Nothing && n.disk == Disk::Symlink)
    return throughLink(tree, e, node);
  if (isDir) n.made = Made::Dir;
  return node;
}

// Places one member of the archive in the tree (see place), with what its type asks: no
// special file, no absolute symlink, a hard link only to a file or symlink an earlier member
// made. `*node` is its node; left alone when the strip leaves it no name.
void placeMember(Tree& tree, const Entry& e, unsigned stripComponents, uint32_t* nodeOut,
                 std::vector<std::string>* partsBuffer, std::vector<std::string>* targetBuffer) {
  std::vector<std::string>& parts = *partsBuffer;
  std::vector<std::string>& target = *targetBuffer;
  if (!unpackedName(e.name, stripComponents, &parts)) return;
  // tar strips "top//a" to the absolute "/a" and writes it there, outside the directory (GNU
  // tar 1.34 does); the same holds for a hard link's target.
  if (absoluteOnceStripped(e.name, stripComponents))
    refuse(e, "its name, stripped of " + componentCount(stripComponents) + ", is an absolute path");
  if (e.type == EntryType::HardLink && absoluteOnceStripped(e.linkTarget, stripComponents))
    refuse(e, "the name it links to, " + e.linkTarget + ", stripped of " +
                  componentCount(stripComponents) + ", is an absolute path");
  switch (e.type) {
    case EntryType::CharDevice:
    case EntryType::BlockDevice:
    case EntryType::Fifo:
    case EntryType::Socket:
      refuse(e, "it is " + typeWord(e.type));
    case EntryType::Other:
      refuse(e, "it is of a type that plain archives do not use");
    default:
      break;
  }
  if (parts.empty() && e.type != EntryType::Directory) refuse(e, "its name leaves no name on disk");
  if (e.type == EntryType::Symlink && !e.linkTarget.empty() && e.linkTarget[0] == '/')
    refuse(e, "a symlink to the absolute path " + e.linkTarget);
  // A hard link's target must be a file or symlink an earlier member made; one to a symlink
  // is that symlink again, read from the hard link's own directory.
  uint32_t linked = Tree::none;
  if (e.type == EntryType::HardLink) {
    const bool named = unpackedName(e.linkTarget, stripComponents, &target) && !target.empty();
    if (named) {
      linked = Tree::root;
      for (const std::string& part : target) {
        linked = tree.find(linked, part);
        if (linked == Tree::none) break;
      }
    }
    if (linked == Tree::none || tree.at(linked).made == Tree::Made::Nothing)
      refuse(e, "a hard link to " + e.linkTarget + ", which is not a member of the archive");
    if (tree.at(linked).made != Tree::Made::File && tree.at(linked).made != Tree::Made::Symlink)
      refuse(e, "a hard link to " + e.linkTarget +
                    ", which is no file or symlink an earlier member made");
  }
  const uint32_t node = place(tree, e, parts);
  *nodeOut = node;
  Tree::Node& n = tree.at(node);
  if (e.type == EntryType::Symlink) {
    n.made = Tree::Made::Symlink;
    n.target = tree.addTarget(e.linkTarget);
  } else if (linked != Tree::none && tree.at(linked).made == Tree::Made::Symlink) {
    const uint32_t t = tree.at(linked).target;
    Tree::Node& m = tree.at(node);
    m.made = Tree::Made::Symlink;
    m.target = t;
  } else if (e.type == EntryType::Regular || e.type == EntryType::HardLink) {
    n.made = Tree::Made::File;
  }
}

}  // namespace

Inspection inspect(const std::string& path, const Limits& limits) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail(Kind::Unreadable, path, "cannot be opened: " + systemMessage(errno));
  // O_NONBLOCK only so that a FIFO does not hold the open. Only a regular file is read: a
  // device or FIFO could give bytes without end.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    fail(Kind::Unreadable, path, "cannot be read: " + systemMessage(errno));
  if (!S_ISREG(st.st_mode)) fail(Kind::Unreadable, path, "is not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  Inspection result;
  Input in(fd.get(), path);
  if (in.fill(2) < 2 || !isGzipMagic(in.data())) fail(Kind::NotGzip, path, "is not gzip data");

  TarParser tar(path, limits, &result);
  Inflater inflater;
  z_stream* z = inflater.get();
  std::vector<unsigned char> out(outputChunk);
  uint64_t inflated = 0;

  for (;;) {
    // One gzip member.
    for (;;) {
      if (in.available() == 0 && in.fill(1) == 0)
        fail(Kind::Truncated, path,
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
        fail(Kind::LimitExceeded, path,
             "inflates past " + std::to_string(limits.maxInflatedBytes) + " bytes");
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
      fail(Kind::Corrupt, path, why + " (" + msg + ")");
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

void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents) {
  judgeForUnpacking(inspection, stripComponents, std::string());
}

// First every member is placed in the tree, in the archive's order, as tar makes them; then
// every symlink is resolved against the finished tree, since a link is followed after the
// unpacking, when all its members lie on disk.
void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents,
                       const std::string& directory) {
  Tree tree(directory);
  std::vector<uint32_t> nodes(inspection.entries.size(), Tree::none);
  std::vector<std::string> parts, target;
  // Placing stops at the first member refused; the symlinks before it are judged first, on the
  // tree as it stands then (as the directory stands when tar comes to that member), so that a
  // link that leads out is named rather than the member that passes through it.
  std::unique_ptr<ArchiveError> placing;
  size_t placed = 0;
  for (; placed < inspection.entries.size(); ++placed) {
    try {
      placeMember(tree, inspection.entries[placed], stripComponents, &nodes[placed], &parts,
                  &target);
    } catch (const ArchiveError& e) {
      placing.reset(new ArchiveError(e));
      break;
    } catch (const TooManyNames&) {
      placing.reset(new ArchiveError(Kind::Refused, "member " + inspection.entries[placed].name +
                                                        " is refused: " + tooManyNames()));
      break;
    }
  }
  for (size_t i = 0; i < placed; ++i) {
    if (nodes[i] == Tree::none || tree.at(nodes[i]).made != Tree::Made::Symlink) continue;
    const Entry& e = inspection.entries[i];
    std::string why;
    try {
      if (tree.resolve(nodes[i], &why)) continue;
    } catch (const TooManyNames&) {
      refuse(e, tooManyNames());
    }
    if (e.type == EntryType::HardLink)
      refuse(e, "a hard link to the symlink " + e.linkTarget + ", which " + why + " from here");
    refuse(e, "a symlink to " + e.linkTarget + " " + why);
  }
  if (placing) throw *placing;
}

}  // namespace archive
}  // namespace ombrel
