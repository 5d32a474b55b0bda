// ombrel-fetch given a host name: resolved to one IPv4 address, said once; the library gets the
// dotted address. The board is on 127.0.0.1 with the fixed port 8192, so this program's tests
// run alone (a ctest resource lock, see the CMake file); only loopback names are looked up.
#include <filesystem>

#include "tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

TEST_F(LibraryTest, HostNameIsResolvedToItsAddress) {
  const std::string src = scratch_ / "src";
  const std::vector<uint8_t> archive = makeSampleArchive(scratch_, src);
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x1000).build(), "127.0.0.1");
  const std::string out = scratch_ / "out";
  fs::create_directories(out);
  ChildSetup setup;
  setup.outFile = scratch_ / "fetch.out";
  setup.errFile = scratch_ / "fetch.err";

  const ProcessResult result =
      waitProcess(startFetch({"--dir", out, "localhost"}, setup), std::chrono::seconds(60));

  const std::string err = slurp(scratch_ / "fetch.err");
  ASSERT_EQ(exitStatus(result), 0) << describeStatus(result) << "\n" << err;
  EXPECT_EQ(err, "ombrel-fetch: localhost is 127.0.0.1\n");
  EXPECT_EQ(slurp(scratch_ / "fetch.out").rfind("Tarball start address found: 0x00001000\n", 0),
            0u);
  EXPECT_EQ(treeOf(out, {"yaml.tar.gz"}), treeOf(src + "/top"));
}

}  // namespace
}  // namespace ombrel_test
