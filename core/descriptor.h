// An open file descriptor owned by one scope: closed when it goes, unless released; writing all
// of a buffer to a descriptor; and the system's text for an errno. Header-only, so that the
// archive check, the guard program and the tools' common library use them without linking the
// core.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_DESCRIPTOR_H
#define OMBREL_CORE_DESCRIPTOR_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace ombrel {
namespace core {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, going on after short writes and EINTR. False with errno set when a
// write fails.
inline bool writeAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The system's text for an errno: "No such file or directory".
inline std::string systemMessage(int error) { return std::generic_category().message(error); }

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_DESCRIPTOR_H
