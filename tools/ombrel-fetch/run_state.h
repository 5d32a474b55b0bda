// The state of one run of ombrel-fetch, shared by the fetch on the main thread and the thread
// that takes the signals: the options, the phase, the directory's transaction, the descriptors
// kept for putting DIR back, and what is shown.
#ifndef OMBREL_FETCH_RUN_STATE_H
#define OMBREL_FETCH_RUN_STATE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "progress.h"
#include "transaction.h"

namespace ombrel_fetch {

// Preparing: DIR opened, the journal made. Reading: the board is read. Checking: the archive is
// read back and judged, the summary printed. Unpacking: tar runs and what it made is judged and
// moved in, all on the main thread, which alone puts DIR back from here on. Committing: signals
// are ignored, the fetch finishes.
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
  std::vector<int> fds_;
};

struct Run {
  Options options;
  std::mutex mutex;  // held while the phase changes and while the directory is put back
  std::atomic<Phase> phase{Phase::Preparing};
  std::atomic<int> interrupted{0};
  DirectoryTransaction* transaction = nullptr;
  DescriptorReserve reserve;
  ProgressLine progress;
  // How every line names the board: its dotted address once known, else IP as given.
  std::string boardLabel;

  // A line of the fetch's report on standard output, unless -q.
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

// Puts the directory back; the caller holds the run's mutex and says how it went (sayPutBack).
PutBack putBack(Run& run);
// `line` (what failed, or what stopped the fetch) as the last words of the run: with where what
// was read is kept, or followed by why DIR could not be put back.
void sayPutBack(Run& run, const std::string& line, const PutBack& back);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_RUN_STATE_H
