// How the library talks to its guard program, ombrel-tar-guard, which starts tar under limits
// that tar and everything it starts inherit and cannot undo.
//
// The guard is started with posix_spawn, with exactly these descriptors (every other one is
// closed before it runs, and the guard closes them again itself):
//   0  the archive, open for reading: tar's standard input (tar reads it with -f -)
//   1  the report pipe, written by the guard (see below)
//   2  where tar's output goes on to: the host's standard error, or /dev/null when the host has
//      none
//   3  the unpacking directory, open: tar runs in it and may write only beneath it
//   4  the control socket (a stream socket, so that the library writes to it without SIGPIPE
//      and ends it with shutdown() whoever holds a copy), read by the guard: one byte 'g' lets
//      it start tar, and bytes after it mean nothing; its end (the library closed it, or the
//      host is gone) stops tar at once, with everything tar started
//
// and the arguments
//   ombrel-tar-guard --parent PID [--no-landlock] [--stall-ms N] -- PROGRAM [ARGUMENT...]
// where PID is the process that started the guard (the guard ends at once when its parent is
// another), and PROGRAM is looked up on the absolute entries of PATH ("/usr/bin:/bin" when
// there are none); a PROGRAM with a slash must be an absolute path. --no-landlock leaves
// Landlock out (tests of what is judged on disk). --stall-ms sets the stall bound below
// (TAR_STALL_BOUND_MS when not given; tests shorten it).
//
// The guard runs with every signal blocked. Its parent-death signal is SIGTERM, which it takes:
// when the thread that started it ends, or anyone sends it SIGTERM, it stops tar as the end of
// the control socket does. tar runs in a process group of its own, with the signal mask and
// dispositions the guard was started with (the host's) but SIGCHLD at its default, and ends
// with the guard (SIGKILL as its parent-death signal). What tar writes to its standard output
// and error goes on to descriptor 2 as it comes.
//
// The report is lines of text, each ended by a newline, in this order:
//   landlock N        the Landlock ABI that limits tar's writes (0: none; also at ABI 1, which
//                     cannot rename or link across directories, and with --no-landlock)
//   failed STAGE N    the guard could not get as far as tar's exec; STAGE is one word (usage,
//                     descriptors, parent, signals, control, exec, directory, privileges,
//                     landlock, seccomp, subreaper, pipe, fork, memory), N the errno as a
//                     number; nothing follows. The stages up to control come before
//                     "landlock N", which is then missing.
//   (empty line)      while tar runs, at least every HEARTBEAT_MS: the guard is alive; the
//                     library kills a guard that says nothing for GUARD_SILENCE_BOUND_MS
//   status N          tar's wait status, once tar has ended, what is left of its process group
//                     is killed and its output drained (each within 5 s)
//   member TEXT       the first line of tar's of the form "tar: <member>: Cannot ...", without
//                     "tar: " (absent when there was none; lines over 32 KiB are not judged)
//   stopped           the control socket ended (or SIGTERM came) before tar ended by itself;
//                     tar and all it started were killed (instead of status)
//   stalled N         tar and all it started read and wrote nothing for N ms (the archive is
//                     read by them, what they make is written): they were killed (instead of
//                     status)
// A report that ends without "status", "failed" or "stopped" means the guard itself died; the
// guard also ends without a word when the control socket ends before the start byte.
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

// The bounds on every wait of the guard's and of its launcher's, in milliseconds.
//
// tar and all it started (gzip) read nothing and write nothing for this long: stopped, or
// blocked for good. The guard kills them and reports "stalled".
const int TAR_STALL_BOUND_MS = 60000;
// How often the guard says it is alive while tar runs, and how often it looks at tar's progress.
const int HEARTBEAT_MS = 1000;
// A guard that reports nothing for this long, not even its heartbeat, is killed by the library
// (stopped, or gone astray), and tar with it. More than the guard's own bounds at tar's end
// (ENDING_BOUND_MS and DRAIN_BOUND_MS), where it sends no heartbeat.
const int GUARD_SILENCE_BOUND_MS = 30000;
// At tar's end the guard kills and reaps what is left of its process group, and then drains
// its output, each within these.
const int ENDING_BOUND_MS = 5000;
const int DRAIN_BOUND_MS = 5000;
// After stop(), the guard has this long to end tar and report before it is killed (and tar
// with it, by its parent-death signal); after its report it only exits, within the second.
const int STOP_BOUND_MS = 15000;
const int EXIT_BOUND_MS = 15000;

// The guard's file name, and its folder beside the library (in the build tree as installed).
const char* const PROGRAM_NAME = "ombrel-tar-guard";
const char* const FOLDER_BESIDE_LIBRARY = "ombrel";

}  // namespace guard
}  // namespace ombrel

#endif  // OMBREL_GUARD_PROTOCOL_H
