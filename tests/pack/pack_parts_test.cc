// ombrel-pack's parts on their own: the flashrom layout of a span, SOURCE_DATE_EPOCH as the
// reproducible-builds convention reads it, the verdicts of --check and their exit statuses on
// images built here, and when a whole image gets the warning about its erase fill.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"
#include "tools/common/command_line.h"
#include "tools/ombrel-pack/check.h"
#include "tools/ombrel-pack/flashrom_layout.h"
#include "tools/ombrel-pack/options.h"
#include "tools/ombrel-pack/pack.h"
#include "tools/ombrel-pack/tree.h"

namespace ombrel_test {
inline namespace {

namespace rt = rawtar;
using ombrel::tool::Failure;
using ombrel_pack::CheckRequest;
using ombrel_pack::CheckResult;

// ---- the flashrom layout ------------------------------------------------------------------------

struct RegionRow {
  const char* name;
  uint64_t start;
  uint64_t end;  // one past the span
  const char* line;
};

// The rows give `end` as one past the span, so 0x468 has to come out as 00000467.
// InsideAnEraseBlock starts at 0x10004 and must keep that address, not one rounded to a block.
const RegionRow regionRows[] = {
    {"AtZero", 0, 0x468, "00000000:00000467 ombrel-archive\n"},
    {"InsideAnEraseBlock", 0x10004, 0x10470, "00010004:0001046f ombrel-archive\n"},
    {"UpToTheScanBound", 0x7FFFFF0, 0x8000000, "07fffff0:07ffffff ombrel-archive\n"},
};

class FlashromLayoutTest : public ::testing::TestWithParam<RegionRow> {};

// START:END NAME, eight hexadecimal digits each, END the span's last byte.
TEST_P(FlashromLayoutTest, NamesTheSpanWithItsLastByteIncluded) {
  const RegionRow& row = GetParam();
  EXPECT_EQ(ombrel_pack::flashromLayout(
                ombrel_pack::spanRegion(row.start, row.end, ombrel_pack::LAYOUT_REGION)),
            row.line);
}

INSTANTIATE_TEST_SUITE_P(Regions, FlashromLayoutTest, ::testing::ValuesIn(regionRows), RowName());

// ---- SOURCE_DATE_EPOCH --------------------------------------------------------------------------

struct EpochRow {
  const char* name;
  const char* value;  // nullptr: unset
  // False together with `refused` false means that no time was given: an unset and an empty
  // variable count alike.
  bool set;
  uint32_t seconds;
  bool refused;
};

// 4294967295 is the largest value 32 bits hold, and one more is refused. LeadingZeros has 13
// digits yet is accepted, so the value decides and not the length; ManyDigits overflows 64 bits
// too and must be refused rather than wrap round.
const EpochRow epochRows[] = {
    {"Unset", nullptr, false, 0, false},
    {"Empty", "", false, 0, false},
    {"Zero", "0", true, 0, false},
    {"GitCommitTime", "1700000000", true, 1700000000u, false},
    {"LargestGzipTime", "4294967295", true, 4294967295u, false},
    {"PastTheGzipTime", "4294967296", false, 0, true},
    {"LeadingZeros", "0001700000000", true, 1700000000u, false},
    {"ManyDigits", "99999999999999999999999", false, 0, true},
    {"Negative", "-1", false, 0, true},
    {"Fraction", "1700000000.5", false, 0, true},
    {"Date", "2023-11-14", false, 0, true},
    {"Blank", " 1700000000", false, 0, true},
};

class SourceDateEpochTest : public ::testing::TestWithParam<EpochRow> {};

TEST_P(SourceDateEpochTest, IsWholeSecondsOrRefusedAsABadCall) {
  const EpochRow& row = GetParam();
  if (!row.refused) {
    const std::optional<uint32_t> epoch = ombrel_pack::sourceDateEpoch(row.value);
    // This has to be an ASSERT: reading the value of an empty optional below would be undefined.
    ASSERT_EQ(epoch.has_value(), row.set);
    if (row.set) {
      EXPECT_EQ(*epoch, row.seconds);
    }
    return;
  }
  try {
    ombrel_pack::sourceDateEpoch(row.value);
    // Reached only when nothing was thrown. An exception of a type other than Failure is not
    // caught here and fails the test by itself.
    ADD_FAILURE() << "accepted";
  } catch (const Failure& e) {
    EXPECT_EQ(e.status(), ombrel_pack::BAD_COMMAND_LINE);
    // Building a string from `value` needs a non-null pointer, which holds because the one nullptr
    // row is not refused.
    EXPECT_EQ(std::string(e.what()), "SOURCE_DATE_EPOCH is '" + std::string(row.value) +
                                         "': not a whole number of seconds since 1970 of at "
                                         "most 4294967295");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, SourceDateEpochTest, ::testing::ValuesIn(epochRows), RowName());

// ---- the verdicts of --check --------------------------------------------------------------------

const size_t IMAGE_BYTES = 8192;

std::vector<uint8_t> erasedImage() { return std::vector<uint8_t>(IMAGE_BYTES, 0xFF); }

// The archive overwrites erased bytes from `at` on, and nothing checks the room: `at` plus the
// archive's size must stay within IMAGE_BYTES.
std::vector<uint8_t> withArchiveAt(const std::vector<uint8_t>& archive, size_t at) {
  std::vector<uint8_t> image = erasedImage();
  std::copy(archive.begin(), archive.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  return image;
}

// Two members, the directory and a file of 9 bytes ("board: 7" and its newline), which is where
// the Intact row's "2 members, 9 bytes unpacked" comes from. A change here has to be carried over
// to that row.
std::vector<uint8_t> topDirectoryArchive() {
  return gzip(rt::tarOf({rt::dir("top/"), rt::file("top/board.yaml", "board: 7\n")}), 9);
}

struct VerdictRow {
  const char* name;
  // A plain function pointer, so the lambdas in the table must capture nothing. Each image is
  // built when its test runs, not when the table is initialised.
  std::vector<uint8_t> (*image)();
  uint32_t at;
  // Tells an address that was asked for from the default. MagicElsewhere and MagicElsewhereAtGiven
  // share the image and address 0 and differ only here: the hint at 0x00000100 is expected only
  // when this is false.
  bool atSet;
  bool flat;
  int status;
  const char* verdict;  // the start of the verdict
  const char* warning;  // part of the one warning, or "" for none
};

// The two flat rows also share one image, whose single file lies outside any top directory.
// Without `flat` the verdict still begins with "intact" but the status is NO_ARCHIVE; with it the
// status is DONE and a warning names --keep-root.
const VerdictRow verdictRows[] = {
    {"Intact", [] { return withArchiveAt(topDirectoryArchive(), 0x100); }, 0x100, true, false,
     ombrel_pack::DONE, "intact: 2 members, 9 bytes unpacked (from 0x00000100 up to", ""},
    {"Blank", erasedImage, 0, false, false, ombrel_pack::NO_ARCHIVE,
     "wrong magic at 0x00000000: the first word is 0xFFFFFFFF",
     "; no intact archive reads back at any aligned address below 0x08000000"},
    {"MagicElsewhere", [] { return withArchiveAt(topDirectoryArchive(), 0x100); }, 0, false, false,
     ombrel_pack::NO_ARCHIVE, "wrong magic at 0x00000000",
     "; an intact archive reads back at 0x00000100: try --at 0x00000100"},
    // A bitstream ahead of the archive, with a gzip header of its own: no hint.
    {"StrayMagicInABitstreamAhead",
     [] {
       std::vector<uint8_t> image = withArchiveAt(topDirectoryArchive(), 0x1000);
       std::mt19937 rng(11);
       // Setting the lowest bit makes every byte odd, so the gzip header's 0x08 cannot arise by
       // chance and the only stray header is the one planted next. The fixed seed gives the same
       // bytes on each run.
       for (size_t a = 0; a < 0x1000; ++a) image[a] = static_cast<uint8_t>(rng() | 1);
       const uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00};
       // Written after the random fill, which would overwrite it. 0x40 is a multiple of four, so a
       // search of aligned addresses does meet this header and has to pass over it to reach the
       // archive at 0x1000.
       std::copy(header, header + 4, image.begin() + 0x40);
       return image;
     },
     0, false, false, ombrel_pack::NO_ARCHIVE, "wrong magic at 0x00000000",
     "; an intact archive reads back at 0x00001000: try --at 0x00001000"},
    {"MagicElsewhereAtGiven", [] { return withArchiveAt(topDirectoryArchive(), 0x100); }, 0, true,
     false, ombrel_pack::NO_ARCHIVE, "wrong magic at 0x00000000", ""},
    {"NoEnd",
     [] {
       // Filled with zeros instead of the erased 0xFF, so after the two magic bytes nothing in the
       // image looks like erased flash that could mark an end.
       std::vector<uint8_t> image(IMAGE_BYTES, 0x00);
       image[0] = 0x1F;
       image[1] = 0x8B;
       return image;
     },
     0, true, false, ombrel_pack::NO_ARCHIVE, "no end before the bound", ""},
    {"Damaged",
     [] {
       std::vector<uint8_t> archive = topDirectoryArchive();
       // XOR with a non-zero mask is certain to change the byte, and the middle lies clear of the
       // magic at the front, so the archive is still found but no longer unpacks.
       archive[archive.size() / 2] ^= 0x55;
       return withArchiveAt(archive, 0);
     },
     0, true, false, ombrel_pack::NO_ARCHIVE, "damaged: the archive read from 0x00000000 to ", ""},
    {"CutShort",
     [] {
       // Stored, so that the file's run of 0xFF stands in the archive as it is.
       return withArchiveAt(
           gzip(rt::tarOf({rt::dir("top/"), rt::file("top/blob.bin", std::string(16, '\xFF'))}), 0),
           0);
     },
     0, true, false, ombrel_pack::NO_ARCHIVE, "cut short at ", ""},
    {"RefusedMember",
     [] {
       // The gzip data itself is sound here; the device member alone brings the refusal.
       return withArchiveAt(gzip(rt::tarOf({rt::dir("top/"), rt::charDevice("top/zero", 1, 5)})),
                            0);
     },
     0, true, false, ombrel_pack::NO_ARCHIVE, "refused by the fetch: unpacking refuses a member",
     ""},
    {"FlatWithoutFlat",
     [] { return withArchiveAt(gzip(rt::tarOf({rt::file("board.yaml", "board: 7\n")})), 0); }, 0,
     true, false, ombrel_pack::NO_ARCHIVE,
     "intact: 1 member, 9 bytes unpacked (from 0x00000000 up to", ""},
    {"FlatWithFlat",
     [] { return withArchiveAt(gzip(rt::tarOf({rt::file("board.yaml", "board: 7\n")})), 0); }, 0,
     true, true, ombrel_pack::DONE, "intact: 1 member, 9 bytes unpacked",
     "fetch it with ombrel-fetch --keep-root"},
};

class CheckVerdictTest : public ::testing::TestWithParam<VerdictRow> {};

// Intact is status 0, every other verdict 3, as ombrel-fetch gives for a board with this PROM.
TEST_P(CheckVerdictTest, GivesTheVerdictAndItsStatus) {
  const VerdictRow& row = GetParam();
  CheckRequest request;
  request.name = "prom.bin";
  request.at = row.at;
  request.atSet = row.atSet;
  request.flat = row.flat;
  const CheckResult result = ombrel_pack::checkImage(row.image(), request);
  EXPECT_EQ(result.status, row.status) << result.verdict;
  // rfind with position 0 can match only at the start, so this tests a prefix. The rows leave out
  // the rest, such as the end address, which depends on how well the archive compresses.
  EXPECT_EQ(result.verdict.rfind(row.verdict, 0), 0u) << result.verdict;
  // Tied to the row's name: renaming that row would silently drop this check of why an intact
  // archive still gets a failing status.
  if (std::string(row.name) == "FlatWithoutFlat") {
    EXPECT_NE(result.verdict.find(", but the default fetch refuses it: "), std::string::npos)
        << result.verdict;
  }
  if (*row.warning) {
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_NE(result.warnings[0].find(row.warning), std::string::npos) << result.warnings[0];
  } else {
    // Comparing whole vectors, not sizes, makes a failure print the unexpected warnings.
    EXPECT_EQ(result.warnings, std::vector<std::string>());
  }
}

INSTANTIATE_TEST_SUITE_P(Images, CheckVerdictTest, ::testing::ValuesIn(verdictRows), RowName());

// ---- the warning about a whole image's erase fill -----------------------------------------------

struct FillRow {
  const char* name;
  const char* format;
  bool image;   // --image BASE
  bool layout;  // --layout FILE
  uint64_t capacity;
  uint64_t start;
  uint64_t end;
  bool warned;
};

// A warning is due only for a bin image with neither a base nor a layout that has fill outside the
// span. SpanAtTheStart has fill only behind the span and SpanToTheEnd only ahead of it, and either
// is enough; in SpanIsTheImage the span 0 to 0x460 equals the capacity, so no fill is left to
// erase anything.
const FillRow fillRows[] = {
    {"WholeImage", "bin", false, false, 1 << 20, 0x1000, 0x1460, true},
    {"SpanAtTheStart", "bin", false, false, 1 << 20, 0, 0x460, true},
    {"SpanToTheEnd", "bin", false, false, 0x1460, 0x1000, 0x1460, true},
    {"SpanIsTheImage", "bin", false, false, 0x460, 0, 0x460, false},
    {"WithLayout", "bin", false, true, 1 << 20, 0x1000, 0x1460, false},
    {"OnBase", "bin", true, false, 1 << 20, 0x1000, 0x1460, false},
    {"IntelHex", "hex", false, false, 1 << 20, 0x1000, 0x1460, false},
};

class EraseFillWarningTest : public ::testing::TestWithParam<FillRow> {};

TEST_P(EraseFillWarningTest, NamesLayoutAndImageWhenTheImageWouldEraseTheChip) {
  const FillRow& row = GetParam();
  // Only the fields a row varies and the output name are set; the others keep their defaults.
  ombrel_pack::Options o;
  o.format = row.format;
  o.imageSet = row.image;
  o.layoutSet = row.layout;
  o.out = "prom.bin";
  const std::string warning = ombrel_pack::eraseFillWarning(o, row.capacity, row.start, row.end);
  if (!row.warned) {
    EXPECT_EQ(warning, "");
    return;
  }
  // The capacity appears in decimal, 1048576 for 1 << 20, and the name is the one given in `out`.
  // The prefix stops before the span's addresses, whose form is not pinned here.
  EXPECT_EQ(warning.rfind("prom.bin is the whole PROM of " + std::to_string(row.capacity) +
                              " bytes, erased (0xFF) outside the span ",
                          0),
            0u)
      << warning;
  // Both options have to be named, since each of them alone silences the warning in the rows
  // WithLayout and OnBase.
  EXPECT_NE(warning.find("--layout FILE"), std::string::npos) << warning;
  EXPECT_NE(warning.find("--image BASE"), std::string::npos) << warning;
}

INSTANTIATE_TEST_SUITE_P(Images, EraseFillWarningTest, ::testing::ValuesIn(fillRows), RowName());

}  // namespace
}  // namespace ombrel_test
