// The faults an emulated board can be given.
#ifndef VELK_EMU_FAULTS_H
#define VELK_EMU_FAULTS_H

#include <stdint.h>

namespace velk_emu {

// Every fault an emulated board can show, in one place: the network faults its server injects
// and the bus error of its PROM. A BoardServer applies all of them (BoardServer::setFaults), a
// BoardModel on its own the bus error (BoardModel::setFaults). Probabilities are in [0, 1].
struct Faults {
  double dropRequests = 0;   // a request is ignored, as if lost on the way in
  double dropReplies = 0;    // a request is served, its reply not sent
  double delayFraction = 0;  // share of replies that are delayed...
  unsigned delayMs = 0;      // ...by this long (delayFraction 0 with delayMs > 0: every reply);
                             // the serving thread waits, so later requests wait too
  uint64_t stopAfterRequests = 0;  // after this many requests answer nothing (0: never)
  uint64_t seed = 1;               // for the random choices, so runs repeat
  uint64_t busErrorAtRead = 0;     // answer the n-th READ command (counted from 1 over the
                                   // board's life) with a bus error; 0: never

  // No fault but the bus error at the n-th READ command.
  static Faults busErrorAt(uint64_t n) {
    Faults f;
    f.busErrorAtRead = n;
    return f;
  }
};

}  // namespace velk_emu

#endif  // VELK_EMU_FAULTS_H
