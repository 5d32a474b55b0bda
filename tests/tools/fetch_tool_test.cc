// ombrel-fetch as a user runs it: against velk-board-emu in a process of its own and against
// in-process boards; what it prints, the exit statuses, and what a success leaves in DIR.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
// Runs the fetch tool as a child process, with its output sent to files, and compares its text,
// its exit status and the directory it wrote with what the test expects. Three parameterised
// suites take their cases from tables of rows, and the single tests below cover what does not fit
// a row. The tests share scratch_ for files, out_ and err_ for the last run's output, and ip_ and
// model_ for an in-process board. The order matters: the board must be listening and DIR prepared
// before the tool starts, and snapshots for comparison are taken after that preparation.
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

// Fixture for the tests here. FetchStatusTest starts the tool itself instead of calling fetch(),
// since it also has to set a user id, but it fills the same out_ and err_.
class FetchToolTest : public LibraryTest {
 protected:
  // Runs ombrel-fetch with `args` and the `environment` entries; its output lands in out_ and
  // err_.
  ProcessResult fetch(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {}) {
    // Both streams go to fixed names under scratch_, so a second call in one test replaces what
    // the first left in out_ and err_; a test that needs the earlier text copies it first, as the
    // help test does.
    ProcessOptions setup;
    setup.outFile = scratch_ / "fetch.out";
    setup.errFile = scratch_ / "fetch.err";
    setup.environment = environment;
    // The files are read only after the process has been waited for, so the text is complete. The
    // 60 seconds bound the wait for a tool that hangs.
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
    out_ = readText(scratch_ / "fetch.out");
    err_ = readText(scratch_ / "fetch.err");
    return result;
  }

  std::string out_;
  std::string err_;
};

// --- A whole retrieval ------------------------------------------------------------------------

struct EndToEndRow {
  // Becomes the last part of the test's name through the suite's name generator, so googletest
  // needs it to be unique in the table and made of letters, digits and underscores.
  const char* name;
  std::vector<std::string> options;
  // Whether the top directory is expected to be stripped. It selects both the extra output line
  // and the source tree to compare with, so it must agree with `options`.
  bool strip;
};

// Stripping is the default; only --keep-root turns it off. The two rows are otherwise the same
// retrieval.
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
  // The bytes of the archive are returned, and the tree they were made from stays under `src`,
  // where the last check of the test reads it again.
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, src);
  ASSERT_FALSE(archive.empty());
  writeFile(scratch_ / "board.tar.gz", archive);
  const std::string ip = freshBoardIp();
  BackgroundProcess emulator(
      {BOARD_EMU, "--address", ip, "--tarball", scratch_ / "board.tar.gz", "--at", "0x100000"},
      scratch_ / "emu.log");
  // Without this wait the tool could ask before the emulator has opened its socket, and the test
  // would then depend on timing. The emulator's log is shown if the line never comes.
  ASSERT_TRUE(emulator.waitForLine("listening on ")) << emulator.log();
  const std::string out = scratch_ / "out";
  // The tool does not create DIR: a missing one ends in status 4, as the MissingDirectory row
  // shows.
  fs::create_directories(out);

  std::vector<std::string> args = {"--dir", out};
  args.insert(args.end(), row.options.begin(), row.options.end());
  args.push_back(ip);
  const ProcessResult result = fetch(args);

  // Fatal, unlike the checks after it, because a failed run would make the comparisons of text and
  // tree below meaningless.
  ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err_;
  EXPECT_EQ(err_, "");
  // The scan goes by 32-bit words, so the end is the archive's size rounded up to a multiple of 4.
  // An archive of 1001 bytes gives (1001 + 3) / 4 * 4 = 1004, or 0x3EC, and an end of 0x001003EC.
  const uint32_t end = 0x100000 + static_cast<uint32_t>((archive.size() + 3) / 4 * 4);
  EXPECT_EQ(out_, "Tarball start address found: 0x00100000\n" + std::string(STARTING_LINE) +
                      scanSummary(0x100000, end, out + "/yaml.tar.gz") +
                      "The tarball was ungziped and untared on " + out + "\n" +
                      (row.strip ? "The root directory in the tarball was stripped\n" : ""));
  // With the root stripped, the contents of `top` lie directly in DIR; with it kept, DIR holds
  // `top` itself, as `src` does. The tool's own files are left out of the comparison.
  EXPECT_EQ(treeOf(out, FETCH_OWN_FILES), treeOf(row.strip ? src + "/top" : src));
}

INSTANTIATE_TEST_SUITE_P(Runs, FetchEndToEndTest, ::testing::ValuesIn(endToEndRows), RowName());

// --- Exit statuses ----------------------------------------------------------------------------

// What the board holds (or that none answers) and what DIR is like; each row's status tells a
// script what to do next.
enum class Board { None, Silent, Good, Blank, NoMagic, PastTheScanBound, Damaged, Flat };
// The states that involve user 65534 need a privileged test process, since only such a process may
// give files away or start a child as another user.
enum class Dir {
  Fresh,
  Missing,
  AFile,
  ReadOnlyForNobody,
  ReadOnlyKeepForNobody,
  Locked,
  NoTarOnPath,
  WithKeep,
  PlantedJournal
};

// One command line with the board and directory it meets. The same row drives the setup, the
// replacement of placeholders and the checks, and `status` decides which of the later checks
// apply.
struct StatusRow {
  const char* name;
  // "@" is replaced only when it is the whole argument, while "DIR" is replaced at the start of
  // one, so "DIR/missing" works and "--dir" is left as it is.
  std::vector<std::string> args;  // "@": the row's board address; "DIR": the row's directory
  Board board;
  Dir dir;
  int status;
  // Standard error, whole ("@": the board's address, "DIR": the directory); null: not pinned.
  // For status 2 the usage follows it when `usage` says so (the call's form is wrong, not a
  // value), and the pointer to --help always.
  const char* err;
  // Read only for rows of status 2. A malformed address or number leaves it false: the call has
  // the right form, so the usage text is not expected.
  bool usage = false;
};

// Grouped by exit status. In SizeOverflow, 0x400000000000000 is 2^58 and G multiplies by 2^30,
// which gives 2^88; cut to 64 bits that would be 0, so the row shows that the multiplication is
// checked and not just the digits. In UnknownOptionInACluster, "-qxy" has to be blamed on -x, the
// first letter that is not an option. Rows with a null text pin only the status and, from status 1
// on, the general shape of the message.
const StatusRow statusRows[] = {
    // 0: fetched, checked, unpacked.
    {"Success", {"--dir", "DIR", "@"}, Board::Good, Dir::Fresh, 0, ""},
    {"SuccessQuiet", {"-q", "--dir", "DIR", "@"}, Board::Good, Dir::Fresh, 0, ""},
    {"HexMaxSize", {"--max-size", "0x100000", "--dir", "DIR", "@"}, Board::Good, Dir::Fresh, 0, ""},
    {"SuffixMaxSize", {"--max-size", "2M", "--dir", "DIR", "@"}, Board::Good, Dir::Fresh, 0, ""},
    {"SuffixMaxFiles", {"--max-files=1K", "--dir", "DIR", "@"}, Board::Good, Dir::Fresh, 0, ""},
    {"OptionsAfterTheAddress", {"@", "--dir", "DIR"}, Board::Good, Dir::Fresh, 0, ""},
    {"FileInASubdirectory",
     {"--file", "keep/x.tgz", "--dir", "DIR", "@"},
     Board::Good,
     Dir::WithKeep,
     0,
     ""},
    {"Help", {"--help"}, Board::None, Dir::Fresh, 0, ""},
    {"ShortHelp", {"-h"}, Board::None, Dir::Fresh, 0, ""},
    {"Version", {"--version"}, Board::None, Dir::Fresh, 0, ""},
    // 1: the board did not answer or failed: retry later.
    {"NoBoardAnswers", {"--dir", "DIR", "@"}, Board::Silent, Dir::Fresh, 1, nullptr},
    // 2: bad command line.
    {"NoAddress",
     {},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: the board's IP address is missing\n",
     true},
    {"TwoAddresses",
     {"@", "127.0.0.2"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: exactly one IP address expected\n",
     true},
    {"UnknownLongOption",
     {"--bogus=1", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: unknown option '--bogus'\n",
     true},
    {"UnknownOptionInACluster",
     {"-qxy", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: unknown option '-x'\n",
     true},
    {"AmbiguousOption",
     {"--keep", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: ambiguous option '--keep' (--keep-root, --keep-partial)\n",
     true},
    {"MissingValue",
     {"@", "--dir"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --dir needs a value\n",
     true},
    {"ValueOfAFlag",
     {"--keep-root=yes", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --keep-root takes no value\n",
     true},
    {"DirTwice",
     {"--dir", "a", "--dir", "b", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --dir given more than once\n",
     true},
    {"MalformedAddress",
     {"999.1.1.1"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: not an IPv4 address: '999.1.1.1' (an address is four decimal numbers from 0 "
     "to 255, such as 192.168.1.20)\n"},
    {"ShortAddress",
     {"10.1.2"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: not an IPv4 address: '10.1.2' (an address is four decimal numbers from 0 to "
     "255, such as 192.168.1.20)\n"},
    {"EmptyDir",
     {"--dir", "", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --dir needs a directory, not an empty text\n"},
    {"EmptyFile",
     {"--file", "", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --file needs a file name, not an empty text\n"},
    {"UnknownSuffix",
     {"--max-size", "12Q", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --max-size: not a number: '12Q'"
     "; a number is decimal or 0x-prefixed hexadecimal, with an optional suffix k, m or g (also "
     "written K, M, G or KiB, MiB, GiB) for times 1024, 1024^2 or 1024^3: 1048576, 0x100000, 1m "
     "and 1MiB are the same\n"},
    // Sizes count in powers of 1024: a unit of powers of ten is refused.
    {"UnitName",
     {"--max-size", "2KB", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --max-size: not a number: '2KB'"
     "; a number is decimal or 0x-prefixed hexadecimal, with an optional suffix k, m or g (also "
     "written K, M, G or KiB, MiB, GiB) for times 1024, 1024^2 or 1024^3: 1048576, 0x100000, 1m "
     "and 1MiB are the same\n"},
    {"NegativeCount",
     {"--max-files", "-1", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --max-files: not a number: '-1'"
     "; a number is decimal or 0x-prefixed hexadecimal, with an optional suffix k, m or g (also "
     "written K, M, G or KiB, MiB, GiB) for times 1024, 1024^2 or 1024^3: 1048576, 0x100000, 1m "
     "and 1MiB are the same\n"},
    // NAME names a file inside DIR.
    {"FileOutsideDir",
     {"--file", "../x.tgz", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --file '../x.tgz': NAME must lie inside the output directory: it may hold no "
     "'..'\n"},
    {"FileThatNamesADirectory",
     {"--file", "keep/", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --file 'keep/': NAME must name a file, not a directory\n"},
    {"FileNameLongerThanTheToolsNamesAllow",
     {"--file", std::string(240, 'n'), "@"},
     Board::None,
     Dir::Fresh,
     2,
     nullptr},
    {"SizeOverflow",
     {"--max-size", "0x400000000000000G", "@"},
     Board::None,
     Dir::Fresh,
     2,
     "ombrel-fetch: --max-size: 0x400000000000000G is out of range (at most "
     "18446744073709551615)\n"},
    // 3: the PROM holds no usable archive: reprogram the board.
    {"BlankProm",
     {"--dir", "DIR", "@"},
     Board::Blank,
     Dir::Fresh,
     3,
     "ombrel-fetch: @: no archive at PROM address 0x00001000 (VELK_TARBALL_ADDR_C): the first "
     "word is 0xFFFFFFFF, erased\n"},
    {"NoMagic",
     {"--dir", "DIR", "@"},
     Board::NoMagic,
     Dir::Fresh,
     3,
     "ombrel-fetch: @: no archive at PROM address 0x00001000 (VELK_TARBALL_ADDR_C): the first "
     "word is 0x1F8A0800, which does not begin with the gzip magic 1F 8B\n"},
    // Nothing is read: the register points where no archive can lie.
    {"RegisterPastTheScanBound",
     {"--dir", "DIR", "@"},
     Board::PastTheScanBound,
     Dir::Fresh,
     3,
     "ombrel-fetch: @: no archive at PROM address 0x09000000 (VELK_TARBALL_ADDR_C): it is at or "
     "past the scan bound 0x08000000, the end of the largest N25Q part; nothing was read\n"},
    {"Damaged", {"--dir", "DIR", "@"}, Board::Damaged, Dir::Fresh, 3, nullptr},
    {"NoSingleTopDirectory", {"--dir", "DIR", "@"}, Board::Flat, Dir::Fresh, 3, nullptr},
    {"OverTheLimits",
     {"--max-files", "2", "--dir", "DIR", "@"},
     Board::Good,
     Dir::Fresh,
     3,
     nullptr},
    // 4: this host: fix the host. DIR is checked before the board is asked anything.
    {"MissingDirectory",
     {"--dir", "DIR/missing", "@"},
     Board::Good,
     Dir::Missing,
     4,
     "ombrel-fetch: @: DIR/missing: No such file or directory (the output directory, which must "
     "exist)\n"},
    // The directory --file names, not DIR, is missing.
    {"FileInAMissingSubdirectory",
     {"--file", "keep/x.tgz", "--dir", "DIR", "@"},
     Board::Good,
     Dir::Fresh,
     4,
     "ombrel-fetch: @: DIR/keep: No such file or directory (the directory of --file keep/x.tgz)\n"},
    {"FileInASubdirectoryNotWritable",
     {"--file", "keep/x.tgz", "--dir", "DIR", "@"},
     Board::Good,
     Dir::ReadOnlyKeepForNobody,
     4,
     "ombrel-fetch: @: DIR/keep: not writable: Permission denied (the directory of --file "
     "keep/x.tgz)\n"},
    {"AJournalOfAnotherUser",
     {"--dir", "DIR", "@"},
     Board::Good,
     Dir::PlantedJournal,
     4,
     "ombrel-fetch: @: DIR/.yaml.tar.gz.ombrel-fetch is not ombrel-fetch's journal: it belongs to "
     "user 65534; move it away\n"},
    {"DirectoryIsAFile",
     {"--dir", "DIR/file", "@"},
     Board::Good,
     Dir::AFile,
     4,
     "ombrel-fetch: @: DIR/file: Not a directory\n"},
    {"ReadOnlyDirectory",
     {"--dir", "DIR", "@"},
     Board::Good,
     Dir::ReadOnlyForNobody,
     4,
     "ombrel-fetch: @: DIR: not writable: Permission denied\n"},
    {"AnotherFetchInDir",
     {"--dir", "DIR", "@"},
     Board::Good,
     Dir::Locked,
     4,
     "ombrel-fetch: @: DIR: another ombrel-fetch is fetching into this directory\n"},
    {"TarMissing",
     {"--dir", "DIR", "@"},
     Board::Good,
     Dir::NoTarOnPath,
     4,
     "ombrel-fetch: @: cannot start tar to unpack the archive: no tar on PATH\n"},
};

class FetchStatusTest : public FetchToolTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(FetchStatusTest, ExitsWithTheDocumentedStatus) {
  const StatusRow& row = GetParam();
  const std::string ip = freshBoardIp();
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  // Stays empty for boards that need no archive and for those the switch starts itself; a filled
  // one makes the common code after the switch start the board.
  std::vector<uint8_t> archive;
  switch (row.board) {
    case Board::None:
    case Board::Silent:
      break;
    case Board::Good:
      archive = makeSampleArchive(scratch_, scratch_ / "src");
      break;
    case Board::Damaged:
      archive = makeSampleArchive(scratch_, scratch_ / "src");
      // XOR with a nonzero value is sure to change the byte. Changing one in the middle leaves the
      // gzip magic at the front intact, so the tool gets past its first-word check and has to find
      // the damage in the data.
      archive[archive.size() / 2] ^= 0x55;
      break;
    case Board::PastTheScanBound:
      // The register's value 0x9000000 lies above the scan bound 0x08000000 that the expected
      // message names, so the board needs no contents: the refusal must come from the address
      // alone.
      startBoard(BoardBuilder().capacity(1 << 16).tarballAddress(0x9000000).build(), ip);
      break;
    case Board::Flat:
      // Two files at the top level and no directory around them, so there is no single root to
      // strip, which the default call requires.
      archive = tarGzOf(scratch_ / "work", {{"a.yaml", "a: 1\n"}, {"b.yaml", "b: 1\n"}});
      break;
    case Board::Blank:
      // The address is set but nothing is stored there, so the first word reads as erased,
      // 0xFFFFFFFF.
      startBoard(BoardBuilder().capacity(1 << 16).tarballAddress(0x1000).build(), ip);
      break;
    case Board::NoMagic:
      // The first word differs from the gzip magic in its second byte only, 8A for 8B, so a check
      // of the first byte alone would let it through.
      startBoard(BoardBuilder()
                     .capacity(1 << 16)
                     .wordsAt({0x1F8A0800, 1, 2}, 0x1000)
                     .tarballAddress(0x1000)
                     .build(),
                 ip);
      break;
  }
  // Shared by Good, Damaged and Flat. The archive lies at 0x1000 in a PROM of 1 MiB.
  if (!archive.empty())
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), ip);
  ProcessOptions setup;
  setup.outFile = scratch_ / "fetch.out";
  setup.errFile = scratch_ / "fetch.err";
  // -1 means that no lock is held. Only the Locked case opens a descriptor, and it must stay open
  // until the tool has ended.
  int held = -1;
  switch (row.dir) {
    case Dir::Fresh:
    case Dir::Missing:
      break;
    case Dir::AFile:
      writeTextFile(dir + "/file", "not a directory\n");
      break;
    case Dir::ReadOnlyForNobody:
      // Root ignores the mode; the unprivileged user does not.
      fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
      // The tool runs as user 65534 and so gets the read and enter bits of others on DIR, which
      // still belongs to the test's user. The scratch directory is handed over so that the refusal
      // comes from DIR and not from a directory above it.
      setup.uid = 65534;
      ::chown(scratch_.path().c_str(), 65534, 65534);
      break;
    case Dir::ReadOnlyKeepForNobody:
      // DIR is the user's, the directory NAME lies in is not writable.
      fs::create_directories(dir + "/keep");
      ::chown(scratch_.path().c_str(), 65534, 65534);
      ::chown(dir.c_str(), 65534, 65534);
      // `keep` is not handed over, unlike DIR, so the tool's user may enter and list it but not
      // write to it. The expected message must therefore name DIR/keep and not DIR.
      fs::permissions(dir + "/keep", fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
      setup.uid = 65534;
      break;
    case Dir::PlantedJournal: {
      // Another user's journal, naming a journal of the merge of theirs, that would have the
      // tool put the user's file "back" into theirs.
      const std::string journal = dir + "/.yaml.tar.gz.ombrel-fetch";
      // The chain is built whole: the journal's tree.journal names this directory, and the record
      // in it asks for notes.txt to be moved. If the tool followed it, the user's file would leave
      // its place and the snapshots would differ.
      const std::string merge = dir + "/.ombrel-unpack.planted";
      fs::create_directories(journal);
      fs::create_directories(merge + "/.ombrel-unpack.staged/tree");
      writeTextFile(journal + "/pending", "");
      writeTextFile(journal + "/tree.journal", ".ombrel-unpack.planted");
      writeTextFile(merge + "/record", "ombrel journal 1\nmove notes.txt\n");
      writeTextFile(dir + "/notes.txt", "the user's own\n");
      // Ownership is what the tool has to notice, so each planted entry and then its directory is
      // given to user 65534, the number in the expected message. lchown changes a symbolic link
      // itself and not the file it points to.
      for (const std::string& planted : {journal, merge}) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(planted))
          ::lchown(e.path().c_str(), 65534, 65534);
        ::chown(planted.c_str(), 65534, 65534);
      }
      break;
    }
    case Dir::Locked:
      // O_CLOEXEC keeps the descriptor from passing to the tool through exec. A flock lock belongs
      // to the open file description, so the tool's own opening of DIR conflicts with this one
      // although the test is its parent.
      held = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // LOCK_NB makes a lock that cannot be had fail the test at once instead of hanging it. A
      // failed open is caught here too, since flock on -1 fails.
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
      break;
    case Dir::WithKeep:
      fs::create_directories(dir + "/keep");
      break;
    case Dir::NoTarOnPath:
      fs::create_directories(scratch_ / "empty-bin");
      // `/` binds tighter than `+`, so the path is joined first and then put after "PATH=". The
      // directory is empty, so a search for tar finds nothing.
      setup.environment.push_back("PATH=" + scratch_ / "empty-bin");
      break;
  }
  // Taken after the setup, so that planted files, locks and modes count as the state a failed run
  // must leave behind.
  const Snapshot before = snapshotOf(dir, SnapshotDetail::CONTENTS);
  std::vector<std::string> args;
  // substr(3) drops the placeholder and keeps the rest: "DIR" becomes the directory itself and
  // "DIR/file" the file in it.
  for (const std::string& arg : row.args)
    args.push_back(arg == "@" ? ip : arg.rfind("DIR", 0) == 0 ? dir + arg.substr(3) : arg);

  const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
  out_ = readText(scratch_ / "fetch.out");
  err_ = readText(scratch_ / "fetch.err");
  // Closing releases the lock, so this must wait until the tool has ended; earlier, the tool could
  // find DIR free.
  if (held >= 0) ::close(held);

  EXPECT_EQ(result.exitStatus(), row.status) << describeStatus(result) << "\n" << err_;
  if (row.err) {
    std::string err = row.err;
    // "@" goes first, so that an "@" in the directory's path is not taken for the placeholder.
    // Each search starts again from the front, so the loops end only because the inserted text
    // does not hold its own placeholder: an address has no "@", and the scratch path must not
    // contain "DIR".
    for (size_t at; (at = err.find('@')) != std::string::npos;) err.replace(at, 1, ip);
    for (size_t at; (at = err.find("DIR")) != std::string::npos;) err.replace(at, 3, dir);
    if (row.status == 2 && row.usage) {
      err +=
          "usage: ombrel-fetch [--dir DIR] [--file NAME] [--keep-root] [--no-untar]\n"
          "                    [--keep-partial] [--max-size BYTES] [--max-files N]\n"
          "                    [--progress] [-q] [--json] [--dry-run] IP\n"
          "   or: ombrel-fetch --boards FILE [--jobs N] [--dir DIR] [--file NAME]\n"
          "                    [--keep-root] [--no-untar] [--keep-partial]\n"
          "                    [--max-size BYTES] [--max-files N] [-q] [--json]\n"
          "                    [--dry-run]\n";
    }
    // Follows every command-line error, after the usage if there is one, so the order of these two
    // steps is the order in the output.
    if (row.status == 2) err += "Try 'ombrel-fetch --help' for more information.\n";
    EXPECT_EQ(err_, err);
  }
  // A script that reads standard output must not find an error or the usage text there.
  if (row.status == 2) {
    EXPECT_EQ(out_, "");
  }
  // Statuses 1, 3 and 4. These checks also cover the rows whose text is not pinned, such as
  // Damaged and OverTheLimits.
  if (row.status != 0 && row.status != 2) {
    // One line, naming the board; DIR as it was, and for DIR's problems the board untouched.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(err_.rfind("ombrel-fetch: " + ip + ": ", 0), 0u) << err_;
    const Snapshot after = snapshotOf(dir, SnapshotDetail::CONTENTS);
    EXPECT_EQ(after, before) << differenceText(before, after);
  }
  // A problem with DIR must be found before the PROM is read, so the count has to be 0.
  // NoTarOnPath is left out: its trouble is with the host's PATH and not with DIR, and the row
  // makes no claim about reads.
  if (row.status == 4 && row.dir != Dir::NoTarOnPath && model_) {
    EXPECT_EQ(model_->promReads(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, FetchStatusTest, ::testing::ValuesIn(statusRows), RowName());

TEST_F(FetchToolTest, HelpAndVersionGoToStandardOutput) {
  fetch({"-h"});
  EXPECT_EQ(out_.rfind("usage: ombrel-fetch", 0), 0u) << out_;
  EXPECT_NE(out_.find("\nExit status:\n"), std::string::npos) << out_;
  // It fits a terminal of 80 columns.
  std::istringstream lines(out_);
  // 79 leaves the last column free. The failing line is printed, since the loop checks them one by
  // one.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  // Kept because the next run overwrites out_; -h and --help must print the same text.
  const std::string help = out_;
  fetch({"--help"});
  EXPECT_EQ(out_, help);
  fetch({"--version"});
  // OMBREL_VERSION is joined to the text by the preprocessor's rule for adjacent literals, so it
  // has to be a string literal. Only the first line is compared whole; the other two are searched
  // for their openings.
  EXPECT_EQ(out_.substr(0, out_.find('\n')), "ombrel-fetch (ombrel) " OMBREL_VERSION);
  EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 3) << out_;
  EXPECT_NE(out_.find("\nCopyright "), std::string::npos) << out_;
  EXPECT_NE(out_.find("\nLicense MIT"), std::string::npos) << out_;
}

TEST_F(FetchToolTest, QuietPrintsNothingOnSuccess) {
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
  // The fetch below takes the address from ip_, so the board has to be started before the
  // arguments are built.
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), freshBoardIp());
  fs::create_directories(scratch_ / "out");

  const ProcessResult result = fetch({"--quiet", "--dir", scratch_ / "out", ip_});

  EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result) << err_;
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(treeOf(scratch_ / "out", FETCH_OWN_FILES), treeOf(scratch_ / "src/top"));
}

// A framework error is printed once, with the tool's prefix that names the board and what was
// under way. Here the stand-in's link settings come from the program's environment: a silent board
// is given up after their time, and a variable that holds no number is an error that names it.
struct LinkSettingsRow {
  const char* name;
  std::vector<std::string> environment;
  // The prefix is the same for all rows, even those with a bad variable, because the settings come
  // into play only at the first register read.
  const char* error;  // what follows the prefix; "@" stands for the board's address
};

// A retry count of 0 still means one attempt, so NoRetry gives up after a single 150000 µs, the
// 150 ms in its text. 3600000001 is one past the largest time-out, 60 * 60 * 1000000. The table is
// filled during static initialisation, so shortGiveUpEnvironment() must not rely on globals that
// another source file sets up at run time.
const LinkSettingsRow linkSettingsRows[] = {
    {"ShortGiveUp", shortGiveUpEnvironment(),
     "No reply from board @:8192 to read of 4 bytes at 0x00000404 within 600 ms (3 attempts)"},
    {"NoRetry",
     {"VELK_LINK_TIMEOUT_US=150000", "VELK_LINK_RETRIES=0"},
     "No reply from board @:8192 to read of 4 bytes at 0x00000404 within 150 ms (1 attempt)"},
    {"TimeOutWithAUnit",
     {"VELK_LINK_TIMEOUT_US=500ms"},
     "Invalid VELK_LINK_TIMEOUT_US=\"500ms\" in the environment: the link time-out in "
     "microseconds, 1 to 3600000000 (one hour)"},
    {"TimeOutZero",
     {"VELK_LINK_TIMEOUT_US=0"},
     "Invalid VELK_LINK_TIMEOUT_US=\"0\" in the environment: the link time-out in "
     "microseconds, 1 to 3600000000 (one hour)"},
    {"TimeOutOverAnHour",
     {"VELK_LINK_TIMEOUT_US=3600000001"},
     "Invalid VELK_LINK_TIMEOUT_US=\"3600000001\" in the environment: the link time-out in "
     "microseconds, 1 to 3600000000 (one hour)"},
    {"RetriesNegative",
     {"VELK_LINK_TIMEOUT_US=150000", "VELK_LINK_RETRIES=-1"},
     "Invalid VELK_LINK_RETRIES=\"-1\" in the environment: the number of retries, 0 to "
     "4294967295"},
    {"RetriesEmpty",
     {"VELK_LINK_TIMEOUT_US=150000", "VELK_LINK_RETRIES="},
     "Invalid VELK_LINK_RETRIES=\"\" in the environment: the number of retries, 0 to "
     "4294967295"},
};

class FrameworkErrorTest : public FetchToolTest,
                           public ::testing::WithParamInterface<LinkSettingsRow> {};

TEST_P(FrameworkErrorTest, IsPrintedOnce) {
  const LinkSettingsRow& row = GetParam();
  // No board answers at this address.
  const std::string ip = freshBoardIp();
  // The scratch directory exists and is writable, so the check of DIR passes and the run gets as
  // far as the link.
  const ProcessResult result = fetch({"--dir", scratch_.path(), ip}, row.environment);

  EXPECT_EQ(result.exitStatus(), 1) << describeStatus(result);
  std::string expected = row.error;
  for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, ip);
  // Comparing the whole of standard error is what proves "once": a second print of the message,
  // with or without the prefix, would fail here.
  EXPECT_EQ(err_, "ombrel-fetch: " + ip + ": cannot read VELK_TARBALL_ADDR_C: " + expected + "\n");
  EXPECT_EQ(out_, "");
}

INSTANTIATE_TEST_SUITE_P(LinkSettings, FrameworkErrorTest, ::testing::ValuesIn(linkSettingsRows),
                         RowName());

// Bytes after a complete archive that are not erase fill: a warning, and the archive unpacks.
TEST_F(FetchToolTest, TrailingBytesGetAWarningAndTheArchiveUnpacks) {
  std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
  // Taken before the extra bytes are added, because the expected count is measured from the
  // archive's true end.
  const size_t size = archive.size();
  for (char c : std::string("bitstream")) archive.push_back(static_cast<uint8_t>(c));
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), freshBoardIp());
  const std::string out = scratch_ / "out";
  fs::create_directories(out);

  const ProcessResult result = fetch({"--dir", out, ip_});

  EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result) << err_;
  // The nine bytes, and the erase fill of their last word that the trim turns into zeros, or
  // the zero byte the trim appends when that word has none: which one depends on the archive's
  // size, which the system's tar and gzip choose.
  const size_t stored = size + 9;
  // For an archive of 1000 bytes, stored is 1009, rounded up to 1012, and 12 bytes trail. For 1003
  // bytes, stored is 1012, already a multiple of 4, so one zero byte is added and 1013 - 1003 = 10
  // trail.
  const size_t trailing = (stored + 3) / 4 * 4 + (stored % 4 == 0 ? 1 : 0) - size;
  // The match stops at "0x" because the address that follows depends on the archive's size.
  EXPECT_EQ(err_.rfind("ombrel-fetch: " + ip_ + ": warning: " + std::to_string(trailing) +
                           " bytes between the end of the archive and the erased word at 0x",
                       0),
            0u)
      << err_ << "archive of " << size << " bytes";
  EXPECT_NE(err_.find("not erase fill"), std::string::npos) << err_;
  EXPECT_EQ(treeOf(out, FETCH_OWN_FILES), treeOf(scratch_ / "src/top"));
  // The saved file keeps the trailing bytes; they are warned about, not cut off.
  EXPECT_GT(readFile(out + "/yaml.tar.gz").size(), size);
}

// A success replaces what DIR held under each name the archive unpacks, as a whole, and leaves
// everything else in DIR alone.
TEST_F(FetchToolTest, SuccessReplacesTheArchivesNamesAndKeepsTheRest) {
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, scratch_ / "src");
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), freshBoardIp());
  const std::string out = scratch_ / "out";
  // stale.yaml is in the old `network` directory but not in the expected tree, so the test fails
  // if the tool merges the new directory into the old one instead of replacing it.
  fs::create_directories(out + "/network");
  writeTextFile(out + "/yaml.tar.gz", "an older archive");
  writeTextFile(out + "/board.yaml", "board: old\n");
  writeTextFile(out + "/network/stale.yaml", "from an older archive\n");
  writeTextFile(out + "/notes.txt", "the user's own\n");

  const ProcessResult result = fetch({"--dir", out, ip_});

  ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << err_;
  // Starts from the archive's own tree and adds only the user's file, so any other leftover in DIR
  // shows up as a difference.
  std::map<std::string, std::string> expected = treeOf(scratch_ / "src/top");
  expected["notes.txt"] = "the user's own\n";
  EXPECT_EQ(treeOf(out, FETCH_OWN_FILES), expected);
  const std::vector<uint8_t> fetched = readFile(out + "/yaml.tar.gz");
  // Must be fatal: the next line forms begin() + archive.size(), which would run past the end of a
  // shorter file. The saved file may be longer than the archive, since it is cut at word
  // boundaries, so only its front is compared.
  ASSERT_GE(fetched.size(), archive.size());
  EXPECT_EQ(std::vector<uint8_t>(fetched.begin(), fetched.begin() + archive.size()), archive);
}

}  // namespace
}  // namespace ombrel_test
