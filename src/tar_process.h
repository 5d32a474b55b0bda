// Starts tar on outside input and waits for it, as a guest in someone else's process.
//
// The process that becomes tar is limited before exec, in ways tar and the gzip it starts
// inherit and cannot undo:
//   - no_new_privs;
//   - a seccomp filter: mknod/mknodat of anything but a regular file fails with EPERM (no
//     device node, FIFO or socket can be made), and so does a rename that would leave a
//     whiteout device behind;
//   - Landlock, where the kernel offers it: creating, writing, renaming, removing, truncating
//     and the like only beneath one directory (and writing /dev/null); reading and executing
//     stay unrestricted.
// tar's standard error goes through a pipe that the calling thread forwards line by line to
// this process's standard error, keeping the first diagnostic that names a member.
//
// The calling thread keeps its own signal mask and takes the host's signals while tar runs.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_TAR_PROCESS_H
#define OMBREL_TAR_PROCESS_H

#include <string>
#include <vector>

namespace ombrel {
namespace tarprocess {

// The Landlock ABI version this kernel offers; 0 when it has none (too old, or Landlock is not
// enabled, or a filter of this process makes the calls fail).
int landlockAbi();

// How the limited process ended.
struct Outcome {
  int status = 0;  // its wait status
  // The first line of the form "tar: <member>: Cannot ..." it wrote, without "tar: ":
  // "top/dev: Cannot mknod: Operation not permitted"; empty when it wrote none.
  std::string firstMemberError;
  // The member that line names, as tar writes names (bytes it cannot print as \ooo escapes).
  std::string member;
  bool landlocked = false;  // whether Landlock limited its writes
};

// Runs `args` (args[0] is looked up on PATH as execvp does) with its writes limited to beneath
// `writableDir`, and waits for its end. Throws std::runtime_error "Unable to start tar to unpack
// <archivePath>: <why>" when it cannot be started or limited.
Outcome run(const std::vector<std::string>& args, const std::string& writableDir,
            const std::string& archivePath);

// Text for how a child process ended: "exit status 2", "killed by signal 9".
std::string describeExit(int status);

}  // namespace tarprocess
}  // namespace ombrel

#endif  // OMBREL_TAR_PROCESS_H
