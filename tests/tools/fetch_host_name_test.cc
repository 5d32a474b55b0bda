// ombrel-fetch given IP: a dotted address, a host name (resolved to one IPv4 address, said
// once; the board is reached at the dotted address), or something that could be read as an
// address but is none, or names a port, which is refused with status 2 and never looked up.
//
// "localhost" leads to 127.0.0.1, where the board listens on the library's port 8192:
// velk-board-emu and the fetch run in a network namespace of their own, so that no other run of
// the suite on the machine meets them there (root only: the test is skipped otherwise). Only
// loopback names are looked up. Whether a run looked a name up is read from strace's log of its
// network calls and of the files it opened: the resolver's files (/etc/hosts, nsswitch.conf,
// resolv.conf) and sockets.
#include <filesystem>
#include <regex>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

// Why strace cannot trace a program here ("" when it can).
std::string straceUnavailable(const ScratchDir& scratch) {
  const ProcessResult traced =
      runProcess({"strace", "-f", "-qq", "-o", scratch / "probe.trace", "true"}, "",
                 scratch / "probe.err", std::chrono::seconds(30));
  if (succeeded(traced)) return "";
  return "strace cannot trace a program here: " + describeStatus(traced) + " " +
         readText(scratch / "probe.err");
}

// The lines of an strace log that show a look-up: a socket, or one of the resolver's files or
// libraries opened.
std::vector<std::string> lookUpLines(const std::string& log) {
  const std::regex lookUp(
      R"((^|\s)(socket|connect|sendto|sendmsg|sendmmsg)\(|/etc/(hosts|nsswitch\.conf|resolv\.conf|host\.conf|gai\.conf)|libnss_|libresolv)");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, lookUp)) lines.push_back(line);
  return lines;
}

// ombrel-fetch run under strace in a network namespace of its own: its status and standard
// error, and the look-ups its log shows.
struct TracedRun {
  ProcessResult result;
  std::string err;
  std::vector<std::string> lookUps;
};

TracedRun traceFetch(const ScratchDir& scratch, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "strace", "-f", "-qq", "-e", "trace=%network,open,openat", "-o", scratch / "fetch.trace",
      FETCH};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions setup;
  setup.errFile = scratch / "fetch.err";
  setup.ownNetworkNamespace = true;
  setup.environment = shortGiveUpEnvironment();
  // LeakSanitizer, in a sanitized build, cannot work under ptrace.
  setup.environment.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  TracedRun run;
  run.result = waitProcess(startProcess(argv, setup), std::chrono::seconds(60));
  run.err = readText(scratch / "fetch.err");
  run.lookUps = lookUpLines(readText(scratch / "fetch.trace"));
  return run;
}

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
  EXPECT_EQ(treeOf(out, FETCH_OWN_FILES), treeOf(src + "/top"));
}

// What the strace log shows of a name that is looked up: the check below sees look-ups.
TEST(HostName, ALookUpShowsInTheTrace) {
  const ScratchDir scratch;
  const std::string unavailable = ownNetworkNamespaceUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string noStrace = straceUnavailable(scratch);
  if (!noStrace.empty()) GTEST_SKIP() << noStrace;
  fs::create_directories(scratch / "out");

  // No board answers in the namespace: the name resolves, then the board is given up.
  const TracedRun run = traceFetch(scratch, {"--dir", scratch / "out", "localhost"});

  EXPECT_EQ(run.result.exitStatus(), 1) << describeStatus(run.result) << "\n" << run.err;
  EXPECT_FALSE(run.lookUps.empty()) << readText(scratch / "fetch.trace");
}

// IP texts that are no address of a board, each refused before anything is looked up.
struct RefusedRow {
  const char* name;
  const char* ip;
  const char* message;  // the first line on standard error
};

const char* const NOT_AN_ADDRESS =
    " (an address is four decimal numbers from 0 to 255, such as "
    "192.168.1.20)";

const RefusedRow refusedRows[] = {
    // What velk-board-emu prints where it listens.
    {"AddressAndPort", "127.95.6.1:8192",
     "'127.95.6.1:8192' names a port: boards answer on the protocol's port, 8192, and IP is the "
     "address alone ('127.95.6.1')"},
    {"AddressAndAnotherPort", "127.95.6.1:9000",
     "'127.95.6.1:9000' names a port: boards answer on the protocol's port, 8192, and IP is the "
     "address alone ('127.95.6.1')"},
    {"HostNameAndPort", "board-3:8192",
     "'board-3:8192' names a port: boards answer on the protocol's port, 8192, and IP is the "
     "address alone ('board-3')"},
    {"IPv6Address", "::1",
     "not an IPv4 address or host name: '::1' (boards are reached over IPv4)"},
    {"ANumberTooLarge", "1.2.3.999", "not an IPv4 address: '1.2.3.999'"},
    {"ThreeNumbers", "1.2.3", "not an IPv4 address: '1.2.3'"},
    {"LeadingZeros", "010.1.2.3", "not an IPv4 address: '010.1.2.3'"},
    {"HexadecimalParts", "0x7f.0.0.1", "not an IPv4 address: '0x7f.0.0.1'"},
    {"OneNumber", "2130706433", "not an IPv4 address: '2130706433'"},
    {"ATrailingDot", "10.0.0.1.", "not an IPv4 address: '10.0.0.1.'"},
    {"NoHostName", "board 3", "not an IPv4 address or host name: 'board 3'"},
};

class RefusedAddressTest : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedAddressTest, ExitsWithStatus2WithoutALookUp) {
  const RefusedRow& row = GetParam();
  const ScratchDir scratch;
  fs::create_directories(scratch / "out");
  std::string message = std::string("ombrel-fetch: ") + row.message;
  if (std::string(row.message).rfind("not an IPv4 address: ", 0) == 0) message += NOT_AN_ADDRESS;
  const std::vector<std::string> args = {"--dir", scratch / "out", row.ip};

  const std::string unavailable = ownNetworkNamespaceUnavailable();
  const std::string noStrace = straceUnavailable(scratch);
  if (unavailable.empty() && noStrace.empty()) {
    const TracedRun run = traceFetch(scratch, args);
    EXPECT_EQ(run.result.exitStatus(), 2) << describeStatus(run.result) << "\n" << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), message);
    EXPECT_EQ(run.lookUps, std::vector<std::string>());
  } else {
    // Without strace or a namespace of its own: the status and the message alone.
    ProcessOptions setup;
    setup.errFile = scratch / "fetch.err";
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(60));
    const std::string err = readText(scratch / "fetch.err");
    EXPECT_EQ(result.exitStatus(), 2) << describeStatus(result) << "\n" << err;
    EXPECT_EQ(err.substr(0, err.find('\n')), message);
  }
  EXPECT_TRUE(fs::is_empty(scratch / "out"));
}

INSTANTIATE_TEST_SUITE_P(Addresses, RefusedAddressTest, ::testing::ValuesIn(refusedRows),
                         RowName());

}  // namespace
}  // namespace ombrel_test
