// The N25Q PROM controller as an entry of the hierarchy: a named register window.
#include <boost/make_shared.hpp>
#include <string>

#include "velk/velk_devices.h"

// Storage for the constants, for callers that bind them to references.
const uint32_t IAxiMicronN25Q::REG_ADDR;
const uint32_t IAxiMicronN25Q::REG_CMD;
const uint32_t IAxiMicronN25Q::REG_STATUS;
const uint32_t IAxiMicronN25Q::DATA_WINDOW;
const uint32_t IAxiMicronN25Q::DATA_WINDOW_SIZE;
const uint32_t IAxiMicronN25Q::WINDOW_SIZE;
const uint32_t IAxiMicronN25Q::CMD_READ;
const uint32_t IAxiMicronN25Q::CMD_ENTER_4BYTE_ADDR;
const uint32_t IAxiMicronN25Q::CMD_EXIT_4BYTE_ADDR;
const uint32_t IAxiMicronN25Q::THREE_BYTE_SPAN;
const uint32_t IAxiMicronN25Q::STATUS_BUSY;
const uint32_t IAxiMicronN25Q::STATUS_4BYTE_ADDR;

namespace velkdev {
namespace {

class AxiMicronN25QImpl : public IAxiMicronN25Q {
 public:
  explicit AxiMicronN25QImpl(const std::string& name) : name_(name) {}
  const char* getName() const override { return name_.c_str(); }
  uint64_t getSize() const override { return WINDOW_SIZE; }

 private:
  std::string name_;
};

}  // namespace
}  // namespace velkdev

AxiMicronN25Q IAxiMicronN25Q::create(const char* name) {
  if (!name) throw InvalidArgError("No name given for the PROM controller");
  const std::string n(name);
  if (n.empty() || n.find('/') != std::string::npos)
    throw InvalidArgError("Invalid name \"" + n +
                          "\" for the PROM controller: names are non-empty and contain no '/'");
  return boost::make_shared<velkdev::AxiMicronN25QImpl>(n);
}
