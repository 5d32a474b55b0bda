// ombrel-fetch --boards: a rack of emulated boards in one run, each board into DIR/NAME. What a
// script reads (the summary lines, the JSON lines parsed with the JSON library, the exit status
// to act on first), a silent board's give-up beside the others, the inventory's bad input
// refused before any board is contacted, a host name that cannot be resolved now (velk-board-emu
// and the rack in a network namespace of their own), a dry run and what the rack then changes,
// two racks into one DIR, a signal, and --json for one board.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;

// A board's archive tree, naming the board, so that two boards mixed in one directory would
// show; `noise` bytes that deflate cannot shrink make it long to read.
std::map<std::string, std::string> treeFor(const std::string& board, size_t noise = 3000) {
  return {{"top/board.yaml", "board: " + board + "\n"},
          {"top/network/udp.yaml", "udp: 8192\n"},
          {"top/bitstream.bin", noiseBytes(noise, static_cast<unsigned>(board.size()))}};
}

// What DIR/NAME holds besides the tool's own files once `tree` was fetched: its top directory's
// entries, as treeOf() shows them.
std::map<std::string, std::string> unpacked(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  for (const auto& entry : tree) {
    const std::string path = entry.first.substr(entry.first.find('/') + 1);
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      out[path.substr(0, slash)] = "<dir>";
    out[path] = entry.second;
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A summary line: "NAME  ADDRESS  STATUS  MESSAGE".
struct SummaryLine {
  std::string name, address, message;
  int status = -1;
};
SummaryLine parseSummary(const std::string& line) {
  SummaryLine s;
  std::istringstream in(line);
  in >> s.name >> s.address >> s.status;
  std::getline(in >> std::ws, s.message);
  return s;
}

// The SHA-256 of a file as sha256sum computes it.
std::string sha256sum(const ScratchDir& scratch, const std::string& path) {
  const ProcessResult summed = runProcess({"sha256sum", path}, scratch / "sum.out", "");
  EXPECT_TRUE(succeeded(summed)) << describeStatus(summed);
  const std::string out = readText(scratch / "sum.out");
  return out.substr(0, out.find(' '));
}

// --- The boards of a rack ---------------------------------------------------------------------

enum class Kind { Good, Blank, Silent, Damaged, Restarting, Slow };

struct RackBoardRow {
  const char* name;
  Kind kind;
  int status;
  const char* messageHas;
};

// Every way a board of a rack ends but the host's.
const RackBoardRow sixBoards[] = {
    {"good-1", Kind::Good, 0, "fetched the archive in the PROM from 0x00010000 to 0x"},
    {"blank", Kind::Blank, 3,
     "no archive at PROM address 0x00010000 (VELK_TARBALL_ADDR_C): the first word is "
     "0xFFFFFFFF, erased"},
    {"silent", Kind::Silent, 1, "cannot read VELK_TARBALL_ADDR_C: "},
    {"damaged", Kind::Damaged, 3, " is damaged: "},
    // Read after the restart: the 128 KiB of bitstream up to its first erased word, then refused
    // (damaged, or cut short, as the mixed data happens to inflate).
    {"restarting", Kind::Restarting, 3,
     "the archive in the PROM from 0x01000000 to 0x01020000 (131072 bytes) is "},
    {"good-2", Kind::Good, 0, "fetched the archive in the PROM from 0x00010000 to 0x"},
};

struct ServedBoard {
  std::string name;
  std::string ip;
  Kind kind;
  std::map<std::string, std::string> tree;
  std::unique_ptr<velk_emu::BoardServer> server;  // none for a silent board
};

class RackTest : public LibraryTest {
 protected:
  // Serves a board of `kind` named `name` (a silent one has an address and no server).
  ServedBoard& serve(const std::string& name, Kind kind, const std::string& treeName = "") {
    ServedBoard board;
    board.name = name;
    board.ip = freshBoardIp();
    board.kind = kind;
    const std::string work = scratch_ / ("work-" + name);
    fs::create_directories(work);
    board.tree = treeFor(treeName.empty() ? name : treeName,
                         kind == Kind::Restarting || kind == Kind::Slow ? 150 * 1024 : 3000);
    velk_emu::Faults faults;
    boost::shared_ptr<velk_emu::BoardModel> model;
    switch (kind) {
      case Kind::Good:
        model =
            BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, board.tree), ARCHIVE_AT).build();
        break;
      case Kind::Slow:
        model =
            BoardBuilder().capacity(1 << 20).tarball(tarGzOf(work, board.tree), ARCHIVE_AT).build();
        faults.delayMs = 2;  // every reply: about a second and a half for the archive
        break;
      case Kind::Blank:
        model = BoardBuilder().capacity(1 << 20).tarballAddress(ARCHIVE_AT).build();
        break;
      case Kind::Damaged: {
        std::vector<uint8_t> archive = tarGzOf(work, board.tree);
        archive[archive.size() / 2] ^= 0x55;  // inside the deflate data
        model = BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build();
        break;
      }
      case Kind::Restarting:
        model = restartingBoard(tarGzOf(work, board.tree), 100);
        break;
      case Kind::Silent:
        break;
    }
    if (model)
      board.server.reset(
          new velk_emu::BoardServer(model, board.ip, velk_emu::DEFAULT_PORT, faults));
    boards_.push_back(std::move(board));
    return boards_.back();
  }

  ServedBoard& board(const std::string& name) {
    for (ServedBoard& b : boards_)
      if (b.name == name) return b;
    ADD_FAILURE() << "no board " << name;
    return boards_.front();
  }

  // The inventory of every board served so far, with a comment and a blank line among them.
  std::string writeInventory(const std::string& file) {
    std::string text = "# the rack, top to bottom\n\n";
    for (const ServedBoard& b : boards_) text += b.name + "\t" + b.ip + "   # " + b.name + "\n";
    writeTextFile(scratch_ / file, text);
    return scratch_ / file;
  }

  // Runs ombrel-fetch with `args`; its output lands in out_ and err_.
  ProcessResult fetch(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = shortGiveUpEnvironment()) {
    ProcessOptions setup;
    setup.outFile = scratch_ / "fetch.out";
    setup.errFile = scratch_ / "fetch.err";
    setup.environment = environment;
    const ProcessResult result = waitProcess(startFetch(args, setup), std::chrono::seconds(120));
    out_ = readText(scratch_ / "fetch.out");
    err_ = readText(scratch_ / "fetch.err");
    return result;
  }

  std::string dir() {
    const std::string d = scratch_ / "rack";
    fs::create_directories(d);
    return d;
  }

  std::deque<ServedBoard> boards_;  // references to a board stay valid as more are served
  std::string out_;
  std::string err_;
};

// What DIR holds after a rack: the trees of the boards that were fetched, and nothing else: no
// directory of a board that failed (made for it, and removed again), no journal.
void expectFetchedTreesOnly(const std::string& dir, const std::deque<ServedBoard>& boards,
                            const RackBoardRow* rows, size_t count) {
  std::set<std::string> expected, found;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].status != 0) continue;
    expected.insert(rows[i].name);
    for (const ServedBoard& b : boards) {
      if (b.name == rows[i].name) {
        EXPECT_EQ(treeOf(dir + "/" + b.name, FETCH_OWN_FILES), unpacked(b.tree)) << b.name;
      }
    }
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    found.insert(e.path().filename().string());
  EXPECT_EQ(found, expected);
}

// One line per board on standard output, with its address and status; the exit status is the
// one to act on first (1: retry the silent board before reprogramming the others); the last
// line on standard error counts the failures.
TEST_F(RackTest, SixBoardsOneSummaryLineEach) {
  for (const RackBoardRow& row : sixBoards) serve(row.name, row.kind);
  const std::string inventory = writeInventory("rack.txt");
  const ProcessResult result = fetch({"--boards", inventory, "--dir", dir()});

  EXPECT_EQ(result.exitStatus(), 1) << describeStatus(result) << "\n" << out_ << err_;
  const std::vector<std::string> lines = linesOf(out_);
  EXPECT_EQ(lines.size(), 6u) << out_;
  std::map<std::string, SummaryLine> byName;
  for (const std::string& line : lines) byName[parseSummary(line).name] = parseSummary(line);
  for (const RackBoardRow& row : sixBoards) {
    const SummaryLine& line = byName[row.name];
    EXPECT_EQ(line.address, board(row.name).ip) << row.name;
    EXPECT_EQ(line.status, row.status) << row.name;
    EXPECT_NE(line.message.find(row.messageHas), std::string::npos)
        << row.name << ": " << line.message;
  }
  EXPECT_EQ(byName["good-1"].message.substr(byName["good-1"].message.find(" bytes) ")),
            " bytes) into " + dir() + "/good-1");
  EXPECT_EQ(err_, "ombrel-fetch: " + inventory +
                      ": 4 of 6 boards not fetched: 1 did not answer or failed (status 1), 3 had "
                      "no usable archive (status 3); exit status 1\n");
  expectFetchedTreesOnly(dir(), boards_, sixBoards, 6);
}

// The same rack with --json: standard output holds only JSON lines, one object per board, whose
// members a script reads: what was read (bytes and SHA-256 of the archive's file, the PROM span)
// also for an archive that was then refused, null for what the board never gave.
TEST_F(RackTest, SixBoardsOneJsonLineEach) {
  for (const RackBoardRow& row : sixBoards) serve(row.name, row.kind);
  const std::string inventory = writeInventory("rack.txt");
  const ProcessResult result = fetch({"--json", "--boards", inventory, "--dir", dir()});

  EXPECT_EQ(result.exitStatus(), 1) << describeStatus(result) << "\n" << err_;
  std::map<std::string, Json> byName;
  for (const std::string& line : linesOf(out_)) {
    const Json object = Json::parse(line);  // throws, failing the test, on anything else
    ASSERT_TRUE(object.is_object()) << line;
    byName[object.at("board").get<std::string>()] = object;
  }
  ASSERT_EQ(byName.size(), 6u) << out_;
  for (const RackBoardRow& row : sixBoards) {
    const Json& b = byName[row.name];
    SCOPED_TRACE(row.name + std::string(": ") + b.dump());
    EXPECT_EQ(b.at("address"), board(row.name).ip);
    EXPECT_EQ(b.at("dir"), dir() + "/" + row.name);
    EXPECT_EQ(b.at("exit"), row.status);
    EXPECT_NE(b.at("message").get<std::string>().find(row.messageHas), std::string::npos);
    EXPECT_GE(b.at("seconds").get<double>(), 0);
    const bool answered = row.kind != Kind::Silent;
    const bool read = answered && row.kind != Kind::Blank;
    EXPECT_EQ(b.at("start").is_null(), !answered);
    EXPECT_EQ(b.at("end").is_null(), !read);
    EXPECT_EQ(b.at("bytes").is_null(), !read);
    EXPECT_EQ(b.at("sha256").is_null(), !read);
    // What was placed and removed: known once a board was fetched (DIR/NAME was new: nothing
    // removed); a failure changed nothing.
    EXPECT_EQ(b.at("placed").is_null(), row.status != 0);
    EXPECT_EQ(b.at("removed").is_null(), row.status != 0);
    if (row.status == 0) {
      EXPECT_EQ(b.at("placed"),
                Json(std::vector<std::string>{"bitstream.bin", "board.yaml", "network"}));
      EXPECT_EQ(b.at("removed"), Json::array());
    }
    if (row.kind == Kind::Restarting) continue;  // its archive lies above 16 MiB
    if (answered) {
      EXPECT_EQ(b.at("start"), ARCHIVE_AT);
    }
    if (!read) continue;
    const uint64_t span = b.at("end").get<uint64_t>() - ARCHIVE_AT;
    const uint64_t bytes = b.at("bytes").get<uint64_t>();
    // The file holds the span, or one zero byte more after a full last word.
    EXPECT_TRUE(bytes == span || bytes == span + 1) << bytes << " for a span of " << span;
    EXPECT_EQ(b.at("sha256").get<std::string>().size(), 64u);
    if (row.status != 0) continue;
    const std::string file = dir() + "/" + row.name + "/yaml.tar.gz";
    EXPECT_EQ(bytes, fs::file_size(file));
    EXPECT_EQ(b.at("sha256"), sha256sum(scratch_, file));
  }
  expectFetchedTreesOnly(dir(), boards_, sixBoards, 6);
}

// Two boards that do not answer give up after the real three seconds each, beside each other
// and beside the good board: the rack takes about three seconds, not six.
TEST_F(RackTest, SilentBoardsGiveUpBesideEachOther) {
  serve("silent-1", Kind::Silent);
  serve("good", Kind::Good);
  serve("silent-2", Kind::Silent);
  const std::string inventory = writeInventory("rack.txt");
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = fetch({"--json", "--boards", inventory, "--dir", dir()}, {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_EQ(result.exitStatus(), 1) << describeStatus(result) << "\n" << err_;
  double silentSeconds = 0;  // what the silent boards cost one after the other
  for (const std::string& line : linesOf(out_)) {
    const Json b = Json::parse(line);
    if (b.at("board") == "good") continue;
    EXPECT_EQ(b.at("exit"), 1) << line;
    EXPECT_GE(b.at("seconds").get<double>(), 2.5) << line;  // the real give-up time
    silentSeconds += b.at("seconds").get<double>();
  }
  // In series the run would last at least as long as its silent boards' times added up; side by
  // side it lasts about one of them, whatever the machine's load.
  EXPECT_LT(seconds, silentSeconds) << "the silent boards gave up one after the other";
}

// --- The inventory's bad input ------------------------------------------------------------------

enum class Inventory { Text, Missing, Fifo, TooLarge };

struct InventoryRow {
  const char* name;
  Inventory kind;
  std::string text;  // "@": the listed board's address, "%": another address
  int line;          // 0: the file as a whole
  std::string err;   // after "ombrel-fetch: FILE:LINE: " ("@" and "%" as above)
};

// `count` boards of one address, one a line.
std::string manyBoards(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "board-" + std::to_string(i) + " @\n";
  return text;
}

const InventoryRow inventoryRows[] = {
    {"DotDot", Inventory::Text, "good @\n.. %\n", 2,
     "'..' names no directory of its own below DIR"},
    {"Dot", Inventory::Text, ". @\n", 1, "'.' names no directory of its own below DIR"},
    {"Slash", Inventory::Text, "good @\nrack/3 %\n", 2,
     "'rack/3' holds a '/': NAME is one directory below DIR"},
    {"AddressAlone", Inventory::Text, "good @\n   %\n", 2, "NAME ADDRESS expected, only '%' given"},
    {"ControlCharacter", Inventory::Text, "good @\nbo\x1b[0mard %\n", 2,
     "the name holds a control character"},
    {"NotUtf8", Inventory::Text, "good @\nb\xff\xfe %\n", 2, "the name is no valid UTF-8"},
    {"LineTooLong", Inventory::Text, "good @ # " + std::string(1100, 'x') + "\n", 1,
     "the line is longer than 1024 bytes"},
    {"ExtraField", Inventory::Text, "good @ spare\n", 1,
     "NAME ADDRESS expected, then nothing but a comment: 'spare'"},
    {"NameTwice", Inventory::Text, "good @\ngood %\n", 2,
     "the name good is given twice (first on line 1, for @)"},
    {"AddressTwice", Inventory::Text, "good @\nother @\n", 2,
     "the address @ of other is also that of good on line 1"},
    {"AddressTwiceAsAHostName", Inventory::Text, "good 127.0.0.1\nother localhost\n", 2,
     "the address 127.0.0.1 (localhost) of other is also that of good on line 1"},
    {"BoardTwice", Inventory::Text, "good @\n# again\ngood @\n", 3,
     "board good @ is listed twice (first on line 1)"},
    {"AddressWithPort", Inventory::Text, "good @:8192\n", 1,
     "'@:8192' names a port: boards answer on the protocol's port, 8192, and IP is the address "
     "alone ('@')"},
    {"MalformedAddress", Inventory::Text, "good @\nother 1.2.3.999\n", 2,
     "not an IPv4 address: '1.2.3.999' (an address is four decimal numbers from 0 to 255, such "
     "as 192.168.1.20)"},
    {"NulByte", Inventory::Text, std::string("good @\nbo\0ard %\n", 16), 2,
     "the line holds a NUL byte"},
    {"NameTooLong", Inventory::Text, "good @\n" + std::string(256, 'n') + " %\n", 2,
     "the name is longer than 255 bytes"},
    {"TooManyBoards", Inventory::Text, manyBoards(4097), 4097,
     "more than 4096 boards in one inventory"},
    {"NoBoard", Inventory::Text, "# nothing yet\n\n", 0, "lists no board"},
    {"Missing", Inventory::Missing, "", 0, ""},
    {"Fifo", Inventory::Fifo, "", 0, ""},
    {"TooLarge", Inventory::TooLarge, "", 0, ""},
};

class InventoryTest : public RackTest, public ::testing::WithParamInterface<InventoryRow> {};

std::string substituted(std::string text, const std::string& at, const std::string& other) {
  for (size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + at.size()))
    text.replace(i, 1, at);
  for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + other.size()))
    text.replace(i, 1, other);
  return text;
}

// Status 2 and one line naming the file and the line, before any board is contacted and with
// nothing made in DIR.
TEST_P(InventoryTest, IsRefusedBeforeAnyBoardIsContacted) {
  const InventoryRow& row = GetParam();
  const ServedBoard& good = serve("good", Kind::Good);
  const ServedBoard& other = serve("other", Kind::Good);
  const std::string inventory = scratch_ / "rack.txt";
  std::string err;
  switch (row.kind) {
    case Inventory::Text:
      writeTextFile(inventory, substituted(row.text, good.ip, other.ip));
      err = inventory + (row.line ? ":" + std::to_string(row.line) : "") + ": " +
            substituted(row.err, good.ip, other.ip);
      break;
    case Inventory::Missing:
      err = "cannot read the inventory " + inventory + ": No such file or directory";
      break;
    case Inventory::Fifo:
      ASSERT_EQ(::mkfifo(inventory.c_str(), 0600), 0);
      err = "the inventory " + inventory + " is a FIFO: only a regular file is read";
      break;
    case Inventory::TooLarge: {
      // Comment lines past 1 MiB.
      std::string text;
      while (text.size() <= (1u << 20)) text += "# " + std::string(1000, 'c') + "\n";
      writeTextFile(inventory, "good " + good.ip + "\n" + text);
      err = "the inventory " + inventory + " holds " + std::to_string(fs::file_size(inventory)) +
            " bytes, more than the 1048576 bytes that fit";
      break;
    }
  }
  const ProcessResult result = fetch({"--boards", inventory, "--dir", dir()});

  EXPECT_EQ(result.exitStatus(), 2) << describeStatus(result);
  EXPECT_EQ(err_, "ombrel-fetch: " + err + "\n");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(good.server->stats().framesReceived, 0u);
  EXPECT_EQ(other.server->stats().framesReceived, 0u);
  EXPECT_TRUE(fs::is_empty(dir()));
}

INSTANTIATE_TEST_SUITE_P(Inventories, InventoryTest, ::testing::ValuesIn(inventoryRows), RowName());

// --- A host name that cannot be resolved now ---------------------------------------------------

// The lines of strace's log of network calls that reached past loopback: a call that names an
// address outside 127.0.0.0/8 and did not fail.
std::vector<std::string> offLoopback(const std::string& log) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(log)) {
    const size_t at = line.find("inet_addr(\"");
    if (at == std::string::npos || line.compare(at + 11, 4, "127.") == 0) continue;
    if (line.find(" = -1 ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A rack in a network namespace of its own, without a route to any name server: one board named
// by a host name the resolver cannot answer for now, two boards (emulators in that namespace)
// by address. The one board fails with status 1, its own summary line and JSON line, and
// nothing of it in DIR; the others are fetched. No call reaches past loopback.
TEST_F(RackTest, AHostNameThatCannotBeResolvedNowFailsThatBoardAlone) {
  const std::string unavailable = ownNetworkNamespaceUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::map<std::string, std::string> tree = treeFor("emulated");
  writeFile(scratch_ / "board.tar.gz", tarGzOf(scratch_ / "work", tree));
  const std::string ip1 = freshBoardIp(), ip2 = freshBoardIp();
  const auto emulatorAt = [&](const std::string& ip) {
    return std::vector<std::string>{
        BOARD_EMU, "--address", ip,           "--tarball", scratch_ / "board.tar.gz",
        "--at",    "0x10000",   "--capacity", "1M"};
  };
  ProcessOptions ownNetwork;
  ownNetwork.ownNetworkNamespace = true;
  BackgroundProcess first(emulatorAt(ip1), scratch_ / "emu1.log", ownNetwork);
  ASSERT_TRUE(first.waitForLine("listening on ")) << first.log();
  ProcessOptions beside;
  beside.networkNamespaceOf = first.pid();
  BackgroundProcess second(emulatorAt(ip2), scratch_ / "emu2.log", beside);
  ASSERT_TRUE(second.waitForLine("listening on ")) << second.log();
  // A reserved name that only a name server could answer for.
  const std::string hostName = "bench-9.rack.example";
  writeTextFile(scratch_ / "rack.txt",
                "first " + ip1 + "\nunreachable " + hostName + "\nsecond " + ip2 + "\n");
  const std::string rack = dir();
  const std::string because =
      hostName + ": the host name cannot be resolved now: Temporary failure in name resolution";

  struct Run {
    ProcessResult result;
    std::string out, err, trace;
  };
  const auto runRack = [&](std::vector<std::string> options, bool traced) {
    std::vector<std::string> argv;
    if (traced)
      argv = {"strace", "-f", "-qq", "-e", "trace=%network", "-o", scratch_ / "rack.trace"};
    argv.push_back(FETCH);
    for (const std::string& o :
         {std::string("--boards"), scratch_ / "rack.txt", std::string("--dir"), rack})
      options.push_back(o);
    argv.insert(argv.end(), options.begin(), options.end());
    ProcessOptions setup = beside;
    setup.outFile = scratch_ / "rack.out";
    setup.errFile = scratch_ / "rack.err";
    setup.environment = shortGiveUpEnvironment();
    setup.environment.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    Run run;
    run.result = waitProcess(startProcess(argv, setup), std::chrono::seconds(120));
    run.out = readText(scratch_ / "rack.out");
    run.err = readText(scratch_ / "rack.err");
    run.trace = traced ? readText(scratch_ / "rack.trace") : "";
    return run;
  };
  const ProcessResult probe =
      runProcess({"strace", "-f", "-qq", "-o", scratch_ / "probe.trace", "true"},
                 scratch_ / "probe.out", scratch_ / "probe.err");
  const bool traced = succeeded(probe);

  const Run plain = runRack({}, traced);

  EXPECT_EQ(plain.result.exitStatus(), 1) << describeStatus(plain.result) << "\n" << plain.err;
  std::map<std::string, SummaryLine> byName;
  for (const std::string& line : linesOf(plain.out))
    byName[parseSummary(line).name] = parseSummary(line);
  ASSERT_EQ(byName.size(), 3u) << plain.out;
  EXPECT_EQ(byName["unreachable"].address, hostName);
  EXPECT_EQ(byName["unreachable"].status, 1);
  EXPECT_EQ(byName["unreachable"].message, because);
  for (const char* name : {"first", "second"}) {
    EXPECT_EQ(byName[name].status, 0) << name << ": " << byName[name].message;
    EXPECT_EQ(treeOf(rack + "/" + name, FETCH_OWN_FILES), unpacked(tree)) << name;
  }
  EXPECT_FALSE(fs::exists(rack + "/unreachable"));
  EXPECT_EQ(plain.err, "ombrel-fetch: " + scratch_ / "rack.txt" +
                           ": 1 of 3 boards not fetched: 1 did not answer or failed (status 1); "
                           "exit status 1\n");
  if (traced) {
    EXPECT_NE(plain.trace.find("inet_addr("), std::string::npos) << "no network call traced";
    EXPECT_EQ(offLoopback(plain.trace), std::vector<std::string>()) << plain.trace;
  }

  const Run json = runRack({"--json"}, false);
  EXPECT_EQ(json.result.exitStatus(), 1) << describeStatus(json.result) << "\n" << json.err;
  std::map<std::string, Json> lines;
  for (const std::string& line : linesOf(json.out)) {
    const Json object = Json::parse(line);
    lines[object.at("board").get<std::string>()] = object;
  }
  ASSERT_EQ(lines.size(), 3u) << json.out;
  const Json& failed = lines["unreachable"];
  EXPECT_TRUE(failed.at("address").is_null()) << failed.dump();
  EXPECT_EQ(failed.at("exit"), 1);
  EXPECT_EQ(failed.at("message"), because);
  EXPECT_TRUE(failed.at("start").is_null());
  EXPECT_EQ(lines["first"].at("exit"), 0) << lines["first"].dump();
  EXPECT_EQ(lines["second"].at("address"), ip2);
}

// --- The command line of a rack -----------------------------------------------------------------

struct RackUsageRow {
  const char* name;
  std::vector<std::string> args;  // "FILE": the inventory
  const char* err;                // the first line of standard error, after "ombrel-fetch: "
};

const RackUsageRow rackUsageRows[] = {
    {"JobsZero", {"--jobs", "0", "--boards", "FILE"}, "--jobs 0: at least one board at a time"},
    {"TooManyJobs",
     {"--jobs", "65", "--boards", "FILE"},
     "--jobs: 65 is out of range (at most 64)"},
    {"JobsForOneBoard", {"--jobs", "2", "127.0.0.1"}, "--jobs goes with --boards"},
    {"BoardsAndAnIp",
     {"--boards", "FILE", "127.0.0.1"},
     "--boards takes the boards from FILE: no IP expected ('127.0.0.1')"},
    {"BoardsWithProgress",
     {"--boards", "FILE", "--progress"},
     "--progress shows the reading of one board; it does not go with --boards"},
};

class RackUsageTest : public RackTest, public ::testing::WithParamInterface<RackUsageRow> {};

TEST_P(RackUsageTest, IsABadCommandLine) {
  const RackUsageRow& row = GetParam();
  const ServedBoard& good = serve("good", Kind::Good);
  const std::string inventory = writeInventory("rack.txt");
  std::vector<std::string> args = {"--dir", dir()};
  for (const std::string& a : row.args) args.push_back(a == "FILE" ? inventory : a);
  const ProcessResult result = fetch(args);

  EXPECT_EQ(result.exitStatus(), 2) << describeStatus(result);
  std::string err = row.err;
  if (err.find("FILE") != std::string::npos) err.replace(err.find("FILE"), 4, inventory);
  EXPECT_EQ(linesOf(err_).at(0), "ombrel-fetch: " + err);
  EXPECT_EQ(good.server->stats().framesReceived, 0u);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, RackUsageTest, ::testing::ValuesIn(rackUsageRows),
                         RowName());

// --- What a rack changes, and a dry run of it --------------------------------------------------

// A rack's dry run leaves DIR as it was (no DIR/NAME made for a board fetched for the first
// time) and says, per board, what its fetch would place and remove; the JSON lines carry the
// same names as arrays, and the rack's fetch then places and removes just those.
TEST_F(RackTest, ADryRunSaysWhatTheRackThenChanges) {
  serve("fresh", Kind::Good);
  serve("again", Kind::Good);
  const std::string inventory = writeInventory("rack.txt");
  const std::string rack = dir();
  {
    // An earlier fetch of "again", from an archive with a name the board's no longer has.
    fs::create_directories(scratch_ / "work-old");
    const std::string ip = freshBoardIp();
    velk_emu::BoardServer old(
        BoardBuilder()
            .capacity(1 << 20)
            .tarball(tarGzOf(scratch_ / "work-old",
                             {{"top/board.yaml", "board: old\n"}, {"top/old.yaml", "old: 1\n"}}),
                     ARCHIVE_AT)
            .build(),
        ip, velk_emu::DEFAULT_PORT);
    fs::create_directories(rack + "/again");
    ASSERT_EQ(fetch({"-q", "--dir", rack + "/again", ip}).exitStatus(), 0) << err_;
  }
  const Snapshot before = snapshotOf(rack, SnapshotDetail::CONTENTS);
  const std::vector<std::string> names = {"bitstream.bin", "board.yaml", "network"};

  ASSERT_EQ(fetch({"--dry-run", "--json", "--boards", inventory, "--dir", rack}).exitStatus(), 0)
      << err_;
  EXPECT_EQ(differenceText(before, snapshotOf(rack, SnapshotDetail::CONTENTS)), "");
  std::map<std::string, Json> dry;
  for (const std::string& line : linesOf(out_)) {
    const Json object = Json::parse(line);
    dry[object.at("board").get<std::string>()] = object;
  }
  ASSERT_EQ(dry.size(), 2u) << out_;
  EXPECT_EQ(dry["fresh"].at("placed"), Json(names));
  EXPECT_EQ(dry["fresh"].at("removed"), Json::array());
  EXPECT_EQ(dry["again"].at("placed"), Json(names));
  EXPECT_EQ(dry["again"].at("removed"), Json(std::vector<std::string>{"old.yaml"}));
  EXPECT_EQ(dry["again"].at("exit"), 0);

  ASSERT_EQ(fetch({"--dry-run", "--boards", inventory, "--dir", rack}).exitStatus(), 0) << err_;
  EXPECT_EQ(differenceText(before, snapshotOf(rack, SnapshotDetail::CONTENTS)), "");
  const std::vector<std::string> lines = linesOf(out_);
  const auto again = std::find(lines.begin(), lines.end(),
                               "again: Would remove " + rack +
                                   "/again/old.yaml (an earlier fetch placed it; the archive no "
                                   "longer holds it)");
  ASSERT_NE(again, lines.end()) << out_;
  ASSERT_NE(again + 1, lines.end()) << out_;
  EXPECT_EQ(parseSummary(again[1]).name, "again") << out_;
  EXPECT_NE(parseSummary(again[1]).message.find("nothing was changed"), std::string::npos) << out_;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "fresh: Would place " + rack + "/fresh/network"),
            lines.end())
      << out_;

  ASSERT_EQ(fetch({"--json", "--boards", inventory, "--dir", rack}).exitStatus(), 0) << err_;
  for (const std::string& line : linesOf(out_)) {
    const Json object = Json::parse(line);
    const Json& said = dry[object.at("board").get<std::string>()];
    EXPECT_EQ(object.at("placed"), said.at("placed")) << line;
    EXPECT_EQ(object.at("removed"), said.at("removed")) << line;
  }
  EXPECT_FALSE(fs::exists(rack + "/again/old.yaml"));
  EXPECT_EQ(treeOf(rack + "/fresh", FETCH_OWN_FILES), unpacked(board("fresh").tree));
}

// A rack's DIR must exist: the rack says so, and contacts no board.
TEST_F(RackTest, AMissingDirIsNamedAsTheOutputDirectory) {
  const ServedBoard& good = serve("good", Kind::Good);
  const std::string inventory = writeInventory("rack.txt");
  const std::string missing = scratch_ / "missing";

  const ProcessResult result = fetch({"--boards", inventory, "--dir", missing});

  EXPECT_EQ(result.exitStatus(), 4) << describeStatus(result);
  EXPECT_EQ(err_, "ombrel-fetch: " + missing +
                      ": No such file or directory (the output directory, which must exist)\n");
  EXPECT_EQ(good.server->stats().framesReceived, 0u);
}

// --- Racks, a fetch and a signal in one DIR -----------------------------------------------------

// A second rack into the same DIR while the first holds every board waits for each, then
// fetches it: both succeed and every DIR/NAME holds the second rack's board whole. A fetch into
// DIR itself meanwhile is refused (status 4), and mixes nothing in.
TEST_F(RackTest, TwoRacksIntoOneDirWaitForEachOther) {
  for (const char* name : {"b1", "b2", "b3"}) serve(name, Kind::Slow, std::string("first-") + name);
  const std::string first = writeInventory("first.txt");
  const std::deque<ServedBoard> firstBoards = std::move(boards_);  // served on
  boards_.clear();
  for (const char* name : {"b1", "b2", "b3"})
    serve(name, Kind::Good, std::string("second-") + name);
  const std::string second = writeInventory("second.txt");
  const std::string rack = dir();

  ProcessOptions firstSetup;
  firstSetup.outFile = scratch_ / "first.out";
  firstSetup.errFile = scratch_ / "first.err";
  const pid_t firstRack = startFetch({"--jobs", "3", "--boards", first, "--dir", rack}, firstSetup);
  for (const char* name : {"b1", "b2", "b3"})
    ASSERT_TRUE(
        waitForFile(rack + "/" + name + "/.yaml.tar.gz.ombrel-fetch", std::chrono::seconds(20)))
        << name;
  const ProcessResult intoDir = fetch({"--dir", rack, board("b1").ip});
  EXPECT_EQ(intoDir.exitStatus(), 4) << describeStatus(intoDir) << "\n" << err_;
  EXPECT_EQ(err_, "ombrel-fetch: " + board("b1").ip + ": " + rack +
                      ": another ombrel-fetch is fetching into this directory\n");

  const ProcessResult secondRack = fetch({"--boards", second, "--dir", rack});
  const ProcessResult firstResult = waitProcess(firstRack, std::chrono::seconds(60));
  EXPECT_EQ(firstResult.exitStatus(), 0) << describeStatus(firstResult) << "\n"
                                         << readText(scratch_ / "first.err");
  EXPECT_EQ(secondRack.exitStatus(), 0) << describeStatus(secondRack) << "\n" << err_;
  EXPECT_EQ(linesOf(readText(scratch_ / "first.out")).size(), 3u);
  EXPECT_EQ(linesOf(out_).size(), 3u) << out_;
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(rack))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"b1", "b2", "b3"}));
  for (const ServedBoard& b : boards_)
    EXPECT_EQ(treeOf(rack + "/" + b.name, FETCH_OWN_FILES), unpacked(b.tree)) << b.name;
}

// SIGTERM while one board's tar runs and another board is still read: both stop, the rack ends
// by the signal, and DIR is exactly as before, the directory of a board fetched before included.
TEST_F(RackTest, SignalLeavesEveryBoardsDirectoryAsItWas) {
  serve("unpacking", Kind::Good);
  serve("reading", Kind::Slow);
  const std::string inventory = writeInventory("rack.txt");
  const std::string rack = dir();
  // An earlier fetch of the second board, which the signal must leave as it is.
  ASSERT_EQ(fetch({"-q", "--dir", (fs::create_directories(rack + "/reading"), rack + "/reading"),
                   board("unpacking").ip})
                .exitStatus(),
            0)
      << err_;
  const Snapshot before = snapshotOf(rack, SnapshotDetail::CONTENTS);

  ProcessOptions setup;
  setup.outFile = scratch_ / "fetch.out";
  setup.errFile = scratch_ / "fetch.err";
  setup.environment.push_back(pathStartingWith(slowTarDir(scratch_.path())));
  const pid_t fetching = startFetch({"--boards", inventory, "--dir", rack}, setup);
  ASSERT_NE(slowTarPid(fetching, std::chrono::seconds(20)), 0) << readText(scratch_ / "fetch.err");
  ASSERT_TRUE(waitForFile(rack + "/reading/.yaml.tar.gz.ombrel-fetch", std::chrono::seconds(20)));
  ::kill(fetching, SIGTERM);
  const ProcessResult result = waitProcess(fetching, std::chrono::seconds(30));

  EXPECT_EQ(result.endingSignal(), SIGTERM) << describeStatus(result);
  const std::string err = readText(scratch_ / "fetch.err");
  EXPECT_NE(err.find("ombrel-fetch: unpacking: interrupted by SIGTERM; " + rack +
                     "/unpacking is as it was\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ombrel-fetch: reading: interrupted by SIGTERM; " + rack +
                     "/reading is as it was\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(readText(scratch_ / "fetch.out"), "");
  EXPECT_EQ(differenceText(before, snapshotOf(rack, SnapshotDetail::CONTENTS)), "");
  EXPECT_EQ(slowTarPid(fetching, std::chrono::milliseconds(100)), 0) << "tar outlived the rack";
}

// --- One board with --json ----------------------------------------------------------------------

struct SingleJsonRow {
  const char* name;
  Kind kind;
  int status;
};

const SingleJsonRow singleJsonRows[] = {
    {"Fetched", Kind::Good, 0},
    {"Silent", Kind::Silent, 1},
};

class SingleJsonTest : public RackTest, public ::testing::WithParamInterface<SingleJsonRow> {};

// The one JSON line is all of standard output (no report); the board is named by IP as given;
// a failure's message is the failure line's text.
TEST_P(SingleJsonTest, PrintsOneJsonLine) {
  const SingleJsonRow& row = GetParam();
  const ServedBoard& b = serve("board", row.kind);
  const std::string out = dir();
  const ProcessResult result = fetch({"--json", "--dir", out, b.ip});

  EXPECT_EQ(result.exitStatus(), row.status) << describeStatus(result) << "\n" << err_;
  const std::vector<std::string> lines = linesOf(out_);
  ASSERT_EQ(lines.size(), 1u) << out_;
  const Json line = Json::parse(lines[0]);
  EXPECT_EQ(line.at("board"), b.ip);
  EXPECT_EQ(line.at("address"), b.ip);
  EXPECT_EQ(line.at("dir"), out);
  EXPECT_EQ(line.at("exit"), row.status);
  if (row.status == 0) {
    EXPECT_EQ(err_, "");
    EXPECT_EQ(line.at("start"), ARCHIVE_AT);
    EXPECT_EQ(line.at("bytes"), fs::file_size(out + "/yaml.tar.gz"));
    EXPECT_EQ(line.at("sha256"), sha256sum(scratch_, out + "/yaml.tar.gz"));
    EXPECT_EQ(treeOf(out, FETCH_OWN_FILES), unpacked(b.tree));
  } else {
    EXPECT_EQ(err_, "ombrel-fetch: " + b.ip + ": " + line.at("message").get<std::string>() + "\n");
    EXPECT_TRUE(line.at("start").is_null());
    EXPECT_TRUE(line.at("sha256").is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, SingleJsonTest, ::testing::ValuesIn(singleJsonRows), RowName());

}  // namespace
}  // namespace ombrel_test
