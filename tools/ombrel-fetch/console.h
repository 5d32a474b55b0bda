// What ombrel-fetch shows: the library's lines on standard output, passed on line by line with
// the scan's summary held back until the archive has been checked, and a progress line on
// standard error while the PROM is read.
#ifndef OMBREL_FETCH_CONSOLE_H
#define OMBREL_FETCH_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ombrel_fetch {

// Blocks (or unblocks) SIGINT, SIGTERM and SIGHUP, the signals the tool handles, in the calling
// thread.
void setFetchSignalsBlocked(bool blocked);

// Standard output goes through a pipe to a thread that writes each complete line to the real
// standard output as soon as it arrives. Child processes (tar) inherit the pipe.
class OutputRelay {
 public:
  OutputRelay() = default;
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // Puts the pipe in place of file descriptor 1; false (and nothing changed) when it cannot.
  bool start();
  // From the line `firstLine` on, lines are held instead of written.
  void holdFrom(const std::string& firstLine);
  // Ends the hold: the held lines are written (show) or dropped.
  void release(bool show);
  // Returns once every byte written to standard output so far has been passed on (or held),
  // or after a bound.
  void sync();
  // sync(), then the real standard output back on descriptor 1.
  void finish();

 private:
  void run();
  void takeLine(const std::string& line);

  int realFd_ = -1;
  int readFd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable synced_;
  uint64_t syncsSent_ = 0;
  uint64_t syncsSeen_ = 0;
  std::string partial_;
  std::string holdLine_;
  bool holding_ = false;
  std::string held_;
};

// "3.2 MiB": binary units, one decimal below ten.
std::string humanBytes(double bytes);

// Redraws one line on standard error at most ten times a second from a thread: the size of the
// file open on `fd` and the rate at which it grew over the last seconds. The cursor is left at
// the start of the line, so that the next line printed there covers it.
class ProgressLine {
 public:
  ProgressLine() = default;
  ~ProgressLine() { stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void start(int fd);
  // Stops the thread and clears the line (when one was drawn).
  void stop();
  // Clears the line from any thread, without taking locks: for the signal path.
  void clearNow();

 private:
  void run();

  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<size_t> drawnWidth_{0};
};

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_CONSOLE_H
