// VELK framework, user interface (project stand-in).
//
// The device hierarchy: entries (fields) hang in devices at byte offsets; a network device at
// the root reaches the board through a protocol stack. Paths found by name from a hub resolve
// to absolute wire addresses; scalar views read and write integer fields through them.
//
// Every object is reached through a boost::shared_ptr handle named after its interface without
// the leading I. Calls that return a handle return a non-empty one or throw a VELKError.
// This header compiles as C++11 so that any host can include it.
#ifndef VELK_VELK_API_H
#define VELK_VELK_API_H

#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <exception>
#include <string>

enum ByteOrder { UNKNOWN = 0, LE = 12, BE = 21 };

// ---------------------------------------------------------------------------------------------
// Errors. Every failure of the framework or a device library is a VELKError or derived from it.

class VELKError : public std::exception {
 protected:
  std::string name_;

 public:
  explicit VELKError(const char* msg) : name_(msg ? msg : "") {}
  explicit VELKError(const std::string& msg) : name_(msg) {}
  virtual ~VELKError() throw() {}

  virtual const char* what() const throw() { return name_.c_str(); }
  virtual const std::string& getInfo() const { return name_; }
  virtual void prepend(const std::string& s) { name_.insert(0, s); }
  virtual void append(const std::string& s) { name_.append(s); }
};

// An argument the framework cannot use: a malformed IP text, a bad size, a wrong entry type.
class InvalidArgError : public VELKError {
 public:
  explicit InvalidArgError(const char* msg) : VELKError(msg) {}
  explicit InvalidArgError(const std::string& msg) : VELKError(msg) {}
};

// findByName named an entry that does not exist below the hub.
class NotFoundError : public VELKError {
 public:
  explicit NotFoundError(const char* msg) : VELKError(msg) {}
  explicit NotFoundError(const std::string& msg) : VELKError(msg) {}
};

// The hierarchy was put together in a way the framework cannot serve (an entry attached twice,
// a path that does not lead to a network device, an unsupported protocol version).
class ConfigurationError : public VELKError {
 public:
  explicit ConfigurationError(const char* msg) : VELKError(msg) {}
  explicit ConfigurationError(const std::string& msg) : VELKError(msg) {}
};

// The operating system refused a network operation (socket, send, receive).
class IOError : public VELKError {
 public:
  explicit IOError(const char* msg) : VELKError(msg) {}
  explicit IOError(const std::string& msg) : VELKError(msg) {}
};

// The board did not answer within the link's time-out after every retransmission.
// The text names the board (IP:port) and the wire address of the request.
class TimeoutError : public IOError {
 public:
  explicit TimeoutError(const char* msg) : IOError(msg) {}
  explicit TimeoutError(const std::string& msg) : IOError(msg) {}
};

// The board answered a transaction with a bus error (an unmapped or refused address).
class BusError : public IOError {
 public:
  explicit BusError(const char* msg) : IOError(msg) {}
  explicit BusError(const std::string& msg) : IOError(msg) {}
};

// ---------------------------------------------------------------------------------------------
// Handles.

class IField;
class IHub;
class IDev;
class IPath;
class IMMIODev;
class INetIODev;
class IIntField;
class IProtoStackBuilder;
class IScalVal_RO;
class IScalVal;

typedef boost::shared_ptr<IField> Field;
typedef boost::shared_ptr<const IHub> Hub;
typedef boost::shared_ptr<IDev> Dev;
typedef boost::shared_ptr<IPath> Path;
typedef boost::shared_ptr<IMMIODev> MMIODev;
typedef boost::shared_ptr<INetIODev> NetIODev;
typedef boost::shared_ptr<IIntField> IntField;
typedef boost::shared_ptr<IProtoStackBuilder> ProtoStackBuilder;
typedef boost::shared_ptr<IScalVal_RO> ScalVal_RO;
typedef boost::shared_ptr<IScalVal> ScalVal;

// ---------------------------------------------------------------------------------------------
// The hierarchy.

// Base of every entry that can be placed in a device.
class IField {
 public:
  virtual ~IField() {}
  virtual const char* getName() const = 0;
  // Size of one element of the entry, in bytes.
  virtual uint64_t getSize() const = 0;
};

// Something entries can be looked up from.
class IHub {
 public:
  virtual ~IHub() {}
  // Looks up "child/grandchild/..." below this hub; throws NotFoundError naming the
  // first missing component.
  virtual Path findByName(const char* path) const = 0;
};

// A device: a field that holds children.
class IDev : public IField, public IHub {
 public:
  static const unsigned DFLT_NELMS = 1;
  virtual unsigned getNumChildren() const = 0;
};

// A byte-addressed memory space; children sit at offsets inside it.
class IMMIODev : public IDev {
 public:
  static const uint64_t STRIDE_AUTO = ~static_cast<uint64_t>(0);
  static const uint64_t DFLT_STRIDE = STRIDE_AUTO;
  static const ByteOrder DFLT_BYTE_ORDER = UNKNOWN;

  static MMIODev create(const char* name, uint64_t size, ByteOrder byteOrder = DFLT_BYTE_ORDER);

  // Places `child` at `offset`, as `nelms` elements `stride` bytes apart (STRIDE_AUTO: the
  // child's own size). A byte order of UNKNOWN inherits this space's order.
  virtual void addAtAddress(Field child, uint64_t offset, unsigned nelms = DFLT_NELMS,
                            uint64_t stride = DFLT_STRIDE,
                            ByteOrder byteOrder = DFLT_BYTE_ORDER) = 0;
  virtual ByteOrder getByteOrder() const = 0;
};

// Describes how a network device reaches a child: protocol version, UDP port, time-outs.
class IProtoStackBuilder {
 public:
  enum TBQProtocolVersion { TBQ_UDP_NONE = -1, TBQ_UDP_V1 = 1, TBQ_UDP_V2 = 2, TBQ_UDP_V3 = 3 };

  static ProtoStackBuilder create();

  virtual void setTBQVersion(TBQProtocolVersion version) = 0;
  virtual TBQProtocolVersion getTBQVersion() const = 0;
  // The board's UDP port.
  virtual void setUdpPort(unsigned port) = 0;
  virtual unsigned getUdpPort() const = 0;
  // Time-out of one attempt, and how many retransmissions follow the first attempt.
  // Unset, they take the process defaults (see velk_transport.h).
  virtual void setTimeoutUs(uint64_t timeoutUs) = 0;
  virtual uint64_t getTimeoutUs() const = 0;
  virtual void setRetryCount(unsigned retries) = 0;
  virtual unsigned getRetryCount() const = 0;

  virtual ~IProtoStackBuilder() {}
};

// The root of a board's hierarchy: a device bound to the board's IPv4 address.
class INetIODev : public IDev {
 public:
  // `ipAddr` must be a dotted IPv4 address; anything else throws InvalidArgError naming it.
  static NetIODev create(const char* name, const char* ipAddr);

  // Places `child` under this device, reached through the stack `stack` describes.
  virtual void addAtStack(Field child, ProtoStackBuilder stack) = 0;
  virtual const char* getIpAddressString() const = 0;
};

// An integer register field of `sizeBits` bits starting at bit `lsBit` of its first byte.
class IIntField : public IField {
 public:
  enum Mode { RO = 1, WO = 2, RW = 3 };

  static const uint64_t DFLT_SIZE_BITS = 32;
  static const bool DFLT_IS_SIGNED = false;
  static const int DFLT_LS_BIT = 0;
  static const Mode DFLT_MODE = RW;
  static const unsigned DFLT_WORD_SWAP = 0;

  static IntField create(const char* name, uint64_t sizeBits = DFLT_SIZE_BITS,
                         bool isSigned = DFLT_IS_SIGNED, int lsBit = DFLT_LS_BIT,
                         Mode mode = DFLT_MODE, unsigned wordSwap = DFLT_WORD_SWAP);

  virtual uint64_t getSizeBits() const = 0;
  virtual bool isSigned() const = 0;
  virtual int getLsBit() const = 0;
  virtual Mode getMode() const = 0;
  virtual unsigned getWordSwap() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Paths and values.

// Elements [from, to] of an array entry.
class IndexRange {
  int from_;
  int to_;

 public:
  IndexRange(int from, int to) : from_(from), to_(to) {}
  explicit IndexRange(int index) : from_(index), to_(index) {}
  int getFrom() const { return from_; }
  int getTo() const { return to_; }
};

// The result of a lookup: from an origin hub down to one entry. A path keeps the whole
// hierarchy it was found in alive.
class IPath {
 public:
  virtual ~IPath() {}
  virtual std::string toString() const = 0;
  virtual Hub origin() const = 0;
  // The entry at the end of the path.
  virtual Field tail() const = 0;
  // Element count of the entry's placement.
  virtual unsigned getNelms() const = 0;
  virtual bool empty() const = 0;
  // Looks up `path` below the entry at the end of this path (which must be a device).
  virtual Path findByName(const char* path) const = 0;
  virtual Path clone() const = 0;
};

// Reads an integer field through a path.
class IScalVal_RO {
 public:
  virtual ~IScalVal_RO() {}
  // The path must end at an integer field that is not write-only.
  static ScalVal_RO create(Path path);

  virtual unsigned getNelms() const = 0;
  virtual uint64_t getSizeBits() const = 0;
  virtual bool isSigned() const = 0;
  virtual Path getPath() const = 0;

  // Reads up to `nelms` elements (all of `range` when given, else all elements) into `buf`;
  // returns the number of elements stored.
  virtual unsigned getVal(uint64_t* buf, unsigned nelms, IndexRange* range = 0) = 0;
  virtual unsigned getVal(uint32_t* buf, unsigned nelms, IndexRange* range = 0) = 0;
  virtual unsigned getVal(uint16_t* buf, unsigned nelms, IndexRange* range = 0) = 0;
  virtual unsigned getVal(uint8_t* buf, unsigned nelms, IndexRange* range = 0) = 0;
};

// Reads and writes an integer field through a path.
class IScalVal : public IScalVal_RO {
 public:
  // The path must end at an integer field in mode RW.
  static ScalVal create(Path path);

  virtual unsigned setVal(const uint64_t* buf, unsigned nelms, IndexRange* range = 0) = 0;
  virtual unsigned setVal(const uint32_t* buf, unsigned nelms, IndexRange* range = 0) = 0;
  // Writes `value` to every element (of `range` when given).
  virtual unsigned setVal(uint64_t value, IndexRange* range = 0) = 0;
};

#endif  // VELK_VELK_API_H
