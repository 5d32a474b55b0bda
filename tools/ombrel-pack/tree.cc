#include "tools/ombrel-pack/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/descriptor.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/ombrel-pack/options.h"
#include "tools/ombrel-pack/report.h"

extern char** environ;

namespace ombrel_pack {

namespace {

namespace fs = std::filesystem;
using ombrel::tool::Failure;

// The most a tar stream of a directory may hold: gzip's ISIZE counts 32 bits.
const uint64_t MAX_TAR_BYTES = 0xFFFFFFFFull;
// How long tar may take to archive a directory before it counts as hung.
const std::chrono::seconds TAR_BOUND(600);

}  // namespace

std::optional<uint32_t> sourceDateEpoch(const char* value) {
  if (!value || !*value) return std::nullopt;
  const std::string text = value;
  uint64_t seconds = 0;
  bool valid = true;
  for (const char c : text) {
    // Testing the bound before each multiplication keeps the value below about 43 thousand
    // million, so 64 bits cannot overflow however long the text is. The last digit can still pass
    // the limit: 4294967296 leaves the loop as valid and is caught by the test after it.
    valid = valid && c >= '0' && c <= '9' && seconds <= 0xFFFFFFFFull;
    if (valid) seconds = seconds * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || seconds > 0xFFFFFFFFull)
    throw Failure("SOURCE_DATE_EPOCH is '" + text +
                      "': not a whole number of seconds since 1970 of at most 4294967295",
                  BAD_COMMAND_LINE);
  return static_cast<uint32_t>(seconds);
}

void surveyDirectory(const std::string& dir) {
  std::error_code ec;
  // Links to directories are not followed, so a link cycle cannot trap the walk. An error ends the
  // loop and is reported after it.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    if (fs::is_socket(st))
      throw Failure(it->path().string() +
                    " is a socket: tar cannot store it, and unpacking would not create it");
    if (fs::is_symlink(st)) {
      std::error_code missing;
      // Unlike symlink_status, exists follows the link, so false here means that the target cannot
      // be reached.
      if (!fs::exists(it->path(), missing))
        warn("the symbolic link " + it->path().string() + " -> " +
             fs::read_symlink(it->path(), missing).string() +
             " leads nowhere; it is stored as a link");
    }
  }
  if (ec) throw Failure("cannot read the directory " + dir + ": " + ec.message());
}

std::vector<uint8_t> tarDirectory(const std::string& dir, const std::string& top,
                                  std::optional<uint32_t> clampTo, const Scratch& scratch) {
  // Member names "./..." become "TOP/..."; in a sed replacement only \, & and the delimiter are
  // special.
  std::string replacement;
  for (const char c : top) {
    if (c == '\\' || c == '&' || c == ',') replacement += '\\';
    replacement += c;
  }
  const std::string tarFile = scratch / TAR_STREAM_FILE;
  const std::string errFile = scratch / TAR_ERRORS_FILE;
  std::vector<std::string> args = {"tar",
                                   "--create",
                                   "--force-local",
                                   "--file=" + tarFile,
                                   "--format=gnu",
                                   "--sort=name",
                                   "--owner=0",
                                   "--group=0",
                                   "--numeric-owner",
                                   "--transform=s,^\\.," + replacement + ",S"};
  if (clampTo) {
    args.push_back("--mtime=@" + std::to_string(*clampTo));
    args.push_back("--clamp-mtime");
  }
  args.push_back("--directory=" + dir);
  args.push_back(".");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw Failure("cannot start tar to archive " + dir + ": " + ombrel::core::systemMessage(rc));

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + TAR_BOUND;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR)
      throw Failure(std::string("cannot wait for tar: ") + ombrel::core::systemMessage(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw Failure("tar did not finish archiving " + dir + " within " +
                    std::to_string(TAR_BOUND.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::vector<uint8_t> err =
        ombrel::tool::readRegularFilePrefix("tar's errors", errFile, 4096);
    std::string text(err.begin(), err.end());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    throw Failure("tar failed to archive " + dir + " (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  ")" + (text.empty() ? "" : ": " + text));
  }
  return ombrel::tool::readRegularFile("the tar stream", tarFile, MAX_TAR_BYTES);
}

}  // namespace ombrel_pack
