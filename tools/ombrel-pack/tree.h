// A directory SOURCE made into a tar stream by the system's tar: one top directory, members
// sorted by name, owner and group 0, each file's modification time kept, or clamped to
// SOURCE_DATE_EPOCH when that is set, so that the same tree always gives the same bytes.
#ifndef OMBREL_PACK_TREE_H
#define OMBREL_PACK_TREE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/ombrel-pack/scratch.h"

namespace ombrel_pack {

// SOURCE_DATE_EPOCH as the reproducible-builds convention has it: unset or empty gives nothing,
// else a whole number of seconds since 1970, at most 4294967295 (the gzip header's time holds
// 32 bits). `value` is the variable's text, or nullptr when it is unset. A Failure with status
// BAD_COMMAND_LINE for anything else.
std::optional<uint32_t> sourceDateEpoch(const char* value);

// Refuses what tar cannot store (a socket) and warns about links that lead nowhere.
void surveyDirectory(const std::string& dir);

// The tar stream of `dir` with the top directory `top`; modification times later than
// `clampTo` become `clampTo`. A Failure naming `dir` and tar's errors when tar fails, or takes
// longer than its bound.
std::vector<uint8_t> tarDirectory(const std::string& dir, const std::string& top,
                                  std::optional<uint32_t> clampTo, const Scratch& scratch);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_TREE_H
