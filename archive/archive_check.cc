#include "archive_check.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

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
// A long-name or pax record larger than this is no name a real archive holds.
const uint64_t maxMetaBytes = 1 << 20;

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
class TarParser {
 public:
  TarParser(const std::string& path, const Limits& limits, Inspection* result)
      : path_(path), limits_(limits), result_(result) {}

  void feed(const unsigned char* data, size_t n) {
    while (n > 0) {
      if (state_ != State::Skip) {
        if (state_ == State::End) {
          // After the end-of-archive block only zeros may follow (the record padding): tar
          // reads no further, so nothing there could be judged.
          if (!allZero(data, n)) fail(Kind::Corrupt, path_, "data after the end-of-archive blocks");
          return;
        }
        const size_t whole = state_ == State::Meta ? metaWant_ : blockBytes;
        const size_t take = std::min(whole - buffer_.size(), n);
        buffer_.insert(buffer_.end(), data, data + take);
        data += take;
        n -= take;
        if (buffer_.size() == whole) {
          if (state_ == State::Header)
            header();
          else if (state_ == State::Meta)
            meta();
          else
            sparseExtension();
        }
      } else {  // State::Skip
        const uint64_t take = std::min<uint64_t>(skip_, n);
        skip_ -= take;
        data += take;
        n -= static_cast<size_t>(take);
        if (skip_ == 0) state_ = State::Header;
      }
    }
  }

  // The inflated stream has ended.
  void finish() {
    if (state_ == State::End) return;
    if (state_ == State::Header && buffer_.empty() && zeroBlocks_ > 0) return;
    std::string where = "in a member's data";
    if (state_ == State::Header)
      where = buffer_.empty() ? "before the end-of-archive blocks" : "inside a member header";
    else if (state_ == State::SparseExtension)
      where = "inside a sparse member's map";
    else if (state_ == State::Meta)
      where = "inside a long-name or pax record";
    fail(Kind::Truncated, path_, "the tar stream ends " + where);
  }

 private:
  // SparseExtension: the extra blocks of an old GNU sparse member's map, between its header
  // and its data; tar reads them as no header.
  enum class State { Header, Meta, SparseExtension, Skip, End };

  static uint64_t padded(uint64_t size) {
    return (size + blockBytes - 1) / blockBytes * blockBytes;
  }

  void header() {
    const unsigned char* h = buffer_.data();
    if (allZero(h, blockBytes)) {
      buffer_.clear();
      if (++zeroBlocks_ == 2 || pendingMeta()) {
        if (pendingMeta()) fail(Kind::Corrupt, path_, "a long-name or pax record names no member");
        state_ = State::End;
      }
      return;
    }
    if (zeroBlocks_ > 0) fail(Kind::Corrupt, path_, "a member after a zero block");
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
    if (flag == 'L' || flag == 'K' || flag == 'x' || flag == 'g' || flag == 'X') {
      if (size > maxMetaBytes)
        fail(Kind::Corrupt, path_,
             "a long-name or pax record of " + std::to_string(size) + " bytes");
      metaFlag_ = flag;
      metaSize_ = size;
      metaWant_ = static_cast<size_t>(padded(size));
      buffer_.clear();
      state_ = metaWant_ ? State::Meta : State::Header;
      if (!metaWant_) meta();
      return;
    }

    Entry e;
    e.type = typeOf(flag);
    e.mode = static_cast<uint32_t>(mode & 07777);
    std::string name = fieldText(h, 100);
    if (memcmp(h + 257, "ustar\0", 6) == 0) {
      const std::string prefix = fieldText(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    e.name = name;
    e.linkTarget = fieldText(h + 157, 100);
    applyMeta(&e, &size);
    if (e.type != EntryType::HardLink && e.type != EntryType::Symlink) e.linkTarget.clear();

    // The blocks tar skips after the header, as GNU tar counts them: the size field for every
    // type but hard links and directories, whose size it ignores. A symlink, device or FIFO
    // with a size has that many bytes after it that tar never reads as headers; reading them
    // as headers here would judge other members than the ones tar unpacks.
    if (e.type == EntryType::HardLink || e.type == EntryType::Directory) size = 0;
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
    result_->entries.push_back(std::move(e));
    const bool sparseExtended = flag == 'S' && h[482] != 0;
    buffer_.clear();
    skip_ = padded(size);
    state_ = sparseExtended ? State::SparseExtension : skip_ ? State::Skip : State::Header;
  }

  void sparseExtension() {
    const bool more = buffer_[504] != 0;
    buffer_.clear();
    if (!more) state_ = skip_ ? State::Skip : State::Header;
  }

  bool pendingMeta() const { return longName_ || longLink_ || !local_.empty(); }

  void meta() {
    std::string text(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(metaSize_));
    buffer_.clear();
    state_ = State::Header;
    if (metaFlag_ == 'L' || metaFlag_ == 'K') {
      const size_t nul = text.find('\0');
      if (nul != std::string::npos) text.resize(nul);
      if (metaFlag_ == 'L') {
        longName_.reset(new std::string(text));
      } else {
        longLink_.reset(new std::string(text));
      }
      return;
    }
    std::map<std::string, std::string>& records = metaFlag_ == 'g' ? global_ : local_;  // x, X
    size_t at = 0;
    while (at < text.size()) {
      // "<length> <key>=<value>\n", the length counting the whole record.
      size_t length = 0, i = at;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && length < maxMetaBytes)
        length = length * 10 + (text[i++] - '0');
      if (i == at || i >= text.size() || text[i] != ' ' || length < i - at + 3 ||
          length > text.size() - at || text[at + length - 1] != '\n') {
        if (allZero(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at))
          break;
        fail(Kind::Corrupt, path_, "bad pax record");
      }
      const std::string record = text.substr(i + 1, at + length - 1 - (i + 1));
      const size_t eq = record.find('=');
      if (eq == std::string::npos) fail(Kind::Corrupt, path_, "bad pax record");
      records[record.substr(0, eq)] = record.substr(eq + 1);
      at += length;
    }
  }

  // Long names and pax records in place of the header's own fields.
  void applyMeta(Entry* e, uint64_t* size) {
    std::map<std::string, std::string> pax = global_;
    for (const auto& kv : local_) pax[kv.first] = kv.second;
    auto it = pax.find("path");
    if (it != pax.end()) e->name = it->second;
    it = pax.find("linkpath");
    if (it != pax.end()) e->linkTarget = it->second;
    it = pax.find("size");
    if (it != pax.end()) {
      uint64_t v = 0;
      if (it->second.empty() || it->second.size() > 19 ||
          it->second.find_first_not_of("0123456789") != std::string::npos)
        fail(Kind::Corrupt, path_, "bad pax size \"" + it->second + "\"");
      for (char c : it->second) v = v * 10 + (c - '0');
      *size = v;
    }
    if (longName_) e->name = *longName_;
    if (longLink_) e->linkTarget = *longLink_;
    longName_.reset();
    longLink_.reset();
    local_.clear();
  }

  const std::string& path_;
  const Limits& limits_;
  Inspection* result_;
  State state_ = State::Header;
  std::vector<unsigned char> buffer_;
  uint64_t skip_ = 0;
  uint64_t members_ = 0;
  unsigned zeroBlocks_ = 0;
  char metaFlag_ = 0;
  uint64_t metaSize_ = 0;
  size_t metaWant_ = 0;
  std::unique_ptr<std::string> longName_, longLink_;
  std::map<std::string, std::string> global_, local_;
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

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

// The name tar gives a member on disk: `strip` leading components dropped (leading slashes
// first skipped), then, as tar does for safety, everything up to the last ".." component and
// leading slashes removed. False when the strip leaves no name, so that tar skips the member.
bool unpackedName(const std::string& stored, unsigned strip, std::string* out) {
  size_t at = 0;
  while (at < stored.size() && stored[at] == '/') ++at;
  for (unsigned left = strip; left > 0;) {
    const size_t slash = stored.find('/', at);
    if (slash == std::string::npos) return false;
    at = slash + 1;
    while (at < stored.size() && stored[at] == '/') ++at;
    --left;
  }
  std::vector<std::string> parts = pathComponents(stored.substr(at));
  const auto lastUp = std::find(parts.rbegin(), parts.rend(), "..");
  if (lastUp != parts.rend()) parts.erase(parts.begin(), lastUp.base());
  *out = joined(parts);
  return at < stored.size();
}

// The symlinks a path below the output directory may pass: the archive's own, by the names
// they get on disk, and, when the directory is given, those already lying in it.
struct Links {
  std::map<std::string, std::string> archive;
  std::string directory;

  // The target of the symlink at `path` (components joined), if there is one.
  bool find(const std::string& path, std::string* target) const {
    const auto it = archive.find(path);
    if (it != archive.end()) {
      *target = it->second;
      return true;
    }
    if (directory.empty() || path.empty()) return false;
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink((directory + "/" + path).c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return false;
    target->assign(buffer.data(), static_cast<size_t>(n));
    return true;
  }
};

// Resolves `target` from the directory `at` (components below the output directory) by its
// text, following the symlinks met on the way, so that "link/.." climbs from where the link
// leads. False when the path leaves the output directory.
bool resolveInside(std::vector<std::string>* at, const std::string& target, const Links& links,
                   unsigned depth = 0) {
  if (!target.empty() && target[0] == '/') return false;
  for (const std::string& part : pathComponents(target)) {
    if (part == "..") {
      if (at->empty()) return false;
      at->pop_back();
      continue;
    }
    at->push_back(part);
    std::string next;
    if (!links.find(joined(*at), &next)) continue;
    // A loop of links: the kernel gives up after 40, and so does this.
    if (depth >= 40) return false;
    at->pop_back();
    if (!resolveInside(at, next, links, depth + 1)) return false;
  }
  return true;
}

// Whether a symlink to `target` in the directory `dir` (the components of its name) leads to a
// place inside. The directory itself is first resolved through the links on its way.
bool staysInside(const std::vector<std::string>& dir, const std::string& target,
                 const Links& links) {
  std::vector<std::string> at;
  return resolveInside(&at, joined(dir), links) && resolveInside(&at, target, links);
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
    default:
      return "a special file";
  }
}

[[noreturn]] void refuse(const Entry& e, const std::string& why) {
  throw ArchiveError(Kind::Refused, "member " + e.name + " is refused: " + why);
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

void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents,
                       const std::string& directory) {
  // The names members take on disk, and the symlinks among them with their targets.
  std::set<std::string> names;
  Links symlinks;
  symlinks.directory = directory;
  for (const Entry& e : inspection.entries) {
    std::string name;
    if (!unpackedName(e.name, stripComponents, &name)) continue;
    names.insert(name);
    if (e.type == EntryType::Symlink) symlinks.archive[name] = e.linkTarget;
  }

  for (const Entry& e : inspection.entries) {
    std::string name;
    if (!unpackedName(e.name, stripComponents, &name)) continue;
    std::vector<std::string> dir = pathComponents(name);
    if (!dir.empty()) dir.pop_back();
    switch (e.type) {
      case EntryType::CharDevice:
      case EntryType::BlockDevice:
      case EntryType::Fifo:
      case EntryType::Socket:
        refuse(e, "it is " + typeWord(e.type));
      case EntryType::Symlink:
        if (!e.linkTarget.empty() && e.linkTarget[0] == '/')
          refuse(e, "a symlink to the absolute path " + e.linkTarget);
        if (!staysInside(dir, e.linkTarget, symlinks))
          refuse(e, "a symlink to " + e.linkTarget + " leads out of the directory");
        break;
      case EntryType::HardLink: {
        std::string target;
        if (!unpackedName(e.linkTarget, stripComponents, &target) || !names.count(target))
          refuse(e, "a hard link to " + e.linkTarget + ", which is not a member of the archive");
        // A hard link to a symlink is that symlink again, read from the link's own directory.
        const auto link = symlinks.archive.find(target);
        if (link != symlinks.archive.end() && !staysInside(dir, link->second, symlinks))
          refuse(e, "a hard link to the symlink " + e.linkTarget +
                        ", which leads out of the directory from here");
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace archive
}  // namespace ombrel
