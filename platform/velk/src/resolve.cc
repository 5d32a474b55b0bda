// Resolving a path to the link and the absolute wire address of its entry.
#include <algorithm>

#include "internal.h"

namespace velk {
namespace {

using detail::DevCore;
using detail::PathElem;
using detail::PathImpl;

const detail::PathImpl& pathImplOf(const Path& path) {
  if (!path) throw InvalidArgError("No path given");
  const PathImpl* impl = dynamic_cast<const PathImpl*>(path.get());
  if (!impl)
    throw InvalidArgError("Path \"" + path->toString() + "\" was not made by this framework");
  return *impl;
}

}  // namespace

Resolved resolve(const Path& path) {
  const PathImpl& impl = pathImplOf(path);

  // The levels from the top of the hierarchy down to the entry. A path found from an inner
  // device starts below the network device; the levels above come from the parent links.
  std::vector<PathElem> levels;
  const DevCore* top = detail::devCoreOf(impl.origin().get());
  Field topField = top ? top->selfField() : Field();
  while (top && !top->isNetwork()) {
    Field up = top->parent();
    const DevCore* upCore = up ? detail::devCoreOf(up.get()) : nullptr;
    PathElem elem;
    if (!upCore || !upCore->placementOf(topField.get(), &elem.placement)) {
      throw ConfigurationError("Path \"" + impl.toString() +
                               "\" does not lead down from a network device: \"" + top->name() +
                               "\" hangs in no device");
    }
    elem.containerOrder = upCore->ownByteOrder();
    elem.containerIsNetwork = upCore->isNetwork();
    levels.push_back(elem);
    top = upCore;
    topField = up;
  }
  std::reverse(levels.begin(), levels.end());
  levels.insert(levels.end(), impl.elems().begin(), impl.elems().end());

  if (levels.empty() || !levels.front().containerIsNetwork || !levels.front().placement.link) {
    throw ConfigurationError(
        "Path \"" + impl.toString() +
        "\" does not lead to an entry below a network device with a protocol stack");
  }

  // Sum the offsets; the entry with all its elements must lie in the 32-bit wire space.
  const uint64_t limit = static_cast<uint64_t>(1) << 32;
  uint64_t address = 0;
  bool fits = true;
  for (const PathElem& e : levels) {
    if (e.placement.offset > limit - address) fits = false;
    if (!fits) break;
    address += e.placement.offset;
  }
  const detail::Placement& last = levels.back().placement;
  const uint64_t size = last.child->getSize();
  if (fits) {
    const uint64_t span = static_cast<uint64_t>(last.nelms - 1);
    fits = size <= limit - address && (span == 0 || (last.stride <= limit / span &&
                                                     span * last.stride <= limit - address - size));
  }
  if (!fits) {
    throw ConfigurationError("Path \"" + impl.toString() +
                             "\" reaches beyond the 32-bit wire address space");
  }

  // The nearest byte order that is set: a placement's own, else that of the space around it.
  ByteOrder order = UNKNOWN;
  for (size_t i = levels.size(); i-- > 0 && order == UNKNOWN;) {
    if (levels[i].placement.byteOrder != UNKNOWN)
      order = levels[i].placement.byteOrder;
    else if (levels[i].containerOrder != UNKNOWN)
      order = levels[i].containerOrder;
  }

  Resolved r;
  r.target = levels.front().placement.link;
  r.address = static_cast<uint32_t>(address);
  r.stride = last.stride;
  r.nelms = last.nelms;
  r.byteOrder = order == UNKNOWN ? LE : order;
  r.tail = last.child;
  return r;
}

LinkStats getLinkStats(const Path& path) {
  Resolved r = resolve(path);
  LinkStats stats = LinkStats();
  detail::udpLinkStats(*r.target, &stats);
  return stats;
}

}  // namespace velk
