// Signals and the tar process: SIGINT, SIGTERM and SIGHUP are taken by a thread of their own,
// which puts the directory back and ends the process by the same signal; while tar runs they
// are passed on to it and its children (found through /proc, which this needs). Once the
// commit has begun they are ignored: the fetch finishes. tar's children are reaped before the
// fetch ends, but a tool killed outright (SIGKILL) leaves tar running, unpacking into the
// journal, which the next run's recovery then meets.
#ifndef OMBREL_FETCH_SIGNALS_H
#define OMBREL_FETCH_SIGNALS_H

#include "run_state.h"

namespace ombrel_fetch {

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signalName(int sig);

// Makes this process the reaper of tar's children, blocks the signals on the calling thread
// (threads started later inherit that) and starts the thread that takes them for `run`.
// Throws StepError when it cannot.
void startSignalThread(Run& run);

// Changes the phase unless a signal came first; then waits for the signal's thread to end the
// process.
void enterPhase(Run& run, Phase phase);

// Lets tar (started by the calling thread) inherit the default mask, or blocks the signals
// again once it has ended.
void unblockForTar();
void blockAfterTar();

// Waits, within a bound, for children that the unpacking left behind (tar's own children reach
// this process when tar ends first), then kills what is left and waits for it, within a bound
// again, after which it notes what it leaves.
void reapStrays();

// Ends the process by `sig` itself, as a shell expects of a program that a signal stopped.
[[noreturn]] void dieBySignal(Run& run, int sig);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_SIGNALS_H
