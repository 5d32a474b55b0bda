// Declarations shared by the framework's translation units; not installed.
#ifndef VELK_SRC_INTERNAL_H
#define VELK_SRC_INTERNAL_H

#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "velk/velk_api.h"
#include "velk/velk_transport.h"

namespace velk {
namespace detail {

// Where a child sits in its device. Placements in a network device carry the child's link.
struct Placement {
  Field child;
  uint64_t offset;
  unsigned nelms;
  uint64_t stride;  // STRIDE_AUTO already replaced by the child's size
  ByteOrder byteOrder;
  TransactionTarget link;
};

// What every framework device has: a name, its placements and a weak link to the device it
// hangs in. Devices hold their children strongly and their parent weakly, so a handle on the
// root keeps the whole tree alive and nothing forms a cycle.
class DevCore {
 public:
  explicit DevCore(const std::string& name);
  virtual ~DevCore();
  DevCore(const DevCore&) = delete;
  DevCore& operator=(const DevCore&) = delete;

  const std::string& name() const { return name_; }
  virtual bool isNetwork() const = 0;
  // The byte order children inherit; UNKNOWN when the device sets none.
  virtual ByteOrder ownByteOrder() const = 0;
  // This device as a shared field handle.
  virtual Field selfField() const = 0;
  virtual Hub selfHub() const = 0;

  bool findChild(const std::string& childName, Placement* out) const;
  bool placementOf(const IField* child, Placement* out) const;
  Field parent() const;
  unsigned numChildren() const;

  Path findFrom(const char* path) const;

 protected:
  // Records `placement` after checking that its child is not attached anywhere, does not
  // contain this device and has a name that is new here.
  void attach(const Placement& placement);

 private:
  void setParent(const Field& parent);

  std::string name_;
  mutable std::mutex mutex_;
  std::vector<Placement> children_;
  boost::weak_ptr<IField> parent_;
};

DevCore* devCoreOf(const IField* field);
const DevCore* devCoreOf(const IHub* hub);

// Throws InvalidArgError unless `name` is a non-empty entry name without '/'.
std::string checkedName(const char* name, const char* what);

// "0x%08X"
std::string hex32(uint64_t value);
// "read of 4 bytes at 0x00000800"
std::string describeTransaction(const Transaction& t);
const char* byteOrderName(ByteOrder order);

// One element of a path: the placement of an entry and what its container contributes.
struct PathElem {
  Placement placement;
  ByteOrder containerOrder;
  bool containerIsNetwork;
};

class PathImpl : public IPath {
 public:
  PathImpl(const Hub& origin, const std::string& originName, const std::vector<PathElem>& elems);

  std::string toString() const override;
  Hub origin() const override { return origin_; }
  Field tail() const override;
  unsigned getNelms() const override;
  bool empty() const override { return elems_.empty(); }
  Path findByName(const char* path) const override;
  Path clone() const override;

  const std::vector<PathElem>& elems() const { return elems_; }
  const std::string& originName() const { return originName_; }

  // Walks `path` down from `start`, the device at the end of `elems` (the origin when
  // `elems` is empty), and returns the extended path.
  static Path lookup(const Hub& origin, const std::string& originName, std::vector<PathElem> elems,
                     const DevCore& start, const char* path);

 private:
  Hub origin_;
  std::string originName_;
  std::vector<PathElem> elems_;
};

// Throws InvalidArgError unless the time-out is 1 us to one hour; the text names `board` when
// it is not empty.
void checkTimeout(uint64_t timeoutUs, const std::string& board);

// A UDP link to ipText:port with its own socket; throws IOError when no socket is available.
TransactionTarget createUdpLink(const std::string& ipText, uint16_t port, uint64_t timeoutUs,
                                unsigned retries);
// The counters of a link made by createUdpLink; false for any other target.
bool udpLinkStats(const ITransactionTarget& target, LinkStats* stats);

// The in-process board bound to `ipText`, or an empty handle.
TransactionTarget findDirectBoard(const std::string& ipText);

}  // namespace detail
}  // namespace velk

#endif  // VELK_SRC_INTERNAL_H
