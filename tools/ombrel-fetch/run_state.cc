#include "run_state.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

namespace ombrel_fetch {

void Run::say(const std::string& line) {
  if (relayingOut) out.sync();
  if (relayingErr) err.sync();
  std::fflush(stderr);
  const std::string text =
      "ombrel-fetch: " + (boardLabel.empty() ? "" : boardLabel + ": ") + line + "\n";
  const int fd = errorFd();
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // nowhere to write to
    done += static_cast<size_t>(n);
  }
}

void Run::note(const std::string& line) {
  if (!options.quiet) say(line);
}

void Run::finishOutput() {
  if (relayingOut) out.finish();
  if (relayingErr) err.finish();
}

bool putBack(Run& run) {
  if (!run.transaction || !run.transaction->active()) return true;
  const std::string partial = run.transaction->finalArchivePath() + ".partial";
  const bool keep = run.options.keepPartial && run.phase.load() != Phase::Preparing;
  try {
    run.transaction->rollback(keep ? partial : "");
  } catch (const std::exception& e) {
    run.say(e.what());
    return false;
  }
  if (keep && ::access(partial.c_str(), F_OK) == 0) run.note("what was read is kept in " + partial);
  return true;
}

}  // namespace ombrel_fetch
