/*
 * Declares the tool's command line and checks what was parsed from it. packCommandLine ties each
 * option to a lambda that stores its value in the caller's Options and refuses values that are
 * wrong by themselves. finishOptions has to run after parsing, because it weighs options against
 * each other and against the operand, whatever order they were typed in. The flags ending in Set
 * record that an option was given, which its value alone cannot tell when it equals the default.
 */
#include "tools/ombrel-pack/options.h"

#include "archive/prom_scan.h"
#include "tools/common/file_io.h"

namespace ombrel_pack {

namespace {

using ombrel::archive::hexAddress;
using ombrel::tool::BadValue;
using ombrel::tool::CommandLine;
using ombrel::tool::OptionRow;
using ombrel::tool::parseNumber;
using ombrel::tool::UsageError;

}  // namespace

// The lambdas hold o by reference, so o must outlive every run of the returned CommandLine. main
// declares o first and reads it only inside the callback, once the lambdas have filled it.
CommandLine packCommandLine(Options& o) {
  std::vector<OptionRow> rows = {
      OptionRow("at", 0, "ADDR", "PROM address of the archive, a multiple of 4 (default 0)",
                [&o](const std::string& n, const std::string& v) {
                  // The limit is the largest uint32_t, so the cast loses nothing. Alignment and
                  // the scan bound are left to finishOptions.
                  o.at = static_cast<uint32_t>(parseNumber(n, v, 0xFFFFFFFFu));
                  o.atSet = true;
                }),
      OptionRow("capacity", 0, "BYTES", "size of the erased image, the chip's (default 64MiB)",
                [&o](const std::string& n, const std::string& v) {
                  o.capacity = parseNumber(n, v, MAX_CAPACITY);
                  // finishOptions compares the capacity with ADDR only when there is no --image,
                  // so zero has to be refused here to be caught in both cases.
                  if (o.capacity == 0) throw UsageError(n + " must be more than 0");
                  o.capacitySet = true;
                }),
      OptionRow("image", 0, "BASE",
                "start from the image BASE (the chip's contents) instead; it must be erased "
                "where the archive and the word after it go, but for an archive --replace "
                "replaces",
                [&o](const std::string&, const std::string& v) {
                  o.image = v;
                  o.imageSet = true;
                }),
      OptionRow("replace", 0, "",
                "with --image: replace the intact archive that BASE holds at ADDR; its span is "
                "erased and the new archive written there",
                [&o](const std::string&, const std::string&) { o.replace = true; }),
      OptionRow("format", 0, "bin|hex", "the whole raw image (default), or Intel HEX of the span",
                [&o](const std::string& n, const std::string& v) {
                  // With the spelling settled here, finishOptions can compare with "hex" and take
                  // anything else as the raw image.
                  if (v != "bin" && v != "hex")
                    throw UsageError(n + " takes bin or hex, not '" + v + "'");
                  o.format = v;
                  o.formatSet = true;
                }),
      OptionRow("layout", 0, "FILE",
                std::string("also write a flashrom layout file naming the span as region ") +
                    LAYOUT_REGION + ", so that flashrom -l FILE -i " + LAYOUT_REGION +
                    " -w OUT programs the span only",
                [&o](const std::string& n, const std::string& v) {
                  // OUT may be standard output, but the layout is a second file beside it and
                  // needs a name of its own.
                  if (v.empty() || ombrel::tool::isStandardOutput(v))
                    throw UsageError(n + " takes a file name, not '" + v + "'");
                  o.layout = v;
                  o.layoutSet = true;
                }),
      OptionRow("top", 0, "NAME", "top directory of a directory SOURCE (default: its own name)",
                [&o](const std::string& n, const std::string& v) {
                  // The name must stand for exactly one directory level: "a/b" would make two, and
                  // "." or ".." would name no new one.
                  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos)
                    throw UsageError(n + " takes a directory name without '/', not '" + v + "'");
                  o.top = v;
                  o.topSet = true;
                }),
      OptionRow("flat", 0, "",
                "accept an archive without one top directory, which the default fetch refuses "
                "(ombrel-fetch --keep-root unpacks it)",
                [&o](const std::string&, const std::string&) { o.flat = true; }),
      OptionRow("output", 'o', "OUT",
                "the file to write: a new file or an existing regular one; - for standard output",
                [&o](const std::string& n, const std::string& v) {
                  // Only the empty name is refused; "-" passes, as it stands for standard output.
                  if (v.empty()) throw UsageError(n + " takes a file name");
                  o.out = v;
                  o.outSet = true;
                }),
      OptionRow("check", 0, "", "say what a board would read from IMAGE (raw or Intel HEX) at ADDR",
                [&o](const std::string&, const std::string&) { o.check = true; }),
  };
  // The exit statuses in this text are written by hand, apart from constants such as NO_ARCHIVE
  // and UNREADABLE that check returns or throws, so a change to one side needs the same change to
  // the other.
  return CommandLine(
      PROGRAM,
      {"[--at ADDR] [--capacity BYTES] [--image BASE [--replace]] [--format bin|hex] "
       "[--layout FILE] "
       "[--top NAME] [--flat] -o OUT SOURCE",
       "--check [--at ADDR] [--flat] IMAGE"},
      "Stores SOURCE (a directory, or a gzip tar archive) in a PROM image so that a board's\n"
      "reader gets it back exact, checks that by scanning the image, and writes OUT.\n"
      "A directory's files keep their modification times; SOURCE_DATE_EPOCH clamps them\n"
      "and sets the gzip header's time, so that the same tree gives the same image.\n",
      rows,
      std::string("Numbers are ") + ombrel::tool::NUMBER_FORMS +
          ".\n"
          "\n"
          "Exit status:\n"
          "  0  OUT was written; with --check: the image holds an intact archive that the\n"
          "     default fetch unpacks\n"
          "  1  OUT was not written (SOURCE, BASE, OUT, a limit)\n"
          "  2  bad command line\n"
          "  3  --check: no usable archive at ADDR (blank, wrong magic, cut short, altered,\n"
          "     damaged, refused by the fetch): rebuild the image\n"
          "  4  --check: IMAGE cannot be read\n"
          "See ombrel-pack(1).\n");
}

// Applies the rules common to both modes first, then those of --check, which returns early, then
// those of packing. Options that do not go together give a UsageError, values that do not fit a
// BadValue. At the end, with a capacity of 64 and no BASE, ADDR 56 passes because 56 + 8 is 64,
// while 60 fails.
void finishOptions(Options& o, const std::vector<std::string>& operands) {
  if (operands.empty()) throw UsageError(o.check ? "IMAGE is missing" : "SOURCE is missing");
  if (operands.size() > 1)
    throw UsageError("one SOURCE or IMAGE only, not '" + operands[1] + "' as well");
  o.operand = operands[0];
  if (o.at % 4 != 0)
    throw BadValue("--at " + hexAddress(o.at) +
                   " is not a multiple of 4: a board reads the PROM in 32-bit words");
  // Only the start of the archive is held to the bound here; its length is not known yet.
  if (o.at >= ombrel::archive::PROM_SCAN_BOUND)
    throw BadValue("--at " + hexAddress(o.at) + " is at or past the scan bound " +
                   hexAddress(ombrel::archive::PROM_SCAN_BOUND) + ": a board never reads there");
  if (o.check) {
    // Testing the Set flags refuses even a default that was spelled out, such as --format bin. The
    // replace option needs no such flag, since it can only be turned on.
    if (o.capacitySet || o.imageSet || o.replace || o.formatSet || o.topSet || o.outSet ||
        o.layoutSet)
      throw UsageError("--check takes only --at, --flat and IMAGE");
    return;
  }
  // Tested after the return for --check, which writes no OUT and refuses -o.
  if (!o.outSet) throw UsageError("-o OUT is required");
  if (o.replace && !o.imageSet)
    throw UsageError("--replace goes with --image BASE: it replaces the archive BASE holds");
  if (o.layoutSet && o.format == "hex")
    throw UsageError(
        "--layout goes with a raw image (--format bin): flashrom writes raw images, and Intel "
        "HEX holds the span alone");
  if (o.layoutSet && o.layout == o.out)
    throw BadValue("--layout " + o.layout + " is OUT as well: the layout file is another file");
  // The archive needs a word and the erased word after it at least.
  if (!o.imageSet && uint64_t(o.at) + 8 > o.capacity)
    throw BadValue("--at " + hexAddress(o.at) + " is beyond the capacity of " +
                   std::to_string(o.capacity) + " bytes");
}

}  // namespace ombrel_pack
