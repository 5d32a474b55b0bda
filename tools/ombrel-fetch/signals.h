// Signals: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a thread of its
// own. While the board is read or the archive checked, that thread puts the directory back and
// ends the process by the same signal; while tar runs and what it made is moved in, it asks the
// unpacking to stop (the core stops tar through its guard, which ends everything tar started)
// and the main thread puts DIR back. Once the commit has begun they are ignored: the fetch
// finishes. A signal ignored by whoever started the tool (nohup) stays ignored.
#ifndef OMBREL_FETCH_SIGNALS_H
#define OMBREL_FETCH_SIGNALS_H

#include "run_state.h"

namespace ombrel_fetch {

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signalName(int sig);

// Blocks the signals in the calling thread (threads started later inherit that), makes the
// descriptor that stops an unpacking and starts the thread that takes the signals for `run`.
// Throws StepError when it cannot.
void startSignalThread(Run& run);

// Readable once a signal asked the unpacking to stop: for core::UnpackRequest::stopFd.
int unpackingStopFd();

// Changes the phase unless a signal came first; then waits for the signal's thread to end the
// process.
void enterPhase(Run& run, Phase phase);

// The main thread's end after a signal during the unpacking: DIR put back, the line said, the
// process ended by the signal. The caller does not hold the run's mutex.
[[noreturn]] void endByInterruption(Run& run);

// Ends the process by `sig` itself, as a shell expects of a program that a signal stopped.
[[noreturn]] void dieBySignal(Run& run, int sig);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_SIGNALS_H
