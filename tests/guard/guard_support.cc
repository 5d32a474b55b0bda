/*
 * Runs a program through GuardProcess for the tests and watches what the run leaves behind.
 * OpenRequest opens the archive and the directory, and runGuarded lends it to a GuardProcess
 * inside runCaptured, then gathers the report, the error output and any exception text into one
 * GuardRun. The other helpers poll every 5 ms against a steady-clock deadline: for a path to
 * appear, or for a process or group to end as told by signal 0 and /proc.
 */
#include "tests/guard/guard_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace ombrel_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

OpenRequest::OpenRequest(const std::vector<std::string>& program, const std::string& dir,
                         const RunOptions& options) {
  request.guardPath = GUARD;
  request.program = program;
  request.landlock = options.landlock;
  // With no archive named, a fresh memory file stands in, so a reader meets end of file at once.
  request.archiveFd = options.archive.empty()
                          ? ::memfd_create("empty-archive", MFD_CLOEXEC)
                          : ::open(options.archive.c_str(), O_RDONLY | O_CLOEXEC);
  request.directoryFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // These checks don't stop the constructor: a failed open leaves -1 in the request, which the
  // destructor skips.
  EXPECT_GE(request.archiveFd, 0) << options.archive;
  EXPECT_GE(request.directoryFd, 0) << dir;
}

OpenRequest::~OpenRequest() {
  if (request.archiveFd >= 0) ::close(request.archiveFd);
  if (request.directoryFd >= 0) ::close(request.directoryFd);
}

GuardRun runGuarded(const std::vector<std::string>& program, const std::string& dir,
                    const RunOptions& options) {
  // Declared outside the lambda so that both descriptors stay open until the GuardProcess in it is
  // destroyed.
  OpenRequest open(program, dir, options);
  GuardRun run;
  const Outcome captured = runCaptured([&] {
    ombrel::core::GuardProcess guard(open.request);
    run.report = guard.wait();
  });
  run.err = captured.err;
  run.errorText = captured.errorText();
  return run;
}

std::string fakeProgram(const std::string& bin, const std::string& body, const std::string& name) {
  fs::create_directories(bin);
  const std::string path = bin + "/" + name;
  const std::string script = "#!/bin/bash\n" + body + "\n";
  writeFile(path, std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod(path.c_str(), 0755);
  return path;
}

bool waitFor(const std::string& path, std::chrono::milliseconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  struct stat st;
  // lstat doesn't follow links, so a dangling symlink counts as existing.
  while (::lstat(path.c_str(), &st) != 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string textOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, hence "".
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

pid_t pidIn(const std::string& path) {
  // Written whole by the script (to a new name, then renamed), so one read sees all of it.
  if (!waitFor(path)) return -1;
  const std::string text = textOrEmpty(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

namespace {

// Whether `pid` is still there and not a zombie.
bool running(pid_t pid) {
  // Signal 0 sends nothing and also succeeds for a zombie, so the state must be read from /proc.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = textOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold ")" or spaces, so the last ")" counts: in "42 (a) b) Z
  // 1 42" the state is two characters after it, Z.
  const size_t close = stat.rfind(')');
  // An empty text, as when the process vanishes after the kill, counts as running; the next poll
  // settles it.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Whether any member of the group is still there and not a zombie.
bool groupRunning(pid_t group) {
  // A negative number addresses the whole group.
  if (::kill(-group, 0) != 0) return false;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = textOrEmpty(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    // The process ended between the listing and the read.
    if (close == std::string::npos) continue;
    // After ") ": state, ppid, pgrp.
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z')
      return true;
  }
  return false;
}

// Tests the condition before the clock, so even a zero bound gets one test.
template <typename Condition>
bool within(std::chrono::milliseconds bound, Condition done) {
  const Clock::time_point until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool processEnds(pid_t pid, std::chrono::milliseconds bound) {
  return within(bound, [&] { return !running(pid); });
}

bool groupEnds(pid_t group, std::chrono::milliseconds bound) {
  return within(bound, [&] { return !groupRunning(group); });
}

}  // namespace ombrel_test
