// What ombrel-fetch shows: the library's lines on standard output, passed on line by line with
// the scan's summary held back until the archive has been checked; the library's and tar's
// lines on standard error, passed on the same way so that the library's error lines can name
// the board; and progress on standard error while the PROM is read.
#ifndef OMBREL_FETCH_CONSOLE_H
#define OMBREL_FETCH_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ombrel_fetch {

// Blocks (or unblocks) SIGINT, SIGTERM and SIGHUP, the signals the tool handles, in the calling
// thread.
void setFetchSignalsBlocked(bool blocked);

// A descriptor (standard output or error) goes through a pipe to a thread that writes each
// complete line to the real descriptor as soon as it arrives, rewritten when a rewrite is set.
// Child processes (tar) inherit the pipe.
class OutputRelay {
 public:
  OutputRelay() = default;
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // Puts the pipe in place of descriptor `fd`; false (and nothing changed) when it cannot.
  bool start(int fd = 1);
  // Each line (with its line end) is passed on as `rewrite` returns it. Set before start().
  void setRewrite(std::function<std::string(const std::string&)> rewrite) {
    rewrite_ = std::move(rewrite);
  }
  // The real descriptor, for what must not wait in the pipe (progress); `fd` before start().
  int realFd() const { return realFd_ >= 0 ? realFd_ : fd_; }
  // Everything passed on from now on is also kept, until takeRecorded().
  void record();
  std::string takeRecorded();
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

  int fd_ = 1;
  int realFd_ = -1;
  std::atomic<bool> finished_{false};
  int readFd_ = -1;
  std::function<std::string(const std::string&)> rewrite_;
  bool recording_ = false;
  std::string recorded_;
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

// "12 KiB  4.1 KiB/s  PROM 0x00013000": the bytes read so far, the rate over the last seconds
// and the PROM address reached.
std::string progressText(double bytes, double rate, uint32_t address);

// Progress from a thread while the file open on `fd` grows, the archive read from PROM address
// `startAddress` on. On a terminal one line is redrawn at most ten times a second, the cursor
// left at its start so that the next line printed there covers it; elsewhere (a log, a pipe) a
// plain line is written at most once a second.
class ProgressLine {
 public:
  ProgressLine() = default;
  ~ProgressLine() { stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows progress on `outFd`, redrawing when `terminal`.
  void start(int fd, int outFd, bool terminal, uint32_t startAddress);
  // Stops the thread and clears the line (when one was drawn).
  void stop();
  // Clears the line from any thread, without taking locks: for the signal path.
  void clearNow();

 private:
  void run();

  int fd_ = -1;
  int outFd_ = 2;
  bool terminal_ = true;
  uint32_t startAddress_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<size_t> drawnWidth_{0};
};

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_CONSOLE_H
