#include "archive/prom_search.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "archive/archive_reader.h"
#include "core/descriptor.h"

namespace ombrel {
namespace archive {

namespace {

const uint64_t NO_ERASED_WORD = UINT64_MAX;

// A file in memory that the archive check reads with pread, as it reads a fetch's file.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("ombrel-archive-search", MFD_CLOEXEC)), error_(errno) {}

  int fd() const { return fd_.get(); }
  // Why the file could not be made or written ("" when it is fine).
  std::string problem() const {
    return fd_.valid() && error_ == 0 ? "" : core::systemMessage(error_);
  }

  // The file's contents become `bytes`; false (with problem()) when they cannot.
  bool hold(const std::vector<uint8_t>& bytes) {
    if (!fd_.valid()) return false;
    if (::ftruncate(fd_.get(), 0) != 0) return failed();
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed();
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  bool failed() {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  core::Descriptor fd_;
  int error_;
};

// How much of a candidate is inflated first: a bitstream's stray gzip header fails within a few
// bytes, so that only a plausible one is read out whole and checked.
const size_t PROBE_BYTES = 64u << 10;

// Whether the `size` bytes at `data`, the beginning of a candidate, inflate as gzip data without an
// error (to their end, or to the end of a gzip member). An error in them is one in the whole.
bool inflatesWithoutError(const uint8_t* data, size_t size) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) return true;  // no verdict here: the check decides
  std::vector<uint8_t> out(PROBE_BYTES);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  int result = Z_OK;
  while (z.avail_in > 0 && result == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR;
}

// The word at `a` begins a gzip header that inflating could take: the magic, method 8
// (deflate), no reserved flag bit.
bool beginsGzipHeader(const Flash& flash, uint64_t a) {
  return flash.bytes[a] == 0x1F && flash.bytes[a + 1] == 0x8B && flash.bytes[a + 2] == 0x08 &&
         (flash.bytes[a + 3] & 0xE0) == 0;
}

std::string addressList(const std::vector<uint32_t>& addresses) {
  std::string text;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += i + 1 == addresses.size() ? " and " : ", ";
    text += hexAddress(addresses[i]);
  }
  return text;
}

}  // namespace

std::string ArchiveSearch::said() const {
  if (found.size() == 1) return "an intact archive reads back at " + hexAddress(found[0]);
  if (!found.empty()) return "intact archives read back at " + addressList(found);
  if (complete)
    return "no intact archive reads back at any aligned address below " + hexAddress(bound);
  return "no intact archive reads back at an aligned address below " + hexAddress(stoppedAt) +
         " (the search stopped there: " + stopReason + ")";
}

ArchiveSearch findIntactArchives(const Flash& flash, uint32_t bound, const SearchBudget& budget) {
  ArchiveSearch search;
  search.bound = bound;
  const uint64_t end = std::min<uint64_t>(flash.size, bound);
  uint64_t bytesLeft = budget.maxBytes;
  uint64_t inflatedLeft = budget.maxInflatedBytes;
  const auto stop = [&](uint64_t at, const std::string& why) {
    search.complete = false;
    search.stoppedAt = static_cast<uint32_t>(at);
    search.stopReason = why;
  };
  MemoryFile file;
  // The first aligned erased word at or after the candidate, found once for all the candidates
  // before it: the search reads the flash about once, however many headers it holds.
  uint64_t erasedAt = 0;
  bool erasedKnown = false;
  uint64_t skipUntil = 0;  // the span of an archive found: its data holds no archive of its own
  for (uint64_t a = 0; a + 4 <= end; a += 4) {
    if (a < skipUntil || !beginsGzipHeader(flash, a)) continue;
    if (search.found.size() >= budget.maxFound) {
      stop(a, "it found " + std::to_string(search.found.size()));
      break;
    }
    if (search.probed >= budget.maxCandidates) {
      stop(a, "it tried " + std::to_string(search.probed) + " gzip headers");
      break;
    }
    ++search.probed;
    if (!erasedKnown || (erasedAt != NO_ERASED_WORD && erasedAt < a)) {
      erasedAt = NO_ERASED_WORD;
      const uint64_t scanReach = std::min<uint64_t>(flash.size, uint64_t(PROM_SCAN_BOUND) + 256);
      for (uint64_t w = a; w + 4 <= scanReach; w += 4)
        if (promWord(flash, w) == ERASED_WORD) {
          erasedAt = w;
          break;
        }
      erasedKnown = true;
    }
    // No gzip member is shorter than 18 bytes; and the beginning must inflate. The probe stops
    // short of the last word, which the tail trim alters.
    if (erasedAt != NO_ERASED_WORD && erasedAt - a < 20) continue;
    const uint64_t probe = std::min<uint64_t>(
        {PROBE_BYTES, erasedAt == NO_ERASED_WORD ? PROBE_BYTES : erasedAt - a - 4, flash.size - a});
    if (!inflatesWithoutError(flash.bytes + a, static_cast<size_t>(probe))) continue;
    // What the scan from here reads: up to that word, or on to the bound (wrapping at the
    // flash's end, as a board's reads do).
    const uint64_t reach =
        erasedAt != NO_ERASED_WORD ? erasedAt - a : uint64_t(PROM_SCAN_BOUND) - a + 256;
    if (reach > bytesLeft) {
      stop(a, "it read as many bytes as it may");
      break;
    }
    ++search.checked;
    const PromScan scan = scanProm(flash, static_cast<uint32_t>(a));
    bytesLeft -= std::min<uint64_t>(bytesLeft, 4 * scan.words);
    if (scan.outcome != PromScan::Outcome::Read) continue;
    if (!file.hold(scannedBytes(flash, scan))) {
      stop(a, "no file in memory to check the archive in: " + file.problem());
      break;
    }
    Limits limits;
    limits.maxInflatedBytes = inflatedLeft;
    uint64_t inflated = 0;
    const auto progress = [&inflated](const ReadProgress& p) {
      inflated = std::max(inflated, p.unpackedBytes + 512 * (p.members + 2));
    };
    try {
      const Inspection i = inspect(file.fd(), "the archive at " + hexAddress(a), limits, progress);
      inflatedLeft -= std::min(inflatedLeft, inflated);
      if (i.trailingZeros) {
        search.found.push_back(static_cast<uint32_t>(a));
        skipUntil = uint64_t(scan.endAddress) + 4;
      }
    } catch (const ArchiveError& e) {
      inflatedLeft -= std::min(inflatedLeft, inflated);
      if (e.kind() == ArchiveError::Kind::LimitExceeded) {
        stop(a, "it inflated as many bytes as it may");
        break;
      }
      if (e.kind() == ArchiveError::Kind::Unreadable) {
        stop(a, std::string("the file in memory cannot be read: ") + e.what());
        break;
      }
    }
  }
  return search;
}

}  // namespace archive
}  // namespace ombrel
