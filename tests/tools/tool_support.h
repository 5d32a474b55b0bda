// Helpers of the tool tests: running ombrel-fetch as a child (with tests/common's runner, and
// the descriptors, limits and PATH a case needs), and archives.
#ifndef OMBREL_TESTS_TOOLS_TOOL_SUPPORT_H
#define OMBREL_TESTS_TOOLS_TOOL_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/library/test_support.h"

namespace ombrel_test {

extern const char* const FETCH;      // the built ombrel-fetch
extern const char* const BOARD_EMU;  // the built velk-board-emu
// What a fetch with the default NAME keeps in DIR beside the tree: the archive and the record of
// the names it placed.
extern const std::vector<std::string> FETCH_OWN_FILES;

// A board whose PROM holds a bitstream (noise) below 16 MiB and `archive` just above it, and
// that restarts after `restartAfter` PROM reads: it comes back in 3-byte addressing with a
// controller that no longer takes the command to leave it, so that from then on a read above
// 16 MiB returns what lies 16 MiB lower. The stand-in asks for 4-byte addressing with every such
// read, so only a board that refuses it mixes other PROM data into the archive: what a fetch
// reads is damaged.
boost::shared_ptr<velk_emu::BoardModel> restartingBoard(const std::vector<uint8_t>& archive,
                                                        uint64_t restartAfter);

// Starts ombrel-fetch with `args`; fails the test and returns -1 when it cannot.
pid_t startFetch(const std::vector<std::string>& args, const ProcessOptions& options = {});
// Runs ombrel-fetch with `options`, then --dir `dir` and `ip`, as the user `uid` (0: as the test
// runs), within a bound; its standard error lands in `errFile` and `err`.
ProcessResult fetchAs(int uid, const std::vector<std::string>& options, const std::string& dir,
                      const std::string& ip, const std::string& errFile, std::string& err);
// The environment entry that puts `dir` first on PATH.
std::string pathStartingWith(const std::string& dir);

// The archive of the files in `tree` (relative path -> contents; a path ending in "/" is a
// directory), packed below `workDir` by the system's tar from `workDir`/src.
std::vector<uint8_t> tarGzOf(const std::string& workDir,
                             const std::map<std::string, std::string>& tree);
// The same tar stream in a gzip file of stored (uncompressed) deflate blocks.
std::vector<uint8_t> storedTarGzOf(const std::string& workDir,
                                   const std::map<std::string, std::string>& tree);
// The archive that `tar -czf ARCHIVE -C src ARGS...` makes of the directory `src` (which the
// caller fills, symlinks included), written below `workDir`.
std::vector<uint8_t> tarGzOfDirectory(const std::string& workDir, const std::string& src,
                                      const std::vector<std::string>& args);
// Deterministic bytes that are never four 0xFF in a row.
std::string noiseBytes(size_t count, unsigned seed);

// Waits, within `bound`, until `path` holds at least `bytes`; false when it did not.
bool waitForSize(const std::string& path, size_t bytes, std::chrono::milliseconds bound);
// Waits, within `bound`, until a file exists at `path`.
bool waitForFile(const std::string& path, std::chrono::milliseconds bound);

// Sets or clears the immutable flag of the file at `path` (root only); false when the file
// system keeps none.
bool setImmutable(const std::string& path, bool on);

// The system's tar, as found on PATH now.
std::string systemTar();
// A directory holding a program `tar` that runs the system's tar with its arguments, then
// becomes `sleep 60`: an unpacking that goes on until it is stopped, its files already written.
// (tar runs with no descriptor of the test's: slowTarPid() finds it.)
std::string slowTarDir(const std::string& workDir);
// The process id of the slow tar among the descendants of `root`, once it has unpacked, within
// `bound`; 0 when none came.
pid_t slowTarPid(pid_t root, std::chrono::milliseconds bound);

// Waits, within a bound, until the process `pid` (a child) has stopped itself (the tool's test
// steps stop it with SIGSTOP); false when it did not, or ended.
bool waitUntilStopped(pid_t pid, std::chrono::milliseconds bound);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_TOOLS_TOOL_SUPPORT_H
