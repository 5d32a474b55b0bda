// Helpers of the tool tests: their loopback addresses, running ombrel-fetch as a child with
// the descriptors, limits and PATH a case needs, snapshots of a directory, and archives.
#ifndef OMBREL_TESTS_TOOLS_TOOL_SUPPORT_H
#define OMBREL_TESTS_TOOLS_TOOL_SUPPORT_H

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace ombrel_test {

extern const char* const FETCH;      // the built ombrel-fetch
extern const char* const BOARD_EMU;  // the built velk-board-emu

// How a child runs: where its standard output and error go (a descriptor, else a file, else
// /dev/null), a limit on the size of files it writes (with SIGXFSZ ignored, so that a write past
// it fails with EFBIG), and a directory put first on PATH.
struct ChildSetup {
  int outFd = -1;
  int errFd = -1;
  std::string outFile;
  std::string errFile;
  rlim_t fileSizeLimit = RLIM_INFINITY;
  std::string pathFirst;
  std::string pathOnly;          // when set: PATH is this alone
  bool ownProcessGroup = false;  // the child leads a process group of its own, as a shell's job
  int uid = -1;                  // when >= 0: the user (and group) the child runs as, no groups
  // When set: the child's descriptor 9 is this file, created empty, through which a fake tar
  // reports (tar itself may write only beneath the directory it unpacks into).
  std::string reportFile;
};
// Starts ombrel-fetch with `args`; fails the test and returns -1 when it cannot.
pid_t startFetch(const std::vector<std::string>& args, const ChildSetup& setup);

// The exit status, or -1 when the process did not exit by itself.
int exitStatus(const ProcessResult& r);
// The signal that ended the process, or 0.
int endingSignal(const ProcessResult& r);

std::string slurp(const std::string& path);

// Everything below `root`: type, mode, contents and, for files, the modification time; the
// times of directories are left out (entries coming and going change them).
typedef std::map<std::string, std::string> Snapshot;
Snapshot snapshotOf(const std::string& root);
// What differs, one line per path, for a test's message.
std::string differences(const Snapshot& before, const Snapshot& after);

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

// The system's tar, as found on PATH now.
std::string systemTar();
// A directory holding a program `tar` that runs the system's tar with its arguments, then
// becomes `sleep 60`: an unpacking that goes on until it is stopped, its files already written.
// (tar runs with no descriptor of the test's: slowTarPid() finds it.)
std::string slowTarDir(const std::string& workDir);
// The process id of the slow tar among the descendants of `root`, once it has unpacked, within
// `bound`; 0 when none came.
pid_t slowTarPid(pid_t root, std::chrono::milliseconds bound);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_TOOLS_TOOL_SUPPORT_H
