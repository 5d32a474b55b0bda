// Signals: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a thread of its
// own, for every fetch of the process: one board's, or those of a rack under way. A signal
// stops every fetch that has not begun its commit, each by its phase: while its board is read
// or its archive checked, the signal's thread puts its directory back; while tar runs and what
// it made is moved in, it asks the unpacking to stop (the core stops tar through its guard,
// which ends everything tar started; one descriptor stops every unpacking) and the fetch's
// thread puts DIR back; while DIR is prepared, the fetch's thread gives up itself. No fetch
// begins after it. Once every fetch has settled (within a bound), the process ends by the same
// signal. A fetch that has begun its commit finishes: a signal that finds every fetch committing
// or done and no board left to begin is ignored. A signal ignored by whoever started the tool
// (nohup) stays ignored.
#ifndef OMBREL_FETCH_SIGNALS_H
#define OMBREL_FETCH_SIGNALS_H

#include <cstddef>

#include "tools/ombrel-fetch/run_state.h"

namespace ombrel_fetch {

// "SIGINT", "SIGTERM", "SIGHUP".
const char* signalName(int sig);

// Blocks the signals in the calling thread (threads started later inherit that), makes the
// descriptor that stops an unpacking and starts the thread that takes the signals. Throws
// StepError when it cannot.
void startSignalThread();

// Readable once a signal asked the unpackings to stop: for core::UnpackRequest::stopFd.
int unpackingStopFd();

// The fetches a signal must stop. `count` fetches are to come (1 for one board).
void expectFetches(size_t count);
// Registers `run` before its fetch begins; false once a signal is stopping the process: the
// fetch must not begin.
bool beginFetch(Run& run);
// The fetch's thread is done with `run` (its outcome reported).
void endFetch(Run& run);
// The signal that is ending the process, or 0.
int stoppingSignal();
// For a thread whose fetch a signal stopped: waits for the signal's thread to end the process.
[[noreturn]] void awaitEndBySignal();

// Changes the phase unless a signal came first; then waits for the signal's thread to end the
// process.
void enterPhase(Run& run, Phase phase);

// What the fetch's thread says after a signal stopped its unpacking, once DIR is put back:
// "interrupted by SIGINT; DIR is as it was".
std::string interruptedLine(Run& run, int sig, const PutBack& back);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_SIGNALS_H
