// ombrel-fetch's command line: its options, its help (with what each exit status tells a script
// to do, and in which order a rack's statuses count), NAME checked, and the board named by
// address or by host name.
#ifndef OMBREL_FETCH_OPTIONS_H
#define OMBREL_FETCH_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "core/defaults.h"
#include "tools/common/command_line.h"

namespace ombrel_fetch {

// The exit statuses: what a script that runs the tool should do next.
enum Status {
  FETCHED = 0,           // fetched, checked, unpacked: go on
  BOARD_FAILED = 1,      // the board did not answer or failed: retry later
  BAD_COMMAND_LINE = 2,  // fix the call
  NO_ARCHIVE = 3,        // the PROM holds no usable archive: reprogram the board
  HOST_PROBLEM = 4,      // this host (DIR, disk, tar, limits, another fetch): fix the host
};

// A rack's boards fetched at a time: by default, and at most.
const unsigned DEFAULT_JOBS = 8;
const unsigned MAX_JOBS = 64;

struct Options {
  std::string dir = ombrel::core::DEFAULT_DIR;
  std::string file = ombrel::core::DEFAULT_FILE_NAME;
  bool keepRoot = false;
  bool untar = true;
  bool keepPartial = false;
  uint64_t maxSize = ombrel::core::DEFAULT_MAX_UNPACKED_BYTES;
  uint64_t maxFiles = ombrel::core::DEFAULT_MAX_FILES;
  bool progress = false;
  bool quiet = false;
  bool json = false;             // one JSON line per board on standard output instead of the report
  bool dryRun = false;           // fetch, check and judge, say what would change, change nothing
  std::string boards;            // --boards FILE: a rack, one board a line (inventory.h)
  unsigned jobs = DEFAULT_JOBS;  // a rack's boards fetched at a time
  bool jobsGiven = false;
  std::string board;    // IP as given: an IPv4 address or a host name
  std::string address;  // the board's IPv4 address, dotted
};

// The command line whose rows fill `options`. A NAME that does not name a file inside DIR is
// a UsageError.
ombrel::tool::CommandLine fetchCommandLine(Options& options);

// Takes the operands (the one IP; none with --boards) into `options` and checks the options
// that go together; a UsageError for anything else, and for an IP that checkAddressText
// refuses. Does not resolve host names.
void takeOperands(const std::vector<std::string>& operands, Options& options);

// A UsageError (saying what is wrong with `ip`) unless `ip` is a dotted IPv4 address or could
// be a host name: what is no dotted IPv4 address but could be read as one (digits and dots,
// numbers in hex, an ADDRESS:PORT) is refused, and never looked up.
void checkAddressText(const std::string& ip);

// The board's dotted IPv4 address: IP itself when it is one; a host name resolved to its first
// IPv4 address. A name that does not resolve is a UsageError; a resolver that cannot answer now
// is a Failure with BOARD_FAILED, one that fails otherwise a Failure with HOST_PROBLEM. Call
// after takeOperands, which refuses what must not be looked up.
std::string boardAddress(const std::string& board);

// The longest last component of NAME: the tool keeps .NAME.ombrel-fetch.placed beside it.
size_t longestFileName();

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_OPTIONS_H
