/*
 * Prepares what a benchmark runs against and drives the programs around it. Archives, either
 * random or packed by tar, are kept free of erased words, placed in the flash of an emulated
 * board, and can be read back through a PROM path assembled by hand. Child keeps a program running
 * with its output on a pipe that is read in steps, while runProgram blocks until a program ends
 * and leaves the time limit to a watchdog thread. Failures to start a program or open a file are
 * thrown as std::runtime_error.
 */
#include "bench/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/harness.h"
#include "core/board_layout.h"
#include "velk/velk_api.h"

// POSIX leaves this declaration to the program. Both spawn calls pass it on, so a child sees the
// environment of this process.
extern char** environ;

namespace ombrel_bench {

namespace {

// splitmix64: fast, and good enough to make archive bytes look random to the scan.
struct Random {
  // The whole generator is this one counter, so equal seeds give equal sequences; the additions
  // and multiplications wrap modulo 2^64, which is defined for unsigned types.
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

void putWord(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

std::vector<uint8_t> randomArchive(size_t bytes, uint64_t seed) {
  if (bytes < 4 || bytes % 4 != 0)
    throw std::invalid_argument("random archive: " + std::to_string(bytes) +
                                " bytes is not a positive multiple of 4");
  std::vector<uint8_t> out(bytes);
  Random rng{seed};
  for (size_t i = 0; i < bytes; i += 4) {
    uint32_t w;
    // A word of all ones would read as the end of the archive, so it is drawn again. Setting the
    // first two bytes afterwards cannot bring one back, since 1F 8B is not FF FF.
    do {
      w = static_cast<uint32_t>(rng.next() >> 32);
    } while (w == 0xFFFFFFFFu);
    putWord(&out[i], w);
  }
  // gzip magic in the upper half of the first word; the lower half stays random.
  out[0] = 0x1F;
  out[1] = 0x8B;
  return out;
}

bool holdsErasedWord(const std::vector<uint8_t>& bytes) {
  // Erased flash reads as FF, so a tail that does not fill a word is judged with FF behind it:
  // five bytes ending in FF count as holding an erased word, although the vector itself has no
  // such aligned word.
  std::vector<uint8_t> padded(bytes);
  while (padded.size() % 4 != 0) padded.push_back(0xFF);
  for (size_t i = 0; i < padded.size(); i += 4)
    if (padded[i] == 0xFF && padded[i + 1] == 0xFF && padded[i + 2] == 0xFF &&
        padded[i + 3] == 0xFF)
      return true;
  return false;
}

uint32_t capacityFor(size_t archiveBytes) {
  // For a 64 MiB archive this is 0x10000 + 0x4000000 + 0x100 = 0x4010100, and doubling from 1 MiB
  // stops at 0x8000000 (128 MiB). The sum and the capacity are 64 bits wide, so the doubling can
  // pass 2 GiB and be refused instead of wrapping.
  const uint64_t needed = ARCHIVE_AT + archiveBytes + BLOCK_BYTES;
  uint64_t cap = 1u << 20;
  while (cap < needed) cap <<= 1;
  if (cap > 0x80000000ULL) throw std::invalid_argument("archive too large for the benchmark");
  return static_cast<uint32_t>(cap);
}

boost::shared_ptr<velk_emu::BoardModel> boardWith(const std::vector<uint8_t>& archive,
                                                  const std::string& name) {
  return velk_emu::BoardBuilder()
      .capacity(capacityFor(archive.size()))
      .tarball(archive, ARCHIVE_AT)
      .name(name)
      .build();
}

uint32_t blocksRead(size_t archiveBytes) {
  // The extra block is the one in which the archive ends: 1000 bytes take 3 + 1 = 4 blocks, the
  // last holding 232 bytes, while 1024 bytes take 4 + 1 = 5, the last holding none.
  return static_cast<uint32_t>(archiveBytes / BLOCK_BYTES + 1);
}

RawProm openRawProm(const std::string& ip) {
  namespace board = ombrel::board;
  NetIODev commDev = INetIODev::create(board::NETWORK_DEVICE, ip.c_str());
  MMIODev mmio = IMMIODev::create(board::MEMORY_SPACE, board::MEMORY_SPACE_BYTES, LE);
  AxiMicronN25Q controller = IAxiMicronN25Q::create(board::PROM_CONTROLLER);
  ProtoStackBuilder bldr = IProtoStackBuilder::create();
  bldr->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  bldr->setUdpPort(board::UDP_PORT);
  commDev->addAtStack(mmio, bldr);
  mmio->addAtAddress(controller, board::PROM_CONTROLLER_OFFSET, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  RawProm raw;
  // The path is looked up by name from the network device down, so the devices have to be attached
  // to one another before this line.
  raw.path = Hub(commDev)->findByName(board::PROM_PATH);
  raw.prom = IEEProm::create(raw.path);
  return raw;
}

// The same buffer goes to each read, so the blocks do not end up side by side in it; a caller gets
// the cost of the reads, not the archive.
void readBlocks(IEEProm& prom, uint32_t start, uint32_t blocks, uint32_t* buffer) {
  prom.setAddr32BitMode(true);
  uint32_t addr = start;
  for (uint32_t b = 0; b < blocks; ++b, addr += BLOCK_BYTES) prom.readProm(addr, buffer);
}

std::string defaultOutputParent() {
  // The full run keeps a few hundred MiB of files at once; a small /dev/shm (64 MiB in a
  // container, say) would fail it.
  const unsigned long long needed = 1ULL << 30;
  struct stat st;
  struct statvfs vfs;
  // The tests run left to right, so vfs is read only after statvfs has filled it. f_bavail counts
  // blocks open to unprivileged users: with 4096-byte fragments, 262144 of them make the 1 GiB.
  // Any failed test falls through to the temporary directory.
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0 &&
      fileSystemName("/dev/shm") == "tmpfs" && ::statvfs("/dev/shm", &vfs) == 0 &&
      static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= needed)
    return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

std::string fileSystemName(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return "unknown";
  // f_type is signed on common platforms; the cast makes it comparable with the constants, and a
  // type not listed is returned as its hexadecimal number.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994UL:
      return "tmpfs";
    case 0xEF53UL:
      return "ext4";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "fs type 0x%lX", static_cast<unsigned long>(fs.f_type));
      return buf;
    }
  }
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the stream, so a write that fails only at that point, on a full disk for
  // example, is still caught by the check.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is not an error for remove_all, so removing twice is fine.
  std::filesystem::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

void makeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

namespace {

// The pointers lead into the strings of args, which must therefore outlive the result and stay
// unchanged. Callers pass a copy of their own because exec wants writable char pointers.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

std::string commandText(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv) : what_(commandText(argv)), pid_(-1), out_(-1) {
  int fds[2];
  // Both ends close on exec, and the dup2 action gives the child a stdout without that flag. Once
  // the parent has closed its own write end, the child's stdout is what keeps the pipe open, so
  // its end shows up as end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe for " + what_ + ": " + errnoText());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> args(argv);
  std::vector<char*> cargv = argvOf(args);
  const int err = ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno. The read end is closed here
  // because the destructor does not run for an object whose constructor throws.
  if (err != 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + what_ + ": " + std::strerror(err));
  }
  out_ = fds[0];
}

Child::~Child() {
  if (pid_ > 0) terminate();
  if (out_ >= 0) ::close(out_);
}

// True means the caller may call again, even if a signal cut the poll short and nothing was read.
// False with out_ still open means nothing was read this time; false with out_ at -1 means the
// output has ended.
bool Child::readSome(int timeoutMs) {
  pollfd pfd{out_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, timeoutMs);
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string Child::awaitLine(const std::string& prefix, int timeoutMs) {
  const double deadline = nowNs() + timeoutMs * 1e6;
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buffered_.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = buffered_.substr(start, nl - start);
      if (line.compare(0, prefix.size(), prefix) == 0) {
        // Drops the lines before the match as well, so a later awaitLine or wait sees just what
        // followed it.
        buffered_.erase(0, nl + 1);
        return line;
      }
    }
    checkInterrupted();
    const double left = (deadline - nowNs()) / 1e6;
    if (left <= 0) throw std::runtime_error(what_ + ": no line \"" + prefix + "...\" in time");
    // A plain timeout leaves out_ open and goes round to the deadline check. The added millisecond
    // rounds up: with 0.4 ms left, poll would otherwise get 0 and the loop would spin.
    if (out_ < 0 || (!readSome(static_cast<int>(left) + 1) && out_ < 0))
      throw std::runtime_error(what_ + " ended its output without a line \"" + prefix +
                               "...\"; it printed: " + buffered_);
  }
}

// Needs a child that has not been reaped yet, as pid_ is -1 afterwards. The result is the raw wait
// status, to be taken apart with WIFEXITED and WEXITSTATUS.
int Child::wait(int timeoutMs, std::string* output) {
  const double deadline = nowNs() + timeoutMs * 1e6;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // The child is gone but the pipe may still hold its last output. The loop stops at end of
      // file or after 100 ms of silence, so another process holding the write end open quietly
      // cannot stall it.
      while (out_ >= 0 && readSome(100)) {
      }
      if (output) *output += buffered_;
      buffered_.clear();
      return status;
    }
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("waitpid for " + what_ + ": " + errnoText());
    checkInterrupted();
    if (nowNs() > deadline) {
      terminate();
      throw std::runtime_error(what_ + " did not end within " + std::to_string(timeoutMs) + " ms");
    }
    // Drain the pipe while waiting, so that a child with much to say does not block on it.
    if (out_ >= 0) {
      readSome(20);
    } else {
      ::usleep(20000);
    }
  }
}

void Child::terminate() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about 2 seconds (200 times 10 ms) for a normal exit before SIGKILL, which cannot be
  // caught.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int runProgram(const std::vector<std::string>& argv, int timeoutMs, double* elapsedNs) {
  std::vector<std::string> args(argv);
  std::vector<char*> cargv = argvOf(args);
  // A watchdog kills the program if it outlives the bound, so that the wait itself can block
  // exactly as the library's does.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  pid_t pid = -1;
  bool killed = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Waiting releases the mutex, and it is held again when pid is examined. A pid of -1 means
    // there is nothing to kill.
    if (!done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished; }) &&
        pid > 0) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  });
  auto stopWatchdog = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_all();
    watchdog.join();
  };

  // Started and waited for as the library starts tar: by PATH, no file actions, blocking wait.
  const double t0 = nowNs();
  int err;
  {
    // Held across the spawn, so the watchdog cannot read pid while it is being written.
    std::lock_guard<std::mutex> lock(mutex);
    err = ::posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  }
  int status = 0;
  pid_t waited = -1;
  if (err == 0) {
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  // Taken before the locking and the join below, which would otherwise count as run time of the
  // program.
  const double t1 = nowNs();
  {
    std::lock_guard<std::mutex> lock(mutex);
    pid = -1;
  }
  // Has to come before the throws: destroying a thread that is still joinable ends the whole
  // process. After the join, killed can be read without the lock.
  stopWatchdog();
  if (err != 0)
    throw std::runtime_error("cannot start " + commandText(argv) + ": " + std::strerror(err));
  if (waited < 0) throw std::runtime_error("waitpid for " + commandText(argv) + ": " + errnoText());
  if (killed)
    throw std::runtime_error(commandText(argv) + " did not end within " +
                             std::to_string(timeoutMs) + " ms");
  if (elapsedNs) *elapsedNs = t1 - t0;
  return status;
}

void yamlTree(const std::string& top, size_t rawBytes, uint64_t seed) {
  const size_t fileBytes = 64 * 1024;
  makeDir(top + "/channels");
  Random rng{seed};
  size_t written = 0;
  // Files are written whole, each at least 64 KiB and less than 256 bytes over, so the total
  // overshoots: 200000 bytes asked for give four files, since three reach at most 197376.
  for (unsigned f = 0; written < rawBytes; ++f) {
    const std::string name = top + "/channels/bank" + std::to_string(f) + ".yaml";
    std::string text = "bank" + std::to_string(f) + ":\n";
    for (unsigned ch = 0; text.size() < fileBytes; ++ch) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "  channel_%04u:\n    gain: %.6f\n    offset: %d\n    threshold: 0x%08X\n"
                    "    enabled: %s\n",
                    ch, static_cast<double>(rng.next() % 1000000) / 1e5,
                    static_cast<int>(rng.next() % 4096) - 2048,
                    static_cast<unsigned>(rng.next() >> 40), rng.next() % 2 ? "true" : "false");
      text += line;
    }
    std::ofstream(name, std::ios::binary) << text;
    written += text.size();
  }
  std::ofstream(top + "/board.yaml") << "board:\n  name: bench\n  banks: many\n";
}

std::vector<uint8_t> yamlArchive(const ScratchDir& scratch, size_t rawBytes) {
  // An erased word cannot be patched out without damaging the gzip stream, so another seed is
  // tried. If compressed bytes are taken as random, 1 MiB holds 262144 words and has one with a
  // chance of about 1 in 16384.
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const std::string src = scratch / ("yaml-src-" + std::to_string(seed));
    yamlTree(src + "/board-config", rawBytes, seed);
    const std::string out = scratch / ("yaml-" + std::to_string(seed) + ".tar.gz");
    const int status =
        runProgram({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                    "--mtime=2026-01-01", "-czf", out, "-C", src, "board-config"},
                   120000);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("tar could not build the benchmark archive " + out);
    removeTree(src);
    std::vector<uint8_t> bytes = readFile(out);
    if (!holdsErasedWord(bytes)) return bytes;
  }
  throw std::runtime_error("every benchmark archive built held an erased word");
}

}  // namespace ombrel_bench
