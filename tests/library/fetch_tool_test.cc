// ombrel-fetch as a user runs it: against velk-board-emu in a process of its own, and its exit
// statuses for failures and bad arguments.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "test_support.h"

namespace ombrel_test {
namespace {

using velk_emu::BoardBuilder;

// Board address numbers in FETCH_TOOL_GROUP.
const unsigned END_TO_END_ROWS = 1;  // up to 9
const unsigned FAILURE_ROWS = 10;    // up to 19
const unsigned ARGUMENT_ROWS = 20;   // up to 29

// Both paths are macros fixed when the tests are built, so the programs run are not looked up in
// PATH.
const char* const FETCH = OMBREL_FETCH_PATH;
const char* const BOARD_EMU = VELK_BOARD_EMU_PATH;

// velk-board-emu serving one board until the end of the test, whatever happens in it.
class EmulatorProcess {
 public:
  // Both output streams of the emulator go to the one log file, which waitUntilListening() polls
  // and a failing test prints.
  EmulatorProcess(const std::vector<std::string>& args, const std::string& logFile)
      : logFile_(logFile) {
    std::vector<std::string> argv = {BOARD_EMU};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawnProcess(argv, logFile, logFile);
  }
  ~EmulatorProcess() {
    // The pid must be checked first: after a failed waitUntilListening() it is -1, and kill(-1,
    // SIGTERM) would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitProcess(pid_, std::chrono::seconds(10));
  }
  // A copy would signal and wait for the same process a second time.
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Waits, within a bound, for the "listening on" line; false when the emulator ended or did
  // not get that far in time.
  bool waitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The log is read again from its start on each round and before the exit check, so a line
      // already written counts even if the emulator has ended since.
      for (const std::string& line : readLines(logFile_))
        if (line.rfind("listening on ", 0) == 0) return true;
      int status = 0;
      // With WNOHANG, waitpid() gives 0 while the emulator runs and its pid once it has ended.
      // That call also reaps it, after which the number may belong to another process, so the pid
      // is dropped for the destructor's sake.
      if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string logFile_;
  // Process to stop in the destructor; zero or less means there is none.
  pid_t pid_;
};

std::string slurp(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class FetchToolTest : public LibraryTest {
 protected:
  // Runs ombrel-fetch with `args`; its output lands in out_ and err_.
  ProcessResult fetch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {FETCH};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each run uses the same two files, so out_ and err_ describe the latest fetch() only.
    const ProcessResult result = runProcess(argv, scratch_ / "fetch.out", scratch_ / "fetch.err");
    out_ = slurp(scratch_ / "fetch.out");
    err_ = slurp(scratch_ / "fetch.err");
    return result;
  }
  // A run that did not finish in time or died by a signal gives -1, which matches none of the
  // statuses 0, 1 and 2 that the tests expect.
  static int exitStatus(const ProcessResult& r) {
    return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  }

  std::string out_;
  std::string err_;
};

// --- A whole retrieval ------------------------------------------------------------------------

struct EndToEndRow {
  const char* name;
  std::vector<std::string> options;
  // Whether the archive's root directory is expected to be gone from the unpacked tree.
  bool strip;
};

// Rows show by name in test listings.
void PrintTo(const EndToEndRow& row, std::ostream* os) { *os << row.name; }

const EndToEndRow endToEndRows[] = {
    {"StripRoot", {}, true},
    {"KeepRoot", {"--keep-root"}, false},
};

class FetchEndToEndTest : public FetchToolTest,
                          public ::testing::WithParamInterface<EndToEndRow> {};

TEST_P(FetchEndToEndTest, UnpacksTheBoardsArchive) {
  const EndToEndRow& row = GetParam();
  const std::string src = scratch_ / "src";
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, src);
  ASSERT_FALSE(archive.empty());
  writeFile(scratch_ / "board.tar.gz", archive);
  // The row's index picks its address: StripRoot gets number 1 and KeepRoot number 2.
  const std::string ip = boardIp(FETCH_TOOL_GROUP, END_TO_END_ROWS + rowIndex(endToEndRows, row));
  EmulatorProcess emulator(
      {"--address", ip, "--tarball", scratch_ / "board.tar.gz", "--at", "0x100000"},
      scratch_ / "emu.log");
  // The tool may start only after this, as until then nothing is known to answer at the address.
  ASSERT_TRUE(emulator.waitUntilListening()) << slurp(scratch_ / "emu.log");
  const std::string out = scratch_ / "out";
  // The directory has to exist beforehand: the tool reports a missing one as an error.
  std::filesystem::create_directories(out);

  std::vector<std::string> args = {"--dir", out};
  args.insert(args.end(), row.options.begin(), row.options.end());
  args.push_back(ip);
  const ProcessResult result = fetch(args);

  ASSERT_EQ(exitStatus(result), 0) << describeStatus(result) << "\n" << err_;
  EXPECT_EQ(err_, "");
  // The PROM is read in words of 4 bytes, so the end is rounded up: an archive of 1001 bytes
  // counts as 1004 and ends at 0x1003EC, while one of 1000 bytes stays as it is.
  const uint32_t end = 0x100000 + static_cast<uint32_t>((archive.size() + 3) / 4 * 4);
  EXPECT_EQ(out_, "Tarball start address found: 0x00100000\n" + std::string(STARTING_LINE) +
                      scanSummary(0x100000, end, out + "/yaml.tar.gz") +
                      "The tarball was ungziped and untared on " + out + "\n" +
                      (row.strip ? "The root directory in the tarball was stripped\n" : ""));
  // The fetched archive is saved in the directory it is unpacked into, so its name is left out of
  // the comparison. With the root stripped, the contents of src/top lie directly in out.
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), treeOf(row.strip ? src + "/top" : src));
}

INSTANTIATE_TEST_SUITE_P(Runs, FetchEndToEndTest, ::testing::ValuesIn(endToEndRows), RowName());

// --- Exit status 1: the retrieval failed ------------------------------------------------------

TEST_F(FetchToolTest, InvalidAddressExitsWithStatus1) {
  const ProcessResult result = fetch({"999.1.1.1"});

  EXPECT_EQ(exitStatus(result), 1) << describeStatus(result);
  // The library's own line, then the tool's, both with the framework's text.
  const std::string prefix = "VELK Error during Ombrel object construction: ";
  // This has to stop the test on a mismatch, since substr() below throws when err_ is shorter than
  // the prefix.
  ASSERT_EQ(err_.rfind(prefix, 0), 0u) << err_;
  // The framework's text is cut from the first line, up to its newline, and the whole of err_ is
  // then rebuilt from it, which proves that both lines carry the same text.
  const std::string text = err_.substr(prefix.size(), err_.find('\n') - prefix.size());
  EXPECT_NE(text.find("999.1.1.1"), std::string::npos) << text;
  EXPECT_EQ(err_, prefix + text + "\nombrel-fetch: " + text + "\n");
  EXPECT_EQ(out_, "");
}

TEST_F(FetchToolTest, BlankPromExitsWithStatus1) {
  // No words are placed in the PROM, so construction succeeds and the retrieval fails at the
  // header check, after the starting line but before any summary.
  startBoard(BoardBuilder().capacity(1 << 16).tarballAddress(0x1000).build(),
             boardIp(FETCH_TOOL_GROUP, FAILURE_ROWS));

  const ProcessResult result = fetch({"--dir", scratch_.path(), ip_});

  EXPECT_EQ(exitStatus(result), 1) << describeStatus(result);
  EXPECT_EQ(err_, "ombrel-fetch: Invalid GZIP header. Aborting.\n");
  EXPECT_EQ(out_, "Tarball start address found: 0x00001000\n" + std::string(STARTING_LINE));
}

TEST_F(FetchToolTest, MissingDirectoryExitsWithStatus1) {
  // The PROM begins with a gzip header, so the blank-PROM error cannot take the place of the one
  // expected here.
  startBoard(BoardBuilder().capacity(1 << 16).wordsAt({0x1F8B0800}, 0).build(),
             boardIp(FETCH_TOOL_GROUP, FAILURE_ROWS + 1));
  const std::string dir = scratch_ / "missing";

  const ProcessResult result = fetch({"--dir", dir, "--file", "x.tgz", ip_});

  EXPECT_EQ(exitStatus(result), 1) << describeStatus(result);
  EXPECT_EQ(err_, "ombrel-fetch: Unable to open output file " + dir +
                      "/x.tgz: No such file or directory\n");
  // The output file is tried before the board's PROM is touched.
  EXPECT_EQ(model_->promReads(), 0u);
}

// --- Exit status 2: bad arguments, and --help -------------------------------------------------

struct ArgumentRow {
  const char* name;
  std::vector<std::string> args;  // "@N": board address number ARGUMENT_ROWS + N
};

void PrintTo(const ArgumentRow& row, std::ostream* os) { *os << row.name; }

// No board is started for these rows; "--dir" stands last in MissingValue so that no value follows
// it.
const ArgumentRow argumentRows[] = {
    {"NoAddress", {}},
    {"TwoAddresses", {"@0", "@1"}},
    {"UnknownOption", {"--bogus", "@2"}},
    {"MissingValue", {"@3", "--dir"}},
};

class FetchArgumentTest : public FetchToolTest,
                          public ::testing::WithParamInterface<ArgumentRow> {};

TEST_P(FetchArgumentTest, BadArgumentsExitWithStatus2) {
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args)
    args.push_back(
        arg[0] == '@' ? boardIp(FETCH_TOOL_GROUP, ARGUMENT_ROWS + std::stoi(arg.substr(1))) : arg);

  const ProcessResult result = fetch(args);

  EXPECT_EQ(exitStatus(result), 2) << describeStatus(result);
  EXPECT_EQ(err_.rfind("ombrel-fetch: ", 0), 0u) << err_;
  EXPECT_NE(err_.find("usage: ombrel-fetch"), std::string::npos) << err_;
  // Even the start-address line that a new reader prints is absent.
  EXPECT_EQ(out_, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, FetchArgumentTest, ::testing::ValuesIn(argumentRows),
                         RowName());

TEST_F(FetchToolTest, HelpExitsWithStatus0) {
  const ProcessResult result = fetch({"--help"});

  EXPECT_EQ(exitStatus(result), 0) << describeStatus(result);
  // Usage that was asked for goes to standard output, whereas bad arguments put it on standard
  // error.
  EXPECT_EQ(out_.rfind("usage: ombrel-fetch", 0), 0u) << out_;
  EXPECT_EQ(err_, "");
}

}  // namespace
}  // namespace ombrel_test
