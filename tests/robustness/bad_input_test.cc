// Bad input, as one table: every row ends in an exception of a known type with a text that
// says what failed and on what, the error line where the library prints one, and nothing
// written where it must not be (the scratch tree is compared before and after the failing step,
// only the row's output file may appear).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"
#include "velk/velk_api.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const uint32_t ARCHIVE_AT = 0x40000;
const char* const NO_END = "No end of the tarball found within the PROM. Aborting.";
const char* const CONSTRUCTION_LINE = "VELK Error during Ombrel object construction: {text}\n";

// What a row works with: a scratch tree with an output directory "out", and a board.
struct Ctx {
  ScratchDir scratch;
  LinkDefaultsGuard defaults;
  std::string ip;
  std::string outDir;
  std::vector<uint8_t> archive;
  boost::shared_ptr<velk_emu::BoardModel> model;
  std::unique_ptr<velk_emu::BoardServer> server;
  Ombrel reader;

  void serve(boost::shared_ptr<velk_emu::BoardModel> m) {
    model = m;
    server.reset(new velk_emu::BoardServer(model, ip, velk_emu::DEFAULT_PORT));
  }
  // A board with a good archive, and a reader for it writing into "out".
  void serveArchive() {
    archive = tarGz(sampleTree(21, 6, 300));
    serve(boardWith(archive, ARCHIVE_AT));
    makeReader();
  }
  // The register holds `start`; gzip data lies at the start of the flash, which a read at
  // `start` would reach once the address is taken modulo the capacity.
  void serveRegister(uint32_t start) {
    serve(velk_emu::BoardBuilder()
              .capacity(1 << 20)
              .wordsAt({0x1F8B0800, 0x12345678}, 0)
              .tarballAddress(start)
              .build());
    makeReader();
  }
  void makeReader() {
    const Outcome made = runCaptured([&] { reader = IOmbrel::create(ip); });
    ASSERT_FALSE(made.threw()) << made.errorText();
    reader->setOutputDir(outDir);
    model->clearLog();
  }
  void fetch() {
    const Outcome fetched = runCaptured([&] { reader->readTarball(); });
    ASSERT_FALSE(fetched.threw()) << fetched.errorText();
  }
};

struct BadInputRow {
  const char* name;
  void (*prepare)(Ctx&);  // the steps before the one under test; they must succeed
  void (*act)(Ctx&);      // the step that must fail
  const char* type;       // the exception's dynamic type
  const char* text;       // its text; {ip}, {out} and {text} are filled in
  bool textIsPrefix;      // the rest of the text is tar's status or the system's error text
  const char* err;        // standard error, the same way
  const char* mayAppear;  // the one path below the scratch tree the step may create ("" none)
  bool promUntouched;     // the step sends no PROM command
};

// Rows show by name in test listings.
void nothing(Ctx&) {}

void createFor(Ctx& c, const std::string& ipText) { c.reader = IOmbrel::create(ipText); }

// A board at the row's address answers, so that a text the library wrongly accepted as that
// address would succeed instead of failing.
void serveForIpRows(Ctx& c) {
  c.serveArchive();
  c.reader.reset();
}

void missingDir(Ctx& c) {
  c.serveArchive();
  c.reader->setOutputDir(c.outDir + "/missing");
}

void emptyName(Ctx& c) {
  c.serveArchive();
  c.reader->setFileName("");
}

void readOnlyDir(Ctx& c) {
  c.serveArchive();
  const std::string ro = c.outDir + "/ro";
  fs::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  c.reader->setOutputDir(ro);
}

// What lies at the output path before the fetch. A file outside the output directory is what
// a followed symlink would overwrite or create.
const char* const VICTIM = "victim.yaml";

void victimFile(Ctx& c) { writeFile(c.scratch / VICTIM, {'k', 'e', 'e', 'p', '\n'}); }

// The rows run as another user too: the output directory is open to everyone.
void openToAll(Ctx& c) {
  ::chmod(c.scratch.path().c_str(), 0755);
  ::chmod(c.outDir.c_str(), 0777);
}

void symlinkAtOutput(Ctx& c) {
  c.serveArchive();
  victimFile(c);
  openToAll(c);
  fs::create_symlink("../" + std::string(VICTIM), c.outDir + "/yaml.tar.gz");
}

void danglingSymlinkAtOutput(Ctx& c) {
  c.serveArchive();
  fs::create_symlink("../created.yaml", c.outDir + "/yaml.tar.gz");
}

void fifoAtOutput(Ctx& c) {
  c.serveArchive();
  openToAll(c);
  ASSERT_EQ(::mkfifo((c.outDir + "/yaml.tar.gz").c_str(), 0666), 0);
}

void directoryAtOutput(Ctx& c) {
  c.serveArchive();
  fs::create_directory(c.outDir + "/yaml.tar.gz");
}

// A listening socket's node stays behind once the socket is closed.
void socketAtOutput(Ctx& c) {
  c.serveArchive();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string path = c.outDir + "/yaml.tar.gz";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Block major 0 is never given to a driver: the node reaches no device.
void blockDeviceAtOutput(Ctx& c) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  c.serveArchive();
  ASSERT_EQ(::mknod((c.outDir + "/yaml.tar.gz").c_str(), S_IFBLK | 0666, makedev(0, 0)), 0);
}

// The disk is full 1 KiB into the file.
void fullDisk(Ctx& c) { c.serveArchive(); }
void readTarballOnAFullDisk(Ctx& c) {
  FileSizeLimit full(1024);
  c.reader->readTarball();
}

void fetchedAndEmptyBin(Ctx& c) {
  c.serveArchive();
  c.fetch();
  fs::create_directory(c.scratch / "empty-bin");
}

// Really compressed data, damaged in the middle of the deflate stream.
void corruptedGzip(Ctx& c) {
  std::vector<uint8_t> a = systemTarGz(c.scratch / "src", sampleTree(121, 8, 2000));
  fs::remove_all(c.scratch / "src");
  for (size_t i = a.size() / 3; i < a.size() / 3 + 32; ++i) a[i] ^= 0x5A;
  c.archive = a;
  c.serve(boardWith(a, ARCHIVE_AT));
  c.makeReader();
  c.fetch();
}

// Only the first half of the archive is in the PROM; the rest reads erased.
void truncatedArchive(Ctx& c) {
  std::vector<uint8_t> a = systemTarGz(c.scratch / "src", sampleTree(122, 8, 2000));
  fs::remove_all(c.scratch / "src");
  a.resize(a.size() / 2);
  c.archive = a;
  c.serve(boardWith(a, ARCHIVE_AT));
  c.makeReader();
  c.fetch();
}

void startAtBound(Ctx& c) { c.serveRegister(0x8000000); }
void registerAllOnes(Ctx& c) { c.serveRegister(0xFFFFFFFF); }

// Two blocks below the bound hold data and nothing reads erased.
void noErasedWord(Ctx& c) {
  const uint32_t start = 0x8000000 - 512;
  c.serve(velk_emu::BoardBuilder()
              .capacity(1 << 20)
              .fill(0x00)
              .wordsAt({0x1F8B0800}, start % (1 << 20))
              .tarballAddress(start)
              .build());
  c.makeReader();
}

void readTarball(Ctx& c) { c.reader->readTarball(); }

void readTarballAsOtherUser(Ctx& c) {
  FsUserGuard nobody(65534);
  c.reader->readTarball();
}

void untarWithoutTarOnPath(Ctx& c) {
  EnvGuard path("PATH", c.scratch / "empty-bin");
  c.reader->untar(true);
}

void untarKeepingRoot(Ctx& c) { c.reader->untar(false); }

void shortTimeouts(Ctx& c) { c.defaults.set(100000, 2); }

const BadInputRow ROWS[] = {
    {"EmptyIpText", nothing, [](Ctx& c) { createFor(c, ""); }, "InvalidArgError",
     "Invalid IPv4 address \"\" for network device \"udp\"", false, CONSTRUCTION_LINE, "", true},
    {"OctetAbove255", nothing, [](Ctx& c) { createFor(c, "999.1.1.1"); }, "InvalidArgError",
     "Invalid IPv4 address \"999.1.1.1\" for network device \"udp\"", false, CONSTRUCTION_LINE, "",
     true},
    {"ThreeOctets", nothing, [](Ctx& c) { createFor(c, "10.0.0"); }, "InvalidArgError",
     "Invalid IPv4 address \"10.0.0\" for network device \"udp\"", false, CONSTRUCTION_LINE, "",
     true},
    {"TrailingText", serveForIpRows, [](Ctx& c) { createFor(c, c.ip + " board"); },
     "InvalidArgError", "Invalid IPv4 address \"{ip} board\" for network device \"udp\"", false,
     CONSTRUCTION_LINE, "", true},
    {"EmbeddedNulAfterAValidAddress", serveForIpRows,
     [](Ctx& c) { createFor(c, c.ip + std::string(1, '\0') + "10.0.0.1"); }, "InvalidArgError",
     "Invalid IP address \"{ip}\" followed by more text after a NUL character", false,
     CONSTRUCTION_LINE, "", true},
    {"NoBoardAtTheAddress", shortTimeouts, [](Ctx& c) { createFor(c, c.ip); }, "TimeoutError",
     "No reply from board {ip}:8192 to read of 4 bytes at 0x00000404 within 300 ms (3 attempts)",
     false, CONSTRUCTION_LINE, "", true},
    {"OutputDirectoryMissing", missingDir, readTarball, "std::runtime_error",
     "Unable to open output file {out}/missing/yaml.tar.gz", false, "", "", true},
    {"EmptyFileName", emptyName, readTarball, "std::runtime_error",
     "Unable to open output file {out}/", false, "", "", true},
    {"ReadOnlyOutputDirectory", readOnlyDir, readTarballAsOtherUser, "std::runtime_error",
     "Unable to open output file {out}/ro/yaml.tar.gz", false, "", "", true},
    {"FullDisk", fullDisk, readTarballOnAFullDisk, "std::runtime_error",
     "Unable to write output file {out}/yaml.tar.gz", false, "", "out/yaml.tar.gz", false},
    // What a local user or an earlier archive left at the output path is never written through.
    {"SymlinkAtTheOutputPath", symlinkAtOutput, readTarball, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"SymlinkAtTheOutputPathAsOtherUser", symlinkAtOutput, readTarballAsOtherUser,
     "std::runtime_error", "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"DanglingSymlinkAtTheOutputPath", danglingSymlinkAtOutput, readTarball, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"FifoAtTheOutputPath", fifoAtOutput, readTarball, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"FifoAtTheOutputPathAsOtherUser", fifoAtOutput, readTarballAsOtherUser, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"DirectoryAtTheOutputPath", directoryAtOutput, readTarball, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"SocketAtTheOutputPath", socketAtOutput, readTarball, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"BlockDeviceAtTheOutputPath", blockDeviceAtOutput, readTarball, "std::runtime_error",
     "Unable to open output file {out}/yaml.tar.gz", false, "", "", true},
    {"TarNotOnPath", fetchedAndEmptyBin, untarWithoutTarOnPath, "std::runtime_error",
     "Unable to start tar to unpack {out}/yaml.tar.gz: No such file or directory", false, "", "",
     true},
    // A damaged archive is found out before tar runs: nothing is unpacked from it.
    {"CorruptedGzipBody", corruptedGzip, untarKeepingRoot, "std::runtime_error",
     "Unable to unpack {out}/yaml.tar.gz into {out}: bad gzip data in member 1 (", true, "", "",
     true},
    {"TruncatedArchive", truncatedArchive, untarKeepingRoot, "std::runtime_error",
     "Unable to unpack {out}/yaml.tar.gz into {out}: the gzip data ends before member 1 is "
     "complete",
     false, "", "", true},
    {"StartAddressAtTheBound", startAtBound, readTarball, "std::runtime_error", NO_END, false, "",
     "out/yaml.tar.gz", true},
    {"RegisterAllOnes", registerAllOnes, readTarball, "std::runtime_error", NO_END, false, "",
     "out/yaml.tar.gz", true},
    {"NoErasedWordBeforeTheBound", noErasedWord, readTarball, "std::runtime_error", NO_END, false,
     "", "out/yaml.tar.gz", false},
};

std::string fill(std::string s, const Ctx& c, const std::string& text = "") {
  const std::pair<std::string, std::string> keys[] = {
      {"{ip}", c.ip}, {"{out}", c.outDir}, {"{text}", text}};
  for (const auto& k : keys)
    for (size_t at = s.find(k.first); at != std::string::npos; at = s.find(k.first, at))
      s.replace(at, k.first.size(), k.second), at += k.second.size();
  return s;
}

class BadInputTest : public ::testing::TestWithParam<BadInputRow> {};

TEST_P(BadInputTest, EndsInAClearErrorAndWritesNothingWhereItMustNot) {
  const BadInputRow& row = GetParam();
  Ctx c;
  c.ip = freshBoardIp();
  c.outDir = c.scratch / "out";
  fs::create_directory(c.outDir);
  ASSERT_NO_FATAL_FAILURE(row.prepare(c));
  if (IsSkipped()) return;
  const uint32_t endBefore = c.reader ? c.reader->getEndAddress() : 0;
  if (c.model) c.model->clearLog();

  const Snapshot before = snapshotOf(c.scratch.path());
  const Clock::time_point begin = Clock::now();
  const Outcome outcome = boundedRun([&] { row.act(c); }, std::chrono::seconds(60));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(60));
  ASSERT_TRUE(outcome.threw()) << "nothing thrown; printed:\n" << outcome.out;

  EXPECT_EQ(outcome.errorType(), row.type) << outcome.errorText();
  const std::string text = fill(row.text, c);
  if (row.textIsPrefix) {
    EXPECT_EQ(outcome.errorText().substr(0, text.size()), text) << outcome.errorText();
    EXPECT_GT(outcome.errorText().size(), text.size());
  } else {
    EXPECT_EQ(outcome.errorText(), text);
  }
  // When tar ran, what it says on its own standard error is its business.
  if (!row.textIsPrefix) {
    EXPECT_EQ(outcome.err, fill(row.err, c, outcome.errorText()));
  }
  // No summary and no unpacking lines after a failure.
  EXPECT_EQ(outcome.out.find("A valid tarball was found"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("The tarball was ungziped"), std::string::npos) << outcome.out;
  if (c.reader) {
    EXPECT_EQ(c.reader->getEndAddress(), endBefore);
  }

  const std::vector<std::string> changed =
      differences(before, snapshotOf(c.scratch.path()), row.mayAppear);
  EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
  if (std::string(row.mayAppear) == "out/yaml.tar.gz") {
    // The guard opened the file before the scan failed; it was emptied or holds whole words.
    // A FIFO there would block a plain read.
    EXPECT_EQ(readRegularFile(c.outDir + "/yaml.tar.gz").size() % 4, 0u);
  }
  if (c.model && row.promUntouched) {
    for (const velk_emu::LogEntry& e : c.model->log())
      EXPECT_NE(e.kind, velk_emu::LogEntry::PROM_COMMAND) << "command 0x" << std::hex << e.address;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(ROWS), RowName());

}  // namespace
}  // namespace ombrel_test
