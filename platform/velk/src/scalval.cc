// Scalar views: reading and writing integer fields through a path.
#include <algorithm>
#include <boost/make_shared.hpp>

#include "internal.h"

namespace velk {
namespace {

// A run of bytes read or written in one transaction, and where it sits in the local buffer.
struct Span {
  uint32_t address;
  uint32_t length;
  // Spans lie packed end to end in the buffer, so this is the sum of the lengths of the spans
  // before it, whatever gaps separate them on the board.
  size_t at;
};

// One class serves read-only and read/write views. Construction fixes the field's geometry and the
// resolved address, so get() and set() never walk the path again; both go through select(),
// layout() and transfer() and differ in whether they extract or insert bits.
class ScalValImpl : public IScalVal {
 public:
  ScalValImpl(const Path& path, const IntField& field, const Resolved& resolved, bool writable)
      : path_(path),
        field_(field),
        r_(resolved),
        writable_(writable),
        sizeBits_(static_cast<unsigned>(field->getSizeBits())),
        lsBit_(static_cast<unsigned>(field->getLsBit())),
        signed_(field->isSigned()),
        bytes_(static_cast<unsigned>(field->getSize())) {}

  unsigned getNelms() const override { return r_.nelms; }
  uint64_t getSizeBits() const override { return sizeBits_; }
  bool isSigned() const override { return signed_; }
  Path getPath() const override { return path_; }

  unsigned getVal(uint64_t* buf, unsigned nelms, IndexRange* range) override {
    return get(buf, nelms, range);
  }
  unsigned getVal(uint32_t* buf, unsigned nelms, IndexRange* range) override {
    return get(buf, nelms, range);
  }
  unsigned getVal(uint16_t* buf, unsigned nelms, IndexRange* range) override {
    return get(buf, nelms, range);
  }
  unsigned getVal(uint8_t* buf, unsigned nelms, IndexRange* range) override {
    return get(buf, nelms, range);
  }

  unsigned setVal(const uint64_t* buf, unsigned nelms, IndexRange* range) override {
    return set(buf, false, nelms, range);
  }
  unsigned setVal(const uint32_t* buf, unsigned nelms, IndexRange* range) override {
    return set(buf, false, nelms, range);
  }
  // Passing the full element count leaves the choice to the range: without one, the value goes to
  // every element.
  unsigned setVal(uint64_t value, IndexRange* range) override {
    return set(&value, true, r_.nelms, range);
  }

 private:
  struct Selection {
    unsigned from;
    unsigned count;
  };

  Selection select(unsigned nelms, const IndexRange* range) const;
  // Lays out the 4-byte-aligned spans that cover the selected elements; elemAt receives the
  // buffer offset of each element's first byte. Returns the buffer size.
  size_t layout(const Selection& sel, std::vector<Span>* spans, std::vector<size_t>* elemAt) const;
  void transfer(Transaction::Op op, const std::vector<Span>& spans, std::vector<uint8_t>* bytes);
  // Significance of byte k of an element in the effective byte order (0: least significant).
  unsigned significance(unsigned k) const { return r_.byteOrder == BE ? bytes_ - 1 - k : k; }
  uint64_t extract(const uint8_t* p) const;
  void insert(uint8_t* p, uint64_t value) const;
  bool coversWholeWords(const Selection& sel) const;

  template <typename T>
  unsigned get(T* buf, unsigned nelms, IndexRange* range);
  template <typename T>
  unsigned set(const T* buf, bool broadcast, unsigned nelms, IndexRange* range);

  Path path_;
  IntField field_;
  // Its byte order is LE or BE, never UNKNOWN, because resolve() falls back to LE; significance()
  // depends on that.
  Resolved r_;
  bool writable_;
  unsigned sizeBits_;
  unsigned lsBit_;
  bool signed_;
  // Bytes one element occupies, which may differ from r_.stride, the distance between the starts
  // of neighbours.
  unsigned bytes_;
};

ScalValImpl::Selection ScalValImpl::select(unsigned nelms, const IndexRange* range) const {
  Selection sel;
  if (!range) {
    sel.from = 0;
    // Asking for more elements than exist is not an error here; the count is cut and the caller
    // learns it from the return value.
    sel.count = std::min(nelms, r_.nelms);
    return sel;
  }
  const int from = range->getFrom();
  const int to = range->getTo();
  // Both ends are inclusive. The sign checks come first, so the cast of `to` sees no negative
  // number.
  if (from < 0 || to < from || static_cast<unsigned>(to) >= r_.nelms) {
    throw InvalidArgError("Index range [" + std::to_string(from) + ", " + std::to_string(to) +
                          "] is outside the " + std::to_string(r_.nelms) + " element(s) of \"" +
                          path_->toString() + "\"");
  }
  sel.from = static_cast<unsigned>(from);
  // With range [2, 5] and nelms 3, from is 2 and count is min(3, 4) = 3, so element 5 is left out.
  sel.count = std::min(nelms, static_cast<unsigned>(to - from + 1));
  return sel;
}

size_t ScalValImpl::layout(const Selection& sel, std::vector<Span>* spans,
                           std::vector<size_t>* elemAt) const {
  spans->clear();
  elemAt->resize(sel.count);
  for (unsigned i = 0; i < sel.count; ++i) {
    // 64-bit arithmetic, because an element may end exactly at 2^32, which a 32-bit end address
    // would wrap to 0.
    const uint64_t a = r_.address + static_cast<uint64_t>(sel.from + i) * r_.stride;
    const uint64_t start = a & ~static_cast<uint64_t>(3);
    // Rounds outward to whole words: a 4-byte element at 0x102 gives start 0x100 and end 0x108, a
    // span of 8 bytes.
    const uint64_t end = (a + bytes_ + 3) & ~static_cast<uint64_t>(3);
    // Addresses never decrease with i, so comparing with the last span is enough. Elements that
    // share a word must share one copy of it in the buffer; with two copies, the later write would
    // put back old bits over the earlier element. Two 2-byte elements at 0x100 and 0x102 yield one
    // 4-byte span with buffer offsets 0 and 2.
    if (!spans->empty() &&
        start <= spans->back().address + static_cast<uint64_t>(spans->back().length)) {
      Span& s = spans->back();
      s.length = static_cast<uint32_t>(std::max<uint64_t>(s.address + s.length, end) - s.address);
    } else {
      Span s;
      s.address = static_cast<uint32_t>(start);
      s.length = static_cast<uint32_t>(end - start);
      s.at = spans->empty() ? 0 : spans->back().at + spans->back().length;
      spans->push_back(s);
    }
    (*elemAt)[i] = spans->back().at + static_cast<size_t>(a - spans->back().address);
  }
  return spans->empty() ? 0 : spans->back().at + spans->back().length;
}

void ScalValImpl::transfer(Transaction::Op op, const std::vector<Span>& spans,
                           std::vector<uint8_t>* bytes) {
  std::vector<Transaction> ts(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    ts[i].op = op;
    ts[i].address = spans[i].address;
    ts[i].length = spans[i].length;
    // The transactions point straight into the caller's buffer, so it must already have the size
    // layout() returned and must not be resized during the call.
    ts[i].data = bytes->data() + spans[i].at;
    ts[i].status = Transaction::OK;
  }
  executeChecked(*r_.target, ts.data(), ts.size());
}

// The element's bytes form one integer in the effective byte order; the field is its bits
// [lsBit, lsBit + sizeBits).
uint64_t ScalValImpl::extract(const uint8_t* p) const {
  uint64_t v = 0;
  const unsigned fieldEnd = lsBit_ + sizeBits_;
  for (unsigned k = 0; k < bytes_; ++k) {
    const unsigned low = 8 * significance(k);
    const unsigned lo = std::max(low, lsBit_);
    const unsigned hi = std::min(low + 8, fieldEnd);
    // This byte holds no bit of the field.
    if (lo >= hi) continue;
    // For lsBit 4, 8 bits and little-endian bytes B0 0A, byte 0 gives 0xB at bit 0 and byte 1
    // gives 0xA at bit 4, so v becomes 0xAB.
    const unsigned bits = (p[k] >> (lo - low)) & ((1u << (hi - lo)) - 1);
    v |= static_cast<uint64_t>(bits) << (lo - lsBit_);
  }
  // Sign extension to 64 bits: 0x80 in a signed 8-bit field becomes 0xFFFFFFFFFFFFFF80. A 64-bit
  // field is excluded because it needs no extension and a shift by 64 is undefined.
  if (signed_ && sizeBits_ < 64 && (v >> (sizeBits_ - 1)) & 1) v |= ~0ULL << sizeBits_;
  return v;
}

void ScalValImpl::insert(uint8_t* p, uint64_t value) const {
  const unsigned fieldEnd = lsBit_ + sizeBits_;
  for (unsigned k = 0; k < bytes_; ++k) {
    const unsigned low = 8 * significance(k);
    const unsigned lo = std::max(low, lsBit_);
    const unsigned hi = std::min(low + 8, fieldEnd);
    if (lo >= hi) continue;
    const unsigned mask = ((1u << (hi - lo)) - 1) << (lo - low);
    // The inverse of extract(): writing 0xAB at lsBit 4 puts 0xB0 under mask 0xF0 in byte 0 and
    // 0x0A under mask 0x0F in byte 1. Value bits above the field's width are dropped without an
    // error.
    const unsigned bits = static_cast<unsigned>(value >> (lo - lsBit_)) << (lo - low);
    p[k] = static_cast<uint8_t>((p[k] & ~mask) | (bits & mask));
  }
}

bool ScalValImpl::coversWholeWords(const Selection& sel) const {
  // A field that fills just part of its bytes, such as 12 bits in 2 bytes, shares its words with
  // other data; false makes set() read before it writes.
  if (lsBit_ != 0 || sizeBits_ != 8 * bytes_ || bytes_ % 4 != 0 || r_.address % 4 != 0)
    return false;
  return sel.count <= 1 || (r_.stride % 4 == 0 && r_.stride >= bytes_);
}

template <typename T>
unsigned ScalValImpl::get(T* buf, unsigned nelms, IndexRange* range) {
  const Selection sel = select(nelms, range);
  // Returning before the buffer check lets a caller pass a null buffer with nelms 0, though a bad
  // range still throws.
  if (sel.count == 0) return 0;
  if (!buf) throw InvalidArgError("No buffer given to read \"" + path_->toString() + "\"");
  std::vector<Span> spans;
  std::vector<size_t> elemAt;
  std::vector<uint8_t> bytes(layout(sel, &spans, &elemAt));
  transfer(Transaction::READ, spans, &bytes);
  // A T narrower than the field keeps the low bits: 0x1234 read into a uint8_t gives 0x34.
  for (unsigned i = 0; i < sel.count; ++i) buf[i] = static_cast<T>(extract(&bytes[elemAt[i]]));
  return sel.count;
}

template <typename T>
unsigned ScalValImpl::set(const T* buf, bool broadcast, unsigned nelms, IndexRange* range) {
  if (!writable_) throw InvalidArgError("\"" + path_->toString() + "\" is viewed read-only");
  const Selection sel = select(nelms, range);
  if (sel.count == 0) return 0;
  if (!buf) throw InvalidArgError("No buffer given to write \"" + path_->toString() + "\"");
  std::vector<Span> spans;
  std::vector<size_t> elemAt;
  std::vector<uint8_t> bytes(layout(sel, &spans, &elemAt));
  // Bytes around a field that does not cover whole words keep what the board holds.
  if (!coversWholeWords(sel)) transfer(Transaction::READ, spans, &bytes);
  // A broadcast reads buf[0] alone, so one value suffices as its buffer. Narrower sources are
  // zero-extended: 0xFFFFFFFF from a uint32_t buffer sets just the low half of a 64-bit field.
  for (unsigned i = 0; i < sel.count; ++i)
    insert(&bytes[elemAt[i]], static_cast<uint64_t>(broadcast ? buf[0] : buf[i]));
  transfer(Transaction::WRITE, spans, &bytes);
  return sel.count;
}

ScalVal makeScalVal(const Path& path, bool writable) {
  if (!path) throw InvalidArgError("No path given for a scalar view");
  IntField field = boost::dynamic_pointer_cast<IIntField>(path->tail());
  if (!field) throw InvalidArgError("\"" + path->toString() + "\" is not an integer field");
  // Applies to writable views too, since set() may have to read the words around a field first.
  if (field->getMode() == IIntField::WO)
    throw InvalidArgError("\"" + path->toString() + "\" is write-only and cannot be read");
  if (writable && field->getMode() != IIntField::RW)
    throw InvalidArgError("\"" + path->toString() + "\" is read-only and cannot be written");
  // Resolving here makes a path without a network device or link fail at creation, with
  // ConfigurationError, instead of at the first access.
  return boost::make_shared<ScalValImpl>(path, field, resolve(path), writable);
}

}  // namespace
}  // namespace velk

ScalVal_RO IScalVal_RO::create(Path path) { return velk::makeScalVal(path, false); }

ScalVal IScalVal::create(Path path) { return velk::makeScalVal(path, true); }
