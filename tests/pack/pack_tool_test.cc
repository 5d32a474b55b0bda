// ombrel-pack as a lab engineer uses it to program a board: the layout file through a real
// flashrom (its dummy programmer, on a chip image that holds other data), the board serving
// that chip and ombrel-fetch getting the tree back; modification times; the warning about a
// whole image; the exit statuses of --check; and the help of every program that speaks the
// tools' dialect: its width, and a write of it that fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "tests/pack/pack_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

const uint64_t CHIP_BYTES = 1 << 20;

// What the chip held before: a pattern without any erased word, as a bitstream might be.
uint8_t chipPattern(uint64_t address) { return static_cast<uint8_t>(address * 7 + 3); }

// The span "START:END NAME" of a layout file, END inclusive.
struct Region {
  uint64_t start = 0;
  uint64_t last = 0;
  std::string name;
};

Region readLayout(const std::string& path) {
  const std::string text = readText(path);
  Region r;
  unsigned long long start = 0, last = 0;
  char name[64] = {0};
  EXPECT_EQ(std::sscanf(text.c_str(), "%llx:%llx %63s", &start, &last, name), 3) << text;
  r.start = start;
  r.last = last;
  r.name = name;
  return r;
}

// The layout of --layout, given to flashrom with its dummy programmer emulating a chip whose
// contents are a file: only the span is written, the pattern outside it stays, and a board with
// that chip gives the tree back. The archive's address lies inside an erase block, so flashrom
// has to keep the rest of the blocks it erases.
TEST(PackFlashrom, LayoutProgramsTheSpanAloneAndTheBoardGivesTheTreeBack) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const uint32_t at = 0x10004;
  const ToolRun packed =
      pack(scratch, {"--at", hex8(at), "--capacity", std::to_string(CHIP_BYTES), "--layout",
                     scratch / "layout.txt", "-o", scratch / "prom.bin", config});
  ASSERT_EQ(packed.status(), 0) << packed.err;
  EXPECT_EQ(packed.err, "");
  const Region region = readLayout(scratch / "layout.txt");
  EXPECT_EQ(region.start, at);
  EXPECT_EQ(region.name, "ombrel-archive");
  EXPECT_NE(packed.out.find("\nspan: " + hex8(at) + " to " + hex8(region.last + 1) + ","),
            std::string::npos)
      << packed.out;

  std::vector<uint8_t> chip(CHIP_BYTES);
  for (uint64_t a = 0; a < chip.size(); ++a) chip[a] = chipPattern(a);
  writeFile(scratch / "chip.bin", chip);
  const ToolRun flashed = runTool(
      scratch, {"flashrom", "-p",
                "dummy:emulate=VARIABLE_SIZE,size=" + std::to_string(CHIP_BYTES) +
                    ",image=" + scratch / "chip.bin",
                "-l", scratch / "layout.txt", "-i", region.name, "-w", scratch / "prom.bin"});
  ASSERT_EQ(flashed.status(), 0) << flashed.out << flashed.err;

  const std::vector<uint8_t> image = readFile(scratch / "prom.bin");
  const std::vector<uint8_t> after = readFile(scratch / "chip.bin");
  ASSERT_EQ(after.size(), CHIP_BYTES);
  uint64_t changedOutside = 0, wrongInside = 0;
  for (uint64_t a = 0; a < after.size(); ++a) {
    if (a >= region.start && a <= region.last)
      wrongInside += after[a] != image[a];
    else
      changedOutside += after[a] != chipPattern(a);
  }
  EXPECT_EQ(changedOutside, 0u) << "bytes of the chip outside the span changed";
  EXPECT_EQ(wrongInside, 0u) << "bytes of the span not as in the image";

  const ToolRun checked = pack(scratch, {"--check", "--at", hex8(at), scratch / "chip.bin"});
  EXPECT_EQ(checked.status(), 0) << checked.out << checked.err;
  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch, scratch / "chip.bin", at, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch / "out";
  fs::create_directories(out);
  const ToolRun fetched = runTool(scratch, {FETCH, "--dir", out, ip});
  ASSERT_EQ(fetched.status(), 0) << fetched.out << fetched.err;
  EXPECT_EQ(treeOf(out, "yaml.tar.gz"), treeOf(config));
}

// flashrom's dummy programmer on the chip whose contents are the file `chip`, with `args`.
ToolRun flashrom(const ScratchDir& scratch, const std::string& chip,
                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "flashrom", "-p",
      "dummy:emulate=VARIABLE_SIZE,size=" + std::to_string(CHIP_BYTES) + ",image=" + chip};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(scratch, argv);
}

// Re-programming a chip that holds an archive: read back with flashrom, the archive replaced
// with --replace, the layout's region written. The new archive is the smaller, so the region
// also covers the rest of the old span, which ends up erased; the bytes outside it stay, and
// the board gives the new tree.
TEST(PackFlashrom, ReplaceReprogramsAChipReadBackAndKeepsItsOtherData) {
  ScratchDir scratch("ombrel-pack-test-");
  const std::string config = std::string(SOURCE_ROOT) + "/config/velk-board";
  const uint32_t at = 0x20004;
  std::vector<uint8_t> chip(CHIP_BYTES);
  for (uint64_t a = 0; a < chip.size(); ++a) chip[a] = chipPattern(a);
  writeFile(scratch / "chip.bin", chip);
  const ToolRun first =
      pack(scratch, {"--at", hex8(at), "--capacity", std::to_string(CHIP_BYTES), "--layout",
                     scratch / "first.layout", "-o", scratch / "first.bin", config});
  ASSERT_EQ(first.status(), 0) << first.err;
  const Region old = readLayout(scratch / "first.layout");
  ASSERT_EQ(flashrom(scratch, scratch / "chip.bin",
                     {"-l", scratch / "first.layout", "-i", old.name, "-w", scratch / "first.bin"})
                .status(),
            0);

  const ToolRun read = flashrom(scratch, scratch / "chip.bin", {"-r", scratch / "read.bin"});
  ASSERT_EQ(read.status(), 0) << read.out << read.err;
  const std::vector<uint8_t> before = readFile(scratch / "read.bin");
  writeYamlTree(scratch / "new/cfg");
  const ToolRun replaced =
      pack(scratch, {"--image", scratch / "read.bin", "--replace", "--at", hex8(at), "--layout",
                     scratch / "second.layout", "-o", scratch / "second.bin", scratch / "new/cfg"});
  ASSERT_EQ(replaced.status(), 0) << replaced.out << replaced.err;
  EXPECT_EQ(replaced.err, "");
  EXPECT_EQ(reportValue(replaced.out, "replaced"), "the archive BASE held at " + hex8(at) +
                                                       ", its span " + hex8(at) + " to " +
                                                       hex8(old.last + 1) + " erased (0xFF)")
      << replaced.out;
  const std::string span = reportValue(replaced.out, "span");
  const uint64_t newEnd = std::stoull(span.substr(span.find(" to ") + 4), nullptr, 16);
  ASSERT_LT(newEnd, old.last + 1) << "the new archive must be the smaller: " << replaced.out;
  const Region region = readLayout(scratch / "second.layout");
  EXPECT_EQ(region.start, at);
  EXPECT_EQ(region.last, old.last);  // the old span whole
  EXPECT_EQ(readFile(scratch / "read.bin"), before) << "BASE changed";

  const ToolRun flashed =
      flashrom(scratch, scratch / "chip.bin",
               {"-l", scratch / "second.layout", "-i", region.name, "-w", scratch / "second.bin"});
  ASSERT_EQ(flashed.status(), 0) << flashed.out << flashed.err;
  const std::vector<uint8_t> image = readFile(scratch / "second.bin");
  const std::vector<uint8_t> after = readFile(scratch / "chip.bin");
  ASSERT_EQ(after.size(), CHIP_BYTES);
  uint64_t changedOutside = 0, wrongInside = 0, oldLeft = 0;
  for (uint64_t a = 0; a < after.size(); ++a) {
    if (a < at || a > region.last)
      changedOutside += after[a] != chipPattern(a);
    else if (a < newEnd)
      wrongInside += after[a] != image[a];
    else
      oldLeft += after[a] != 0xFF;
  }
  EXPECT_EQ(changedOutside, 0u) << "bytes of the chip outside the old span changed";
  EXPECT_EQ(wrongInside, 0u) << "bytes of the new span not as in the image";
  EXPECT_EQ(oldLeft, 0u) << "bytes of the old archive left past the new span";

  const std::string ip = freshBoardIp();
  BackgroundProcess board = serveImage(scratch, scratch / "chip.bin", at, ip);
  ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
  const std::string out = scratch / "out";
  fs::create_directories(out);
  const ToolRun fetched = runTool(scratch, {FETCH, "--json", "--dir", out, ip});
  ASSERT_EQ(fetched.status(), 0) << fetched.out << fetched.err;
  EXPECT_EQ(treeOf(out, "yaml.tar.gz"), treeOf(scratch / "new/cfg"));
  EXPECT_EQ(jsonText(fetched.out, "sha256"), reportValue(replaced.out, "sha256"));
}

// ---- modification times ------------------------------------------------------------------------

const std::time_t OLD_TIME = 1500000000;  // 2017
const std::time_t EPOCH = 1600000000;     // 2020

void setTime(const std::string& path, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::time_t timeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// The files of a packed tree unpack with their own times; SOURCE_DATE_EPOCH clamps the later
// ones and keeps the earlier.
TEST(PackTimes, FilesKeepTheirModificationTimesAndTheEpochClampsLaterOnes) {
  ScratchDir scratch("ombrel-pack-test-");
  writeYamlTree(scratch / "cfg");
  setTime(scratch / "cfg/board.yaml", OLD_TIME);
  const std::time_t recent = timeOf(scratch / "cfg/network/udp.yaml");
  ASSERT_GT(recent, EPOCH);
  for (const bool clamped : {false, true}) {
    SCOPED_TRACE(clamped ? "with SOURCE_DATE_EPOCH" : "without SOURCE_DATE_EPOCH");
    std::vector<std::string> argv = {PACK, "--layout",        scratch / "p.layout",
                                     "-o", scratch / "p.bin", scratch / "cfg"};
    if (clamped) argv.insert(argv.begin(), {"env", "SOURCE_DATE_EPOCH=" + std::to_string(EPOCH)});
    const ToolRun packed = runTool(scratch, argv);
    ASSERT_EQ(packed.status(), 0) << packed.err;

    const std::string ip = freshBoardIp();
    BackgroundProcess board = serveImage(scratch, scratch / "p.bin", 0, ip);
    ASSERT_TRUE(board.waitForLine("listening on ")) << board.log();
    const std::string out = scratch / (clamped ? "clamped" : "kept");
    fs::create_directories(out);
    const ToolRun fetched = runTool(scratch, {FETCH, "--dir", out, ip});
    ASSERT_EQ(fetched.status(), 0) << fetched.err;
    EXPECT_EQ(timeOf(out + "/board.yaml"), OLD_TIME);
    EXPECT_EQ(timeOf(out + "/network/udp.yaml"), clamped ? EPOCH : recent);
    EXPECT_EQ(timeOf(out + "/adc/channels.yaml"), clamped ? EPOCH : recent);
  }
}

// ---- the whole image's erase fill -----------------------------------------------------------

struct FillRow {
  const char* name;
  std::vector<std::string> args;  // OUT, LAYOUT and BASE are files in the scratch directory
  bool warned;
};

const FillRow fillRows[] = {
    {"WholeImage", {"-o", "OUT"}, true},
    {"StandardOutput", {"-o", "-"}, true},
    {"WithLayout", {"--layout", "LAYOUT", "-o", "OUT"}, false},
    {"OnBase", {"--image", "BASE", "-o", "OUT"}, false},
    {"IntelHex", {"--format", "hex", "-o", "OUT"}, false},
};

class EraseFillWarningTest : public ::testing::TestWithParam<FillRow> {};

// A raw image of erase fill but the span, written with neither --image nor --layout, gets one
// warning on standard error that names both; the image is written all the same.
TEST_P(EraseFillWarningTest, WarnsOnceOnStandardError) {
  const FillRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  writeFile(scratch / "base.bin", std::vector<uint8_t>(64 << 10, 0xFF));
  std::vector<std::string> args = {"--at", "0x1000"};
  if (std::find(row.args.begin(), row.args.end(), "BASE") == row.args.end())
    args.insert(args.end(), {"--capacity", "64k"});
  for (const std::string& a : row.args)
    args.push_back(a == "OUT"      ? scratch / "p.img"
                   : a == "LAYOUT" ? scratch / "p.layout"
                   : a == "BASE"   ? scratch / "base.bin"
                                   : a);
  args.push_back(std::string(SOURCE_ROOT) + "/config/velk-board");
  const ToolRun r = pack(scratch, args);
  ASSERT_EQ(r.status(), 0) << r.err;
  const std::string warning = "ombrel-pack: warning: ";
  if (!row.warned) {
    EXPECT_EQ(r.err, "");
    return;
  }
  const size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(line.find(" is the whole PROM of 65536 bytes, erased (0xFF) outside the span "
                      "0x00001000 to "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("--layout"), std::string::npos) << line;
  EXPECT_NE(line.find("--image"), std::string::npos) << line;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
  // The warning comes after the report, at the end.
  EXPECT_EQ(r.err.substr(at), line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Images, EraseFillWarningTest, ::testing::ValuesIn(fillRows), RowName());

// ---- a layout file for an image of the chip's size -----------------------------------------

struct ChipSizeRow {
  const char* name;
  std::vector<std::string> args;  // OUT, LAYOUT and BASE are files in the scratch directory
  bool warned;
};

const ChipSizeRow chipSizeRows[] = {
    {"DefaultCapacity", {"--layout", "LAYOUT", "-o", "OUT"}, true},
    {"ToStandardOutput", {"--layout", "LAYOUT", "-o", "-"}, true},
    {"CapacityGiven", {"--capacity", "64k", "--layout", "LAYOUT", "-o", "OUT"}, false},
    {"OnBase", {"--image", "BASE", "--layout", "LAYOUT", "-o", "OUT"}, false},
};

class ChipSizeWarningTest : public ::testing::TestWithParam<ChipSizeRow> {};

// flashrom writes only an image of the chip's size: a layout file given for an image of the
// default capacity gets a warning that names --capacity and that rule; the image is written.
TEST_P(ChipSizeWarningTest, NamesCapacityWhenTheImageHasTheDefaultSize) {
  const ChipSizeRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  writeFile(scratch / "base.bin", std::vector<uint8_t>(64 << 10, 0xFF));
  std::vector<std::string> args = {"--at", "0x1000"};
  for (const std::string& a : row.args)
    args.push_back(a == "OUT"      ? scratch / "p.img"
                   : a == "LAYOUT" ? scratch / "p.layout"
                   : a == "BASE"   ? scratch / "base.bin"
                                   : a);
  args.push_back(std::string(SOURCE_ROOT) + "/config/velk-board");
  const ToolRun r = pack(scratch, args);
  ASSERT_EQ(r.status(), 0) << r.err;
  EXPECT_TRUE(fs::exists(scratch / "p.layout"));
  const std::string warning = "ombrel-pack: warning: --layout without --capacity: ";
  const size_t at = r.err.find(warning);
  if (!row.warned) {
    EXPECT_EQ(at, std::string::npos) << r.err;
    return;
  }
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(line.find(" is 67108864 bytes, the default capacity, and flashrom writes only an "
                      "image of the chip's size"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("give --capacity the chip's size"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Images, ChipSizeWarningTest, ::testing::ValuesIn(chipSizeRows), RowName());

// ---- the exit statuses of --check ------------------------------------------------------------

struct StatusRow {
  const char* name;
  std::vector<std::string> args;  // IMAGE is the file the row prepares
  void (*prepare)(const std::string& image);
  int status;
  const char* says;  // part of what the program printed
};

void packedImage(const std::string& image) {
  ScratchDir scratch("ombrel-pack-test-");
  const ToolRun r = pack(scratch, {"--at", "0x100", "--capacity", "64k", "-o", image,
                                   std::string(SOURCE_ROOT) + "/config/velk-board"});
  ASSERT_EQ(r.status(), 0) << r.err;
}

void blankImage(const std::string& image) {
  writeFile(image, std::vector<uint8_t>(64 << 10, 0xFF));
}

const StatusRow statusRows[] = {
    {"Intact", {"--check", "--at", "0x100", "IMAGE"}, packedImage, 0, ": intact: "},
    {"WrongMagic", {"--check", "IMAGE"}, packedImage, 3, ": wrong magic at 0x00000000"},
    {"Blank", {"--check", "IMAGE"}, blankImage, 3, ": wrong magic at 0x00000000"},
    {"Empty", {"--check", "IMAGE"}, [](const std::string& i) { writeText(i, ""); }, 3, " is empty"},
    {"AddressBeyondTheImage",
     {"--check", "--at", "128k", "IMAGE"},
     packedImage,
     3,
     "--at 0x00020000 is beyond the image of 65536 bytes"},
    {"MalformedIntelHex",
     {"--check", "IMAGE"},
     [](const std::string& i) { writeText(i, ":020000040000FA\n:10000000zz\n"); },
     3,
     "IMAGE @: "},
    {"Missing", {"--check", "IMAGE"}, [](const std::string&) {}, 4, "cannot read IMAGE @"},
    {"Directory",
     {"--check", "IMAGE"},
     [](const std::string& i) { fs::create_directories(i); },
     4,
     "IMAGE @ is a directory"},
    {"Fifo",
     {"--check", "IMAGE"},
     [](const std::string& i) { ASSERT_EQ(::mkfifo(i.c_str(), 0600), 0); },
     4,
     "IMAGE @ is a FIFO"},
    {"MisalignedAddress",
     {"--check", "--at", "0x102", "IMAGE"},
     packedImage,
     2,
     "--at 0x00000102 is not a multiple of 4"},
    {"WithOutput", {"--check", "-o", "x", "IMAGE"}, packedImage, 2, "--check takes only"},
};

class CheckStatusTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(CheckStatusTest, ExitsAsOmbrelFetchWouldForThisPromOrForTheCall) {
  const StatusRow& row = GetParam();
  ScratchDir scratch("ombrel-pack-test-");
  const std::string image = scratch / "image";
  row.prepare(image);
  std::vector<std::string> args;
  for (const std::string& a : row.args) args.push_back(a == "IMAGE" ? image : a);
  const ToolRun r = pack(scratch, args);
  EXPECT_EQ(r.status(), row.status) << r.out << r.err;
  std::string says = row.says;
  if (says.find('@') != std::string::npos) says.replace(says.find('@'), 1, image);
  EXPECT_NE((r.out + r.err).find(says), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Statuses, CheckStatusTest, ::testing::ValuesIn(statusRows), RowName());

// An IMAGE the unprivileged user may not read is 4 for it, and intact for root.
TEST(PackUnprivileged, CheckOfAnImageItCannotReadIsStatusFour) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ScratchDir scratch("ombrel-pack-test-");
  prepareForNobody(scratch);
  packedImage(scratch / "prom.bin");
  ASSERT_EQ(::chmod((scratch / "prom.bin").c_str(), 0600), 0);
  const std::vector<std::string> command = {scratch / "ombrel-pack", "--check", "--at", "0x100",
                                            scratch / "prom.bin"};
  const ToolRun refused = runTool(scratch, asNobody(command));
  EXPECT_EQ(refused.status(), 4) << refused.err;
  EXPECT_EQ(refused.err,
            "ombrel-pack: cannot read IMAGE " + scratch / "prom.bin" + ": Permission denied\n");
  const ToolRun asRoot = runTool(scratch, command);
  EXPECT_EQ(asRoot.status(), 0) << asRoot.err;
}

// A failure is the last line of a log that holds both streams: the report printed before it
// comes first.
TEST(PackReport, AFailureIsTheLastLineOfALogOfBothStreams) {
  ScratchDir scratch("ombrel-pack-test-");
  writeYamlTree(scratch / "cfg");
  const ProcessResult r =
      runProcess({"env", "LOG=" + scratch / "log", "sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1",
                  PACK, "--capacity", "512", "-o", scratch / "p.bin", scratch / "cfg"},
                 "", "");
  EXPECT_EQ(exitStatus(r), 1) << describeStatus(r);
  const std::string log = readText(scratch / "log");
  EXPECT_EQ(log.rfind("directory " + scratch / "cfg" + " archived as cfg/", 0), 0u) << log;
  const size_t lastLine = log.rfind('\n', log.size() - 2) + 1;
  EXPECT_EQ(log.substr(lastLine).rfind("ombrel-pack: the archive of ", 0), 0u) << log;
  EXPECT_NE(log.find("past the capacity of 512 bytes\n"), std::string::npos) << log;
}

// ---- the help of every program that speaks the dialect -----------------------------------------

struct ProgramRow {
  const char* name;
  const char* program;
};

const ProgramRow programRows[] = {
    {"OmbrelPack", OMBREL_PACK_PATH},
    {"OmbrelFetch", OMBREL_FETCH_PATH},
    {"VelkBoardEmu", VELK_BOARD_EMU_PATH},
};

class ProgramHelpTest : public ::testing::TestWithParam<ProgramRow> {};

// Every line of the help and the version fits a terminal of 80 columns.
TEST_P(ProgramHelpTest, FitsEightyColumns) {
  ScratchDir scratch("ombrel-pack-test-");
  for (const char* option : {"--help", "--version"}) {
    const ToolRun r = runTool(scratch, {GetParam().program, option});
    ASSERT_EQ(r.status(), 0) << r.err;
    size_t lines = 0;
    for (size_t at = 0, end; at < r.out.size(); at = end + 1, ++lines) {
      end = r.out.find('\n', at);
      EXPECT_LE(end - at, 79u) << option << ": " << r.out.substr(at, end - at);
    }
    EXPECT_GE(lines, 3u) << r.out;
  }
}

// Where the help goes: a pipe whose reader has gone (SIGPIPE ignored, as a caller may leave it),
// or a file past the size limit (a full disk).
enum class Sink { ClosedPipe, FullFile };

struct SinkRow {
  const char* name;
  Sink sink;
  int error;
};

const SinkRow sinkRows[] = {
    {"ClosedPipe", Sink::ClosedPipe, EPIPE},
    {"FullFile", Sink::FullFile, EFBIG},
};

// Runs `program --help` with standard output into `sink` and standard error into `errFile`.
ProcessResult helpInto(const ScratchDir& scratch, const char* program, Sink sink,
                       const std::string& errFile) {
  if (sink == Sink::FullFile)
    return runProcess({"sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" --help", program},
                      scratch / "help.out", errFile);
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  writeText(scratch / "empty.in", "");
  ProcessOptions options;
  options.inFile = scratch / "empty.in";
  options.outFd = ends[1];
  options.errFile = errFile;
  // The child inherits SIGPIPE ignored, so that its write fails with EPIPE.
  void (*const saved)(int) = ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = startProcess({program, "--help"}, options);
  ::signal(SIGPIPE, saved);
  ::close(ends[1]);
  return waitProcess(pid, std::chrono::seconds(30));
}

class UnwrittenHelpTest : public ::testing::TestWithParam<std::tuple<ProgramRow, SinkRow>> {};

// A help that cannot be written is a failure: exit 1 and one line that says why.
TEST_P(UnwrittenHelpTest, ExitsOneAndSaysWhy) {
  const ProgramRow& program = std::get<0>(GetParam());
  const SinkRow& sink = std::get<1>(GetParam());
  ScratchDir scratch("ombrel-pack-test-");
  const ProcessResult r = helpInto(scratch, program.program, sink.sink, scratch / "help.err");
  EXPECT_EQ(exitStatus(r), 1) << describeStatus(r);
  const std::string name = fs::path(program.program).filename().string();
  EXPECT_EQ(readText(scratch / "help.err"), name + ": cannot write the help to standard output: " +
                                                std::strerror(sink.error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, UnwrittenHelpTest,
                         ::testing::Combine(::testing::ValuesIn(programRows),
                                            ::testing::ValuesIn(sinkRows)),
                         [](const ::testing::TestParamInfo<std::tuple<ProgramRow, SinkRow>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  std::get<1>(i.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Programs, ProgramHelpTest, ::testing::ValuesIn(programRows), RowName());

}  // namespace
}  // namespace ombrel_test
