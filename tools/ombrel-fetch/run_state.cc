/*
 * Carries out what a fetching thread and a stopping thread share: spare descriptors, the routing
 * of lines, the stop switch and the putting back of DIR. A stop marks the registered runs and
 * makes one descriptor readable; it moves no files itself. The switch's mutex is taken before a
 * run's, so a thread holding a run's mutex must not call stop, add or remove.
 */
#include "tools/ombrel-fetch/run_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cstdio>
#include <exception>

#include "archive/shown_text.h"

namespace ombrel_fetch {
namespace {

// Putting DIR back removes trees one directory at a time: a directory and its listing, a
// journal's subdirectory and its parent.
const int RESERVED_DESCRIPTORS = 3;

}  // namespace

bool DescriptorReserve::take() {
  while (fds_.size() < static_cast<size_t>(RESERVED_DESCRIPTORS)) {
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // Closing the descriptors already taken may overwrite errno, which the caller reads.
      const int error = errno;
      release();
      errno = error;
      return false;
    }
    fds_.emplace_back(fd);
  }
  return true;
}

void DescriptorReserve::release() { fds_.clear(); }

void Run::print(const std::string& line) {
  if (options.quiet || options.json || inRack || sink) return;
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Run::say(const std::string& line) {
  if (sink) {
    if (sink->say) sink->say(boardLabel, line);
    return;
  }
  // The text below goes straight to the descriptor, past stdio's buffers, so both streams are
  // flushed first to keep the order.
  progress.clearNow();
  std::fflush(stdout);
  std::fflush(stderr);
  // Names in the line were shown escaped where it was made; no raw control character gets
  // through from any other piece.
  const std::string text =
      ombrel::text::withoutControls(
          "ombrel-fetch: " + (boardLabel.empty() ? "" : boardLabel + ": ") + line) +
      "\n";
  ombrel::core::writeAll(STDERR_FILENO, text.data(), text.size());  // or nowhere to write to
}

void Run::note(const std::string& line) {
  if (options.quiet) return;
  if (sink) {
    if (sink->note) sink->note(boardLabel, line);
    return;
  }
  say(line);
}

StopSwitch::StopSwitch() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0)
    throw StepError(std::string("cannot make the descriptor that stops a fetch: ") +
                    std::strerror(errno));
}

StopSwitch::~StopSwitch() { ::close(fd_); }

void StopSwitch::stop(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first signal wins: a later stop changes neither the number nor the runs.
  if (sig_.load() != 0) return;
  sig_ = sig;
  for (Run* run : runs_) {
    std::lock_guard<std::mutex> runLock(run->mutex);
    const Phase phase = run->phase.load();
    // enterPhase changes the phase under this same mutex, so a run either finds the mark before it
    // enters Committing or is already there and finishes.
    if (phase != Phase::Committing && phase != Phase::Done) run->interrupted = sig;
  }
  const uint64_t one = 1;
  if (::write(fd_, &one, sizeof one) < 0) {
  }
}

bool StopSwitch::add(Run& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock stop() holds, so a run is either refused here or in the list stop()
  // walks.
  if (sig_.load() != 0) return false;
  runs_.push_back(&run);
  return true;
}

void StopSwitch::remove(Run& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  runs_.erase(std::remove(runs_.begin(), runs_.end(), &run), runs_.end());
}

PutBack putBack(Run& run) {
  PutBack back;
  if (!run.transaction) return back;
  if (run.transaction->active()) {
    run.reserve.release();
    // While Preparing, the board has not been read yet, so there is nothing to keep.
    const bool keep = run.options.keepPartial && run.phase.load() != Phase::Preparing;
    try {
      back.kept = run.transaction->rollback(keep);
    } catch (const std::exception& e) {
      back.done = false;
      back.failure = e.what();
    }
  }
  // After a failed rollback the journal still lies in the directory, so it stays.
  if (back.done) run.transaction->discardMadeDirectory();
  return back;
}

std::string putBackText(Run& run, const std::string& line, const PutBack& back) {
  std::string text = line;
  if (back.kept) text += "; what was read is kept in " + run.transaction->partialPath();
  // With an empty line and nothing kept, the failure stands alone, without a leading "; ".
  if (!back.done) text += (text.empty() ? "" : "; ") + back.failure;
  return text;
}

void sayPutBack(Run& run, const std::string& line, const PutBack& back) {
  PutBack kept = back;
  kept.done = true;  // its failure is a line of its own
  const std::string text = putBackText(run, line, kept);
  if (!text.empty()) run.say(text);
  if (!back.done) run.say(back.failure);
}

}  // namespace ombrel_fetch
