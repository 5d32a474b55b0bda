#include "signals.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ombrel_fetch {
namespace {

int stopFd = -1;
sigset_t taken;  // the signals the thread takes

void ignoreSignal(int) {}

std::string interruptedLine(Run& run, int sig, const PutBack& back) {
  return "interrupted by " + std::string(signalName(sig)) +
         (back.done ? "; " + run.options.dir + " is as it was" : "");
}

// The thread that takes SIGINT, SIGTERM and SIGHUP.
void takeSignals(Run& run) {
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&taken, &info);
    if (sig < 0) continue;  // EINTR
    std::unique_lock<std::mutex> lock(run.mutex);
    const Phase phase = run.phase.load();
    // Once the commit has begun, the fetch finishes and reports what it did.
    if (phase == Phase::Committing || phase == Phase::Done) continue;
    if (run.interrupted.exchange(sig) != 0) continue;  // already on the way out
    if (phase == Phase::Unpacking) {
      // The unpacking stops, its descriptors go, and the main thread puts DIR back.
      const uint64_t one = 1;
      if (::write(stopFd, &one, sizeof one) < 0) {
      }
      continue;
    }
    // The copy may go on writing into the journal's file; the process ends before it returns.
    run.progress.clearNow();
    const bool begun = run.transaction && run.transaction->active();
    const PutBack back = putBack(run);
    if (begun) sayPutBack(run, interruptedLine(run, sig, back), back);
    dieBySignal(run, sig);
  }
}

}  // namespace

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

void dieBySignal(Run& run, int sig) {
  run.progress.clearNow();
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void startSignalThread(Run& run) {
  // A reader that went away (ombrel-fetch IP | head -1) must not end a fetch half-way: writes to
  // it fail with EPIPE and their text is lost. A handler rather than SIG_IGN, so that tar and
  // its children start with the default again.
  struct sigaction pipeAction;
  std::memset(&pipeAction, 0, sizeof pipeAction);
  pipeAction.sa_handler = ignoreSignal;
  sigemptyset(&pipeAction.sa_mask);
  ::sigaction(SIGPIPE, &pipeAction, nullptr);

  stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0)
    throw StepError(std::string("cannot make the descriptor that stops an unpacking: ") +
                    std::strerror(errno));
  sigemptyset(&taken);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Blocked, a signal someone made the tool ignore would stay pending and be taken.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, sig);
  }
  // Every thread keeps them blocked, the framework's and the core's included; the guard and tar
  // inherit the mask and are stopped through the guard.
  ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  std::thread([&run] { takeSignals(run); }).detach();
}

int unpackingStopFd() { return stopFd; }

void enterPhase(Run& run, Phase phase) {
  std::unique_lock<std::mutex> lock(run.mutex);
  if (run.interrupted.load() != 0) {
    lock.unlock();
    // The signal's thread puts the directory back and ends the process; this bound is never
    // reached unless that thread is stuck.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(128 + run.interrupted.load());
  }
  run.phase = phase;
}

void endByInterruption(Run& run) {
  std::lock_guard<std::mutex> lock(run.mutex);
  const int sig = run.interrupted.load();
  const PutBack back = putBack(run);
  sayPutBack(run, interruptedLine(run, sig, back), back);
  dieBySignal(run, sig);
}

}  // namespace ombrel_fetch
