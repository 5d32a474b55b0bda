// readTarball() on well-formed PROM images: the bytes written, the tail trim of the last word,
// the end address and size, the summary lines and which PROM blocks are read.
#include <algorithm>
#include <map>

#include "tests/library/test_support.h"

namespace ombrel_test {
inline namespace {

using velk_emu::BoardBuilder;
using velk_emu::LogEntry;

const uint32_t ERASED = 0xFFFFFFFF;

// `words` with some of them replaced.
std::vector<uint32_t> with(std::vector<uint32_t> words, const std::map<size_t, uint32_t>& changes) {
  for (const auto& change : changes) words.at(change.first) = change.second;
  return words;
}

struct ScanRow {
  const char* name;
  uint32_t start;
  uint32_t capacity;
  std::vector<uint32_t> words;  // stored from `start` on; the flash is erased after them
  // What the last word before the first erased word becomes with the tail trim.
  std::vector<uint8_t> tail;
};

// Rows show by name in test listings.
const uint32_t MiB = 1u << 20;

const ScanRow scanRows[] = {
    // The tail trim of the last word, one row for each shape of its erase fill.
    {"Trim12ABFFFF", 0x1000, MiB, {0x1F8B0800, 0x12ABFFFF}, {0x12, 0xAB, 0x00, 0x00}},
    {"Trim12FFFFFF", 0x1000, MiB, {0x1F8B0800, 0x12FFFFFF}, {0x12, 0x00, 0x00, 0x00}},
    {"Trim12FF34FF", 0x1000, MiB, {0x1F8B0800, 0x12FF34FF}, {0x12, 0xFF, 0x34, 0x00}},
    {"Trim12AB3400", 0x1000, MiB, {0x1F8B0800, 0x12AB3400}, {0x12, 0xAB, 0x34, 0x00, 0x00}},
    {"Trim12AB3456", 0x1000, MiB, {0x1F8B0800, 0x12AB3456}, {0x12, 0xAB, 0x34, 0x56, 0x00}},
    // 130 words: two whole blocks, then the erased word at index 2 of the third.
    {"Example130Words", 0x4000, MiB, archiveWords(130, 0x12AB3456), {0x12, 0xAB, 0x34, 0x56, 0x00}},
    {"Example130WordsEndingInFill",
     0x4000,
     MiB,
     archiveWords(130, 0x123456FF),
     {0x12, 0x34, 0x56, 0x00}},
    // Word 0 alone; the gzip test looks only at the upper half of the first word.
    {"ErasedAtIndex1OfFirstBlock", 0x1000, MiB, {0x1F8BABCD}, {0x1F, 0x8B, 0xAB, 0xCD, 0x00}},
    {"ErasedAtIndex0OfSecondBlock",
     0x1000,
     MiB,
     archiveWords(64, 0x12AB34FF),
     {0x12, 0xAB, 0x34, 0x00}},
    {"ErasedAtIndex0OfThirdBlock",
     0x1000,
     MiB,
     archiveWords(128, 0x12AB3456),
     {0x12, 0xAB, 0x34, 0x56, 0x00}},
    {"ErasedAtIndex63", 0x1000, MiB, archiveWords(127, 0x12AB3456), {0x12, 0xAB, 0x34, 0x56, 0x00}},
    {"LengthMultipleOfFour",
     0x1000,
     MiB,
     archiveWords(10, 0x11223344),
     {0x11, 0x22, 0x33, 0x44, 0x00}},
    // An erased word inside the stored data ends the archive there.
    {"ErasedWordInsideTheArchive",
     0x1000,
     MiB,
     with(archiveWords(200, 0x12AB3456), {{69, 0x0A0B0CFF}, {70, ERASED}}),
     {0x0A, 0x0B, 0x0C, 0x00}},
    {"StartAtZero", 0x0, MiB, archiveWords(66, 0x12AB3456), {0x12, 0xAB, 0x34, 0x56, 0x00}},
    {"StartNotAMultipleOf256",
     0x1234,
     MiB,
     archiveWords(70, 0x12AB3456),
     {0x12, 0xAB, 0x34, 0x56, 0x00}},
    {"StartNotAMultipleOf4", 0x3001, MiB, archiveWords(70, 0x12ABFFFF), {0x12, 0xAB, 0x00, 0x00}},
    // Beyond what 3-byte addresses reach: only 4-byte mode finds the archive.
    {"Above16MiB",
     0x1800000,
     32 * MiB,
     archiveWords(100, 0x12AB3456),
     {0x12, 0xAB, 0x34, 0x56, 0x00}},
};

class ScanTest : public LibraryTableTest<ScanRow> {};

TEST_P(ScanTest, CopiesUpToTheFirstErasedWord) {
  const ScanRow& row = GetParam();
  startBoard(BoardBuilder()
                 .capacity(row.capacity)
                 .wordsAt(row.words, row.start)
                 .tarballAddress(row.start)
                 .build(),
             freshBoardIp());

  // Words written: those before the first erased word.
  const size_t written = static_cast<size_t>(std::find(row.words.begin(), row.words.end(), ERASED) -
                                             row.words.begin());
  ASSERT_GE(written, 1u);
  std::vector<uint8_t> expected =
      bytesOf(std::vector<uint32_t>(row.words.begin(), row.words.begin() + written - 1));
  expected.insert(expected.end(), row.tail.begin(), row.tail.end());
  const uint32_t end = row.start + static_cast<uint32_t>(4 * written);
  const std::vector<uint32_t> blocks = blockAddresses(row.start, written / 64 + 1);

  Ombrel reader = createReader();
  reader->setOutputDir(scratch_.path());
  const std::string file = scratch_ / "yaml.tar.gz";
  // Older and longer content: the scan empties the file first.
  writeFile(file, std::vector<uint8_t>(3000, 0xEE));
  model_->clearLog();

  const Outcome first = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(first.threw()) << first.errorType() << ": " << first.errorText();
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, STARTING_LINE + scanSummary(row.start, end, file));
  EXPECT_EQ(readFile(file), expected);
  EXPECT_EQ(reader->getStartAddress(), row.start);
  EXPECT_EQ(reader->getEndAddress(), end);
  EXPECT_EQ(reader->getTarballSize(), 4 * written);

  // One read per block, from the start address on, up to the block of the erased word.
  EXPECT_EQ(promReadAddresses(*model_), blocks);
  const std::vector<LogEntry> log = model_->log();
  const auto isEnter4Byte = [](const LogEntry& e) {
    return e.kind == LogEntry::PROM_COMMAND && e.address == 0xB7;
  };
  const auto isRead = [](const LogEntry& e) { return e.kind == LogEntry::PROM_READ; };
  EXPECT_LT(std::find_if(log.begin(), log.end(), isEnter4Byte) - log.begin(),
            std::find_if(log.begin(), log.end(), isRead) - log.begin())
      << "4-byte addressing is entered before the first read";
  EXPECT_EQ(countEntries(*model_, LogEntry::REGISTER_READ, velk_emu::TARBALL_ADDR_REGISTER), 0u)
      << "the start address register is read only at construction";

  // A second call starts over and gives the same file and the same report.
  model_->clearLog();
  const Outcome second = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(second.threw()) << second.errorText();
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(readFile(file), expected);
  EXPECT_EQ(reader->getEndAddress(), end);
  EXPECT_EQ(promReadAddresses(*model_), blocks);
  // 4-byte addressing is entered once per fetch, and again in the frame of every read at or
  // above 16 MiB, so that a board restarted meanwhile still reads the right bytes.
  const auto high = std::count_if(blocks.begin(), blocks.end(),
                                  [](uint32_t a) { return a >= velk_emu::FLASH_3BYTE_SPAN; });
  EXPECT_EQ(countEntries(*model_, LogEntry::PROM_COMMAND, 0xB7), 1u + high);
}

INSTANTIATE_TEST_SUITE_P(Images, ScanTest, ::testing::ValuesIn(scanRows), RowName());

}  // namespace
}  // namespace ombrel_test
