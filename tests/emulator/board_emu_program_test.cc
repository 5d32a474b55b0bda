// The velk-board-emu program: serving, stopping on signals, writing images and refusing bad
// command lines.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "tests/emulator/test_support.h"

#ifndef VELK_BOARD_EMU_PATH
#error "VELK_BOARD_EMU_PATH must name the velk-board-emu binary"
#endif

namespace ombrel_test {
inline namespace {

using velk::Transaction;

// Bounds the wait for the line that says where the program listens, so a program that never starts
// serving fails its test and does not hang it.
const int START_WAIT_MS = 5000;
// Bounds the wait for the program to end. When it runs out, wait returns -1, which matches none of
// the expected statuses 0, 1 and 2.
const int EXIT_WAIT_MS = 5000;

// A running velk-board-emu with pipes on its standard output and error.
class Program {
 public:
  // Starts the program with the given arguments after its own path. The parent keeps the read ends
  // of both pipes and the child gets the write ends as its output and error.
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors from passing by themselves into another child. A child
    // holding a copy of a write end would keep the pipe open, and the reader would not see its
    // end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    ProcessOptions options;
    options.outFd = out[1];
    options.errFd = err[1];
    std::vector<std::string> argv = {VELK_BOARD_EMU_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The parent's write ends are closed straight after the start. Were they kept, drain would
    // never meet the end of the data and would sit out its whole poll timeout on each call.
    pid_ = startProcess(argv, options);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ <= 0) throw std::runtime_error("cannot start " VELK_BOARD_EMU_PATH);
  }
  // Cleans up after a test that left early through an ASSERT: pid_ is then still positive, so the
  // child is killed and reaped. After a normal wait pid_ is -1 and only the pipes are closed.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitProcess(pid_, std::chrono::seconds(10));
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output up to the first newline, for at most `timeoutMs`.
  bool readLine(std::string* line, int timeoutMs) {
    line->clear();
    // The deadline is fixed once and the time left is worked out again for each character, so
    // output that trickles in cannot stretch the wait beyond timeoutMs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // Zero means the time ran out and a negative result an error. Either way the line is not
      // complete, though `line` keeps the characters that came before.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c;
      // Reading one byte at a time takes nothing past the newline, so whatever follows stays in
      // the pipe for restOfStdout. A result of 0 is the end of the pipe: the program closed its
      // output before finishing the line.
      if (::read(out_, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
  }

  // Call it only before wait, which sets pid_ to -1: kill takes that value as every process the
  // caller may signal. It does not wait for the effect, so the tests follow it with wait.
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the exit, for at most `timeoutMs`; the exit status, or -1 when it did not end
  // (it is then killed) or ended by a signal.
  int wait(int timeoutMs) {
    const ProcessResult result = waitProcess(pid_, std::chrono::milliseconds(timeoutMs));
    // The child is gone by now and its number may be reused, so the destructor must not signal it
    // again.
    pid_ = -1;
    return result.exitStatus();
  }

  // What is left on the pipes; call after the program ended.
  std::string restOfStdout() { return drain(out_); }
  std::string stderrText() { return drain(err_); }

 private:
  // Reads until the end of the pipe, an error, or a second without data. Since the tests call it
  // after wait, the program's whole output has to fit in the pipe's buffer: with nobody reading, a
  // longer one would block the program and make wait time out.
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // Positive while there is a child still to be reaped, -1 once wait has run.
  pid_t pid_ = -1;
  // The read ends of the two pipes, owned by this object and closed in its destructor.
  int out_ = -1;
  int err_ = -1;
};

// A temporary directory with an archive-like file, an empty file and room for outputs.
class ProgramTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own files. The archive has the two gzip magic
  // bytes and then a plain pattern: enough to be recognised by its start, but it does not unpack.
  // Tests that need a real archive build one with tar.
  void SetUp() override {
    dir_ = scratch_.path();
    // Other numbers in this file depend on this size: 3096 + 1000 is exactly 4096, and an error
    // text expected below says 1000 bytes.
    archive_.resize(1000);
    archive_[0] = 0x1F;
    archive_[1] = 0x8B;
    // Keeps the low eight bits of i * 13 + 1: index 2 gives 27, and index 20 gives 261, stored as
    // 5. As 13 is odd, neighbouring bytes differ and the values repeat only after 256, so a block
    // read from a shifted address does not match.
    for (size_t i = 2; i < archive_.size(); ++i) archive_[i] = static_cast<uint8_t>(i * 13 + 1);
    tarball_ = dir_ + "/archive.tar.gz";
    writeFile(tarball_, archive_);
    empty_ = dir_ + "/empty.bin";
    writeFile(empty_, {});
  }

  // Replaces {tar}, {empty} and {dir} in the arguments.
  std::vector<std::string> expand(std::vector<std::string> args) const {
    for (std::string& a : args) {
      // Tries the three placeholders on each argument and replaces the first occurrence of each:
      // "{dir}/nope.tar.gz" becomes a path in the temporary directory, and an argument without a
      // placeholder stays as it is.
      for (const auto& kv : {std::make_pair(std::string("{tar}"), tarball_),
                             std::make_pair(std::string("{empty}"), empty_),
                             std::make_pair(std::string("{dir}"), dir_)}) {
        const size_t at = a.find(kv.first);
        if (at != std::string::npos) a.replace(at, kv.first.size(), kv.second);
      }
    }
    return args;
  }

  // Waits for "listening on IP:PORT" (with ", faults seeded with N" when faults are on) and
  // returns the port, 0 when the line did not come; the seed goes to `seed` when it is printed.
  static uint16_t listeningPort(Program& p, const std::string& ip, std::string* seed = nullptr) {
    std::string line;
    if (!p.readLine(&line, START_WAIT_MS)) return 0;
    std::smatch m;
    const std::regex expected("listening on " + std::regex_replace(ip, std::regex("\\."), "\\.") +
                              ":([0-9]+)(, faults seeded with ([0-9]+))?");
    // The match covers the whole line, so extra text counts as a failure too. The failure is
    // recorded here with the line, and the 0 returned lets the caller stop at its own ASSERT.
    if (!std::regex_match(line, m, expected)) {
      ADD_FAILURE() << "unexpected line: " << line;
      return 0;
    }
    // When the optional part is absent, group 3 converts to an empty string. FaultOption relies on
    // this to tell that no seed was printed.
    if (seed) *seed = m[3];
    return static_cast<uint16_t>(std::stoul(m[1]));
  }

  // Sends `n` register reads one after the other and tells which were answered: "Y" or "N" for
  // each, waiting `waitMs` for a reply.
  static std::string answered(const std::string& ip, uint16_t port, unsigned n, int waitMs) {
    UdpClient client;
    std::string pattern;
    for (unsigned i = 0; i < n; ++i) {
      std::vector<Op> ops = {Op::read(0x404, 4)};
      // Each request has a number of its own, 100, 101 and so on, and the same number is given to
      // awaitReply to pair the reply with it.
      client.sendRequest(ip, port, 100 + i, ops);
      std::vector<Transaction::Status> statuses;
      // A request without an answer uses up its waitMs before the next one is sent, so the time
      // grows with the losses: sixteen requests at 150 ms can take about 2.4 seconds.
      pattern += client.awaitReply(100 + i, ops, &statuses, waitMs) ? "Y" : "N";
    }
    return pattern;
  }

  // Reads the tarball register and the PROM block at `flashAddress`.
  static bool query(const std::string& ip, uint16_t port, uint32_t flashAddress, uint32_t* reg,
                    std::vector<uint8_t>* block) {
    UdpClient client;
    // One request carries three steps whose order matters: read the register, have the PROM READ
    // command (0x03) fetch from flashAddress, then read the 256 fetched bytes at 0x2000100.
    // Reading the block before the command would not give the data of this address.
    std::vector<Op> ops = {Op::read(0x404, 4), Op::command(0x2000000, flashAddress, 0x03),
                           Op::read(0x2000100, 256)};
    client.sendRequest(ip, port, 0x51, ops);
    std::vector<Transaction::Status> statuses;
    if (!client.awaitReply(0x51, ops, &statuses, 3000)) return false;
    // A wrong status is recorded as a failure but does not change the result: true means only that
    // a reply came, and the outputs are filled in either case.
    EXPECT_EQ(statuses, (std::vector<Transaction::Status>{Transaction::OK, Transaction::OK,
                                                          Transaction::OK}));
    *reg = fromLe32(ops[0].bytes.data());
    *block = ops[2].bytes;
    return true;
  }

  ScratchDir scratch_{"velk-board-emu-test."};
  std::string dir_, tarball_, empty_;
  // The expected content: tests compare what the program serves or writes with these bytes, not
  // with the file.
  std::vector<uint8_t> archive_;
};

// Shows the order the serving tests follow: wait for the listening line, since before it the port
// is unknown, then query, signal, wait, and only then read what is left on the pipes. With --at
// 0x40 and no --tarball-addr, the register is expected to hold 0x40 as well.
TEST_F(ProgramTest, ServesATarballAndExitsOnSigterm) {
  const std::string ip = freshBoardIp();
  // Port 0 lets the system pick a free port, which the listening line then reports.
  Program p(expand({"--tarball", "{tar}", "--at", "0x40", "--capacity", "65536", "--address", ip,
                    "--port", "0"}));
  const uint16_t port = listeningPort(p, ip);
  ASSERT_NE(port, 0);
  uint32_t reg = 0;
  std::vector<uint8_t> block;
  ASSERT_TRUE(query(ip, port, 0x40, &reg, &block));
  EXPECT_EQ(reg, 0x40u);
  EXPECT_EQ(block, std::vector<uint8_t>(archive_.begin(), archive_.begin() + 256));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  // The listening line was already taken by listeningPort, so empty text here means it was the
  // only output.
  EXPECT_EQ(p.restOfStdout(), "");
  EXPECT_EQ(p.stderrText(), "");
}

// Here the register and the archive's place are set apart: --tarball-addr makes the register read
// 0x77 while the archive, without --at, is found at 0. It also covers the --name=value form, a
// capacity in hex, and SIGINT ending the program with status 0 just as SIGTERM does.
TEST_F(ProgramTest, FixedPortTarballAddrAndSigint) {
  const std::string ip = freshBoardIp();
  Program p(expand({"--tarball", "{tar}", "--tarball-addr", "0x77", "--capacity", "0x10000",
                    "--address=" + ip, "--port=18911"}));
  std::string line;
  ASSERT_TRUE(p.readLine(&line, START_WAIT_MS));
  // The exact comparison also shows that no seed is mentioned when no fault option is given.
  EXPECT_EQ(line, "listening on " + ip + ":18911");
  uint32_t reg = 0;
  std::vector<uint8_t> block;
  ASSERT_TRUE(query(ip, 18911, 0, &reg, &block));
  EXPECT_EQ(reg, 0x77u);
  EXPECT_EQ(block, std::vector<uint8_t>(archive_.begin(), archive_.begin() + 256));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
}

TEST_F(ProgramTest, ServesARawImageWhoseSizeIsTheCapacity) {
  const std::string ip = freshBoardIp();
  const std::string image = dir_ + "/image.bin";
  std::vector<uint8_t> bytes(4096);
  // Mixing in the high byte makes every 256-byte page different: page 0 starts with 0 and page 1
  // with 1. With the low byte alone all pages would be equal, and a read from the wrong page would
  // pass.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i ^ (i >> 8));
  writeFile(image, bytes);
  Program p({"--image", image, "--address", ip, "--port", "0"});
  const uint16_t port = listeningPort(p, ip);
  ASSERT_NE(port, 0);
  // Starts at 1 so that the 0 expected below can only come from the reply.
  uint32_t reg = 1;
  std::vector<uint8_t> block;
  // Reading at the capacity wraps to address 0.
  ASSERT_TRUE(query(ip, port, 4096, &reg, &block));
  EXPECT_EQ(reg, 0u);
  EXPECT_EQ(block, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 256));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
}

// A drop probability of 1 loses every request, so the result does not depend on chance. The
// program must still end normally on SIGTERM.
TEST_F(ProgramTest, DropOneAnswersNothing) {
  const std::string ip = freshBoardIp();
  Program p(expand(
      {"--tarball", "{tar}", "--capacity", "4096", "--drop", "1", "--address", ip, "--port", "0"}));
  const uint16_t port = listeningPort(p, ip);
  ASSERT_NE(port, 0);
  EXPECT_EQ(answered(ip, port, 1, 300), "N");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
}

TEST_F(ProgramTest, HelpPrintsUsage) {
  Program p({"--help"});
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  const std::string out = p.restOfStdout();
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix. The same idiom checks the error lines further down.
  EXPECT_EQ(out.rfind("usage: velk-board-emu", 0), 0u) << out;
  EXPECT_NE(out.find("--write-image"), std::string::npos);
}

TEST_F(ProgramTest, VersionInGnuForm) {
  Program p({"--version"});
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  const std::string out = p.restOfStdout();
  EXPECT_TRUE(
      std::regex_search(out, std::regex("^velk-board-emu \\(ombrel\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                        "Copyright ")))
      << out;
  EXPECT_EQ(p.stderrText(), "");
}

// ---------------------------------------------------------------------------------------------
// Intel HEX images and where the archive is.

// One Intel HEX record with its checksum.
std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
  // The sum takes in the byte count, both address bytes, the type and the data, modulo 256; adding
  // the whole address contributes its low byte once the result is cut to eight bits. The record
  // ends with the negated sum, so that all its bytes add up to 0. For type 4 with data 00 01 the
  // sum is 2 + 4 + 0 + 1 = 7, which gives F9 and the record :020000040001F9.
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + address + type);
  char buf[16];
  // The count has two hex digits, so `data` may hold at most 255 bytes. The head takes nine
  // characters and its terminator, which fits the buffer.
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address,
                type);
  std::string line = buf;
  for (const uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    line += buf;
    sum = static_cast<uint8_t>(sum + b);
  }
  std::snprintf(buf, sizeof buf, "%02X\n", static_cast<uint8_t>(-sum));
  return line + buf;
}

TEST_F(ProgramTest, IntelHexImageIsPlacedAtItsAddressesInAnErasedFlash) {
  // The archive at 0x12340 (page 1, offset 0x2340), as a programmer's file holds it.
  std::string text = hexRecord(0x04, 0, {0x00, 0x01});
  // Cuts the 1000 bytes into 62 records of 16 and a last one of 8. The last offset is 0x2340 + 992
  // = 0x2720, well inside the 64 KiB page, so one type 4 record is enough.
  for (size_t i = 0; i < archive_.size(); i += 16) {
    const std::vector<uint8_t> chunk(archive_.begin() + i,
                                     archive_.begin() + std::min(i + 16, archive_.size()));
    text += hexRecord(0x00, static_cast<uint16_t>(0x2340 + i), chunk);
  }
  // The type 1 record that ends an Intel HEX file.
  text += hexRecord(0x01, 0, {});
  const std::string hex = dir_ + "/prom.hex";
  writeFile(hex, std::vector<uint8_t>(text.begin(), text.end()));

  // Runs without a capacity and then with one. The data ends at 0x12728; the image is expected to
  // be 0x20000 bytes long in the first run and 1 MiB in the second. The second run writes over the
  // regular file the first one left.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--capacity", "1M"}}) {
    const std::string out = dir_ + "/from-hex.img";
    // Pointing the register at the archive puts the gzip magic where it is looked for, which is
    // why standard error must be empty here.
    std::vector<std::string> args = {"--image",       hex, "--tarball-addr", "0x12340",
                                     "--write-image", out};
    args.insert(args.end(), extra.begin(), extra.end());
    Program p(args);
    EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
    EXPECT_EQ(p.stderrText(), "");
    // Addresses that no record covers must read as erased flash, 0xFF, both before and after the
    // archive.
    std::vector<uint8_t> expected(extra.empty() ? 0x20000 : 1 << 20, 0xFF);
    std::copy(archive_.begin(), archive_.end(), expected.begin() + 0x12340);
    EXPECT_TRUE(readFile(out) == expected);
  }

  // Served with the register at 0 (the default), where no magic stands: a warning says so. The
  // bytes at 0x12340 begin with the magic but are no archive, so they are not offered (where an
  // archive does read back, tests/pack has the warning name it).
  const std::string ip = freshBoardIp();
  Program p({"--image", hex, "--address", ip, "--port", "0"});
  EXPECT_NE(listeningPort(p, ip), 0);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  EXPECT_EQ(p.stderrText(),
            "velk-board-emu: warning: no gzip magic at 0x00000000, the value of the tarball "
            "address register, in " +
                hex + "; no intact archive reads back at any aligned address below 0x08000000\n");
}

// HEX data past the 32-bit addresses is refused naming the file, line and address; a magic that
// stands only at or past the scan bound is not offered as the register's value: none is found.
TEST_F(ProgramTest, IntelHexPastTheAddressesOrTheScanBound) {
  const std::string past = dir_ + "/past.hex";
  const std::string text = hexRecord(0x04, 0, {0xFF, 0xFF}) +
                           hexRecord(0x00, 0xFFF8, std::vector<uint8_t>(16, 0x00)) +
                           hexRecord(0x01, 0, {});
  writeFile(past, std::vector<uint8_t>(text.begin(), text.end()));
  Program refused({"--image", past, "--write-image", dir_ + "/past.img"});
  EXPECT_EQ(refused.wait(EXIT_WAIT_MS), 1);
  EXPECT_NE(refused.stderrText().find("image " + past +
                                      ": Intel HEX line 2: data at 0xFFFFFFF8 reaches past "
                                      "0xFFFFFFFF"),
            std::string::npos)
      << refused.stderrText();

  const std::string beyond = dir_ + "/beyond.hex";
  // The upper half 0x0800 puts the magic at 0x08000000, exactly the scan bound, which is the first
  // address no longer searched.
  const std::string magic = hexRecord(0x04, 0, {0x08, 0x00}) +
                            hexRecord(0x00, 0, {0x1F, 0x8B, 0x08, 0x00}) + hexRecord(0x01, 0, {});
  writeFile(beyond, std::vector<uint8_t>(magic.begin(), magic.end()));
  // The capacity is 16 bytes more than the bound, so the data fits in the image and only the bound
  // keeps it from being found.
  Program warned(
      {"--image", beyond, "--capacity", "0x8000010", "--write-image", dir_ + "/beyond.img"});
  // A missing magic is only a warning: the image is written and the status is 0.
  EXPECT_EQ(warned.wait(EXIT_WAIT_MS), 0);
  EXPECT_EQ(warned.stderrText(),
            "velk-board-emu: warning: no gzip magic at 0x00000000, the value of the tarball "
            "address register, in " +
                beyond +
                "; no intact archive reads back at any aligned address below 0x08000000\n");
}

TEST_F(ProgramTest, WriteImageReplacesNothingButARegularFile) {
  const std::string link = dir_ + "/link.img";
  // The target is relative, so it leads to the archive in the same directory. A program that
  // followed the link would overwrite its own source, which the comparison with archive_ below
  // would show.
  ASSERT_EQ(::symlink("archive.tar.gz", link.c_str()), 0);
  Program p(expand({"--tarball", "{tar}", "--capacity", "4096", "--write-image", link}));
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 1);
  const std::string err = p.stderrText();
  EXPECT_EQ(err, "velk-board-emu: OUT " + link +
                     " is a symbolic link: only a new file or an existing regular file is "
                     "written, and nothing else is replaced\n");
  EXPECT_TRUE(readFile(tarball_) == archive_);
  // readlink does not end its text with a zero. The cleared buffer, with one byte held back from
  // the call, makes sure there is one.
  char target[64] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "archive.tar.gz");
}

// ---------------------------------------------------------------------------------------------
// The fault options: what the board answers.

struct FaultCase {
  const char* name;
  std::vector<std::string> args;  // besides the tarball and the address
  const char* pattern;            // which of four register reads are answered
  bool faultsOn;                  // the listening line shows the seed
};
// Takes the files from ProgramTest and the row from the parameter interface, so each row has its
// own directory and its own run of the program.
class FaultOption : public ProgramTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultOption, ShapesWhatIsAnswered) {
  const FaultCase c = GetParam();
  const std::string ip = freshBoardIp();
  std::vector<std::string> args =
      expand({"--tarball", "{tar}", "--capacity", "4096", "--address", ip, "--port", "0"});
  args.insert(args.end(), c.args.begin(), c.args.end());
  Program p(args);
  std::string seed;
  const uint16_t port = listeningPort(p, ip, &seed);
  ASSERT_NE(port, 0);
  // A seed must be printed exactly when a fault option is given, even one such as --stop-after 2
  // whose effect does not depend on chance.
  EXPECT_EQ(!seed.empty(), c.faultsOn) << seed;
  EXPECT_EQ(answered(ip, port, 4, 300), c.pattern);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
}

// Each pattern covers four register reads. Dropping requests and dropping replies look the same to
// the client, --stop-after 2 answers two and then falls silent, and --bus-error-at 1 changes
// nothing because register reads are not counted as PROM reads.
INSTANTIATE_TEST_SUITE_P(
    Program, FaultOption,
    ::testing::Values(FaultCase{"NoFaults", {}, "YYYY", false},
                      FaultCase{"DropEveryRequest", {"--drop", "1"}, "NNNN", true},
                      FaultCase{"DropEveryReply", {"--drop-replies", "1"}, "NNNN", true},
                      FaultCase{"StopAfterTwo", {"--stop-after", "2"}, "YYNN", true},
                      FaultCase{"NoBusErrorOnRegisters", {"--bus-error-at", "1"}, "YYYY", true}),
    RowName());

// The n-th PROM READ command, and only that one, is answered with a bus error.
TEST_F(ProgramTest, BusErrorAtFailsThatRead) {
  const std::string ip = freshBoardIp();
  Program p(expand({"--tarball", "{tar}", "--capacity", "4096", "--bus-error-at", "2", "--address",
                    ip, "--port", "0"}));
  const uint16_t port = listeningPort(p, ip);
  ASSERT_NE(port, 0);
  UdpClient client;
  std::vector<std::vector<Transaction::Status>> got;
  // Sends three separate requests, for the pages at 0, 0x100 and 0x200, so the second PROM read of
  // the run falls in the request with i = 1.
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<Op> ops = {Op::command(0x2000000, 0x100 * i, 0x03), Op::read(0x2000100, 256)};
    client.sendRequest(ip, port, 200 + i, ops);
    std::vector<Transaction::Status> statuses;
    // Stops the test at once when a reply is missing, because the checks below index all three
    // entries of `got`.
    ASSERT_TRUE(client.awaitReply(200 + i, ops, &statuses, 3000)) << i;
    got.push_back(statuses);
  }
  const std::vector<Transaction::Status> ok = {Transaction::OK, Transaction::OK};
  EXPECT_EQ(got[0], ok);
  // The command that fails gets the bus error and the read after it in the same request is not
  // executed. The reply itself still arrives, and the third request works again.
  EXPECT_EQ(got[1],
            (std::vector<Transaction::Status>{Transaction::BUS_ERROR, Transaction::NOT_EXECUTED}));
  EXPECT_EQ(got[2], ok);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
}

TEST_F(ProgramTest, DelayMsHoldsEveryReply) {
  const std::string ip = freshBoardIp();
  Program p(expand({"--tarball", "{tar}", "--capacity", "4096", "--delay-ms", "400", "--address",
                    ip, "--port", "0"}));
  const uint16_t port = listeningPort(p, ip);
  ASSERT_NE(port, 0);
  UdpClient client;
  std::vector<Op> ops = {Op::read(0x404, 4)};
  client.sendRequest(ip, port, 7, ops);
  std::vector<uint8_t> frame;
  // The first wait of 100 ms must stay well below the 400 ms delay, while the second is generous
  // so that a slow machine does not fail the test.
  EXPECT_FALSE(client.receive(&frame, 100)) << "not before the delay";
  EXPECT_TRUE(client.receive(&frame, 5000)) << "but after it";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
}

// The same seed drops the same requests; without --seed every run has a fresh one, printed.
TEST_F(ProgramTest, SeedRepeatsTheDropsAndIsFreshByDefault) {
  std::vector<std::string> patterns, seeds;
  for (int run = 0; run < 4; ++run) {
    const std::string ip = freshBoardIp();
    std::vector<std::string> args = expand({"--tarball", "{tar}", "--capacity", "4096", "--drop",
                                            "0.5", "--address", ip, "--port", "0"});
    // Runs 0 and 1 share the seed 7 and are compared by their patterns. Runs 2 and 3 choose their
    // own seeds, and only those are compared.
    if (run < 2) args.insert(args.end(), {"--seed", "7"});
    Program p(args);
    std::string seed;
    const uint16_t port = listeningPort(p, ip, &seed);
    ASSERT_NE(port, 0);
    seeds.push_back(seed);
    // Both seeded runs send the same number of requests in the same order, which the comparison of
    // their patterns depends on.
    if (run < 2) patterns.push_back(answered(ip, port, 16, 150));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  }
  EXPECT_EQ(seeds[0], "7");
  EXPECT_EQ(seeds[1], "7");
  EXPECT_EQ(patterns[0], patterns[1]);
  // With both letters present the equal patterns mean something: two runs that answered
  // everything, or nothing, would agree whatever the seed did.
  EXPECT_NE(patterns[0].find('Y'), std::string::npos) << patterns[0];
  EXPECT_NE(patterns[0].find('N'), std::string::npos) << patterns[0];
  EXPECT_FALSE(seeds[2].empty());
  EXPECT_NE(seeds[2], seeds[3]) << "a fresh seed each run";
}

TEST_F(ProgramTest, AddressInUseIsAnError) {
  const std::string ip = freshBoardIp();
  // Hold a port on the address, then ask the program for the same one.
  sockaddr_in bound;
  socklen_t length = sizeof(bound);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = UdpClient::address(ip, 0);
  // Binding to port 0 lets the system pick a free port, and getsockname then tells which. The
  // socket stays open until the program has ended; closed earlier, it would free the port and the
  // program could start serving.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string port = std::to_string(ntohs(bound.sin_port));
  Program p(expand({"--tarball", "{tar}", "--capacity", "4096", "--address", ip, "--port", port}));
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 1);
  const std::string err = p.stderrText();
  EXPECT_EQ(err.rfind("velk-board-emu: ", 0), 0u) << err;
  // The message must name both address and port, so the user can tell which pair was taken.
  EXPECT_NE(err.find(ip + ":" + port), std::string::npos) << err;
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// --write-image: the built image, written without serving.

struct ImageCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::vector<std::string> args;  // besides --write-image
  uint32_t capacity;
  uint32_t at;  // where the archive lands
};
class WriteImage : public ProgramTest, public ::testing::WithParamInterface<ImageCase> {};

// Appends --write-image to the row's arguments and compares the whole file with an image built
// here. Empty standard output shows that the program did not announce any listening address.
TEST_P(WriteImage, WritesTheImageAndExits) {
  const ImageCase c = GetParam();
  const std::string out = dir_ + "/out.img";
  std::vector<std::string> args = expand(c.args);
  args.push_back("--write-image");
  args.push_back(out);
  Program p(args);
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  EXPECT_EQ(p.restOfStdout(), "");
  EXPECT_EQ(p.stderrText(), "");
  // Starts from an erased flash of the full capacity and lays the archive over it, so a wrong
  // size, place or filler byte makes the comparison fail.
  std::vector<uint8_t> expected(c.capacity, 0xFF);
  std::copy(archive_.begin(), archive_.end(), expected.begin() + c.at);
  EXPECT_TRUE(readFile(out) == expected);
}

// The second row is the tightest fit: 3096 + 1000 is exactly 4096, and one byte further is refused
// in the table of bad command lines. The suffix K counts 1024, so 1K is 1024 and 4K is 4096. The
// last row gives neither option and expects 64 MiB with the archive at 0.
INSTANTIATE_TEST_SUITE_P(
    Program, WriteImage,
    ::testing::Values(ImageCase{"TarballAtAnAddress",
                                {"--tarball", "{tar}", "--at", "0x100", "--capacity", "4096"},
                                4096,
                                0x100},
                      ImageCase{"TarballAtTheVeryEnd",
                                {"--tarball", "{tar}", "--at", "3096", "--capacity", "4096"},
                                4096,
                                3096},
                      ImageCase{"CapacityWithASuffix",
                                {"--tarball", "{tar}", "--at", "1K", "--capacity", "4K"},
                                4096,
                                1024},
                      ImageCase{"DefaultCapacityIs64MiB", {"--tarball", "{tar}"}, 64u << 20, 0}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

// A raw image is its own capacity: the 1000 bytes come out unchanged, with no filler added.
TEST_F(ProgramTest, WriteImageCopiesARawImage) {
  const std::string out = dir_ + "/copy.img";
  Program p({"--image", tarball_, "--write-image", out});
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), 0);
  EXPECT_TRUE(readFile(out) == archive_);
}

// A tarball given as --image (meant as --tarball) is served all the same, with a warning that
// names --tarball; the same bytes in an erased flash are an image, and get none.
TEST_F(ProgramTest, AnImageThatIsGzipDataGetsAWarningNamingTarball) {
  const std::string tgz = dir_ + "/config.tar.gz";
  const std::string yaml = "board: 3\n";
  ASSERT_EQ(::mkdir((dir_ + "/top").c_str(), 0755), 0);
  writeFile(dir_ + "/top/board.yaml", std::vector<uint8_t>(yaml.begin(), yaml.end()));
  // This needs a real archive, made by the system's tar from a small directory; the fixture's file
  // has only the magic of one.
  ASSERT_TRUE(succeeded(runProcess({"tar", "-czf", tgz, "-C", dir_, "top"}, "", "")));
  Program given({"--image", tgz, "--write-image", dir_ + "/copy.img"});
  EXPECT_EQ(given.wait(EXIT_WAIT_MS), 0);
  EXPECT_EQ(given.stderrText(),
            "velk-board-emu: warning: --image " + tgz +
                " is gzip data: it looks like a tarball, not a flash image; "
                "to serve an archive stored in an erased flash, use --tarball " +
                tgz + "\n");

  const std::string image = dir_ + "/flash.img";
  // The same archive now sits at address 0 of a 4096-byte flash. The image file therefore begins
  // with the gzip magic as well, but erased bytes follow the archive, and that must be enough to
  // keep the warning away.
  Program built({"--tarball", tgz, "--capacity", "4096", "--write-image", image});
  // Stops here on failure, because the next run reads the image this one writes.
  ASSERT_EQ(built.wait(EXIT_WAIT_MS), 0);
  Program served({"--image", image, "--write-image", dir_ + "/again.img"});
  EXPECT_EQ(served.wait(EXIT_WAIT_MS), 0);
  EXPECT_EQ(served.stderrText(), "");
}

// ---------------------------------------------------------------------------------------------
// Bad command lines (exit status 2) and failures (1): one line on standard error.

struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  const char* mentions;  // a piece of the error line
  // The defaults describe a well-formed call with a bad value, so rows of that kind can end after
  // `mentions`.
  int status = 2;        // 2 for a bad command line, 1 for a failure
  // Status 2: the usage follows (the call's form is wrong), or not (a value is).
  bool usage = false;
};
class BadCommandLine : public ProgramTest, public ::testing::WithParamInterface<BadArgs> {};

// Each row must end by itself with nothing on standard output. The first error line has to hold
// the row's text, and the lines after it depend on the status and on `usage`.
TEST_P(BadCommandLine, ExitsWithItsStatusAndSaysWhy) {
  const BadArgs c = GetParam();
  Program p(expand(c.args));
  EXPECT_EQ(p.wait(EXIT_WAIT_MS), c.status);
  EXPECT_EQ(p.restOfStdout(), "");
  const std::string err = p.stderrText();
  EXPECT_EQ(err.rfind("velk-board-emu: ", 0), 0u) << err;
  // The search for the last line below starts at size() - 2, which needs text to work on.
  ASSERT_FALSE(err.empty());
  // Only the first line is searched. The usage names options too, so a search of the whole text
  // could succeed without the message saying what was wrong.
  const std::string first = err.substr(0, err.find('\n'));
  EXPECT_NE(first.find(c.mentions), std::string::npos) << err;
  if (c.status == 2) {
    // What is wrong, the usage after an error of form, and where to look.
    EXPECT_EQ(err.find("\nusage: velk-board-emu ") != std::string::npos, c.usage) << err;
    // Starting the search two characters from the end skips the final newline and finds the one
    // before the last line. In "a\nb\n" that is position 1, and the text from position 2 is "b\n".
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1),
              "Try 'velk-board-emu --help' for more information.\n");
    if (!c.usage) {
      // Without the usage there are exactly two lines: the error and the hint to try --help.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    }
  } else {
    // The first newline is also the last character, so a failure prints one line, with neither
    // usage nor hint.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Program, BadCommandLine,
    ::testing::Values(
        BadArgs{"NoSource", {}, "--image", 2, true},
        BadArgs{"BothSources", {"--image", "{tar}", "--tarball", "{tar}"}, "--image", 2, true},
        BadArgs{"UnknownOption", {"--tarball", "{tar}", "--bogus", "1"}, "--bogus", 2, true},
        BadArgs{"MissingValue", {"--tarball"}, "--tarball", 2, true},
        BadArgs{"PositionalArgument", {"--tarball", "{tar}", "extra"}, "extra", 2, true},
        BadArgs{
            "Duplicate", {"--tarball", "{tar}", "--port", "1", "--port", "2"}, "--port", 2, true},
        BadArgs{"PortTooLarge", {"--tarball", "{tar}", "--port", "65536"}, "--port"},
        BadArgs{"PortNotANumber", {"--tarball", "{tar}", "--port", "80a"}, "80a"},
        BadArgs{"PortNegative", {"--tarball", "{tar}", "--port", "-1"}, "--port"},
        BadArgs{"PortEmpty", {"--tarball", "{tar}", "--port", ""}, "--port"},
        BadArgs{"PortBareHexPrefix", {"--tarball", "{tar}", "--port", "0x"}, "--port"},
        BadArgs{"PortWithSpace", {"--tarball", "{tar}", "--port", " 80"}, "--port"},
        BadArgs{"AtOverflow", {"--tarball", "{tar}", "--at", "0x100000000"}, "--at"},
        BadArgs{"HugeNumber",
                {"--tarball", "{tar}", "--capacity", "99999999999999999999999"},
                "--capacity"},
        BadArgs{"CapacityZero", {"--tarball", "{tar}", "--capacity", "0"}, "--capacity"},
        BadArgs{"CapacityOf4G", {"--tarball", "{tar}", "--capacity", "4G"}, "--capacity: 4G"},
        BadArgs{"CapacityDecimalUnit", {"--tarball", "{tar}", "--capacity", "4KB"}, "4KB"},
        BadArgs{"TarballAddrNotHex",
                {"--tarball", "{tar}", "--tarball-addr", "0xZZ"},
                "--tarball-addr"},
        BadArgs{"DropAboveOne", {"--tarball", "{tar}", "--drop", "1.5"}, "--drop"},
        BadArgs{"DropNotANumber", {"--tarball", "{tar}", "--drop", "abc"}, "--drop"},
        BadArgs{"DropNan", {"--tarball", "{tar}", "--drop", "nan"}, "--drop"},
        BadArgs{"DropNegative", {"--tarball", "{tar}", "--drop", "-0.1"}, "--drop"},
        BadArgs{"DelayNegative", {"--tarball", "{tar}", "--delay-ms", "-5"}, "--delay-ms"},
        BadArgs{"AtWithImage", {"--image", "{tar}", "--at", "4"}, "--at", 2, true},
        BadArgs{
            "CapacityWithImage", {"--image", "{tar}", "--capacity", "4096"}, "--capacity", 2, true},
        BadArgs{
            "DropRepliesAboveOne", {"--tarball", "{tar}", "--drop-replies", "2"}, "--drop-replies"},
        BadArgs{
            "StopAfterNotANumber", {"--tarball", "{tar}", "--stop-after", "ten"}, "--stop-after"},
        BadArgs{
            "BusErrorAtNegative", {"--tarball", "{tar}", "--bus-error-at", "-1"}, "--bus-error-at"},
        BadArgs{"SeedTooLarge", {"--tarball", "{tar}", "--seed", "0x10000000000000000"}, "--seed"},
        BadArgs{"HelpTakesNoValue", {"--help=yes"}, "--help takes no value", 2, true},
        BadArgs{"MissingFile", {"--tarball", "{dir}/nope.tar.gz"}, "nope.tar.gz", 1},
        BadArgs{"EmptyImage", {"--image", "{empty}"}, "empty", 1},
        BadArgs{"ArchiveDoesNotFit",
                {"--tarball", "{tar}", "--capacity", "512"},
                "holds 1000 bytes, more than the 512 bytes that fit",
                1},
        BadArgs{"ArchiveRunsPastTheEnd",
                {"--tarball", "{tar}", "--capacity", "4096", "--at", "3097"},
                "does not fit at 0xc19",
                1},
        BadArgs{"NotAnAddress",
                {"--tarball", "{tar}", "--capacity", "4096", "--address", "300.1.1.1"},
                "--address 300.1.1.1: not an IPv4 address (such as 127.0.0.1; the port goes in "
                "--port)"},
        // As the program prints where it listens: the port goes in --port.
        BadArgs{"AddressWithAPort",
                {"--tarball", "{tar}", "--capacity", "4096", "--address", "127.0.0.1:8192"},
                "--address 127.0.0.1:8192: --address takes the IPv4 address alone; the port goes "
                "in --port (--address 127.0.0.1 --port 8192)"},
        BadArgs{
            "AddressNotOfThisHost",
            {"--tarball", "{tar}", "--capacity", "4096", "--address", "192.0.2.1", "--port", "0"},
            "192.0.2.1:0",
            1},
        BadArgs{"WriteImageUnwritable",
                {"--tarball", "{tar}", "--capacity", "4096", "--write-image", "{dir}/no/dir/out"},
                "no/dir/out",
                1}),
    [](const ::testing::TestParamInfo<BadArgs>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel_test
