// Helpers of the robustness tests: their loopback addresses, snapshots of scratch trees,
// archives built in memory (tar headers and gzip written here), emulated boards and the process
// figures read from /proc; scratch directories, captured output and files come from
// tests/common.
#ifndef OMBREL_TESTS_ROBUSTNESS_SUPPORT_H
#define OMBREL_TESTS_ROBUSTNESS_SUPPORT_H

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_support.h"
#include "ombrel_api.h"
#include "test_common.h"
#include "velk/velk_transport.h"
#include "velk_emu/board.h"

namespace ombrel_test {

// Everything below a directory, by relative path: type, mode, owner, size, link target and
// contents, and the modification time. Two snapshots differ when anything was created,
// removed or changed.
typedef std::map<std::string, std::string> Snapshot;
Snapshot snapshotOf(const std::string& root);
// Paths of `after` that are new or changed against `before`, and paths of `before` that are
// gone, each with a word on what happened. `ignoredPrefix` and what lies below it are left
// out, and so are the times of the directories above it.
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after,
                                     const std::string& ignoredPrefix = "");

// The snapshot without the times of its directories: entries that come and go change them, so
// a directory put back exactly as it was still has a new time.
Snapshot withoutDirectoryTimes(Snapshot snap);

bool pathExists(const std::string& path);  // without following a final symlink
// Special files below `dir`, at any depth: device nodes, FIFOs and sockets (symlinks and hard
// links are no special files).
std::vector<std::string> specialFilesIn(const std::string& dir);
const unsigned NOBODY = 65534;  // the unprivileged user the tests run programs as
// The bytes of what unpacking or a fetch left at `path`, which must be a regular file (a test
// failure otherwise, and no bytes). It is opened with O_NONBLOCK and checked on the descriptor
// before it is read: a FIFO there fails the test instead of blocking it.
std::vector<uint8_t> readRegularFile(const std::string& path);

// ---- archives ----

// One member of a tar archive, written by ustarArchive in the POSIX ustar format.
struct TarMember {
  enum Type {
    FILE = '0',
    HARDLINK = '1',
    SYMLINK = '2',
    CHARDEV = '3',
    BLOCKDEV = '4',
    DIRECTORY = '5',
    FIFO = '6'
  };
  std::string name;
  Type type;
  std::string contents;    // FILE only
  std::string linkTarget;  // HARDLINK and SYMLINK
  unsigned mode;
  unsigned uid;
  unsigned devMajor;
  unsigned devMinor;

  static TarMember file(const std::string& name, const std::string& contents, unsigned mode = 0644);
  static TarMember directory(const std::string& name);
  static TarMember symlink(const std::string& name, const std::string& target);
  static TarMember hardlink(const std::string& name, const std::string& target);
  static TarMember charDevice(const std::string& name, unsigned major, unsigned minor);
  static TarMember blockDevice(const std::string& name, unsigned major, unsigned minor);
  static TarMember fifo(const std::string& name);
};
// The tar stream of the members, ended by the two zero blocks. Names and link targets are
// shorter than 100 characters (std::runtime_error otherwise).
std::vector<uint8_t> ustarArchive(const std::vector<TarMember>& members);
// A gzip file (RFC 1952) holding `data` in stored deflate blocks, with its CRC and size.
std::vector<uint8_t> gzipStored(const std::vector<uint8_t>& data);
// A gzip tar archive of `members`.
std::vector<uint8_t> tarGz(const std::vector<TarMember>& members);
// The same members (files and directories only) written below `workDir` and packed by the
// system's tar with gzip compression: an archive whose deflate data is really compressed. tar's
// standard error lands in workDir/tar.err; std::runtime_error when tar fails.
std::vector<uint8_t> systemTarGz(const std::string& workDir, const std::vector<TarMember>& members);
// A plausible board configuration: YAML files under one top directory "top", `files` of them
// with about `bytesPerFile` bytes each, varied by `seed`.
std::vector<TarMember> sampleTree(unsigned seed, unsigned files, unsigned bytesPerFile);

// What the library writes for an archive stored in the PROM: the archive's words, the last
// one with the tail trim (its 0xFF fill made 0x00, or one 0x00 appended when it has none).
std::vector<uint8_t> expectedOutputFile(const std::vector<uint8_t>& archive);

// Runs `operation` captured on a thread of its own and waits at most `bound` for it. An operation
// that does not end (an open of a FIFO blocks for ever) cannot be stopped: the test process is
// ended with a message.
Outcome boundedRun(const std::function<void()>& operation, std::chrono::seconds bound);

// ---- boards ----

// A board serving `archive` at `at` from an erased flash image of `capacity` bytes.
boost::shared_ptr<velk_emu::BoardModel> boardWith(const std::vector<uint8_t>& archive,
                                                  uint32_t at = 0x100000,
                                                  uint32_t capacity = 4u << 20);

// Sets an environment variable for the life of a scope.
class EnvGuard {
 public:
  EnvGuard(const std::string& name, const std::string& value);
  ~EnvGuard();

 private:
  std::string name_;
  bool had_;
  std::string saved_;
};

// The file-system user of the calling thread for the life of a scope. Leaving uid 0 drops the
// thread's permission-override capabilities, so permission bits count even for root; the
// board server's thread is not affected.
class FsUserGuard {
 public:
  explicit FsUserGuard(unsigned uid);
  ~FsUserGuard();

 private:
  unsigned saved_;
};

// ---- process figures ----

struct ProcessFigures {
  size_t openFds;
  size_t threads;
  size_t residentKiB;
};
ProcessFigures processFigures();

// True when the tests were built with AddressSanitizer or ThreadSanitizer, whose own memory
// use makes resident-size figures meaningless.
bool builtWithMemorySanitizer();

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_ROBUSTNESS_SUPPORT_H
