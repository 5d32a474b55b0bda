// ombrel-fetch given a host name: resolved to one IPv4 address, said once; the library gets the
// dotted address. "localhost" leads to 127.0.0.1, where the board listens on the library's port
// 8192: velk-board-emu and the fetch run in a network namespace of their own, so that no other
// run of the suite on the machine meets them there (root only: the test is skipped otherwise).
// Only loopback names are looked up.
#include <filesystem>

#include "tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

TEST(HostName, IsResolvedToItsAddress) {
  const std::string unavailable = ownNetworkNamespaceUnavailable();
  if (!unavailable.empty())
    GTEST_SKIP() << "the board takes 127.0.0.1:8192, which only a network namespace of its own "
                    "keeps apart from other runs: "
                 << unavailable;
  const ScratchDir scratch;
  const std::string src = scratch / "src";
  writeFile(scratch / "board.tar.gz", makeSampleArchive(scratch, src));
  ProcessOptions ownNetwork;
  ownNetwork.ownNetworkNamespace = true;
  // No --address and no --port: the emulator's defaults, 127.0.0.1 and 8192.
  BackgroundProcess emulator(
      {BOARD_EMU, "--tarball", scratch / "board.tar.gz", "--at", "0x1000", "--capacity", "1M"},
      scratch / "emu.log", ownNetwork);
  ASSERT_TRUE(emulator.waitForLine("listening on 127.0.0.1:8192")) << emulator.log();
  const std::string out = scratch / "out";
  fs::create_directories(out);
  ProcessOptions besideTheBoard;
  besideTheBoard.networkNamespaceOf = emulator.pid();
  besideTheBoard.outFile = scratch / "fetch.out";
  besideTheBoard.errFile = scratch / "fetch.err";

  const ProcessResult result = waitProcess(startFetch({"--dir", out, "localhost"}, besideTheBoard),
                                           std::chrono::seconds(60));

  const std::string err = readText(scratch / "fetch.err");
  ASSERT_EQ(result.exitStatus(), 0) << describeStatus(result) << "\n" << err;
  EXPECT_EQ(err, "ombrel-fetch: localhost is 127.0.0.1\n");
  EXPECT_EQ(readText(scratch / "fetch.out").rfind("Tarball start address found: 0x00001000\n", 0),
            0u);
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), treeOf(src + "/top"));
}

}  // namespace
}  // namespace ombrel_test
