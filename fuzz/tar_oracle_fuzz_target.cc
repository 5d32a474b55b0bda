// Fuzz target that holds the archive check to GNU tar 1.34 as its oracle. The check (inspect() in
// archive/archive_reader.h, judgeForUnpacking() in archive/archive_judge.h) reads a board's
// archive in the process beside tar, and for safety must read every archive it accepts as tar
// reads it. For each archive it accepts, with the strip, its model of what unpacking makes must
// be what tar says and does. The model takes each member's name and path as the check gives
// them (strippedMemberName() and unpackedPath() in archive/fetch_rules.h), its type, a regular
// file's size, a symlink's target as stored and the path of a hard link's target; members the
// strip leaves without a name are skipped. It is held to:
//   1. tar's listing, LC_ALL=C tar -tvzf - --quoting-style=c --numeric-owner
//      --show-transformed-names [--strip-components=1]: one line per member, in order, with
//      the member's name, its type, a regular file's size and a link's target;
//   2. the tree tar -zxf /proc/self/fd/0 -C . [--strip-components=1] --no-same-owner
//      --no-same-permissions --force-local (the library's own arguments) makes through the
//      guard program (core/guard_process.h) in a fresh directory, walked with lstat: every
//      path, its type, symlink targets, regular files' sizes and which paths share an inode,
//      against the model's members unpacked in order (the last member of a name wins,
//      directories are implied by deeper paths); and tar's exit status.
//
// What GNU tar 1.34 does beyond the check's model, as it was observed, is part of the model:
//   - Listing: leading slashes are dropped, and a name with a ".." component loses everything
//     up to its last one and the slashes after it ("Removing leading `a/../' from member
//     names"); a name left empty is "."; this comes before the strip. A name the strip leaves
//     nothing of is listed as "". Trailing slashes are not quoted but shown as one "/" after
//     the name (not for the name "/" alone). A hard link's target loses its leading slashes and
//     is stripped as a name, its trailing slashes kept inside the quotes; a symlink's target is
//     shown as stored. A regular member of type '7' (contiguous) is shown with type 'C', also
//     where a trailing slash makes it a directory. The listing reads the uid and gid fields to
//     show them and fails (exit status 2) where they are no numbers, which tar -x
//     --no-same-owner reads only for members without a user or group name: a listing that
//     failed for that alone is compared all the same, and the extraction judges the status.
//   - Extraction: a member whose stored name has a ".." component is not unpacked; tar says
//     "Member name contains '..'" and ends with exit status 2. A hard link to a name that only
//     such a member (or a hard link that failed so) would have made then fails with "Cannot
//     hard link to", with the same status. No other failure is predicted: tar failing anywhere
//     else on an archive the check accepts is a disagreement (its warnings are not failures).
//   - After the last gzip member, data that is not all zeros makes gzip fail: tar gets the
//     gzip members alone, as ombrel-fetch gives it.
//
// Input layout (bits 0, 1 and 3 as in the untar target, whose inputs read alike here but for
// bit 4):
//   byte 0      bit 0: the rest is the file as it stands (else a tar stream, gzipped here);
//               bit 1: strip the top directory (--strip-components=1);
//               bit 3: the tar stream's header checksums are set right (in blocks that look
//               like headers: see looksLikeHeader);
//               bit 4: the tar stream's pax records get their lengths set right, and their
//               extended headers their sizes;
//               bit 5: before each member header of the tar stream, a GNU long name (and a
//               long link) made of its name (and link) field, which then holds a placeholder;
//               bit 6: before each member header of the tar stream, a pax extended header with
//               path (and linkpath) records made of the same fields, the same;
//               bits 2 and 7: not used
//   bytes 1-    the file or the tar stream
// A tar stream gets, in this order, the headers of bits 5 and 6, the lengths of bit 4, the
// padding to whole blocks and the two end-of-archive blocks, the checksums of bit 3.
//
// Any disagreement aborts, so that libFuzzer keeps the input, with a text saying what differs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "archive/fetch_rules.h"
#include "core/descriptor.h"
#include "core/failure.h"
#include "core/guard_process.h"
#include "core/unpack.h"
#include "tests/common/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
namespace archive = ombrel::archive;
namespace core = ombrel::core;
using archive::EntryType;

// No tar run may take longer than this; the libFuzzer run's own -timeout is shorter.
const int TAR_BOUND_SECONDS = 20;
const size_t BLOCK = 512;

[[noreturn]] void disagree(const std::string& what) {
  std::fprintf(stderr, "the archive check and GNU tar disagree: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& scratch() {
  const char* tmp = std::getenv("TMPDIR");
  static const std::unique_ptr<ombrel_test::ScratchDir> dir(
      new ombrel_test::ScratchDir("ombrel-tar-oracle-fuzz-", tmp && *tmp ? tmp : "/tmp"));
  return dir->path();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) disagree("cannot write " + path);
}

// A name or target as the messages show it: in quotes, bytes outside printable ASCII escaped.
std::string shown(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}

// --- building the input ---------------------------------------------------------------------

size_t paddedToBlock(size_t size) { return (size + BLOCK - 1) / BLOCK * BLOCK; }

// Sets a header's checksum as tar computes it: the sum of its bytes with the field as blanks.
void setChecksum(uint8_t* header) {
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < BLOCK; ++i) sum += header[i];
  std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum & 0777777);
  header[155] = ' ';
}

// A block that may be a header: a name, and the ustar magic or a checksum field of octal
// digits, blanks and NULs. A long name's or pax header's data rarely looks so, and is left as
// it is.
bool looksLikeHeader(const uint8_t* block) {
  if (block[0] == 0) return false;
  if (std::memcmp(block + 257, "ustar", 5) == 0) return true;
  return std::all_of(block + 148, block + 156,
                     [](uint8_t b) { return b == 0 || b == ' ' || (b >= '0' && b <= '7'); });
}

std::string fieldText(const uint8_t* field, size_t size) {
  const void* nul = std::memchr(field, 0, size);
  return std::string(reinterpret_cast<const char*>(field),
                     nul ? static_cast<const uint8_t*>(nul) - field : size);
}

// A header's size field, only to find the next header: octal digits, or GNU's base-256.
uint64_t sizeToSkip(const uint8_t* header) {
  const uint8_t* field = header + 124;
  uint64_t size = 0;
  if (field[0] & 0x80) {
    for (size_t i = 1; i < 12 && size < (uint64_t(1) << 40); ++i) size = size << 8 | field[i];
    return size;
  }
  for (size_t i = 0; i < 12 && field[i] >= '0' && field[i] <= '7' && size < (uint64_t(1) << 40);
       ++i)
    size = size * 8 + static_cast<uint64_t>(field[i] - '0');
  return size;
}

// An extended-header member of `type` ('L', 'K' or 'x') holding `body`, as GNU tar writes one.
void appendExtendedHeader(std::vector<uint8_t>* out, char type, const std::string& body) {
  std::vector<uint8_t> member(BLOCK + paddedToBlock(body.size()), 0);
  uint8_t* h = member.data();
  const char* name = type == 'x' ? "PaxHeader/member" : "././@LongLink";
  std::memcpy(h, name, std::strlen(name));
  std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo",
                static_cast<unsigned long long>(body.size()));
  std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
  h[156] = static_cast<uint8_t>(type);
  std::memcpy(h + 257, type == 'x' ? "ustar\00000" : "ustar  ", 8);
  setChecksum(h);
  std::memcpy(h + BLOCK, body.data(), body.size());
  out->insert(out->end(), member.begin(), member.end());
}

// A pax record of what follows its length (" key=value\n"): the length, counting the whole
// record, before it.
std::string paxRecordLength(const std::string& rest) {
  size_t length = rest.size() + 1;
  while (std::to_string(length).size() + rest.size() != length) ++length;
  return std::to_string(length) + rest;
}

std::string paxRecord(const std::string& key, const std::string& value) {
  return paxRecordLength(" " + key + "=" + value + "\n");
}

bool isExtendedHeader(char type) {
  return type == 'L' || type == 'K' || type == 'x' || type == 'X' || type == 'g';
}

// One member of a tar stream: its header, and the data that follows it, `size` bytes as its
// size field gives them and `span` up to the next header (both cut short where the stream ends).
struct StreamMember {
  const uint8_t* header;
  const uint8_t* data;
  size_t size, span;
};

// The tar stream rebuilt member by member: `append` is given each member, found by the size
// fields up to the first zero block, and appends what stands in its place. What follows is kept
// as it is.
using MemberRebuild = std::function<void(const StreamMember&, std::vector<uint8_t>* out)>;
std::vector<uint8_t> rebuilt(const std::vector<uint8_t>& tar, const MemberRebuild& append) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + BLOCK <= tar.size()) {
    const uint8_t* h = tar.data() + at;
    if (std::all_of(h, h + BLOCK, [](uint8_t b) { return b == 0; })) break;
    const size_t left = tar.size() - at - BLOCK;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeToSkip(h), left));
    const StreamMember m{h, h + BLOCK, size, std::min(paddedToBlock(size), left)};
    append(m, &out);
    at += BLOCK + m.span;
  }
  out.insert(out.end(), tar.begin() + at, tar.end());
  return out;
}

void appendAsItIs(const StreamMember& m, std::vector<uint8_t>* out) {
  out->insert(out->end(), m.header, m.header + BLOCK);
  out->insert(out->end(), m.data, m.data + m.span);
}

bool checksumHolds(const uint8_t* header) {
  std::vector<uint8_t> copy(header, header + BLOCK);
  setChecksum(copy.data());
  return std::memcmp(copy.data() + 148, header + 148, 8) == 0;
}

// What stands in a header's name or link field that an extended header gives: a reader that
// passes over the extended header reads this instead, and is seen to.
const char PLACEHOLDER[] = "placeholder";

// GNU long names and links (`longNames`) and pax path and linkpath records (`pax`) before each
// member header, made of its name and link fields, which then hold PLACEHOLDER (the checksum
// set anew where it held).
std::vector<uint8_t> withExtendedHeaders(const std::vector<uint8_t>& tar, bool longNames,
                                         bool pax) {
  return rebuilt(tar, [&](const StreamMember& m, std::vector<uint8_t>* out) {
    if (isExtendedHeader(static_cast<char>(m.header[156]))) return appendAsItIs(m, out);
    // An empty field gets no extended header: an empty name means something else to some
    // readers, and the check refuses it.
    const std::string name = fieldText(m.header, 100), link = fieldText(m.header + 157, 100);
    if (longNames && !name.empty()) appendExtendedHeader(out, 'L', name + '\0');
    if (longNames && !link.empty()) appendExtendedHeader(out, 'K', link + '\0');
    const std::string records = (name.empty() ? "" : paxRecord("path", name)) +
                                (link.empty() ? "" : paxRecord("linkpath", link));
    if (pax && !records.empty()) appendExtendedHeader(out, 'x', records);
    std::vector<uint8_t> header(m.header, m.header + BLOCK);
    for (const size_t field : {size_t(0), size_t(157)}) {
      if (header[field] == 0) continue;
      std::fill(header.begin() + field, header.begin() + field + 100, 0);
      std::memcpy(header.data() + field, PLACEHOLDER, sizeof PLACEHOLDER - 1);
    }
    if (checksumHolds(m.header)) setChecksum(header.data());
    appendAsItIs(StreamMember{header.data(), m.data, m.size, m.span}, out);
  });
}

// Each pax extended header's records given their lengths anew, and the header its size and
// checksum: a record is what ends at a newline, its length the digits it begins with. A record
// the fuzzer changed (a blank or a NUL added, a key cut short) is then read as it stands, not
// refused for its length.
std::vector<uint8_t> withPaxLengthsSet(const std::vector<uint8_t>& tar) {
  return rebuilt(tar, [](const StreamMember& m, std::vector<uint8_t>* out) {
    const char type = static_cast<char>(m.header[156]);
    if (type != 'x' && type != 'X' && type != 'g') return appendAsItIs(m, out);
    const std::string text(reinterpret_cast<const char*>(m.data), m.size);
    std::string records;
    for (size_t at = 0; at < text.size();) {
      const size_t newline = text.find('\n', at);
      if (newline == std::string::npos) {
        records += text.substr(at);
        break;
      }
      const size_t rest = std::min(text.find_first_not_of("0123456789", at), newline);
      records += paxRecordLength(text.substr(rest, newline + 1 - rest));
      at = newline + 1;
    }
    std::vector<uint8_t> header(m.header, m.header + BLOCK);
    std::snprintf(reinterpret_cast<char*>(header.data() + 124), 12, "%011llo",
                  static_cast<unsigned long long>(records.size()));
    setChecksum(header.data());
    out->insert(out->end(), header.begin(), header.end());
    out->insert(out->end(), records.begin(), records.end());
    out->resize(out->size() + paddedToBlock(records.size()) - records.size(), 0);
  });
}

void writeGzipped(const std::string& path, const std::vector<uint8_t>& data) {
  gzFile out = gzopen(path.c_str(), "wb1");
  if (!out) disagree("cannot write " + path);
  const bool written =
      data.empty() || gzwrite(out, data.data(), static_cast<unsigned>(data.size())) ==
                          static_cast<int>(data.size());
  if (gzclose(out) != Z_OK || !written) disagree("cannot write " + path);
}

// --- the model ------------------------------------------------------------------------------

// One line of tar's listing, as the model expects it and as tar gave it.
struct Listed {
  std::string name;
  bool slash = false;  // a "/" after the quoted name
  char type = '?';     // the first letter of the mode column
  std::string size;    // the size column
  std::string link;    // after " -> " or " link to "
  bool hasLink = false;
};

std::string describe(const Listed& l) {
  std::string text = std::string(1, l.type) + " " + shown(l.name) + (l.slash ? "/" : "");
  if (l.type == '-' || l.type == 'C') text += " of " + l.size + " bytes";
  if (l.hasLink) text += (l.type == 'h' ? " link to " : " -> ") + shown(l.link);
  return text;
}

bool hasDotDot(const std::string& name) {
  const std::vector<std::string> parts = archive::pathComponents(name);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// What tar's listing does to a name first: leading slashes dropped, and everything up to the
// last ".." component with the slashes after it; "." when nothing is left.
std::string withoutUnsafePrefix(const std::string& name) {
  size_t at = name.find_first_not_of('/');
  if (at == std::string::npos) at = name.size();
  size_t component = at;
  for (size_t i = at; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') continue;
    if (name.compare(component, i - component, "..") == 0 && i - component == 2) {
      at = name.find_first_not_of('/', i);
      if (at == std::string::npos) at = name.size();
    }
    component = i + 1;
  }
  const std::string rest = name.substr(at);
  return rest.empty() ? "." : rest;
}

// The name tar lists for a stored name without its trailing slashes, or for a hard link's
// target as stored: the unsafe prefix dropped, then the strip as the check takes it; "" where
// the strip leaves nothing.
std::string listedName(const std::string& stored, unsigned strip) {
  std::string name;
  if (!archive::strippedMemberName(withoutUnsafePrefix(stored), strip, &name)) return "";
  return name;
}

// The first letter of the mode column tar lists for each type. The check skips a member it
// leaves without a name whatever its type, so that devices and FIFOs are listed too.
char listedType(EntryType type) {
  static const std::map<EntryType, char> letters = {
      {EntryType::Regular, '-'},  {EntryType::Directory, 'd'},  {EntryType::Symlink, 'l'},
      {EntryType::HardLink, 'h'}, {EntryType::CharDevice, 'c'}, {EntryType::BlockDevice, 'b'},
      {EntryType::Fifo, 'p'},     {EntryType::Socket, 's'}};
  const auto found = letters.find(type);
  return found == letters.end() ? '?' : found->second;
}

Listed expectedLine(const archive::Entry& e, unsigned strip) {
  Listed l;
  const size_t end = e.name.find_last_not_of('/');
  l.slash = e.name.size() > 1 && end != e.name.size() - 1;
  l.name = listedName(e.name.substr(0, end == std::string::npos ? 0 : end + 1), strip);
  l.type = listedType(e.type);
  if (e.type == EntryType::Regular) l.size = std::to_string(e.size);
  l.hasLink = e.type == EntryType::Symlink || e.type == EntryType::HardLink;
  if (e.type == EntryType::Symlink) l.link = e.linkTarget;
  if (e.type == EntryType::HardLink) l.link = listedName(e.linkTarget, strip);
  return l;
}

// What lies at one path of the tree: the model's or the disk's.
struct Node {
  char type = 'd';  // 'd', '-', 'l'
  std::string target;
  uint64_t size = 0;
  uint64_t inode = 0;  // the model's own numbering or the disk's
};

std::string describe(const std::string& path, const Node& n) {
  std::string text = shown(path);
  if (n.type == 'd') return text + " (a directory)";
  if (n.type == 'l') return text + " (a symlink to " + shown(n.target) + ")";
  return text + " (a regular file of " + std::to_string(n.size) + " bytes)";
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

struct Model {
  std::map<std::string, Node> tree;
  size_t dotDotMembers = 0;  // members tar skips for a ".." in their name
  size_t failedLinks = 0;    // hard links to what only those would have made
};

// The members unpacked in order, as tar unpacks them.
Model unpackedModel(const archive::Inspection& inspection, unsigned strip) {
  Model m;
  // Where the check places a member that tar does not make: a hard link to it fails.
  std::set<std::string> notMade;
  uint64_t inodes = 0;
  std::vector<std::string> parts, target;
  for (const archive::Entry& e : inspection.entries) {
    // tar skips a member with a ".." component in its stored name, whatever the strip leaves
    // of it.
    if (hasDotDot(e.name)) {
      ++m.dotDotMembers;
      if (archive::unpackedPath(e.name, strip, &parts) && !parts.empty() &&
          !m.tree.count(joined(parts, parts.size())))
        notMade.insert(joined(parts, parts.size()));
      continue;
    }
    if (!archive::unpackedPath(e.name, strip, &parts) || parts.empty()) continue;
    const std::string path = joined(parts, parts.size());
    for (size_t i = 1; i < parts.size(); ++i) m.tree[joined(parts, i)] = Node();
    Node made;
    switch (e.type) {
      case EntryType::Directory:
        m.tree[path] = Node();
        continue;
      case EntryType::Regular:
        made.type = '-';
        made.size = e.size;
        made.inode = ++inodes;
        break;
      case EntryType::Symlink:
        made.type = 'l';
        made.target = e.linkTarget;
        made.inode = ++inodes;
        break;
      case EntryType::HardLink: {
        const bool named = archive::unpackedPath(e.linkTarget, strip, &target) && !target.empty();
        const std::string targetPath = named ? joined(target, target.size()) : "";
        const auto found = m.tree.find(targetPath);
        if (found != m.tree.end() && found->second.type != 'd') {
          made = found->second;
          break;
        }
        if (!named || !notMade.count(targetPath))
          disagree("the check accepted member " + shown(e.name) + ", a hard link to " +
                   shown(e.linkTarget) + ", where no file or symlink is");
        ++m.failedLinks;
        if (!m.tree.count(path)) notMade.insert(path);
        continue;
      }
      default:
        disagree("the check accepted member " + shown(e.name) + ", a special file, at " +
                 shown(path));
    }
    m.tree[path] = made;
    notMade.erase(path);
  }
  return m;
}

// --- running tar ----------------------------------------------------------------------------

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends SIGTERM to the guard when it has not ended within the bound: the guard then stops tar
// and reports it stopped.
class Watchdog {
 public:
  explicit Watchdog(pid_t guard) : pidfd_(openPidfd(guard)) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ended_.wait_for(lock, std::chrono::seconds(TAR_BOUND_SECONDS), [this] { return done_; }))
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

 private:
  core::Descriptor pidfd_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

const std::string& tarProgram() {
  static const std::string path = [] {
    for (const char* p : {"/usr/bin/tar", "/bin/tar"})
      if (::access(p, X_OK) == 0) return std::string(p);
    disagree("no tar in /usr/bin or /bin");
  }();
  return path;
}

struct TarRun {
  int status = 0;
  std::string out, err;
};

// tar's listing of `archivePath`, run directly with the C locale: nothing is written.
TarRun listing(const std::string& archivePath, bool strip, const std::string& run) {
  std::vector<std::string> args = {
      "tar", "-tvzf", "-", "--quoting-style=c", "--numeric-owner", "--show-transformed-names"};
  if (strip) args.push_back("--strip-components=1");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::string lcAll = "LC_ALL=C", path = "PATH=/usr/bin:/bin";
  char* envp[] = {&lcAll[0], &path[0], nullptr};

  const std::string outPath = run + "/list.out", errPath = run + "/list.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, archivePath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, tarProgram().c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) disagree("tar -t cannot be started: " + std::string(std::strerror(rc)));

  core::Descriptor pidfd(openPidfd(pid));
  if (!pidfd.valid()) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    disagree("cannot watch tar -t: pidfd_open: " + std::string(std::strerror(error)));
  }
  pollfd ended{pidfd.get(), POLLIN, 0};
  // libFuzzer's timer interrupts the wait now and then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TAR_BOUND_SECONDS);
  int ready = -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ready = ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready <= 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    disagree("tar -t did not end within " + std::to_string(TAR_BOUND_SECONDS) + " s");
  }
  TarRun result;
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// tar -x of `archivePath` into `dir`, through the guard as the library runs it; tar's words go
// to a file while it runs.
TarRun extraction(const std::string& archivePath, bool strip, const std::string& dir,
                  const std::string& run) {
  core::GuardRequest request;
  request.guardPath = OMBREL_GUARD_PATH;
  request.program = core::tarArguments(strip ? 1 : 0);
  core::Descriptor archiveFd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  core::Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!archiveFd.valid() || !dirFd.valid()) disagree("cannot open " + archivePath + " or " + dir);
  request.archiveFd = archiveFd.get();
  request.directoryFd = dirFd.get();

  const std::string errPath = run + "/extract.err";
  std::fflush(stderr);
  core::Descriptor savedErr(::dup(2));
  core::Descriptor words(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!savedErr.valid() || !words.valid()) disagree("cannot redirect tar's words to " + errPath);
  ::dup2(words.get(), 2);
  core::GuardReport report;
  std::string failure;
  try {
    core::GuardProcess guard(request);
    Watchdog watchdog(guard.pid());
    report = guard.wait();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ::dup2(savedErr.get(), 2);
  if (!failure.empty()) disagree("tar -x could not be started through the guard: " + failure);
  if (!report.failedStage.empty())
    disagree("the guard could not start tar -x: stage " + report.failedStage + ", " +
             std::strerror(report.failedError));
  if (report.stopped)
    disagree("tar -x did not end within " + std::to_string(TAR_BOUND_SECONDS) + " s");
  TarRun result;
  result.status = report.status;
  result.err = readFile(errPath);
  return result;
}

// --- comparing ------------------------------------------------------------------------------

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A C-quoted string at `*at` of `line` (quoting-style=c); false when there is none.
bool unquote(const std::string& line, size_t* at, std::string* text) {
  size_t i = *at;
  if (i >= line.size() || line[i] != '"') return false;
  text->clear();
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c != '\\') {
      *text += c;
      continue;
    }
    if (++i >= line.size()) return false;
    const char e = line[i];
    static const std::string from = "abfnrtv\\\"?'", to = "\a\b\f\n\r\t\v\\\"?'";
    const size_t simple = from.find(e);
    if (simple != std::string::npos) {
      *text += to[simple];
    } else if (e >= '0' && e <= '7') {
      unsigned value = 0;
      size_t digits = 0;
      for (; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++digits, ++i)
        value = value * 8 + static_cast<unsigned>(line[i] - '0');
      --i;
      *text += static_cast<char>(value);
    } else {
      return false;
    }
  }
  return false;
}

// One line of tar -tv: "MODE UID/GID SIZE DATE TIME "NAME"[/][ -> "TARGET"| link to "TARGET"]",
// where a time tar cannot show as a date is one number instead of DATE TIME.
bool parseLine(const std::string& line, Listed* l) {
  size_t at = line.find('"');
  if (at == std::string::npos || line.empty()) return false;
  l->type = line[0];
  std::istringstream columns(line.substr(0, at));
  std::string mode, owner, time;
  if (!(columns >> mode >> owner >> l->size >> time)) return false;
  if (!unquote(line, &at, &l->name)) return false;
  if (at < line.size() && line[at] == '/') {
    l->slash = true;
    ++at;
  }
  if (at == line.size()) return true;
  for (const char* arrow : {" -> ", " link to "}) {
    const size_t n = std::strlen(arrow);
    if (line.compare(at, n, arrow) != 0) continue;
    at += n;
    l->hasLink = true;
    return unquote(line, &at, &l->link) && at == line.size();
  }
  return false;
}

bool sameLine(const Listed& want, const Listed& got) {
  // A contiguous file is listed 'C' whether the check makes it a file or a directory.
  const bool typeAgrees =
      want.type == got.type || (got.type == 'C' && (want.type == '-' || want.type == 'd'));
  return typeAgrees && want.name == got.name && want.slash == got.slash &&
         want.hasLink == got.hasLink && want.link == got.link &&
         (want.type != '-' || want.size == got.size);
}

// tar's lines that say nothing failed.
bool harmless(const std::string& line) {
  for (const char* start : {"tar: Removing leading ", "tar: A lone zero block at ",
                            "tar: Exiting with failure status due to previous errors",
                            "tar: Extracting contiguous files as regular files",
                            "tar: Ignoring unknown extended header keyword ",
                            "tar: Substituting `.' for empty hard link target",
                            "tar: Archive contains obsolescent base-64 headers"})
    if (line.compare(0, std::strlen(start), start) == 0) return true;
  // Warnings about a member's time stamp, which tar sets all the same.
  if (line.find(": implausibly old time stamp ") != std::string::npos) return true;
  if (line.find(": time stamp ") != std::string::npos &&
      line.find(" s in the future") != std::string::npos)
    return true;
  return line.empty();
}

// Whether tar's listing failed only for owner fields it could not read: it reads them to show
// them, where tar -x --no-same-owner does not (and fails on nothing such).
bool failedOnOwnersAlone(const TarRun& tar) {
  if (!WIFEXITED(tar.status) || WEXITSTATUS(tar.status) != 2) return false;
  bool owners = false;
  for (const std::string& line : lines(tar.err)) {
    // "Archive contains '...' where numeric uid_t value expected", "Archive value ... is out
    // of gid_t range ...".
    const bool owner =
        line.compare(0, 13, "tar: Archive ") == 0 &&
        (line.find(" uid_t ") != std::string::npos || line.find(" gid_t ") != std::string::npos);
    if (!owner && !harmless(line)) return false;
    owners = owners || owner;
  }
  return owners;
}

void compareListing(const archive::Inspection& inspection, unsigned strip, const TarRun& tar) {
  if ((!WIFEXITED(tar.status) || WEXITSTATUS(tar.status) != 0) && !failedOnOwnersAlone(tar))
    disagree("tar -t fails (" + core::describeExit(tar.status) +
             ") on an archive the check accepts; it said:\n" + tar.err);
  const std::vector<std::string> got = lines(tar.out);
  const size_t n = inspection.entries.size();
  for (size_t i = 0; i < std::max(n, got.size()); ++i) {
    if (i >= got.size())
      disagree("tar lists " + std::to_string(got.size()) + " members where the check reads " +
               std::to_string(n) + "; member " + std::to_string(i + 1) + " is " +
               describe(expectedLine(inspection.entries[i], strip)));
    Listed listed;
    if (!parseLine(got[i], &listed)) disagree("tar lists a line that is no member: " + got[i]);
    if (i >= n)
      disagree("tar lists " + std::to_string(got.size()) + " members where the check reads " +
               std::to_string(n) + "; member " + std::to_string(i + 1) + " is " + describe(listed));
    const Listed want = expectedLine(inspection.entries[i], strip);
    if (!sameLine(want, listed))
      disagree("member " + std::to_string(i + 1) + " (stored name " +
               shown(inspection.entries[i].name) + ") is " + describe(want) + " to the check and " +
               describe(listed) + " to tar's listing: " + got[i]);
  }
}

// Everything below `root`, by relative path, walked with lstat. A directory tar left
// unreadable (its mode from the archive) is opened up first.
void walk(const std::string& root, const std::string& rel, std::map<std::string, Node>* out) {
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dirPath.c_str());
  if (!d && errno == EACCES && ::chmod(dirPath.c_str(), 0700) == 0) d = ::opendir(dirPath.c_str());
  if (!d) disagree("cannot read the directory tar made at " + shown(rel));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) disagree("cannot lstat " + shown(path));
    Node n;
    n.inode = st.st_ino;
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = n;
      walk(root, path, out);
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      n.type = '-';
      n.size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      std::vector<char> buffer(static_cast<size_t>(st.st_size) + 2);
      const ssize_t got = ::readlink(full.c_str(), buffer.data(), buffer.size());
      if (got < 0) disagree("cannot read the symlink " + shown(path));
      n.target.assign(buffer.data(), static_cast<size_t>(got));
    } else {
      disagree("tar made " + shown(path) + ", a special file (mode " + std::to_string(st.st_mode) +
               ")");
    }
    (*out)[path] = n;
  }
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// tar's words for the failures the model predicts.
bool skippedForDotDot(const std::string& line) {
  return endsWith(line, ": Member name contains '..'");
}
bool linkToNothing(const std::string& line) {
  return line.find(": Cannot hard link to ") != std::string::npos &&
         endsWith(line, ": No such file or directory");
}

void compareStatus(const Model& model, const TarRun& tar) {
  const bool predicted = model.dotDotMembers > 0 || model.failedLinks > 0;
  const std::vector<std::string> said = lines(tar.err);
  if (!WIFEXITED(tar.status) || (WEXITSTATUS(tar.status) != 0 && WEXITSTATUS(tar.status) != 2))
    disagree("tar -x ended with " + core::describeExit(tar.status) + "; it said:\n" + tar.err);
  if (WEXITSTATUS(tar.status) == 0) {
    if (predicted)
      disagree("tar -x succeeded where the model has it skip " +
               std::to_string(model.dotDotMembers) + " members with '..' and fail " +
               std::to_string(model.failedLinks) + " hard links");
    return;
  }
  if (!predicted)
    disagree("tar -x fails (exit status 2) on an archive the check accepts; it said:\n" + tar.err);
  for (const std::string& line : said)
    if (!harmless(line) && !skippedForDotDot(line) && !linkToNothing(line))
      disagree("tar -x fails with words the model does not predict: " + line + "\nall it said:\n" +
               tar.err);
  const size_t dotDot =
      static_cast<size_t>(std::count_if(said.begin(), said.end(), skippedForDotDot));
  const size_t links = static_cast<size_t>(std::count_if(said.begin(), said.end(), linkToNothing));
  if (dotDot != model.dotDotMembers || links != model.failedLinks)
    disagree("tar -x skipped " + std::to_string(dotDot) + " members with '..' and failed " +
             std::to_string(links) + " hard links, where the model has " +
             std::to_string(model.dotDotMembers) + " and " + std::to_string(model.failedLinks) +
             "; it said:\n" + tar.err);
}

void compareTree(const Model& model, const std::map<std::string, Node>& disk) {
  // The model's inode numbers and the disk's must pair one to one: each with the first path
  // it was met at.
  std::map<uint64_t, std::pair<uint64_t, std::string>> toDisk, fromDisk;
  for (const auto& [path, want] : model.tree) {
    const auto found = disk.find(path);
    if (found == disk.end())
      disagree("the check has unpacking make " + describe(path, want) +
               ", and tar makes nothing there");
    const Node& got = found->second;
    if (got.type != want.type || got.target != want.target ||
        (want.type == '-' && got.size != want.size))
      disagree("the check has unpacking make " + describe(path, want) + ", and tar makes " +
               describe(path, got));
    if (want.type == 'd') continue;
    const auto there = toDisk.emplace(want.inode, std::make_pair(got.inode, path)).first->second;
    const auto back = fromDisk.emplace(got.inode, std::make_pair(want.inode, path)).first->second;
    if (there.first != got.inode)
      disagree("the check has " + shown(path) + " be the same file as " + shown(there.second) +
               " (hard links), and tar makes them two files");
    if (back.first != want.inode)
      disagree("tar makes " + shown(path) + " the same file as " + shown(back.second) +
               " (hard links), where the check has two files");
  }
  for (const auto& [path, got] : disk)
    if (!model.tree.count(path))
      disagree("tar makes " + describe(path, got) +
               ", which the check does not have unpacking make");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const unsigned strip = (flags & 2) ? 1 : 0;

  const std::string run = scratch() + "/run";
  std::error_code ec;
  fs::remove_all(run, ec);
  const std::string dir = run + "/dir", archivePath = run + "/yaml.tar.gz";
  fs::create_directories(dir);
  if (flags & 1) {
    writeFile(archivePath, data + 1, size - 1);
  } else {
    std::vector<uint8_t> tar(data + 1, data + size);
    if (flags & 0x60) tar = withExtendedHeaders(tar, flags & 0x20, flags & 0x40);
    if (flags & 0x10) tar = withPaxLengthsSet(tar);
    tar.resize(paddedToBlock(tar.size()) + 2 * BLOCK, 0);
    if (flags & 8)
      for (size_t at = 0; at + BLOCK <= tar.size(); at += BLOCK)
        if (looksLikeHeader(tar.data() + at)) setChecksum(tar.data() + at);
    writeGzipped(archivePath, tar);
  }

  archive::Inspection inspection;
  try {
    archive::Limits limits;
    limits.maxInflatedBytes = 16u << 20;
    core::Descriptor fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    inspection = archive::inspect(fd.get(), archivePath, limits);
    archive::judgeForUnpacking(inspection, strip);
  } catch (const archive::ArchiveError& e) {
    if (std::string(e.what()).empty()) disagree("a refusal without a text");
    fs::remove_all(run, ec);
    return 0;
  }

  // gzip fails on data after the archive that is not all zeros: tar gets the archive alone.
  std::string tarInput = archivePath;
  if (inspection.trailingBytes > 0 && !inspection.trailingZeros) {
    tarInput = run + "/archive-alone.tar.gz";
    const std::string whole = readFile(archivePath);
    writeFile(tarInput, reinterpret_cast<const uint8_t*>(whole.data()),
              static_cast<size_t>(inspection.compressedBytes));
  }

  const Model model = unpackedModel(inspection, strip);
  compareListing(inspection, strip, listing(tarInput, strip, run));
  const TarRun tar = extraction(tarInput, strip, dir, run);
  compareStatus(model, tar);
  std::map<std::string, Node> disk;
  walk(dir, "", &disk);
  compareTree(model, disk);
  fs::remove_all(run, ec);
  return 0;
}
