// The flashrom layout file that --layout writes: one line "START:END NAME", both addresses
// hexadecimal and END inclusive, as flashrom -l reads it, so that
//   flashrom -p PROGRAMMER -l FILE -i NAME -w IMAGE
// programs the span that holds the archive and leaves the rest of the chip as it was.
//
// The span needs no rounding: it begins and ends on word boundaries, and flashrom, writing a
// region that covers part of an erase block, reads the block first and writes its bytes outside
// the region back as they were.
#ifndef OMBREL_PACK_FLASHROM_LAYOUT_H
#define OMBREL_PACK_FLASHROM_LAYOUT_H

#include <cstdint>
#include <string>

namespace ombrel_pack {

struct LayoutRegion {
  uint64_t start = 0;
  uint64_t last = 0;  // the region's last byte
  std::string name;
};

// The region of the span [start, end): the archive, the rest of its last word and the erased
// word that ends it.
LayoutRegion spanRegion(uint64_t start, uint64_t end, const std::string& name);

// "0010a000:0010a45f NAME\n": eight lowercase hexadecimal digits each, as flashrom's own
// examples write them.
std::string flashromLayout(const LayoutRegion& region);

}  // namespace ombrel_pack

#endif  // OMBREL_PACK_FLASHROM_LAYOUT_H
