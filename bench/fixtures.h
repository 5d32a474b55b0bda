// What the benchmarks measure against: archives, emulated boards, the raw PROM access the
// library's cost is compared with, child processes and a scratch directory.
#ifndef OMBREL_BENCH_FIXTURES_H
#define OMBREL_BENCH_FIXTURES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"
#include "velk/velk_devices.h"
#include "velk_emu/board.h"

namespace ombrel_bench {

// Flash address every benchmark archive is stored at: low, so that even the 64 MiB archive
// lies well below the library's scan bound of 0x8000000.
const uint32_t ARCHIVE_AT = 0x10000;
const uint32_t BLOCK_BYTES = 256;

// `bytes` (a multiple of 4) of random archive: the first word carries the gzip magic 1F 8B,
// and no word is 0xFFFFFFFF, which would end the archive early. Reproducible from `seed`.
std::vector<uint8_t> randomArchive(size_t bytes, uint64_t seed);

// True when some 4-byte-aligned word of `bytes` reads 0xFFFFFFFF.
bool holdsErasedWord(const std::vector<uint8_t>& bytes);

// Flash capacity for an archive at ARCHIVE_AT: a power of two with room for the archive and
// the erased block after it (reads past the end wrap to address 0).
uint32_t capacityFor(size_t archiveBytes);

// A board model with `archive` at ARCHIVE_AT and the tarball register pointing there.
boost::shared_ptr<velk_emu::BoardModel> boardWith(const std::vector<uint8_t>& archive,
                                                  const std::string& name);

// PROM blocks readTarball() reads for an archive of `bytes`: every block of the archive and the
// block whose first word is the erased word.
uint32_t blocksRead(size_t archiveBytes);

// The PROM of the board at `ip`, reached through the same hierarchy the library builds, from the
// board's memory map (core/board_layout.h). The raw readProm calls the library's cost is
// measured against go through this.
struct RawProm {
  EEProm prom;
  Path path;  // for the link's counters
};
RawProm openRawProm(const std::string& ip);

// The readProm calls one readTarball() makes for an archive of `blocks` blocks at `start`,
// made alone: 32-bit mode once, then one read per block.
void readBlocks(IEEProm& prom, uint32_t start, uint32_t blocks, uint32_t* buffer);

// Scratch directories are the tests' (made with the prefix "ombrel-bench-").
using ombrel_test::ScratchDir;

// Where output files go by default: a tmpfs (/dev/shm) when there is one with 1 GiB free, so
// that what the figures show is the library and not the disk; otherwise $TMPDIR or /tmp.
std::string defaultOutputParent();
// "tmpfs", "ext4", ... for the file system holding `path`.
std::string fileSystemName(const std::string& path);

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);
void removeTree(const std::string& path);  // and everything in it
void makeDir(const std::string& path);

// A child program, its standard output read through a pipe. Killed (SIGTERM, then SIGKILL) and
// reaped on destruction if still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard output until a line starting with `prefix` arrives; returns that line.
  // Throws when the child closes its output or `timeoutMs` passes first.
  std::string awaitLine(const std::string& prefix, int timeoutMs);
  // Waits for the end, at most `timeoutMs` (then kills it and throws); returns the exit status
  // and appends what the child still printed to `output`.
  int wait(int timeoutMs, std::string* output);
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  bool readSome(int timeoutMs);

  std::string what_;
  pid_t pid_;
  int out_;
  std::string buffered_;
};

// Runs a program found by PATH to its end, killing it after `timeoutMs`; returns its wait
// status, and in `elapsedNs` the time from the start to the end of the wait. It inherits
// standard output and error. Used for tar, directly.
int runProgram(const std::vector<std::string>& argv, int timeoutMs, double* elapsedNs = nullptr);

// A tree of YAML-like text files, about `rawBytes` of them, at `top` (made here): the same tree
// for the same seed.
void yamlTree(const std::string& top, size_t rawBytes, uint64_t seed);

// A real gzip tar archive of YAML-like text files under one top directory, about `rawBytes` of
// text before compression, built by the system's tar in `scratch`. No word of it is erased.
std::vector<uint8_t> yamlArchive(const ScratchDir& scratch, size_t rawBytes);

}  // namespace ombrel_bench

#endif  // OMBREL_BENCH_FIXTURES_H
