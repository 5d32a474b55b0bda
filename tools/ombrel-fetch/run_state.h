// The state of one board's fetch, shared by the thread that fetches it (the main thread for one
// board, a worker of a rack) and the thread that takes the signals: the options, the phase, the
// directory's transaction, the descriptors kept for putting DIR back, what is shown and what the
// fetch came to.
#ifndef OMBREL_FETCH_RUN_STATE_H
#define OMBREL_FETCH_RUN_STATE_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "tools/ombrel-fetch/options.h"
#include "tools/ombrel-fetch/outcome.h"
#include "tools/ombrel-fetch/progress.h"
#include "tools/ombrel-fetch/transaction.h"

namespace ombrel_fetch {

// Preparing: DIR opened, the journal made. Reading: the board is read. Checking: the archive is
// read back and judged, the summary printed. Unpacking: tar runs and what it made is judged and
// moved in, all on the fetch's thread, which alone puts DIR back from here on. Committing:
// signals are ignored, the fetch finishes.
enum class Phase { Preparing, Reading, Checking, Unpacking, Committing, Done };

// A few descriptors held from the start, so that putting DIR back never lacks one, however close
// the process came to its limit of open files. Released just before DIR is put back.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve() { release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;
  // Takes them; false (with errno, none kept) when the process cannot open that many.
  bool take();
  void release();

 private:
  std::vector<ombrel::core::Descriptor> fds_;
};

// Where a fetch's lines go in a program that embeds the fetch (a script's binding), instead of
// standard output and standard error: `say` gets the failures and what stopped the fetch,
// `note` the warnings and the recovery of an earlier fetch (unless -q), each with the board's
// label; tar's diagnostics go to `diagnosticsFd` (-1: nowhere). The functions may be called from
// the threads of several fetches at once. (Progress goes where ProgressLine::sendTo says.)
struct LineSink {
  std::function<void(const std::string& board, const std::string& line)> say;
  std::function<void(const std::string& board, const std::string& line)> note;
  int diagnosticsFd = -1;
};

struct Run;

// Stops the fetches of a program that embeds them and takes no signals (no signal thread runs):
// a fetch registered with it (Run::stopSwitch, through beginFetch) notices a stop at its next
// step (a phase, a PROM block, the unpacking's poll), puts DIR back on its own thread and
// returns 128 + the signal given. A fetch that has begun its commit finishes; no fetch begins
// once stopped.
class StopSwitch {
 public:
  StopSwitch();  // throws StepError when its descriptor cannot be made
  ~StopSwitch();
  StopSwitch(const StopSwitch&) = delete;
  StopSwitch& operator=(const StopSwitch&) = delete;

  // Stops every fetch registered, as `sig` would stop the tool's.
  void stop(int sig);
  int stopped() const { return sig_.load(); }
  // Readable once stopped: for core::UnpackRequest::stopFd.
  int fd() const { return fd_; }

  // false once stopped: the fetch must not begin.
  bool add(Run& run);
  void remove(Run& run);

 private:
  std::mutex mutex_;
  std::vector<Run*> runs_;
  std::atomic<int> sig_{0};
  int fd_ = -1;
};

// What a stopped fetch throws where its thread notices the stop.
struct FetchStopped {};

struct Run {
  Options options;
  std::mutex mutex;  // held while the phase changes and while the directory is put back
  std::atomic<Phase> phase{Phase::Preparing};
  std::atomic<int> interrupted{0};
  DirectoryTransaction* transaction = nullptr;  // while the fetch lives; set under `mutex`
  DescriptorReserve reserve;
  ProgressLine progress;
  // How every line names the board: its dotted address once known, else IP as given; in a
  // rack, its name.
  std::string boardLabel;
  // A board of a rack: DIR (options.dir shows it as DIR/NAME) is the entry `dirEntry` of the
  // rack's directory open on `rackDirFd`. Its report is the rack's summary line alone.
  bool inRack = false;
  int rackDirFd = -1;
  std::string dirEntry;
  // How long the fetch waits for DIR's lock when another run holds it (0: it fails at once).
  std::chrono::milliseconds lockWait{0};
  Outcome outcome;
  // Set under the lock of the fetches' register (signals.cc): the fetch's thread is done with
  // it, or the signal's thread put its directory back and the process ends.
  bool finished = false;
  bool settledBySignal = false;
  // Set by a program that embeds the fetch: its lines go to `sink` (not printed), and
  // `stopSwitch` stops it (no signal thread), the fetch's thread putting DIR back itself.
  LineSink* sink = nullptr;
  StopSwitch* stopSwitch = nullptr;

  // A line of the fetch's report on standard output, unless -q, --json or in a rack.
  void print(const std::string& line);
  // "ombrel-fetch: BOARD: line" on standard error, after everything printed before it.
  void say(const std::string& line);
  // The same, unless -q.
  void note(const std::string& line);
};

struct PutBack {
  bool done = true;
  std::string failure;  // why it could not be done: the journal stays for the next run
  bool kept = false;    // with --keep-partial: what was read is kept in NAME.partial
};

// Puts the directory back (and removes a rack's DIR/NAME that the fetch made and left empty);
// the caller holds the run's mutex and says how it went (sayPutBack).
PutBack putBack(Run& run);
// `line` (what failed, or what stopped the fetch) with where what was read is kept, and why DIR
// could not be put back: the failure's whole text.
std::string putBackText(Run& run, const std::string& line, const PutBack& back);
// The same as the last words of the run on standard error, the failure to put DIR back a line
// of its own.
void sayPutBack(Run& run, const std::string& line, const PutBack& back);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_RUN_STATE_H
