/*
 * Turns a half-open span into a named region, and that region into one line of a flashrom layout
 * file.
 */
#include "tools/ombrel-pack/flashrom_layout.h"

#include <cstdio>

namespace ombrel_pack {

LayoutRegion spanRegion(uint64_t start, uint64_t end, const std::string& name) {
  LayoutRegion region;
  region.start = start;
  // Needs end above start: an empty span at 0 would wrap round.
  region.last = end - 1;
  region.name = name;
  return region;
}

std::string flashromLayout(const LayoutRegion& region) {
  char addresses[48];
  std::snprintf(addresses, sizeof addresses, "%08llx:%08llx ",
                static_cast<unsigned long long>(region.start),
                static_cast<unsigned long long>(region.last));
  return addresses + region.name + "\n";
}

}  // namespace ombrel_pack
