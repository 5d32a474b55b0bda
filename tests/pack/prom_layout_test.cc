// The PROM layout on synthetic bytes: each fix for its case (as given, re-wrapped, recompressed,
// stored blocks), the last byte 0xFF without a 4 GiB archive, the stored-block trailer at every
// offset with adversarial CRC and ISIZE values, random data dense in 0xFF runs read back exact
// by the shared scan model, and Intel HEX out and back in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/intel_hex.h"
#include "archive/prom_layout.h"
#include "archive/prom_scan.h"
#include "archive/prom_search.h"
#include "tests/common/raw_tar.h"

namespace ombrel_test {
inline namespace {

namespace oa = ombrel::archive;
using Bytes = std::vector<uint8_t>;
using Fix = oa::LayoutReport::Fix;

// What a board reads for `archive` stored at `at` in an erased flash: exact or not.
bool boardReadsExact(const Bytes& archive, uint32_t at) {
  Bytes flash(at + archive.size() + 1024, 0xFF);
  std::copy(archive.begin(), archive.end(), flash.begin() + at);
  const oa::ReadBack back = oa::readBack(archive, {flash.data(), flash.size()}, at);
  return back.kind == oa::ReadBack::Kind::Exact;
}

// Random bytes with runs of 0xFF of every length from 1 to `longest`, at random places.
Bytes denseInFfRuns(std::mt19937& rng, size_t size, size_t longest) {
  Bytes data;
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 2);
  std::uniform_int_distribution<size_t> run(1, longest), gap(0, 12);
  while (data.size() < size) {
    if (coin(rng) == 0) {
      data.insert(data.end(), run(rng), 0xFF);
    } else {
      for (size_t n = gap(rng); n > 0; --n) data.push_back(static_cast<uint8_t>(byte(rng)));
    }
  }
  data.resize(size);
  return data;
}

// A gzip member whose deflate data stores `data` as it is (zlib level 0).
Bytes storedGzip(const Bytes& data) { return oa::gzipMember(data, 0, Z_DEFAULT_STRATEGY); }

// A plain 10-byte gzip header with the time stamp given, then `body` taken as deflate data (the
// layout only looks at word boundaries unless a fix has to inflate).
Bytes syntheticGzip(uint32_t mtime, const Bytes& body) {
  const uint8_t header[10] = {0x1F,
                              0x8B,
                              0x08,
                              0x00,
                              uint8_t(mtime),
                              uint8_t(mtime >> 8),
                              uint8_t(mtime >> 16),
                              uint8_t(mtime >> 24),
                              0x00,
                              0x03};
  Bytes gz(10 + body.size());
  std::copy(std::begin(header), std::end(header), gz.begin());
  std::copy(body.begin(), body.end(), gz.begin() + 10);
  return gz;
}

// ---- one row per rule ---------------------------------------------------------------------------

struct RuleRow {
  const char* name;
  Bytes (*make)();
  Fix fix;
  const char* summary;  // the start of the report's summary
};

Bytes yamlGzip() {
  std::string yaml;
  for (int i = 0; i < 200; ++i) yaml += "channel_" + std::to_string(i) + ": {gain: 3}\n";
  return oa::gzipMember(Bytes(yaml.begin(), yaml.end()), 9, Z_DEFAULT_STRATEGY);
}

// An erased word at body offset `k` from the 10-byte header, the 0xFF run `run` long.
Bytes erasedRunAt(size_t k, size_t run) {
  Bytes body(64, 0x11);
  std::fill(body.begin() + k, body.begin() + k + run, 0xFF);
  return syntheticGzip(0, body);
}

const RuleRow ruleRows[] = {
    {"AsGiven", yamlGzip, Fix::AsGiven, "stored as given"},
    // Header 10 bytes: body offset 2 is an aligned word; pads move it.
    {"RunOf4NeedsOneByte", [] { return erasedRunAt(2, 4); }, Fix::Rewrapped,
     "re-wrapped the gzip header: a comment 1 byte longer"},
    {"RunOf5NeedsTwoBytes", [] { return erasedRunAt(1, 5); }, Fix::Rewrapped,
     "re-wrapped the gzip header: a comment 2 bytes longer"},
    {"RunOf6NeedsThreeBytes", [] { return erasedRunAt(0, 6); }, Fix::Rewrapped,
     "re-wrapped the gzip header: a comment 3 bytes longer"},
    {"ErasedTimeStamp", [] { return syntheticGzip(0xFFFFFFFF, Bytes(40, 0x22)); }, Fix::Rewrapped,
     "re-wrapped the gzip header: its modification time 0xFFFFFFFF"},
    // The last byte, which is ISIZE's top byte in a real archive.
    {"LastByteFf",
     [] {
       Bytes body(41, 0x33);
       body.back() = 0xFF;
       return syntheticGzip(0, body);
     },
     Fix::Rewrapped, "appended a zero byte: the archive's last byte is 0xFF"},
    {"LastWordErasedFill",
     [] {
       Bytes body(40, 0x33);
       body[38] = body[39] = 0xFF;  // the last partial word, with its erase fill, reads erased
       return syntheticGzip(0, body);
     },
     Fix::Rewrapped, "appended a zero byte"},
    // Runs of 4 at every offset modulo 4 (the data begins 15 bytes in): each padding leaves one.
    {"ShortRunsForEveryPaddingRecompressed",
     [] {
       Bytes data(3000, 'y');
       for (size_t d : {1, 8, 15, 22}) std::fill(data.begin() + d, data.begin() + d + 4, 0xFF);
       return storedGzip(data);
     },
     Fix::Recompressed,
     "recompressed with zlib level 9: no gzip header 0 to 3 bytes longer moves the word "
     "boundaries off every aligned 0xFFFFFFFF in the archive (the first one remaining: at "
     "0x00000010 with 0 bytes more, 0x00000017 with 1 byte more, 0x0000001E with 2 bytes more, "
     "0x00000025 with 3 bytes more)"},
    {"LongRunRecompressed",
     [] {
       Bytes data(3000, 'y');
       std::fill(data.begin() + 100, data.begin() + 400, 0xFF);
       return storedGzip(data);
     },
     Fix::Recompressed, "recompressed with zlib level 9: the archive holds 300 0xFF bytes"},
};

class LayoutRuleTest : public ::testing::TestWithParam<RuleRow> {};

TEST_P(LayoutRuleTest, UsesTheCheapestFixThatReadsBackExact) {
  const RuleRow& row = GetParam();
  const Bytes gz = row.make();
  const oa::PromLayout layout = oa::layOutArchive(gz);
  EXPECT_EQ(oa::fixName(layout.report.fix), std::string(oa::fixName(row.fix)));
  EXPECT_EQ(layout.report.summary.rfind(row.summary, 0), 0u) << layout.report.summary;
  EXPECT_TRUE(oa::readsBackExact(layout.bytes));
  for (uint32_t at : {0u, 4u, 0x100u, 0x7FFCu}) EXPECT_TRUE(boardReadsExact(layout.bytes, at));
  EXPECT_EQ(layout.report.givenBytes, gz.size());
  EXPECT_EQ(layout.report.storedBytes, layout.bytes.size());
  if (row.fix == Fix::Rewrapped) {
    // The deflate data and the trailer are kept byte for byte, after a longer header.
    const size_t kept = gz.size() - 10;
    const size_t extra = layout.bytes.size() - gz.size() - (gz.back() == 0xFF ? 1 : 0);
    EXPECT_LE(extra, 3u);
    EXPECT_TRUE(std::equal(gz.begin() + 10, gz.end(), layout.bytes.begin() + 10 + extra));
    EXPECT_EQ(layout.bytes.size(), 10 + extra + kept + (gz.back() == 0xFF ? 1 : 0));
  }
  if (row.fix == Fix::AsGiven) {
    EXPECT_TRUE(layout.bytes == gz);
  }
  if (row.fix == Fix::Recompressed) {
    EXPECT_TRUE(oa::inflateMembers(layout.bytes) == oa::inflateMembers(gz));
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, LayoutRuleTest, ::testing::ValuesIn(ruleRows),
                         [](const ::testing::TestParamInfo<RuleRow>& i) { return i.param.name; });

TEST(Layout, ANonGzipInputIsRefused) {
  EXPECT_THROW(oa::layOutArchive(Bytes{'h', 'e', 'l', 'l', 'o'}), oa::LayoutError);
  EXPECT_THROW(oa::layOutArchive(Bytes{0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'x'}),
               oa::LayoutError);  // a name without its end
}

// Incompressible data with 0xFF runs: zlib stores it as it is at every setting, and no header
// length helps, so the stored blocks of the last fix carry it.
TEST(Layout, IncompressibleDataWithFfRunsGoesIntoStoredBlocks) {
  std::mt19937 rng(11);
  Bytes data(1 << 18);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t k = 0; k + 16 < data.size(); k += 4096) std::fill(&data[k], &data[k + 8], 0xFF);
  const Bytes gz = storedGzip(data);
  const oa::PromLayout layout = oa::layOutArchive(gz, &data);
  EXPECT_EQ(layout.report.fix, Fix::StoredBlocks) << layout.report.summary;
  EXPECT_EQ(layout.report.summary.rfind("stored the tar stream in stored deflate blocks", 0), 0u)
      << layout.report.summary;
  EXPECT_TRUE(oa::inflateMembers(layout.bytes) == data);
  EXPECT_TRUE(boardReadsExact(layout.bytes, 0x1000));
}

// ---- stored blocks ----------------------------------------------------------------------------

struct StoredRow {
  const char* name;
  size_t size;
  size_t longestRun;  // 0: no 0xFF at all; SIZE_MAX: every byte 0xFF
};

const StoredRow storedRows[] = {
    {"Empty", 0, 0},
    {"OneByte", 1, 0},
    {"OneFfByte", 1, SIZE_MAX},
    {"AllFf", 1000, SIZE_MAX},
    {"NoFfAcrossTheBlockLimit", 200000, 0},
    {"AllFfAcrossTheBlockLimit", 140000, SIZE_MAX},
    {"ShortRuns", 5000, 3},
    {"RunsUpTo8", 20000, 8},
    {"RunsUpTo64", 20000, 64},
    {"RunsUpTo70000", 300000, 70000},
};

class StoredBlocksTest : public ::testing::TestWithParam<StoredRow> {};

TEST_P(StoredBlocksTest, ReadBackExactAndInflateToTheData) {
  const StoredRow& row = GetParam();
  std::mt19937 rng(static_cast<unsigned>(row.size * 31 + row.longestRun));
  Bytes data;
  if (row.longestRun == SIZE_MAX)
    data.assign(row.size, 0xFF);
  else if (row.longestRun == 0)
    for (size_t i = 0; i < row.size; ++i) data.push_back(static_cast<uint8_t>(rng() % 255));
  else
    data = denseInFfRuns(rng, row.size, row.longestRun);
  size_t zeros = 99;
  const Bytes gz = oa::storedBlockGzip(data, &zeros);
  EXPECT_EQ(zeros, 0u);
  EXPECT_TRUE(oa::readsBackExact(gz));
  EXPECT_TRUE(oa::inflateMembers(gz) == data);
  for (uint32_t at : {0u, 4u, 8u, 12u, 0x10000u}) EXPECT_TRUE(boardReadsExact(gz, at)) << at;
  if (row.longestRun == 0 && row.size > 0) {
    // One five-byte header per 65535 bytes, and the fixed parts: 11 header bytes, at most 5
    // bytes of empty blocks, 8 trailer bytes and a zero byte.
    const size_t blocks = (row.size + 65534) / 65535;
    EXPECT_LE(gz.size(), row.size + 5 * blocks + 11 + 5 + 8 + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Data, StoredBlocksTest, ::testing::ValuesIn(storedRows),
                         [](const ::testing::TestParamInfo<StoredRow>& i) { return i.param.name; });

// The trailer at each offset modulo 4, with CRC and ISIZE values whose bytes are 0xFF where it
// hurts most; ISIZE's top byte 0xFF is the archive's last byte.
TEST(StoredTrailer, FitsEveryOffsetWhenIsizeLowByteIsNotFf) {
  const uint32_t crcs[] = {0x00000000, 0xFFFFFFFF, 0xFFFFFF00, 0x00FFFFFF, 0xFFFF00FF, 0x12345678};
  const uint32_t sizes[] = {0x00000000, 0xFFFFFF00, 0xFF000000, 0xFFFFFE00,
                            0x0000FF00, 0xFF00FF00, 0x00000200, 0xFFFFFFFE};
  for (size_t at = 20; at < 24; ++at) {
    for (const uint32_t crc : crcs) {
      for (const uint32_t isize : sizes) {
        Bytes tail;
        ASSERT_TRUE(oa::storedTrailer(at, crc, isize, &tail)) << at << " " << crc << " " << isize;
        // Preceded by bytes that are no 0xFF, the whole reads back exact.
        Bytes archive(at, 0x00);
        archive[0] = 0x1F;
        archive[1] = 0x8B;
        archive.insert(archive.end(), tail.begin(), tail.end());
        EXPECT_TRUE(oa::readsBackExact(archive)) << at << " " << crc << " " << isize;
        // The trailer itself is there, little-endian, after two to five bytes of empty blocks.
        Bytes trailer;
        for (int i = 0; i < 4; ++i) trailer.push_back(uint8_t(crc >> (8 * i)));
        for (int i = 0; i < 4; ++i) trailer.push_back(uint8_t(isize >> (8 * i)));
        const size_t zero = (isize >> 24) == 0xFF ? 1 : 0;
        ASSERT_GE(tail.size(), 10 + zero);
        const size_t blocks = tail.size() - 8 - zero;
        EXPECT_GE(blocks, 2u);
        EXPECT_LE(blocks, 5u);
        EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), tail.begin() + blocks));
        if (zero) {
          EXPECT_EQ(tail.back(), 0x00);
        }
      }
    }
  }
}

TEST(StoredTrailer, DataWhoseLengthEndsIn0xFfCanNeedZeros) {
  // Seven 0xFF bytes in a row in the trailer whatever the offset: c1..c3 and s0..s3.
  Bytes tail;
  for (size_t at = 20; at < 24; ++at)
    EXPECT_FALSE(oa::storedTrailer(at, 0xFFFFFF00, 0xFFFFFFFF, &tail)) << at;
}

// `data` with its last four bytes chosen so that its CRC-32 is `target`: the CRC of what follows
// a fixed prefix is affine in those 32 bits, so the bits are the solution of a linear system
// over GF(2) whose columns are the CRC changes of each single bit.
void forgeCrc(Bytes& data, uint32_t target) {
  ASSERT_GE(data.size(), 4u);
  const uLong state = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size() - 4));
  const auto crcWith = [state](uint32_t bits) {
    const uint8_t b[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16),
                          uint8_t(bits >> 24)};
    return static_cast<uint32_t>(crc32(state, b, 4));
  };
  const uint32_t base = crcWith(0);
  // A basis by pivot bit: the column combination and which of the 32 bits make it.
  uint32_t basis[32] = {}, masks[32] = {};
  for (int i = 0; i < 32; ++i) {
    uint32_t v = crcWith(uint32_t(1) << i) ^ base, m = uint32_t(1) << i;
    for (int bit = 31; bit >= 0 && v; --bit) {
      if (!(v >> bit & 1)) continue;
      if (!basis[bit]) {
        basis[bit] = v;
        masks[bit] = m;
        v = 0;
      } else {
        v ^= basis[bit];
        m ^= masks[bit];
      }
    }
  }
  uint32_t want = target ^ base, bits = 0;
  for (int bit = 31; bit >= 0; --bit)
    if (want >> bit & 1) {
      ASSERT_NE(basis[bit], 0u);
      want ^= basis[bit];
      bits ^= masks[bit];
    }
  for (int i = 0; i < 4; ++i) data[data.size() - 4 + i] = uint8_t(bits >> (8 * i));
  ASSERT_EQ(crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())), target);
}

// A CRC of 0xFFFFFFFF and a length whose three low bytes are 0xFF: the trailer holds an erased
// word at every offset, so zero bytes are added to the data, and the report says so. The data is
// random with runs of eight 0xFF bytes, so that neither a header nor zlib helps.
TEST(StoredBlocks, ATrailerThatFitsNoOffsetGetsZeroBytesAfterTheData) {
  std::mt19937 rng(5);
  Bytes data(0xFFFFFF);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t k = 0; k + 16 < data.size(); k += 4096) std::fill(&data[k], &data[k + 8], 0xFF);
  forgeCrc(data, 0xFFFFFFFF);

  size_t zeros = 0;
  const Bytes stored = oa::storedBlockGzip(data, &zeros);
  EXPECT_EQ(zeros, 1u);  // up to a multiple of 256
  Bytes expected = data;
  expected.resize(data.size() + zeros, 0);
  EXPECT_TRUE(oa::readsBackExact(stored));
  EXPECT_TRUE(oa::inflateMembers(stored) == expected);
  for (uint32_t at : {0u, 4u, 0x10000u}) EXPECT_TRUE(boardReadsExact(stored, at)) << at;

  const oa::PromLayout layout = oa::layOutArchive(storedGzip(data), &data);
  EXPECT_EQ(layout.report.fix, Fix::StoredBlocks) << layout.report.summary;
  ASSERT_EQ(layout.report.details.size(), 1u);
  EXPECT_EQ(layout.report.details[0],
            "added 1 zero byte after the tar stream, so that the gzip trailer fits");
  EXPECT_TRUE(layout.bytes == stored);
}

// The empty fixed blocks and the stored blocks are real deflate data: zlib inflates every
// member, the trailer's CRC-32 and ISIZE checked.
TEST(StoredBlocks, PropertyRandomDataDenseInFfRunsPacksAndReadsBackExact) {
  std::mt19937 rng(20261224);
  for (int round = 0; round < 200; ++round) {
    const size_t size = rng() % 6000;
    const size_t longest = 1 + rng() % 40;
    const Bytes data = denseInFfRuns(rng, size, longest);
    // Through the whole chain, from a gzip that holds the data as it is.
    const Bytes gz = storedGzip(data);
    const oa::PromLayout layout = oa::layOutArchive(gz);
    ASSERT_TRUE(oa::inflateMembers(layout.bytes) == data) << round;
    const uint32_t at = 4 * (rng() % 1024);
    ASSERT_TRUE(boardReadsExact(layout.bytes, at))
        << round << " " << oa::fixName(layout.report.fix);
    // And the stored blocks alone.
    size_t zeros = 0;
    const Bytes stored = oa::storedBlockGzip(data, &zeros);
    ASSERT_TRUE(boardReadsExact(stored, at)) << round;
    Bytes expected = data;
    expected.resize(data.size() + zeros, 0);
    ASSERT_TRUE(oa::inflateMembers(stored) == expected) << round;
  }
}

// Deflated in pieces on several threads: one gzip member that inflates to the data, the same
// bytes every time, about as small as one stream.
TEST(GzipInPieces, InflatesToTheDataAcrossPieceBoundaries) {
  std::mt19937 rng(7);
  for (const size_t size : {size_t(0), size_t(1), size_t(1) << 20, (size_t(7) << 19) + 3}) {
    Bytes data(size);
    std::string words[] = {"gain: ", "offset: ", "channel_", "enabled: true\n", "0x1F8B "};
    for (size_t i = 0; i < size;) {
      const std::string& w = words[rng() % 5];
      for (size_t k = 0; k < w.size() && i < size; ++k) data[i++] = static_cast<uint8_t>(w[k]);
      if (i < size) data[i++] = static_cast<uint8_t>('0' + rng() % 10);
    }
    const Bytes gz = oa::gzipMemberInPieces(data, 6);
    EXPECT_TRUE(oa::inflateMembers(gz) == data) << size;
    EXPECT_TRUE(oa::gzipMemberInPieces(data, 6) == gz) << size;
    const Bytes one = oa::gzipMember(data, 6, Z_DEFAULT_STRATEGY);
    EXPECT_LE(gz.size(), one.size() + one.size() / 100 + 64) << size;
  }
}

// ---- Intel HEX -------------------------------------------------------------------------------

TEST(IntelHex, OutAndBackInAtItsAddresses) {
  Bytes image(0x30000, 0xFF);
  std::mt19937 rng(3);
  const uint32_t from = 0x1FFF3, to = 0x2100A;  // across a 64 KiB page, odd ends
  for (uint32_t a = from; a < to; ++a) image[a] = static_cast<uint8_t>(rng());
  const std::string text = oa::intelHex(image.data(), from, to);
  const Bytes file(text.begin(), text.end());
  EXPECT_TRUE(oa::looksLikeIntelHex(file));
  EXPECT_EQ(text.rfind(":020000040001F9\n", 0), 0u);
  EXPECT_NE(text.find(":020000040002F8\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 12), ":00000001FF\n");

  const oa::HexImage back = oa::readIntelHex(file, 0);
  EXPECT_EQ(back.lowest, from);
  EXPECT_EQ(back.highest, to);
  EXPECT_EQ(back.image.size(), 0x40000u);  // the smallest power of two with an erased word after
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.image.begin()));
  EXPECT_TRUE(std::all_of(back.image.begin() + image.size(), back.image.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(oa::readIntelHex(file, 0x21010).image.size(), 0x21010u);
  EXPECT_THROW(oa::readIntelHex(file, 0x21000), oa::HexError);
  // CR LF line ends, as Windows tools write them, read the same.
  std::string crlf;
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(oa::readIntelHex(Bytes(crlf.begin(), crlf.end()), 0).image == back.image);
}

struct BadHexRow {
  const char* name;
  const char* text;
  const char* message;
};

const BadHexRow badHexRows[] = {
    {"WrongChecksum", ":0100000041BF\n:00000001FF\n", "line 1 has a wrong checksum"},
    {"NoEndRecord", ":0100000041BE\n", "without its end-of-file record"},
    {"NotHexDigits", ":0100000041BE\n:01000000ZZBE\n:00000001FF\n", "line 2 holds a character"},
    {"CountDoesNotMatch", ":0200000041BE\n:00000001FF\n", "line 1 has a byte count"},
    {"NoData", ":00000001FF\n", "without data records"},
    {"DataPastTheAddressSpace",
     ":02000004FFFFFC\n:10FFF80000000000000000000000000000000000F9\n:00000001FF\n",
     "line 2: data at 0xFFFFFFF8 reaches past 0xFFFFFFFF"},
};

class BadHexTest : public ::testing::TestWithParam<BadHexRow> {};

TEST_P(BadHexTest, IsRefusedNamingTheLine) {
  const std::string text = GetParam().text;
  try {
    oa::readIntelHex(Bytes(text.begin(), text.end()), 0);
    ADD_FAILURE() << "accepted";
  } catch (const oa::HexError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BadHexTest, ::testing::ValuesIn(badHexRows),
                         [](const ::testing::TestParamInfo<BadHexRow>& i) { return i.param.name; });

// Data up to the last 32-bit address is taken; what a scan never reads is not stored, so the
// image stays small.
TEST(IntelHex, DataUpToTheLastAddressIsKeptBelowTheScanReach) {
  const std::string text =
      ":0100000041BE\n:02000004FFFFFC\n:10FFF0000000000000000000000000000000000001\n"
      ":00000001FF\n";
  const oa::HexImage h = oa::readIntelHex(Bytes(text.begin(), text.end()), 0, 0x1000);
  EXPECT_EQ(h.lowest, 0u);
  EXPECT_EQ(h.highest, uint64_t(1) << 32);
  EXPECT_EQ(h.image.size(), 0x2000u);
  EXPECT_EQ(h.image[0], 0x41);
}

TEST(IntelHex, RawImagesAreNotTakenForHex) {
  EXPECT_FALSE(oa::looksLikeIntelHex(Bytes{0x1F, 0x8B, 0x08, 0x00}));
  EXPECT_FALSE(oa::looksLikeIntelHex(Bytes(100, 0xFF)));
  const std::string colon = ":not a record\n";
  EXPECT_FALSE(oa::looksLikeIntelHex(Bytes(colon.begin(), colon.end())));
}

// ---- where an intact archive reads back -----------------------------------------------------

// A gzip tar archive of top/ and one YAML file in it, laid out to read back exact.
Bytes yamlTarGz(int revision) {
  const std::string yaml = "board:\n  revision: " + std::to_string(revision) + "\n";
  const Bytes tar =
      ustarArchive({TarMember::directory("top/"), TarMember::file("top/board.yaml", yaml)});
  return oa::layOutArchive(oa::gzipMember(tar, 9, Z_DEFAULT_STRATEGY)).bytes;
}

// A flash of 1 MiB: a random bitstream of 256 KiB from 0, with a stray gzip header every 4 KiB
// and at 0x8000 the first half of an archive ended by an erased-looking word (it inflates as far
// as it goes, and is cut short), then erased but for the archives given.
struct Placed {
  uint32_t at;
  Bytes bytes;
};

Bytes flashWithBitstream(const std::vector<Placed>& archives, size_t bitstream = 256u << 10) {
  Bytes flash(1u << 20, 0xFF);
  std::mt19937 rng(2027);
  for (size_t i = 0; i < bitstream; ++i) flash[i] = static_cast<uint8_t>(rng());
  const uint8_t header[] = {0x1F, 0x8B, 0x08, 0x00};
  for (size_t a = 0; a + 4 <= bitstream; a += 0x1000) std::copy(header, header + 4, &flash[a]);
  if (bitstream > 0x9000) {
    const Bytes start = yamlTarGz(1);
    const size_t half = start.size() / 2 / 4 * 4;
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(half), &flash[0x8000]);
    std::fill(&flash[0x8000 + half], &flash[0x8000 + half + 4], 0xFF);
  }
  for (const Placed& p : archives) std::copy(p.bytes.begin(), p.bytes.end(), &flash[p.at]);
  return flash;
}

struct SearchRow {
  const char* name;
  std::function<Bytes()> flash;
  std::vector<uint32_t> found;
  bool complete;
  const char* said;
};

const SearchRow searchRows[] = {
    {"ArchiveAfterTheBitstream",
     [] {
       return flashWithBitstream({{0x48000, yamlTarGz(2)}});
     },
     {0x48000},
     true,
     "an intact archive reads back at 0x00048000"},
    // Every stray header's scan runs on through the archive to its erased word.
    {"BitstreamRunsIntoTheArchive",
     [] {
       return flashWithBitstream({{0x40000, yamlTarGz(2)}});
     },
     {0x40000},
     true,
     "an intact archive reads back at 0x00040000"},
    {"TwoArchives",
     [] {
       return flashWithBitstream({{0x48000, yamlTarGz(2)}, {0x60000, yamlTarGz(3)}});
     },
     {0x48000, 0x60000},
     true,
     "intact archives read back at 0x00048000 and 0x00060000"},
    {"BitstreamAlone",
     [] { return flashWithBitstream({}); },
     {},
     true,
     "no intact archive reads back at any aligned address below 0x08000000"},
    {"DamagedArchive",
     [] {
       Bytes damaged = yamlTarGz(2);
       damaged[damaged.size() - 6] ^= 0x40;  // in the CRC-32: it no longer matches
       return flashWithBitstream({{0x48000, damaged}});
     },
     {},
     true,
     "no intact archive reads back at any aligned address below 0x08000000"},
    {"ArchiveAtAnUnalignedAddress",
     [] {
       return flashWithBitstream({{0x48002, yamlTarGz(2)}}, 0);
     },
     {},
     true,
     "no intact archive reads back at any aligned address below 0x08000000"},
};

class ArchiveSearchTest : public ::testing::TestWithParam<SearchRow> {};

// Only where the scan model and the archive check both read an archive whole is named; the
// stray 1F 8B of a bitstream, and the beginning of an archive that goes on as random data, are
// not.
TEST_P(ArchiveSearchTest, NamesOnlyAddressesWhereAnIntactArchiveReadsBack) {
  const SearchRow& row = GetParam();
  const Bytes flash = row.flash();
  const oa::ArchiveSearch search =
      oa::findIntactArchives({flash.data(), flash.size()}, oa::PROM_SCAN_BOUND);
  EXPECT_EQ(search.found, row.found);
  EXPECT_EQ(search.complete, row.complete) << search.stopReason;
  EXPECT_EQ(search.said(), row.said);
  if (std::string(row.name) != "ArchiveAtAnUnalignedAddress") {
    // The cut-short beginning passed the first inflating and was read out whole, and refused.
    EXPECT_GT(search.checked, search.found.size());
  }
  for (const uint32_t at : search.found) {
    const oa::PromScan scan = oa::scanProm({flash.data(), flash.size()}, at);
    EXPECT_EQ(scan.outcome, oa::PromScan::Outcome::Read) << oa::hexAddress(at);
  }
}

INSTANTIATE_TEST_SUITE_P(Flashes, ArchiveSearchTest, ::testing::ValuesIn(searchRows),
                         [](const ::testing::TestParamInfo<SearchRow>& i) { return i.param.name; });

// The search's work has a bound: past it the search stops and says where and why, and what it
// found before still counts.
TEST(ArchiveSearch, StopsAtItsBudgetAndSaysSo) {
  const Bytes flash = flashWithBitstream({{0x48000, yamlTarGz(2)}, {0x60000, yamlTarGz(3)}});
  oa::SearchBudget fewHeaders;
  fewHeaders.maxCandidates = 4;
  oa::ArchiveSearch search =
      oa::findIntactArchives({flash.data(), flash.size()}, oa::PROM_SCAN_BOUND, fewHeaders);
  EXPECT_TRUE(search.found.empty());
  EXPECT_FALSE(search.complete);
  EXPECT_EQ(search.said(),
            "no intact archive reads back at an aligned address below 0x00004000 (the search "
            "stopped there: it tried 4 gzip headers)");

  oa::SearchBudget oneFound;
  oneFound.maxFound = 1;
  search = oa::findIntactArchives({flash.data(), flash.size()}, oa::PROM_SCAN_BOUND, oneFound);
  EXPECT_EQ(search.found, std::vector<uint32_t>{0x48000});
  EXPECT_FALSE(search.complete);
  EXPECT_EQ(search.said(), "an intact archive reads back at 0x00048000");

  // A header whose beginning inflates is read out whole: at 0x8000 that is more than the budget.
  oa::SearchBudget fewBytes;
  fewBytes.maxBytes = 64;
  search = oa::findIntactArchives({flash.data(), flash.size()}, oa::PROM_SCAN_BOUND, fewBytes);
  EXPECT_TRUE(search.found.empty());
  EXPECT_EQ(search.stoppedAt, 0x8000u);
  EXPECT_EQ(search.stopReason, "it read as many bytes as it may");
}

// Below the bound only: an archive at or past it is never read by a board.
TEST(ArchiveSearch, LooksOnlyBelowTheBound) {
  const Bytes flash = flashWithBitstream({{0x48000, yamlTarGz(2)}}, 0);
  EXPECT_TRUE(oa::findIntactArchives({flash.data(), flash.size()}, 0x48000).found.empty());
  EXPECT_EQ(oa::findIntactArchives({flash.data(), flash.size()}, 0x48004).found,
            std::vector<uint32_t>{0x48000});
}

}  // namespace
}  // namespace ombrel_test
