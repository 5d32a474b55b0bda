#include "tools/ombrel-fetch/signals.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/descriptor.h"

namespace ombrel_fetch {
namespace {

// How long the signal's thread waits for the fetches it stopped to put their directories back
// (and for those committing to finish), and a stopped fetch's thread for the end of the process.
// Neither is reached unless a thread is stuck.
const auto SETTLE_BOUND = std::chrono::seconds(30);

int stopFd = -1;
sigset_t taken;  // the signals the thread takes

// The fetches of the process that a signal must stop.
struct Fetches {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Run*> active;
  size_t toCome = 0;
  std::atomic<int> stopping{0};
};

// Never destroyed: the signal thread uses it until the process ends.
Fetches& fetches() {
  static Fetches* const all = new Fetches;
  return *all;
}

void ignoreSignal(int) {}

// Ends the process by `sig` itself, as a shell expects of a program that a signal stopped.
[[noreturn]] void dieBySignal(int sig) {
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

// Stops `run` for `sig`; returns false when it has begun its commit (or is done) and finishes.
// The caller holds no lock.
bool stop(Run& run, int sig, bool& unpacking) {
  std::lock_guard<std::mutex> lock(run.mutex);
  const Phase phase = run.phase.load();
  if (phase == Phase::Committing || phase == Phase::Done) return false;
  run.interrupted = sig;
  if (phase == Phase::Unpacking) {
    // The unpacking stops, its descriptors go, and the fetch's thread puts DIR back.
    unpacking = true;
    return true;
  }
  const bool begun = run.transaction && run.transaction->active();
  // Before the journal is made the fetch's thread gives up itself (it may be awaiting DIR's
  // lock, or have made a rack's DIR/NAME that it removes again).
  if (phase == Phase::Preparing && !begun) return true;
  // The copy may go on writing into the journal's file; the process ends before it returns.
  run.progress.clearNow();
  const PutBack back = putBack(run);
  if (begun) sayPutBack(run, interruptedLine(run, sig, back), back);
  Fetches& all = fetches();
  std::lock_guard<std::mutex> settled(all.mutex);
  run.settledBySignal = true;
  return true;
}

// The thread that takes SIGINT, SIGTERM and SIGHUP.
void takeSignals() {
  Fetches& all = fetches();
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&taken, &info);
    if (sig < 0) continue;  // EINTR
    std::vector<Run*> runs;
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(all.mutex);
      if (all.stopping.load() != 0) continue;  // already on the way out
      all.stopping = sig;                      // no fetch begins from now on
      runs = all.active;
      stopped = all.toCome > 0;
    }
    bool unpacking = false;
    for (Run* run : runs)
      if (stop(*run, sig, unpacking)) stopped = true;
    if (unpacking) {
      const uint64_t one = 1;
      if (::write(stopFd, &one, sizeof one) < 0) {
      }
    }
    if (!stopped) {
      // Every fetch has begun its commit and none is to come: they finish and report.
      std::lock_guard<std::mutex> lock(all.mutex);
      all.stopping = 0;
      continue;
    }
    {
      std::unique_lock<std::mutex> lock(all.mutex);
      all.changed.wait_for(lock, SETTLE_BOUND, [&runs] {
        return std::all_of(runs.begin(), runs.end(),
                           [](const Run* run) { return run->finished || run->settledBySignal; });
      });
    }
    dieBySignal(sig);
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

std::string interruptedLine(Run& run, int sig, const PutBack& back) {
  return "interrupted by " + std::string(signalName(sig)) +
         (back.done ? "; " + run.options.dir + " is as it was" : "");
}

void startSignalThread() {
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
                    ombrel::core::systemMessage(errno));
  sigemptyset(&taken);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Blocked, a signal someone made the tool ignore would stay pending and be taken.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, sig);
  }
  // Every thread keeps them blocked, the framework's, the core's and a rack's included; the
  // guard and tar inherit the mask and are stopped through the guard.
  ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  fetches();  // made before any signal can need it
  std::thread(takeSignals).detach();
}

int unpackingStopFd() { return stopFd; }

void expectFetches(size_t count) {
  Fetches& all = fetches();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.toCome = count;
}

bool beginFetch(Run& run) {
  // An embedded fetch is stopped by its switch, not by a signal's thread.
  if (run.stopSwitch) return run.stopSwitch->add(run);
  Fetches& all = fetches();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (all.stopping.load() != 0) return false;
  if (all.toCome > 0) --all.toCome;
  all.active.push_back(&run);
  return true;
}

void endFetch(Run& run) {
  if (run.stopSwitch) {
    run.stopSwitch->remove(run);
    run.finished = true;
    return;
  }
  Fetches& all = fetches();
  std::lock_guard<std::mutex> lock(all.mutex);
  run.finished = true;
  all.active.erase(std::remove(all.active.begin(), all.active.end(), &run), all.active.end());
  all.changed.notify_all();
}

int stoppingSignal() { return fetches().stopping.load(); }

void awaitEndBySignal() {
  std::this_thread::sleep_for(SETTLE_BOUND * 2);
  std::_Exit(128 + stoppingSignal());
}

void enterPhase(Run& run, Phase phase) {
  std::unique_lock<std::mutex> lock(run.mutex);
  if (run.interrupted.load() != 0) {
    lock.unlock();
    // A stopped embedded fetch puts DIR back on its own thread.
    if (run.stopSwitch) throw FetchStopped();
    // The signal's thread has put the directory back and ends the process.
    awaitEndBySignal();
  }
  run.phase = phase;
}

}  // namespace ombrel_fetch
