#include "guard/output_forwarder.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace ombrel {
namespace guard {
namespace {

// How long a write to a full descriptor opened non-blocking by the host may wait for room.
const int STALLED_WRITE_MS = 5000;

}  // namespace

void OutputForwarder::take(const char* bytes, size_t count) {
  passOn(bytes, count);
  while (count > 0) {
    const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', count));
    const size_t length = newline ? static_cast<size_t>(newline - bytes) : count;
    if (firstMemberError_.empty() && !lineTooLong_) {
      const size_t room = JUDGED_LINE_BYTES - line_.size();
      if (length > room) {
        lineTooLong_ = true;
        line_.clear();
      } else {
        line_.append(bytes, length);
      }
    }
    if (!newline) break;
    judgeLine();
    bytes = newline + 1;
    count -= length + 1;
  }
}

void OutputForwarder::finish() {
  if (!line_.empty() || lineTooLong_) judgeLine();
}

void OutputForwarder::passOn(const char* bytes, size_t count) {
  while (forwarding_ && count > 0) {
    const ssize_t n = ::write(toFd_, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    pollfd room{toFd_, POLLOUT, 0};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        ::poll(&room, 1, STALLED_WRITE_MS) == 1 && (room.revents & POLLOUT))
      continue;
    if (n < 0 && errno == EINTR) continue;
    forwarding_ = false;
  }
}

void OutputForwarder::judgeLine() {
  // tar writes the member's name first; the last ": Cannot " ends it, should the name hold one.
  if (firstMemberError_.empty() && !lineTooLong_ && line_.compare(0, 5, "tar: ") == 0) {
    const size_t cannot = line_.rfind(": Cannot ");
    if (cannot != std::string::npos && cannot > 5) firstMemberError_ = line_.substr(5);
  }
  line_.clear();
  lineTooLong_ = false;
}

}  // namespace guard
}  // namespace ombrel
