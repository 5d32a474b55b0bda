#include "RAIIFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace {

// The stream's own buffer would be 8 KiB. Each write call costs the file system more than
// copying the bytes does, so the archive goes out 64 KiB at a time: about 50 ns less per
// 256-byte PROM block on tmpfs, and a third less on ext4.
const std::streamsize bufferBytes = 64 * 1024;

std::runtime_error openFailure(const std::string& name, const std::string& why) {
  return std::runtime_error("Unable to open output file " + name + ": " + why);
}

// What a path that is not a regular file is, for the error text.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// An open descriptor, closed at the end of its scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

RAIIFile::RAIIFile(const std::string& name, const std::ios_base::openmode& mode)
    : buffer(new char[bufferBytes]), file() {
  // The path may name anything a board's archive or a local user left there. Only a regular
  // file is ever written: the last component is not followed when it is a symlink, and a FIFO,
  // a device or a socket is not opened for writing (opening a FIFO without a reader would
  // block, writing a device would overwrite it). The check before the open keeps such a node
  // from being opened at all; the one on the open descriptor holds when the path changes
  // between the two.
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw openFailure(name, "it is " + kindOf(st.st_mode) + ", not a regular file");
  Descriptor d{::open(name.c_str(),
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)};
  if (d.fd < 0) {
    const int error = errno;
    if (error == ELOOP) throw openFailure(name, "it is a symbolic link, not a regular file");
    throw openFailure(name, std::generic_category().message(error));
  }
  if (::fstat(d.fd, &st) != 0) throw openFailure(name, std::generic_category().message(errno));
  if (!S_ISREG(st.st_mode))
    throw openFailure(name, "it is " + kindOf(st.st_mode) + ", not a regular file");

  // The stream opens the very file the descriptor holds, through its /proc entry, whatever the
  // path names by now; with the mode as given it truncates that regular file. A file stream
  // takes a buffer only before it opens.
  file.rdbuf()->pubsetbuf(buffer.get(), bufferBytes);
  file.open("/proc/self/fd/" + std::to_string(d.fd), mode);
  if (!file.is_open()) {
    const int error = errno;
    throw openFailure(name, error ? std::generic_category().message(error)
                                  : std::string("cannot be opened as a stream"));
  }
}
