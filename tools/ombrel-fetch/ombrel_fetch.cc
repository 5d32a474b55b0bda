// ombrel-fetch: copies a board's configuration archive out of its PROM, checks it whole,
// unpacks it apart from DIR, judges what was unpacked on disk and moves it into DIR. A fetch is
// a transaction on the directory: on any failure or on SIGINT, SIGTERM or SIGHUP the directory
// is put back as it was (see transaction.h). The exit status says what to do next (options.h).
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

// Never destroyed: the relay and signal threads use it until the process ends.
Run* const theRun = new Run;

// The library's lines name the journal's files; the user is shown where they end up.
void relayOutput(Run& run) {
  const Options& o = run.options;
  if (o.quiet) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  } else {
    const DirectoryTransaction paths(o.dir, o.file);
    const std::string written = "The tarball was written to " + paths.stagingPath() + "/" +
                                DirectoryTransaction::archiveFromStaging();
    const std::string unpacked = "The tarball was ungziped and untared on " + paths.stagingPath();
    const std::string finalArchive = paths.finalArchivePath();
    const std::string dir = o.dir;
    run.out.setRewrite([=](const std::string& line) {
      if (line.compare(0, written.size(), written) == 0)
        return "The tarball was written to " + finalArchive + line.substr(written.size());
      if (line == unpacked + "\n") return "The tarball was ungziped and untared on " + dir + "\n";
      return line;
    });
    run.relayingOut = run.out.start(1);
  }
  // The library's error lines name what was under way, not the board: they get the tool's
  // prefix, which does.
  const std::string prefix = "ombrel-fetch: " + run.boardLabel + ": ";
  run.err.setRewrite([prefix](const std::string& line) {
    return line.compare(0, 17, "VELK Error during") == 0 ? prefix + line : line;
  });
  run.relayingErr = run.err.start(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Each line reaches a pipe or a log as it is printed, the library's included.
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
    relayOutput(*run);
    try {
      startSignalThread(*run);
    } catch (const StepError& e) {
      run->finishOutput();
      throw Failure(std::string(e.what()), HOST_PROBLEM);
    }
    return fetch(*run);
  });
}
