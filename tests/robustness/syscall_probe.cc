// Makes one system call that the limits on tar's process judge, and says how it went: exit
// status 0 when it succeeded, 1 when it failed with EPERM, 2 for any other failure. Run in tar's
// place by the tests of those limits.
//   ombrel-syscall-probe regular|fifo|socket|chardev|fifo-by-mknod|regular-by-mknod|whiteout|x32
//   DIR
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(
        stderr,
        "usage: %s regular|fifo|socket|chardev|fifo-by-mknod|regular-by-mknod|whiteout|x32 DIR\n",
        argv[0]);
    return 3;
  }
  const std::string what = argv[1], dir = argv[2];
  const std::string path = dir + "/made";
  long r = -1;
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
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
    r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), 1u << 2);
#if defined(__x86_64__)
  } else if (what == "x32") {
    // mknodat through the x32 numbering, which the filter does not judge call by call.
    r = ::syscall(0x40000000L | SYS_mknodat, AT_FDCWD, path.c_str(), S_IFIFO | 0644, 0);
#endif
  } else {
    std::fprintf(stderr, "%s: unknown call %s\n", argv[0], argv[1]);
    return 3;
  }
  if (r == 0) return 0;
  std::fprintf(stderr, "%s %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return errno == EPERM ? 1 : 2;
}
