// How the library talks to its guard program, ombrel-tar-guard, which starts tar under limits
// that tar and everything it starts inherit and cannot undo.
//
// The guard is started with posix_spawn, with exactly these descriptors (every other one is
// closed before it runs):
//   0  the archive, open for reading: tar's standard input (tar reads it with -f -)
//   1  the report pipe, written by the guard (see below)
//   2  where tar's diagnostics go on to: the host's standard error, or nowhere
//   3  the unpacking directory, open: tar runs in it and may write only beneath it
//   4  the control pipe, read by the guard: one byte 'g' lets it start tar; its end (the library
//      closed it, or the host is gone) stops tar at once, with everything tar started
//
// and the arguments
//   ombrel-tar-guard --parent PID [--no-landlock] -- PROGRAM [ARGUMENT...]
// where PID is the process that started the guard (the guard ends at once when its parent is
// another, and when its parent dies later), and PROGRAM is looked up on the absolute entries
// of PATH.
//
// The report is lines of text, each ended by a newline, in this order:
//   landlock N        the Landlock ABI that limits tar's writes (0: none)
//   failed STAGE N    the guard could not get as far as tar's exec; STAGE is one word (parent,
//                     control, landlock, seccomp, directory, pipe, fork, exec, ...), N the errno;
//                     nothing follows
//   status N          tar's wait status, once tar and what it started have ended
//   member TEXT       the first diagnostic of tar's of the form "tar: <member>: Cannot ...",
//                     without "tar: " (absent when there was none)
//   stopped           the control pipe ended before tar did; tar was killed (instead of status)
// A report that ends without "status", "failed" or "stopped" means the guard itself died.
#ifndef OMBREL_GUARD_PROTOCOL_H
#define OMBREL_GUARD_PROTOCOL_H

namespace ombrel {
namespace guard {

const int ARCHIVE_FD = 0;
const int REPORT_FD = 1;
const int DIAGNOSTICS_FD = 2;
const int DIRECTORY_FD = 3;
const int CONTROL_FD = 4;
const int FIRST_FREE_FD = 5;

const char START_BYTE = 'g';

// The guard's file name, and its folder beside the library (in the build tree as installed).
const char* const PROGRAM_NAME = "ombrel-tar-guard";
const char* const FOLDER_BESIDE_LIBRARY = "ombrel";

}  // namespace guard
}  // namespace ombrel

#endif  // OMBREL_GUARD_PROTOCOL_H
