// Paths: the result of a lookup by name, from an origin hub down to one entry.
#include <boost/make_shared.hpp>

#include "internal.h"

namespace velk {
namespace detail {

PathImpl::PathImpl(const Hub& origin, const std::string& originName,
                   const std::vector<PathElem>& elems)
    : origin_(origin), originName_(originName), elems_(elems) {}

std::string PathImpl::toString() const {
  std::string s = "/" + originName_;
  for (const PathElem& e : elems_) {
    s += "/";
    s += e.placement.child->getName();
  }
  return s;
}

Field PathImpl::tail() const {
  if (!elems_.empty()) return elems_.back().placement.child;
  // An empty path ends at its origin, which is a device and so a field.
  return boost::const_pointer_cast<IField>(boost::dynamic_pointer_cast<const IField>(origin_));
}

unsigned PathImpl::getNelms() const { return elems_.empty() ? 1 : elems_.back().placement.nelms; }

Path PathImpl::findByName(const char* path) const {
  const DevCore* dev =
      elems_.empty() ? devCoreOf(origin_.get()) : devCoreOf(elems_.back().placement.child.get());
  if (!dev) {
    throw NotFoundError("No entry below \"" + toString() +
                        "\", which is not a device (looking up \"" + std::string(path ? path : "") +
                        "\")");
  }
  return lookup(origin_, originName_, elems_, *dev, path);
}

Path PathImpl::clone() const { return boost::make_shared<PathImpl>(*this); }

Path PathImpl::lookup(const Hub& origin, const std::string& originName, std::vector<PathElem> elems,
                      const DevCore& start, const char* path) {
  if (!path) throw InvalidArgError("No path given to look up below \"" + originName + "\"");
  const std::string full(path);

  // Text of what has been walked so far, for the error message.
  std::string walked = originName;
  for (const PathElem& e : elems) walked += std::string("/") + e.placement.child->getName();

  const DevCore* dev = &start;
  size_t pos = 0;
  while (pos <= full.size()) {
    size_t slash = full.find('/', pos);
    if (slash == std::string::npos) slash = full.size();
    const std::string component = full.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;  // leading, trailing or doubled '/'

    PathElem elem;
    if (!dev || !dev->findChild(component, &elem.placement)) {
      throw NotFoundError("No entry \"" + component + "\" in \"" + walked + "\"" +
                          (dev ? "" : ", which is not a device") + " (looking up \"" + full +
                          "\")");
    }
    elem.containerOrder = dev->ownByteOrder();
    elem.containerIsNetwork = dev->isNetwork();
    walked += "/" + component;
    elems.push_back(elem);
    dev = devCoreOf(elem.placement.child.get());
  }
  return boost::make_shared<PathImpl>(origin, originName, elems);
}

}  // namespace detail
}  // namespace velk
