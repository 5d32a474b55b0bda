// A rack of boards in one run: every board of the inventory (inventory.h) fetched into DIR/NAME
// as a fetch of its own, --jobs of them at a time on threads of the tool, each with its own
// board hierarchy, transaction and unpacking, so that a board that does not answer costs its
// give-up time beside the others, not after them. One line per board as it ends: the summary
// line, or with --json its JSON line.
//
// The rack holds a shared lock of DIR while it runs, so that a fetch into DIR itself (which
// locks DIR alone) never mixes with it, and each board's fetch locks DIR/NAME: a second rack
// into the same DIR waits, up to RACK_LOCK_WAIT, for each board the first one holds (and for DIR
// itself), then fetches it; past the wait the board fails with status 4.
#ifndef OMBREL_FETCH_RACK_H
#define OMBREL_FETCH_RACK_H

#include <chrono>
#include <functional>
#include <vector>

#include "tools/ombrel-fetch/inventory.h"
#include "tools/ombrel-fetch/options.h"
#include "tools/ombrel-fetch/outcome.h"
#include "tools/ombrel-fetch/run_state.h"

namespace ombrel_fetch {

const std::chrono::seconds RACK_LOCK_WAIT(30);

// Fetches the rack `options.boards` lists; returns the exit status (rackStatus). The inventory
// is read and checked whole, and DIR opened and locked, before any board is contacted; a
// failure there is a Failure with its status.
int fetchRack(const Options& options);

// A rack run by a program that embeds the fetch, with no signal thread and nothing printed:
// every board's lines go to `sink`, its names and outcome to `done` as it ends (on the board's
// thread; a board that `stop` stopped gets none), and `stop` stops the rack.
struct RackHooks {
  std::function<void(const BoardNames&, const Outcome&)> done;
  LineSink* sink = nullptr;
  StopSwitch* stop = nullptr;
};

// The boards (read and checked, as readInventory gives them) fetched as fetchRack fetches them,
// through `hooks`; returns the rack's status. DIR is opened and locked first: a Failure there.
int fetchRackWith(const Options& options, const std::vector<RackBoard>& boards,
                  const RackHooks& hooks);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_RACK_H
