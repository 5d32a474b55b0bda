#include "tools/ombrel-pack/pack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "archive/intel_hex.h"
#include "archive/prom_layout.h"
#include "archive/prom_scan.h"
#include "tools/common/command_line.h"
#include "tools/common/file_io.h"
#include "tools/common/sha256.h"
#include "tools/ombrel-pack/check.h"
#include "tools/ombrel-pack/flashrom_layout.h"
#include "tools/ombrel-pack/image_file.h"
#include "tools/ombrel-pack/report.h"
#include "tools/ombrel-pack/scratch.h"
#include "tools/ombrel-pack/source.h"
#include "tools/ombrel-pack/tree.h"

namespace ombrel_pack {

namespace {

namespace oa = ombrel::archive;
using ombrel::archive::hexAddress;
using ombrel::archive::plural;
using ombrel::tool::Failure;

std::string hexByte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// The archive that --check reads as intact at ADDR in `image`: its span, from ADDR to the end of
// the erased word that ends it. None when --check says anything else there.
std::optional<uint64_t> intactSpanEnd(const std::vector<uint8_t>& image, const Options& o,
                                      std::string* verdict) {
  CheckRequest request;
  request.name = "BASE " + o.image;
  request.at = o.at;
  request.atSet = true;
  request.flat = true;  // the fetch's view of the old tree does not matter to its span
  const CheckResult checked = checkImage(image, request);
  if (verdict) *verdict = checked.verdict;
  if (checked.status != DONE || !checked.erasedWord) return std::nullopt;
  const uint64_t end = uint64_t(*checked.erasedWord) + 4;
  if (end > image.size()) {  // read on from the image's start, as a board's reads wrap
    if (verdict) *verdict = checked.verdict + ", but its span runs past the end of BASE";
    return std::nullopt;
  }
  return end;
}

// BASE, which must be erased where the archive's first word goes; with --replace, it must hold
// an intact archive there instead, whose span is erased in the image returned and given in
// `replacedEnd`.
std::vector<uint8_t> baseImage(const Options& o, std::optional<uint64_t>* replacedEnd) {
  std::vector<uint8_t> image =
      loadBase(o.image, o.capacitySet ? o.capacity : DEFAULT_CAPACITY, o.capacitySet);
  if (uint64_t(o.at) + 8 > image.size())
    throw Failure("BASE " + o.image + " holds " + std::to_string(image.size()) +
                  " bytes, too few for an archive at " + hexAddress(o.at));
  const oa::Flash flash{image.data(), image.size()};
  if (o.replace) {
    if (oa::promWord(flash, o.at) == oa::ERASED_WORD)
      throw Failure("BASE " + o.image + " is erased at " + hexAddress(o.at) +
                    ": it holds no archive there to replace (without --replace the archive is "
                    "written there)");
    std::string verdict;
    const std::optional<uint64_t> end = intactSpanEnd(image, o, &verdict);
    if (!end)
      throw Failure("BASE " + o.image + " holds no intact archive at " + hexAddress(o.at) +
                    " to replace: " + verdict + "; nothing is overwritten");
    std::fill(image.begin() + o.at, image.begin() + static_cast<std::ptrdiff_t>(*end), 0xFF);
    *replacedEnd = end;
    return image;
  }
  if (image[o.at] != 0xFF) {
    if (const std::optional<uint64_t> end = intactSpanEnd(image, o, nullptr))
      throw Failure("BASE " + o.image + " holds an intact archive at " + hexAddress(o.at) +
                    " (its span " + hexAddress(o.at) + " to " + hexAddress(*end) +
                    "), where the archive must go; nothing is overwritten: use --replace to "
                    "replace it");
    throw Failure("BASE " + o.image + " holds data at " + hexAddress(o.at) + " (byte " +
                  hexByte(image[o.at]) + "), where the archive must go; nothing is overwritten");
  }
  return image;
}

}  // namespace

// Returns an empty string when there is nothing to warn of: Intel HEX holds the span alone, BASE
// brings the chip's contents, a layout file limits the programming to the span, or the span fills
// the whole PROM.
std::string eraseFillWarning(const Options& o, uint64_t capacity, uint64_t start, uint64_t end) {
  if (o.format != "bin" || o.imageSet || o.layoutSet || (start == 0 && end == capacity)) return "";
  const std::string out = ombrel::tool::isStandardOutput(o.out) ? std::string("the image") : o.out;
  return out + " is the whole PROM of " + plural(capacity, "byte", "bytes") +
         ", erased (0xFF) outside the span " + hexAddress(start) + " to " + hexAddress(end) +
         ": written whole to a chip (flashrom -w) it erases everything else there, such as the "
         "FPGA's bitstream; program the span alone with the layout file of --layout FILE "
         "(flashrom -l FILE -i " +
         LAYOUT_REGION + " -w), or build on the chip's contents with --image BASE";
}

std::string chipSizeWarning(const Options& o, uint64_t capacity) {
  if (!o.layoutSet || o.capacitySet || o.imageSet) return "";
  const std::string out = ombrel::tool::isStandardOutput(o.out) ? std::string("the image") : o.out;
  return "--layout without --capacity: " + out + " is " + plural(capacity, "byte", "bytes") +
         ", the default capacity, and flashrom writes only an image of the chip's size (it "
         "refuses this one for a smaller chip): give --capacity the chip's size, or build on "
         "the chip's contents with --image BASE";
}

int pack(const Options& o) {
  if (ombrel::tool::isStandardOutput(o.out)) reportToStandardError();
  const std::optional<uint32_t> epoch = sourceDateEpoch(std::getenv("SOURCE_DATE_EPOCH"));

  // Everything that can be refused without the archive is refused before it is built.
  ombrel::tool::checkOutputPath("OUT", o.out);
  if (o.layoutSet) ombrel::tool::checkOutputPath("LAYOUT", o.layout);
  std::vector<uint8_t> image;
  uint64_t capacity = o.capacity;
  std::optional<uint64_t> replacedEnd;  // --replace: the end of the old archive's span
  if (o.imageSet) {
    image = baseImage(o, &replacedEnd);
    capacity = image.size();
  }
  // The archive, the rest of its last word and the erased word after it must fit below both.
  const uint64_t limit = std::min<uint64_t>(capacity, oa::PROM_SCAN_BOUND);
  SourceRequest request;
  request.path = o.operand;
  request.top = o.top;
  request.room = limit - o.at - 4;
  request.sourceDateEpoch = epoch;

  Scratch scratch;
  const Source source = loadSource(request, scratch);
  report(source.description);
  if (!source.tar.empty())
    report(epoch ? "times: modification times clamped to SOURCE_DATE_EPOCH " +
                       std::to_string(*epoch) + ", the gzip header's time"
                 : std::string("times: modification times as on disk"));
  const Verdict verdict = judgeForFetch(source.inspection, o.flat);
  if (verdict.refused)
    throw Failure("SOURCE " + o.operand + ": " + verdict.reason +
                  (verdict.flatOnly ? "; --flat packs it all the same" : ""));
  if (verdict.flatOnly)
    warn("SOURCE " + o.operand + ": " + verdict.reason +
         "; the default fetch refuses this archive: fetch it with ombrel-fetch --keep-root");

  oa::PromLayout layout;
  try {
    layout = oa::layOutArchive(source.archive, source.tar.empty() ? nullptr : &source.tar);
  } catch (const oa::LayoutError& e) {
    throw Failure("SOURCE " + o.operand + ": " + e.what());
  }
  report("layout: " + layout.report.summary);
  for (const std::string& d : layout.report.details) report("layout: " + d);

  const uint64_t words = (layout.bytes.size() + 3) / 4;
  const uint64_t erasedAt = uint64_t(o.at) + 4 * words;  // the erased word that ends it
  const uint64_t end = erasedAt + 4;
  if (end > oa::PROM_SCAN_BOUND)
    throw Failure("the archive of " + std::to_string(layout.bytes.size()) + " bytes at " +
                  hexAddress(o.at) + " would end at " + hexAddress(end) + ", past the scan bound " +
                  hexAddress(oa::PROM_SCAN_BOUND));
  if (end > capacity)
    throw Failure("the archive of " + std::to_string(layout.bytes.size()) + " bytes at " +
                  hexAddress(o.at) + " would end at " + hexAddress(end) + ", past the " +
                  (o.imageSet ? "end of BASE " + o.image + " at " : std::string("capacity of ")) +
                  std::to_string(capacity) + " bytes");
  if (o.imageSet) {
    for (uint64_t a = o.at; a < end; ++a)
      if (image[a] != 0xFF)
        throw Failure("BASE " + o.image + " holds data at " + hexAddress(a) + " (byte " +
                      hexByte(image[a]) + "), where the span " + hexAddress(o.at) + " to " +
                      hexAddress(end) + " must be erased; nothing is overwritten");
  } else {
    image.assign(static_cast<size_t>(capacity), 0xFF);
  }
  std::copy(layout.bytes.begin(), layout.bytes.end(), image.begin() + o.at);

  // What a board would read from the image, by the same model as --check.
  const oa::Flash flash{image.data(), image.size()};
  const oa::ReadBack back = oa::readBack(layout.bytes, flash, o.at);
  if (back.kind != oa::ReadBack::Kind::Exact)
    throw Failure("the image built does not read back exact: " + back.problem());

  report("archive: " + plural(layout.bytes.size(), "byte", "bytes"));
  report("VELK_TARBALL_ADDR_C: " + hexAddress(o.at));
  if (replacedEnd)
    report("replaced: the archive BASE held at " + hexAddress(o.at) + ", its span " +
           hexAddress(o.at) + " to " + hexAddress(*replacedEnd) + " erased (0xFF)");
  report("span: " + hexAddress(o.at) + " to " + hexAddress(end) +
         ", the archive and the erased word at " + hexAddress(erasedAt) + " that ends it");
  // What a fetch of this image writes, the tail trim's bytes included: the digest its --json
  // reports.
  const std::vector<uint8_t> fetched = oa::scannedBytes(flash, back.scan);
  try {
    report("sha256: " + ombrel::tool::sha256Hex(fetched.data(), fetched.size()));
  } catch (const ombrel::tool::DigestError& e) {
    throw Failure(std::string("the image built: ") + e.what());
  }
  // Where the old span reaches past the new one, its rest is programmed too (erased), so that
  // the chip holds no trace of the old archive.
  const uint64_t programmedEnd = std::max<uint64_t>(end, replacedEnd.value_or(0));
  if (programmedEnd > end)
    report("programmed: " + hexAddress(o.at) + " to " + hexAddress(programmedEnd) +
           ", the span and the erased rest of the old one");

  const std::string outName =
      ombrel::tool::isStandardOutput(o.out) ? std::string("standard output") : o.out;
  if (o.format == "hex") {
    const std::string text = oa::intelHex(image.data(), o.at, programmedEnd);
    ombrel::tool::writeOutputFile("OUT", o.out, reinterpret_cast<const uint8_t*>(text.data()),
                                  text.size());
    report("wrote " + outName + ": Intel HEX of the span" +
           (programmedEnd > end ? std::string(" and the rest of the old one") : std::string()));
  } else {
    ombrel::tool::writeOutputFile("OUT", o.out, image.data(), image.size());
    report("wrote " + outName + ": the raw image of " + plural(image.size(), "byte", "bytes"));
  }
  if (o.layoutSet) {
    const std::string text = flashromLayout(spanRegion(o.at, programmedEnd, LAYOUT_REGION));
    ombrel::tool::writeOutputFile("LAYOUT", o.layout, reinterpret_cast<const uint8_t*>(text.data()),
                                  text.size());
    report("wrote " + o.layout + ": the flashrom layout of the span" +
           (programmedEnd > end ? std::string(" and the rest of the old one") : std::string()) +
           ", region " + LAYOUT_REGION + " (flashrom -l " + o.layout + " -i " + LAYOUT_REGION +
           " -w " + outName + ")");
  }
  const std::string fill = eraseFillWarning(o, capacity, o.at, end);
  if (!fill.empty()) warn(fill);
  const std::string size = chipSizeWarning(o, capacity);
  if (!size.empty()) warn(size);
  return DONE;
}

}  // namespace ombrel_pack
