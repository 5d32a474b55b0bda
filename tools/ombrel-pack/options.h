// ombrel-pack's command line: what it is asked to do, its option table and help, the exit
// statuses, and the checks of options that need no file.
#ifndef OMBREL_PACK_OPTIONS_H
#define OMBREL_PACK_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/command_line.h"

namespace ombrel_pack {

const char* const PROGRAM = "ombrel-pack";

// The exit statuses. Packing: 0, 1 or 2. --check, as ombrel-fetch for the same PROM: 0, 3, 4
// or 2.
enum Status {
  DONE = 0,              // OUT written; --check: the image holds an intact archive
  PACK_FAILED = 1,       // OUT not written: SOURCE, BASE, OUT or a limit
  BAD_COMMAND_LINE = 2,  // fix the call
  NO_ARCHIVE = 3,        // --check: no usable archive at ADDR: rebuild the image
  UNREADABLE = 4,        // --check: IMAGE cannot be read, or this host failed
};

const uint64_t DEFAULT_CAPACITY = 64u << 20;
const uint64_t MAX_CAPACITY = 0x100000000ull;  // PROM addresses are 32-bit

// The region that --layout names in the flashrom layout file.
const char* const LAYOUT_REGION = "ombrel-archive";

struct Options {
  bool check = false;
  uint32_t at = 0;
  bool atSet = false;
  uint64_t capacity = DEFAULT_CAPACITY;
  bool capacitySet = false;
  std::string image;
  bool imageSet = false;
  bool replace = false;  // BASE's intact archive at --at is replaced
  std::string format = "bin";
  bool formatSet = false;
  std::string top;
  bool topSet = false;
  bool flat = false;
  std::string out;
  bool outSet = false;
  std::string layout;
  bool layoutSet = false;
  std::string operand;  // SOURCE, or IMAGE with --check
};

// The command line whose rows fill `options`.
ombrel::tool::CommandLine packCommandLine(Options& options);

// Takes the operand and refuses, as usage errors, the options that do not go together and the
// values no file can make right: an ADDR not a multiple of 4 or at or past the scan bound, an
// ADDR beyond the capacity of an erased image, --layout with Intel HEX.
void finishOptions(Options& options, const std::vector<std::string>& operands);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_OPTIONS_H
