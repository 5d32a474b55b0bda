// --check: what a board with a PROM image would give, by the scan model that the packer and
// velk-board-emu share (prom_scan.h) and the same judgement of the archive as a fetch's.
#ifndef OMBREL_PACK_CHECK_H
#define OMBREL_PACK_CHECK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/ombrel-pack/options.h"

namespace ombrel_pack {

struct CheckRequest {
  std::string name;     // IMAGE, as messages name it
  bool wasHex = false;  // IMAGE was Intel HEX
  uint32_t at = 0;
  bool atSet = false;  // without --at, wrong magic at 0 names where the magic stands
  bool flat = false;   // an archive without one top directory counts as intact
};

struct CheckResult {
  int status = NO_ARCHIVE;  // DONE for intact, else NO_ARCHIVE
  // The verdict after "IMAGE at ADDR: ": "intact: ...", "wrong magic at ...", "cut short at
  // ...", "altered by the tail trim: ...", "no end before the bound ...", "damaged: ...",
  // "refused by the fetch: ...", or intact but refused by the default fetch.
  std::string verdict;
  std::vector<std::string> warnings;
  // The address of the erased word that ended the scan, when one did: a fetch then writes the
  // archive's words up to it, whatever the verdict.
  std::optional<uint32_t> erasedWord;
};

// The verdict on `image` (never empty; `request.at` inside it). Failures are those of the
// scratch files the archive is read from.
CheckResult checkImage(const std::vector<uint8_t>& image, const CheckRequest& request);

// The whole of --check: reads IMAGE, prints "IMAGE at ADDR: VERDICT" on standard output and
// the warnings, and returns the status. A Failure with status UNREADABLE when IMAGE cannot be
// read or this host fails, NO_ARCHIVE when IMAGE holds no image or none at ADDR.
int check(const Options& options);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_CHECK_H
