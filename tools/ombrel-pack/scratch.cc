#include "tools/ombrel-pack/scratch.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/descriptor.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"

namespace ombrel_pack {

namespace {

const char* const SCRATCH_FILES[] = {TAR_STREAM_FILE, TAR_ERRORS_FILE, SOURCE_ARCHIVE_FILE,
                                     READ_ARCHIVE_FILE};
const size_t SCRATCH_FILE_COUNT = sizeof SCRATCH_FILES / sizeof SCRATCH_FILES[0];
// The files, then the directory, as a signal handler removes them: fixed text, set with the
// signals blocked.
char scratchPaths[SCRATCH_FILE_COUNT + 1][4096];

void setScratchPaths(const std::string& dir) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  for (size_t i = 0; i <= SCRATCH_FILE_COUNT; ++i) scratchPaths[i][0] = '\0';
  // The 32 spare bytes cover the slash, the longest scratch name (13 characters) and the
  // terminator. For a longer path the buffers stay empty, and only the destructor removes the
  // directory.
  if (!dir.empty() && dir.size() + 32 < sizeof scratchPaths[0]) {
    for (size_t i = 0; i < SCRATCH_FILE_COUNT; ++i)
      std::snprintf(scratchPaths[i], sizeof scratchPaths[i], "%s/%s", dir.c_str(),
                    SCRATCH_FILES[i]);
    std::snprintf(scratchPaths[SCRATCH_FILE_COUNT], sizeof scratchPaths[0], "%s", dir.c_str());
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The temporary OUT and the scratch files go (unlink and rmdir only), then the signal ends the
// program as it would have.
extern "C" void removeAndDie(int sig) {
  const int saved = errno;
  const char* temp = ombrel::tool::pendingTemporaryOutput();
  if (temp[0] != '\0') ::unlink(temp);
  for (size_t i = 0; i < SCRATCH_FILE_COUNT; ++i)
    if (scratchPaths[i][0] != '\0') ::unlink(scratchPaths[i]);
  if (scratchPaths[SCRATCH_FILE_COUNT][0] != '\0') ::rmdir(scratchPaths[SCRATCH_FILE_COUNT]);
  ::signal(sig, SIG_DFL);
  errno = saved;
  ::raise(sig);
}

}  // namespace

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ombrel-pack-XXXXXX";
  if (!::mkdtemp(&templ[0]))
    throw ombrel::tool::Failure("cannot make a scratch directory " + templ + ": " +
                                ombrel::core::systemMessage(errno));
  path_ = templ;
  setScratchPaths(path_);
}

Scratch::~Scratch() {
  // The handler forgets the paths first, so it does not work on names that remove_all is taking
  // away.
  setScratchPaths("");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Scratch::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  ombrel::tool::writeScratchFile(*this / name, bytes.data(), bytes.size());
}

void installSignalHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction a;
    std::memset(&a, 0, sizeof a);
    a.sa_handler = removeAndDie;
    // With other signals blocked while the handler runs, the one it raises stays pending until it
    // returns, then takes the default action.
    sigfillset(&a.sa_mask);
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &a, nullptr);
  }
}

}  // namespace ombrel_pack
