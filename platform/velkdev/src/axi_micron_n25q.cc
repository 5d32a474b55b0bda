// The N25Q PROM controller as an entry of the hierarchy: a named register window.
#include <boost/make_shared.hpp>
#include <string>

#include "velk/n25q_register_map.h"
#include "velk/velk_devices.h"

namespace velkdev {
namespace {

// Carries only a name and the fixed window size and touches no register; IEEProm::create
// recognises it by its base class at a path's tail, then does the transfers itself.
class AxiMicronN25QImpl : public IAxiMicronN25Q {
 public:
  explicit AxiMicronN25QImpl(const std::string& name) : name_(name) {}
  const char* getName() const override { return name_.c_str(); }
  uint64_t getSize() const override { return velk::n25q::WINDOW_SIZE; }

 private:
  // Own copy, never changed, so the pointer from getName() stays valid as long as the object.
  std::string name_;
};

}  // namespace
}  // namespace velkdev

AxiMicronN25Q IAxiMicronN25Q::create(const char* name) {
  // Tested before the copy below, because building a std::string from null is undefined.
  if (!name) throw InvalidArgError("No name given for the PROM controller");
  const std::string n(name);
  if (n.empty() || n.find('/') != std::string::npos)
    throw InvalidArgError("Invalid name \"" + n +
                          "\" for the PROM controller: names are non-empty and contain no '/'");
  return boost::make_shared<velkdev::AxiMicronN25QImpl>(n);
}
