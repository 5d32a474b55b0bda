// The state of one run of ombrel-fetch, shared by the fetch on the main thread and the thread
// that takes the signals: the options, the phase, the directory's transaction and what is shown.
#ifndef OMBREL_FETCH_RUN_STATE_H
#define OMBREL_FETCH_RUN_STATE_H

#include <atomic>
#include <mutex>
#include <string>

#include "console.h"
#include "options.h"
#include "transaction.h"

namespace ombrel_fetch {

enum class Phase { Preparing, Reading, Checking, Unpacking, Committing, Done };

struct Run {
  Options options;
  std::mutex mutex;  // held while the phase changes and while the directory is put back
  std::atomic<Phase> phase{Phase::Preparing};
  std::atomic<int> interrupted{0};
  DirectoryTransaction* transaction = nullptr;
  OutputRelay out;  // standard output, when it is relayed
  OutputRelay err;  // standard error, when it is relayed
  bool relayingOut = false;
  bool relayingErr = false;
  ProgressLine progress;
  // How every line names the board: its dotted address once known, else IP as given.
  std::string boardLabel;

  // "ombrel-fetch: BOARD: line" on standard error, after everything printed before it.
  void say(const std::string& line);
  // The same, unless -q.
  void note(const std::string& line);
  // Every relayed line passed on, the relays' descriptors back in place.
  void finishOutput();
  // The real standard error, past the relay.
  int errorFd() const { return relayingErr ? err.realFd() : 2; }
};

// Puts the directory back; the caller holds the run's mutex. Returns false when that failed
// (the message is printed; the journal stays for the next run).
bool putBack(Run& run);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_RUN_STATE_H
