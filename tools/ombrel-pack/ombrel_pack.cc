// ombrel-pack: builds a PROM image whose configuration archive a board reads back exact, and
// checks what a board would read from an image. The command line, the files and the messages
// are here; how an archive is laid out for the PROM is archive/prom_layout.h, what the reader
// does with an image is archive/prom_scan.h, and what a fetch accepts is archive/fetch_rules.h.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive_judge.h"
#include "archive_reader.h"
#include "command_line.h"
#include "fetch_rules.h"
#include "file_io.h"
#include "intel_hex.h"
#include "prom_layout.h"
#include "prom_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace oa = ombrel::archive;

const char* const PROGRAM = "ombrel-pack";
const uint64_t DEFAULT_CAPACITY = 64u << 20;
const uint64_t MAX_CAPACITY = 0x100000000ull;  // PROM addresses are 32-bit
// The most a tar stream of a directory may hold: gzip's ISIZE counts 32 bits.
const uint64_t MAX_TAR_BYTES = 0xFFFFFFFFull;
// A scan reads no block that begins at or past the bound: nothing past this is ever read.
const uint64_t SCAN_REACH = uint64_t(oa::PROM_SCAN_BOUND) + 256;
// How long tar may take to archive a directory before it counts as hung.
const std::chrono::seconds TAR_BOUND(600);

using ombrel::tool::CommandLine;
using ombrel::tool::Failure;
using ombrel::tool::OptionRow;
using ombrel::tool::parseNumber;
using ombrel::tool::UsageError;

std::string errnoText(int error) { return std::strerror(error); }

using ombrel::archive::hexAddress;
using ombrel::archive::plural;

std::string hexByte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// Where the lines that say what was done go: standard error when the image goes to standard
// output.
FILE* info = stdout;

void warn(const std::string& text) {
  std::fflush(info);
  std::fprintf(stderr, "%s: warning: %s\n", PROGRAM, text.c_str());
}

// A private directory for the archives inspected on the way, removed at the end.
// The scratch directory and the files the program makes in it, as a signal handler removes
// them: fixed text, set with the signals blocked.
const char* const SCRATCH_FILES[] = {"source.tar", "tar.err", "source.tar.gz", "read.tar.gz"};
const size_t SCRATCH_FILE_COUNT = sizeof SCRATCH_FILES / sizeof SCRATCH_FILES[0];
char scratchPaths[SCRATCH_FILE_COUNT + 1][4096];  // the files, then the directory

void setScratchPaths(const std::string& dir) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  for (size_t i = 0; i <= SCRATCH_FILE_COUNT; ++i) scratchPaths[i][0] = '\0';
  if (!dir.empty() && dir.size() + 32 < sizeof scratchPaths[0]) {
    for (size_t i = 0; i < SCRATCH_FILE_COUNT; ++i)
      std::snprintf(scratchPaths[i], sizeof scratchPaths[i], "%s/%s", dir.c_str(),
                    SCRATCH_FILES[i]);
    std::snprintf(scratchPaths[SCRATCH_FILE_COUNT], sizeof scratchPaths[0], "%s", dir.c_str());
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// SIGINT, SIGTERM, SIGHUP: the temporary OUT and the scratch files go (unlink and rmdir only),
// then the signal ends the program as it would have.
extern "C" void removeAndDie(int sig) {
  const int saved = errno;
  const char* temp = ombrel::tool::pendingTemporaryOutput();
  if (temp[0] != '\0') ::unlink(temp);
  for (size_t i = 0; i < SCRATCH_FILE_COUNT; ++i)
    if (scratchPaths[i][0] != '\0') ::unlink(scratchPaths[i]);
  if (scratchPaths[SCRATCH_FILE_COUNT][0] != '\0') ::rmdir(scratchPaths[SCRATCH_FILE_COUNT]);
  ::signal(sig, SIG_DFL);
  errno = saved;
  ::raise(sig);
}

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrel-pack-XXXXXX";
    if (!::mkdtemp(&templ[0]))
      throw Failure("cannot make a scratch directory " + templ + ": " + errnoText(errno));
    path_ = templ;
    setScratchPaths(path_);
  }
  ~Scratch() {
    setScratchPaths("");
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeScratch(const std::string& path, const std::vector<uint8_t>& bytes) {
  ombrel::tool::writeScratchFile(path, bytes.data(), bytes.size());
}

// ---- a directory SOURCE ------------------------------------------------------------------------

// Refuses what tar cannot store and warns about links that lead nowhere.
void surveyDirectory(const std::string& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    if (fs::is_socket(st))
      throw Failure(it->path().string() +
                    " is a socket: tar cannot store it, and unpacking would not create it");
    if (fs::is_symlink(st)) {
      std::error_code missing;
      if (!fs::exists(it->path(), missing))
        warn("the symbolic link " + it->path().string() + " -> " +
             fs::read_symlink(it->path(), missing).string() +
             " leads nowhere; it is stored as a link");
    }
  }
  if (ec) throw Failure("cannot read the directory " + dir + ": " + ec.message());
}

// The tar stream of `dir` with one top directory `top`: members sorted by name, owner and group
// 0, modification times 0, so that the same tree always gives the same bytes.
std::vector<uint8_t> tarDirectory(const std::string& dir, const std::string& top,
                                  const Scratch& scratch) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::vector<uint8_t> err =
        ombrel::tool::readRegularFilePrefix("tar's errors", errFile, 4096);
    std::string text(err.begin(), err.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    throw Failure("tar failed to archive " + dir + " (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  ")" + (text.empty() ? "" : ": " + text));
  }
  return ombrel::tool::readRegularFile("the tar stream", tarFile, MAX_TAR_BYTES);
}

// ---- the archive -------------------------------------------------------------------------------

// The reason an archive check gives, without the name of the scratch file it read.
std::string reasonOf(const oa::ArchiveError& e, const std::string& scratchFile) {
  const std::string text = e.what();
  const std::string prefix = scratchFile + ": ";
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// What the archive's members and layout mean for a fetch: refused members are an error; a
// layout the default fetch refuses is one too, unless `flat` accepts it with a warning.
struct Verdict {
  bool refused = false;
  std::string reason;
  bool flatOnly = false;  // the default fetch refuses the layout, --keep-root unpacks it
};

Verdict judgeForFetch(const oa::Inspection& inspection, bool flat) {
  Verdict v;
  try {
    oa::judgeForUnpacking(inspection, 0);
  } catch (const oa::ArchiveError& e) {
    v.refused = true;
    v.reason = std::string("unpacking refuses a member: ") + e.what();
    return v;
  }
  const oa::FetchLayout layout = oa::judgeFetchLayout(inspection, false);
  if (!layout.accepted) {
    v.flatOnly = true;
    v.reason = layout.reason;
    if (!flat) v.refused = true;
    return v;
  }
  try {
    oa::judgeForUnpacking(inspection, 1);
  } catch (const oa::ArchiveError& e) {
    v.refused = true;
    v.reason = std::string("unpacking without the top directory refuses a member: ") + e.what();
  }
  return v;
}

// Reads the archive at `path` whole: a Failure naming `what` when it is none.
oa::Inspection inspectArchive(const std::string& path, const std::string& what, bool scratchFile) {
  try {
    oa::Inspection inspection = oa::inspect(path);
    if (inspection.entries.empty()) throw Failure(what + " is empty: the archive holds no members");
    if (!inspection.trailingZeros)
      throw Failure(what + " has " + std::to_string(inspection.trailingBytes) +
                    " bytes of other data after its last gzip member, which gzip reports as "
                    "trailing garbage");
    return inspection;
  } catch (const oa::ArchiveError& e) {
    const std::string reason = scratchFile ? reasonOf(e, path) : e.what();
    if (e.kind() == oa::ArchiveError::Kind::NotGzip)
      throw Failure(what + " is neither a directory nor a gzip tar archive: " + reason);
    throw Failure(what + " is not a readable gzip tar archive: " + reason);
  }
}

struct Source {
  std::vector<uint8_t> archive;
  std::vector<uint8_t> tar;  // the tar stream, when the packer made it
  oa::Inspection inspection;
  std::string description;
};

Source loadSource(const std::string& path, const std::string& topOption, bool topSet, uint64_t room,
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
    surveyDirectory(path);
    s.tar = tarDirectory(path, top, scratch);
    s.archive = oa::gzipMemberInPieces(s.tar, Z_DEFAULT_COMPRESSION);
    writeScratch(scratch / "source.tar.gz", s.archive);
    s.inspection = inspectArchive(scratch / "source.tar.gz", "SOURCE " + path, true);
    s.description = "directory " + path + " archived as " + top + "/";
  } else if (S_ISREG(st.st_mode)) {
    if (topSet) throw UsageError("--top goes with a directory SOURCE, not an archive");
    if (st.st_size == 0) throw Failure("SOURCE " + path + " is empty");
    if (static_cast<uint64_t>(st.st_size) > room)
      throw Failure("SOURCE " + path + " holds " + std::to_string(st.st_size) +
                    " bytes, more than the " + std::to_string(room) +
                    " bytes from --at to the end of the PROM and the scan bound");
    s.archive = ombrel::tool::readRegularFile("SOURCE", path, room);
    s.inspection = inspectArchive(path, "SOURCE " + path, false);
    s.description = "gzip tar archive " + path;
  } else {
    throw Failure("SOURCE " + path + " is neither a directory nor a gzip tar archive: it is no " +
                  "regular file");
  }
  s.description += ": " + plural(s.inspection.entries.size(), "member", "members") + ", " +
                   plural(s.inspection.unpackedBytes, "byte", "bytes") + " unpacked";
  return s;
}

// ---- images ------------------------------------------------------------------------------------

// An image as --check reads it: raw bytes, or Intel HEX placed at its addresses in an erased
// image; never more than a scan can reach.
std::vector<uint8_t> loadImage(const std::string& path, bool* wasHex, uint64_t* hexLowest) {
  const std::vector<uint8_t> head = ombrel::tool::readRegularFilePrefix("IMAGE", path, 4096);
  *wasHex = oa::looksLikeIntelHex(head);
  if (!*wasHex) return ombrel::tool::readRegularFilePrefix("IMAGE", path, SCAN_REACH);
  // Two hexadecimal digits a byte, and the records' own characters.
  const std::vector<uint8_t> text =
      ombrel::tool::readRegularFile("IMAGE", path, 4 * SCAN_REACH + (1u << 20));
  try {
    oa::HexImage h = oa::readIntelHex(text, 0, SCAN_REACH);
    *hexLowest = h.lowest;
    return std::move(h.image);
  } catch (const oa::HexError& e) {
    throw Failure("IMAGE " + path + ": " + e.what());
  }
}

// BASE as the packer starts from it: a raw image, its size the capacity, or Intel HEX (such as
// the packer's own --format hex output) placed at its addresses in an erased image of
// `capacity` bytes.
std::vector<uint8_t> loadBase(const std::string& path, uint64_t capacity, bool capacitySet) {
  const std::vector<uint8_t> head = ombrel::tool::readRegularFilePrefix("BASE", path, 4096);
  if (!oa::looksLikeIntelHex(head)) {
    if (capacitySet)
      throw UsageError("--capacity goes with an Intel HEX BASE; a raw BASE's size is the capacity");
    return ombrel::tool::readRegularFile("BASE", path, MAX_CAPACITY);
  }
  // Two hexadecimal digits a byte, and the records' own characters.
  const std::vector<uint8_t> text =
      ombrel::tool::readRegularFile("BASE", path, 4 * capacity + (1u << 20));
  try {
    return oa::readIntelHex(text, capacity).image;
  } catch (const oa::HexError& e) {
    throw Failure("BASE " + path + ": " + e.what());
  }
}

// ---- the two commands --------------------------------------------------------------------------

struct Options {
  bool check = false;
  uint32_t at = 0;
  bool atSet = false;
  uint64_t capacity = DEFAULT_CAPACITY;
  bool capacitySet = false;
  std::string image;
  bool imageSet = false;
  std::string format = "bin";
  bool formatSet = false;
  std::string top;
  bool topSet = false;
  bool flat = false;
  std::string out;
  bool outSet = false;
  std::string operand;
};

int pack(const Options& o) {
  if (ombrel::tool::isStandardOutput(o.out)) info = stderr;
  if (o.at % 4 != 0) throw Failure("--at " + hexAddress(o.at) + " is not a multiple of 4");
  if (o.at >= oa::PROM_SCAN_BOUND)
    throw Failure("--at " + hexAddress(o.at) + " is at or past the scan bound " +
                  hexAddress(oa::PROM_SCAN_BOUND) + ": a board never reads there");

  // Everything that can be refused without the archive is refused before it is built.
  ombrel::tool::checkOutputPath("OUT", o.out);
  std::vector<uint8_t> image;
  uint64_t capacity = o.capacity;
  if (o.imageSet) {
    image = loadBase(o.image, o.capacitySet ? o.capacity : DEFAULT_CAPACITY, o.capacitySet);
    capacity = image.size();
    if (uint64_t(o.at) + 8 > capacity)
      throw Failure("BASE " + o.image + " holds " + std::to_string(capacity) +
                    " bytes, too few for an archive at " + hexAddress(o.at));
    if (image[o.at] != 0xFF)
      throw Failure("BASE " + o.image + " holds data at " + hexAddress(o.at) + " (byte " +
                    hexByte(image[o.at]) + "), where the archive must go; nothing is overwritten");
  } else if (uint64_t(o.at) + 8 > capacity) {
    throw Failure("--at " + hexAddress(o.at) + " is beyond the capacity of " +
                  std::to_string(capacity) + " bytes");
  }
  // The archive, the rest of its last word and the erased word after it must fit below both.
  const uint64_t limit = std::min<uint64_t>(capacity, oa::PROM_SCAN_BOUND);
  const uint64_t room = limit - o.at - 4;

  Scratch scratch;
  const Source source = loadSource(o.operand, o.top, o.topSet, room, scratch);
  std::fprintf(info, "%s\n", source.description.c_str());
  const Verdict verdict = judgeForFetch(source.inspection, o.flat);
  if (verdict.refused)
    throw Failure("SOURCE " + o.operand + ": " + verdict.reason +
                  (verdict.flatOnly ? "; --flat packs it all the same" : ""));
  if (verdict.flatOnly)
    warn("SOURCE " + o.operand + ": " + verdict.reason +
         "; the default fetch refuses this archive: fetch it with ombrel-fetch --keep-root");

  oa::PromLayout layout;
  try {
    layout = oa::layOutArchive(source.archive, source.tar.empty() ? nullptr : &source.tar);
  } catch (const oa::LayoutError& e) {
    throw Failure("SOURCE " + o.operand + ": " + e.what());
  }
  std::fprintf(info, "layout: %s\n", layout.report.summary.c_str());
  for (const std::string& d : layout.report.details) std::fprintf(info, "layout: %s\n", d.c_str());

  const uint64_t words = (layout.bytes.size() + 3) / 4;
  const uint64_t erasedAt = uint64_t(o.at) + 4 * words;  // the erased word that ends it
  const uint64_t end = erasedAt + 4;
  if (end > oa::PROM_SCAN_BOUND)
    throw Failure("the archive of " + std::to_string(layout.bytes.size()) + " bytes at " +
                  hexAddress(o.at) + " would end at " + hexAddress(end) + ", past the scan bound " +
                  hexAddress(oa::PROM_SCAN_BOUND));
  if (end > capacity)
    throw Failure("the archive of " + std::to_string(layout.bytes.size()) + " bytes at " +
                  hexAddress(o.at) + " would end at " + hexAddress(end) + ", past the " +
                  (o.imageSet ? "end of BASE " + o.image + " at " : std::string("capacity of ")) +
                  std::to_string(capacity) + " bytes");
  if (o.imageSet) {
    for (uint64_t a = o.at; a < end; ++a)
      if (image[a] != 0xFF)
        throw Failure("BASE " + o.image + " holds data at " + hexAddress(a) + " (byte " +
                      hexByte(image[a]) + "), where the span " + hexAddress(o.at) + " to " +
                      hexAddress(end) + " must be erased; nothing is overwritten");
  } else {
    image.assign(static_cast<size_t>(capacity), 0xFF);
  }
  std::copy(layout.bytes.begin(), layout.bytes.end(), image.begin() + o.at);

  // What a board would read from the image, by the same model as --check.
  const oa::Flash flash{image.data(), image.size()};
  const oa::ReadBack back = oa::readBack(layout.bytes, flash, o.at);
  if (back.kind != oa::ReadBack::Kind::Exact)
    throw Failure("the image built does not read back exact: " + back.problem());

  std::fprintf(info, "archive: %s\n", plural(layout.bytes.size(), "byte", "bytes").c_str());
  std::fprintf(info, "VELK_TARBALL_ADDR_C: %s\n", hexAddress(o.at).c_str());
  std::fprintf(info, "span: %s to %s, the archive and the erased word at %s that ends it\n",
               hexAddress(o.at).c_str(), hexAddress(end).c_str(), hexAddress(erasedAt).c_str());

  const std::string outName =
      ombrel::tool::isStandardOutput(o.out) ? std::string("standard output") : o.out;
  if (o.format == "hex") {
    const std::string text = oa::intelHex(image.data(), o.at, end);
    ombrel::tool::writeOutputFile("OUT", o.out, reinterpret_cast<const uint8_t*>(text.data()),
                                  text.size());
    std::fprintf(info, "wrote %s: Intel HEX of the span\n", outName.c_str());
  } else {
    ombrel::tool::writeOutputFile("OUT", o.out, image.data(), image.size());
    std::fprintf(info, "wrote %s: the raw image of %s\n", outName.c_str(),
                 plural(image.size(), "byte", "bytes").c_str());
  }
  return 0;
}

// Says what a board with this PROM would give.
int check(const Options& o) {
  bool wasHex = false;
  uint64_t hexLowest = 0;
  const std::vector<uint8_t> image = loadImage(o.operand, &wasHex, &hexLowest);
  if (image.empty()) throw Failure("IMAGE " + o.operand + " is empty");
  if (o.at >= image.size())
    throw Failure("--at " + hexAddress(o.at) + " is beyond the image of " +
                  std::to_string(image.size()) + " bytes");
  const oa::Flash flash{image.data(), image.size()};
  const oa::PromScan scan = oa::scanProm(flash, o.at);
  const std::string where = o.operand + " at " + hexAddress(o.at) + ": ";
  oa::ReadBack verdict;
  verdict.scan = scan;
  if (scan.outcome == oa::PromScan::Outcome::WrongMagic) {
    verdict.kind = oa::ReadBack::Kind::WrongMagic;
    std::printf("%s%s\n", where.c_str(), verdict.problem().c_str());
    const std::optional<uint32_t> found = oa::firstMagicAddress(flash, oa::PROM_SCAN_BOUND);
    if (!o.atSet && found)
      warn("no gzip magic at " + hexAddress(o.at) + " in " + o.operand +
           (wasHex ? " (Intel HEX)" : "") + "; the first aligned address where one stands is " +
           hexAddress(*found) + ": try --at " + hexAddress(*found));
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
  writeScratch(file, read);
  std::string damage;
  oa::ArchiveError::Kind damageKind = oa::ArchiveError::Kind::Corrupt;
  try {
    const oa::Inspection i = oa::inspect(file);
    if (i.trailingZeros) {
      const std::string intact = "intact: " + plural(i.entries.size(), "member", "members") + ", " +
                                 plural(i.unpackedBytes, "byte", "bytes") + " unpacked (from " +
                                 hexAddress(o.at) + " up to the erased word at " +
                                 hexAddress(scan.endAddress) + ")";
      const Verdict fetch = judgeForFetch(i, o.flat);
      if (fetch.refused && !fetch.flatOnly) {
        std::printf("%srefused by the fetch: %s\n", where.c_str(), fetch.reason.c_str());
        return 1;
      }
      if (fetch.flatOnly && !o.flat) {
        std::printf("%s%s, but the default fetch refuses it: %s\n", where.c_str(), intact.c_str(),
                    fetch.reason.c_str());
        return 1;
      }
      std::printf("%s%s\n", where.c_str(), intact.c_str());
      if (fetch.flatOnly)
        warn(o.operand + ": " + fetch.reason + "; fetch it with ombrel-fetch --keep-root");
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
    writeScratch(file, kept);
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
                  where.c_str(), hexAddress(scan.endAddress).c_str(), hexAddress(a).c_str());
      return 1;
    }
  }
  std::printf("%sdamaged: the archive read from %s to %s does not read: %s\n", where.c_str(),
              hexAddress(o.at).c_str(), hexAddress(scan.endAddress).c_str(), damage.c_str());
  return 1;
}

// The command line: the option table, from which the usage and the help are made.
CommandLine commandLine(Options& o) {
  std::vector<OptionRow> rows = {
      OptionRow("at", 0, "ADDR", "PROM address of the archive, a multiple of 4 (default 0)",
                [&o](const std::string& n, const std::string& v) {
                  o.at = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
                  o.atSet = true;
                }),
      OptionRow("capacity", 0, "BYTES", "size of the erased image (default 64M)",
                [&o](const std::string& n, const std::string& v) {
                  o.capacity = parseNumber(n, v, MAX_CAPACITY);
                  if (o.capacity == 0) throw UsageError(n + " must be more than 0");
                  o.capacitySet = true;
                }),
      OptionRow("image", 0, "BASE",
                "start from the image BASE instead; it must be erased where the\n"
                "archive and the word after it go",
                [&o](const std::string&, const std::string& v) {
                  o.image = v;
                  o.imageSet = true;
                }),
      OptionRow("format", 0, "bin|hex", "the whole raw image (default), or Intel HEX of the span",
                [&o](const std::string& n, const std::string& v) {
                  if (v != "bin" && v != "hex")
                    throw UsageError(n + " takes bin or hex, not '" + v + "'");
                  o.format = v;
                  o.formatSet = true;
                }),
      OptionRow("top", 0, "NAME", "top directory of a directory SOURCE (default: its own name)",
                [&o](const std::string& n, const std::string& v) {
                  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos)
                    throw UsageError(n + " takes a directory name without '/', not '" + v + "'");
                  o.top = v;
                  o.topSet = true;
                }),
      OptionRow("flat", 0, "",
                "accept an archive without one top directory, which the default\n"
                "fetch refuses (ombrel-fetch --keep-root unpacks it)",
                [&o](const std::string&, const std::string&) { o.flat = true; }),
      OptionRow("output", 'o', "OUT",
                "the file to write: a new file or an existing regular one;\n"
                "- for standard output",
                [&o](const std::string& n, const std::string& v) {
                  if (v.empty()) throw UsageError(n + " takes a file name");
                  o.out = v;
                  o.outSet = true;
                }),
      OptionRow("check", 0, "",
                "say what a board would read from IMAGE (raw or Intel HEX) at ADDR;\n"
                "exit 0 when intact and the default fetch unpacks it",
                [&o](const std::string&, const std::string&) { o.check = true; }),
  };
  return CommandLine(
      PROGRAM,
      {"[--at ADDR] [--capacity BYTES] [--image BASE] [--format bin|hex]\n"
       "[--top NAME] [--flat] -o OUT SOURCE",
       "--check [--at ADDR] [--flat] IMAGE"},
      "Stores SOURCE (a directory, or a gzip tar archive) in a PROM image so that a board's\n"
      "reader gets it back exact, checks that by scanning the image, and writes OUT.\n",
      rows,
      "Numbers are decimal or 0x-prefixed hexadecimal, with an optional K, M or G suffix\n"
      "(1024-based).\n"
      "\n"
      "Exit status:\n"
      "  0  OUT was written; with --check: the archive is intact and the default fetch\n"
      "     unpacks it\n"
      "  1  a failure, or any other verdict of --check\n"
      "  2  bad command line\n");
}

// The operands and the options that go together, once the table has read them.
void finishOptions(Options& o, const std::vector<std::string>& operands) {
  if (operands.empty()) throw UsageError(o.check ? "IMAGE is missing" : "SOURCE is missing");
  if (operands.size() > 1)
    throw UsageError("one SOURCE or IMAGE only, not '" + operands[1] + "' as well");
  o.operand = operands[0];
  if (o.check) {
    if (o.capacitySet || o.imageSet || o.formatSet || o.topSet || o.outSet)
      throw UsageError("--check takes only --at, --flat and IMAGE");
  } else {
    if (!o.outSet) throw UsageError("-o OUT is required");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that went away is a failed write, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction a;
    std::memset(&a, 0, sizeof a);
    a.sa_handler = removeAndDie;
    sigfillset(&a.sa_mask);
    // A signal the caller ignores stays ignored.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &a, nullptr);
  }
  Options o;
  CommandLine line = commandLine(o);
  return line.run(argc, argv, [&](const std::vector<std::string>& operands) {
    finishOptions(o, operands);
    return o.check ? check(o) : pack(o);
  });
}
