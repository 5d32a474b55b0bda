// Packing: SOURCE laid out for the PROM (prom_layout.h) in an erased image or in BASE, checked
// by the scan model to read back exact, and written as OUT (raw, or Intel HEX of the span),
// with the flashrom layout of the span when asked.
#ifndef OMBREL_PACK_PACK_H
#define OMBREL_PACK_PACK_H

#include <cstdint>
#include <string>

#include "tools/ombrel-pack/options.h"

namespace ombrel_pack {

// The warning for a raw image built without BASE that holds erase fill outside [start, end):
// written whole to a chip it erases the rest of it. "" when there is none to give.
std::string eraseFillWarning(const Options& options, uint64_t capacity, uint64_t start,
                             uint64_t end);

// The warning for a layout file given with an image of the default capacity: flashrom takes only
// an image of the chip's size. "" when there is none to give.
std::string chipSizeWarning(const Options& options, uint64_t capacity);

// Builds and writes the image; the report says what was done. Returns DONE; a Failure (status
// PACK_FAILED, or BAD_COMMAND_LINE for a malformed SOURCE_DATE_EPOCH) or a UsageError else, with
// no OUT written.
int pack(const Options& options);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_PACK_H
