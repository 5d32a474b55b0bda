// The archive check: its reader (gzip members with their CRC-32 and ISIZE, the tar headers in
// ustar, GNU long names and pax, read from a path or beside tar from a descriptor, what it says
// of damaged and over-large archives) and its judge of which members unpacking must not create.
// Archives are built here byte by byte, so that each row holds exactly the fault it names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel {
namespace archive {
// A cause by its name in a failed expectation.
void PrintTo(RefusalCause cause, std::ostream* os) { *os << causeName(cause); }
}  // namespace archive
}  // namespace ombrel

namespace ombrel_test {
inline namespace {

using ombrel::archive::ArchiveError;
using ombrel::archive::Entry;
using ombrel::archive::EntryType;
using ombrel::archive::Inspection;
using ombrel::archive::Limits;
using ombrel::archive::RefusalCause;
using Bytes = std::vector<uint8_t>;
using Kind = ArchiveError::Kind;

// ---- archives built in the test ----

using rawtar::cat;
using rawtar::declaring;
using rawtar::dir;
using rawtar::endBlocks;
using rawtar::file;
using rawtar::gnuLong;
using rawtar::gnuLongRaw;
using rawtar::header;
using rawtar::padded;
using rawtar::pax;
using rawtar::paxRecords;
using rawtar::putField;
using rawtar::putOctal;
using rawtar::symlink;
using rawtar::tarOf;

Bytes cut(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}
Bytes flipped(Bytes b, size_t fromEnd) {
  b[b.size() - fromEnd] ^= 0x01;
  return b;
}

// The header `h` with `text` over its field of `size` bytes at `at` (NULs after the text), and
// its checksum set again.
Bytes withField(Bytes h, size_t at, size_t size, const std::string& text) {
  std::fill(h.begin() + at, h.begin() + at + size, 0);
  putField(&h, at, size, text);
  rawtar::sealHeader(&h);
  return h;
}

// The header `h` with `text` in its checksum field in place of the usual "%06o\0 " form.
Bytes withChecksumText(Bytes h, const std::function<std::string(unsigned)>& text) {
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  std::fill(h.begin() + 148, h.begin() + 156, 0);
  putField(&h, 148, 8, text(sum));
  return h;
}

std::string octal(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One pax record as "LEN" + `separator` + "key=value\n" after `lead`, its length counted from
// the start of `lead` as GNU tar counts it.
std::string paxRecord(const std::string& lead, const std::string& separator, const std::string& key,
                      const std::string& value) {
  const std::string body = separator + key + "=" + value + "\n";
  size_t length = lead.size() + body.size() + 1;
  while (lead.size() + std::to_string(length).size() + body.size() != length) ++length;
  return lead + std::to_string(length) + body;
}
std::string paxRecord(const std::string& key, const std::string& value) {
  return paxRecord("", " ", key, value);
}
// A pax extended header holding exactly `text`.
Bytes paxText(const std::string& text) {
  return cat({header("pax", 'x', text.size()), padded(text)});
}

Limits limitsOf(uint64_t bytes, uint64_t entries, uint64_t inflated) {
  Limits l;
  l.maxUnpackedBytes = bytes;
  l.maxEntries = entries;
  l.maxInflatedBytes = inflated;
  return l;
}
const uint64_t NONE = ~uint64_t(0);

const Bytes SMALL =
    tarOf({dir("top/"), file("top/a.yaml", "a: 1\n"), file("top/b.yaml", "b: 2\n")});

// A path of exactly `bytes` bytes below `top`, of components no file system refuses (at most
// 255 bytes each): "top/ccc.../ccc...".
std::string longPath(const std::string& top, char c, size_t bytes) {
  std::string path = top;
  while (path.size() < bytes) {
    if (path.back() != '/') path += '/';
    path += std::string(std::min<size_t>(200, bytes - path.size()), c);
  }
  return path;
}

// ---- inspect ----

struct InspectRow {
  const char* name;
  std::function<Bytes()> bytes;
  bool ok;
  Kind kind;                       // when !ok
  const char* reason;              // a part of what(), when !ok and not refused
  RefusalCause cause;              // when refused: why
  std::string member;              // and the member named
  std::vector<std::string> names;  // when ok: the members' names in order
  uint64_t gzipMembers;
  uint64_t trailingBytes;
  bool trailingZeros;
};

InspectRow fails(const char* name, std::function<Bytes()> bytes, Kind kind, const char* reason) {
  return {name, bytes, false, kind, reason, RefusalCause::None, "", {}, 0, 0, true};
}
// Refused for `cause`, naming `member` ("" for a member not named yet, or the archive).
InspectRow refuses(const char* name, std::function<Bytes()> bytes, RefusalCause cause,
                   const std::string& member) {
  return {name, bytes, false, Kind::Refused, "", cause, member, {}, 0, 0, true};
}
InspectRow reads(const char* name, std::function<Bytes()> bytes, std::vector<std::string> names,
                 uint64_t gzipMembers = 1, uint64_t trailingBytes = 0, bool trailingZeros = true) {
  return {name, bytes, true,        Kind::Corrupt, "",           RefusalCause::None,
          "",   names, gzipMembers, trailingBytes, trailingZeros};
}

const std::string LONG(180, 'n');

const InspectRow INSPECT_ROWS[] = {
    reads("PlainUstar", [] { return gzip(SMALL); }, {"top/", "top/a.yaml", "top/b.yaml"}),
    fails(
        "EmptyFile", [] { return Bytes(); }, Kind::NotGzip, "is not gzip data"),
    fails(
        "PlainTarNoGzip", [] { return SMALL; }, Kind::NotGzip, "is not gzip data"),
    fails(
        "TruncatedInTheGzipHeader", [] { return cut(gzip(SMALL), 5); }, Kind::Truncated,
        "gzip data ends"),
    fails(
        "TruncatedInTheDeflateData", [] { return cut(gzip(SMALL), gzip(SMALL).size() / 2); },
        Kind::Truncated, "gzip data ends"),
    fails(
        "TruncatedBeforeTheTrailer", [] { return cut(gzip(SMALL), gzip(SMALL).size() - 8); },
        Kind::Truncated, "gzip data ends"),
    fails(
        "TruncatedInTheTrailer", [] { return cut(gzip(SMALL), gzip(SMALL).size() - 3); },
        Kind::Truncated, "gzip data ends"),
    fails(
        "BadCrc", [] { return flipped(gzip(SMALL), 8); }, Kind::Corrupt, "CRC-32 mismatch"),
    fails(
        "BadIsize", [] { return flipped(gzip(SMALL), 4); }, Kind::Corrupt, "ISIZE mismatch"),
    fails(
        "BadDeflateData",
        [] {
          Bytes b = gzip(SMALL);
          b[10] = 0xFF;  // block type 3 does not exist
          return b;
        },
        Kind::Corrupt, "bad gzip data"),
    fails(
        "TarEndsInsideAHeader", [] { return gzip(cut(SMALL, 512 + 300)); }, Kind::Truncated,
        "inside a member header"),
    fails(
        "TarEndsInAMembersData", [] { return gzip(cut(SMALL, 512 + 512 + 2)); }, Kind::Truncated,
        "in a member's data"),
    fails(
        "TarWithoutEndBlocks", [] { return gzip(cut(SMALL, SMALL.size() - 1024)); },
        Kind::Truncated, "before the end-of-archive blocks"),
    fails(
        "TarEndsInALongName", [] { return gzip(cut(gnuLong('L', LONG), 600)); }, Kind::Truncated,
        "long-name or pax record"),
    fails(
        "BadTarChecksum",
        [] {
          Bytes t = SMALL;
          t[512 + 3] ^= 0x20;
          return gzip(t);
        },
        Kind::Corrupt, "checksum at member 2"),
    // 'X', the old Solaris extended header, is read as pax records, as GNU tar reads it.
    fails(
        "BadSolarisExtendedHeader",
        [] {
          return gzip(tarOf({cat({header("p", 'X', 9), padded("5 path=x\n")}), file("a", "")}));
        },
        Kind::Corrupt, "bad pax record"),
    fails(
        "BadPaxRecord",
        [] {
          return gzip(tarOf({cat({header("p", 'x', 9), padded("5 path=x\n")}), file("a", "")}));
        },
        Kind::Corrupt, "bad pax record"),
    reads(
        "TwoGzipMembers",
        [] {
          return cat({gzip(cut(SMALL, 1024)), gzip(Bytes(SMALL.begin() + 1024, SMALL.end()))});
        },
        {"top/", "top/a.yaml", "top/b.yaml"}, 2),
    reads(
        "TrailingZerosOfTheTailTrim",
        [] {
          return cat({gzip(SMALL), Bytes(3, 0)});
        },
        {"top/", "top/a.yaml", "top/b.yaml"}, 1, 3, true),
    reads(
        "TrailingJunk",
        [] {
          return cat({gzip(SMALL), Bytes{0, 'x', 0}});
        },
        {"top/", "top/a.yaml", "top/b.yaml"}, 1, 3, false),
    reads("LoneZeroBlockAtTheEnd", [] { return gzip(cut(SMALL, SMALL.size() - 512)); },
          {"top/", "top/a.yaml", "top/b.yaml"}),
    reads("UstarPrefix", [] { return gzip(tarOf({header("a.yaml", '0', 0, "", "top/deep")})); },
          {"top/deep/a.yaml"}),
    reads("GnuLongNameAndLink",
          [] {
            return gzip(tarOf({gnuLong('L', "top/" + LONG), gnuLong('K', "../" + LONG),
                               symlink("top/short", "short"), file("top/next", "x")}));
          },
          {"top/" + LONG, "top/next"}),
    reads("PaxPathLinkpathAndSize",
          [] {
            return gzip(tarOf({pax('x', {{"path", "top/" + LONG}, {"size", "3"}}),
                               file("ignored", "abc"), pax('x', {{"linkpath", LONG}}),
                               symlink("top/l", "short"), file("top/after", "")}));
          },
          {"top/" + LONG, "top/l", "top/after"}),
    reads("SpecialMembers",
          [] {
            return gzip(tarOf({header("c", '3', 0, "", "", 1, 3), header("b", '4', 0, "", "", 7, 0),
                               header("f", '6', 0), header("h", '1', 0, "c")}));
          },
          {"c", "b", "f", "h"}),
    // tar reads no further than the first zero block: a second archive after the end, and
    // members after a lone zero block, are never unpacked, and are not read as members.
    reads("DataAfterTheEndBlocks",
          [] {
            return gzip(cat({SMALL, padded("junk")}));
          },
          {"top/", "top/a.yaml", "top/b.yaml"}),
    reads("SecondArchiveAfterTheEndBlocks",
          [] {
            return gzip(cat({SMALL, tarOf({header("top/null", '3', 0, "", "", 1, 3),
                                           symlink("top/etc", "/etc")})}));
          },
          {"top/", "top/a.yaml", "top/b.yaml"}),
    reads(
        "ConcatenatedArchivesInTwoGzipMembers",
        [] {
          return cat({gzip(SMALL), gzip(tarOf({header("top/null", '3', 0, "", "", 1, 3)}))});
        },
        {"top/", "top/a.yaml", "top/b.yaml"}, 2),
    // tar ends at the first zero block, but reads the next one too, as a header when it is not
    // zero: what it makes of that header's fields decides how tar ends.
    refuses(
        "MembersAfterALoneZeroBlock",
        [] {
          return gzip(
              cat({file("top/a", "a"), Bytes(512, 0), header("top/f", '6', 0), endBlocks()}));
        },
        RefusalCause::LoneZeroBlock, ""),
    reads("OneZeroBlockAtTheEnd",
          [] {
            return gzip(cat({file("top/a", "a"), Bytes(512, 0)}));
          },
          {"top/a"}),
    reads("V7DirectoryAsAFileNamedWithASlash",
          [] {
            return gzip(tarOf({header("top/", '0', 0), file("top/a", "a")}));
          },
          {"top/", "top/a"}),
    reads("GlobalPaxHeaderWithoutNames",
          [] {
            return gzip(
                tarOf({pax('g', {{"comment", "made here"}, {"mtime", "1700000000.5"}}),
                       file("top/a", "a"), pax('g', {{"comment", "again"}}), file("top/b", "b")}));
          },
          {"top/a", "top/b"}),
    reads("NamesOf4096Bytes",
          [] {
            return gzip(tarOf({pax('x', {{"path", longPath("top", 'p', 4096)}}), file("short", ""),
                               gnuLong('L', longPath("top", 'q', 4096)),
                               gnuLong('K', std::string(4096, 'k')), symlink("top/l", "x")}));
          },
          {longPath("top", 'p', 4096), longPath("top", 'q', 4096)}),
    refuses(
        "NameComponentOf256Bytes",
        [] {
          return gzip(tarOf({gnuLong('L', "top/" + std::string(256, 'n')), file("x", "")}));
        },
        RefusalCause::ComponentTooLong, "top/" + std::string(256, 'n')),
    // Archives that can be read in two ways are refused, whichever way tar would read them.
    refuses(
        "PaxPathAndGnuLongName",
        [] {
          return gzip(tarOf({gnuLong('L', "top/a"), pax('x', {{"path", "top/b"}}), file("c", "")}));
        },
        RefusalCause::PaxAndGnuNames, ""),
    refuses(
        "PaxLinkpathAndGnuLongLink",
        [] {
          return gzip(
              tarOf({pax('x', {{"linkpath", "a"}}), gnuLong('K', "b"), symlink("top/l", "c")}));
        },
        RefusalCause::PaxAndGnuNames, ""),
    refuses(
        "PaxPathAndGnuLongLink",
        [] {
          return gzip(
              tarOf({pax('x', {{"path", "top/l"}}), gnuLong('K', "b"), symlink("top/x", "c")}));
        },
        RefusalCause::PaxAndGnuNames, ""),
    refuses(
        "TwoPaxHeaders",
        [] {
          return gzip(
              tarOf({pax('x', {{"path", "top/a"}}), pax('x', {{"path", "top/b"}}), file("c", "")}));
        },
        RefusalCause::ExtendedHeaderTwice, ""),
    refuses(
        "PaxAndSolarisHeaders",
        [] {
          return gzip(
              tarOf({pax('x', {{"mtime", "1"}}), pax('X', {{"path", "top/b"}}), file("c", "")}));
        },
        RefusalCause::ExtendedHeaderTwice, ""),
    refuses(
        "TwoGnuLongNames",
        [] {
          return gzip(tarOf(
              {file("top/a", ""), gnuLong('L', "top/a"), gnuLong('L', "top/b"), file("c", "")}));
        },
        RefusalCause::ExtendedHeaderTwice, ""),
    refuses(
        "TwoGnuLongLinks",
        [] {
          return gzip(tarOf({gnuLong('K', "a"), gnuLong('K', "b"), symlink("top/l", "c")}));
        },
        RefusalCause::ExtendedHeaderTwice, ""),
    refuses(
        "PaxKeySetTwice",
        [] {
          return gzip(
              tarOf({paxRecords('x', {{"path", "top/a"}, {"path", "top/b"}}), file("c", "")}));
        },
        RefusalCause::PaxSetsTwice, ""),
    refuses(
        "EmptyPaxPath",
        [] {
          return gzip(tarOf({pax('x', {{"path", ""}}), file("top/c", "")}));
        },
        RefusalCause::PaxSetsEmpty, ""),
    refuses(
        "GlobalPaxPath",
        [] {
          return gzip(tarOf({pax('g', {{"path", "top/g"}}), file("a", ""), file("b", "")}));
        },
        RefusalCause::GlobalPaxSetsName, ""),
    refuses(
        "GlobalPaxLinkpath",
        [] {
          return gzip(
              tarOf({file("top/a", ""), pax('g', {{"linkpath", "/etc"}}), symlink("top/l", "a")}));
        },
        RefusalCause::GlobalPaxSetsName, ""),
    refuses(
        "GlobalPaxSize",
        [] {
          return gzip(tarOf({pax('g', {{"size", "0"}}), file("top/a", "abc")}));
        },
        RefusalCause::GlobalPaxSetsName, ""),
    refuses(
        "NulInAPaxPath",
        [] {
          return gzip(
              tarOf({pax('x', {{"path", std::string("top/a\0/../../x", 15)}}), file("c", "")}));
        },
        RefusalCause::NameHoldsNul, ""),
    refuses(
        "NewlineInAPaxLinkpath",
        [] {
          return gzip(tarOf({pax('x', {{"linkpath", "a\nb"}}), symlink("top/l", "c")}));
        },
        RefusalCause::NameHoldsNewline, ""),
    refuses(
        "NulInsideAGnuLongName",
        [] {
          return gzip(tarOf({gnuLongRaw('L', std::string("top/a\0top/b\0", 12)), file("c", "")}));
        },
        RefusalCause::NameHoldsNul, ""),
    refuses(
        "NewlineInAGnuLongLink",
        [] {
          return gzip(tarOf({gnuLong('K', "a\n"), symlink("top/l", "c")}));
        },
        RefusalCause::NameHoldsNewline, "top/l"),
    refuses(
        "NewlineInAHeaderName", [] { return gzip(tarOf({file("top/a\nb", "")})); },
        RefusalCause::NameHoldsNewline, "top/a\nb"),
    refuses(
        "PaxPathOver4096Bytes",
        [] {
          return gzip(
              tarOf({pax('x', {{"path", "top/" + std::string(4093, 'p')}}), file("c", "")}));
        },
        RefusalCause::NameTooLong, ""),
    refuses(
        "GnuLongLinkOver4096Bytes",
        [] {
          return gzip(tarOf({gnuLong('K', std::string(4097, 'k')), symlink("top/l", "c")}));
        },
        RefusalCause::NameTooLong, "top/l"),
    // The declared size of an extended header is refused before anything is kept of it.
    refuses(
        "GnuLongNameDeclaringAMebibyte", [] { return gzip(declaring('L', 1 << 20)); },
        RefusalCause::ExtendedHeaderTooLarge, ""),
    refuses(
        "PaxHeaderDeclaringOverAMebibyte", [] { return gzip(declaring('x', (1 << 20) + 1)); },
        RefusalCause::ExtendedHeaderTooLarge, ""),
    refuses(
        "GnuSparseMember", [] { return gzip(tarOf({header("top/s", 'S', 0)})); },
        RefusalCause::SparseMember, "top/s"),
    refuses(
        "OldGnuSparseMapExtension",
        [] {
          Bytes sparse = header("top/s", 'S', 512);
          sparse[482] = 1;  // the map goes on in the next block
          unsigned sum = 0;
          for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : sparse[i];
          putOctal(&sparse, 148, 7, sum);
          return gzip(tarOf({sparse, header("hidden", '3', 0), padded(std::string(512, 'd'))}));
        },
        RefusalCause::SparseMember, "top/s"),
    refuses(
        "PaxSparseVersion00",
        [] {
          return gzip(tarOf({pax('x', {{"GNU.sparse.size", "1024"},
                                       {"GNU.sparse.numblocks", "1"},
                                       {"GNU.sparse.offset", "0"},
                                       {"GNU.sparse.numbytes", "5"}}),
                             file("top/s", "abcde")}));
        },
        RefusalCause::PaxSparse, ""),
    refuses(
        "PaxSparseVersion01",
        [] {
          return gzip(tarOf({pax('x', {{"GNU.sparse.map", "0,5"}, {"GNU.sparse.size", "1024"}}),
                             file("top/s", "abcde")}));
        },
        RefusalCause::PaxSparse, ""),
    refuses(
        "PaxSparseVersion10Name",
        [] {
          return gzip(tarOf({pax('x', {{"GNU.sparse.major", "1"},
                                       {"GNU.sparse.minor", "0"},
                                       {"GNU.sparse.name", "top/dev"}}),
                             file("top/GNUSparseFile.0/dev", "")}));
        },
        RefusalCause::PaxSparse, ""),
    refuses(
        "GlobalPaxSparseRecord",
        [] {
          return gzip(tarOf({pax('g', {{"GNU.sparse.major", "1"}}), file("top/a", "")}));
        },
        RefusalCause::PaxSparse, ""),
    refuses(
        "UnknownMemberType", [] { return gzip(tarOf({header("top/v", 'V', 0)})); },
        RefusalCause::UnknownType, "top/v"),
    refuses(
        "RegularFileNamedLikeADirectoryWithData",
        [] {
          return gzip(tarOf({header("top/d/", '0', 512), Bytes(512, 'd')}));
        },
        RefusalCause::SlashFileWithData, "top/d/"),
    // Members with no data of their own but a size: readers skip that data in different ways
    // (GNU tar skips it for symlinks and FIFOs, not for directories and hard links).
    refuses(
        "SymlinkWithData",
        [] {
          return gzip(tarOf({header("top/l", '2', 512, "x"), header("hidden", '3', 0)}));
        },
        RefusalCause::DataWithoutRoom, "top/l"),
    refuses(
        "FifoWithData",
        [] {
          return gzip(tarOf({header("top/f", '6', 512), header("x", '0', 0)}));
        },
        RefusalCause::DataWithoutRoom, "top/f"),
    refuses(
        "DirectoryWithData",
        [] {
          return gzip(tarOf({header("top/", '5', 512), Bytes(512, 'd')}));
        },
        RefusalCause::DataWithoutRoom, "top/"),
    refuses(
        "HardLinkWithData",
        [] {
          return gzip(tarOf({file("top/a", "a"), header("top/h", '1', 512, "top/a")}));
        },
        RefusalCause::DataWithoutRoom, "top/h"),
    refuses(
        "LongLinkOnARegularFile",
        [] {
          return gzip(tarOf({gnuLong('K', "/etc"), file("top/a", "")}));
        },
        RefusalCause::LinkTargetForNoLink, "top/a"),
    // Numeric fields are read in one form: octal digits from the first byte, ended by a NUL or a
    // space and followed by NULs and spaces alone, or GNU's base-256 form (size and mode). GNU
    // tar skips a leading NUL and reads the digits after it: 512 bytes here, which takes the
    // symlink's header for top/a's data, where a reader that stops at the NUL reads 0.
    refuses(
        "SizeFieldWithALeadingNul",
        [] {
          return gzip(tarOf({dir("top/"),
                             withField(header("top/a", '0', 0), 124, 12,
                                       std::string("\0"
                                                   "00000001000",
                                                   12)),
                             symlink("top/l", "../../etc")}));
        },
        RefusalCause::NulBeforeDigits, ""),
    refuses(
        "SizeFieldWithLeadingBlanks",
        [] {
          return gzip(
              tarOf({withField(header("top/a", '0', 5), 124, 12, "  000000005"), padded("abcde")}));
        },
        RefusalCause::BlanksBeforeDigits, ""),
    fails(
        "SizeFieldOfNuls",
        [] { return gzip(tarOf({withField(header("top/a", '0', 0), 124, 12, "")})); },
        Kind::Corrupt, "bad size field in a tar header at member 1"),
    fails(
        "SizeFieldOfBlanks",
        [] {
          return gzip(tarOf({withField(header("top/a", '0', 0), 124, 12, std::string(12, ' '))}));
        },
        Kind::Corrupt, "bad size field in a tar header at member 1"),
    fails(
        "SizeFieldWithoutAnEnd",
        [] {
          return gzip(tarOf(
              {withField(header("top/a", '0', 5), 124, 12, "000000000005"), padded("abcde")}));
        },
        Kind::Corrupt, "bad size field in a tar header at member 1"),
    fails(
        "SizeFieldWithADigitAfterItsEnd",
        [] {
          return gzip(tarOf({withField(header("top/a", '0', 5), 124, 12,
                                       std::string("0000005\0"
                                                   "7",
                                                   9)),
                             padded("abcde")}));
        },
        Kind::Corrupt, "bad size field in a tar header at member 1"),
    fails(
        "NegativeSizeInBase256",
        [] {
          return gzip(
              tarOf({withField(header("top/a", '0', 0), 124, 12, std::string(12, '\xff'))}));
        },
        Kind::Corrupt, "bad size field in a tar header at member 1"),
    refuses(
        "SizeFieldOfTheExtendedHeader",
        [] {
          return gzip(
              tarOf({withField(gnuLong('L', "top/a"), 124, 12, " 00000000006"), file("x", "")}));
        },
        RefusalCause::BlanksBeforeDigits, ""),
    // What tar itself reads of a member, it must be able to read: otherwise it fails where the
    // check would have accepted.
    fails(
        "MtimeFieldThatIsNoNumber",
        [] { return gzip(tarOf({withField(header("top/a", '0', 0), 136, 12, "0000000000x")})); },
        Kind::Corrupt, "bad mtime field in a tar header at member 1"),
    // star's times, which GNU tar finds at the end of a ustar prefix that ends early.
    fails(
        "StarTimeThatIsNoNumber",
        [] {
          return gzip(tarOf({withField(withField(header("top/a", '0', 0), 476, 12, "73709551615 "),
                                       488, 12, "00000000000 ")}));
        },
        Kind::Corrupt, "bad atime field in a tar header at member 1"),
    reads("StarTimesThatAreNumbers",
          [] {
            return gzip(
                tarOf({withField(withField(header("top/a", '0', 0), 476, 12, "14542211757 "), 488,
                                 12, "14542211757 ")}));
          },
          {"top/a"}),
    fails(
        "UidFieldThatIsNoNumber",
        [] { return gzip(tarOf({withField(header("top/a", '0', 0), 108, 8, "0000@00")})); },
        Kind::Corrupt, "bad uid field in a tar header at member 1"),
    fails(
        "GidInBase256PastItsRange",
        [] {
          return gzip(tarOf({withField(header("top/a", '0', 0), 116, 8,
                                       std::string("\x80\0\0\x02\0\0\0\0", 8))}));
        },
        Kind::Corrupt,
        "bad gid field in a tar header at member 1: 8589934592 is past 4294967295, the largest "
        "GNU tar takes"),
    reads("UidInBase256AtTheTopOfItsRange",
          [] {
            return gzip(tarOf({withField(header("top/a", '0', 0), 108, 8,
                                         std::string("\x80\0\0\0\xff\xff\xff\xff", 8))}));
          },
          {"top/a"}),
    fails(
        "MtimeInBase256PastItsRange",
        [] {
          return gzip(tarOf({withField(header("top/a", '0', 0), 136, 12,
                                       std::string("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12))}));
        },
        Kind::Corrupt,
        "bad mtime field in a tar header at member 1: 9223372036854775808 is past "
        "9223372036854775807, the largest GNU tar takes"),
    fails(
        "PaxGidPastItsRange",
        [] {
          return gzip(tarOf({pax('x', {{"gid", "4294967296"}}), file("top/a", "a")}));
        },
        Kind::Corrupt, "bad pax gid \"4294967296\" before member 1"),
    reads("PaxUidAtTheTopOfItsRange",
          [] {
            return gzip(tarOf({pax('x', {{"uid", "4294967295"}}), file("top/a", "a")}));
          },
          {"top/a"}),
    fails(
        "PaxMtimeThatIsNoNumber",
        [] {
          return gzip(tarOf({pax('x', {{"mtime", "abc"}}), file("top/a", "a")}));
        },
        Kind::Corrupt, "bad pax mtime \"abc\" before member 1"),
    reads("PaxTimesWithFractionsAndSigns",
          [] {
            return gzip(tarOf(
                {pax('x', {{"mtime", "1700000000.25"}, {"atime", "-5"}}), file("top/a", "a")}));
          },
          {"top/a"}),
    refuses(
        "SymlinkWithAnEmptyTarget", [] { return gzip(tarOf({symlink("top/l", "")})); },
        RefusalCause::EmptySymlinkTarget, "top/l"),
    refuses(
        "HardLinkToANameEndingInASlash",
        [] {
          return gzip(tarOf({file("top/a", "a"), header("top/h", '1', 0, "top/a/")}));
        },
        RefusalCause::HardLinkToDirectoryName, "top/h"),
    refuses(
        "SymlinkNamedWithADotLast", [] { return gzip(tarOf({symlink("top/s/.", "x")})); },
        RefusalCause::NameEndsAsDirectory, "top/s/."),
    refuses(
        "FifoNamedBySlashesAlone", [] { return gzip(tarOf({header("//", '6', 0)})); },
        RefusalCause::NamedAsUnpackDirectory, "//"),
    reads("SizeInBase256",
          [] {
            return gzip(tarOf({withField(header("top/a", '0', 0), 124, 12,
                                         std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12)),
                               padded("abcde"), file("top/b", "")}));
          },
          {"top/a", "top/b"}),
    refuses(
        "ModeFieldWithALeadingBlank",
        [] {
          return gzip(tarOf({dir("top/"), withField(header("top/a", '0', 0), 100, 8, " 000644")}));
        },
        RefusalCause::BlanksBeforeDigits, ""),
    refuses(
        "ModeFieldWithALeadingNul",
        [] {
          return gzip(tarOf({withField(header("top/a", '0', 0), 100, 8,
                                       std::string("\0"
                                                   "000644",
                                                   7))}));
        },
        RefusalCause::NulBeforeDigits, ""),
    // GNU tar's base-256 form begins with 0x80; it reads no other first byte as one.
    fails(
        "ModeInBase256WithAnotherFirstByte",
        [] {
          return gzip(tarOf({withField(header("top/a", '0', 0), 100, 8,
                                       std::string("\x81\0\0\0\0\0\x01\xa4", 8))}));
        },
        Kind::Corrupt, "bad mode field in a tar header at member 1"),
    reads("ModeInBase256",
          [] {
            return gzip(tarOf({withField(header("top/a", '0', 0), 100, 8,
                                         std::string("\x80\0\0\0\0\0\x01\xa4", 8))}));
          },
          {"top/a"}),
    fails(
        "ChecksumWithLeadingBlanks",
        [] {
          return gzip(tarOf({withChecksumText(header("top/a", '0', 0), [](unsigned sum) {
            return octal("%6o", sum) + std::string("\0 ", 2);
          })}));
        },
        Kind::Corrupt, "bad tar header checksum at member 1"),
    fails(
        "ChecksumWithALeadingNul",
        [] {
          return gzip(tarOf({withChecksumText(header("top/a", '0', 0), [](unsigned sum) {
            return std::string(1, '\0') + octal("%06o", sum);
          })}));
        },
        Kind::Corrupt, "bad tar header checksum at member 1"),
    // GNU tar reads the checksum in octal only.
    fails(
        "ChecksumInBase256",
        [] {
          return gzip(tarOf({withChecksumText(header("top/a", '0', 0), [](unsigned sum) {
            return std::string("\x80\0\0\0\0\0", 6) + char(sum >> 8) + char(sum & 0xFF);
          })}));
        },
        Kind::Corrupt, "bad tar header checksum at member 1"),
    reads("ChecksumEndedByASpace",
          [] {
            return gzip(tarOf({withChecksumText(
                header("top/a", '0', 0), [](unsigned sum) { return octal("%07o", sum) + " "; })}));
          },
          {"top/a"}),
    // A pax record is "LEN key=value\n" with one space before the key. GNU tar skips more blanks
    // and tabs there and sets linkpath, where a reader that takes the space alone sees an
    // unknown keyword " linkpath" and the header's link, "inside".
    refuses(
        "PaxRecordWithTwoBlanksBeforeTheKey",
        [] {
          return gzip(tarOf({paxText(paxRecord("", "  ", "linkpath", "../../../etc")),
                             symlink("top/l", "inside")}));
        },
        RefusalCause::PaxLengthBlanks, ""),
    refuses(
        "PaxRecordWithATabBeforeTheKey",
        [] {
          return gzip(tarOf({paxText(paxRecord("", " \t", "linkpath", "../../../etc")),
                             symlink("top/l", "inside")}));
        },
        RefusalCause::PaxLengthBlanks, ""),
    refuses(
        "PaxRecordWithATabForTheSpace",
        [] {
          return gzip(tarOf({paxText(paxRecord("", "\t", "linkpath", "../../../etc")),
                             symlink("top/l", "inside")}));
        },
        RefusalCause::PaxLengthBlanks, ""),
    refuses(
        "PaxRecordWithABlankBeforeItsLength",
        [] {
          return gzip(tarOf(
              {paxText(paxRecord("mtime", "1") + paxRecord(" ", " ", "linkpath", "../../../etc")),
               symlink("top/l", "inside")}));
        },
        RefusalCause::PaxLengthBlanks, ""),
    // GNU tar stops at a NUL in a key and reads no record after it: the header's link, not the
    // pax linkpath, is the symlink's target.
    refuses(
        "PaxKeyWithANul",
        [] {
          return gzip(tarOf(
              {paxText(paxRecord(std::string("pa\0th", 5), "x") + paxRecord("linkpath", "inside")),
               symlink("top/l", "../../../etc")}));
        },
        RefusalCause::PaxKeywordHoldsNul, ""),
    reads("PaxRecordsWrittenByHand",
          [] {
            return gzip(tarOf(
                {paxText(paxRecord("mtime", "1") + paxRecord("path", "top/p")), file("x", "")}));
          },
          {"top/p"}),
    // tar drops a hard link's target up to its last ".." before it strips leading components:
    // top/../top/a is a with the top directory stripped, not ../top/a.
    refuses(
        "HardLinkToANameWithDotDot",
        [] {
          return gzip(
              tarOf({dir("top/"), file("top/a", "a"), header("top/h", '1', 0, "top/../top/a")}));
        },
        RefusalCause::HardLinkToNonMember, "top/h"),
    refuses(
        "HardLinkToADotDotPaxLinkpath",
        [] {
          return gzip(tarOf({file("top/a", "a"), pax('x', {{"linkpath", "x/../top/a"}}),
                             header("top/h", '1', 0, "top/a")}));
        },
        RefusalCause::HardLinkToNonMember, "top/h"),
    refuses(
        "HardLinkToADotDotGnuLongLink",
        [] {
          return gzip(tarOf(
              {file("top/a", "a"), gnuLong('K', "../top/a"), header("top/h", '1', 0, "top/a")}));
        },
        RefusalCause::HardLinkToNonMember, "top/h"),
    reads("HardLinkToANameWithDotsInAComponent",
          [] {
            return gzip(tarOf({file("top/a..", "a"), header("top/h", '1', 0, "top/a..")}));
          },
          {"top/a..", "top/h"}),
};

class Inspect : public ::testing::TestWithParam<InspectRow> {
 protected:
  ScratchDir scratch_{"ombrel-archive-"};
};

TEST_P(Inspect, ReadsOrSaysWhatIsWrong) {
  const InspectRow& row = GetParam();
  const std::string path = scratch_ / "a.tar.gz";
  writeFile(path, row.bytes());
  if (!row.ok) {
    try {
      ombrel::archive::inspect(path);
      ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(row.kind)) << e.what();
      EXPECT_EQ(e.cause(), row.cause) << e.what();
      EXPECT_EQ(e.member(), row.member) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(path), 0u) << e.what();
    }
    return;
  }
  const Inspection in = ombrel::archive::inspect(path);
  std::vector<std::string> names;
  for (const Entry& e : in.entries) names.push_back(e.name);
  EXPECT_EQ(names, row.names);
  EXPECT_EQ(in.gzipMembers, row.gzipMembers);
  EXPECT_EQ(in.trailingBytes, row.trailingBytes);
  EXPECT_EQ(in.trailingZeros, row.trailingZeros);
  EXPECT_EQ(in.compressedBytes, row.bytes().size() - row.trailingBytes);
  // The members are the ones GNU tar lists.
  runProcess({"tar", "-tzf", path}, scratch_ / "list", scratch_ / "err");
  const Bytes listed = readFile(scratch_ / "list");
  std::string joined;
  for (const std::string& n : names) joined += n + "\n";
  EXPECT_EQ(std::string(listed.begin(), listed.end()), joined);
}

INSTANTIATE_TEST_SUITE_P(Rows, Inspect, ::testing::ValuesIn(INSPECT_ROWS), RowName());

TEST(InspectDetails, TypesTargetsSizesAndTopDirectory) {
  ScratchDir scratch("ombrel-archive-");
  const std::string path = scratch / "a.tar.gz";
  writeFile(
      path,
      gzip(tarOf({dir("top/"), file("top/a.yaml", "12345"), symlink("top/s", "a.yaml"),
                  header("top/h", '1', 0, "top/a.yaml"), header("top/c", '3', 0, "", "", 1, 3),
                  header("top/b", '4', 0, "", "", 7, 0), header("top/f", '6', 0),
                  pax('x', {{"size", "70000"}}), file("top/big", std::string(70000, 'x'))})));
  const Inspection in = ombrel::archive::inspect(path);
  ASSERT_EQ(in.entries.size(), 8u);
  const EntryType types[] = {EntryType::Directory, EntryType::Regular,    EntryType::Symlink,
                             EntryType::HardLink,  EntryType::CharDevice, EntryType::BlockDevice,
                             EntryType::Fifo,      EntryType::Regular};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(in.entries[i].type, types[i]) << in.entries[i].name;
  EXPECT_EQ(in.entries[1].size, 5u);
  EXPECT_EQ(in.entries[1].mode, 0644u);
  EXPECT_EQ(in.entries[2].linkTarget, "a.yaml");
  EXPECT_EQ(in.entries[3].linkTarget, "top/a.yaml");
  EXPECT_EQ(in.entries[0].linkTarget, "");
  EXPECT_EQ(in.entries[7].size, 70000u);
  EXPECT_EQ(in.unpackedBytes, 70005u);
  EXPECT_EQ(in.topDirectory, "top");

  writeFile(path, gzip(tarOf({file("top/a", ""), file("other/b", "")})));
  EXPECT_EQ(ombrel::archive::inspect(path).topDirectory, "");
  writeFile(path, gzip(tarOf({file("./top/a", ""), dir("top")})));
  EXPECT_EQ(ombrel::archive::inspect(path).topDirectory, "top");
}

TEST(InspectDetails, MissingFileOrOneThatIsNotRegularIsUnreadable) {
  ScratchDir scratch("ombrel-archive-");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  std::vector<std::pair<std::string, std::string>> rows = {
      {scratch / "missing/a.tar.gz",
       scratch / "missing/a.tar.gz: cannot be opened: No such file or directory"},
      // Neither open nor read waits for a writer.
      {scratch / "fifo", scratch / "fifo: is not a regular file"},
      {scratch.path(), scratch.path() + ": is not a regular file"},
  };
  // A device that gives bytes without end (the numbers of /dev/zero); only root makes one.
  if (::mknod((scratch / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0)
    rows.push_back({scratch / "zero", scratch / "zero: is not a regular file"});
  for (const auto& row : rows) {
    try {
      ombrel::archive::inspect(row.first);
      ADD_FAILURE() << row.first << ": no error";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.kind(), Kind::Unreadable) << row.first;
      EXPECT_EQ(e.what(), row.second);
    }
  }
}

// ---- reading beside tar, from a descriptor ----

// A file open for reading, closed at the end of the scope; the reading takes its descriptor.
using OpenFile = std::unique_ptr<FILE, int (*)(FILE*)>;
OpenFile openFile(const std::string& path) {
  OpenFile file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  EXPECT_TRUE(file) << path;
  return file;
}
int fdOf(const OpenFile& file) { return file ? ::fileno(file.get()) : -1; }

std::vector<std::string> namesOf(const Inspection& in) {
  std::vector<std::string> names;
  for (const Entry& e : in.entries) names.push_back(e.name);
  return names;
}

// The descriptor's offset is tar's: the reading starts at offset 0 wherever the offset is, and
// leaves it where it was.
TEST(InspectFromADescriptor, ReadsFromTheStartAndLeavesTheOffset) {
  ScratchDir scratch("ombrel-archive-");
  const Bytes bytes = cat({gzip(SMALL), Bytes(3, 0)});
  writeFile(scratch / "a.tar.gz", bytes);
  const OpenFile file = openFile(scratch / "a.tar.gz");
  for (const off_t offset : {off_t(0), off_t(100), static_cast<off_t>(bytes.size())}) {
    ASSERT_EQ(::lseek(fdOf(file), offset, SEEK_SET), offset);
    const Inspection in = ombrel::archive::inspect(fdOf(file), "board archive");
    EXPECT_EQ(namesOf(in), (std::vector<std::string>{"top/", "top/a.yaml", "top/b.yaml"}));
    EXPECT_EQ(in.compressedBytes, bytes.size() - 3);
    EXPECT_EQ(in.trailingBytes, 3u);
    EXPECT_EQ(::lseek(fdOf(file), 0, SEEK_CUR), offset);
  }
}

TEST(InspectFromADescriptor, NamesTheFileAsShown) {
  ScratchDir scratch("ombrel-archive-");
  writeFile(scratch / "plain.tar", SMALL);
  writeFile(scratch / "cut.tar.gz", cut(gzip(SMALL), 20));
  writeFile(scratch / "over.tar.gz", gzip(SMALL));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const OpenFile plain = openFile(scratch / "plain.tar");
  const OpenFile truncated = openFile(scratch / "cut.tar.gz");
  const OpenFile over = openFile(scratch / "over.tar.gz");
  struct Row {
    int fd;
    Limits limits;
    Kind kind;
    const char* text;
  };
  const Row rows[] = {
      {fdOf(plain), Limits(), Kind::NotGzip, "board archive: is not gzip data"},
      {fdOf(truncated), Limits(), Kind::Truncated,
       "board archive: the gzip data ends before member 1 is complete"},
      {fdOf(over), limitsOf(NONE, 2, NONE), Kind::LimitExceeded,
       "board archive: more than 2 members"},
      {pipeFds[0], Limits(), Kind::Unreadable, "board archive: is not a regular file"},
      {-1, Limits(), Kind::Unreadable, "board archive: cannot be read: Bad file descriptor"},
  };
  for (const Row& row : rows) {
    try {
      ombrel::archive::inspect(row.fd, "board archive", row.limits);
      ADD_FAILURE() << row.text << ": no error";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.kind(), row.kind) << e.what();
      EXPECT_STREQ(e.what(), row.text);
    }
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// After each member, extended headers apart: the members so far, their bytes, and how far into
// the file the inflater has got.
TEST(InspectFromADescriptor, ProgressComesAfterEachMember) {
  ScratchDir scratch("ombrel-archive-");
  const Bytes bytes = gzip(
      tarOf({dir("top/"), pax('x', {{"path", "top/" + LONG}}), file("x", std::string(70000, 'x')),
             gnuLong('L', "top/" + LONG), file("y", "12345"), symlink("top/l", "x")}));
  writeFile(scratch / "a.tar.gz", bytes);
  const OpenFile file = openFile(scratch / "a.tar.gz");
  std::vector<ombrel::archive::ReadProgress> seen;
  const Inspection in =
      ombrel::archive::inspect(fdOf(file), "board archive", Limits(),
                               [&](const ombrel::archive::ReadProgress& p) { seen.push_back(p); });
  ASSERT_EQ(seen.size(), 4u);
  const uint64_t unpacked[] = {0, 70000, 70005, 70005};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].members, i + 1);
    EXPECT_EQ(seen[i].unpackedBytes, unpacked[i]) << i;
    EXPECT_GT(seen[i].compressedBytes, 0u) << i;
    if (i > 0) {
      EXPECT_GE(seen[i].compressedBytes, seen[i - 1].compressedBytes) << i;
    }
  }
  EXPECT_LE(seen.back().compressedBytes, in.compressedBytes);
  EXPECT_EQ(in.compressedBytes, bytes.size());
}

// What the progress throws stops the reading there and comes out as it was thrown.
TEST(InspectFromADescriptor, WhatTheProgressThrowsStopsTheReading) {
  struct Stop {
    uint64_t members;
  };
  ScratchDir scratch("ombrel-archive-");
  writeFile(scratch / "a.tar.gz", gzip(SMALL));
  const OpenFile file = openFile(scratch / "a.tar.gz");
  uint64_t calls = 0;
  try {
    ombrel::archive::inspect(fdOf(file), "board archive", Limits(),
                             [&](const ombrel::archive::ReadProgress& p) {
                               ++calls;
                               if (p.members == 2) throw Stop{p.members};
                             });
    ADD_FAILURE() << "the reading went on";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.members, 2u);
  }
  EXPECT_EQ(calls, 2u);
  try {
    ombrel::archive::inspect(fdOf(file), "board archive", Limits(),
                             [](const ombrel::archive::ReadProgress&) {
                               throw ArchiveError(Kind::Refused, "stopped by the caller");
                             });
    ADD_FAILURE() << "the reading went on";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), Kind::Refused);
    EXPECT_STREQ(e.what(), "stopped by the caller");
  }
}

// tar reads the archive from the same open file (its standard input) while the check reads it:
// neither takes bytes from the other.
TEST(InspectFromADescriptor, ReadsBesideTarOnTheSameOpenFile) {
  ScratchDir scratch("ombrel-archive-");
  // Bytes that do not compress, so that both readers take many chunks of the file.
  std::vector<Bytes> members = {dir("top/")};
  std::vector<std::string> names = {"top/"};
  uint32_t state = 12345;
  for (int i = 0; i < 64; ++i) {
    std::string data(64 * 1024, '\0');
    for (char& c : data) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    names.push_back("top/f" + std::to_string(i));
    members.push_back(file(names.back(), data));
  }
  members.push_back(endBlocks());
  Bytes tar;
  for (const Bytes& m : members) tar.insert(tar.end(), m.begin(), m.end());
  writeFile(scratch / "a.tar.gz", gzip(tar, 1));
  const OpenFile file = openFile(scratch / "a.tar.gz");
  const std::string listing = scratch / "list";
  ProcessOptions options;
  options.inFd = fdOf(file);
  options.outFile = listing;
  const pid_t pid = startProcess({"tar", "-tzf", "-"}, options);
  ASSERT_GT(pid, 0);
  Inspection in;
  EXPECT_NO_THROW(in = ombrel::archive::inspect(fdOf(file), "board archive"));
  const ProcessResult tarRun = waitProcess(pid, std::chrono::seconds(60));
  ASSERT_TRUE(succeeded(tarRun)) << describeStatus(tarRun);
  EXPECT_EQ(namesOf(in), names);
  const Bytes listed = readFile(listing);
  std::string joined;
  for (const std::string& n : names) joined += n + "\n";
  EXPECT_EQ(std::string(listed.begin(), listed.end()), joined);
}

// Archives real tools write, in each of their formats: every one is read, its members and names
// are the ones GNU tar lists, and it is judged fit to unpack, with or without its top directory.
struct ToolRow {
  const char* name;
  // The command that writes {archive} from the directory {tree}, which holds "top".
  std::vector<std::string> command;
  bool longNames;  // the format holds names over 100 bytes (and the tree has them)
};

const char* const PYTHON_TARFILE =
    "import sys, tarfile\n"
    "fmt = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT, 'ustar': tarfile.USTAR_FORMAT}\n"
    "g = {'comment': 'written by python'} if sys.argv[1] == 'pax' else None\n"
    "with tarfile.open(sys.argv[2], 'w:gz', format=fmt[sys.argv[1]], pax_headers=g) as t:\n"
    "    t.add(sys.argv[3] + '/top', arcname='top')\n";

std::vector<std::string> gnuTar(const char* format) {
  return {"tar", "--format", format, "-czf", "{archive}", "-C", "{tree}", "top"};
}
std::vector<std::string> bsdtar(const char* format) {
  return {"bsdtar", "--format", format, "-czf", "{archive}", "-C", "{tree}", "top"};
}
std::vector<std::string> python(const char* format) {
  return {"python3", "-c", PYTHON_TARFILE, format, "{archive}", "{tree}"};
}

const ToolRow TOOL_ROWS[] = {
    {"GnuTarGnu", gnuTar("gnu"), true},
    {"GnuTarOldGnu", gnuTar("oldgnu"), true},
    {"GnuTarPosix", gnuTar("posix"), true},
    {"GnuTarUstar", gnuTar("ustar"), true},
    {"GnuTarV7", gnuTar("v7"), false},
    {"BsdtarPax", bsdtar("pax"), true},
    {"BsdtarRestrictedPax", bsdtar("paxr"), true},
    {"BsdtarGnutar", bsdtar("gnutar"), true},
    {"BsdtarUstar", bsdtar("ustar"), true},
    {"BsdtarV7", bsdtar("v7"), false},
    {"PythonTarfileGnu", python("gnu"), true},
    {"PythonTarfilePax", python("pax"), true},
    {"PythonTarfileUstar", python("ustar"), true},
};

class RealTools : public ::testing::TestWithParam<ToolRow> {};

TEST_P(RealTools, ArchivesTheyWritePass) {
  const ToolRow& row = GetParam();
  ScratchDir scratch("ombrel-archive-");
  const std::string tree = scratch / "tree";
  // Long names (a ustar prefix, GNU long names or pax paths, by format), a name that is not
  // ASCII (a pax path in pax formats), a symlink climbing to a sibling, a hard link.
  const std::string deep = row.longNames
                               ? "top/" + std::string(90, 'd') + "/" + std::string(60, 'e')
                               : std::string("top/d/e");
  const std::string leaf = row.longNames ? std::string(80, 'f') + ".yaml" : "f.yaml";
  ASSERT_EQ(runProcess({"mkdir", "-p", tree + "/" + deep, tree + "/top/sub"}, "", "").status, 0);
  writeFile(tree + "/" + deep + "/" + leaf, {'x', '\n'});
  writeFile(tree + "/top/sub/caf\xc3\xa9 list.yaml", {'y', '\n'});
  ASSERT_EQ(::symlink("../sub", (tree + "/" + deep + "/l").c_str()), 0);
  // Short names both: a ustar hard link holds its target in the 100-byte link field.
  writeFile(tree + "/top/sub/g.yaml", {'g', '\n'});
  ASSERT_EQ(::link((tree + "/top/sub/g.yaml").c_str(), (tree + "/top/h").c_str()), 0);

  const std::string archive = scratch / "a.tar.gz";
  std::vector<std::string> command = row.command;
  for (std::string& arg : command) {
    if (arg == "{archive}") arg = archive;
    if (arg == "{tree}") arg = tree;
  }
  const ProcessResult made = runProcess(command, "", scratch / "err");
  if (!made.finished || !WIFEXITED(made.status) || WEXITSTATUS(made.status) == 127)
    GTEST_SKIP() << command[0] << " is not installed";
  ASSERT_TRUE(succeeded(made)) << row.name << ": " << [&] {
    const Bytes err = readFile(scratch / "err");
    return std::string(err.begin(), err.end());
  }();
  ASSERT_TRUE(succeeded(runProcess({"tar", "-tzf", archive}, scratch / "list", "")));
  const Bytes listed = readFile(scratch / "list");

  const Inspection in = ombrel::archive::inspect(archive);
  std::string names;
  int symlinks = 0, hardLinks = 0;
  for (const Entry& e : in.entries) {
    names += e.name + "\n";
    if (e.type == EntryType::Symlink) {
      EXPECT_EQ(e.linkTarget, "../sub");
      ++symlinks;
    }
    if (e.type == EntryType::HardLink) ++hardLinks;
  }
  EXPECT_EQ(names, std::string(listed.begin(), listed.end()));
  EXPECT_EQ(in.topDirectory, "top");
  EXPECT_EQ(symlinks, 1);
  EXPECT_EQ(hardLinks, 1);
  ASSERT_EQ(::mkdir((scratch / "out").c_str(), 0755), 0);
  EXPECT_NO_THROW(ombrel::archive::judgeForUnpacking(in, 1));
  EXPECT_NO_THROW(ombrel::archive::judgeForUnpacking(in, 0));
  EXPECT_NO_THROW(ombrel::archive::judgeForUnpacking(in, 1, scratch / "out"));
  // Unpacked once, the same archive is judged fit to unpack again over what it left.
  ASSERT_TRUE(succeeded(
      runProcess({"tar", "-xzf", archive, "-C", scratch / "out", "--strip-components=1"}, "", "")));
  EXPECT_NO_THROW(ombrel::archive::judgeForUnpacking(in, 1, scratch / "out"));
}

INSTANTIATE_TEST_SUITE_P(Rows, RealTools, ::testing::ValuesIn(TOOL_ROWS), RowName());

// ---- limits: passed ones stop the reading where they are passed ----

struct LimitRow {
  const char* name;
  Limits limits;
  std::function<Bytes()> bytes;
  const char* reason;
};

Limits nameBytes(uint64_t bytes) {
  Limits l;
  l.maxNameBytes = bytes;
  return l;
}

const LimitRow LIMIT_ROWS[] = {
    {"Entries", limitsOf(NONE, 2, NONE), [] { return gzip(SMALL); }, "more than 2 members"},
    // The first member claims a terabyte and its data is missing: the limit is met at its header,
    // before the reading would find the stream truncated.
    {"UnpackedBytesAtTheHeader", limitsOf(1 << 20, NONE, NONE),
     [] {
       return gzip(cat({pax('x', {{"size", "1000000000000"}}), header("top/huge", '0', 0)}));
     },
     "member top/huge takes the unpacked size past 1048576 bytes"},
    {"UnpackedBytesSummed", limitsOf(9, NONE, NONE), [] { return gzip(SMALL); },
     "member top/b.yaml takes the unpacked size past 9 bytes"},
    // Compressed zeros after the end-of-archive blocks: bounded by the inflated size.
    {"InflatedBytes", limitsOf(NONE, NONE, 4 << 20),
     [] {
       return gzip(cat({SMALL, Bytes(64 << 20, 0)}));
     },
     "inflates past 4194304 bytes"},
};

class LimitTest : public ::testing::TestWithParam<LimitRow> {};

TEST_P(LimitTest, PassedLimitStopsTheReading) {
  const LimitRow& row = GetParam();
  ScratchDir scratch("ombrel-archive-");
  writeFile(scratch / "a.tar.gz", row.bytes());
  try {
    ombrel::archive::inspect(scratch / "a.tar.gz", row.limits);
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), Kind::LimitExceeded) << e.what();
    EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LimitTest, ::testing::ValuesIn(LIMIT_ROWS), RowName());

// The names kept are bounded too; past the bound the archive is refused, naming the member.
TEST(LimitTest, NamesPastTheirBoundAreRefused) {
  ScratchDir scratch("ombrel-archive-");
  writeFile(scratch / "a.tar.gz", gzip(SMALL));
  try {
    ombrel::archive::inspect(scratch / "a.tar.gz", nameBytes(2 * sizeof(Entry) + 20));
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), Kind::Refused) << e.what();
    EXPECT_EQ(std::string(e.what()),
              scratch / "a.tar.gz" +
                  ": member top/b.yaml is refused: too many or too long names: with it the names "
                  "take more than " +
                  std::to_string(2 * sizeof(Entry) + 20) + " bytes");
  }
  EXPECT_EQ(ombrel::archive::inspect(scratch / "a.tar.gz", nameBytes(3 * sizeof(Entry) + 30))
                .entries.size(),
            3u);
}

TEST(LimitTest, ArchiveJustWithinTheLimitsReads) {
  ScratchDir scratch("ombrel-archive-");
  writeFile(scratch / "a.tar.gz", gzip(SMALL));
  EXPECT_EQ(
      ombrel::archive::inspect(scratch / "a.tar.gz", limitsOf(10, 3, SMALL.size())).entries.size(),
      3u);
}

// Archives built to take memory or time: whatever they declare, the reading stays within a
// fixed bound of memory and ends. Written through zlib's stream, so that the test itself holds
// only one member at a time.
struct HugeRow {
  const char* name;
  unsigned members;
  std::function<Bytes(unsigned)> member;
  Kind kind;
  const char* reason;
};

const HugeRow HUGE_ROWS[] = {
    // 300 GNU long names of a mebibyte each: refused at the first one's header.
    {"ThreeHundredMebibyteLongNames", 300,
     [](unsigned) {
       return cat({declaring('L', 1 << 20), padded(std::string(1 << 20, 'n')), file("top/a", "")});
     },
     Kind::Refused, "member 1 is refused: its GNU long name declares 1048576 bytes"},
    // Names each within the bound, 68 MB of them together: refused once the total passes 64 MiB.
    {"SeventeenThousandNamesOf4000Bytes", 17000,
     [](unsigned i) {
       return cat(
           {pax('x', {{"path", longPath("top/" + std::to_string(i), 'p', 4000)}}), file("x", "")});
     },
     Kind::Refused,
     "is refused: too many or too long names: with it the names take more than "
     "67108864 bytes"},
    // Short names, but 2000 levels deep and each member in its own tree: the tree of names the
    // judgement keeps is bounded.
    {"DeepTreesOfNames", 150,
     [](unsigned i) {
       std::string deep = "top/" + std::to_string(i);
       for (int level = 0; level < 2000; ++level) deep += "/x";
       return cat({gnuLong('L', deep), file("ignored", "")});
     },
     Kind::Refused, "is refused: too many names: the archive names more than 262144 paths"},
};

#if defined(__SANITIZE_ADDRESS__)
const bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool addressSanitizer = true;
#else
const bool addressSanitizer = false;
#endif
#else
const bool addressSanitizer = false;
#endif

class Huge : public ::testing::TestWithParam<HugeRow> {};

TEST_P(Huge, IsRefusedWithinBoundedMemory) {
  const HugeRow& row = GetParam();
  ScratchDir scratch("ombrel-archive-");
  const std::string path = scratch / "huge.tar.gz";
  gzFile out = gzopen(path.c_str(), "wb1");
  ASSERT_NE(out, nullptr);
  for (unsigned i = 0; i < row.members; ++i) {
    const Bytes m = row.member(i);
    ASSERT_EQ(gzwrite(out, m.data(), static_cast<unsigned>(m.size())), static_cast<int>(m.size()));
  }
  const Bytes end = endBlocks();
  gzwrite(out, end.data(), static_cast<unsigned>(end.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
  try {
    ombrel::archive::judgeForUnpacking(ombrel::archive::inspect(path), 1);
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), row.kind) << e.what();
    EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
  }
  // The names are kept within 64 MiB; the whole process, reading included, within 256 MiB.
  // AddressSanitizer keeps freed memory resident in its quarantine (256 MiB of it by default),
  // so there the peak says nothing about the check.
  if (addressSanitizer) return;
  struct rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "peak resident KiB";
}

INSTANTIATE_TEST_SUITE_P(Rows, Huge, ::testing::ValuesIn(HUGE_ROWS), RowName());

// ---- judging what unpacking would create ----

Entry entry(EntryType type, const std::string& name, const std::string& target = "") {
  Entry e;
  e.type = type;
  e.name = name;
  e.linkTarget = target;
  return e;
}
Entry reg(const std::string& name) { return entry(EntryType::Regular, name); }
Entry sym(const std::string& name, const std::string& target) {
  return entry(EntryType::Symlink, name, target);
}
Entry hard(const std::string& name, const std::string& target) {
  return entry(EntryType::HardLink, name, target);
}

struct JudgeRow {
  const char* name;
  std::vector<Entry> entries;
  unsigned strip;
  RefusalCause cause;   // None when the archive unpacks
  const char* member;   // the member refused
  const char* refusal;  // what() of the refusal, as the user reads it; "" when the archive unpacks
};
const JudgeRow JUDGE_ROWS[] = {
    {"PlainTree",
     {entry(EntryType::Directory, "top/"), reg("top/a.yaml")},
     1,
     RefusalCause::None,
     "",
     ""},
    {"Fifo",
     {reg("top/a"), entry(EntryType::Fifo, "top/yaml.tar.gz")},
     1,
     RefusalCause::SpecialFile,
     "top/yaml.tar.gz",
     "member top/yaml.tar.gz is refused: it is a FIFO"},
    {"CharDevice",
     {entry(EntryType::CharDevice, "top/null")},
     1,
     RefusalCause::SpecialFile,
     "top/null",
     "member top/null is refused: it is a character device"},
    {"BlockDevice",
     {entry(EntryType::BlockDevice, "top/loop")},
     0,
     RefusalCause::SpecialFile,
     "top/loop",
     "member top/loop is refused: it is a block device"},
    {"Socket",
     {entry(EntryType::Socket, "top/s")},
     1,
     RefusalCause::SpecialFile,
     "top/s",
     "member top/s is refused: it is a socket"},
    {"DeviceNamedOutsideTheStrip",
     {entry(EntryType::Fifo, "top/../f")},
     1,
     RefusalCause::SpecialFile,
     "top/../f",
     "member top/../f is refused: it is a FIFO"},
    {"DotDotLinkThatStaysInside",
     {sym("top/sub/up.yaml", "../common.yaml")},
     1,
     RefusalCause::None,
     "",
     ""},
    {"DotDotLinkThatStaysInsideKeepingTheRoot",
     {sym("top/sub/up.yaml", "../common.yaml")},
     0,
     RefusalCause::None,
     "",
     ""},
    {"DotDotLinkToTheTopItself", {sym("top/sub/root", "..")}, 1, RefusalCause::None, "", ""},
    {"DotDotLinkThatLeavesAfterTheStrip",
     {sym("top/up.yaml", "../common.yaml")},
     1,
     RefusalCause::SymlinkOut,
     "top/up.yaml",
     "member top/up.yaml is refused: a symlink to ../common.yaml leads out of the directory"},
    {"SameLinkWithoutTheStripStaysInside",
     {sym("top/up.yaml", "../common.yaml")},
     0,
     RefusalCause::None,
     "",
     ""},
    {"DeepDotDotLeaves",
     {sym("top/a/b", "../../../x")},
     0,
     RefusalCause::SymlinkOut,
     "top/a/b",
     "member top/a/b is refused: a symlink to ../../../x leads out of the directory"},
    {"DotDotInTheMiddleLeaves",
     {sym("top/a", "sub/../../..")},
     0,
     RefusalCause::SymlinkOut,
     "top/a",
     "member top/a is refused: a symlink to sub/../../.. leads out of the directory"},
    // GNU tar strips "top//a" to "/a" and writes it at /a.
    {"DoubleSlashAbsoluteOnceStripped",
     {reg("top//a")},
     1,
     RefusalCause::AbsoluteOnceStripped,
     "top//a",
     "member top//a is refused: its name, stripped of its first component, is an absolute path"},
    {"DoubleSlashWithoutTheStrip", {reg("top//a")}, 0, RefusalCause::None, "", ""},
    {"DoubleSlashBelowTheStrip", {reg("top/sub//a")}, 1, RefusalCause::None, "", ""},
    {"HardLinkToANameAbsoluteOnceStripped",
     {reg("top/a"), hard("top/b", "top//a")},
     1,
     RefusalCause::LinkAbsoluteOnceStripped,
     "top/b",
     "member top/b is refused: the name it links to, top//a, stripped of its first component, is "
     "an "
     "absolute path"},
    {"AbsoluteLink",
     {sym("top/etc", "/etc")},
     1,
     RefusalCause::SymlinkToAbsolute,
     "top/etc",
     "member top/etc is refused: a symlink to the absolute path /etc"},
    {"AbsoluteLinkInsideTheOutputDirectoryToo",
     {sym("top/a", "/tmp/out/a")},
     0,
     RefusalCause::SymlinkToAbsolute,
     "top/a",
     "member top/a is refused: a symlink to the absolute path /tmp/out/a"},
    // Each link alone stays inside; the second climbs from where the first leads.
    {"DotDotThroughAnInnerLink",
     {sym("top/a/s", ".."), sym("top/c", "a/s/../..")},
     0,
     RefusalCause::SymlinkOut,
     "top/c",
     "member top/c is refused: a symlink to a/s/../.. leads out of the directory"},
    {"ThroughAnInnerLinkStaysInside",
     {sym("top/a/s", ".."), sym("top/c", "a/s/..")},
     0,
     RefusalCause::None,
     "",
     ""},
    {"ThroughAnInnerLinkLeavesAfterTheStrip",
     {sym("top/a/s", ".."), sym("top/c", "a/s/..")},
     1,
     RefusalCause::SymlinkOut,
     "top/c",
     "member top/c is refused: a symlink to a/s/.. leads out of the directory"},
    // Resolved against the whole archive: a link's target may pass a link a later member makes.
    {"ThroughALinkMadeLaterStaysInside",
     {sym("top/c", "a/.."), sym("top/a", "x/y")},
     1,
     RefusalCause::None,
     "",
     ""},
    {"ThroughALinkMadeLaterLeaves",
     {sym("top/c", "a/../.."), sym("top/a", ".")},
     1,
     RefusalCause::SymlinkOut,
     "top/c",
     "member top/c is refused: a symlink to a/../.. leads out of the directory"},
    {"LoopOfLinks",
     {sym("top/a", "b"), sym("top/b", "a"), sym("top/c", "a/x")},
     0,
     RefusalCause::SymlinkOut,
     "top/a",
     "member top/a is refused: a symlink to b is part of a loop of symlinks"},
    {"LinkToItself",
     {sym("top/a", "a")},
     0,
     RefusalCause::SymlinkOut,
     "top/a",
     "member top/a is refused: a symlink to a is part of a loop of symlinks"},
    // No member's path passes through a name an earlier member made a symlink or a file, and
    // a name comes twice only as a directory both times or as a file both times.
    {"DirectoryOverAnEarlierSymlink",
     {sym("top/a", "."), entry(EntryType::Directory, "top/a/")},
     1,
     RefusalCause::OverEarlierSymlink,
     "top/a/",
     "member top/a/ is refused: a directory over a, which an earlier member made a symlink"},
    {"DirectoryThroughAnEarlierSymlink",
     {sym("top/a", "."), entry(EntryType::Directory, "top/a/b/"), sym("top/a/b/x", "../../y")},
     0,
     RefusalCause::PathThroughEarlierSymlink,
     "top/a/b/",
     "member top/a/b/ is refused: its path passes through top/a, which an earlier member made a "
     "symlink"},
    {"FileThroughAnEarlierSymlink",
     {sym("top/a", "sub"), reg("top/a/x")},
     1,
     RefusalCause::PathThroughEarlierSymlink,
     "top/a/x",
     "member top/a/x is refused: its path passes through a, which an earlier member made a "
     "symlink"},
    {"FileThroughAnEarlierFile",
     {reg("top/f"), reg("top/f/x")},
     1,
     RefusalCause::PathThroughEarlierFile,
     "top/f/x",
     "member top/f/x is refused: its path passes through f, which an earlier member made a file"},
    {"FileOverAnEarlierSymlink",
     {sym("top/a", "b"), reg("top/a")},
     1,
     RefusalCause::OverEarlierSymlink,
     "top/a",
     "member top/a is refused: a regular file over a, which an earlier member made a symlink"},
    {"SymlinkOverAnEarlierFile",
     {reg("top/a"), sym("top/a", "b")},
     1,
     RefusalCause::OverEarlierFile,
     "top/a",
     "member top/a is refused: a symlink over a, which an earlier member made a file"},
    {"FileOverAnEarlierDirectory",
     {reg("top/d/x"), reg("top/d")},
     1,
     RefusalCause::OverEarlierDirectory,
     "top/d",
     "member top/d is refused: a regular file over d, which earlier members made a directory"},
    {"DirectoryAndFileTwice",
     {entry(EntryType::Directory, "top/"), entry(EntryType::Directory, "top/d/"), reg("top/d/x"),
      entry(EntryType::Directory, "top/d/"), reg("top/d/x"), hard("top/d/x", "top/d/x")},
     1,
     RefusalCause::None,
     "",
     ""},
    // Each link is resolved once. Links that each pass the one before once: a chain of 30 is
    // followed; one of more than 40 is not (nor does the kernel follow it).
    {"ChainOf30Links",
     [] {
       std::vector<Entry> links = {reg("top/d/x"), sym("top/l0", "d")};
       for (int i = 1; i < 30; ++i)
         links.push_back(sym("top/l" + std::to_string(i), "l" + std::to_string(i - 1)));
       return links;
     }(),
     1, RefusalCause::None, "", ""},
    {"ChainOfMoreThan40LinksInReverse",
     [] {
       std::vector<Entry> links;
       for (int i = 41; i > 0; --i)
         links.push_back(sym("top/l" + std::to_string(i), "l" + std::to_string(i - 1)));
       links.push_back(sym("top/l0", "."));
       return links;
     }(),
     1, RefusalCause::SymlinkOut, "top/l41",
     "member top/l41 is refused: a symlink to l40 passes more than 40 symlinks"},
    // Links that each pass the one before twice: walking links again would take 2^30 walks;
    // the count of links passed is remembered too, and passes 40 at the sixth.
    {"ChainOf30LinksEachPassingTheLastTwice",
     [] {
       std::vector<Entry> links = {reg("top/d/x"), sym("top/l0", "d")};
       for (int i = 1; i < 30; ++i) {
         const std::string last = "l" + std::to_string(i - 1);
         links.push_back(sym("top/l" + std::to_string(i), last + "/../" + last));
       }
       std::reverse(links.begin() + 1, links.end());
       return links;
     }(),
     1, RefusalCause::SymlinkOut, "top/l29",
     "member top/l29 is refused: a symlink to l28/../l28 passes more than 40 symlinks"},
    {"HardLinkToAMember", {reg("top/a"), hard("top/h", "top/a")}, 1, RefusalCause::None, "", ""},
    {"HardLinkToAMemberKeepingTheRoot",
     {reg("top/a"), hard("top/h", "top/a")},
     0,
     RefusalCause::None,
     "",
     ""},
    {"HardLinkOut",
     {hard("top/h", "/etc/passwd")},
     1,
     RefusalCause::HardLinkToNonMember,
     "top/h",
     "member top/h is refused: a hard link to /etc/passwd, which is not a member of the archive"},
    {"HardLinkUpAndOut",
     {reg("top/a"), hard("top/h", "../top/a")},
     1,
     RefusalCause::HardLinkToNonMember,
     "top/h",
     "member top/h is refused: a hard link to ../top/a, which is not a member of the archive"},
    {"HardLinkToANameNotInTheArchive",
     {reg("top/a"), hard("top/h", "top/b")},
     1,
     RefusalCause::HardLinkToNonMember,
     "top/h",
     "member top/h is refused: a hard link to top/b, which is not a member of the archive"},
    {"HardLinkToALaterMember",
     {hard("top/h", "top/a"), reg("top/a")},
     1,
     RefusalCause::HardLinkToNonMember,
     "top/h",
     "member top/h is refused: a hard link to top/a, which is not a member of the archive"},
    {"HardLinkToADirectory",
     {entry(EntryType::Directory, "top/d/"), hard("top/h", "top/d")},
     1,
     RefusalCause::HardLinkToNonFile,
     "top/h",
     "member top/h is refused: a hard link to top/d, which is no file or symlink an earlier "
     "member made"},
    {"HardLinkToAnImpliedDirectory",
     {reg("top/d/x"), hard("top/h", "top/d")},
     1,
     RefusalCause::HardLinkToNonFile,
     "top/h",
     "member top/h is refused: a hard link to top/d, which is no file or symlink an earlier "
     "member made"},
    {"UnknownType",
     {entry(EntryType::Other, "top/v")},
     1,
     RefusalCause::UnknownTypeForUnpacking,
     "top/v",
     "member top/v is refused: it is of a type that plain archives do not use"},
    {"HardLinkToAMemberTheStripRemoves",
     {reg("top"), hard("top/h", "top")},
     1,
     RefusalCause::HardLinkToNonMember,
     "top/h",
     "member top/h is refused: a hard link to top, which is not a member of the archive"},
    // A hard link to a symlink is the same symlink in another directory.
    {"HardLinkMovesASymlinkOut",
     {sym("top/a/s", "../f"), reg("top/f"), hard("top/h", "top/a/s")},
     1,
     RefusalCause::HardLinkToSymlinkOut,
     "top/h",
     "member top/h is refused: a hard link to the symlink top/a/s, which leads out of the "
     "directory from here"},
    // tar skips members that the strip leaves without a name.
    {"LinkTheStripRemoves", {sym("top", "/etc"), sym("./", "/")}, 1, RefusalCause::None, "", ""},
    {"SameLinkKeptWithoutTheStrip",
     {sym("top", "/etc")},
     0,
     RefusalCause::SymlinkToAbsolute,
     "top",
     "member top is refused: a symlink to the absolute path /etc"},
};

class Judge : public ::testing::TestWithParam<JudgeRow> {};

TEST_P(Judge, RefusesWhatMustNotBeCreated) {
  const JudgeRow& row = GetParam();
  Inspection in;
  in.entries = row.entries;
  try {
    ombrel::archive::judgeForUnpacking(in, row.strip);
    EXPECT_EQ(row.cause, RefusalCause::None);
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), Kind::Refused);
    EXPECT_EQ(e.cause(), row.cause) << e.what();
    EXPECT_EQ(e.member(), row.member) << e.what();
    EXPECT_STREQ(e.what(), row.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Judge, ::testing::ValuesIn(JUDGE_ROWS), RowName());

// What already lies in the directory: a member's path may not pass through a symlink or file
// there; an archive link's target may, and is followed through it.
struct InDirectoryRow {
  const char* name;
  std::vector<Entry> entries;
  RefusalCause cause;   // None when the archive unpacks
  const char* member;   // the member refused
  const char* refusal;  // what() of the refusal; "" when the archive unpacks
};
const InDirectoryRow IN_DIRECTORY_ROWS[] = {
    // tar unpacks through a symlink already there: where it leads must lie inside.
    {"FileThroughALinkThereThatStaysInside",
     {reg("top/d/x"), entry(EntryType::Directory, "top/a/")},
     RefusalCause::None,
     "",
     ""},
    {"FileThroughALinkThatLeadsOut",
     {reg("top/out/x.yaml")},
     RefusalCause::PathThroughDiskSymlink,
     "top/out/x.yaml",
     "member top/out/x.yaml is refused: its path passes through out, a symlink already in the "
     "directory that leads out of the directory"},
    {"DirectoryOverALinkThatLeadsOut",
     {entry(EntryType::Directory, "top/out/")},
     RefusalCause::PathThroughDiskSymlink,
     "top/out/",
     "member top/out/ is refused: its path passes through out, a symlink already in the "
     "directory that leads out of the directory"},
    {"FileThroughADanglingLinkThere",
     {reg("top/gone/x")},
     RefusalCause::PathThroughDiskSymlink,
     "top/gone/x",
     "member top/gone/x is refused: its path passes through gone, a symlink already in the "
     "directory that leads to nothing, which does not exist"},
    // Links that each stay inside, one already there, that lead out together: "a" is the top.
    {"DirectoryThroughALinkThereThenALinkOut",
     {entry(EntryType::Directory, "top/a/b/"), sym("top/a/b/x", "../../y")},
     RefusalCause::SymlinkOut,
     "top/a/b/x",
     "member top/a/b/x is refused: a symlink to ../../y leads out of the directory"},
    // The way through a link already there stays what it was when the member passed it.
    {"NoLaterMemberChangesTheWayThroughALinkThere",
     {reg("top/d/x"), sym("top/sub", "..")},
     RefusalCause::OverEarlierDirectory,
     "top/sub",
     "member top/sub is refused: a symlink over sub, which earlier members made a directory"},
    {"FileThroughAFileThere",
     {reg("top/f/x")},
     RefusalCause::PathThroughDiskFile,
     "top/f/x",
     "member top/f/x is refused: its path passes through f, a file already in the directory"},
    // tar replaces a symlink it unpacks a file or link over.
    {"FileAndLinkOverLinksThere",
     {reg("top/out"), sym("top/a", "sub")},
     RefusalCause::None,
     "",
     ""},
    {"ThroughADirectoryThere",
     {reg("top/sub/deep/x"), sym("top/sub/up", "..")},
     RefusalCause::None,
     "",
     ""},
    // Through "d" the climb stays inside: d/../.. is sub/deep/../.., the top.
    {"LinkThroughALinkThereStaysInside", {sym("top/up", "d/../..")}, RefusalCause::None, "", ""},
    {"LinkThroughALinkThereLeaves",
     {sym("top/up", "d/../../..")},
     RefusalCause::SymlinkOut,
     "top/up",
     "member top/up is refused: a symlink to d/../../.. leads out of the directory"},
    {"LinkThroughALinkThereThatLeadsOut",
     {sym("top/up", "out/x")},
     RefusalCause::SymlinkOut,
     "top/up",
     "member top/up is refused: a symlink to out/x leads out of the directory"},
    {"HardLinkToAFileThere",
     {hard("top/h", "top/f")},
     RefusalCause::HardLinkToNonMember,
     "top/h",
     "member top/h is refused: a hard link to top/f, which is not a member of the archive"},
};

class JudgeInADirectory : public ::testing::TestWithParam<InDirectoryRow> {};

TEST_P(JudgeInADirectory, WhatIsThereIsLookedAt) {
  const InDirectoryRow& row = GetParam();
  ScratchDir scratch("ombrel-archive-");
  const std::string dir = scratch / "out";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/sub/deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(".", (dir + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("sub/deep", (dir + "/d").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (dir + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", (dir + "/gone").c_str()), 0);
  writeFile(dir + "/f", {'x'});
  Inspection in;
  in.entries = row.entries;
  try {
    ombrel::archive::judgeForUnpacking(in, 1, dir);
    EXPECT_EQ(row.cause, RefusalCause::None);
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), Kind::Refused);
    EXPECT_EQ(e.cause(), row.cause) << e.what();
    EXPECT_EQ(e.member(), row.member) << e.what();
    EXPECT_STREQ(e.what(), row.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, JudgeInADirectory, ::testing::ValuesIn(IN_DIRECTORY_ROWS),
                         RowName());

}  // namespace
}  // namespace ombrel_test
