#include "signals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

namespace ombrel_fetch {
namespace {

Run* theRun = nullptr;
int signalPipe[2] = {-1, -1};

// Every process below this one, found through /proc: tar and what tar started. Without /proc
// none is found: signals then reach tar only from the terminal.
std::vector<pid_t> descendants() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::vector<pid_t> found;
  std::vector<pid_t> queue = {::getpid()};
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    for (pid_t child : children[parent]) {
      found.push_back(child);
      queue.push_back(child);
    }
  }
  return found;
}

// The thread that takes SIGINT, SIGTERM and SIGHUP (their handler only passes them on here).
void takeSignals() {
  setFetchSignalsBlocked(false);
  Run& run = *theRun;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(signalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int sig = byte;
    std::unique_lock<std::mutex> lock(run.mutex);
    const Phase phase = run.phase.load();
    // Once the commit has begun, the fetch finishes and reports what it did.
    if (phase == Phase::Committing || phase == Phase::Done) continue;
    if (run.interrupted.exchange(sig) != 0) continue;  // already on the way out
    if (phase == Phase::Unpacking) {
      // The main thread puts the directory back once tar has ended; tar and its children get
      // the signal until then (again, in case tar had not started yet).
      lock.unlock();
      while (run.phase.load() == Phase::Unpacking) {
        for (pid_t child : descendants()) ::kill(child, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    if (run.transaction && run.transaction->active()) {
      // The library's scan may go on writing into the journal's file; the process ends before
      // it returns.
      run.progress.clearNow();
      if (run.relayingOut) run.out.release(false);
      if (putBack(run))
        run.say("interrupted by " + std::string(signalName(sig)) + "; " + run.options.dir +
                " is as it was");
    }
    dieBySignal(run, sig);
  }
}

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (::write(signalPipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

void ignoreSignal(int) {}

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
  run.finishOutput();
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void startSignalThread(Run& run) {
  theRun = &run;
  // tar's children reach this process when tar ends first, so that none outlives the fetch.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Every thread but the signal thread keeps the signals blocked, the library's calls too; the
  // unpacking unblocks them for tar.
  setFetchSignalsBlocked(true);
  // A reader that went away (ombrel-fetch IP | head -1) must not end a fetch half-way: writes to
  // it fail with EPIPE and their text is lost. A handler rather than SIG_IGN, so that tar and
  // its children start with the default again.
  struct sigaction pipeAction;
  std::memset(&pipeAction, 0, sizeof pipeAction);
  pipeAction.sa_handler = ignoreSignal;
  sigemptyset(&pipeAction.sa_mask);
  ::sigaction(SIGPIPE, &pipeAction, nullptr);

  if (::pipe2(signalPipe, O_CLOEXEC) != 0)
    throw StepError(std::string("cannot make a pipe: ") + std::strerror(errno));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored by whoever started the tool (nohup) stays ignored.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  std::thread(takeSignals).detach();
}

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

void unblockForTar() { setFetchSignalsBlocked(false); }
void blockAfterTar() { setFetchSignalsBlocked(true); }

void reapStrays() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return;  // no children left
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t child : descendants()) ::kill(child, SIGKILL);
      const auto killedBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
        if (reaped < 0) return;
        if (std::chrono::steady_clock::now() >= killedBy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (theRun) theRun->say("warning: processes that tar left behind did not end when killed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ombrel_fetch
