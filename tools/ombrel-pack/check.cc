#include "tools/ombrel-pack/check.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "archive/prom_layout.h"
#include "archive/prom_scan.h"
#include "archive/prom_search.h"
#include "tools/common/command_line.h"
#include "tools/common/sha256.h"
#include "tools/ombrel-pack/image_file.h"
#include "tools/ombrel-pack/report.h"
#include "tools/ombrel-pack/scratch.h"
#include "tools/ombrel-pack/source.h"

namespace ombrel_pack {

namespace {

namespace oa = ombrel::archive;
using ombrel::archive::hexAddress;
using ombrel::archive::plural;
using ombrel::tool::Failure;

// How far past the erased word that ended a scan --check looks for the archive's data going on.
const uint64_t CUT_SHORT_LOOKAHEAD = 64u << 10;

CheckResult verdictOf(int status, const std::string& verdict) {
  CheckResult r;
  r.status = status;
  r.verdict = verdict;
  return r;
}

// The verdict on the archive that `scan` of `image` found.
CheckResult verdictOnScan(const std::vector<uint8_t>& image, const CheckRequest& request,
                          const oa::PromScan& scan) {
  const uint32_t at = request.at;
  const oa::Flash flash{image.data(), image.size()};
  oa::ReadBack readBack;
  readBack.scan = scan;
  if (scan.outcome == oa::PromScan::Outcome::WrongMagic) {
    readBack.kind = oa::ReadBack::Kind::WrongMagic;
    CheckResult r = verdictOf(NO_ARCHIVE, readBack.problem());
    if (!request.atSet) {
      // Only where an archive reads back whole is worth a try, never a bitstream's 1F 8B.
      const oa::ArchiveSearch search = oa::findIntactArchives(flash, oa::PROM_SCAN_BOUND);
      r.warnings.push_back(
          "no gzip magic at " + hexAddress(at) + " in " + request.name +
          (request.wasHex ? " (Intel HEX)" : "") + "; " + search.said() +
          (search.found.empty() ? std::string() : ": try --at " + hexAddress(search.found[0])));
    }
    return r;
  }
  if (scan.outcome == oa::PromScan::Outcome::NoEnd) {
    readBack.kind = oa::ReadBack::Kind::NoEnd;
    return verdictOf(NO_ARCHIVE, readBack.problem());
  }

  Scratch scratch;
  const std::vector<uint8_t> read = oa::scannedBytes(flash, scan);
  const std::string file = scratch / READ_ARCHIVE_FILE;
  scratch.write(READ_ARCHIVE_FILE, read);
  std::string damage;
  oa::ArchiveError::Kind damageKind = oa::ArchiveError::Kind::Corrupt;
  try {
    const oa::Inspection i = oa::inspect(file);
    if (i.trailingZeros) {
      const std::string intact = "intact: " + plural(i.entries.size(), "member", "members") + ", " +
                                 plural(i.unpackedBytes, "byte", "bytes") + " unpacked (from " +
                                 hexAddress(at) + " up to the erased word at " +
                                 hexAddress(scan.endAddress) + ")";
      const Verdict fetch = judgeForFetch(i, request.flat);
      if (fetch.refused && !fetch.flatOnly)
        return verdictOf(NO_ARCHIVE, "refused by the fetch: " + fetch.reason);
      if (fetch.flatOnly && !request.flat)
        return verdictOf(NO_ARCHIVE,
                         intact + ", but the default fetch refuses it: " + fetch.reason);
      CheckResult r = verdictOf(DONE, intact);
      if (fetch.flatOnly)
        r.warnings.push_back(request.name + ": " + fetch.reason +
                             "; fetch it with ombrel-fetch --keep-root");
      return r;
    }
    damage = std::to_string(i.trailingBytes) + " bytes of other data after the last gzip member";
  } catch (const oa::ArchiveError& e) {
    damage = reasonOf(e, file);
    damageKind = e.kind();
  }

  // The last word's 0xFF bytes became zeros: if the archive reads with some of them kept, they
  // were its own last bytes.
  const uint32_t lastAddress = scan.endAddress - 4;
  const uint32_t last = oa::promWord(flash, lastAddress);
  std::vector<uint8_t> raw(read.begin(), read.begin() + 4 * (scan.words - 1));
  for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<uint8_t>(last >> shift));
  unsigned trailingFf = 0;
  while (trailingFf < 3 && (last >> (8 * trailingFf) & 0xFF) == 0xFF) ++trailingFf;
  for (unsigned dropped = 0; dropped < trailingFf; ++dropped) {
    const std::vector<uint8_t> kept(raw.begin(), raw.end() - dropped);
    scratch.write(READ_ARCHIVE_FILE, kept);
    try {
      // The erase fill kept as well reads as trailing garbage, not as the archive.
      if (oa::inspect(file).trailingBytes != 0) continue;
      readBack.kind = oa::ReadBack::Kind::TailTrimmed;
      readBack.at = static_cast<uint32_t>(at + kept.size() - 1);
      return verdictOf(NO_ARCHIVE, readBack.problem());
    } catch (const oa::ArchiveError&) {
    }
  }

  // Cut short: the archive stops before it is complete, and data goes on after the erased word
  // that ended the scan.
  if (damageKind == oa::ArchiveError::Kind::Truncated ||
      damageKind == oa::ArchiveError::Kind::Corrupt) {
    const uint64_t lookFrom = uint64_t(scan.endAddress) + 4;
    const uint64_t lookTo = std::min<uint64_t>(image.size(), lookFrom + CUT_SHORT_LOOKAHEAD);
    for (uint64_t a = lookFrom; a + 4 <= lookTo; a += 4) {
      if (oa::promWord(flash, a) == oa::ERASED_WORD) continue;
      return verdictOf(NO_ARCHIVE, "cut short at " + hexAddress(scan.endAddress) +
                                       " by an erased-looking word: the archive's data goes on "
                                       "at " +
                                       hexAddress(a));
    }
  }
  return verdictOf(NO_ARCHIVE, "damaged: the archive read from " + hexAddress(at) + " to " +
                                   hexAddress(scan.endAddress) + " does not read: " + damage);
}

}  // namespace

CheckResult checkImage(const std::vector<uint8_t>& image, const CheckRequest& request) {
  const oa::PromScan scan = oa::scanProm({image.data(), image.size()}, request.at);
  CheckResult r = verdictOnScan(image, request, scan);
  if (scan.outcome == oa::PromScan::Outcome::Read) r.erasedWord = scan.endAddress;
  return r;
}

int check(const Options& o) {
  try {
    const ImageFile file = loadImage(o.operand);
    if (file.bytes.empty()) throw Failure("IMAGE " + o.operand + " is empty", NO_ARCHIVE);
    if (o.at >= file.bytes.size())
      throw Failure("--at " + hexAddress(o.at) + " is beyond the image of " +
                        std::to_string(file.bytes.size()) + " bytes in " + o.operand,
                    NO_ARCHIVE);
    CheckRequest request;
    request.name = o.operand;
    request.wasHex = file.wasHex;
    request.at = o.at;
    request.atSet = o.atSet;
    request.flat = o.flat;
    const CheckResult result = checkImage(file.bytes, request);
    report(o.operand + " at " + hexAddress(o.at) + ": " + result.verdict);
    if (result.erasedWord) {
      // A fetch of this PROM writes the archive's words up to the erased word, with the tail
      // trim, whatever the verdict: its end address and its --json sha256.
      const uint32_t erased = *result.erasedWord;
      report("span: " + hexAddress(o.at) + " to " + hexAddress(uint64_t(erased) + 4) +
             ", the archive and the erased word at " + hexAddress(erased) + " that ends it");
      report("end address: " + hexAddress(erased));
      const oa::Flash flash{file.bytes.data(), file.bytes.size()};
      const std::vector<uint8_t> fetched = oa::scannedBytes(flash, oa::scanProm(flash, o.at));
      report("sha256: " + ombrel::tool::sha256Hex(fetched.data(), fetched.size()));
    }
    for (const std::string& w : result.warnings) warn(w);
    return result.status;
  } catch (const std::bad_alloc&) {
    throw Failure("not enough memory to check IMAGE " + o.operand, UNREADABLE);
  } catch (const ombrel::tool::DigestError& e) {
    throw Failure(std::string("cannot check IMAGE ") + o.operand + ": " + e.what(), UNREADABLE);
  } catch (const Failure& e) {
    // What is not the image's own fault is this host's: a scratch file, say.
    if (e.status() == PACK_FAILED) throw Failure(e.what(), UNREADABLE);
    throw;
  }
}

}  // namespace ombrel_pack
