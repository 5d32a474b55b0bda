#include "ombrel.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/endian/conversion.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "RAIIFile.h"
#include "archive_check.h"
#include "velk/velk_api.h"

extern char** environ;

namespace {

// The largest N25Q part holds 1 Gbit. No archive can extend past it, so a scan that gets this
// far has met a PROM without an erased word and would otherwise never end.
const uint32_t promScanLimit = 0x8000000;

const unsigned wordsPerBlock = 64;
const uint32_t bytesPerBlock = 256;
const uint32_t erasedWord = 0xFFFFFFFF;
const uint16_t gzipMagic = 0x1F8B;

std::string joinOutputPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// Describes the board to the framework: the network device, its memory space, and in it the
// register that holds the archive's start address and the PROM controller.
Hub buildHier(const char* ip_addr) {
  NetIODev commDev = INetIODev::create("udp", ip_addr);
  MMIODev mmio = IMMIODev::create("mmio", 0x80000000, LE);
  AxiMicronN25Q prom = IAxiMicronN25Q::create("prom");
  IntField tarballAddr = IIntField::create("VELK_TARBALL_ADDR_C", 32, false, 0, IIntField::RW, 0);
  ProtoStackBuilder bldr = IProtoStackBuilder::create();

  bldr->setTBQVersion(IProtoStackBuilder::TBQ_UDP_V2);
  bldr->setUdpPort(8192);

  commDev->addAtStack(mmio, bldr);
  mmio->addAtAddress(tarballAddr, 0x404, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);
  mmio->addAtAddress(prom, 0x2000000, 1, IMMIODev::STRIDE_AUTO, UNKNOWN);

  return commDev;
}

// Stores `word` at `out`, most significant byte first, whatever the host's byte order.
inline void putWordBytes(uint32_t word, unsigned char* out) {
  boost::endian::store_big_u32(out, word);
}

std::runtime_error writeFailure(const std::string& path) {
  return std::runtime_error("Unable to write output file " + path);
}

// Text for how a child process ended.
std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

// The first executable file named `name` in the directories of PATH; "" when there is none.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The search path execvp uses when PATH is unset.
  const std::string dirs = path ? path : "/bin:/usr/bin";
  size_t at = 0;
  for (;;) {
    const size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return "";
    at = colon + 1;
  }
}

// How tar is started and waited for. tar has to be an ordinary child of some process (exec
// makes SIGCHLD every process's exit signal again), and only a child that signals SIGCHLD is
// reaped by the kernel when the host ignores SIGCHLD (or sets SA_NOCLDWAIT), or is taken by a
// host's waitpid(-1, ...) in its SIGCHLD handler. So a process of the library's own stands in
// between: it is created with no exit signal, which keeps it for the library to wait for and
// sends the host no SIGCHLD it did not expect; it sets SIGCHLD to its default for itself,
// starts tar, waits for it and hands over tar's wait status. Until tar's exec both processes
// make system calls only: they are copies of the host, perhaps of a threaded one.
//
// They run in the host's memory, each with a small stack of its own, while the host thread
// waits (CLONE_VM | CLONE_VFORK, as posix_spawn does): starting them costs about what starting
// one program costs, whatever the host's size. ThreadSanitizer cannot follow processes that
// share its memory, so a build with it starts them as plain copies instead (like fork, each
// copy costs time in proportion to the host's memory) that report through a pipe.

#if defined(__SANITIZE_THREAD__)
const bool threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool threadSanitizer = true;
#else
const bool threadSanitizer = false;
#endif
#else
const bool threadSanitizer = false;
#endif

// What the processes need, prepared before they exist, and what they report.
struct TarStart {
  const char* program;
  char** argv;
  char** envp;
  sigset_t mask;       // the host thread's signal mask, for tar
  char* tarStackTop;   // shared memory: the stack of the process that becomes tar
  int reportFd = -1;   // copies: the write end of the pipe to the library
  int startError = 0;  // errno of a failed clone or exec; 0 when tar ran
  int status = 0;      // tar's wait status
  bool waited = false;
};

// The kernel's struct sigaction with every field zero: SIG_DFL, no flags, an empty mask.
struct DefaultAction {
  unsigned long words[4] = {0, 0, 0, 0};
};

#define OMBREL_BEFORE_EXEC __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// Shared memory: the process that becomes tar.
OMBREL_BEFORE_EXEC int becomeTar(void* arg) {
  TarStart* start = static_cast<TarStart*>(arg);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &start->mask, nullptr, _NSIG / 8);
  ::syscall(SYS_execve, start->program, start->argv, start->envp);
  start->startError = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

// Shared memory: the process between.
OMBREL_BEFORE_EXEC int waitForTarSharing(void* arg) {
  TarStart* start = static_cast<TarStart*>(arg);
  const DefaultAction dfl;
  ::syscall(SYS_rt_sigaction, SIGCHLD, &dfl, nullptr, _NSIG / 8);
  // CLONE_VFORK: this returns once tar has exec'ed or failed to.
  const int tar = ::clone(becomeTar, start->tarStackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, start);
  if (tar < 0) {
    start->startError = errno;
  } else {
    int status = 0;
    long waited;
    while ((waited = ::syscall(SYS_wait4, tar, &status, 0, nullptr)) < 0 && errno == EINTR) {
    }
    if (waited == tar) {
      start->status = status;
      start->waited = true;
    }
  }
  ::syscall(SYS_exit, 0);
  return 0;
}

// Copies: the process between, which reports through the pipe and ends.
__attribute__((noreturn)) OMBREL_BEFORE_EXEC void waitForTarInCopy(TarStart* start) {
  const DefaultAction dfl;
  ::syscall(SYS_rt_sigaction, SIGCHLD, &dfl, nullptr, _NSIG / 8);
  // A pipe that a successful exec closes; a failed one leaves errno in it.
  int execPipe[2];
  if (::syscall(SYS_pipe2, execPipe, O_CLOEXEC) != 0) {
    start->startError = errno;
  } else {
    const long tar =
        ::syscall(SYS_clone, static_cast<long>(SIGCHLD), nullptr, nullptr, nullptr, 0L);
    if (tar == 0) {
      ::syscall(SYS_close, execPipe[0]);
      ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &start->mask, nullptr, _NSIG / 8);
      ::syscall(SYS_execve, start->program, start->argv, start->envp);
      const int error = errno;
      ::syscall(SYS_write, execPipe[1], &error, sizeof error);
      ::syscall(SYS_exit_group, 127);
    }
    if (tar < 0) {
      start->startError = errno;
    } else {
      ::syscall(SYS_close, execPipe[1]);
      int execError = 0;
      long got;
      while ((got = ::syscall(SYS_read, execPipe[0], &execError, sizeof execError)) < 0 &&
             errno == EINTR) {
      }
      int status = 0;
      while (::syscall(SYS_wait4, tar, &status, 0, nullptr) < 0 && errno == EINTR) {
      }
      if (got == static_cast<long>(sizeof execError)) start->startError = execError;
      start->status = status;
      start->waited = true;
    }
  }
  ::syscall(SYS_write, start->reportFd, start, sizeof *start);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Starts the process between as a copy; fills `start` from its report.
void startInCopy(TarStart* start) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    start->startError = errno;
    return;
  }
  start->reportFd = report[1];
  // Flags 0: a copy of this process, like fork, but with no exit signal.
  const long between = ::syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, 0L);
  if (between == 0) waitForTarInCopy(start);
  const int cloneError = errno;
  ::close(report[1]);
  if (between < 0) {
    ::close(report[0]);
    start->startError = cloneError;
    return;
  }
  TarStart reported = *start;
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&reported);
  while (got < sizeof reported) {
    const ssize_t n = ::read(report[0], into + got, sizeof reported - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  int ignored = 0;
  while (::waitpid(static_cast<pid_t>(between), &ignored, __WALL) < 0 && errno == EINTR) {
  }
  if (got == sizeof reported) {
    start->startError = reported.startError;
    start->status = reported.status;
    start->waited = reported.waited;
  }
}

// Starts `args` (args[0] looked up on PATH), waits for its end and returns its wait status.
int runAndWait(std::vector<std::string>& args, const std::string& archivePath) {
  const auto startFailure = [&](int error) {
    return std::runtime_error("Unable to start tar to unpack " + archivePath + ": " +
                              std::generic_category().message(error));
  };
  const std::string program = findOnPath(args[0]);
  if (program.empty()) throw startFailure(ENOENT);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  TarStart start;
  start.program = program.c_str();
  start.argv = argv.data();
  start.envp = environ;

  // No handler of the host may run in the processes before exec.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &start.mask);
  if (threadSanitizer) {
    startInCopy(&start);
    pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  } else {
    // Two small stacks, one for each process.
    const size_t stackBytes = 64 * 1024;
    void* stacks = ::mmap(nullptr, 2 * stackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stacks == MAP_FAILED) {
      const int error = errno;
      pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
      throw startFailure(error);
    }
    char* base = static_cast<char*>(stacks);
    start.tarStackTop = base + 2 * stackBytes;
    // CLONE_VFORK: this returns once the process between has waited for tar and ended, so the
    // calling thread takes no signal while tar runs.
    const int between =
        ::clone(waitForTarSharing, base + stackBytes, CLONE_VM | CLONE_VFORK, &start);
    if (between < 0) start.startError = errno;
    bool reaped = false;
    if (between > 0) {
      int ignored = 0;
      // __WALL: a child without exit signal is no plain child to waitpid.
      while (!(reaped = ::waitpid(between, &ignored, __WALL) == between) && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    // Once it is reaped, nothing runs on the stacks any more.
    if (between < 0 || reaped) ::munmap(stacks, 2 * stackBytes);
  }

  if (start.startError != 0) throw startFailure(start.startError);
  if (!start.waited)
    throw std::runtime_error("Unable to wait for tar unpacking " + archivePath +
                             ": the process waiting for it ended without its status");
  return start.status;
}

}  // namespace

Ombrel IOmbrel::create(const std::string& ipAddr) {
  boost::shared_ptr<IOmbrelImpl> reader = boost::make_shared<IOmbrelImpl>(ipAddr);
  return Ombrel(std::move(reader));
}

IOmbrelImpl::IOmbrelImpl(const std::string& ipAddr)
    : dirName("."),
      fileName("yaml.tar.gz"),
      outputFile(joinOutputPath(dirName, fileName)),
      prom(),
      startAddress(0),
      endAddress(0) {
  try {
    // The framework sees the text only up to a NUL; an address with more after it would
    // silently name another board than the one the caller wrote.
    if (ipAddr.find('\0') != std::string::npos)
      throw InvalidArgError("Invalid IP address \"" + std::string(ipAddr.c_str()) +
                            "\" followed by more text after a NUL character");

    Hub root = buildHier(ipAddr.c_str());
    ScalVal_RO tarballAddr;
    {
      Path path = root->findByName("mmio/VELK_TARBALL_ADDR_C");
      tarballAddr = IScalVal_RO::create(path);
    }
    {
      Path path = root->findByName("mmio/prom");
      prom = IEEProm::create(path);
    }
    tarballAddr->getVal(&startAddress, 1, nullptr);
    endAddress = startAddress;
    std::printf("Tarball start address found: 0x%08X\n", startAddress);
  } catch (const VELKError& e) {
    std::fprintf(stderr, "VELK Error during Ombrel object construction: %s\n", e.getInfo().c_str());
    throw;
  }
}

void IOmbrelImpl::setOutputDir(const std::string& dir) {
  dirName = dir;
  outputFile = joinOutputPath(dirName, fileName);
}

void IOmbrelImpl::setFileName(const std::string& name) {
  fileName = name;
  outputFile = joinOutputPath(dirName, fileName);
}

void IOmbrelImpl::readTarball() {
  RAIIFile output(outputFile, std::ios_base::out | std::ios_base::binary);
  std::puts("Starting reading of the tarball file from the PROM...");

  try {
    std::vector<uint32_t> raw_data(wordsPerBlock, 0);
    // The bytes one block adds to the file: the held-back word and up to 63 words after it.
    unsigned char block_bytes[4 * wordsPerBlock];
    bool first_loop = true;
    uint32_t addr = startAddress;
    uint32_t tail_val = 0;
    unsigned j = 0;

    for (;;) {
      // No stored archive reaches past the bound; a start at or beyond it fails before the
      // PROM is touched.
      if (addr >= promScanLimit)
        throw std::runtime_error("No end of the tarball found within the PROM. Aborting.");
      if (first_loop) prom->setAddr32BitMode(true);
      prom->readProm(addr, raw_data.data());

      if (first_loop) {
        const uint16_t header = static_cast<uint16_t>(raw_data[0] >> 16);
        if (header != gzipMagic) throw std::runtime_error("Invalid GZIP header. Aborting.");
      }

      for (j = 0; j < wordsPerBlock && raw_data[j] != erasedWord; ++j) {
      }
      if (j == 0) break;

      // The held-back word is written only now that it is known not to be the last, followed
      // by the block's words before the new held-back one. They go out in one write: a stream
      // call per word would cost more than all the rest of the scan.
      unsigned char* out = block_bytes;
      if (!first_loop) {
        putWordBytes(tail_val, out);
        out += 4;
      }
      first_loop = false;
      tail_val = raw_data[j - 1];
      for (unsigned k = 0; k + 1 < j; ++k, out += 4) putWordBytes(raw_data[k], out);
      output.f()->write(reinterpret_cast<const char*>(block_bytes), out - block_bytes);

      // A full disk shows here long before the end of a large archive.
      if (output.f()->fail()) throw writeFailure(outputFile);

      if (j < wordsPerBlock) break;
      addr += bytesPerBlock;
    }

    copyWord(tail_val, output.f(), true);
    output.f()->flush();
    if (output.f()->fail()) throw writeFailure(outputFile);

    endAddress = addr + 4 * j;
    std::puts("A valid tarball was found:");
    std::printf("   Start address     : 0x%08X\n", startAddress);
    std::printf("   End address       : 0x%08X\n", endAddress);
    std::printf("   Tarball file size : %u bytes\n", endAddress - startAddress);
    std::printf("The tarball was written to %s\n", outputFile.c_str());
  } catch (const VELKError& e) {
    std::fprintf(stderr, "VELK Error during PROM reading: %s\n", e.getInfo().c_str());
    throw;
  }
}

void IOmbrelImpl::copyWord(const uint32_t& word, std::ofstream* file, bool trim_tail) {
  char bytes[5] = {0, 0, 0, 0, 0};
  putWordBytes(word, reinterpret_cast<unsigned char*>(bytes));
  std::streamsize count = 4;
  if (trim_tail) {
    int i = 3;
    while (i >= 0 && bytes[i] == static_cast<char>(0xFF)) bytes[i--] = 0;
    // No erase fill to turn into zeros: mark the end with one appended zero byte.
    if (i == 3) count = 5;
  }
  file->write(bytes, count);
}

void IOmbrelImpl::untar(bool stripRootDir) const {
  // The archive comes from the board and is outside input. Before tar writes anything, every
  // member is read and judged: no device node, FIFO or socket, no symlink that leads out of the
  // directory, no hard link to anything but the archive's own members. What tar would make of
  // the rest stays inside.
  const unsigned strip = stripRootDir ? 1 : 0;
  try {
    ombrel::archive::judgeForUnpacking(ombrel::archive::inspect(outputFile), strip, dirName);
  } catch (const ombrel::archive::ArchiveError& e) {
    std::string why = e.what();
    // The archive's path begins the reading errors' texts; it is said once here.
    if (why.compare(0, outputFile.size() + 2, outputFile + ": ") == 0)
      why.erase(0, outputFile.size() + 2);
    throw std::runtime_error("Unable to unpack " + outputFile + " into " + dirName + ": " + why);
  }

  std::vector<std::string> args = {"tar", "-zxf", outputFile, "-C", dirName};
  if (stripRootDir) args.push_back("--strip-components=1");
  // Run as root, tar would give files the owners and set-id bits the archive names: they
  // belong to the caller with the umask applied. A colon in a path would make tar take it
  // for a remote host and start a remote shell: it is always a local file.
  args.insert(args.end(), {"--no-same-owner", "--no-same-permissions", "--force-local"});

  // tar writes to the same terminal; what the library printed so far must come first.
  std::fflush(stdout);

  const int status = runAndWait(args, outputFile);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("tar failed to unpack " + outputFile + " into " + dirName + ": " +
                             describeExit(status));

  std::printf("The tarball was ungziped and untared on %s\n", dirName.c_str());
  if (stripRootDir) std::puts("The root directory in the tarball was stripped");
}
