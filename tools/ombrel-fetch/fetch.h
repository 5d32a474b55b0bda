// The fetch itself: DIR opened and locked, the archive copied out of the board's PROM into the
// journal through the core, checked whole, unpacked by the core's staging beside the journal,
// judged on disk by the core's judge, moved into DIR by the transaction (together with the
// removal of what an earlier fetch placed and the archive no longer holds) and committed.
// Returns the exit status (see options.h); on every failure DIR is put back first.
#ifndef OMBREL_FETCH_FETCH_H
#define OMBREL_FETCH_FETCH_H

#include <string>

#include "tools/ombrel-fetch/run_state.h"

namespace ombrel_fetch {

int fetch(Run& run);

// The guard program that starts tar, found once from the tool's own file: where the install puts
// it, or where the build puts it.
std::string guardProgram();

// For a program that embeds the parts (the Python package), which is not ombrel-fetch: the guard
// it found from its own file, once, before any fetch starts.
void useGuardProgram(const std::string& path);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_FETCH_H
