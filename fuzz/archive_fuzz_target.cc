// Fuzz target for the archive check, its reader (archive/archive_reader.h) and its judge
// (archive/archive_judge.h), which read what a board's PROM holds before anything is unpacked.
// An input is a file's bytes, or a tar stream that the target gzips first so that the fuzzer
// reaches the tar parser, with limits and a strip count. The file is read from its descriptor,
// as beside tar. Checked:
//   - the only error is ArchiveError, never Unreadable, and a refusal names what it refuses;
//   - the descriptor's file offset is where it was; the progress comes once per member, its
//     counts never go back and keep to the limits and the file, and the last one agrees with
//     the result; an exception the progress throws comes out of the reading unchanged;
//   - an accepted archive's counts agree with its members, and no limit is passed;
//   - every accepted member has a name, and its name and link target hold no NUL or newline and
//     are at most 4096 bytes; only regular files have data; no member is of an unknown type;
//   - the judgement refuses only with Refused, and what it accepts holds no device node, FIFO,
//     socket or member of an unknown type; no member's path passes through a name an earlier
//     member made a symlink or a file; no name comes twice but as a directory both times or
//     as a file (or hard link) both times; every hard link names a file or symlink an earlier
//     member made; and no symlink leads out of the directory, as a plain walk that follows
//     every link again finds (skipped where that walk grows too long).
//
// Input layout:
//   byte 0      bit 0: the rest is the file as it stands (else a tar stream, gzipped here);
//               bits 1-2: the strip count judged (besides 0); bit 3: the tar stream's header
//               checksums are set right first, so that a changed header is read, not refused
//               for its checksum; bits 4-6: the progress stops the reading, by throwing, at
//               that member (0: never)
//   byte 1      the member limit (0: none)
//   byte 2      the unpacked-bytes limit in units of 64 bytes (0: none)
//   bytes 3-    the file or the tar stream
//
// Any disagreement aborts, so that libFuzzer keeps the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "tests/common/gzip.h"
#include "tests/common/scratch_dir.h"

namespace {

namespace archive = ombrel::archive;
using Kind = archive::ArchiveError::Kind;

// Inflating is bounded so that an input of compressed zeros costs little time.
const uint64_t INFLATE_BOUND = 16u << 20;

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "archive check misbehaves: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& scratchFile() {
  const char* tmp = std::getenv("TMPDIR");
  static const std::unique_ptr<ombrel_test::ScratchDir> dir(
      new ombrel_test::ScratchDir("ombrel-archive-fuzz-", tmp && *tmp ? tmp : "/tmp"));
  static const std::string path = *dir / "input.tar.gz";
  return path;
}

std::vector<uint8_t> gzipped(const uint8_t* data, size_t size) {
  try {
    // Level 1 is enough to make valid members fast.
    return ombrel_test::gzip(data, size, 1);
  } catch (const std::exception& e) {
    disagree(e.what());
  }
}

// The size field of a tar header: octal, or base-256 when its first byte has the high bit.
uint64_t headerSize(const uint8_t* header) {
  const uint8_t* field = header + 124;
  uint64_t size = 0;
  if (field[0] & 0x80) {
    for (int i = 1; i < 12; ++i) size = (size << 8) | field[i];
    return size;
  }
  for (int i = 0; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i)
    size = size * 8 + (field[i] - '0');
  return size;
}

// Walks the stream as tar does, header by header, and writes each header's right checksum.
void fixChecksums(std::vector<uint8_t>* tar) {
  const size_t block = 512;
  for (size_t at = 0; at + block <= tar->size();) {
    uint8_t* header = tar->data() + at;
    bool zero = true;
    for (size_t i = 0; i < block && zero; ++i) zero = header[i] == 0;
    if (zero) {
      at += block;
      continue;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
    header[155] = ' ';
    const uint64_t size = headerSize(header);
    if (size > tar->size()) return;
    at += block + (size + block - 1) / block * block;
  }
}

std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = slash + 1;
  }
  return out;
}

// The name tar gives the member on disk: `strip` leading components dropped (runs of slashes
// between them count as one separator; those after the last one stay, so that "top//a" with
// strip 1 is "/a"), then everything up to the last ".." dropped; false when the strip leaves
// nothing. `rest`, when given, receives the name as the strip leaves it.
bool strippedName(const std::string& stored, unsigned strip, std::vector<std::string>* out,
                  std::string* rest = nullptr) {
  size_t at = 0;
  while (at < stored.size() && stored[at] == '/') ++at;
  for (unsigned left = strip; left > 0; --left) {
    const size_t slash = stored.find('/', at);
    if (slash == std::string::npos) return false;
    at = slash + 1;
    if (left > 1)
      while (at < stored.size() && stored[at] == '/') ++at;
  }
  if (at >= stored.size()) return false;
  if (rest) *rest = stored.substr(at);
  std::vector<std::string> p = parts(stored.substr(at));
  for (size_t i = p.size(); i-- > 0;) {
    if (p[i] == "..") {
      p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
  *out = p;
  return true;
}

std::string joined(const std::vector<std::string>& p) {
  std::string s;
  for (const std::string& part : p) s += (s.empty() ? "" : "/") + part;
  return s;
}

// Where a symlink's target leads, walked by its text and following every link met again, with
// the kernel's count of 40 links; the names that no member makes are taken for directories.
class Walk {
 public:
  explicit Walk(const std::map<std::string, std::string>& links) : links_(links) {}

  enum class Result { Inside, Outside, TooLong };

  // From the directory `at`; `at` ends where the target leads.
  Result from(std::vector<std::string>* at, const std::string& target) {
    if (!target.empty() && target[0] == '/') return Result::Outside;
    for (const std::string& part : parts(target)) {
      if (++steps_ > 200000) return Result::TooLong;
      if (part == "..") {
        if (at->empty()) return Result::Outside;
        at->pop_back();
        continue;
      }
      at->push_back(part);
      const auto link = links_.find(joined(*at));
      if (link == links_.end()) continue;
      if (++followed_ > 40) return Result::TooLong;
      at->pop_back();
      const Result r = from(at, link->second);
      if (r != Result::Inside) return r;
    }
    return Result::Inside;
  }

 private:
  const std::map<std::string, std::string>& links_;
  unsigned steps_ = 0;
  unsigned followed_ = 0;
};

bool hasNulOrNewline(const std::string& s) {
  return s.find('\0') != std::string::npos || s.find('\n') != std::string::npos;
}

void checkMembers(const archive::Inspection& result) {
  for (const archive::Entry& e : result.entries) {
    if (e.name.empty()) disagree("a member without a name was accepted");
    if (hasNulOrNewline(e.name) || hasNulOrNewline(e.linkTarget))
      disagree("the member " + e.name + " with a NUL or newline was accepted");
    if (e.name.size() > 4096 || e.linkTarget.size() > 4096)
      disagree("the member " + e.name + " with a name over 4096 bytes was accepted");
    if (e.type != archive::EntryType::Regular && e.size != 0)
      disagree("the member " + e.name + " has data but is no regular file");
    if (e.type == archive::EntryType::Other)
      disagree("the member " + e.name + " of an unknown type was accepted");
  }
}

enum class Made { Dir, File, Symlink };

void checkAccepted(const archive::Inspection& result, unsigned strip) {
  std::map<std::string, Made> made;
  std::map<std::string, std::string> links;
  std::vector<std::string> name, target;
  std::string rest;
  // A name that the strip leaves with a leading slash would be taken from the root.
  const auto fromTheRoot = [strip](const archive::Entry& e, const std::string& what,
                                   const std::string& stripped) {
    if (!stripped.empty() && stripped[0] == '/')
      disagree("the member " + e.name + " whose " + what + " is " + stripped + " after strip " +
               std::to_string(strip) + " was accepted");
  };
  for (const archive::Entry& e : result.entries) {
    if (!strippedName(e.name, strip, &name, &rest)) continue;
    fromTheRoot(e, "name", rest);
    for (size_t n = 1; n < name.size(); ++n) {
      const std::string prefix = joined(std::vector<std::string>(name.begin(), name.begin() + n));
      const auto it = made.find(prefix);
      if (it != made.end() && it->second != Made::Dir)
        disagree("the member " + e.name + " passes through " + prefix +
                 ", no directory, but was accepted");
      made[prefix] = Made::Dir;
    }
    const std::string path = joined(name);
    Made kind = Made::File;
    switch (e.type) {
      case archive::EntryType::CharDevice:
      case archive::EntryType::BlockDevice:
      case archive::EntryType::Fifo:
      case archive::EntryType::Socket:
      case archive::EntryType::Other:
        disagree("the special member " + e.name + " was accepted");
      case archive::EntryType::Directory:
        kind = Made::Dir;
        break;
      case archive::EntryType::Symlink:
        kind = Made::Symlink;
        links[path] = e.linkTarget;
        break;
      case archive::EntryType::HardLink: {
        const bool kept = strippedName(e.linkTarget, strip, &target, &rest);
        if (kept) fromTheRoot(e, "hard-link target", rest);
        const auto it = kept ? made.find(joined(target)) : made.end();
        if (it == made.end() || it->second == Made::Dir)
          disagree("the hard link " + e.name + " -> " + e.linkTarget +
                   " to no earlier file or symlink was accepted");
        kind = it->second;
        if (kind == Made::Symlink) links[path] = links[joined(target)];
        break;
      }
      default:
        break;
    }
    if (path.empty()) continue;
    const auto before = made.find(path);
    if (before != made.end() && (before->second != kind || kind == Made::Symlink))
      disagree("the name " + path + " given twice as different things was accepted");
    made[path] = kind;
  }
  for (const auto& link : links) {
    std::vector<std::string> at = parts(link.first);
    at.pop_back();
    Walk walk(links);
    if (walk.from(&at, link.second) == Walk::Result::Outside)
      disagree("the symlink " + link.first + " -> " + link.second + " (strip " +
               std::to_string(strip) + ") leads out but was accepted");
  }
}

void judge(const archive::Inspection& result, unsigned strip) {
  try {
    archive::judgeForUnpacking(result, strip);
  } catch (const archive::ArchiveError& e) {
    if (e.kind() != Kind::Refused) disagree(std::string("the judgement threw ") + e.what());
    if (std::string(e.what()).find(" is refused: ") == std::string::npos)
      disagree(std::string("a refusal that names no member: ") + e.what());
    return;
  }
  checkAccepted(result, strip);
}

// What the progress throws to stop the reading: no std::exception, so that only the exception
// itself, passed on unchanged, is caught as one.
struct StopReading {
  uint64_t members;
};

// The progress the reading gives, checked as it comes.
class ProgressCheck {
 public:
  ProgressCheck(const archive::Limits& limits, uint64_t fileBytes, uint64_t stopAt)
      : limits_(limits), fileBytes_(fileBytes), stopAt_(stopAt) {}

  void operator()(const archive::ReadProgress& p) {
    if (p.members != ++calls_)
      disagree("progress " + std::to_string(calls_) + " says " + std::to_string(p.members) +
               " members");
    if (p.unpackedBytes < last_.unpackedBytes || p.compressedBytes < last_.compressedBytes)
      disagree("the progress went back");
    if (p.members > limits_.maxEntries || p.unpackedBytes > limits_.maxUnpackedBytes)
      disagree("the progress passed a limit");
    if (p.compressedBytes > fileBytes_) disagree("the progress read past the file");
    last_ = p;
    if (p.members == stopAt_) throw StopReading{p.members};
  }

  // The reading accepted the archive: the last progress is its last member's.
  void agrees(const archive::Inspection& result) const {
    if (calls_ != result.entries.size() || last_.unpackedBytes != result.unpackedBytes ||
        last_.compressedBytes > result.compressedBytes)
      disagree("the progress disagrees with the result");
  }

 private:
  const archive::Limits& limits_;
  uint64_t fileBytes_;
  uint64_t stopAt_;
  uint64_t calls_ = 0;
  archive::ReadProgress last_;
};

// The scratch file open for reading, its offset set halfway into it and checked to be there
// still when the reading is over, however it ended.
class OpenInput {
 public:
  explicit OpenInput(uint64_t size) : offset_(static_cast<off_t>(size / 2)) {
    fd_ = ::open(scratchFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::lseek(fd_, offset_, SEEK_SET) != offset_)
      disagree("cannot open " + scratchFile());
  }
  ~OpenInput() {
    const off_t now = ::lseek(fd_, 0, SEEK_CUR);
    ::close(fd_);
    if (now != offset_) disagree("the reading moved the descriptor's file offset");
  }
  OpenInput(const OpenInput&) = delete;
  OpenInput& operator=(const OpenInput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  off_t offset_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool asIs = data[0] & 1;
  const unsigned strip = (data[0] >> 1) & 3;
  archive::Limits limits;
  if (data[1] != 0) limits.maxEntries = data[1];
  if (data[2] != 0) limits.maxUnpackedBytes = uint64_t{data[2]} * 64;
  limits.maxInflatedBytes = INFLATE_BOUND;

  std::vector<uint8_t> file(data + 3, data + size);
  if (!asIs) {
    if (data[0] & 8) fixChecksums(&file);
    file = gzipped(file.data(), file.size());
  }
  {
    std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out) disagree("cannot write " + scratchFile());
  }

  archive::Inspection result;
  ProgressCheck progress(limits, file.size(), (data[0] >> 4) & 7);
  try {
    const OpenInput input(file.size());
    result = archive::inspect(input.fd(), scratchFile(), limits, std::ref(progress));
  } catch (const StopReading& stop) {
    if (stop.members != uint64_t((data[0] >> 4) & 7)) disagree("another exception came out");
    return 0;
  } catch (const archive::ArchiveError& e) {
    if (e.kind() == Kind::Unreadable)
      disagree(std::string("inspect gave an unexpected kind: ") + e.what());
    if (e.kind() == Kind::Refused &&
        std::string(e.what()).find(" is refused: ") == std::string::npos)
      disagree(std::string("a refusal that names no member: ") + e.what());
    if (!asIs && e.kind() == Kind::NotGzip) disagree("valid gzip data taken as not gzip");
    return 0;
  } catch (const std::exception& e) {
    disagree(std::string("inspect threw something else: ") + e.what());
  }

  uint64_t regularBytes = 0;
  for (const archive::Entry& e : result.entries)
    if (e.type == archive::EntryType::Regular) regularBytes += e.size;
  if (regularBytes != result.unpackedBytes)
    disagree("unpackedBytes " + std::to_string(result.unpackedBytes) + " but the members hold " +
             std::to_string(regularBytes));
  if (result.entries.size() > limits.maxEntries) disagree("more members than the limit");
  if (result.unpackedBytes > limits.maxUnpackedBytes) disagree("more bytes than the limit");
  if (result.gzipMembers == 0) disagree("accepted without a gzip member");
  if (result.compressedBytes + result.trailingBytes != file.size())
    disagree("the gzip members and trailing bytes do not span the file");
  if (!asIs && (result.trailingBytes != 0 || result.gzipMembers != 1))
    disagree("one gzip member read as something else");

  progress.agrees(result);
  checkMembers(result);
  judge(result, 0);
  if (strip != 0) judge(result, strip);
  return 0;
}
