// readTarball() when it cannot succeed: no gzip data, a failing PROM, an output file that
// cannot be opened or written, and a PROM without an erased word before the scan's limit.
#include <filesystem>

#include "tests/library/test_support.h"
#include "velk/velk_api.h"

namespace ombrel_test {
inline namespace {

using velk_emu::BoardBuilder;
using velk_emu::LogEntry;

const uint32_t START = 0x1000;
const uint32_t SCAN_LIMIT = 0x8000000;
const char* const NO_END = "No end of the tarball found within the PROM. Aborting.";

class ScanFailureTest : public LibraryTest {
 protected:
  // A reader of a board holding `words` at START, writing into the scratch directory.
  Ombrel readerFor(const std::vector<uint32_t>& words) {
    startBoard(BoardBuilder().capacity(1 << 20).wordsAt(words, START).tarballAddress(START).build(),
               freshBoardIp());
    Ombrel reader = createReader();
    reader->setOutputDir(scratch_.path());
    model_->clearLog();
    return reader;
  }
  std::string outputFile() const { return scratch_ / "yaml.tar.gz"; }
};

// --- No gzip magic in the first word ----------------------------------------------------------

struct HeaderRow {
  const char* name;
  std::vector<uint32_t> words;
};

// Rows show by name in test listings.
const HeaderRow headerRows[] = {
    {"BlankProm", {}},
    {"WrongMagic", {0x1F8C0800, 0x12345678}},
    {"ByteSwappedMagic", {0x8B1F0800, 0x12345678}},
    {"MagicInTheLowerHalf", {0x00001F8B, 0x12345678}},
};

class InvalidHeaderTest : public ScanFailureTest,
                          public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(InvalidHeaderTest, AbortsWithAnEmptyFile) {
  const HeaderRow& row = GetParam();
  Ombrel reader = readerFor(row.words);
  writeTextFile(outputFile(), "left from an earlier run");

  const Outcome outcome = runCaptured([&] { reader->readTarball(); });

  EXPECT_EQ(outcome.errorType(), "std::runtime_error");
  EXPECT_EQ(outcome.errorText(), "Invalid GZIP header. Aborting.");
  EXPECT_EQ(outcome.out, STARTING_LINE);
  EXPECT_EQ(outcome.err, "");
  ASSERT_TRUE(fileExists(outputFile()));
  EXPECT_TRUE(readFile(outputFile()).empty());
  EXPECT_EQ(reader->getEndAddress(), START);
  EXPECT_EQ(reader->getTarballSize(), 0u);
  EXPECT_EQ(promReadAddresses(*model_), std::vector<uint32_t>{START});
}

INSTANTIATE_TEST_SUITE_P(FirstWords, InvalidHeaderTest, ::testing::ValuesIn(headerRows), RowName());

// --- A bus error on the n-th PROM read --------------------------------------------------------

struct BusErrorRow {
  const char* name;
  uint64_t failingRead;
};

const BusErrorRow busErrorRows[] = {
    {"FirstRead", 1},
    {"SecondRead", 2},
    {"ThirdRead", 3},
    {"ReadOfTheLastBlock", 5},
};

class PromBusErrorTest : public ScanFailureTest,
                         public ::testing::WithParamInterface<BusErrorRow> {};

TEST_P(PromBusErrorTest, ReportsAndPassesOnTheFrameworkError) {
  const BusErrorRow& row = GetParam();
  // 300 words: five blocks, the erased word in the fifth.
  const std::vector<uint32_t> words = archiveWords(300, 0x12AB3456);
  Ombrel reader = readerFor(words);
  model_->setFaults(velk_emu::Faults::busErrorAt(row.failingRead));

  const Outcome outcome = runCaptured([&] { reader->readTarball(); });

  ASSERT_TRUE(outcome.threw());
  EXPECT_EQ(outcome.errorType(), "BusError");
  try {
    std::rethrow_exception(outcome.error);
  } catch (const VELKError& e) {
    EXPECT_EQ(outcome.err, "VELK Error during PROM reading: " + e.getInfo() + "\n");
  } catch (...) {
    ADD_FAILURE() << "not a VELKError";
  }
  EXPECT_EQ(outcome.out, STARTING_LINE);
  EXPECT_EQ(model_->promReads(), row.failingRead);
  EXPECT_EQ(reader->getEndAddress(), START);

  // The blocks before the failing one, but for the held-back last word.
  const size_t kept = row.failingRead == 1 ? 0 : 64 * (row.failingRead - 1) - 1;
  EXPECT_EQ(readFile(outputFile()),
            bytesOf(std::vector<uint32_t>(words.begin(), words.begin() + kept)));
}

INSTANTIATE_TEST_SUITE_P(Reads, PromBusErrorTest, ::testing::ValuesIn(busErrorRows), RowName());

// --- The output file --------------------------------------------------------------------------

TEST_F(ScanFailureTest, MissingDirectoryFailsBeforeThePromIsTouched) {
  Ombrel reader = readerFor(archiveWords(10, 0x12AB3456));
  const std::string dir = scratch_ / "does-not-exist";
  reader->setOutputDir(dir);

  const Outcome outcome = runCaptured([&] { reader->readTarball(); });

  EXPECT_EQ(outcome.errorType(), "std::runtime_error");
  EXPECT_EQ(outcome.errorText(), "Unable to open output file " + dir + "/yaml.tar.gz");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(model_->log().empty());
  EXPECT_EQ(model_->promReads(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(reader->getEndAddress(), START);
}

struct FullDiskRow {
  const char* name;
  size_t words;
};

// The disk is full past 4 KiB of the file.
const uint64_t DISK_ROOM = 4096;

const FullDiskRow fullDiskRows[] = {
    // Fits the stream's 64 KiB buffer: the failure shows only when the file is written out at
    // the end.
    {"SmallArchive", 2000},
    // Larger than the buffer: writes fail while the scan is under way.
    {"LargeArchive", 40000},
};

class FullDiskTest : public ScanFailureTest, public ::testing::WithParamInterface<FullDiskRow> {};

TEST_P(FullDiskTest, FailedWriteIsNoSuccess) {
  const FullDiskRow& row = GetParam();
  Ombrel reader = readerFor(archiveWords(row.words, 0x12AB3456));

  Outcome outcome;
  {
    FileSizeLimit full(DISK_ROOM);
    outcome = runCaptured([&] { reader->readTarball(); });
  }

  EXPECT_EQ(outcome.errorType(), "std::runtime_error");
  EXPECT_EQ(outcome.errorText(), "Unable to write output file " + outputFile());
  EXPECT_EQ(outcome.out, STARTING_LINE);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(reader->getEndAddress(), START);
  EXPECT_EQ(reader->getTarballSize(), 0u);
  EXPECT_LE(readFile(outputFile()).size(), DISK_ROOM);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullDiskTest, ::testing::ValuesIn(fullDiskRows), RowName());

// --- The scan's limit -------------------------------------------------------------------------

struct LimitRow {
  const char* name;
  uint32_t start;
};

const LimitRow limitRows[] = {
    {"NoErasedWordBeforeTheLimit", 0x7F00000},
    {"UnalignedStartNearTheLimit", 0x7FFF010},
    {"StartAtTheLimit", SCAN_LIMIT},
    {"StartAtTheTop", 0xFFFFFFFF},
};

class ScanLimitTest : public ScanFailureTest, public ::testing::WithParamInterface<LimitRow> {
 protected:
  ~ScanLimitTest() override {
    if (!ip_.empty()) velk::unbindDirectBoard(ip_);
  }
};

TEST_P(ScanLimitTest, NoBlockAtOrBeyondTheLimitIsRead) {
  const LimitRow& row = GetParam();
  const uint32_t capacity = 1 << 20;
  // A flash that never reads erased: zeros everywhere, and reads past its end wrap around.
  BoardBuilder builder;
  builder.capacity(capacity).fill(0x00).tarballAddress(row.start);
  if (row.start < SCAN_LIMIT) builder.wordsAt({0x1F8B0800}, row.start % capacity);
  model_ = builder.build();
  // Thousands of blocks: served in-process rather than over UDP.
  ip_ = freshBoardIp();
  velk::bindDirectBoard(ip_, model_);
  Ombrel reader = createReader();
  reader->setOutputDir(scratch_.path());
  model_->clearLog();

  const Outcome outcome = runCaptured([&] { reader->readTarball(); });

  EXPECT_EQ(outcome.errorType(), "std::runtime_error");
  EXPECT_EQ(outcome.errorText(), NO_END);
  EXPECT_EQ(outcome.out, STARTING_LINE);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(reader->getEndAddress(), row.start);
  EXPECT_EQ(reader->getTarballSize(), 0u);

  const size_t blocks = row.start < SCAN_LIMIT ? (SCAN_LIMIT - row.start + 255) / 256 : 0;
  ASSERT_EQ(model_->logDropped(), 0u);
  const std::vector<uint32_t> reads = promReadAddresses(*model_);
  EXPECT_EQ(model_->promReads(), blocks);
  EXPECT_EQ(reads, blockAddresses(row.start, blocks));
  if (!reads.empty()) {
    EXPECT_LT(reads.back(), SCAN_LIMIT);
    EXPECT_GE(uint64_t(reads.back()) + 256, SCAN_LIMIT);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, ScanLimitTest, ::testing::ValuesIn(limitRows), RowName());

}  // namespace
}  // namespace ombrel_test
