/*
 * Passes a descriptor's text through a pipe and draws the progress of a growing file, each from
 * its own thread. OutputRelay's thread splits the pipe's bytes into lines and then writes, records
 * or holds them. Callers on other threads share that state under one mutex and use sync() to wait
 * until the thread has caught up with what they wrote. ProgressLine's thread polls the file's size
 * and derives rate and address from it. Only the width of the drawn line is atomic, so that it can
 * be cleared without the mutex.
 */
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
// Bounds the wait in sync(), so that a relay thread that has ended or is stuck in a write cannot
// hang the caller for good.
const auto SYNC_BOUND = std::chrono::seconds(10);
const auto REDRAW_PERIOD = std::chrono::milliseconds(100);
const auto LOG_PERIOD = std::chrono::seconds(1);
// The rate is taken over this much of the recent past.
const auto RATE_WINDOW = std::chrono::seconds(2);

// A write may take only part of the data, so the loop advances by what was taken until nothing is
// left.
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

bool OutputRelay::start(int fd) {
  fd_ = fd;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The copy is numbered 3 or higher, so it cannot land on a standard descriptor that happens to
  // be closed. dup2 then leaves `fd` without close-on-exec, which is how child processes inherit
  // the pipe.
  realFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (realFd_ < 0 || ::dup2(fds[1], fd) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (realFd_ >= 0) ::close(realFd_);
    // With -1 here, sync() sends no mark, finish() does nothing and realFd() falls back to `fd`.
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
    // Held while the lines of this buffer are written too, so record(), holdFrom() and release()
    // take effect between buffers and not in the middle of one.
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

void OutputRelay::record() {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = true;
  recorded_.clear();
}

std::string OutputRelay::takeRecorded() {
  sync();
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = false;
  return std::exchange(recorded_, std::string());
}

// Called with mutex_ held. The hold line is compared with the text before the rewrite, and
// `original` includes its line end, so holdFrom() must be given one as well. An empty holdLine_
// means that no hold is awaited.
void OutputRelay::takeLine(const std::string& original) {
  if (!holding_ && !holdLine_.empty() && original == holdLine_) holding_ = true;
  const std::string line = rewrite_ ? rewrite_(original) : original;
  if (recording_) recorded_ += line;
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
  // Without this, lines still in the pipe would arrive after the hold had ended and be written
  // even when they should be dropped.
  sync();
  std::lock_guard<std::mutex> lock(mutex_);
  if (show) writeAll(realFd_, held_.data(), held_.size());
  held_.clear();
  holding_ = false;
  holdLine_.clear();
}

// Sends a numbered mark down the pipe behind the text and waits until the relay has counted it.
// The pipe keeps the order, so the text before the mark has been handled by then. The first call
// gets mark 1 and returns once syncsSeen_ is 1 or more.
void OutputRelay::sync() {
  std::fflush(fd_ == 1 ? stdout : stderr);
  if (realFd_ < 0 || finished_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t mark = ++syncsSent_;
  // The relay needs the mutex to drain the pipe. Writing to a full pipe with the mutex held would
  // block both threads.
  lock.unlock();
  writeAll(fd_, &SYNC_MARK, 1);
  lock.lock();
  synced_.wait_for(lock, SYNC_BOUND, [&] { return syncsSeen_ >= mark; });
}

void OutputRelay::finish() {
  if (realFd_ < 0 || finished_) return;
  sync();
  ::dup2(realFd_, fd_);
  finished_ = true;  // the descriptor is the real one again: no more marks into it
}

// Divides by 1024 until the value fits its unit: 3355443 becomes 3276.8 KiB, then "3.2 MiB". Plain
// bytes get no decimal, and values beyond the last unit stay in TiB.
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

std::string progressText(double bytes, double rate, uint32_t address) {
  char at[32];
  std::snprintf(at, sizeof at, "PROM 0x%08X", address);
  return humanBytes(bytes) + "  " + humanBytes(rate) + "/s  " + at;
}

void ProgressLine::start(int fd, int outFd, bool terminal, uint32_t startAddress) {
  fd_ = fd;
  outFd_ = outFd;
  terminal_ = terminal;
  startAddress_ = startAddress;
  // Allows a new start after stop(). The previous thread must have been joined first, since
  // assigning to a running std::thread ends the process.
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void ProgressLine::run() {
  setFetchSignalsBlocked(true);  // the relay and progress threads never take them
  using Clock = std::chrono::steady_clock;
  // The reading starts with nothing read: the first rate shown is already a true one.
  std::deque<std::pair<Clock::time_point, double>> samples = {{Clock::now(), 0.0}};
  std::unique_lock<std::mutex> lock(mutex_);
  const auto period = terminal_ ? REDRAW_PERIOD : LOG_PERIOD;
  // A timeout returns false and draws once; stop() makes it return true and ends the loop at once
  // instead of after the period.
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) continue;
    const Clock::time_point now = Clock::now();
    const double size = static_cast<double>(st.st_size);
    // The front sample is the base of the rate and is dropped only when the next one is old enough
    // to replace it. With samples at 0, 1, 2 and 3 seconds the one at 0 goes, and the rate covers
    // the 2 seconds from 1 to 3.
    samples.emplace_back(now, size);
    while (samples.size() > 2 && now - samples[1].first >= RATE_WINDOW) samples.pop_front();
    const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
    const double rate = seconds > 0 ? (size - samples.front().second) / seconds : 0;

    // Rounded down to whole 4-byte words: 10 bytes read from 0x1000 on show 0x1008.
    const uint64_t reached = startAddress_ + static_cast<uint64_t>(st.st_size) / 4 * 4;
    std::string text = progressText(size, rate, static_cast<uint32_t>(reached));
    if (!terminal_) {
      text += "\n";
      writeAll(outFd_, text.data(), text.size());
      continue;
    }
    const size_t width = text.size();
    const size_t before = drawnWidth_.load();
    // A shorter text is padded to cover the last one: 36 characters after 40 get 4 spaces.
    if (before > width) text.append(before - width, ' ');
    text = "\r" + text + "\r";
    writeAll(outFd_, text.data(), text.size());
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
  // Comes after the join, so the thread cannot draw the line again once it is cleared.
  clearNow();
}

void ProgressLine::clearNow() {
  // The exchange lets only one of several callers blank a given line. The blanks fit a fixed
  // buffer: at most 78 spaces between two carriage returns.
  const size_t width = drawnWidth_.exchange(0);
  if (width == 0) return;
  char blank[80];
  const size_t n = std::min(width, sizeof blank - 2);
  blank[0] = '\r';
  for (size_t i = 1; i <= n; ++i) blank[i] = ' ';
  blank[n + 1] = '\r';
  writeAll(outFd_, blank, n + 2);
}

}  // namespace ombrel_fetch
