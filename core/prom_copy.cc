#include "core/prom_copy.h"

#include <errno.h>
#include <unistd.h>

#include <boost/endian/conversion.hpp>
#include <vector>

#include "core/failure.h"

namespace ombrel {
namespace core {
namespace {

// Each write call costs the file system more than copying the bytes does, so the archive goes
// out 64 KiB at a time.
const size_t bufferBytes = 64 * 1024;

// Collects bytes and writes them to a descriptor in large pieces.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(bufferBytes); }
  // What was copied before a failure of the PROM stays in the file.
  ~BufferedWriter() {
    try {
      flush();
    } catch (const CoreError&) {
    }
  }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  void append(const unsigned char* data, size_t n) {
    if (buffer_.size() + n > bufferBytes) flush();
    buffer_.insert(buffer_.end(), data, data + n);
  }
  // Writes out what is buffered; throws OutputUnwritable when the file takes no more.
  void flush() {
    const unsigned char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : ENOSPC;
        buffer_.clear();
        fail(FailureKind::OutputUnwritable, "cannot write the output file: " + systemMessage(error),
             error);
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    written_ += buffer_.size();
    buffer_.clear();
  }
  uint64_t written() const { return written_ + buffer_.size(); }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  uint64_t written_ = 0;
};

[[noreturn]] void failAt(FailureKind kind, const std::string& reason, uint32_t start,
                         uint32_t address, uint32_t firstWord) {
  Failure f;
  f.kind = kind;
  f.reason = reason;
  f.startAddress = start;
  f.address = address;
  f.firstWord = firstWord;
  throw CoreError(std::move(f));
}

}  // namespace

size_t tailTrimmedBytes(uint32_t word, unsigned char out[5]) {
  boost::endian::store_big_u32(out, word);
  out[4] = 0;
  int i = 3;
  while (i >= 0 && out[i] == 0xFF) out[i--] = 0;
  // No erase fill to turn into zeros: the end is marked with one appended zero byte.
  return i == 3 ? 5 : 4;
}

CopyResult copyArchive(PromSource& prom, uint32_t start, int fd,
                       const std::function<void(const CopyProgress&)>& progress) {
  CopyResult result;
  result.startAddress = start;
  BufferedWriter out(fd);
  std::vector<uint32_t> words(PROM_BLOCK_WORDS, 0);
  unsigned char bytes[4 * PROM_BLOCK_WORDS];
  bool firstBlock = true;
  uint32_t address = start;
  uint32_t heldBack = 0;  // the last data word seen, written once it is known not to be the last
  unsigned erasedAt = 0;

  for (;;) {
    // No stored archive reaches past the bound; a start at or beyond it fails before the PROM
    // is touched.
    if (address >= PROM_SCAN_BOUND)
      failAt(FailureKind::NoEnd, "no erased word ends the archive below the scan bound", start,
             address, result.firstWord);
    if (firstBlock) prom.selectAddressing32();
    prom.readBlock(address, words.data());

    if (firstBlock) {
      result.firstWord = words[0];
      if (static_cast<uint16_t>(words[0] >> 16) != GZIP_MAGIC)
        failAt(FailureKind::WrongMagic, "the first word holds no gzip magic", start, address,
               words[0]);
    }
    for (erasedAt = 0; erasedAt < PROM_BLOCK_WORDS && words[erasedAt] != ERASED_WORD; ++erasedAt) {
    }
    if (erasedAt == 0) break;

    // The held-back word goes out only now that it is known not to be the last, followed by the
    // block's words before the new held-back one.
    unsigned char* at = bytes;
    if (!firstBlock) {
      boost::endian::store_big_u32(at, heldBack);
      at += 4;
    }
    firstBlock = false;
    heldBack = words[erasedAt - 1];
    for (unsigned k = 0; k + 1 < erasedAt; ++k, at += 4) boost::endian::store_big_u32(at, words[k]);
    out.append(bytes, static_cast<size_t>(at - bytes));

    if (erasedAt < PROM_BLOCK_WORDS) break;
    address += PROM_BLOCK_BYTES;
    if (progress) {
      CopyProgress p;
      p.nextAddress = address;
      p.bytesWritten = out.written();
      progress(p);
    }
  }

  unsigned char tail[5];
  out.append(tail, tailTrimmedBytes(heldBack, tail));
  out.flush();
  result.endAddress = address + 4 * erasedAt;
  result.bytesWritten = out.written();
  return result;
}

}  // namespace core
}  // namespace ombrel
