// Helpers of the guard's tests: programs run through GuardProcess with their output captured,
// scripts that stand in for tar, processes watched for their end, and work done in a child
// process that may take the host's part and die.
#ifndef OMBREL_TESTS_GUARD_GUARD_SUPPORT_H
#define OMBREL_TESTS_GUARD_GUARD_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/guard_process.h"
#include "tests/common/test_common.h"

namespace ombrel_test {

// The built guard and the probe run in tar's place (tests/guard/syscall_probe.cc).
const char* const GUARD = OMBREL_GUARD_PATH;
const char* const PROBE = OMBREL_SYSCALL_PROBE;
// A host that loads the library by a relative name, run from the build tree.
const char* const RELATIVE_HOST = OMBREL_RELATIVE_HOST;
const char* const BUILD_TREE = OMBREL_BUILD_TREE;
const char* const FETCH_TOOL = OMBREL_FETCH_PATH;

// How a program run through the guard ended, and what reached the host's standard error.
struct GuardRun {
  ombrel::core::GuardReport report;
  std::string err;
  std::string errorText;  // what() of an exception of the launcher's; "" when none
};

struct RunOptions {
  std::string archive;  // tar's standard input; "" for an empty file
  bool landlock = true;
};

// Runs `program` through the guard in the directory `dir` and waits for its report.
GuardRun runGuarded(const std::vector<std::string>& program, const std::string& dir,
                    const RunOptions& options = RunOptions());

// A request for `program` in `dir`, its archive and directory open for the life of the object.
struct OpenRequest {
  OpenRequest(const std::vector<std::string>& program, const std::string& dir,
              const RunOptions& options = RunOptions());
  ~OpenRequest();
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
  ombrel::core::GuardRequest request;
};

// A bash script `bin`/`name` running the lines `body`; returns its path.
std::string fakeProgram(const std::string& bin, const std::string& body,
                        const std::string& name = "tar");

// Waits up to `bound` for `path` to exist.
bool waitFor(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(30));
// The file's contents as text ("" when it cannot be read, as when it was never made).
std::string textOrEmpty(const std::string& path);
// The number the file holds; waits up to 30 s for the file first. -1 when it never comes.
pid_t pidIn(const std::string& path);
// Whether the process is gone (or a zombie) within `bound`.
bool processEnds(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(10));
// Whether the process group is gone (its members all gone or zombies) within `bound`.
bool groupEnds(pid_t group, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_GUARD_GUARD_SUPPORT_H
