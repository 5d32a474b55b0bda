// Progress on standard error while the PROM is read: the bytes copied so far, the rate over the
// last seconds and the PROM address reached, as the copy reports them.
#ifndef OMBREL_FETCH_PROGRESS_H
#define OMBREL_FETCH_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ombrel_fetch {

// "3.2 MiB": binary units, one decimal below ten.
std::string humanBytes(double bytes);

// "12 KiB  4.1 KiB/s  PROM 0x00013000": the bytes read so far, the rate over the last seconds
// and the PROM address reached.
std::string progressText(double bytes, double rate, uint32_t address);

// Progress from a thread of its own. On a terminal one line is redrawn at most ten times a
// second, the cursor left at its start so that the next line printed there covers it; elsewhere
// (a log, a pipe) a plain line is written at most once a second.
class ProgressLine {
 public:
  ProgressLine() = default;
  ~ProgressLine() { stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // From now on start() gives each line to `sink`, at most once a second, instead of writing it
  // (a program that embeds the fetch logs it). Call before start().
  void sendTo(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
  // Shows progress on `outFd`, redrawing when `terminal`, for a copy from `startAddress` on.
  void start(int outFd, bool terminal, uint32_t startAddress);
  // What the copy has done: the bytes written and the PROM address it reads next.
  void update(uint64_t bytes, uint32_t nextAddress);
  // Stops the thread and clears the line (when one was drawn).
  void stop();
  // Clears the line from any thread, without taking locks: for the signal path.
  void clearNow();

 private:
  void run();

  int outFd_ = 2;
  bool terminal_ = true;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint32_t> address_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<size_t> drawnWidth_{0};
  std::function<void(const std::string&)> sink_;
};

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_PROGRESS_H
