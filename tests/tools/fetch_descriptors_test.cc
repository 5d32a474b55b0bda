// A fetch under a limit of open files (RLIMIT_NOFILE, soft and hard, set by prlimit) from 4 to
// 20: wherever a descriptor runs out, DIR is exactly as before, the status is 4 (this host's
// limits) and the one line says what ran out; with enough descriptors the fetch succeeds.
#include <fcntl.h>

#include <filesystem>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

// With the standard three open, a fetch needs about 20 descriptors (the three, the one that
// stops an unpacking, DIR, the three kept for putting DIR back until tar starts, the journal,
// the archive, DIR's journal of the merge with the four it keeps for putting DIR back, the
// staging directory's four and, while the guard starts, its pipes and sockets). Below 9 it
// cannot even make its journal; from 22 on it must succeed.
const int TOO_FEW_FOR_A_JOURNAL = 8;
const int ENOUGH_DESCRIPTORS = 22;

// Every descriptor of the test process above the standard three made close-on-exec, so that
// the fetch starts with those three alone, as a shell starts it (ctest leaves one open).
void keepOnlyStandardDescriptorsForChildren() {
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

class DescriptorLimitTest : public LibraryTest, public ::testing::WithParamInterface<int> {};

TEST_P(DescriptorLimitTest, LeavesDirAsBeforeOrSucceeds) {
  const int limit = GetParam();
  // A sanitizer's runtime needs descriptors of its own to check memory (UndefinedBehaviorSanitizer
  // tests it through a pipe): under a sanitizer a limit of open files proves nothing of the tool.
  if (builtWithMemorySanitizer())
    GTEST_SKIP() << "built with a sanitizer, whose runtime needs descriptors";
  const std::string dir = scratch_ / "out";
  fs::create_directories(dir);
  // What a previous fetch left, and a file of the user's.
  const std::vector<uint8_t> previous =
      tarGzOf(scratch_ / "old", {{"top/board.yaml", "board: old\n"}, {"top/net/a", "old\n"}});
  writeFile(dir + "/yaml.tar.gz", previous);
  fs::create_directories(dir + "/net");
  writeTextFile(dir + "/board.yaml", "board: old\n");
  writeTextFile(dir + "/net/a", "old\n");
  writeTextFile(dir + "/notes.txt", "the user's own\n");
  const std::vector<uint8_t> archive = tarGzOf(
      scratch_ / "work", {{"top/board.yaml", "board: new\n"}, {"top/net/udp.yaml", "udp: 1\n"}});
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x10000).build(), freshBoardIp());
  const Snapshot before = snapshotOf(dir, SnapshotDetail::CONTENTS);
  ProcessOptions setup;
  setup.errFile = scratch_ / "fetch.err";
  setup.environment = shortGiveUpEnvironment();
  const std::string limits = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
  keepOnlyStandardDescriptorsForChildren();

  const ProcessResult result = waitProcess(
      startProcess({"prlimit", limits, FETCH, "--dir", dir, ip_}, setup), std::chrono::seconds(60));

  const std::string err = readText(scratch_ / "fetch.err");
  if (limit <= TOO_FEW_FOR_A_JOURNAL) {
    EXPECT_EQ(result.exitStatus(), 4) << describeStatus(result) << "\n" << err;
  }
  if (limit >= ENOUGH_DESCRIPTORS || result.exitStatus() == 0) {
    EXPECT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(readText(dir + "/board.yaml"), "board: new\n");
    EXPECT_EQ(readText(dir + "/notes.txt"), "the user's own\n");
    return;
  }
  EXPECT_EQ(result.exitStatus(), 4) << describeStatus(result) << "\n" << err;
  EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
  const Snapshot after = snapshotOf(dir, SnapshotDetail::CONTENTS);
  EXPECT_EQ(after, before) << differenceText(before, after);
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorLimitTest, ::testing::Range(4, ENOUGH_DESCRIPTORS + 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Files" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace ombrel_test
