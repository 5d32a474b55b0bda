#include "tar_process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace ombrel {
namespace tarprocess {
namespace {

// ---- Landlock -----------------------------------------------------------------------------
//
// The system's headers may be older than the kernel: the interface is declared here, as the
// kernel defines it.

const uint32_t createRulesetVersion = 1u << 0;
const int rulePathBeneath = 1;

const uint64_t fsExecute = 1ull << 0;
const uint64_t fsWriteFile = 1ull << 1;
const uint64_t fsReadFile = 1ull << 2;
const uint64_t fsReadDir = 1ull << 3;
const uint64_t fsRemoveDir = 1ull << 4;
const uint64_t fsRemoveFile = 1ull << 5;
const uint64_t fsMakeChar = 1ull << 6;
const uint64_t fsMakeDir = 1ull << 7;
const uint64_t fsMakeReg = 1ull << 8;
const uint64_t fsMakeSock = 1ull << 9;
const uint64_t fsMakeFifo = 1ull << 10;
const uint64_t fsMakeBlock = 1ull << 11;
const uint64_t fsMakeSym = 1ull << 12;
const uint64_t fsRefer = 1ull << 13;     // ABI 2
const uint64_t fsTruncate = 1ull << 14;  // ABI 3
const uint64_t fsIoctlDev = 1ull << 15;  // ABI 5

struct RulesetAttr {
  uint64_t handledAccessFs;
};

struct PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
} __attribute__((packed));

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

// Every right that changes the file system, as far as the ABI knows them. Reading and
// executing are left out: they stay allowed everywhere.
uint64_t writeRights(int abi) {
  uint64_t rights = fsWriteFile | fsRemoveDir | fsRemoveFile | fsMakeChar | fsMakeDir | fsMakeReg |
                    fsMakeSock | fsMakeFifo | fsMakeBlock | fsMakeSym;
  if (abi >= 2) rights |= fsRefer;
  if (abi >= 3) rights |= fsTruncate;
  if (abi >= 5) rights |= fsIoctlDev;
  return rights;
}
// Left unhandled, so allowed everywhere.
const uint64_t readRights = fsExecute | fsReadFile | fsReadDir;
static_assert((readRights & (fsWriteFile | fsRemoveDir | fsRemoveFile | fsMakeChar | fsMakeDir |
                             fsMakeReg | fsMakeSock | fsMakeFifo | fsMakeBlock | fsMakeSym |
                             fsRefer | fsTruncate | fsIoctlDev)) == 0,
              "a right both read and write");

// A descriptor, closed at the end of its scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Adds a rule that allows `rights` beneath `path`; false (with errno) when the path cannot be
// opened.
bool allowBeneath(int ruleset, const char* path, uint64_t rights) {
  Fd at(::open(path, O_PATH | O_CLOEXEC));
  if (at.fd < 0) return false;
  PathBeneathAttr rule{rights, at.fd};
  return ::syscall(__NR_landlock_add_rule, ruleset, rulePathBeneath, &rule, 0) == 0;
}

// The ruleset that limits writes to beneath `dir` and /dev/null. A directory that cannot be
// opened gets no rule: tar then fails on it by itself, and writes nowhere.
int writeRuleset(int abi, const std::string& dir, int* error) {
  RulesetAttr attr{writeRights(abi)};
  const int ruleset =
      static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) {
    *error = errno;
    return -1;
  }
  if (!allowBeneath(ruleset, dir.c_str(), attr.handledAccessFs) && errno != ENOENT &&
      errno != ENOTDIR && errno != EACCES) {
    *error = errno;
    ::close(ruleset);
    return -1;
  }
  // Where a program sends what it does not keep. Missing in some chroots: then it is not
  // writable either.
  allowBeneath(ruleset, "/dev/null", fsWriteFile | (abi >= 3 ? fsTruncate : 0));
  return ruleset;
}

// ---- seccomp ------------------------------------------------------------------------------

#if defined(__x86_64__)
const uint32_t nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
const uint32_t nativeArch = AUDIT_ARCH_I386;
#else
#error "the seccomp filter knows no audit architecture for this target"
#endif

const uint32_t renameWhiteout = 1u << 2;

// Offset of the low 32 bits of system call argument `i` in struct seccomp_data.
constexpr uint32_t argLow(unsigned i) {
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * i +
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                               4
#else
                               0
#endif
  );
}

const uint32_t retAllow = SECCOMP_RET_ALLOW;
const uint32_t retDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// A call of another ABI than the native one: tar is not such a program, and the filter does
// not know that ABI's numbers, so the process ends.
const uint32_t retForeign = 0x80000000u;  // SECCOMP_RET_KILL_PROCESS

#ifdef __NR_mknod
const uint32_t nrMknod = __NR_mknod;
#else
const uint32_t nrMknod = 0xFFFFFFFFu;  // the architecture has only mknodat
#endif
#if defined(__x86_64__)
// The x32 ABI shares x86_64's audit architecture and marks its numbers with this bit.
const uint32_t firstForeignNr = 0x40000000;
#else
const uint32_t firstForeignNr = 0xFFFFFFFFu;
#endif

sock_filter stmt(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
  return sock_filter{code, jt, jf, k};
}

// The filter: a mknod of anything but a regular file, and a rename that would leave a
// whiteout device, fail with EPERM; everything else is allowed. BPF jumps go forward only; the
// offsets count the instructions skipped.
const unsigned filterLength = 20;
void makeFilter(sock_filter* f) {
  const uint16_t ld = BPF_LD | BPF_W | BPF_ABS;
  const uint16_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
  const uint16_t ja = BPF_JMP | BPF_JA;
  const uint16_t ret = BPF_RET | BPF_K;
  f[0] = stmt(ld, offsetof(struct seccomp_data, arch));
  f[1] = jump(jeq, nativeArch, 0, 17);  // else 19: foreign
  f[2] = stmt(ld, offsetof(struct seccomp_data, nr));
  f[3] = jump(BPF_JMP | BPF_JGE | BPF_K, firstForeignNr, 15, 0);  // x32: 19
  f[4] = jump(jeq, nrMknod, 3, 0);                                // 8
  f[5] = jump(jeq, __NR_mknodat, 4, 0);                           // 10
  f[6] = jump(jeq, __NR_renameat2, 8, 0);                         // 15
  f[7] = stmt(ja, 9);                                             // 17: allow
  f[8] = stmt(ld, argLow(1));                                     // mknod(path, mode, dev)
  f[9] = stmt(ja, 1);                                             // 11
  f[10] = stmt(ld, argLow(2));                                    // mknodat(dirfd, path, mode, dev)
  f[11] = stmt(BPF_ALU | BPF_AND | BPF_K, S_IFMT);
  f[12] = jump(jeq, 0, 4, 0);        // no type: a regular file, 17
  f[13] = jump(jeq, S_IFREG, 3, 0);  // 17
  f[14] = stmt(ja, 3);               // 18: deny
  f[15] = stmt(ld, argLow(4));       // renameat2(olddirfd, oldpath, newdirfd, newpath, flags)
  f[16] = jump(BPF_JMP | BPF_JSET | BPF_K, renameWhiteout, 1, 0);  // 18 : 17
  f[17] = stmt(ret, retAllow);
  f[18] = stmt(ret, retDeny);
  f[19] = stmt(ret, retForeign);
}

// ---- Starting the process -----------------------------------------------------------------
//
// tar has to be an ordinary child of some process (exec makes SIGCHLD every process's exit
// signal again), and only a child that signals SIGCHLD is reaped by the kernel when the host
// ignores SIGCHLD (or sets SA_NOCLDWAIT), or is taken by a host's waitpid(-1, ...) in its
// SIGCHLD handler. So a process of the library's own stands in between: it is created with no
// exit signal, which keeps it for the library to wait for and sends the host no SIGCHLD it did
// not expect. It resets every caught signal to its default, starts tar, waits for it and leaves
// tar's wait status for the library. Meanwhile the calling thread runs with its own signal
// mask: it forwards tar's standard error, then waits for the process between with waitpid,
// taking the host's signals as they come.
//
// The process between shares the host's memory (CLONE_VM), on a small stack of its own, and
// starts tar's process sharing it too while it waits (CLONE_VM | CLONE_VFORK, as posix_spawn
// does): starting them costs about what starting one program costs, whatever the host's size.
// The host's threads go on running meanwhile, so until tar's exec both processes make raw
// system calls only, which leave errno (the calling thread's, as the processes share its
// thread pointer) alone, and touch no memory but a mapping of the library's own (their stacks,
// the Start record, the argument list), whose results the calling thread reads only once the
// process between has ended. (The environment is the host's, read as posix_spawn reads it.)
//
// ThreadSanitizer cannot follow processes that share its memory, and the raw calls are written
// for x86-64 and AArch64 only. Elsewhere, and in a build with ThreadSanitizer, both processes
// are plain copies (like fork, each costs time in proportion to the host's memory) and report
// through pipes; the rest is the same path.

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

#define OMBREL_BEFORE_EXEC __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

#if defined(__x86_64__) || defined(__aarch64__)
const bool sharedMemory = !threadSanitizer;

// A system call that returns -errno on failure and never writes errno.
__attribute__((always_inline)) inline long sys(long n, long a = 0, long b = 0, long c = 0,
                                               long d = 0, long e = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#endif
}

// clone(flags) onto `stackTop`, the child running fn(arg) and exiting with its result: the
// parent's pid, or -errno.
OMBREL_BEFORE_EXEC long cloneOnStack(unsigned long flags, char* stackTop, int (*fn)(void*),
                                     void* arg) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = 0;
  register long r8 __asm__("r8") = 0;
  register void* r12 __asm__("r12") = reinterpret_cast<void*>(fn);
  register void* r13 __asm__("r13") = arg;
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child, on the new stack.
      "xor %%ebp, %%ebp\n\t"
      "and $-16, %%rsp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exitNr], %%eax\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:\n\t"
      : "=a"(ret)
      : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(stackTop), "d"(0L), "r"(r10), "r"(r8),
        "r"(r12), "r"(r13), [exitNr] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = SYS_clone;
  register long x0 __asm__("x0") = static_cast<long>(flags);
  register long x1 __asm__("x1") = reinterpret_cast<long>(stackTop);
  register long x2 __asm__("x2") = 0;
  register long x3 __asm__("x3") = 0;
  register long x4 __asm__("x4") = 0;
  register void* x19 __asm__("x19") = reinterpret_cast<void*>(fn);
  register void* x20 __asm__("x20") = arg;
  __asm__ volatile(
      "svc 0\n\t"
      "cbnz x0, 1f\n\t"
      "mov x29, xzr\n\t"
      "mov x0, x20\n\t"
      "blr x19\n\t"
      "mov x8, %[exitNr]\n\t"
      "svc 0\n"
      "1:\n\t"
      : "+r"(x0)
      : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x19), "r"(x20), [exitNr] "i"(SYS_exit)
      : "x30", "memory");
  return x0;
#endif
}
#else
const bool sharedMemory = false;

// The same through the C library, for the copies: each has an errno of its own.
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long ret = ::syscall(n, a, b, c, d, e);
  return ret < 0 ? -errno : ret;
}
long cloneOnStack(unsigned long, char*, int (*)(void*), void*) { return -ENOSYS; }
#endif

// The steps before exec that can fail, for the error text.
enum Step : int { NoStep, Redirect, NoNewPrivs, Landlock, Seccomp, Exec, Clone, Pipe };

// What the processes need, prepared before they exist, and what they report.
struct Start {
  const char* program;
  char** argv;
  char** envp;
  sigset_t mask;      // the calling thread's signal mask, for tar
  sock_fprog filter;  // the seccomp filter
  int ruleset = -1;   // Landlock ruleset, or -1
  int stderrFd = -1;  // write end of the pipe that becomes tar's standard error
  int reportFd = -1;  // copies: write end of the pipe to the library
  pid_t host = 0;     // the host's process id
  char* tarStackTop = nullptr;
  // Reported.
  int failedStep = NoStep;
  int startError = 0;  // errno of the failed step
  int status = 0;      // tar's wait status
  int waited = 0;
};

// The kernel's struct sigaction.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

// Tar's process: limits, then exec. Returns the step that failed and sets *error.
OMBREL_BEFORE_EXEC int limitAndExec(Start* start, int* error) {
  long r;
  if (start->stderrFd == STDERR_FILENO) {
    if ((r = sys(SYS_fcntl, STDERR_FILENO, F_SETFD, 0)) < 0) return *error = -r, Redirect;
  } else if ((r = sys(SYS_dup3, start->stderrFd, STDERR_FILENO, 0)) < 0) {
    return *error = -r, Redirect;
  }
  if ((r = sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1)) < 0) return *error = -r, NoNewPrivs;
  // Ends with the process between, which ends with the host.
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (start->ruleset >= 0 && (r = sys(__NR_landlock_restrict_self, start->ruleset, 0)) < 0)
    return *error = -r, Landlock;
  if ((r = sys(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER,
               reinterpret_cast<long>(&start->filter))) < 0)
    return *error = -r, Seccomp;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&start->mask), 0, _NSIG / 8);
  r = sys(SYS_execve, reinterpret_cast<long>(start->program), reinterpret_cast<long>(start->argv),
          reinterpret_cast<long>(start->envp));
  *error = static_cast<int>(-r);
  return Exec;
}

// Sharing the memory of the process between, which waits: tar's process.
OMBREL_BEFORE_EXEC int becomeTar(void* arg) {
  Start* start = static_cast<Start*>(arg);
  int error = 0;
  start->failedStep = limitAndExec(start, &error);
  start->startError = error;
  return 127;
}

// The process between, with every signal blocked.
OMBREL_BEFORE_EXEC int between(void* arg) {
  Start* start = static_cast<Start*>(arg);
  // No handler of the host runs outside the host: every caught signal gets its default action,
  // as exec would give it. tar waits for gzip, so SIGCHLD is never ignored for it.
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), _NSIG / 8) != 0) continue;
    if (sig == SIGCHLD || (old.handler != reinterpret_cast<unsigned long>(SIG_DFL) &&
                           old.handler != reinterpret_cast<unsigned long>(SIG_IGN))) {
      const KernelSigaction dfl{};
      sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, _NSIG / 8);
    }
  }
  // No process of the library's outlives the host.
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (sys(SYS_getppid) != start->host) return 0;

  long tar;
  if (sharedMemory) {
    // CLONE_VFORK: this returns once tar has exec'ed or failed to.
    tar = cloneOnStack(CLONE_VM | CLONE_VFORK | SIGCHLD, start->tarStackTop, becomeTar, start);
    if (tar < 0) {
      start->failedStep = Clone;
      start->startError = static_cast<int>(-tar);
    }
  } else {
    // A pipe that a successful exec closes; a failed one leaves the step and errno in it.
    int execPipe[2];
    long r = sys(SYS_pipe2, reinterpret_cast<long>(execPipe), O_CLOEXEC);
    if (r < 0) {
      start->failedStep = Pipe;
      start->startError = static_cast<int>(-r);
      tar = -1;
    } else {
      tar = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
      if (tar == 0) {
        sys(SYS_close, execPipe[0]);
        int failure[2] = {0, 0};
        failure[0] = limitAndExec(start, &failure[1]);
        sys(SYS_write, execPipe[1], reinterpret_cast<long>(failure), sizeof failure);
        sys(SYS_exit_group, 127);
      }
      sys(SYS_close, execPipe[1]);
      if (tar < 0) {
        start->failedStep = Clone;
        start->startError = static_cast<int>(-tar);
      } else {
        int failure[2] = {0, 0};
        while ((r = sys(SYS_read, execPipe[0], reinterpret_cast<long>(failure), sizeof failure)) ==
               -EINTR) {
        }
        if (r == static_cast<long>(sizeof failure)) {
          start->failedStep = failure[0];
          start->startError = failure[1];
        }
      }
      sys(SYS_close, execPipe[0]);
    }
  }
  // The library sees the end of tar's standard error once tar and gzip have closed it.
  sys(SYS_close, start->stderrFd);
  if (tar > 0) {
    int status = 0;
    long waited;
    while ((waited = sys(SYS_wait4, tar, reinterpret_cast<long>(&status), 0, 0)) == -EINTR) {
    }
    if (waited == tar) {
      start->status = status;
      start->waited = 1;
    }
  }
  if (!sharedMemory) sys(SYS_write, start->reportFd, reinterpret_cast<long>(start), sizeof *start);
  return 0;
}

// The process between as a copy of the host.
__attribute__((noreturn)) OMBREL_BEFORE_EXEC void betweenInCopy(Start* start) {
  between(start);
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

// The first executable file named `name` in the directories of PATH ("" when there is none);
// a name with a slash is taken as it is.
std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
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

const char* stepText(int step) {
  switch (step) {
    case Redirect:
      return "cannot give it its standard error: ";
    case NoNewPrivs:
      return "cannot deny it new privileges: ";
    case Landlock:
      return "cannot limit its writes with Landlock: ";
    case Seccomp:
      return "cannot install its system call filter: ";
    case Clone:
      return "cannot create its process: ";
    case Pipe:
      return "cannot make a pipe: ";
    default:
      return "";
  }
}

// Writes all of `text` to this process's standard error.
void forward(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Keeps the first "tar: <member>: Cannot ..." line of tar's.
void noteLine(const std::string& line, Outcome* outcome) {
  if (!outcome->firstMemberError.empty() || line.compare(0, 5, "tar: ") != 0) return;
  // tar writes the member's name first; the last ": Cannot " ends it, should the name hold one.
  const size_t cannot = line.rfind(": Cannot ");
  if (cannot == std::string::npos || cannot <= 5) return;
  outcome->firstMemberError = line.substr(5);
  outcome->member = line.substr(5, cannot - 5);
}

// Reads `fd` to its end, forwarding each line as it is complete.
void forwardLines(int fd, Outcome* outcome) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      noteLine(pending.substr(from, nl - from), outcome);
      forward(pending.substr(from, nl + 1 - from));
    }
    pending.erase(0, from);
  }
  if (!pending.empty()) {
    noteLine(pending, outcome);
    forward(pending);
  }
}

}  // namespace

int landlockAbi() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Outcome run(const std::vector<std::string>& args, const std::string& writableDir,
            const std::string& archivePath) {
  const auto startFailure = [&](const char* step, int error) {
    return std::runtime_error("Unable to start tar to unpack " + archivePath + ": " + step +
                              std::generic_category().message(error));
  };
  const std::string program = findOnPath(args.at(0));
  if (program.empty()) throw startFailure("", ENOENT);

  // Everything the processes before exec read or write lies in one mapping of the library's
  // own, not on this thread's stack or heap: the record, the filter, the argument list and
  // their two stacks. What a host does meanwhile cannot pull it away under them.
  const size_t stackBytes = 64 * 1024;
  size_t textBytes = program.size() + 1;
  for (const std::string& arg : args) textBytes += arg.size() + 1;
  const size_t pointerBytes = (args.size() + 1) * sizeof(char*);
  const size_t headBytes = sizeof(Start) + sizeof(sock_filter) * filterLength;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t frontBytes = (headBytes + pointerBytes + textBytes + page - 1) / page * page;
  const size_t mappedBytes = frontBytes + 2 * stackBytes;
  void* mapped = ::mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) throw startFailure(stepText(Clone), errno);
  char* const base = static_cast<char*>(mapped);
  Start& start = *new (base) Start;
  sock_filter* filter = reinterpret_cast<sock_filter*>(base + sizeof(Start));
  char** argv = reinterpret_cast<char**>(base + headBytes);
  char* text = base + headBytes + pointerBytes;
  const auto place = [&](const std::string& s) {
    char* at = text;
    std::memcpy(text, s.c_str(), s.size() + 1);
    text += s.size() + 1;
    return at;
  };
  start.program = place(program);
  for (size_t i = 0; i < args.size(); ++i) argv[i] = place(args[i]);
  argv[args.size()] = nullptr;
  start.argv = argv;
  start.envp = environ;
  start.host = ::getpid();
  makeFilter(filter);
  start.filter.len = filterLength;
  start.filter.filter = filter;
  start.tarStackTop = base + mappedBytes;
  char* const betweenStackTop = base + frontBytes + stackBytes;
  // Unmapped on every way out once nothing runs in it any more.
  struct Mapping {
    void* at;
    size_t bytes;
    ~Mapping() {
      if (at) ::munmap(at, bytes);
    }
  } mapping{mapped, mappedBytes};

  Outcome outcome;
  Fd ruleset;
  const int abi = landlockAbi();
  if (abi > 0) {
    int error = 0;
    ruleset.reset(writeRuleset(abi, writableDir, &error));
    if (ruleset.fd < 0) throw startFailure(stepText(Landlock), error);
    start.ruleset = ruleset.fd;
    outcome.landlocked = true;
  }

  int errPipe[2], reportPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw startFailure(stepText(Pipe), errno);
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) throw startFailure(stepText(Pipe), errno);
  Fd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);
  start.stderrFd = errWrite.fd;
  start.reportFd = reportWrite.fd;

  // The process between starts with every signal blocked, so that no handler of the host runs
  // in it.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &start.mask);
  long child;
  if (sharedMemory) {
    // No exit signal: the host hears nothing of it.
    child = cloneOnStack(CLONE_VM, betweenStackTop, between, &start);
  } else {
    // Flags 0: a copy of this process, like fork, but with no exit signal.
    child = sys(SYS_clone, 0, 0, 0, 0, 0);
    if (child == 0) betweenInCopy(&start);
  }
  pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  if (child < 0) throw startFailure(stepText(Clone), static_cast<int>(-child));
  errWrite.reset();
  reportWrite.reset();
  ruleset.reset();

  // From here until the process between is reaped it may run in the mapping, so nothing may
  // leave this function early: no cancellation of this thread, and an error while forwarding
  // (memory, say) is kept until the process is reaped. What was not forwarded is read and
  // dropped, so that tar never blocks on a full pipe.
  int cancelState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  std::exception_ptr forwardingError;
  try {
    forwardLines(errRead.fd, &outcome);
  } catch (...) {
    forwardingError = std::current_exception();
    char drop[4096];
    ssize_t n;
    while ((n = ::read(errRead.fd, drop, sizeof drop)) > 0 || (n < 0 && errno == EINTR)) {
    }
  }

  Start reported = start;
  size_t got = 0;
  if (!sharedMemory) {
    char* into = reinterpret_cast<char*>(&reported);
    while (got < sizeof reported) {
      const ssize_t n = ::read(reportRead.fd, into + got, sizeof reported - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  int ignored = 0;
  // __WALL: a child without exit signal is no plain child to waitpid.
  bool reaped;
  while (!(reaped = ::waitpid(static_cast<pid_t>(child), &ignored, __WALL) == child) &&
         errno == EINTR) {
  }
  if (sharedMemory) {
    // Once it is reaped, nothing runs in the mapping any more, and what it wrote is there. A
    // process between that could not be waited for may still write to it: it stays mapped.
    reported = start;
    got = sizeof reported;
    if (!reaped) mapping.at = nullptr;
  }
  pthread_setcancelstate(cancelState, nullptr);
  if (forwardingError) std::rethrow_exception(forwardingError);

  if (got != sizeof reported)
    throw std::runtime_error("Unable to wait for tar unpacking " + archivePath +
                             ": the process waiting for it ended without its status");
  if (reported.failedStep != NoStep)
    throw startFailure(stepText(reported.failedStep), reported.startError);
  if (!reported.waited)
    throw std::runtime_error("Unable to wait for tar unpacking " + archivePath +
                             ": the process waiting for it ended without its status");
  outcome.status = reported.status;
  return outcome;
}

}  // namespace tarprocess
}  // namespace ombrel
