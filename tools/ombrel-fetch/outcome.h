// What a fetch of one board came to, as a script and a person read it: the outcome itself, its
// JSON line (--json), the summary line of a board of a rack, and the one status a rack ends
// with.
#ifndef OMBREL_FETCH_OUTCOME_H
#define OMBREL_FETCH_OUTCOME_H

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel_fetch {

struct Outcome {
  int status = 0;       // the exit status of this board's fetch (options.h)
  std::string message;  // what was fetched, or what failed
  bool startKnown = false;
  uint32_t start = 0;  // VELK_TARBALL_ADDR_C, once read
  bool endKnown = false;
  uint32_t end = 0;  // the erased word that ends the archive, once the copy has found it
  // The archive as read from the PROM, once read whole (also when it was then refused):
  bool archiveRead = false;
  uint64_t bytes = 0;  // the size of its file, DIR/NAME once committed
  std::string sha256;  // the SHA-256 of the file in hex ("" unless asked for)
  // What a fetch that succeeded changed at the top of DIR (a dry run's: what it would change),
  // as single names below DIR; not known after a failure, where DIR is as it was:
  bool changesKnown = false;
  std::vector<std::string> placed;   // moved in from the unpacking, replacing what DIR held there
  std::vector<std::string> removed;  // placed by an earlier fetch, no longer in the archive
  // The report's lines that name them (and, for a dry run, the archive's file), in order.
  std::vector<std::string> changeLines;
  double seconds = 0;  // from the start of the fetch to its end
};

// Who the board is, as the lines name it: the name a rack's inventory gives (IP as given for a
// single board), its dotted address and its directory.
struct BoardNames {
  std::string board;
  std::string address;
  std::string dir;
};

// One JSON object on one line (without the line end), its members in this order: "board",
// "address", "dir", "exit", "message", "bytes", "start", "end", "sha256", "placed", "removed",
// "seconds"; null for what is not known ("address" for a host name that could not be resolved
// now). "placed" and "removed" are arrays of the names at the top of DIR that the fetch placed
// and removed (the archive's own file is in neither; with --no-untar both are empty); both are
// null when the fetch failed, for DIR is then as it was. Placed between "sha256" and "seconds",
// so that the members a script read before keep their order. Bytes that are no UTF-8 (in a
// path named by the message, a name) become U+FFFD.
std::string jsonLine(const BoardNames& names, const Outcome& outcome);

// Whether `text` is valid UTF-8, so that a JSON line carries it unchanged.
bool isUtf8(const std::string& text);

// "NAME  ADDRESS  STATUS  MESSAGE", the name padded to `nameWidth` and the address to the
// widest dotted address, so that the lines of a rack line up.
std::string summaryLine(const BoardNames& names, const Outcome& outcome, size_t nameWidth);

// The status a rack ends with, the one a script should act on first: 4 (this host, which stands
// in every board's way) before 1 (a board that did not answer: retry) before 3 (no usable
// archive: reprogram) before 0. 2 is never a board's: a bad command line or inventory stops
// the rack before any board is contacted.
int rackStatus(const std::vector<int>& statuses);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_OUTCOME_H
