#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <utility>

namespace ombrel_fetch {
namespace {

// The relay marks a point in the stream with a byte that the library's text never holds.
const char SYNC_MARK = '\0';
const auto SYNC_BOUND = std::chrono::seconds(10);
const auto REDRAW_PERIOD = std::chrono::milliseconds(100);
// The rate is taken over this much of the recent past.
const auto RATE_WINDOW = std::chrono::seconds(2);

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write to: the text is lost, the fetch goes on
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void setFetchSignalsBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool OutputRelay::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  realFd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (realFd_ < 0 || ::dup2(fds[1], 1) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (realFd_ >= 0) ::close(realFd_);
    realFd_ = -1;
    return false;
  }
  ::close(fds[1]);
  readFd_ = fds[0];
  thread_ = std::thread([this] { run(); });
  // The thread may block for ever on a pipe that a child still holds open; the process's end
  // ends it.
  thread_.detach();
  return true;
}

void OutputRelay::run() {
  setFetchSignalsBlocked(true);  // the relay and progress threads never take them
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == SYNC_MARK) {
        // A line not ended yet is passed on as it stands.
        if (!partial_.empty()) takeLine(std::exchange(partial_, std::string()));
        ++syncsSeen_;
        synced_.notify_all();
        continue;
      }
      partial_.push_back(c);
      if (c == '\n') takeLine(std::exchange(partial_, std::string()));
    }
  }
}

void OutputRelay::takeLine(const std::string& line) {
  if (!holding_ && !holdLine_.empty() && line == holdLine_) holding_ = true;
  if (holding_) {
    held_ += line;
  } else {
    writeAll(realFd_, line.data(), line.size());
  }
}

void OutputRelay::holdFrom(const std::string& firstLine) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdLine_ = firstLine;
}

void OutputRelay::release(bool show) {
  sync();
  std::lock_guard<std::mutex> lock(mutex_);
  if (show) writeAll(realFd_, held_.data(), held_.size());
  held_.clear();
  holding_ = false;
  holdLine_.clear();
}

void OutputRelay::sync() {
  std::fflush(stdout);
  if (realFd_ < 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t mark = ++syncsSent_;
  lock.unlock();
  writeAll(1, &SYNC_MARK, 1);
  lock.lock();
  synced_.wait_for(lock, SYNC_BOUND, [&] { return syncsSeen_ >= mark; });
}

void OutputRelay::finish() {
  if (realFd_ < 0) return;
  sync();
  ::dup2(realFd_, 1);
}

std::string humanBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0 || bytes >= 10) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  }
  return text;
}

void ProgressLine::start(int fd) {
  fd_ = fd;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void ProgressLine::run() {
  setFetchSignalsBlocked(true);  // the relay and progress threads never take them
  using Clock = std::chrono::steady_clock;
  std::deque<std::pair<Clock::time_point, double>> samples;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, REDRAW_PERIOD, [this] { return stopping_; })) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) continue;
    const Clock::time_point now = Clock::now();
    const double size = static_cast<double>(st.st_size);
    samples.emplace_back(now, size);
    while (samples.size() > 2 && now - samples[1].first >= RATE_WINDOW) samples.pop_front();
    const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
    const double rate = seconds > 0 ? (size - samples.front().second) / seconds : 0;

    std::string text = humanBytes(size) + "  " + humanBytes(rate) + "/s";
    const size_t width = text.size();
    const size_t before = drawnWidth_.load();
    if (before > width) text.append(before - width, ' ');
    text = "\r" + text + "\r";
    writeAll(2, text.data(), text.size());
    drawnWidth_.store(std::max(before, width));
  }
}

void ProgressLine::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  clearNow();
}

void ProgressLine::clearNow() {
  const size_t width = drawnWidth_.exchange(0);
  if (width == 0) return;
  char blank[80];
  const size_t n = std::min(width, sizeof blank - 2);
  blank[0] = '\r';
  for (size_t i = 1; i <= n; ++i) blank[i] = ' ';
  blank[n + 1] = '\r';
  writeAll(2, blank, n + 2);
}

}  // namespace ombrel_fetch
