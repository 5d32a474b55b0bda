#include "tools/ombrel-fetch/rack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/shown_text.h"
#include "core/descriptor.h"
#include "tools/common/command_line.h"
#include "tools/ombrel-fetch/fetch.h"
#include "tools/ombrel-fetch/inventory.h"
#include "tools/ombrel-fetch/outcome.h"
#include "tools/ombrel-fetch/run_state.h"
#include "tools/ombrel-fetch/signals.h"

namespace ombrel_fetch {
namespace {

using ombrel::core::Descriptor;
using ombrel::tool::Failure;

// What one fetch holds open at most: DIR, the journal, the archive, the board's socket, the
// staging directory, the guard's pipes and tar's descriptors, the reserve.
const unsigned DESCRIPTORS_PER_FETCH = 24;

// DIR, opened, found writable and locked shared for the rack's life.
Descriptor openRackDirectory(const std::string& dir, const StopSwitch* stop = nullptr) {
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT)
    throw Failure(dir + ": " + ombrel::core::systemMessage(ENOENT) +
                      " (the output directory, which must exist)",
                  HOST_PROBLEM);
  if (!fd.valid()) throw Failure(dir + ": " + ombrel::core::systemMessage(errno), HOST_PROBLEM);
  if (::faccessat(fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    throw Failure(dir + ": not writable: " + ombrel::core::systemMessage(errno), HOST_PROBLEM);
  try {
    if (!lockWithin(fd.get(), LOCK_SH, dir, std::chrono::steady_clock::now() + RACK_LOCK_WAIT,
                    [stop] { return stoppingSignal() != 0 || (stop && stop->stopped()); })) {
      if (stop && stop->stopped()) throw FetchStopped();
      if (stoppingSignal() != 0) awaitEndBySignal();
      throw Failure(dir + ": another ombrel-fetch is fetching into this directory itself (waited " +
                        std::to_string(RACK_LOCK_WAIT.count()) + " s for it)",
                    HOST_PROBLEM);
    }
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
  return fd;
}

// What the rack itself holds open besides its fetches: the standard streams, DIR, the signal
// thread's descriptor and the framework's, with room to spare.
const unsigned DESCRIPTORS_OF_THE_RACK = 32;

// How many of `jobs` fetches can run at once: the soft limit of open files raised towards the
// hard one where it is lower, and fewer fetches at a time (one at least) where it stays short.
unsigned fetchesThatFit(unsigned jobs) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return jobs;
  const rlim_t wanted = static_cast<rlim_t>(jobs) * DESCRIPTORS_PER_FETCH + DESCRIPTORS_OF_THE_RACK;
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return jobs;
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && ::getrlimit(RLIMIT_NOFILE, &files) != 0)
    return jobs;
  if (files.rlim_cur >= wanted) return jobs;
  const rlim_t room = files.rlim_cur > DESCRIPTORS_OF_THE_RACK
                          ? (files.rlim_cur - DESCRIPTORS_OF_THE_RACK) / DESCRIPTORS_PER_FETCH
                          : 0;
  return static_cast<unsigned>(std::max<rlim_t>(1, room));
}

// The last line of a rack that did not fetch every board: how many failed, and how.
std::string tally(const std::string& inventory, const std::vector<int>& statuses, int status) {
  std::map<int, size_t> count;
  for (const int s : statuses) ++count[s];
  const size_t failed = statuses.size() - count[FETCHED];
  std::string text = inventory + ": " + std::to_string(failed) + " of " +
                     std::to_string(statuses.size()) + " boards not fetched: ";
  const std::pair<int, const char*> kinds[] = {{HOST_PROBLEM, "failed on this host"},
                                               {BOARD_FAILED, "did not answer or failed"},
                                               {NO_ARCHIVE, "had no usable archive"}};
  std::string parts;
  for (const auto& kind : kinds)
    if (count[kind.first] > 0)
      parts += (parts.empty() ? "" : ", ") + std::to_string(count[kind.first]) + " " + kind.second +
               " (status " + std::to_string(kind.first) + ")";
  return text + parts + "; exit status " + std::to_string(status);
}

class Rack {
 public:
  Rack(const Options& options, const std::vector<RackBoard>& boards, int dirFd,
       const RackHooks* hooks = nullptr);
  int run();

 private:
  void work();
  void report(const Run& run, const RackBoard& board);

  const Options& options_;
  const std::vector<RackBoard>& boards_;  // runs_[i] is boards_[i]'s
  std::vector<std::unique_ptr<Run>> runs_;
  size_t nameWidth_ = 0;
  std::atomic<size_t> next_{0};
  std::mutex output_;
  const RackHooks* hooks_;
};

Rack::Rack(const Options& options, const std::vector<RackBoard>& boards, int dirFd,
           const RackHooks* hooks)
    : options_(options), boards_(boards), hooks_(hooks) {
  for (const RackBoard& board : boards) {
    std::unique_ptr<Run> run(new Run);
    run->options = options;
    run->options.dir = options.dir + "/" + board.name;
    run->options.board = board.name;
    run->options.address = board.address;
    run->boardLabel = board.name;
    run->inRack = true;
    run->rackDirFd = dirFd;
    run->dirEntry = board.name;
    run->lockWait = RACK_LOCK_WAIT;
    if (hooks) {
      run->sink = hooks->sink;
      run->stopSwitch = hooks->stop;
    }
    nameWidth_ = std::max(nameWidth_, ombrel::text::shown(board.name).size());
    runs_.push_back(std::move(run));
  }
}

void Rack::report(const Run& run, const RackBoard& board) {
  BoardNames names{run.options.board, run.options.address, run.options.dir};
  if (hooks_) {
    if (hooks_->done) hooks_->done(names, run.outcome);
    return;
  }
  std::string line;
  if (options_.json) {
    line = jsonLine(names, run.outcome);
  } else if (!options_.quiet || run.outcome.status != FETCHED) {
    // What the fetch changed comes first, each line naming the board.
    for (const std::string& change : run.outcome.changeLines)
      line += ombrel::text::shown(run.options.board) + ": " + change + "\n";
    // A host name that could not be resolved stands in the address's column as the inventory
    // gives it.
    if (names.address.empty()) names.address = board.addressGiven;
    line += summaryLine(names, run.outcome, nameWidth_);
  } else {
    return;
  }
  std::lock_guard<std::mutex> lock(output_);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One worker: the next board not yet begun, until there is none or a signal stops the rack.
void Rack::work() {
  for (;;) {
    const size_t i = next_++;
    if (i >= runs_.size()) return;
    Run& run = *runs_[i];
    if (!beginFetch(run)) return;
    const auto started = std::chrono::steady_clock::now();
    int status = BOARD_FAILED;
    if (boards_[i].unresolved.empty()) {
      status = fetch(run);
    } else {
      // No address to reach it at: nothing of DIR/NAME is touched.
      run.outcome.status = BOARD_FAILED;
      run.outcome.message = boards_[i].unresolved;
    }
    run.outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (status < 128) report(run, boards_[i]);
    endFetch(run);
    if (status >= 128) return;
  }
}

int Rack::run() {
  const unsigned jobs =
      fetchesThatFit(static_cast<unsigned>(std::min<size_t>(options_.jobs, runs_.size())));
  std::vector<std::thread> workers;
  for (unsigned j = 0; j < jobs; ++j) {
    try {
      workers.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Fewer workers do the same work, more slowly; none is this host's failure.
      if (workers.empty())
        throw Failure(std::string("cannot start a thread to fetch the boards: ") + e.what(),
                      HOST_PROBLEM);
      break;
    }
  }
  for (std::thread& worker : workers) worker.join();
  if (stoppingSignal() != 0) awaitEndBySignal();
  std::vector<int> statuses;
  for (const std::unique_ptr<Run>& run : runs_) statuses.push_back(run->outcome.status);
  const int status = rackStatus(statuses);
  if (status != FETCHED && !hooks_) {
    std::fflush(stdout);
    std::fputs(("ombrel-fetch: " + tally(options_.boards, statuses, status) + "\n").c_str(),
               stderr);
    std::fflush(stderr);
  }
  return status;
}

}  // namespace

int fetchRack(const Options& options) {
  const std::vector<RackBoard> boards = readInventory(options.boards);
  // Announced first: a signal that comes while DIR is awaited stops the rack.
  expectFetches(boards.size());
  try {
    startSignalThread();
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
  const Descriptor dir = openRackDirectory(options.dir);
  return Rack(options, boards, dir.get()).run();
}

int fetchRackWith(const Options& options, const std::vector<RackBoard>& boards,
                  const RackHooks& hooks) {
  const Descriptor dir = openRackDirectory(options.dir, hooks.stop);
  return Rack(options, boards, dir.get(), &hooks).run();
}

}  // namespace ombrel_fetch
