// What a user of ombrel-fetch sees while it runs: the progress line on a terminal (a
// pseudo-terminal here) or with --progress, and the library's lines reaching a pipe as they are
// printed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;

// About 260 KiB that deflate cannot shrink, one top directory.
std::vector<uint8_t> largeArchive(const std::string& work) {
  return tarGzOf(
      work, {{"top/board.yaml", "board: 1\n"}, {"top/bitstream.bin", noiseBytes(260 * 1024, 7)}});
}

// Reads `fd` until the process `pid` has ended and the descriptor says no more (EOF or EIO, as
// a pseudo-terminal's master does once the slave is closed), within a bound.
std::string readUntilEnd(int fd, pid_t pid, ProcessResult& result, Clock::duration& took) {
  std::string text;
  const Clock::time_point begin = Clock::now();
  const Clock::time_point deadline = begin + std::chrono::seconds(60);
  result = ProcessResult{false, 0};
  while (Clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (result.finished) break;
    }
    if (!result.finished && ::waitpid(pid, &result.status, WNOHANG) == pid) {
      result.finished = true;
      took = Clock::now() - begin;
    }
    if (result.finished && p.revents == 0) break;
  }
  if (!result.finished) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &result.status, 0);
  }
  return text;
}

struct ProgressRow {
  const char* name;
  bool terminal;  // standard error is a pseudo-terminal, else a pipe
  std::vector<std::string> options;
  bool shown;
};
const ProgressRow progressRows[] = {
    {"OnATerminal", true, {}, true},
    {"OnATerminalQuiet", true, {"--quiet"}, false},
    {"OnATerminalQuietWithProgress", true, {"--quiet", "--progress"}, true},
    {"ThroughAPipe", false, {}, false},
    {"ThroughAPipeWithProgress", false, {"--progress"}, true},
    {"ThroughAPipeQuietWithProgress", false, {"-q", "--progress"}, true},
};

// "<bytes>  <rate>/s  PROM <address>"
const char progressPattern[] =
    R"(\d+(\.\d)? (B|KiB|MiB)  \d+(\.\d)? (B|KiB|MiB)/s  PROM 0x000[0-9A-F]{5})";

class ProgressTest : public LibraryTest, public ::testing::WithParamInterface<ProgressRow> {};

// On a terminal a line redrawn at most ten times a second, then cleared; into a pipe or a log a
// plain line at most once a second. -q leaves progress alone when it is asked for.
TEST_P(ProgressTest, ShowsBytesRateAndAddressAtABoundedRate) {
  const ProgressRow& row = GetParam();
  fs::create_directories(scratch_ / "work");
  velk_emu::Faults slow;
  slow.delayMs = 1;  // two seconds or so for the archive
  startBoard(
      BoardBuilder().capacity(1 << 20).tarball(largeArchive(scratch_ / "work"), ARCHIVE_AT).build(),
      freshBoardIp(), slow);
  const std::string out = scratch_ / "out";
  fs::create_directories(out);

  int master = -1, slave = -1;
  if (row.terminal) {
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    master = fds[0];
    slave = fds[1];
  }
  ProcessOptions setup;
  setup.errFd = slave;
  setup.outFile = scratch_ / "fetch.out";
  std::vector<std::string> args = row.options;
  args.insert(args.end(), {"--dir", out, ip_});
  const pid_t pid = startFetch(args, setup);
  ::close(slave);
  ProcessResult result;
  Clock::duration took{};
  const std::string err = readUntilEnd(master, pid, result, took);
  ::close(master);

  ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err;
  // Standard output holds the library's lines alone.
  EXPECT_EQ(readText(scratch_ / "fetch.out").find('\r'), std::string::npos);
  const bool quiet =
      std::find(row.options.begin(), row.options.end(), "--quiet") != row.options.end() ||
      std::find(row.options.begin(), row.options.end(), "-q") != row.options.end();
  EXPECT_EQ(
      readText(scratch_ / "fetch.out").find("A valid tarball was found:\n") == std::string::npos,
      quiet);
  if (!row.shown) {
    EXPECT_EQ(err, "");
    return;
  }
  const double seconds = std::chrono::duration<double>(took).count();
  if (!row.terminal) {
    // Plain lines: no carriage return, each line whole, at most one a second.
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(err.substr(at, end - at));
    ASSERT_GE(lines.size(), 1u) << err;
    EXPECT_EQ(err.back(), '\n');
    for (const std::string& line : lines)
      EXPECT_TRUE(std::regex_match(line, std::regex(progressPattern))) << "'" << line << "'";
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 1)
        << lines.size() << " lines in " << seconds << " s";
    return;
  }
  // Redraws are "\r<progress><blanks>\r"; the last one blanks the line.
  std::vector<std::string> draws;
  size_t from = 0;
  while ((from = err.find('\r', from)) != std::string::npos) {
    const size_t end = err.find('\r', from + 1);
    ASSERT_NE(end, std::string::npos) << "a redraw does not end at the start of the line";
    draws.push_back(err.substr(from + 1, end - from - 1));
    from = end + 1;
  }
  ASSERT_GE(draws.size(), 3u) << err;
  const std::regex drawn(std::string(progressPattern) + " *");
  for (size_t i = 0; i + 1 < draws.size(); ++i)
    EXPECT_TRUE(std::regex_match(draws[i], drawn)) << "'" << draws[i] << "'";
  EXPECT_EQ(draws.back().find_first_not_of(' '), std::string::npos) << "'" << draws.back() << "'";
  EXPECT_EQ(err.back(), '\r');
  // The bytes grow to the file's size: the last redraw before the blank shows at least 64 KiB.
  EXPECT_TRUE(std::regex_search(draws[draws.size() - 2], std::regex(R"(^\d+(\.\d)? KiB  )")))
      << draws[draws.size() - 2];
  // At most ten redraws a second.
  EXPECT_LE(draws.size() - 1, static_cast<size_t>(10 * seconds) + 1)
      << draws.size() << " redraws in " << seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Progress, ProgressTest, ::testing::ValuesIn(progressRows), RowName());

// Through a pipe, the library's first lines arrive while the PROM is still being read.
TEST_F(LibraryTest, LiveLinesReachAPipeAsTheyArePrinted) {
  fs::create_directories(scratch_ / "work");
  velk_emu::Faults slow;
  slow.delayMs = 2;
  const std::vector<uint8_t> archive = largeArchive(scratch_ / "work");
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(), freshBoardIp(),
             slow);
  const std::string out = scratch_ / "out";
  fs::create_directories(out);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProcessOptions setup;
  setup.outFd = fds[1];
  const pid_t pid = startFetch({"--dir", out, ip_}, setup);
  ::close(fds[1]);

  // The first two lines, before the end of the fetch.
  std::string early;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (std::count(early.begin(), early.end(), '\n') < 2 && Clock::now() < deadline) {
    pollfd p = {fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    early.push_back(c);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the fetch ended before its lines arrived";
  EXPECT_EQ(early, "Tarball start address found: 0x00010000\n" + std::string(STARTING_LINE));

  ProcessResult result;
  Clock::duration took{};
  const std::string rest = readUntilEnd(fds[0], pid, result, took);
  ::close(fds[0]);
  EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result);
  const uint32_t end = ARCHIVE_AT + static_cast<uint32_t>((archive.size() + 3) / 4 * 4);
  EXPECT_EQ(rest, scanSummary(ARCHIVE_AT, end, out + "/yaml.tar.gz") +
                      "The tarball was ungziped and untared on " + out + "\n" +
                      "The root directory in the tarball was stripped\n");
}

// A reader that goes away (`ombrel-fetch IP | head -1`) loses the lines but does not stop the
// fetch half-way: it ends as a success, DIR holds the new tree and nothing of the tool's own.
TEST_F(LibraryTest, AReaderThatWentAwayDoesNotStopTheFetch) {
  fs::create_directories(scratch_ / "work");
  const std::string src = scratch_ / "src";
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, src);
  ASSERT_FALSE(archive.empty());
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(), freshBoardIp());
  const std::string out = scratch_ / "out";
  fs::create_directories(out);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ProcessOptions setup;
  setup.outFd = fds[1];
  setup.errFile = scratch_ / "fetch.err";
  const pid_t pid = startFetch({"--dir", out, ip_}, setup);
  ::close(fds[1]);
  const ProcessResult result = waitProcess(pid, std::chrono::seconds(60));

  EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n"
                                    << readText(scratch_ / "fetch.err");
  EXPECT_EQ(treeOf(out, FETCH_OWN_FILES), treeOf(src + "/top"));
  EXPECT_FALSE(fs::exists(out + "/.yaml.tar.gz.ombrel-fetch"));
}

}  // namespace
}  // namespace ombrel_test
