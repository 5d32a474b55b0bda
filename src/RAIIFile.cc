#include "RAIIFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace {

// The stream's own buffer would be 8 KiB. Each write call costs the file system more than
// copying the bytes does, so the archive goes out 64 KiB at a time: about 50 ns less per
// 256-byte PROM block on tmpfs, and a third less on ext4.
const size_t bufferBytes = 64 * 1024;

std::runtime_error openFailure(const std::string& name) {
  return std::runtime_error("Unable to open output file " + name);
}

// Writes all of `size` bytes to `fd`; false when the file takes no more.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A stream buffer that writes to an open descriptor, which it owns, through a buffer of its own.
// A failed write makes the stream's write or flush fail; the descriptor is closed when the
// buffer goes, after what is still buffered was written.
class DescriptorBuf : public std::streambuf {
 public:
  explicit DescriptorBuf(int fd) : fd_(fd), buffer_(new char[bufferBytes]) {
    setp(buffer_.get(), buffer_.get() + bufferBytes);
  }
  ~DescriptorBuf() override { closeDescriptor(); }

  // Writes out what is buffered and closes the descriptor; false when either failed (a write
  // error that a network file system reports only at the close, say). Later calls do nothing.
  bool closeDescriptor() {
    if (fd_ < 0) return true;
    const bool written = drain();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return written && closed;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t size = static_cast<size_t>(n);
    if (size <= static_cast<size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), s, size);
      pbump(static_cast<int>(n));
      return n;
    }
    if (!drain()) return 0;
    if (size < bufferBytes) {
      std::memcpy(pptr(), s, size);
      pbump(static_cast<int>(n));
      return n;
    }
    return writeAll(fd_, s, size) ? n : 0;
  }
  int sync() override { return fd_ < 0 || drain() ? 0 : -1; }

 private:
  // Writes the buffered bytes out; false when they could not all be written.
  bool drain() {
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    const bool written = pending == 0 || writeAll(fd_, pbase(), pending);
    setp(buffer_.get(), buffer_.get() + bufferBytes);
    return written;
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
};

// An open descriptor, closed at the end of its scope unless released.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The open(2) flags for a file stream's mode: always write-only, created when absent.
int accessFlags(std::ios_base::openmode mode) {
  int flags = O_WRONLY | O_CREAT;
  if (mode & std::ios_base::app) flags |= O_APPEND;
  return flags;
}

// Whether a file stream with `mode` empties an existing file, as std::ofstream::open does.
bool truncates(std::ios_base::openmode mode) {
  if (mode & std::ios_base::trunc) return true;
  return !(mode & (std::ios_base::app | std::ios_base::in));
}

}  // namespace

RAIIFile::RAIIFile(const std::string& name, const std::ios_base::openmode& mode) : out(), file() {
  // The path may name anything a board's archive or a local user left there. Only a regular
  // file is ever written: the last component is not followed when it is a symlink, and a FIFO,
  // a device or a socket is not opened for writing (opening a FIFO without a reader would
  // block, writing a device would overwrite it). The check before the open keeps such a node
  // from being opened at all; the one on the open descriptor holds when the path changes
  // between the two. The stream then writes through that very descriptor.
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw openFailure(name);
  const int common = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // First as a new file, to know whether this open made it: a file it made and cannot use is
  // removed again, so that a failed open leaves nothing behind.
  bool created = true;
  Descriptor d{::open(name.c_str(), accessFlags(mode) | O_EXCL | common, 0666)};
  if (d.fd < 0 && errno == EEXIST) {
    created = false;
    d.fd = ::open(name.c_str(), (accessFlags(mode) & ~O_CREAT) | common);
  }
  if (d.fd < 0) throw openFailure(name);
  const auto fail = [&]() {
    struct stat now;
    if (created && ::fstat(d.fd, &st) == 0 && ::lstat(name.c_str(), &now) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      ::unlink(name.c_str());
    return openFailure(name);
  };
  if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw fail();
  // Only now that it is known to be a regular file: O_NONBLOCK was for the open alone.
  if (::fcntl(d.fd, F_SETFL, (mode & std::ios_base::app) ? O_APPEND : 0) != 0) throw fail();
  if (!created && truncates(mode) && ::ftruncate(d.fd, 0) != 0) throw fail();
  if ((mode & std::ios_base::ate) && ::lseek(d.fd, 0, SEEK_END) < 0) throw fail();

  out.reset(new DescriptorBuf(d.release()));
  file.std::basic_ios<char>::rdbuf(out.get());
  file.clear();
}

bool RAIIFile::close() {
  file.flush();
  const bool flushed = !file.fail();
  return static_cast<DescriptorBuf*>(out.get())->closeDescriptor() && flushed;
}
