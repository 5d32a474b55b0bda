// Construction of a reader: the start-address lookup, what a new reader holds, the output path
// rule and how a failed construction is reported.
#include <filesystem>

#include "tests/library/test_support.h"
#include "velk/velk_api.h"

namespace ombrel_test {
inline namespace {

using velk_emu::BoardBuilder;
using velk_emu::LogEntry;

// --- The start-address line -------------------------------------------------------------------

struct StartAddressRow {
  const char* name;
  uint32_t registerValue;
  const char* line;
};

// Rows show by name in test listings.
const StartAddressRow startAddressRows[] = {
    {"Zero", 0x0, "Tarball start address found: 0x00000000\n"},
    {"Page", 0x1000, "Tarball start address found: 0x00001000\n"},
    {"LowDigitsPadded", 0xABCD, "Tarball start address found: 0x0000ABCD\n"},
    {"AllDigitsUpperCase", 0xDEADBEEF, "Tarball start address found: 0xDEADBEEF\n"},
    {"TopBitSet", 0x80000001, "Tarball start address found: 0x80000001\n"},
};

class StartAddressTest : public LibraryTableTest<StartAddressRow> {};

TEST_P(StartAddressTest, PrintsTheRegisterAndReadsItOnce) {
  const StartAddressRow& row = GetParam();
  startBoard(BoardBuilder().capacity(1 << 16).tarballAddress(row.registerValue).build(),
             freshBoardIp());

  Ombrel reader = createReader();

  EXPECT_EQ(constructionOut_, row.line);
  EXPECT_EQ(reader->getStartAddress(), row.registerValue);
  // Before any readTarball() the archive is empty: it ends where it starts.
  EXPECT_EQ(reader->getEndAddress(), row.registerValue);
  EXPECT_EQ(reader->getTarballSize(), 0u);

  EXPECT_EQ(countEntries(*model_, LogEntry::REGISTER_READ, velk_emu::TARBALL_ADDR_REGISTER), 1u);
  EXPECT_EQ(countKind(*model_, LogEntry::PROM_READ), 0u);
  EXPECT_EQ(countKind(*model_, LogEntry::PROM_COMMAND), 0u);

  // The getters never go back to the board.
  const size_t logSize = model_->log().size();
  reader->getStartAddress();
  reader->getEndAddress();
  reader->getTarballSize();
  EXPECT_EQ(model_->log().size(), logSize);
}

INSTANTIATE_TEST_SUITE_P(Registers, StartAddressTest, ::testing::ValuesIn(startAddressRows),
                         RowName());

class ConstructionTest : public LibraryTest {};

TEST_F(ConstructionTest, TwoReadersOfOneBoardEachReadTheRegister) {
  startBoard(BoardBuilder().capacity(1 << 16).tarballAddress(0x2000).build(), freshBoardIp());

  Ombrel first = createReader();
  Ombrel second = createReader();

  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->getStartAddress(), 0x2000u);
  EXPECT_EQ(second->getStartAddress(), 0x2000u);
  EXPECT_EQ(countEntries(*model_, LogEntry::REGISTER_READ, velk_emu::TARBALL_ADDR_REGISTER), 2u);
}

// --- Failed construction ----------------------------------------------------------------------

enum BoardKind { NO_BOARD, ANSWERING_BOARD, SILENT_BOARD };

struct FailureRow {
  const char* name;
  const char* ipText;  // nullptr: the row's own loopback address
  bool junkAfterNul;   // the address text goes on after a NUL character
  BoardKind board;     // what serves the row's own address
  const char* errorType;
  const char* textHas;  // nullptr: the address the library was given, up to a NUL
};

const FailureRow failureRows[] = {
    {"MalformedText", "not-an-ip", false, NO_BOARD, "InvalidArgError", nullptr},
    {"OctetOutOfRange", "999.1.1.1", false, NO_BOARD, "InvalidArgError", nullptr},
    {"TooFewOctets", "127.0.10", false, NO_BOARD, "InvalidArgError", nullptr},
    // The part before the NUL names a working board: the library must not talk to it.
    {"EmbeddedNul", nullptr, true, ANSWERING_BOARD, "InvalidArgError", nullptr},
    {"BoardNeverAnswers", nullptr, false, SILENT_BOARD, "TimeoutError", ":8192"},
};

class ConstructionFailureTest : public LibraryTableTest<FailureRow> {};

TEST_P(ConstructionFailureTest, OneErrorLineAndTheFrameworkError) {
  const FailureRow& row = GetParam();
  const std::string ownIp = freshBoardIp();
  const std::string base = row.ipText ? row.ipText : ownIp;
  const std::string ipText = row.junkAfterNul ? base + std::string("\0junk", 5) : base;
  ASSERT_EQ(ipText.size(), base.size() + (row.junkAfterNul ? 5 : 0));

  auto model = BoardBuilder().capacity(1 << 16).tarballAddress(0x1000).build();
  if (row.board == ANSWERING_BOARD) startBoard(model, ownIp);
  if (row.board == SILENT_BOARD) {
    velk_emu::Faults silent;
    silent.dropRequests = 1.0;
    startBoard(model, ownIp, silent);
    useShortLinkTimeouts();
  }

  Ombrel reader;
  const Outcome outcome = runCaptured([&] { reader = IOmbrel::create(ipText); });

  ASSERT_TRUE(outcome.threw());
  EXPECT_FALSE(reader);
  EXPECT_EQ(outcome.errorType(), row.errorType);
  const std::string text = outcome.errorText();
  EXPECT_NE(text.find(base), std::string::npos) << text;
  if (row.textHas) {
    EXPECT_NE(text.find(base + row.textHas), std::string::npos) << text;
  }
  EXPECT_EQ(outcome.err, "VELK Error during Ombrel object construction: " + text + "\n");
  EXPECT_EQ(outcome.out, "");
  if (row.board == ANSWERING_BOARD) {
    EXPECT_TRUE(model->log().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ConstructionFailureTest, ::testing::ValuesIn(failureRows),
                         RowName());

// --- The output path rule ---------------------------------------------------------------------

enum ReadOutcome { WRITES, OPEN_FAILS, NOT_READ };

struct PathRow {
  const char* name;
  const char* dir;   // nullptr: setOutputDir is not called
  const char* file;  // nullptr: setFileName is not called
  bool nameFirst;    // setFileName before setOutputDir
  // Expected outputFile and dirName; "%r" stands for the scratch directory without its
  // leading slash. Relative paths are taken from the scratch directory.
  const char* outputFile;
  const char* untarDir;
  ReadOutcome read;  // NOT_READ: readTarball would write outside the scratch directory
};

const PathRow pathRows[] = {
    {"Default", nullptr, nullptr, false, "./yaml.tar.gz", ".", WRITES},
    {"NameOnly", nullptr, "other.tgz", false, "./other.tgz", ".", WRITES},
    {"TrailingSlashKept", "out/", nullptr, false, "out//yaml.tar.gz", "out/", WRITES},
    {"LeadingSlashInNameKept", "out", "/x.tgz", false, "out//x.tgz", "out", WRITES},
    {"EmptyDirMeansRoot", "", nullptr, false, "/yaml.tar.gz", "", NOT_READ},
    {"EmptyDirWithRootRelativeName", "", "%r/out/a.tgz", false, "/%r/out/a.tgz", "", WRITES},
    {"EmptyNameNamesTheDirectory", "out", "", false, "out/", "out", OPEN_FAILS},
    {"DirThenName", "my dir", "my file.tgz", false, "my dir/my file.tgz", "my dir", WRITES},
    {"NameThenDir", "my dir", "my file.tgz", true, "my dir/my file.tgz", "my dir", WRITES},
};

class OutputPathTest : public LibraryTableTest<PathRow> {
 protected:
  std::string expand(const char* text) const {
    std::string s = text;
    const std::string rel = scratch_.path().substr(1);
    for (size_t at; (at = s.find("%r")) != std::string::npos;) s.replace(at, 2, rel);
    return s;
  }
};

TEST_P(OutputPathTest, ReadAndUnpackUseTheJoinedPath) {
  const PathRow& row = GetParam();
  const std::vector<uint32_t> words = {0x1F8B0800, 0x12345678};
  startBoard(BoardBuilder().capacity(1 << 16).wordsAt(words, 0x1000).tarballAddress(0x1000).build(),
             freshBoardIp());
  changeToScratch();
  std::filesystem::create_directories(scratch_ / "out");
  std::filesystem::create_directories(scratch_ / "my dir");

  Ombrel reader = createReader();
  if (row.nameFirst && row.file) reader->setFileName(expand(row.file));
  if (row.dir) reader->setOutputDir(expand(row.dir));
  if (!row.nameFirst && row.file) reader->setFileName(expand(row.file));
  const std::string outputFile = expand(row.outputFile);
  const std::string untarDir = expand(row.untarDir);

  if (row.read == WRITES) {
    const Outcome read = runCaptured([&] { reader->readTarball(); });
    ASSERT_FALSE(read.threw()) << read.errorText();
    EXPECT_EQ(read.out, STARTING_LINE + scanSummary(0x1000, 0x1008, outputFile));
    EXPECT_EQ(readFile(outputFile),
              (std::vector<uint8_t>{0x1F, 0x8B, 0x08, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00}));
  } else if (row.read == OPEN_FAILS) {
    const Outcome read = runCaptured([&] { reader->readTarball(); });
    EXPECT_EQ(read.errorType(), "std::runtime_error");
    EXPECT_EQ(read.errorText(), "Unable to open output file " + outputFile);
    EXPECT_EQ(read.out, "");
    EXPECT_EQ(read.err, "");
  }

  useFakeTar();
  if (row.read != WRITES) {
    // No archive lies at the path: untar() reads it before tar runs, and says so.
    const Outcome unpack = runCaptured([&] { reader->untar(false); });
    const std::string prefix = "Unable to unpack " + outputFile + " into " + untarDir + ": ";
    EXPECT_EQ(unpack.errorText().substr(0, prefix.size()), prefix) << unpack.errorText();
    EXPECT_TRUE(fakeTarArgs(unpack.err).empty());
    return;
  }
  // The fake tar is given an archive that untar() accepts.
  writeFile(outputFile, emptyTarGz());
  const Outcome unpack = runCaptured([&] { reader->untar(false); });
  if (untarDir.empty()) {
    // No directory has an empty name, for untar() as for tar's -C.
    EXPECT_EQ(unpack.errorText(), "Unable to unpack " + outputFile +
                                      " into : the directory cannot be opened: No such file or "
                                      "directory");
    EXPECT_TRUE(fakeTarArgs(unpack.err).empty());
    return;
  }
  ASSERT_FALSE(unpack.threw()) << unpack.errorText();
  // tar reads the archive on its standard input and runs in a fresh directory of untarDir's.
  EXPECT_EQ(documentedTarArgs(unpack.err),
            (std::vector<std::string>{"-zxf", "/proc/self/fd/0", "-C", "."}));
  EXPECT_EQ(unpack.out, "The tarball was ungziped and untared on " + untarDir + "\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, OutputPathTest, ::testing::ValuesIn(pathRows), RowName());

}  // namespace
}  // namespace ombrel_test
