// ombrel-fetch as a user runs it: against velk-board-emu in a process of its own and against
// in-process boards; what it prints, the exit statuses, and what a success leaves in DIR.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

class FetchToolTest : public LibraryTest {
 protected:
  // Runs ombrel-fetch with `args`; its output lands in out_ and err_.
  ProcessResult fetch(const std::vector<std::string>& args) {
    ChildSetup setup;
    setup.outFile = scratch_ / "fetch.out";
    setup.errFile = scratch_ / "fetch.err";
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
    out_ = slurp(scratch_ / "fetch.out");
    err_ = slurp(scratch_ / "fetch.err");
    return result;
  }

  std::string out_;
  std::string err_;
};

// --- A whole retrieval ------------------------------------------------------------------------

struct EndToEndRow {
  const char* name;
  std::vector<std::string> options;
  bool strip;
};

const EndToEndRow endToEndRows[] = {
    {"StripRoot", {}, true},
    {"KeepRoot", {"--keep-root"}, false},
};

class FetchEndToEndTest : public FetchToolTest,
                          public ::testing::WithParamInterface<EndToEndRow> {};

// The library's lines, unchanged and in order, nothing on standard error, the tree unpacked
// and nothing of the tool's own left in DIR.
TEST_P(FetchEndToEndTest, UnpacksTheBoardsArchive) {
  const EndToEndRow& row = GetParam();
  const std::string src = scratch_ / "src";
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, src);
  ASSERT_FALSE(archive.empty());
  writeFile(scratch_ / "board.tar.gz", archive);
  const std::string ip = freshBoardIp();
  BackgroundProcess emulator(
      {BOARD_EMU, "--address", ip, "--tarball", scratch_ / "board.tar.gz", "--at", "0x100000"},
      scratch_ / "emu.log");
  ASSERT_TRUE(emulator.waitForLine("listening on ")) << emulator.log();
  const std::string out = scratch_ / "out";
  fs::create_directories(out);

  std::vector<std::string> args = {"--dir", out};
  args.insert(args.end(), row.options.begin(), row.options.end());
  args.push_back(ip);
  const ProcessResult result = fetch(args);

  ASSERT_EQ(exitStatus(result), 0) << describeStatus(result) << "\n" << err_;
  EXPECT_EQ(err_, "");
  const uint32_t end = 0x100000 + static_cast<uint32_t>((archive.size() + 3) / 4 * 4);
  EXPECT_EQ(out_, "Tarball start address found: 0x00100000\n" + std::string(STARTING_LINE) +
                      scanSummary(0x100000, end, out + "/yaml.tar.gz") +
                      "The tarball was ungziped and untared on " + out + "\n" +
                      (row.strip ? "The root directory in the tarball was stripped\n" : ""));
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), treeOf(row.strip ? src + "/top" : src));
}

INSTANTIATE_TEST_SUITE_P(Runs, FetchEndToEndTest, ::testing::ValuesIn(endToEndRows), RowName());

// --- Exit statuses ----------------------------------------------------------------------------

enum class Board { None, Good, Blank };

struct StatusRow {
  const char* name;
  std::vector<std::string> args;  // "@": the row's board address; "DIR": a fresh directory
  Board board;
  int status;
  const char* errStart;  // what standard error begins with ("" for nothing; "@": the address)
};

const StatusRow statusRows[] = {
    {"Success", {"--dir", "DIR", "@"}, Board::Good, 0, ""},
    {"SuccessQuiet", {"-q", "--dir", "DIR", "@"}, Board::Good, 0, ""},
    {"Help", {"--help"}, Board::None, 0, ""},
    {"ShortHelp", {"-h"}, Board::None, 0, ""},
    {"Version", {"--version"}, Board::None, 0, ""},
    {"BlankProm", {"--dir", "DIR", "@"}, Board::Blank, 1, "ombrel-fetch: @: "},
    {"MissingDirectory", {"--dir", "DIR/missing", "@"}, Board::Good, 1, "ombrel-fetch: "},
    {"NoAddress", {}, Board::None, 2, "ombrel-fetch: the board's IP address is missing\n"},
    {"TwoAddresses",
     {"@", "127.0.0.2"},
     Board::None,
     2,
     "ombrel-fetch: exactly one IP address expected\n"},
    {"UnknownLongOption",
     {"--bogus=1", "@"},
     Board::None,
     2,
     "ombrel-fetch: unknown option --bogus\n"},
    {"UnknownOptionInACluster", {"-qxy", "@"}, Board::None, 2, "ombrel-fetch: unknown option -x\n"},
    {"MissingValue", {"@", "--dir"}, Board::None, 2, "ombrel-fetch: --dir needs a value\n"},
    {"MalformedAddress",
     {"999.1.1.1"},
     Board::None,
     2,
     "ombrel-fetch: not an IPv4 address: '999.1.1.1'\n"},
    {"ShortAddress", {"10.1.2"}, Board::None, 2, "ombrel-fetch: not an IPv4 address: '10.1.2'\n"},
    {"EmptyDir", {"--dir", "", "@"}, Board::None, 2, "ombrel-fetch: --dir needs a directory"},
    {"EmptyFile", {"--file", "", "@"}, Board::None, 2, "ombrel-fetch: --file needs a file name"},
    {"BadMaxSize",
     {"--max-size", "12Q", "@"},
     Board::None,
     2,
     "ombrel-fetch: --max-size: not a size: '12Q'\n"},
    {"BadMaxFiles",
     {"--max-files", "-1", "@"},
     Board::None,
     2,
     "ombrel-fetch: --max-files: not a count: '-1'\n"},
};

class FetchStatusTest : public FetchToolTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(FetchStatusTest, ExitsWithTheDocumentedStatus) {
  const StatusRow& row = GetParam();
  const std::string ip = freshBoardIp();
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  if (row.board == Board::Good) {
    const std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), ip);
  } else if (row.board == Board::Blank) {
    startBoard(BoardBuilder().capacity(1 << 16).tarballAddress(0x1000).build(), ip);
  }
  std::vector<std::string> args;
  for (const std::string& arg : row.args)
    args.push_back(arg == "@" ? ip : arg.rfind("DIR", 0) == 0 ? dir + arg.substr(3) : arg);

  const ProcessResult result = fetch(args);

  EXPECT_EQ(exitStatus(result), row.status) << describeStatus(result) << "\n" << err_;
  std::string errStart = row.errStart;
  if (errStart.find('@') != std::string::npos) errStart.replace(errStart.find('@'), 1, ip);
  EXPECT_EQ(err_.rfind(errStart, 0), 0u) << err_;
  if (row.status == 2) {
    EXPECT_NE(err_.find("\nusage: ombrel-fetch"), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
  }
  if (row.status == 0) {
    EXPECT_EQ(err_, "");
  }
  // Exactly one line per failure.
  if (row.status == 1) {
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, FetchStatusTest, ::testing::ValuesIn(statusRows), RowName());

TEST_F(FetchToolTest, HelpAndVersionGoToStandardOutput) {
  fetch({"-h"});
  EXPECT_EQ(out_.rfind("usage: ombrel-fetch", 0), 0u) << out_;
  const std::string help = out_;
  fetch({"--help"});
  EXPECT_EQ(out_, help);
  fetch({"--version"});
  EXPECT_EQ(out_, "ombrel-fetch " OMBREL_VERSION "\n");
}

TEST_F(FetchToolTest, QuietPrintsNothingOnSuccess) {
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), freshBoardIp());
  fs::create_directories(scratch_ / "out");

  const ProcessResult result = fetch({"--quiet", "--dir", scratch_ / "out", ip_});

  EXPECT_EQ(exitStatus(result), 0) << describeStatus(result) << err_;
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(treeOf(scratch_ / "out", {"yaml.tar.gz"}), treeOf(scratch_ / "src/top"));
}

// A framework error is printed once, by the library.
TEST_F(FetchToolTest, FrameworkErrorIsPrintedOnce) {
  // No board answers at this address.
  const ProcessResult result = fetch({"--dir", scratch_.path(), freshBoardIp()});

  EXPECT_EQ(exitStatus(result), 1) << describeStatus(result);
  const std::string prefix = "VELK Error during Ombrel object construction: ";
  ASSERT_EQ(err_.rfind(prefix, 0), 0u) << err_;
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_EQ(out_, "");
}

// An output file that cannot be made: the system's reason, and the PROM is not read.
TEST_F(FetchToolTest, UnwritableDirectoryGivesTheSystemsReason) {
  startBoard(BoardBuilder().capacity(1 << 16).wordsAt({0x1F8B0800}, 0).build(), freshBoardIp());
  const std::string dir = scratch_ / "read-only";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores the mode; the unprivileged user does not.
  ::chown(scratch_.path().c_str(), 65534, 65534);
  ::chown(dir.c_str(), 65534, 65534);

  const ProcessResult result = runProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", FETCH, "--dir", dir, ip_},
      scratch_ / "fetch.out", scratch_ / "fetch.err");
  err_ = slurp(scratch_ / "fetch.err");

  EXPECT_EQ(exitStatus(result), 1) << describeStatus(result) << err_;
  EXPECT_EQ(err_, "ombrel-fetch: cannot create " + dir +
                      "/yaml.tar.gz.ombrel-fetch: Permission denied\n");
  EXPECT_EQ(model_->promReads(), 0u);
  EXPECT_TRUE(fs::is_empty(dir));
}

// Bytes after a complete archive that are not erase fill: a warning, and the archive unpacks.
TEST_F(FetchToolTest, TrailingBytesGetAWarningAndTheArchiveUnpacks) {
  std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
  const size_t size = archive.size();
  for (char c : std::string("bitstream")) archive.push_back(static_cast<uint8_t>(c));
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), freshBoardIp());
  const std::string out = scratch_ / "out";
  fs::create_directories(out);

  const ProcessResult result = fetch({"--dir", out, ip_});

  EXPECT_EQ(exitStatus(result), 0) << describeStatus(result) << err_;
  EXPECT_EQ(err_.rfind("ombrel-fetch: warning: " + out + "/yaml.tar.gz: ", 0), 0u) << err_;
  EXPECT_NE(err_.find("not erase fill"), std::string::npos) << err_;
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), treeOf(scratch_ / "src/top"));
  EXPECT_GT(readFile(out + "/yaml.tar.gz").size(), size);
}

// A success replaces what DIR held under each name the archive unpacks, as a whole, and leaves
// everything else in DIR alone.
TEST_F(FetchToolTest, SuccessReplacesTheArchivesNamesAndKeepsTheRest) {
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), freshBoardIp());
  const std::string out = scratch_ / "out";
  fs::create_directories(out + "/network");
  writeTextFile(out + "/yaml.tar.gz", "an older archive");
  writeTextFile(out + "/board.yaml", "board: old\n");
  writeTextFile(out + "/network/stale.yaml", "from an older archive\n");
  writeTextFile(out + "/notes.txt", "the user's own\n");

  const ProcessResult result = fetch({"--dir", out, ip_});

  ASSERT_EQ(exitStatus(result), 0) << describeStatus(result) << err_;
  std::map<std::string, std::string> expected = treeOf(scratch_ / "src/top");
  expected["notes.txt"] = "the user's own\n";
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), expected);
  const std::vector<uint8_t> fetched = readFile(out + "/yaml.tar.gz");
  ASSERT_GE(fetched.size(), archive.size());
  EXPECT_EQ(std::vector<uint8_t>(fetched.begin(), fetched.begin() + archive.size()), archive);
}

}  // namespace
}  // namespace ombrel_test
