// ombrel-fetch: copies a board's configuration archive out of its PROM, checks it whole,
// unpacks it apart from DIR, judges what was unpacked on disk and moves it into DIR, where it
// takes the place of what the last fetch placed. A fetch is a transaction on the directory: on
// any failure or on SIGINT, SIGTERM or SIGHUP the directory is put back as it was (see
// transaction.h). The exit status says what to do next (options.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "fetch.h"
#include "options.h"
#include "run_state.h"
#include "signals.h"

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

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  // Each line reaches a pipe or a log as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  Run* const run = theRun;
  ombrel::tool::CommandLine commandLine = fetchCommandLine(run->options);
  return commandLine.run(argc, argv, [run](const std::vector<std::string>& operands) {
    Options& o = run->options;
    takeOperands(operands, o);
    o.address = boardAddress(o.board);
    run->boardLabel = o.address;
    if (o.address != o.board && !o.quiet)
      std::fprintf(stderr, "ombrel-fetch: %s is %s\n", o.board.c_str(), o.address.c_str());
    try {
      startSignalThread(*run);
    } catch (const StepError& e) {
      throw Failure(std::string(e.what()), HOST_PROBLEM);
    }
    return fetch(*run);
  });
}
