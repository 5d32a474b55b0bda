// The device hierarchy: memory spaces, network devices, integer fields and protocol-stack
// builders, and the rules for putting them together.
#include <arpa/inet.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <limits>
#include <unordered_set>

#include "internal.h"

// Storage for the constants of the interfaces, for callers that bind them to references.
const unsigned IDev::DFLT_NELMS;
const uint64_t IMMIODev::STRIDE_AUTO;
const uint64_t IMMIODev::DFLT_STRIDE;
const ByteOrder IMMIODev::DFLT_BYTE_ORDER;
const uint64_t IIntField::DFLT_SIZE_BITS;
const bool IIntField::DFLT_IS_SIGNED;
const int IIntField::DFLT_LS_BIT;
const IIntField::Mode IIntField::DFLT_MODE;
const unsigned IIntField::DFLT_WORD_SWAP;

namespace velk {
namespace detail {
namespace {

// Every entry that currently hangs in some device, so that none is attached twice. Devices
// hold their children, so an entry in this set stays alive until its device removes it.
std::mutex& attachedMutex() {
  // A function-local static is constructed at the first call, so entries can be attached even from
  // the static initialisers of other source files. attachedEntries() relies on the same rule.
  static std::mutex m;
  return m;
}

// The set holds bare addresses and owns nothing. Callers must hold attachedMutex() for as long as
// they use the returned reference, as attach() and the DevCore destructor do.
std::unordered_set<const IField*>& attachedEntries() {
  static std::unordered_set<const IField*> s;
  return s;
}

// An enum parameter can carry any integer through a cast, so the value is tested before it is
// stored.
bool validByteOrder(ByteOrder order) { return order == UNKNOWN || order == LE || order == BE; }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// --- DevCore ---------------------------------------------------------------------------------

DevCore::DevCore(const std::string& name) : name_(name) {}

// Releases the children so that other devices can take them. The entries are erased while
// children_ still holds them, so no address in the set can already belong to a new object. The
// lock ends with this body, before the members are destroyed; a child device that dies with its
// parent then runs this destructor itself and can take the same non-recursive mutex.
DevCore::~DevCore() {
  std::lock_guard<std::mutex> lock(attachedMutex());
  for (const Placement& p : children_) attachedEntries().erase(p.child.get());
}

// Copies the placement out under the lock, so the caller can use it after the lock is gone.
// attach() keeps names unique within a device, so the first match is the only one. `out` is left
// untouched when the result is false.
bool DevCore::findChild(const std::string& childName, Placement* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Placement& p : children_) {
    if (childName == p.child->getName()) {
      *out = p;
      return true;
    }
  }
  return false;
}

// Searches like findChild() but by object identity, so an equally named entry in another device
// does not match.
bool DevCore::placementOf(const IField* child, Placement* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Placement& p : children_) {
    if (p.child.get() == child) {
      *out = p;
      return true;
    }
  }
  return false;
}

// Empty for a device that hangs nowhere and for one whose parent has been destroyed. The back
// reference is weak because the parent already holds the child; two owning references would keep
// both alive for ever.
Field DevCore::parent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parent_.lock();
}

void DevCore::setParent(const Field& parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  parent_ = parent;
}

unsigned DevCore::numChildren() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned>(children_.size());
}

// Starts a lookup with no elements yet and this device as the origin. selfHub() needs a shared_ptr
// that already owns the device, so this cannot be called from a constructor.
Path DevCore::findFrom(const char* path) const {
  return PathImpl::lookup(selfHub(), name_, std::vector<PathElem>(), *this, path);
}

// Shared last step of addAtAddress() and addAtStack(). Every check comes before the first change,
// so a refused placement leaves the device, the child and the set of attached entries as they
// were.
void DevCore::attach(const Placement& placement) {
  const Field& child = placement.child;
  const std::string childName = child->getName();
  const std::string what = "Cannot attach " + quoted(childName) + " to " + quoted(name_);

  DevCore* childCore = devCoreOf(child.get());
  if (childCore) {
    if (childCore->isNetwork())
      throw ConfigurationError(what + ": a network device is the root of a hierarchy");
    // The child must not be this device or one of the devices above it.
    for (Field up = selfField(); up; up = devCoreOf(up.get())->parent()) {
      // Climbs from this device to the root. With B in A and C in B, attaching A to C visits C, B
      // and then A, where it matches; without the test, the owning handles would form a ring. The
      // climb must end before mutex_ is taken below, since parent() locks mutex_ of each device it
      // visits, this one included.
      if (up.get() == child.get())
        throw ConfigurationError(what + ": the entry contains the device");
    }
  }

  {
    // Both locks are held from the checks to the insertion, so two threads cannot attach one entry
    // twice or add two entries of the same name. This is the one place that takes both; code that
    // needs them together must keep this order to avoid a deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    std::lock_guard<std::mutex> reg(attachedMutex());
    if (attachedEntries().count(child.get()))
      throw ConfigurationError(what + ": the entry is already attached to a device");
    for (const Placement& p : children_) {
      if (childName == p.child->getName())
        throw ConfigurationError(what + ": the device already has an entry of that name");
    }
    // The list and the set must agree. If the insertion throws, for example when memory runs out,
    // the new placement is taken back and the exception passed on.
    children_.push_back(placement);
    try {
      attachedEntries().insert(child.get());
    } catch (...) {
      children_.pop_back();
      throw;
    }
  }
  // Plain fields keep no parent, so this concerns devices only. setParent() locks the child's own
  // mutex, after both locks above have been released.
  if (childCore) childCore->setParent(selfField());
}

// A cross-cast between unrelated bases of the same object. The result is null for an entry that is
// no device, such as an integer field, and for a null pointer; attach() uses that to tell the two
// kinds apart.
DevCore* devCoreOf(const IField* field) {
  return const_cast<DevCore*>(dynamic_cast<const DevCore*>(field));
}

const DevCore* devCoreOf(const IHub* hub) { return dynamic_cast<const DevCore*>(hub); }

// Rejects '/' because it separates the components of a lookup path, so such a name could not be
// found. Null is tested first, as a std::string must not be built from it. `what` only words the
// error.
std::string checkedName(const char* name, const char* what) {
  if (!name) throw InvalidArgError(std::string("No name given for the ") + what);
  std::string s(name);
  if (s.empty() || s.find('/') != std::string::npos)
    throw InvalidArgError("Invalid name " + quoted(s) + " for the " + what +
                          ": names are non-empty and contain no '/'");
  return s;
}

namespace {

// --- Memory space ----------------------------------------------------------------------------

class MMIODevImpl : public IMMIODev,
                    public DevCore,
                    public boost::enable_shared_from_this<MMIODevImpl> {
 public:
  MMIODevImpl(const std::string& name, uint64_t size, ByteOrder order)
      : DevCore(name), size_(size), order_(order) {}

  const char* getName() const override { return name().c_str(); }
  uint64_t getSize() const override { return size_; }
  Path findByName(const char* path) const override { return findFrom(path); }
  unsigned getNumChildren() const override { return numChildren(); }
  ByteOrder getByteOrder() const override { return order_; }

  bool isNetwork() const override { return false; }
  ByteOrder ownByteOrder() const override { return order_; }
  // In a const method shared_from_this() yields a handle to a const object, while Field points to
  // a non-const one, hence the cast. The result shares ownership with the existing handles.
  Field selfField() const override {
    return boost::const_pointer_cast<MMIODevImpl>(shared_from_this());
  }
  Hub selfHub() const override { return shared_from_this(); }

  void addAtAddress(Field child, uint64_t offset, unsigned nelms, uint64_t stride,
                    ByteOrder byteOrder) override {
    if (!child) throw InvalidArgError("No entry given to place in " + quoted(name()));
    const std::string what = "Cannot place " + quoted(child->getName()) + " in " + quoted(name()) +
                             " at " + hex32(offset);
    // Must precede the subtraction below: with nelms 0, nelms - 1 would wrap to 4294967295.
    if (nelms == 0) throw InvalidArgError(what + ": the element count is 0");
    if (!validByteOrder(byteOrder)) throw InvalidArgError(what + ": invalid byte order");
    const uint64_t size = child->getSize();
    if (stride == STRIDE_AUTO) stride = size;
    // offset + (nelms - 1) * stride + size must stay within the space, without overflow.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t span = nelms - 1;
    // Comparing sizes first keeps size_ - size from wrapping. In a space of 0x200 bytes, a 4-byte
    // entry fits at 0x1FC but not at 0x200.
    bool fits = size <= size_ && offset <= size_ - size;
    // The division guards the product against overflow. Eight 4-byte elements at 0x10 in a space
    // of 0x100 bytes leave 0xEC (236) for seven strides: a stride of 16 needs 112 and fits, one of
    // 36 needs 252 and is refused. A stride below the element size is accepted, so elements may
    // overlap.
    if (fits && span > 0) fits = stride <= max / span && span * stride <= size_ - size - offset;
    if (!fits)
      throw InvalidArgError(what + ": " + std::to_string(nelms) + " element(s) of " +
                            std::to_string(size) + " bytes do not fit in the space of " +
                            hex32(size_) + " bytes");
    Placement p;
    p.child = child;
    p.offset = offset;
    p.nelms = nelms;
    p.stride = stride;
    // UNKNOWN is stored as given, not replaced here by the order of this space.
    p.byteOrder = byteOrder;
    attach(p);
  }

 private:
  uint64_t size_;
  ByteOrder order_;
};

// --- Protocol stack --------------------------------------------------------------------------

class ProtoStackBuilderImpl : public IProtoStackBuilder {
 public:
  ProtoStackBuilderImpl()
      : version_(TBQ_UDP_V2),
        port_(DEFAULT_UDP_PORT),
        timeoutUs_(0),
        timeoutSet_(false),
        retries_(0),
        retriesSet_(false) {}

  void setTBQVersion(TBQProtocolVersion version) override {
    // Any version of the enum can be set; addAtStack() is what refuses those other than
    // TBQ_UDP_V2.
    if (version != TBQ_UDP_NONE && version != TBQ_UDP_V1 && version != TBQ_UDP_V2 &&
        version != TBQ_UDP_V3)
      throw InvalidArgError("Unknown TBQ protocol version " +
                            std::to_string(static_cast<int>(version)));
    version_ = version;
  }
  TBQProtocolVersion getTBQVersion() const override { return version_; }

  void setUdpPort(unsigned port) override {
    // This range also lets addAtStack() narrow the port to 16 bits without loss.
    if (port == 0 || port > 65535)
      throw InvalidArgError("Invalid UDP port " + std::to_string(port) + ": ports are 1 to 65535");
    port_ = port;
  }
  unsigned getUdpPort() const override { return port_; }

  void setTimeoutUs(uint64_t timeoutUs) override {
    // Checked before anything is stored, so a throw leaves the previous setting in force.
    checkTimeout(timeoutUs, std::string());
    timeoutUs_ = timeoutUs;
    timeoutSet_ = true;
  }
  uint64_t getTimeoutUs() const override {
    // The defaults are read at each call, not when the builder is made, so a setLinkDefaults()
    // call made before addAtStack() still counts.
    return timeoutSet_ ? timeoutUs_ : getLinkDefaults().timeoutUs;
  }

  void setRetryCount(unsigned retries) override {
    retries_ = retries;
    retriesSet_ = true;
  }
  unsigned getRetryCount() const override {
    return retriesSet_ ? retries_ : getLinkDefaults().retries;
  }

 private:
  TBQProtocolVersion version_;
  unsigned port_;
  uint64_t timeoutUs_;
  bool timeoutSet_;
  unsigned retries_;
  // A separate flag is needed because 0 retries is a valid setting and cannot stand for "not set".
  bool retriesSet_;
};

// --- Network device --------------------------------------------------------------------------

class NetIODevImpl : public INetIODev,
                     public DevCore,
                     public boost::enable_shared_from_this<NetIODevImpl> {
 public:
  NetIODevImpl(const std::string& name, const std::string& ip) : DevCore(name), ip_(ip) {}

  const char* getName() const override { return name().c_str(); }
  // A network device is not placed in a memory space, so it occupies no bytes.
  uint64_t getSize() const override { return 0; }
  Path findByName(const char* path) const override { return findFrom(path); }
  unsigned getNumChildren() const override { return numChildren(); }
  const char* getIpAddressString() const override { return ip_.c_str(); }

  bool isNetwork() const override { return true; }
  // A network device has no byte order of its own to hand down to its child.
  ByteOrder ownByteOrder() const override { return UNKNOWN; }
  Field selfField() const override {
    return boost::const_pointer_cast<NetIODevImpl>(shared_from_this());
  }
  Hub selfHub() const override { return shared_from_this(); }

  void addAtStack(Field child, ProtoStackBuilder stack) override {
    if (!child) throw InvalidArgError("No entry given to place under " + quoted(name()));
    const std::string what = "Cannot place " + quoted(child->getName()) + " under network device " +
                             quoted(name()) + " (" + ip_ + ")";
    if (!stack) throw InvalidArgError(what + ": no protocol stack given");
    if (stack->getTBQVersion() != IProtoStackBuilder::TBQ_UDP_V2)
      throw ConfigurationError(what + ": TBQ protocol version " +
                               std::to_string(static_cast<int>(stack->getTBQVersion())) +
                               " is not available, the framework speaks only TBQ version 2");
    Placement p;
    p.child = child;
    p.offset = 0;
    p.nelms = 1;
    p.stride = child->getSize();
    p.byteOrder = UNKNOWN;
    // A board bound to this address text takes precedence, and the stack's port, time-out and
    // retry count are then not consulted. The choice is made once, here, so later binding or
    // unbinding does not change this placement.
    p.link = findDirectBoard(ip_);
    if (!p.link)
      p.link = createUdpLink(ip_, static_cast<uint16_t>(stack->getUdpPort()), stack->getTimeoutUs(),
                             stack->getRetryCount());
    attach(p);
  }

 private:
  std::string ip_;
};

// --- Integer field ---------------------------------------------------------------------------

class IntFieldImpl : public IIntField {
 public:
  IntFieldImpl(const std::string& name, uint64_t sizeBits, bool isSigned, int lsBit, Mode mode)
      : name_(name), sizeBits_(sizeBits), signed_(isSigned), lsBit_(lsBit), mode_(mode) {}

  const char* getName() const override { return name_.c_str(); }
  // Rounds up to whole bytes, counting the bits skipped below lsBit. 12 bits from bit 4 give (4 +
  // 12 + 7) / 8 = 2 bytes; 64 bits from bit 7 give 9. The cast relies on create() having refused a
  // negative lsBit.
  uint64_t getSize() const override { return (static_cast<uint64_t>(lsBit_) + sizeBits_ + 7) / 8; }
  uint64_t getSizeBits() const override { return sizeBits_; }
  bool isSigned() const override { return signed_; }
  int getLsBit() const override { return lsBit_; }
  Mode getMode() const override { return mode_; }
  unsigned getWordSwap() const override { return 0; }

 private:
  std::string name_;
  uint64_t sizeBits_;
  bool signed_;
  int lsBit_;
  Mode mode_;
};

}  // namespace
}  // namespace detail
}  // namespace velk

using velk::detail::checkedName;

MMIODev IMMIODev::create(const char* name, uint64_t size, ByteOrder byteOrder) {
  std::string n = checkedName(name, "memory space");
  if (size == 0) throw InvalidArgError("Memory space \"" + n + "\" cannot have size 0");
  if (!velk::detail::validByteOrder(byteOrder))
    throw InvalidArgError("Invalid byte order " + std::to_string(static_cast<int>(byteOrder)) +
                          " for memory space \"" + n + "\"");
  // The object must be owned by a shared_ptr from the start, because selfField() and selfHub()
  // call shared_from_this().
  return boost::make_shared<velk::detail::MMIODevImpl>(n, size, byteOrder);
}

ProtoStackBuilder IProtoStackBuilder::create() {
  return boost::make_shared<velk::detail::ProtoStackBuilderImpl>();
}

NetIODev INetIODev::create(const char* name, const char* ipAddr) {
  std::string n = checkedName(name, "network device");
  if (!ipAddr) throw InvalidArgError("No IP address given for network device \"" + n + "\"");
  in_addr addr;
  // inet_pton() returns 1 only for a valid dotted address, so host names are refused, not looked
  // up. The parsed form is dropped; the device keeps the text, which is also what
  // findDirectBoard() is given.
  if (inet_pton(AF_INET, ipAddr, &addr) != 1)
    throw InvalidArgError("Invalid IPv4 address \"" + std::string(ipAddr) +
                          "\" for network device \"" + n + "\"");
  return boost::make_shared<velk::detail::NetIODevImpl>(n, ipAddr);
}

IntField IIntField::create(const char* name, uint64_t sizeBits, bool isSigned, int lsBit, Mode mode,
                           unsigned wordSwap) {
  std::string n = checkedName(name, "integer field");
  const std::string what = "Integer field \"" + n + "\": ";
  if (sizeBits < 1 || sizeBits > 64)
    throw InvalidArgError(what + "size of " + std::to_string(sizeBits) +
                          " bits is not within 1 to 64");
  // The start bit lies within the field's first byte; the placement offset selects that byte. A
  // field that starts 12 bits in therefore takes offset 1 and lsBit 4.
  if (lsBit < 0 || lsBit > 7)
    throw InvalidArgError(what + "least significant bit " + std::to_string(lsBit) +
                          " is not within 0 to 7");
  if (mode != RO && mode != WO && mode != RW)
    throw InvalidArgError(what + "invalid mode " + std::to_string(static_cast<int>(mode)));
  // Only 0 gets past this test, so the value is not stored and getWordSwap() returns a constant 0.
  if (wordSwap != 0)
    throw InvalidArgError(what + "word swap " + std::to_string(wordSwap) + " is not supported");
  return boost::make_shared<velk::detail::IntFieldImpl>(n, sizeBits, isSigned, lsBit, mode);
}
