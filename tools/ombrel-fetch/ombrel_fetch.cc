// ombrel-fetch: copies a board's configuration archive out of its PROM, checks it whole,
// unpacks it apart from DIR, judges what was unpacked on disk and moves it into DIR, where it
// takes the place of what the last fetch placed. A fetch is a transaction on the directory: on
// any failure or on SIGINT, SIGTERM or SIGHUP the directory is put back as it was (see
// transaction.h). With --boards, every board of a rack the same way, each into DIR/NAME
// (rack.h). The exit status says what to do next (options.h).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/ombrel-fetch/fetch.h"
#include "tools/ombrel-fetch/options.h"
#include "tools/ombrel-fetch/outcome.h"
#include "tools/ombrel-fetch/rack.h"
#include "tools/ombrel-fetch/run_state.h"
#include "tools/ombrel-fetch/signals.h"

namespace {

using ombrel::tool::Failure;
using namespace ombrel_fetch;

// Never destroyed: the signal thread uses it until the process ends.
Run* const theRun = new Run;

// A standard descriptor that was closed gets /dev/null, so that no file the fetch opens takes
// its number and receives what is printed.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
}

// One board: IP resolved, the signal thread started, the fetch, and with --json its line.
int fetchOne(Run& run) {
  Options& o = run.options;
  const auto started = std::chrono::steady_clock::now();
  const auto jsonOf = [&](const Outcome& outcome) {
    Outcome timed = outcome;
    timed.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fputs((jsonLine(BoardNames{o.board, o.address, o.dir}, timed) + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  try {
    o.address = boardAddress(o.board);
    run.boardLabel = o.address;
    if (o.address != o.board && !o.quiet)
      std::fprintf(stderr, "ombrel-fetch: %s is %s\n", o.board.c_str(), o.address.c_str());
    // Announced first: a signal from now on stops it.
    expectFetches(1);
    try {
      startSignalThread();
    } catch (const StepError& e) {
      throw Failure(std::string(e.what()), HOST_PROBLEM);
    }
  } catch (const Failure& failure) {
    // The board could not be tried; --json says so too.
    if (o.json) {
      Outcome outcome;
      outcome.status = failure.status();
      outcome.message = failure.what();
      jsonOf(outcome);
    }
    throw;
  }
  if (!beginFetch(run)) awaitEndBySignal();
  const int status = fetch(run);
  if (o.json && status < 128) jsonOf(run.outcome);
  endFetch(run);
  if (status >= 128) awaitEndBySignal();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // Each line reaches a pipe or a log as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  Run* const run = theRun;
  ombrel::tool::CommandLine commandLine = fetchCommandLine(run->options);
  return commandLine.run(argc, argv, [run](const std::vector<std::string>& operands) {
    takeOperands(operands, run->options);
    if (!run->options.boards.empty()) return fetchRack(run->options);
    return fetchOne(*run);
  });
}
