/*
 * Runs the fetch program as a child process and builds what it is tested against: tar archives
 * packed by the system's tar, a 32 MiB flash image, and a board model that drops out of 4-byte
 * addressing partway through the reading. The archive helpers write below the caller's work
 * directory and hand back the bytes, which restartingBoard() can place in flash. A slow tar goes
 * through three steps: slowTarDir() writes the script, pathStartingWith() puts its directory first
 * in the child's PATH, and slowTarPid() finds the sleeping process through /proc. The waiting
 * helpers poll until a time limit and report failure by their return value.
 */
#include "tests/tools/tool_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "velk/n25q_register_map.h"

namespace ombrel_test {

namespace fs = std::filesystem;

const char* const FETCH = OMBREL_FETCH_PATH;
const char* const BOARD_EMU = VELK_BOARD_EMU_PATH;
const std::vector<std::string> FETCH_OWN_FILES = {"yaml.tar.gz",
                                                  ".yaml.tar.gz.ombrel-fetch.placed"};

namespace {

// The board of restartingBoard().
class RestartingBoard : public velk_emu::BoardModel {
 public:
  RestartingBoard(std::vector<uint8_t> flash, uint32_t tarballAddress, uint64_t restartAfter)
      : BoardModel(std::move(flash), tarballAddress), restartAfter_(restartAfter) {}

  // Passes transactions on one at a time, so that after the restart a single enter-4-byte command
  // can be held back while its neighbours in the batch still run.
  void execute(velk::Transaction* transactions, size_t count) override {
    for (size_t i = 0; i < count; ++i) {
      velk::Transaction& t = transactions[i];
      if (restarted_ && isEnter4ByteCommand(t)) {
        t.status = velk::Transaction::OK;  // taken, and ignored
        continue;
      }
      BoardModel::execute(&t, 1);
    }
    // Checked after the whole batch, so the batch that reaches the limit still completes with the
    // old addressing. The flag keeps the restart from happening twice.
    if (!restarted_ && promReads() >= restartAfter_) {
      restarted_ = true;
      // The restart is played by sending the model the command that leaves 4-byte mode. Since
      // later enter commands are reported OK but dropped, a caller can't tell from the status that
      // the mode is unchanged.
      uint8_t command[4] = {velk::n25q::CMD_EXIT_4BYTE_ADDR, 0, 0, 0};
      velk::Transaction exit4Byte = {velk::Transaction::WRITE,
                                     velk_emu::PROM_CONTROLLER_BASE + velk::n25q::REG_CMD, 4,
                                     command, velk::Transaction::OK};
      BoardModel::execute(&exit4Byte, 1);
    }
  }

 private:
  static bool isEnter4ByteCommand(const velk::Transaction& t) {
    // The length is tested before data[0] is read, so an empty write is never looked into.
    return t.op == velk::Transaction::WRITE &&
           t.address == velk_emu::PROM_CONTROLLER_BASE + velk::n25q::REG_CMD && t.length >= 1 &&
           t.data[0] == velk::n25q::CMD_ENTER_4BYTE_ADDR;
  }

  uint64_t restartAfter_;
  std::atomic<bool> restarted_{false};
};

}  // namespace

boost::shared_ptr<velk_emu::BoardModel> restartingBoard(const std::vector<uint8_t>& archive,
                                                        uint64_t restartAfter) {
  // 2^24, the first address that three bytes can't hold (the last is 0xFFFFFF), so the whole
  // archive lies where 4-byte addressing is needed.
  const uint32_t above16MiB = 0x1000000;
  const std::string noise = noiseBytes(128 * 1024, 3);
  const std::vector<uint8_t> bitstream(noise.begin(), noise.end());
  const std::vector<uint8_t> image = velk_emu::BoardBuilder()
                                         .capacity(32u << 20)
                                         .bytesAt(bitstream, 0)
                                         .tarball(archive, above16MiB)
                                         .image();
  return boost::shared_ptr<velk_emu::BoardModel>(
      new RestartingBoard(image, above16MiB, restartAfter));
}

// Returns without waiting; the caller has to wait for the pid, as fetchAs() does.
pid_t startFetch(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv = {FETCH};
  argv.insert(argv.end(), args.begin(), args.end());
  return startProcess(argv, options);
}

ProcessResult fetchAs(int uid, const std::vector<std::string>& options, const std::string& dir,
                      const std::string& ip, const std::string& errFile, std::string& err) {
  ProcessOptions setup;
  setup.uid = uid;
  setup.errFile = errFile;
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--dir", dir, ip});
  const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
  // Read after the wait, so that the text includes what the program wrote last.
  err = readText(errFile);
  return result;
}

std::string pathStartingWith(const std::string& dir) {
  const char* path = std::getenv("PATH");
  // With PATH=/usr/bin and dir /x this gives "PATH=/x:/usr/bin". When PATH is unset the colon is
  // left out too, because an empty entry would mean the current directory.
  return "PATH=" + dir + (path ? std::string(":") + path : "");
}

namespace {

// A key ending in '/' makes a directory and its value is ignored; any other key makes a file, with
// its parent directories. {"a/b": "hi", "c/": ""} gives the file a/b and the empty directory c.
void writeTree(const std::string& src, const std::map<std::string, std::string>& tree) {
  fs::create_directories(src);
  for (const auto& entry : tree) {
    const std::string path = src + "/" + entry.first;
    if (!entry.first.empty() && entry.first.back() == '/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(fs::path(path).parent_path());
      writeTextFile(path, entry.second);
    }
  }
}

// The members in the order given by the tree's top-level names, packed by the system's tar.
std::string tarOf(const std::string& workDir, const std::map<std::string, std::string>& tree,
                  bool gzip) {
  const std::string src = workDir + "/src";
  // Members left by an earlier call with the same workDir would otherwise end up in this archive.
  fs::remove_all(src);
  writeTree(src, tree);
  std::vector<std::string> tops;
  for (const fs::directory_entry& e : fs::directory_iterator(src))
    tops.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting keeps the order of the top-level members the
  // same from run to run.
  std::sort(tops.begin(), tops.end());
  const std::string out = workDir + (gzip ? "/archive.tar.gz" : "/archive.tar");
  std::vector<std::string> argv = {"tar", gzip ? "-czf" : "-cf", out, "-C", src};
  argv.insert(argv.end(), tops.begin(), tops.end());
  const ProcessResult made = runProcess(argv, "", workDir + "/tar-create.err");
  EXPECT_TRUE(succeeded(made)) << "tar: " << describeStatus(made) << " "
                               << readText(workDir + "/tar-create.err");
  return out;
}

}  // namespace

std::vector<uint8_t> tarGzOf(const std::string& workDir,
                             const std::map<std::string, std::string>& tree) {
  return readFile(tarOf(workDir, tree, true));
}

// tar writes a plain archive here and gzip() wraps it separately, so the 0 passed to it applies
// instead of the settings of tar's own -z.
std::vector<uint8_t> storedTarGzOf(const std::string& workDir,
                                   const std::map<std::string, std::string>& tree) {
  return gzip(readFile(tarOf(workDir, tree, false)), 0);
}

// Packs src as it stands, without clearing or filling it. The args follow -C, so member names
// among them are taken relative to src.
std::vector<uint8_t> tarGzOfDirectory(const std::string& workDir, const std::string& src,
                                      const std::vector<std::string>& args) {
  const std::string out = workDir + "/directory.tar.gz";
  std::vector<std::string> argv = {"tar", "-czf", out, "-C", src};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult made = runProcess(argv, "", workDir + "/tar-create.err");
  EXPECT_TRUE(succeeded(made)) << "tar: " << describeStatus(made) << " "
                               << readText(workDir + "/tar-create.err");
  return readFile(out);
}

std::string noiseBytes(size_t count, unsigned seed) {
  std::string bytes;
  // Xorshift generator: the same seed always gives the same bytes. Seed 3 starts it at 2463534241.
  // The state must not be zero, since it would then stay zero, so the seed must not be 2463534242.
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x % 255));  // never 0xFF
  }
  return bytes;
}

bool waitForSize(const std::string& path, size_t bytes, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The path is looked at only while time is left, so a bound of zero returns false even if the
  // file is already there.
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds bound) {
  // Any size satisfies a minimum of 0, so an empty file counts as soon as it exists.
  return waitForSize(path, 0, bound);
}

// Needs the privilege to change this flag and a filesystem that supports it; otherwise returns
// false. While the flag is on, even root can't delete the file, so turn it off before cleaning up.
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped when the flags could not be read: writing a value built from 0 would clear the file's
  // other flags.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

std::string systemTar() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/tar").c_str(), X_OK) == 0) return dir + "/tar";
  ADD_FAILURE() << "no tar on PATH";
  return "tar";
}

std::string slowTarDir(const std::string& workDir) {
  const std::string bin = workDir + "/slow-tar-bin";
  fs::create_directories(bin);
  // The real tar is called by the path found now, since a bare "tar" would find this script again
  // once its directory leads PATH. A failing tar passes on its status at once; after a success,
  // exec turns the shell itself into "sleep 60", the command line slowTarPid() searches for.
  writeTextFile(bin + "/tar", "#!/bin/sh\n'" + systemTar() +
                                  "' \"$@\" || exit $?\n"
                                  "exec sleep 60\n");
  fs::permissions(bin + "/tar", fs::perms::owner_all);
  return bin;
}

namespace {

// A file of /proc, read whole; "" when the process is gone, even in the middle of the reading
// (ESRCH), where a stream buffer would throw.
std::string procFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The parent of `pid` and its command line, from /proc; false when it is gone.
bool processInfo(pid_t pid, pid_t* parent, std::string* commandLine) {
  const std::string text = procFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one to count from. "12 (a) b) S 7 ..." leaves "S 7 ...", hence parent 7.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  fields >> state >> *parent;
  *commandLine = procFile("/proc/" + std::to_string(pid) + "/cmdline");
  return true;
}

}  // namespace

pid_t slowTarPid(pid_t root, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The arguments in cmdline each end with a NUL, so the length is given explicitly: 5 + 1 + 2 + 1
  // = 9. The literal is split because "\060" in one piece would be read as the octal escape for
  // '0'.
  const std::string sleeping(
      "sleep\0"
      "60\0",
      9);
  while (std::chrono::steady_clock::now() < until) {
    // One snapshot of all processes is taken first, so the ancestor walk needs no further reads.
    // With root 100, a sleep 102 whose parent is 101, child of 100, is found in one hop.
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t parent = 0;
      std::string commandLine;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (processInfo(pid, &parent, &commandLine)) processes[pid] = {parent, commandLine};
    }
    for (const auto& p : processes) {
      if (p.second.second != sleeping) continue;
      // A descendant of root: its ancestors lead there.
      pid_t up = p.second.first;
      // The snapshot isn't atomic, and reused pids could form a loop in it; the hop limit ends the
      // walk even then. A parent absent from the snapshot becomes 0 and ends it too.
      for (int hops = 0; up > 1 && up != root && hops < 64; ++hops) {
        const auto found = processes.find(up);
        up = found == processes.end() ? 0 : found->second.first;
      }
      if (up == root) return p.first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

bool waitUntilStopped(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // The pid must be a child of this process. WUNTRACED reports a stop as well as an end, and
    // each stop is reported once, so a second call would not see the same one.
    const pid_t got = ::waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (got == pid && WIFSTOPPED(status)) return true;
    // This call has then reaped the child, so its exit status can't be collected by a later wait.
    if (got == pid) return false;  // it ended
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace ombrel_test
