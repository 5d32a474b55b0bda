// ombrel-pack: builds a PROM image whose configuration archive a board reads back exact, and
// checks what a board would read from an image.
//
// A board's reader ends the archive at the first aligned word 0xFFFFFFFF and turns the trailing
// 0xFF bytes of the last word into zeros. An archive that holds such a word, or whose own last
// byte is 0xFF, would come back cut short or altered; the packer moves the word boundaries by
// re-wrapping the gzip header, appends a zero byte, or recompresses, and scans the image it built
// with the shared scan model before it writes it.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive_check.h"
#include "command_line.h"
#include "prom_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace oa = ombrel::archive;

const char* const PROGRAM = "ombrel-pack";
const uint64_t DEFAULT_CAPACITY = 64u << 20;
const uint64_t MAX_CAPACITY = 0x100000000ull;  // PROM addresses are 32-bit
// How long tar may take to archive a directory before it counts as hung.
const std::chrono::seconds TAR_BOUND(600);

const char* const USAGE =
    "usage: ombrel-pack [--at ADDR] [--capacity BYTES] [--image BASE] [--format bin|hex]\n"
    "                   [--top NAME] -o OUT SOURCE\n"
    "       ombrel-pack --check [--at ADDR] IMAGE\n"
    "\n"
    "Stores SOURCE (a directory, or a gzip tar archive) in a PROM image so that a board's\n"
    "reader gets it back exact, checks that by scanning the image, and writes OUT.\n"
    "\n"
    "  --at ADDR         PROM address of the archive, a multiple of 4 (default 0)\n"
    "  --capacity BYTES  size of the erased image (default 64 MiB)\n"
    "  --image BASE      start from the image BASE instead; it must be erased where the\n"
    "                    archive and the word after it go\n"
    "  --format bin|hex  the whole raw image (default), or Intel HEX of the span written\n"
    "  --top NAME        top directory of a directory SOURCE (default: its own name)\n"
    "  -o, --output OUT  the file to write\n"
    "  --check           say what a board would read from IMAGE at ADDR; exit 0 when intact\n"
    "  -h, --help        show this text\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal.\n";

using ombrel::tool::Failure;
using ombrel::tool::parseNumber;
using ombrel::tool::readFile;
using ombrel::tool::UsageError;

std::string errnoText(int error) { return std::strerror(error); }

std::string hex(uint64_t v, int digits = 8) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// ---- files ------------------------------------------------------------------------------------

void writeAll(int fd, const uint8_t* data, size_t size, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure("cannot write " + path + ": " + errnoText(errno));
    done += static_cast<size_t>(n);
  }
}

void writeScratchFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure("cannot create " + path + ": " + errnoText(errno));
  try {
    writeAll(fd, bytes.data(), bytes.size(), path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Failure("cannot write " + path + ": " + errnoText(errno));
}

// OUT appears whole or not at all: the bytes go to a temporary file beside it, which is renamed
// over OUT once complete and removed on any failure.
void writeOutput(const std::string& out, const std::vector<uint8_t>& bytes) {
  const fs::path target(out);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(&temp[0]);
  if (fd < 0) throw Failure("cannot write " + out + ": " + errnoText(errno));
  try {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0)
      throw Failure("cannot write " + out + ": " + errnoText(errno));
    writeAll(fd, bytes.data(), bytes.size(), out);
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw Failure("cannot write " + out + ": " + errnoText(errno));
    if (::rename(temp.c_str(), out.c_str()) != 0)
      throw Failure("cannot write " + out + ": " + errnoText(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

// A private directory for the archives inspected on the way, removed at the end.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrel-pack-XXXXXX";
    if (!::mkdtemp(&templ[0]))
      throw Failure("cannot make a scratch directory " + templ + ": " + errnoText(errno));
    path_ = templ;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- gzip ------------------------------------------------------------------------------------

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t crcOf(const std::vector<uint8_t>& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min<size_t>(data.size() - done, 1u << 30);
    crc = crc32(crc, data.data() + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<uint32_t>(crc);
}

struct DeflateParams {
  int level;
  int memLevel;
  int strategy;
  const char* name;
};

std::vector<uint8_t> deflateRaw(const std::vector<uint8_t>& in, const DeflateParams& p) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, p.level, Z_DEFLATED, -15, p.memLevel, p.strategy) != Z_OK)
    throw Failure("zlib cannot start compressing");
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.next_out = out.data();
  size_t inLeft = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    z.avail_in = chunk;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - z.total_out, 1u << 30));
    rc = deflate(&z, inLeft == chunk ? Z_FINISH : Z_NO_FLUSH);
    inLeft -= chunk - z.avail_in;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw Failure("zlib failed to compress");
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every gzip member of `gz` inflated, one after the other: the tar stream. Zero bytes after the
// last member are padding.
std::vector<uint8_t> inflateMembers(const std::vector<uint8_t>& gz, const std::string& what) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  uint8_t buf[1 << 16];
  while (pos < gz.size()) {
    bool padding = true;
    for (size_t i = pos; i < gz.size() && padding; ++i) padding = gz[i] == 0;
    if (padding) break;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 16 + 15) != Z_OK) throw Failure("zlib cannot start inflating");
    z.next_in = const_cast<Bytef*>(gz.data() + pos);
    z.avail_in = static_cast<uInt>(std::min<size_t>(gz.size() - pos, 1u << 30));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        throw Failure(what + ": cannot inflate the gzip member at offset " + std::to_string(pos));
      }
      out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    }
    pos += z.total_in;
    inflateEnd(&z);
  }
  return out;
}

// The first gzip member's header, taken apart so that it can be written again with a comment
// that moves everything after it by one to three bytes.
struct GzipHeader {
  uint8_t flags = 0;
  uint32_t mtime = 0;
  uint8_t xfl = 0;
  uint8_t os = 3;
  std::vector<uint8_t> extra;  // with FEXTRA: the field's data
  std::string name;            // with FNAME
  std::string comment;         // with FCOMMENT
  size_t length = 0;           // bytes the header takes in the archive
};

const uint8_t FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10;

GzipHeader parseHeader(const std::vector<uint8_t>& gz, const std::string& what) {
  const auto bad = [&]() { return Failure(what + ": the gzip header is incomplete"); };
  if (gz.size() < 10 || gz[0] != 0x1F || gz[1] != 0x8B) throw bad();
  GzipHeader h;
  h.flags = gz[3];
  h.mtime = uint32_t(gz[4]) | uint32_t(gz[5]) << 8 | uint32_t(gz[6]) << 16 | uint32_t(gz[7]) << 24;
  h.xfl = gz[8];
  h.os = gz[9];
  size_t pos = 10;
  if (h.flags & FEXTRA) {
    if (pos + 2 > gz.size()) throw bad();
    const size_t xlen = gz[pos] | size_t(gz[pos + 1]) << 8;
    pos += 2;
    if (pos + xlen > gz.size()) throw bad();
    h.extra.assign(gz.begin() + pos, gz.begin() + pos + xlen);
    pos += xlen;
  }
  const auto zeroTerminated = [&](std::string* s) {
    const size_t start = pos;
    while (pos < gz.size() && gz[pos] != 0) ++pos;
    if (pos == gz.size()) throw bad();
    s->assign(gz.begin() + start, gz.begin() + pos);
    ++pos;
  };
  if (h.flags & FNAME) zeroTerminated(&h.name);
  if (h.flags & FCOMMENT) zeroTerminated(&h.comment);
  if (h.flags & FHCRC) pos += 2;
  if (pos > gz.size()) throw bad();
  h.length = pos;
  return h;
}

// The header written again; `pad` bytes longer than `h` with a comment (added, or lengthened
// with spaces), and the header CRC recomputed when there is one.
std::vector<uint8_t> writeHeader(const GzipHeader& h, unsigned pad, bool zeroMtime) {
  std::vector<uint8_t> out = {0x1F, 0x8B, 0x08};
  uint8_t flags = h.flags & (FHCRC | FEXTRA | FNAME | FCOMMENT);
  std::string comment = h.comment;
  if (pad > 0) {
    if (!(flags & FCOMMENT)) {
      flags |= FCOMMENT;
      comment = std::string(pad - 1, ' ');
    } else {
      comment += std::string(pad, ' ');
    }
  }
  out.push_back(flags);
  putLe32(out, zeroMtime ? 0 : h.mtime);
  out.push_back(h.xfl);
  out.push_back(h.os);
  if (flags & FEXTRA) {
    out.push_back(static_cast<uint8_t>(h.extra.size()));
    out.push_back(static_cast<uint8_t>(h.extra.size() >> 8));
    out.insert(out.end(), h.extra.begin(), h.extra.end());
  }
  if (flags & FNAME) {
    out.insert(out.end(), h.name.begin(), h.name.end());
    out.push_back(0);
  }
  if (flags & FCOMMENT) {
    out.insert(out.end(), comment.begin(), comment.end());
    out.push_back(0);
  }
  if (flags & FHCRC) {
    const uint32_t crc = crcOf(out);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return out;
}

// A gzip member holding `tar`, deflated with `p`, behind a header with no name and no time.
std::vector<uint8_t> gzipMember(const std::vector<uint8_t>& tar, const DeflateParams& p) {
  std::vector<uint8_t> out = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  out[8] = p.level == 9 ? 2 : p.level == 1 ? 4 : 0;
  const std::vector<uint8_t> body = deflateRaw(tar, p);
  out.insert(out.end(), body.begin(), body.end());
  putLe32(out, crcOf(tar));
  putLe32(out, static_cast<uint32_t>(tar.size()));
  return out;
}

// ---- the archive -------------------------------------------------------------------------------

// Where the longest run of 0xFF bytes starts, and how long it is.
struct Run {
  size_t at = 0;
  size_t length = 0;
};
Run longestFfRun(const std::vector<uint8_t>& bytes) {
  Run best, cur;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0xFF) {
      cur.length = 0;
      continue;
    }
    if (cur.length++ == 0) cur.at = i;
    if (cur.length > best.length) best = cur;
  }
  return best;
}

std::string plural(uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An archive laid out for the PROM, and what was done to it.
struct Layout {
  std::vector<uint8_t> bytes;
  std::vector<std::string> notes;
};

// The first layout of `gz` without an aligned erased word: as it is, or with its header written
// again 1 to 3 bytes longer; with a zero byte appended when it ends in 0xFF. False when no
// header padding helps.
bool fitByRewrapping(const std::vector<uint8_t>& gz, const std::string& what, Layout* layout) {
  const GzipHeader h = parseHeader(gz, what);
  const std::vector<uint8_t> body(gz.begin() + h.length, gz.end());
  const bool lastIsFf = gz.back() == 0xFF;
  for (unsigned pad = 0; pad <= 3; ++pad) {
    std::vector<uint8_t> header;
    bool zeroMtime = false;
    if (pad == 0) {
      header.assign(gz.begin(), gz.begin() + h.length);
    } else {
      header = writeHeader(h, pad, false);
    }
    // A time stamp of 0xFFFFFFFF is an aligned erased word of its own.
    if (h.mtime == 0xFFFFFFFF) {
      header = writeHeader(h, pad, true);
      zeroMtime = true;
    }
    std::vector<uint8_t> bytes = header;
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (lastIsFf) bytes.push_back(0x00);
    if (!oa::erasedWordOffsets(bytes).empty()) continue;

    layout->bytes = bytes;
    const std::vector<size_t> erased = oa::erasedWordOffsets(gz);
    if (pad > 0) {
      layout->notes.push_back(
          "re-wrapped the gzip header: a comment " + plural(pad, "byte", "bytes") +
          " longer moves every word boundary, so that the " +
          plural(erased.size(), "aligned 0xFFFFFFFF", "aligned 0xFFFFFFFF words") +
          " (the first at offset " + hex(erased.empty() ? 0 : erased[0]) +
          ") no longer end the scan; the deflate data is unchanged");
    }
    if (zeroMtime)
      layout->notes.push_back(
          "re-wrapped the gzip header: its modification time 0xFFFFFFFF, an erased-looking word, "
          "is now 0");
    if (lastIsFf)
      layout->notes.push_back(
          "appended a zero byte: the archive's last byte is 0xFF, which the tail trim would turn "
          "into 0x00");
    if (layout->notes.empty())
      layout->notes.push_back(
          "stored as given: no aligned 0xFFFFFFFF in it, and its last byte is not 0xFF");
    return true;
  }
  return false;
}

const DeflateParams RECOMPRESSIONS[] = {
    {9, 8, Z_DEFAULT_STRATEGY, "zlib level 9"},   {6, 8, Z_DEFAULT_STRATEGY, "zlib level 6"},
    {9, 9, Z_FILTERED, "zlib level 9, filtered"}, {1, 8, Z_DEFAULT_STRATEGY, "zlib level 1"},
    {9, 8, Z_RLE, "zlib level 9, run-length"},    {9, 8, Z_HUFFMAN_ONLY, "zlib Huffman only"},
};

Layout layoutFor(const std::vector<uint8_t>& gz, const std::string& what) {
  Layout layout;
  if (fitByRewrapping(gz, what, &layout)) return layout;

  // Every word alignment leaves an erased word: a run of seven or more 0xFF bytes, as stored
  // deflate blocks of binary data hold. The same tar stream deflated again has none.
  const Run run = longestFfRun(gz);
  const std::vector<uint8_t> tar = inflateMembers(gz, what);
  const GzipHeader h = parseHeader(gz, what);
  for (const DeflateParams& p : RECOMPRESSIONS) {
    const std::vector<uint8_t> member = gzipMember(tar, p);
    // The original header (its name and comment) goes in front of the new deflate data.
    std::vector<uint8_t> recompressed = writeHeader(h, 0, false);
    recompressed[8] = member[8];
    recompressed.insert(recompressed.end(), member.begin() + 10, member.end());
    Layout fitted;
    if (!fitByRewrapping(recompressed, what, &fitted)) continue;
    if (inflateMembers(fitted.bytes, what) != tar)
      throw Failure(what + ": the recompressed archive does not inflate to the same tar stream");
    layout.bytes = fitted.bytes;
    layout.notes.push_back(
        "recompressed with " + std::string(p.name) + ": the archive holds " +
        plural(run.length, "0xFF byte", "0xFF bytes") + " in a row at offset " + hex(run.at) +
        ", which ends the scan however the word boundaries fall; " + std::to_string(gz.size()) +
        " bytes became " + std::to_string(fitted.bytes.size()));
    for (const std::string& note : fitted.notes)
      if (note.rfind("stored as given", 0) != 0) layout.notes.push_back(note);
    return layout;
  }
  throw Failure(what +
                ": no layout reads back exact: neither re-wrapping the gzip header nor "
                "recompressing removes every aligned 0xFFFFFFFF");
}

// The tar archive of `dir` with one top directory `top`: members sorted by name, owner and group
// 0, modification times 0, so that the same tree always gives the same bytes.
std::vector<uint8_t> tarDirectory(const std::string& dir, const std::string& top,
                                  const Scratch& scratch) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_socket(it->symlink_status()))
      throw Failure(it->path().string() +
                    " is a socket: tar cannot store it, and unpacking would not create it");
  }
  if (ec) throw Failure("cannot read the directory " + dir + ": " + ec.message());

  // Member names "./..." become "TOP/..."; in a sed replacement only \, & and the delimiter are
  // special.
  std::string replacement;
  for (const char c : top) {
    if (c == '\\' || c == '&' || c == ',') replacement += '\\';
    replacement += c;
  }
  const std::string tarFile = scratch / "source.tar";
  const std::string errFile = scratch / "tar.err";
  std::vector<std::string> args = {"tar",
                                   "--create",
                                   "--force-local",
                                   "--file=" + tarFile,
                                   "--format=gnu",
                                   "--sort=name",
                                   "--owner=0",
                                   "--group=0",
                                   "--numeric-owner",
                                   "--mtime=@0",
                                   "--transform=s,^\\.," + replacement + ",S",
                                   "--directory=" + dir,
                                   "."};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw Failure("cannot start tar to archive " + dir + ": " + errnoText(rc));

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + TAR_BOUND;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw Failure("cannot wait for tar: " + errnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw Failure("tar did not finish archiving " + dir + " within " +
                    std::to_string(TAR_BOUND.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::vector<uint8_t> err = readFile(errFile);
    std::string text(err.begin(), err.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    throw Failure("tar failed to archive " + dir + " (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  ")" + (text.empty() ? "" : ": " + text));
  }
  return readFile(tarFile);
}

// The reason an archive check gives, without the name of the scratch file it read.
std::string reasonOf(const oa::ArchiveError& e, const std::string& scratchFile) {
  const std::string text = e.what();
  const std::string prefix = scratchFile + ": ";
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// Reads the archive at `path` whole and refuses what a board's unpacking would refuse, with or
// without its top directory.
oa::Inspection inspectForBoard(const std::string& path, const std::string& what, bool scratchFile) {
  oa::Inspection inspection;
  try {
    inspection = oa::inspect(path);
    oa::judgeForUnpacking(inspection, 0);
    oa::judgeForUnpacking(inspection, 1);
  } catch (const oa::ArchiveError& e) {
    const std::string reason = scratchFile ? reasonOf(e, path) : e.what();
    if (e.kind() == oa::ArchiveError::Kind::NotGzip)
      throw Failure(what + " is neither a directory nor a gzip tar archive: " + reason);
    if (e.kind() == oa::ArchiveError::Kind::Refused)
      throw Failure(what +
                    " holds a member that unpacking on the board's host would refuse: " + reason);
    throw Failure(what + " is not a readable gzip tar archive: " + reason);
  }
  if (inspection.entries.empty()) throw Failure(what + " is empty: the archive holds no members");
  if (!inspection.trailingZeros)
    throw Failure(what + " has " + std::to_string(inspection.trailingBytes) +
                  " bytes of other data after its last gzip member, which gzip reports as "
                  "trailing garbage");
  return inspection;
}

struct Source {
  std::vector<uint8_t> archive;
  oa::Inspection inspection;
  std::string description;
};

Source loadSource(const std::string& path, const std::string& topOption, bool topSet,
                  const Scratch& scratch) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw Failure("cannot use SOURCE " + path + ": " + errnoText(errno));
  Source s;
  if (S_ISDIR(st.st_mode)) {
    std::string top = topOption;
    if (!topSet) {
      fs::path p = fs::absolute(path).lexically_normal();
      if (!p.has_filename()) p = p.parent_path();
      top = p.filename().string();
      if (top.empty() || top == "." || top == "..")
        throw Failure("SOURCE " + path + " has no name to give the top directory; use --top NAME");
    }
    std::error_code ec;
    if (fs::is_empty(path, ec))
      throw Failure("SOURCE " + path + " is empty: there is nothing to store");
    const std::vector<uint8_t> tar = tarDirectory(path, top, scratch);
    s.archive = gzipMember(tar, RECOMPRESSIONS[0]);
    writeScratchFile(scratch / "source.tar.gz", s.archive);
    s.inspection = inspectForBoard(scratch / "source.tar.gz", "SOURCE " + path, true);
    s.description = "directory " + path + " archived as " + top + "/";
  } else if (S_ISREG(st.st_mode)) {
    if (topSet) throw UsageError("--top goes with a directory SOURCE, not an archive");
    if (st.st_size == 0) throw Failure("SOURCE " + path + " is empty");
    s.archive = readFile(path);
    s.inspection = inspectForBoard(path, "SOURCE " + path, false);
    s.description = "gzip tar archive " + path;
  } else {
    throw Failure("SOURCE " + path + " is neither a directory nor a gzip tar archive");
  }
  s.description += ": " + plural(s.inspection.entries.size(), "member", "members") + ", " +
                   plural(s.inspection.unpackedBytes, "byte", "bytes") + " unpacked, " +
                   plural(s.archive.size(), "byte", "bytes") + " compressed";
  return s;
}

// ---- Intel HEX ---------------------------------------------------------------------------------

void hexRecord(std::string& out, uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
  uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF) + type);
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), address, type);
  out += buf;
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    out += buf;
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(0x100 - sum) & 0xFF);
  out += buf;
}

// Data records of 16 bytes for [from, to) of `image`, each 64 KiB page announced by an
// extended linear address record.
std::vector<uint8_t> intelHex(const std::vector<uint8_t>& image, uint32_t from, uint32_t to) {
  std::string out;
  uint64_t page = ~uint64_t(0);
  for (uint64_t a = from; a < to;) {
    if ((a >> 16) != page) {
      page = a >> 16;
      const uint8_t upper[2] = {static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(page)};
      hexRecord(out, 0x04, 0, upper, 2);
    }
    const uint64_t pageEnd = (page + 1) << 16;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({16, to - a, pageEnd - a}));
    hexRecord(out, 0x00, static_cast<uint16_t>(a & 0xFFFF), image.data() + a, n);
    a += n;
  }
  hexRecord(out, 0x01, 0, nullptr, 0);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// ---- the two commands --------------------------------------------------------------------------

struct Options {
  bool check = false;
  uint32_t at = 0;
  uint64_t capacity = DEFAULT_CAPACITY;
  bool capacitySet = false;
  std::string image;
  bool imageSet = false;
  std::string format = "bin";
  bool formatSet = false;
  std::string top;
  bool topSet = false;
  std::string out;
  bool outSet = false;
  std::string operand;
};

int pack(const Options& o) {
  if (o.at % 4 != 0) throw Failure("--at " + hex(o.at) + " is not a multiple of 4");
  if (o.at >= oa::PROM_SCAN_BOUND)
    throw Failure("--at " + hex(o.at) + " is at or past the scan bound " +
                  hex(oa::PROM_SCAN_BOUND) + ": a board never reads there");
  if (!o.imageSet && o.at >= o.capacity)
    throw Failure("--at " + hex(o.at) + " is beyond the capacity of " + std::to_string(o.capacity) +
                  " bytes");

  Scratch scratch;
  const Source source = loadSource(o.operand, o.top, o.topSet, scratch);
  std::printf("%s\n", source.description.c_str());
  const Layout layout = layoutFor(source.archive, "SOURCE " + o.operand);
  for (const std::string& note : layout.notes) std::printf("%s\n", note.c_str());

  // The archive, the rest of its last word, and the erased word that ends it.
  const uint64_t span = (layout.bytes.size() + 3) / 4 * 4 + 4;
  const uint64_t end = uint64_t(o.at) + span;
  if (end > oa::PROM_SCAN_BOUND)
    throw Failure("the archive of " + std::to_string(layout.bytes.size()) + " bytes at " +
                  hex(o.at) + " would end at " + hex(end) + ", past the scan bound " +
                  hex(oa::PROM_SCAN_BOUND));

  std::vector<uint8_t> image;
  if (o.imageSet) {
    image = readFile(o.image);
    if (end > image.size())
      throw Failure("BASE " + o.image + " holds " + std::to_string(image.size()) +
                    " bytes, too few for the span " + hex(o.at) + " to " + hex(end));
    for (uint64_t a = o.at; a < end; ++a)
      if (image[a] != 0xFF)
        throw Failure("BASE " + o.image + " holds data at " + hex(a) + " (byte " +
                      hex(image[a], 2) + "), where the span " + hex(o.at) + " to " + hex(end) +
                      " must be erased; nothing is overwritten");
  } else {
    if (end > o.capacity)
      throw Failure("the archive of " + std::to_string(layout.bytes.size()) + " bytes at " +
                    hex(o.at) + " would end at " + hex(end) + ", past the capacity of " +
                    std::to_string(o.capacity) + " bytes");
    image.assign(static_cast<size_t>(o.capacity), 0xFF);
  }
  std::copy(layout.bytes.begin(), layout.bytes.end(), image.begin() + o.at);

  // What a board would read from the image, by the same model as --check.
  const oa::Flash flash{image.data(), image.size()};
  const oa::ReadBack back = oa::readBack(layout.bytes, flash, o.at);
  if (back.kind != oa::ReadBack::Kind::Exact)
    throw Failure("the image built does not read back exact: " + back.problem());
  writeScratchFile(scratch / "read-back.tar.gz", oa::scannedBytes(flash, back.scan));
  oa::Inspection readBackInspection;
  try {
    readBackInspection = oa::inspect(scratch / "read-back.tar.gz");
  } catch (const oa::ArchiveError& e) {
    throw Failure("the archive read back from the image is not readable: " +
                  reasonOf(e, scratch / "read-back.tar.gz"));
  }
  if (readBackInspection.entries.size() != source.inspection.entries.size() ||
      readBackInspection.unpackedBytes != source.inspection.unpackedBytes)
    throw Failure("the archive read back from the image holds other members than SOURCE");

  std::printf("VELK_TARBALL_ADDR_C: %s\n", hex(o.at).c_str());
  std::printf("span: %s to %s (%llu bytes)\n", hex(o.at).c_str(), hex(end).c_str(),
              static_cast<unsigned long long>(span));
  std::printf("checked: a board reads back the %llu archive bytes exact (%s, %s unpacked)\n",
              static_cast<unsigned long long>(layout.bytes.size()),
              plural(readBackInspection.gzipMembers, "gzip member", "gzip members").c_str(),
              plural(readBackInspection.unpackedBytes, "byte", "bytes").c_str());

  if (o.format == "hex") {
    writeOutput(o.out, intelHex(image, o.at, static_cast<uint32_t>(end)));
    std::printf("wrote %s: Intel HEX of the span\n", o.out.c_str());
  } else {
    writeOutput(o.out, image);
    std::printf("wrote %s: the raw image of %llu bytes\n", o.out.c_str(),
                static_cast<unsigned long long>(image.size()));
  }
  return 0;
}

// Says what a board with this PROM would give.
int check(const Options& o) {
  const std::vector<uint8_t> image = readFile(o.operand);
  if (image.empty()) throw Failure("IMAGE " + o.operand + " is empty");
  if (o.at >= image.size())
    throw Failure("--at " + hex(o.at) + " is beyond the image of " + std::to_string(image.size()) +
                  " bytes");
  const oa::Flash flash{image.data(), image.size()};
  const oa::PromScan scan = oa::scanProm(flash, o.at);
  const std::string where = o.operand + " at " + hex(o.at) + ": ";
  oa::ReadBack verdict;
  verdict.scan = scan;
  if (scan.outcome == oa::PromScan::Outcome::WrongMagic) {
    verdict.kind = oa::ReadBack::Kind::WrongMagic;
    std::printf("%s%s\n", where.c_str(), verdict.problem().c_str());
    return 1;
  }
  if (scan.outcome == oa::PromScan::Outcome::NoEnd) {
    verdict.kind = oa::ReadBack::Kind::NoEnd;
    std::printf("%s%s\n", where.c_str(), verdict.problem().c_str());
    return 1;
  }

  Scratch scratch;
  const std::vector<uint8_t> read = oa::scannedBytes(flash, scan);
  const std::string file = scratch / "read.tar.gz";
  writeScratchFile(file, read);
  std::string damage;
  oa::ArchiveError::Kind damageKind = oa::ArchiveError::Kind::Corrupt;
  try {
    const oa::Inspection i = oa::inspect(file);
    if (i.trailingZeros) {
      std::printf("%sintact: %s, %s unpacked (%s to %s, %llu bytes)\n", where.c_str(),
                  plural(i.entries.size(), "member", "members").c_str(),
                  plural(i.unpackedBytes, "byte", "bytes").c_str(), hex(o.at).c_str(),
                  hex(scan.endAddress).c_str(),
                  static_cast<unsigned long long>(scan.endAddress - o.at));
      return 0;
    }
    damage = std::to_string(i.trailingBytes) + " bytes of other data after the last gzip member";
  } catch (const oa::ArchiveError& e) {
    damage = reasonOf(e, file);
    damageKind = e.kind();
  }

  // The last word's 0xFF bytes became zeros: if the archive reads with some of them kept, they
  // were its own last bytes.
  const uint32_t lastAddress = scan.endAddress - 4;
  const uint32_t last = oa::promWord(flash, lastAddress);
  std::vector<uint8_t> raw(read.begin(), read.begin() + 4 * (scan.words - 1));
  for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<uint8_t>(last >> shift));
  unsigned trailingFf = 0;
  while (trailingFf < 3 && (last >> (8 * trailingFf) & 0xFF) == 0xFF) ++trailingFf;
  for (unsigned dropped = 0; dropped < trailingFf; ++dropped) {
    const std::vector<uint8_t> kept(raw.begin(), raw.end() - dropped);
    writeScratchFile(file, kept);
    try {
      // The erase fill kept as well reads as trailing garbage, not as the archive.
      if (oa::inspect(file).trailingBytes != 0) continue;
      verdict.kind = oa::ReadBack::Kind::TailTrimmed;
      verdict.at = static_cast<uint32_t>(o.at + kept.size() - 1);
      std::printf("%s%s\n", where.c_str(), verdict.problem().c_str());
      return 1;
    } catch (const oa::ArchiveError&) {
    }
  }

  // Cut short: the archive stops before it is complete, and data goes on after the erased word
  // that ended the scan.
  if (damageKind == oa::ArchiveError::Kind::Truncated ||
      damageKind == oa::ArchiveError::Kind::Corrupt) {
    const uint64_t lookFrom = uint64_t(scan.endAddress) + 4;
    const uint64_t lookTo = std::min<uint64_t>(image.size(), lookFrom + (64u << 10));
    for (uint64_t a = lookFrom; a + 4 <= lookTo; a += 4) {
      if (oa::promWord(flash, a) == oa::ERASED_WORD) continue;
      std::printf("%scut short at %s by an erased-looking word: the archive's data goes on at %s\n",
                  where.c_str(), hex(scan.endAddress).c_str(), hex(a).c_str());
      return 1;
    }
  }
  std::printf("%sdamaged: the archive read from %s to %s does not read: %s\n", where.c_str(),
              hex(o.at).c_str(), hex(scan.endAddress).c_str(), damage.c_str());
  return 1;
}

Options parseOptions(int argc, char** argv, bool* help) {
  enum { AT = 256, CAPACITY, IMAGE, FORMAT, TOP, CHECK };
  static const option longOptions[] = {
      {"at", required_argument, nullptr, AT},
      {"capacity", required_argument, nullptr, CAPACITY},
      {"image", required_argument, nullptr, IMAGE},
      {"format", required_argument, nullptr, FORMAT},
      {"top", required_argument, nullptr, TOP},
      {"output", required_argument, nullptr, 'o'},
      {"check", no_argument, nullptr, CHECK},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  bool atSet = false;
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, ":o:h", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case AT:
        o.at = static_cast<uint32_t>(parseNumber("--at", optarg, 0xFFFFFFFFu));
        atSet = true;
        break;
      case CAPACITY:
        o.capacity = parseNumber("--capacity", optarg, MAX_CAPACITY);
        if (o.capacity == 0) throw UsageError("--capacity must be more than 0");
        o.capacitySet = true;
        break;
      case IMAGE:
        o.image = optarg;
        o.imageSet = true;
        break;
      case FORMAT:
        o.format = optarg;
        if (o.format != "bin" && o.format != "hex")
          throw UsageError("--format takes bin or hex, not '" + o.format + "'");
        o.formatSet = true;
        break;
      case TOP:
        o.top = optarg;
        o.topSet = true;
        if (o.top.empty() || o.top == "." || o.top == ".." || o.top.find('/') != std::string::npos)
          throw UsageError("--top takes a directory name without '/', not '" + o.top + "'");
        break;
      case 'o':
        o.out = optarg;
        o.outSet = true;
        break;
      case CHECK:
        o.check = true;
        break;
      case 'h':
        *help = true;
        return o;
      case ':':
        throw UsageError(std::string(argv[optind - 1]) + " needs a value");
      default:
        throw UsageError("unknown option '" + std::string(argv[optind - 1]) + "'");
    }
  }
  (void)atSet;
  if (optind == argc) throw UsageError(o.check ? "IMAGE is missing" : "SOURCE is missing");
  if (argc - optind > 1)
    throw UsageError("one SOURCE or IMAGE only, not '" + std::string(argv[optind + 1]) +
                     "' as well");
  o.operand = argv[optind];
  if (o.check) {
    if (o.capacitySet || o.imageSet || o.formatSet || o.topSet || o.outSet)
      throw UsageError("--check takes only --at and IMAGE");
  } else {
    if (!o.outSet) throw UsageError("-o OUT is required");
    if (o.out.empty()) throw UsageError("-o takes a file name");
    if (o.imageSet && o.capacitySet)
      throw UsageError("--image and --capacity exclude each other: BASE's size is the capacity");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool help = false;
    const Options o = parseOptions(argc, argv, &help);
    if (help) {
      std::fputs(USAGE, stdout);
      return 0;
    }
    return o.check ? check(o) : pack(o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", PROGRAM, e.what(), USAGE);
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
    return 1;
  }
}
