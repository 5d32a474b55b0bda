// A program run in tar's place by the tests of the guard. It makes one system call that the
// limits on tar judge and ends with exit status 0 when the call succeeded, or the call's errno
// (1: EPERM, 13: EACCES, 95: ENOTSUP, ...), or it reports one thing about the process it runs
// in on its standard output.
//   ombrel-syscall-probe CALL DIR      CALL makes DIR/made: regular, fifo, socket, chardev,
//                                      fifo-by-mknod, regular-by-mknod, whiteout (DIR/from
//                                      renamed), x32, i386, rename-across (DIR/a/x to DIR/b/x),
//                                      or an extended-attribute call on DIR/made: setxattr,
//                                      lsetxattr, fsetxattr, getxattr, ..., removexattrat
//   ombrel-syscall-probe write|mkdir|symlink PATH     creates PATH (write: opens it with O_TRUNC
//                                                     and writes one byte)
//   ombrel-syscall-probe unlink|truncate|read PATH    removes, empties or reads the file PATH
//   ombrel-syscall-probe inet-socket|unix-socket|socketpair X   makes a socket (X unused)
//   ombrel-syscall-probe signal PID                   asks whether PID may be signalled
//   ombrel-syscall-probe descriptors|umask|environment|clock|long-line BYTES
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const ATTRIBUTE = "user.ombrel";

// The extended-attribute calls of Linux 6.13 and later, by number (the same on every
// architecture), with their argument block.
const long NR_SETXATTRAT = 463;
const long NR_GETXATTRAT = 464;
const long NR_LISTXATTRAT = 465;
const long NR_REMOVEXATTRAT = 466;
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// The call on `path` (a regular file that exists); its result as the kernel gives it.
long xattrCall(const std::string& what, const std::string& path) {
  char buffer[256] = "v";
  XattrArgs args{reinterpret_cast<uintptr_t>(buffer), 1, 0};
  const char* p = path.c_str();
  const int fd = ::open(p, O_RDONLY | O_CLOEXEC);
  if (what == "setxattr") return ::setxattr(p, ATTRIBUTE, buffer, 1, 0);
  if (what == "lsetxattr") return ::lsetxattr(p, ATTRIBUTE, buffer, 1, 0);
  if (what == "fsetxattr") return ::fsetxattr(fd, ATTRIBUTE, buffer, 1, 0);
  if (what == "getxattr") return ::getxattr(p, ATTRIBUTE, buffer, sizeof buffer);
  if (what == "lgetxattr") return ::lgetxattr(p, ATTRIBUTE, buffer, sizeof buffer);
  if (what == "fgetxattr") return ::fgetxattr(fd, ATTRIBUTE, buffer, sizeof buffer);
  if (what == "listxattr") return ::listxattr(p, buffer, sizeof buffer);
  if (what == "llistxattr") return ::llistxattr(p, buffer, sizeof buffer);
  if (what == "flistxattr") return ::flistxattr(fd, buffer, sizeof buffer);
  if (what == "removexattr") return ::removexattr(p, ATTRIBUTE);
  if (what == "lremovexattr") return ::lremovexattr(p, ATTRIBUTE);
  if (what == "fremovexattr") return ::fremovexattr(fd, ATTRIBUTE);
  if (what == "setxattrat")
    return ::syscall(NR_SETXATTRAT, AT_FDCWD, p, 0, ATTRIBUTE, &args, sizeof args);
  if (what == "getxattrat")
    return ::syscall(NR_GETXATTRAT, AT_FDCWD, p, 0, ATTRIBUTE, &args, sizeof args);
  if (what == "listxattrat")
    return ::syscall(NR_LISTXATTRAT, AT_FDCWD, p, 0, buffer, sizeof buffer);
  if (what == "removexattrat") return ::syscall(NR_REMOVEXATTRAT, AT_FDCWD, p, 0, ATTRIBUTE);
  errno = EINVAL;
  return -2;
}

// Reports on the process; false when `what` is none of those reports.
bool describe(const std::string& what, const char* argument) {
  if (what == "descriptors") {
    // Every descriptor above the standard three.
    for (int fd = 3; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) std::printf("open %d\n", fd);
  } else if (what == "umask") {
    std::printf("%04o\n", static_cast<unsigned>(::umask(0)));
  } else if (what == "environment") {
    for (char** entry = environ; *entry; ++entry) std::printf("%s\n", *entry);
  } else if (what == "clock") {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
  } else if (what == "long-line") {
    const size_t bytes = argument ? std::strtoull(argument, nullptr, 10) : 0;
    std::vector<char> line(bytes + 1, 'x');
    line[bytes] = '\n';
    for (size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
      if (n <= 0) return true;
      at += static_cast<size_t>(n);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (describe(what, argc > 2 ? argv[2] : nullptr)) return std::fflush(stdout) == 0 ? 0 : 1;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CALL PATH\n", argv[0]);
    return 125;
  }
  const std::string dir = argv[2];
  const std::string path = dir + "/made";
  long r = -2;
  if (what == "regular") {
    r = ::syscall(SYS_mknodat, AT_FDCWD, path.c_str(), S_IFREG | 0644, 0);
  } else if (what == "fifo") {
    r = ::syscall(SYS_mknodat, AT_FDCWD, path.c_str(), S_IFIFO | 0644, 0);
  } else if (what == "socket") {
    r = ::syscall(SYS_mknodat, AT_FDCWD, path.c_str(), S_IFSOCK | 0644, 0);
  } else if (what == "chardev") {
    r = ::syscall(SYS_mknodat, AT_FDCWD, path.c_str(), S_IFCHR | 0644, makedev(1, 3));
#ifdef SYS_mknod
  } else if (what == "fifo-by-mknod") {
    r = ::syscall(SYS_mknod, path.c_str(), S_IFIFO | 0644, 0);
  } else if (what == "regular-by-mknod") {
    r = ::syscall(SYS_mknod, path.c_str(), 0644, 0);
#endif
  } else if (what == "whiteout") {
    // RENAME_WHITEOUT leaves a character device 0:0 where the file was.
    const std::string from = dir + "/from";
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), 1u << 2);
#if defined(__x86_64__)
  } else if (what == "x32") {
    // mknodat through the x32 numbering.
    r = ::syscall(0x40000000L | SYS_mknodat, AT_FDCWD, path.c_str(), S_IFIFO | 0644, 0);
  } else if (what == "i386") {
    // getpid (20) through the i386 entry.
    long ret = 20;
    __asm__ volatile("int $0x80" : "+a"(ret) : : "memory", "r8", "r9", "r10", "r11");
    r = ret > 0 ? 0 : -1;
    if (ret < 0) errno = static_cast<int>(-ret);
#endif
  } else if (what == "rename-across") {
    const std::string a = dir + "/a", b = dir + "/b";
    ::mkdir(a.c_str(), 0755);
    ::mkdir(b.c_str(), 0755);
    const int fd = ::open((a + "/x").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    r = ::rename((a + "/x").c_str(), (b + "/x").c_str());
  } else if (what == "write") {
    const int fd = ::open(dir.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    r = fd >= 0 && ::write(fd, "x", 1) == 1 ? 0 : -1;
  } else if (what == "unlink") {
    r = ::unlink(dir.c_str());
  } else if (what == "truncate") {
    r = ::truncate(dir.c_str(), 0);
  } else if (what == "read") {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    r = fd >= 0 && ::read(fd, &byte, 1) >= 0 ? 0 : -1;
  } else if (what == "inet-socket") {
    r = ::socket(AF_INET, SOCK_STREAM, 0);
  } else if (what == "unix-socket") {
    r = ::socket(AF_UNIX, SOCK_STREAM, 0);
  } else if (what == "socketpair") {
    int ends[2];
    r = ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
  } else if (what == "signal") {
    // The argument is a process id: is it allowed to get a signal (0, which only asks)?
    r = ::kill(static_cast<pid_t>(std::atol(dir.c_str())), 0);
  } else if (what == "mkdir") {
    r = ::mkdir(dir.c_str(), 0755);
  } else if (what == "symlink") {
    r = ::symlink("target", dir.c_str());
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    r = xattrCall(what, path);
    if (r == -2) {
      std::fprintf(stderr, "%s: unknown call %s\n", argv[0], argv[1]);
      return 125;
    }
  }
  if (r >= 0) return 0;
  std::fprintf(stderr, "%s %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return errno > 0 && errno < 125 ? errno : 124;
}
