/*
 * Gives the robustness tests their common tools: pictures of a directory tree before and after an
 * operation, archives with known contents, guards for process state, and resource counts. An
 * entry's picture is one string, and the comparing functions cut the time out of that string by
 * its position, so the text format is shared between them. Archives are built in two layers, a tar
 * image and then a gzip wrapper, written by hand so that members tar would not easily pack, such
 * as device nodes, can be stored too. The expected output of a fetch is derived from the same
 * archive bytes, which lets a test compare whole files.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ombrel_test {

namespace fs = std::filesystem;

// ---- snapshots ----

namespace {

// Uses lstat, so a symbolic link is described itself and not what it points to. Only regular files
// are opened; a FIFO or device is never read, which could block or have effects. The mode must
// stay first and the free text (link target, contents) last, because withoutDirectoryTimes tests
// the start of the string and the time is found by its first " mtime ".
std::string describeEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "unreadable";
  std::ostringstream d;
  d << "mode " << std::oct << st.st_mode << std::dec << " uid " << st.st_uid << " gid " << st.st_gid
    << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
    << " ino " << st.st_ino << " links " << st.st_nlink;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    d << " -> " << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    d << " rdev " << st.st_rdev;
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    d << " contents " << std::string(std::istreambuf_iterator<char>(in), {});
  }
  return d.str();
}

}  // namespace

// Keys are paths relative to the root, with the root itself under ".", so two snapshots can be
// compared key by key. Links to directories are listed but not entered. A walk that breaks off
// fails the test, since a partial snapshot would hide changes.
Snapshot snapshotOf(const std::string& root) {
  Snapshot snap;
  std::error_code ec;
  snap["."] = describeEntry(root);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string full = it->path().string();
    snap[it->path().lexically_relative(root).string()] = describeEntry(full);
  }
  if (ec) ADD_FAILURE() << "cannot walk " << root << ": " << ec.message();
  return snap;
}

// Works in two passes: entries of `after` that are new or differ, then entries of `before` that
// are gone. The ignored path matches whole components: with "a/b" both "a/b" and "a/b/c" are
// skipped, but "a/bc" is not. An empty prefix ignores nothing.
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after,
                                     const std::string& ignoredPrefix) {
  std::vector<std::string> found;
  auto ignored = [&](const std::string& p) {
    return !ignoredPrefix.empty() &&
           (p == ignoredPrefix || p.compare(0, ignoredPrefix.size() + 1, ignoredPrefix + "/") == 0);
  };
  // The directories above the ignored path change their time when something appears in it.
  auto isAncestor = [&](const std::string& p) {
    return !ignoredPrefix.empty() &&
           (p == "." || ignoredPrefix.compare(0, p.size() + 1, p + "/") == 0);
  };
  // Cuts from " mtime " up to the next blank: "size 5 mtime 17.3 ino 9" becomes "size 5 ino 9".
  // The search for that blank starts 7 characters on, past the label's own blanks.
  auto withoutTime = [](std::string d) {
    const size_t at = d.find(" mtime ");
    if (at != std::string::npos) d.erase(at, d.find(' ', at + 7) - at);
    return d;
  };
  for (const auto& entry : after) {
    if (ignored(entry.first)) continue;
    auto old = before.find(entry.first);
    if (old == before.end()) {
      found.push_back("created " + entry.first + " (" + entry.second + ")");
    } else if (old->second != entry.second) {
      // Only the time is forgiven in an ancestor; a new mode, owner, size or link count is still
      // reported.
      if (isAncestor(entry.first) && withoutTime(old->second) == withoutTime(entry.second))
        continue;
      found.push_back("changed " + entry.first + " (" + old->second + " => " + entry.second + ")");
    }
  }
  for (const auto& entry : before)
    if (!ignored(entry.first) && after.find(entry.first) == after.end())
      found.push_back("removed " + entry.first);
  return found;
}

// Takes the snapshot by value and edits that copy. A directory with mode 0755 reads "mode 40755",
// while a regular file starts "mode 100" and a link "mode 120", so the seven-character test picks
// directories alone and file times stay in the comparison.
Snapshot withoutDirectoryTimes(Snapshot snap) {
  for (auto& entry : snap) {
    std::string& d = entry.second;
    if (d.compare(0, 7, "mode 40") != 0) continue;  // S_IFDIR in octal
    const size_t at = d.find(" mtime ");
    if (at != std::string::npos) d.erase(at, d.find(' ', at + 7) - at);
  }
  return snap;
}

// A symbolic link whose target is missing counts as existing, because lstat does not follow it.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Collects devices, FIFOs and sockets by their own type; a link that points to a device is not
// listed.
std::vector<std::string> specialFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
      found.push_back(it->path());
  }
  return found;
}

std::vector<uint8_t> readRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the test, and O_NOFOLLOW
  // refuses a symbolic link as the last component. The type is then checked on the open
  // descriptor, so the file examined is the very one that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return {};
  }
  std::vector<uint8_t> bytes;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ADD_FAILURE() << path << " is no regular file (mode " << std::oct << st.st_mode << ")";
  } else {
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

// ---- archives ----

TarMember TarMember::file(const std::string& name, const std::string& contents, unsigned mode) {
  return TarMember{name, FILE, contents, "", mode, 0, 0, 0};
}
TarMember TarMember::directory(const std::string& name) {
  return TarMember{name, DIRECTORY, "", "", 0755, 0, 0, 0};
}
TarMember TarMember::symlink(const std::string& name, const std::string& target) {
  return TarMember{name, SYMLINK, "", target, 0777, 0, 0, 0};
}
TarMember TarMember::hardlink(const std::string& name, const std::string& target) {
  return TarMember{name, HARDLINK, "", target, 0644, 0, 0, 0};
}
TarMember TarMember::charDevice(const std::string& name, unsigned major, unsigned minor) {
  return TarMember{name, CHARDEV, "", "", 0666, 0, major, minor};
}
TarMember TarMember::blockDevice(const std::string& name, unsigned major, unsigned minor) {
  return TarMember{name, BLOCKDEV, "", "", 0666, 0, major, minor};
}
TarMember TarMember::fifo(const std::string& name) {
  return TarMember{name, FIFO, "", "", 0666, 0, 0, 0};
}

namespace {

// The text must be shorter than the field, so a name in a 100-byte field has at most 99
// characters. The closing NUL is not written here: it is the zero already in the cleared header.
void putText(uint8_t* field, size_t width, const std::string& text, const char* what) {
  if (text.size() >= width)
    throw std::runtime_error(std::string("tar ") + what + " too long: " + text);
  std::memcpy(field, text.data(), text.size());
}

void putOctal(uint8_t* field, size_t width, uint64_t value) {
  // width - 1 octal digits and a NUL.
  std::string digits(width - 1, '0');
  // Fills from the last digit backwards, three bits at a time: 420 in a field of 8 gives
  // "0000644". Bits beyond width - 1 digits are dropped without an error.
  for (size_t i = width - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  std::memcpy(field, digits.data(), digits.size());
}

void putHeader(std::vector<uint8_t>& out, const TarMember& m) {
  uint8_t h[512] = {};
  putText(h + 0, 100, m.name, "member name");
  putOctal(h + 100, 8, m.mode);
  putOctal(h + 108, 8, m.uid);
  putOctal(h + 116, 8, 0);
  // Only files announce a size, matching ustarArchive, which appends contents for files alone. A
  // size on another member would make the stream and its headers disagree.
  putOctal(h + 124, 12, m.type == TarMember::FILE ? m.contents.size() : 0);
  putOctal(h + 136, 12, 1700000000);
  // The enumerator's value goes out as the type byte, so the TarMember types must have tar's own
  // type characters as values.
  h[156] = static_cast<uint8_t>(m.type);
  putText(h + 157, 100, m.linkTarget, "link target");
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // A member with another uid gets no user name, since tar, when restoring owners, prefers a name
  // it can resolve to the number.
  putText(h + 265, 32, m.uid == 0 ? "root" : "", "user name");
  putText(h + 297, 32, "root", "group name");
  putOctal(h + 329, 8, m.devMajor);
  putOctal(h + 337, 8, m.devMinor);
  // The checksum is taken with its own field read as blanks.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  putOctal(h + 148, 7, sum);
  h[155] = ' ';
  out.insert(out.end(), h, h + 512);
}

uint32_t crc32(const std::vector<uint8_t>& data) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> ustarArchive(const std::vector<TarMember>& members) {
  std::vector<uint8_t> out;
  for (const TarMember& m : members) {
    putHeader(out, m);
    if (m.type == TarMember::FILE) {
      out.insert(out.end(), m.contents.begin(), m.contents.end());
      // Pads the contents to a full block. Headers are whole blocks, so rounding the total is
      // enough: a first member of 600 bytes ends at 1112 and is padded to 1536. An empty file adds
      // nothing after its header.
      out.resize((out.size() + 511) / 512 * 512, 0);
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.resize(out.size() + 1024, 0);
  return out;
}

// Wraps the data in stored, uncompressed deflate blocks, so the size is predictable: 10 bytes of
// header, 5 per block and 8 of trailer around the data. A stored block holds at most 65535 bytes;
// 70000 bytes become one full block and a last one of 4465, headed 01 71 11 8E EE: the final flag,
// the length low byte first, and its complement. The loop tests at its end so that empty data
// still gets the final block the format needs.
std::vector<uint8_t> gzipStored(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  size_t done = 0;
  do {
    const size_t n = std::min<size_t>(65535, data.size() - done);
    const bool last = done + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
               data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  } while (done < data.size());
  putLe32(out, crc32(data));
  putLe32(out, static_cast<uint32_t>(data.size()));
  return out;
}

std::vector<uint8_t> tarGz(const std::vector<TarMember>& members) {
  return gzipStored(ustarArchive(members));
}

// Packs with the system's tar and gzip, so the result is really compressed, unlike tarGz. Only the
// "top" directory is packed, so member names have to lie below it. A member's mode and uid are not
// applied to the files written.
std::vector<uint8_t> systemTarGz(const std::string& workDir,
                                 const std::vector<TarMember>& members) {
  const std::string tree = workDir + "/tree";
  fs::create_directories(tree);
  for (const TarMember& m : members) {
    if (m.type == TarMember::DIRECTORY) {
      fs::create_directories(tree + "/" + m.name);
    } else if (m.type == TarMember::FILE) {
      fs::create_directories(fs::path(tree + "/" + m.name).parent_path());
      writeFile(tree + "/" + m.name, std::vector<uint8_t>(m.contents.begin(), m.contents.end()));
    } else {
      throw std::runtime_error("systemTarGz takes files and directories only");
    }
  }
  const std::string archive = workDir + "/archive.tar.gz";
  const ProcessResult packed =
      // The same members always give the same bytes (names sorted, owners, times and the gzip
      // header fixed), so that a row that damages the archive at an offset meets the same data
      // in every run.
      runProcess({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                  "--use-compress-program=gzip -n", "-cf", archive, "-C", tree, "top"},
                 "", workDir + "/tar.err");
  if (!succeeded(packed))
    throw std::runtime_error("tar could not pack " + tree + ": " + describeStatus(packed));
  return readFile(archive);
}

// The same arguments give the same tree, as the text comes from a generator started by the seed,
// and other seeds give other contents. Files alternate between "top/" (even numbers) and
// "top/sub/" (odd). Whole lines are added until the size is reached, so a file may run slightly
// over bytesPerFile.
std::vector<TarMember> sampleTree(unsigned seed, unsigned files, unsigned bytesPerFile) {
  std::vector<TarMember> tree = {TarMember::directory("top/"), TarMember::directory("top/sub/")};
  uint32_t state = seed * 2654435761u + 1;
  for (unsigned f = 0; f < files; ++f) {
    std::string text = "# board " + std::to_string(seed) + " file " + std::to_string(f) + "\n";
    while (text.size() < bytesPerFile) {
      state = state * 1664525u + 1013904223u;
      text += "reg_" + std::to_string(state >> 20) + ": 0x" + std::to_string(state % 99991) + "\n";
    }
    const std::string dir = f % 2 ? "top/sub/" : "top/";
    tree.push_back(TarMember::file(dir + "f" + std::to_string(f) + ".yaml", text));
  }
  return tree;
}

// Models the file a fetch should write: the archive padded to whole 4-byte words with FF, then the
// run of FF at the end of the last word turned to 00, or one 00 added if there is none. Ten bytes
// give 12, ending in two zeros; 12 bytes not ending in FF give 13. FF bytes of the archive's own
// at the end of that word are zeroed as well. An empty archive gives a single 00.
std::vector<uint8_t> expectedOutputFile(const std::vector<uint8_t>& archive) {
  std::vector<uint8_t> out = archive;
  while (out.size() % 4 != 0) out.push_back(0xFF);
  size_t i = out.size();
  bool replaced = false;
  while (i > out.size() - 4 && out[i - 1] == 0xFF) {
    out[--i] = 0x00;
    replaced = true;
  }
  if (!replaced) out.push_back(0x00);
  return out;
}

// ---- boards ----

boost::shared_ptr<velk_emu::BoardModel> boardWith(const std::vector<uint8_t>& archive, uint32_t at,
                                                  uint32_t capacity) {
  return velk_emu::BoardBuilder().capacity(capacity).tarball(archive, at).build();
}

// had_ keeps an unset variable apart from an empty one, so the destructor can unset it again. The
// old value is copied before setenv, which may invalidate the pointer getenv returned.
EnvGuard::EnvGuard(const std::string& name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (had_) saved_ = old;
  ::setenv(name.c_str(), value.c_str(), 1);
}

EnvGuard::~EnvGuard() {
  if (had_)
    ::setenv(name_.c_str(), saved_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The call returns the previous id whether or not the change was allowed, so a refusal does not
// show here. On Linux the id belongs to the calling thread: the guard must be destroyed on the
// thread that made it, and threads started meanwhile inherit the changed id.
FsUserGuard::FsUserGuard(unsigned uid)
    : saved_(static_cast<unsigned>(::syscall(SYS_setfsuid, uid))) {}

FsUserGuard::~FsUserGuard() { ::syscall(SYS_setfsuid, saved_); }

// Runs `operation` on a thread of its own and waits at most `bound` for it. A fetch that does
// not end (an open of a FIFO blocks for ever) cannot be stopped: the test process is ended.
Outcome boundedRun(const std::function<void()>& operation, std::chrono::seconds bound) {
  // The detached thread shares ownership of the promise and has its own copy of `operation`. What
  // the operation captured by reference still belongs to the caller, so returning after a time-out
  // would leave the thread using dead objects; hence the abort.
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  std::thread([done, operation] { done->set_value(runCaptured(operation)); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "the operation did not end within %lld s\n",
                 static_cast<long long>(bound.count()));
    std::abort();
  }
  return result.get();
}

// ---- process figures ----

ProcessFigures processFigures() {
  ProcessFigures f{0, 0, 0};
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++f.openFds;
  if (f.openFds > 0) --f.openFds;  // the iterator's own descriptor
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ++f.threads;
  std::ifstream status("/proc/self/status");
  std::string line;
  // stoul skips the blanks after the label and stops at the unit, so "VmRSS:   1234 kB" gives
  // 1234. The figure stays 0 if the line is not found.
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) f.residentKiB = std::stoul(line.substr(6));
  return f;
}

// True under AddressSanitizer or ThreadSanitizer; MemorySanitizer itself is not asked for. GCC
// announces these by macros and Clang through __has_feature, which needs its own nested #if
// because a preprocessor without it could not parse the call.
bool builtWithMemorySanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace ombrel_test
