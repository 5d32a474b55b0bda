/*
 * Shows how far a copy has come from a thread of its own, so that the copy only stores two atomics
 * and does not wait for output. Between start() and stop(), run() wakes once a period, samples the
 * size, derives a rate and hands the text to the sink, the log or the terminal. drawnWidth_ tells
 * clearNow() how much of a terminal line there is to blank.
 */
#include "tools/ombrel-fetch/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>

#include "core/descriptor.h"

namespace ombrel_fetch {
namespace {

const auto REDRAW_PERIOD = std::chrono::milliseconds(100);
const auto LOG_PERIOD = std::chrono::seconds(1);
// The rate is taken over this much of the recent past.
const auto RATE_WINDOW = std::chrono::seconds(2);

}  // namespace

// 1536 gives "1.5 KiB" and 12288 gives "12 KiB"; beyond the last unit the number just grows.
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

void ProgressLine::start(int outFd, bool terminal, uint32_t startAddress) {
  outFd_ = outFd;
  // A sink takes whole lines, so it gets the slower log period even on a terminal.
  terminal_ = terminal && !sink_;
  bytes_ = 0;
  address_ = startAddress;
  stopping_ = false;
  // Call stop() before starting again: assigning to a std::thread that is still joinable
  // terminates the program.
  thread_ = std::thread([this] { run(); });
}

void ProgressLine::update(uint64_t bytes, uint32_t nextAddress) {
  bytes_ = bytes;
  address_ = nextAddress;
}

void ProgressLine::run() {
  using Clock = std::chrono::steady_clock;
  // The reading starts with nothing read: the first rate shown is already a true one.
  std::deque<std::pair<Clock::time_point, double>> samples = {{Clock::now(), 0.0}};
  std::unique_lock<std::mutex> lock(mutex_);
  const auto period = terminal_ ? REDRAW_PERIOD : LOG_PERIOD;
  // A timeout returns false and draws once; stopping_ ends the loop at once, without a last line.
  while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
    const Clock::time_point now = Clock::now();
    const double size = static_cast<double>(bytes_.load());
    samples.emplace_back(now, size);
    while (samples.size() > 2 && now - samples[1].first >= RATE_WINDOW) samples.pop_front();
    // The front is now the newest sample at least RATE_WINDOW old, or the first one. With samples
    // at 0, 1, 2 and 3 s, the rate at 3 s is taken from 1 s on.
    const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
    const double rate = seconds > 0 ? (size - samples.front().second) / seconds : 0;

    // Where a write fails there is nowhere to write to: the text is lost, the fetch goes on.
    std::string text = progressText(size, rate, address_.load());
    if (sink_) {
      sink_(text);
      continue;
    }
    if (!terminal_) {
      text += "\n";
      ombrel::core::writeAll(outFd_, text.data(), text.size());
      continue;
    }
    const size_t width = text.size();
    const size_t before = drawnWidth_.load();
    // Blanks cover the tail of a longer earlier line: 30 columns followed by 27 need 3.
    if (before > width) text.append(before - width, ' ');
    text = "\r" + text + "\r";
    ombrel::core::writeAll(outFd_, text.data(), text.size());
    drawnWidth_.store(std::max(before, width));
  }
}

void ProgressLine::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so that run() cannot test the flag and then miss the notification.
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Only after the join, or run() could draw again. With nothing started or drawn, stop() does
  // nothing.
  clearNow();
}

void ProgressLine::clearNow() {
  // The exchange lets just one of two concurrent callers blank a drawn line.
  const size_t width = drawnWidth_.exchange(0);
  if (width == 0) return;
  char blank[80];
  const size_t n = std::min(width, sizeof blank - 2);
  blank[0] = '\r';
  for (size_t i = 1; i <= n; ++i) blank[i] = ' ';
  blank[n + 1] = '\r';
  ombrel::core::writeAll(outFd_, blank, n + 2);
}

}  // namespace ombrel_fetch
