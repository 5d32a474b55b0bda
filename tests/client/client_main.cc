// A host program of the library, written as a user would: it includes only ombrel_api.h and
// builds as C++11. It serves a freshly made archive from velk-board-emu at a loopback address of
// the tests' allocator (no other run of the suite on the machine gets it), fetches
// and unpacks it through the library and checks the unpacked files. Exit status 0 on success.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel_api.h"
#include "tests/common/board_ip.h"

extern char** environ;

namespace {

// Taken once, since each call of freshBoardIp() hands out another address: the emulator and the
// library must be given the same one.
const std::string BOARD_IP = ombrel_test::freshBoardIp();
// The same number as the "0x40000" passed to the emulator as text; change both together.
const uint32_t ARCHIVE_AT = 0x40000;

// Counted instead of ending the run, so that one run reports every check that fails; runClient()
// turns the count into the exit status.
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  }
}

void sleepMs(long ms) {
  // Split because tv_nsec has to stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

// A file that cannot be opened reads as "", which lets waitUntilListening() poll a log that is not
// there yet.
std::string readText(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Starts argv with standard output and error going to `logFile`; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  // posix_spawnp wants pointers to writable characters, so they point into this copy, which must
  // stay unchanged until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (size_t i = 0; i < args.size(); ++i) cargv.push_back(&args[i][0]);
  cargv.push_back(NULL);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Descriptor 2 duplicates 1 instead of opening the file again: the two share one file offset, so
  // output and errors do not overwrite each other. It has to follow the open above.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, NULL, &cargv[0], environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

// Waits at most `boundMs` for the process, then kills it; true when it exited with status 0.
bool waitBounded(pid_t pid, long boundMs) {
  int status = 0;
  // The bound counts the sleeps alone: 10000 ms is 1000 polls of 10 ms.
  for (long waited = 0; waited < boundMs; waited += 10) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    sleepMs(10);
  }
  kill(pid, SIGKILL);
  // Collects the killed process so that it does not remain as a zombie; the result is false
  // whatever status it left.
  waitpid(pid, &status, 0);
  return false;
}

// remove() takes files as well as directories, but a directory must be empty by then, which the
// FTW_DEPTH of main() ensures.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// velk-board-emu for the length of the program.
class Emulator {
 public:
  Emulator(const std::string& archive, const std::string& logFile) : logFile_(logFile) {
    std::vector<std::string> argv;
    argv.push_back(VELK_BOARD_EMU_PATH);
    argv.push_back("--address");
    argv.push_back(BOARD_IP);
    argv.push_back("--tarball");
    argv.push_back(archive);
    argv.push_back("--at");
    argv.push_back("0x40000");
    pid_ = spawn(argv, logFile);
  }
  ~Emulator() {
    // Needed for more than tidiness: kill() with -1 would signal every process this one may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!waitBounded(pid_, 10000)) std::fprintf(stderr, "velk-board-emu did not stop cleanly\n");
  }

  bool waitUntilListening() {
    // At most 1000 turns of 20 ms, about 20 seconds. The log is read from its start each time, and
    // its first 13 characters, the length of "listening on ", decide.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (readText(logFile_).compare(0, 13, "listening on ") == 0) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has been collected and its id may be given to another, so the destructor
        // must not signal it.
        pid_ = -1;
        break;
      }
      sleepMs(20);
    }
    std::fprintf(stderr, "velk-board-emu is not serving: %s\n", readText(logFile_).c_str());
    return false;
  }

 private:
  // Declared without a body to forbid copies, since two objects would both stop and wait for the
  // same process.
  Emulator(const Emulator&);
  Emulator& operator=(const Emulator&);
  std::string logFile_;
  pid_t pid_;
};

int runClient(const std::string& scratch) {
  const std::string src = scratch + "/src";
  const std::string board = "board:\n  name: velk-board\n";
  const std::string link = "link:\n  port: 8192\n";
  check(mkdir(src.c_str(), 0755) == 0 && mkdir((src + "/top").c_str(), 0755) == 0 &&
            mkdir((src + "/top/sub").c_str(), 0755) == 0 &&
            mkdir((scratch + "/out").c_str(), 0755) == 0,
        "make the directories");
  check(writeText(src + "/top/board.yaml", board) && writeText(src + "/top/sub/link.yaml", link),
        "write the files");

  const std::string archive = scratch + "/board.tar.gz";
  std::vector<std::string> tarArgs;
  tarArgs.push_back("tar");
  tarArgs.push_back("-czf");
  tarArgs.push_back(archive);
  tarArgs.push_back("-C");
  tarArgs.push_back(src);
  tarArgs.push_back("top");
  const pid_t tar = spawn(tarArgs, scratch + "/tar.log");
  if (tar <= 0 || !waitBounded(tar, 60000)) {
    std::fprintf(stderr, "tar -czf failed: %s\n", readText(scratch + "/tar.log").c_str());
    return 1;
  }
  const size_t archiveSize = readText(archive).size();

  // Destroyed when this function returns, so the emulator has stopped before main() removes the
  // directory with its archive and log.
  Emulator emulator(archive, scratch + "/emu.log");
  if (!emulator.waitUntilListening()) return 1;

  try {
    Ombrel reader = IOmbrel::create(BOARD_IP);
    check(reader->getStartAddress() == ARCHIVE_AT, "start address");
    reader->setOutputDir(scratch + "/out");
    reader->readTarball();
    // The size is expected in whole four-byte words: 1001 bytes give 1004 / 4 * 4 = 1004, and 1000
    // bytes stay 1000.
    check(reader->getTarballSize() == (archiveSize + 3) / 4 * 4, "archive size");
    check(reader->getEndAddress() == ARCHIVE_AT + reader->getTarballSize(), "end address");
    reader->untar(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "retrieval failed: %s\n", e.what());
    return 1;
  }

  // The archive holds top/board.yaml, so finding the file directly under out shows that the top
  // directory was stripped.
  check(readText(scratch + "/out/board.yaml") == board, "out/board.yaml unpacked");
  check(readText(scratch + "/out/sub/link.yaml") == link, "out/sub/link.yaml unpacked");
  // At least the size, not equal to it, because the size read is rounded up to a multiple of four.
  check(readText(scratch + "/out/yaml.tar.gz").size() >= archiveSize, "archive kept");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  // An array, not a pointer to the literal, because mkdtemp writes the final name over the X
  // characters.
  char templ[] = "/tmp/ombrel-client-XXXXXX";
  if (mkdtemp(templ) == NULL) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string scratch = templ;
  const int status = runClient(scratch);
  std::fflush(stdout);
  // FTW_DEPTH visits the contents before their directory, and FTW_PHYS keeps the walk from
  // following symbolic links out of the tree. It runs after a failed run too.
  nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (status == 0) std::printf("client: all checks passed\n");
  return status;
}
