// A rack's inventory: the file --boards names, one board a line.
//
//   # rack 3, top to bottom
//   bench-1   192.168.3.11
//   bench-2   bench-2.lab      # a host name, resolved to its first IPv4 address
//
// Each line is NAME and ADDRESS, separated by spaces or tabs; '#' begins a comment that runs to
// the end of the line; blank lines and comment lines are left out, and a line may end in CR LF.
// NAME is the directory the board is fetched into, below DIR: a plain directory name (not "."
// or "..", no '/', no control character, valid UTF-8, at most NAME_MAX bytes). ADDRESS is what
// IP may be for one board. Every name and every address (once resolved) appears once.
// Anything else, a line longer than MAX_LINE_BYTES, a file over MAX_FILE_BYTES, more than
// MAX_BOARDS boards or none, is refused with the file and the line named, before any board
// is contacted; so is a host name that does not resolve. A host name that the resolver cannot
// answer for now (no name server reachable) is that board's failure alone: the board is not
// fetched, and the others are.
#ifndef OMBREL_FETCH_INVENTORY_H
#define OMBREL_FETCH_INVENTORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel_fetch {

const size_t MAX_LINE_BYTES = 1024;  // without the line end
const size_t MAX_BOARDS = 4096;
const uint64_t MAX_FILE_BYTES = 1 << 20;

struct RackBoard {
  std::string name;
  std::string addressGiven;  // as the file has it: a dotted address or a host name
  std::string address;       // dotted, once resolved (resolveInventory)
  size_t line = 0;
  // Why the host name cannot be resolved now ("" once resolved): the board's failure, with
  // BOARD_FAILED; `address` stays empty.
  std::string unresolved;
};

// The boards of an inventory's `text`, as the file `shown` holds it: every rule above but the
// addresses' look-up. Throws a Failure with status 2 (the file's fault) "FILE:LINE: why".
std::vector<RackBoard> parseInventory(const std::string& text, const std::string& shown);

// Resolves the boards' addresses (a host name as for one board) and refuses an address that two
// lines share. A resolver that cannot answer now marks the board `unresolved`; every other
// failure throws with its status and the file and line named.
void resolveInventory(std::vector<RackBoard>& boards, const std::string& shown);

// The boards of the inventory file at `path`: read (a regular file of at most MAX_FILE_BYTES),
// parsed and resolved. A file that cannot be read is the command line's fault (status 2).
std::vector<RackBoard> readInventory(const std::string& path);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_INVENTORY_H
