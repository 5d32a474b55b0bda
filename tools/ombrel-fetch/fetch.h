// The fetch itself: DIR checked and locked, the archive read from the board into the journal,
// checked whole, unpacked into a directory of its own, judged on disk, moved into DIR and
// committed. Returns the exit status (see options.h); on every failure DIR is put back first.
#ifndef OMBREL_FETCH_FETCH_H
#define OMBREL_FETCH_FETCH_H

#include "run_state.h"

namespace ombrel_fetch {

int fetch(Run& run);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_FETCH_H
