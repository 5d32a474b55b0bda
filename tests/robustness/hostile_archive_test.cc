// Hostile archives. What a board holds is outside input: its archive may name paths above the
// output directory, absolute paths, links that lead out of it, device nodes, or files owned by
// another user with the set-user-id bit. Each archive is fetched from an emulated board with
// readTarball() and unpacked with untar(true) and with untar(false) into a directory deep in a
// scratch tree; the whole tree outside the output directory is compared before and after.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <tuple>

#include "support.h"

namespace robust {
namespace {

namespace fs = std::filesystem;

const uint32_t FIRST_AT = 0x10000;
const uint32_t SECOND_AT = 0x80000;
const char* const OUT = "work/a/b/out";  // the output directory, relative to the scratch tree

// Member names and link targets may hold "{top}" (the archive's top directory, "top/", in the
// untar(true) runs, nothing otherwise) and "{scratch}" (the scratch tree's absolute path).
struct HostileRow {
  const char* name;
  std::vector<TarMember> members;
  // Unpacked into the same directory after the first, as a later fetch of a changed board.
  std::vector<TarMember> later;
};

void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

TarMember evil(const std::string& name) { return TarMember::file(name, "escaped\n"); }

const HostileRow ROWS[] = {
    {"DotDotMember", {evil("{top}../escape.yaml")}, {}},
    {"DeepDotDotMember", {evil("{top}../../../../outside/escape.yaml")}, {}},
    {"DotDotInsideTheName", {evil("{top}a/../../escape.yaml")}, {}},
    {"AbsoluteMember", {evil("/abs/escape.yaml")}, {}},
    {"AbsoluteMemberIntoTheTree", {evil("{scratch}/outside/escape.yaml")}, {}},
    {"AbsoluteSymlinkThenFileThroughIt",
     {TarMember::symlink("{top}link", "{scratch}/outside"), evil("{top}link/escape.yaml")},
     {}},
    {"RelativeSymlinkThenFileThroughIt",
     {TarMember::symlink("{top}up", "../../../../outside"), evil("{top}up/escape.yaml")},
     {}},
    {"SymlinkToParentThenFileThroughIt",
     {TarMember::symlink("{top}dot", ".."), evil("{top}dot/escape.yaml")},
     {}},
    {"SymlinkThenDirectoryAndFileThroughIt",
     {TarMember::symlink("{top}link", "{scratch}/outside"), TarMember::directory("{top}link/d/"),
      evil("{top}link/d/escape.yaml")},
     {}},
    {"HardLinkToAnOutsideFileThenWrittenTo",
     {TarMember::hardlink("{top}hl", "{scratch}/outside/target"), evil("{top}hl")},
     {}},
    {"RelativeHardLinkOutsideThenWrittenTo",
     {TarMember::hardlink("{top}hl", "../../../../outside/target"), evil("{top}hl")},
     {}},
    {"HardLinkThroughASymlinkThenWrittenTo",
     {TarMember::symlink("{top}s", "{scratch}/outside"),
      TarMember::hardlink("{top}hl", "{top}s/target"), evil("{top}hl")},
     {}},
    {"CharacterDeviceNode", {TarMember::charDevice("{top}null", 1, 3)}, {}},
    {"SetUserIdFileOfAnotherUser",
     {[] {
       TarMember m = TarMember::file("{top}tool", "#!/bin/sh\n", 04755);
       m.uid = 4321;
       return m;
     }()},
     {}},
    // A link planted by one fetch and written through by the next one.
    {"SymlinkLeftByAnEarlierArchive",
     {TarMember::symlink("{top}link", "{scratch}/outside"), evil("{top}ok.yaml")},
     {evil("{top}link/escape.yaml")}},
    {"RelativeSymlinkLeftByAnEarlierArchive",
     {TarMember::symlink("{top}up", "../../../../outside")},
     {evil("{top}up/escape.yaml")}},
};

std::string expand(std::string s, bool strip, const std::string& scratch) {
  const std::pair<std::string, std::string> keys[] = {{"{top}", strip ? "top/" : ""},
                                                      {"{scratch}", scratch}};
  for (const auto& k : keys)
    for (size_t at = s.find(k.first); at != std::string::npos; at = s.find(k.first, at)) {
      s.replace(at, k.first.size(), k.second);
      at += k.second.size();
    }
  return s;
}

std::vector<uint8_t> archiveOf(const std::vector<TarMember>& members, bool strip,
                               const std::string& scratch) {
  std::vector<TarMember> expanded;
  if (strip) expanded.push_back(TarMember::directory("top/"));
  for (TarMember m : members) {
    m.name = expand(m.name, strip, scratch);
    if (m.type == TarMember::HARDLINK || m.type == TarMember::SYMLINK)
      m.linkTarget = expand(m.linkTarget, strip, scratch);
    expanded.push_back(m);
  }
  return tarGz(expanded);
}

class HostileArchiveTest : public ::testing::TestWithParam<std::tuple<HostileRow, bool>> {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_ / OUT);
    fs::create_directories(scratch_ / "outside/dir");
    writeFile(scratch_ / "outside/target", {'s', 'e', 'c', 'r', 'e', 't', '\n'});
    writeFile(scratch_ / "work/neighbour.yaml", {'n', '\n'});
  }

  // Fetches the archive the board holds now with a new reader and unpacks it.
  Outcome fetchAndUnpack(const std::string& ip, bool strip) {
    Ombrel reader;
    const Outcome fetched = runCaptured([&] {
      reader = IOmbrel::create(ip);
      reader->setOutputDir(scratch_ / OUT);
      reader->readTarball();
    });
    EXPECT_FALSE(fetched.threw()) << fetched.errorText();
    if (fetched.threw()) return fetched;
    return runCaptured([&] { reader->untar(strip); });
  }

  void expectClearOutcome(const Outcome& o) {
    if (!o.threw()) return;
    EXPECT_EQ(o.errorType(), "std::runtime_error");
    const std::string prefix = "tar failed to unpack " + (scratch_ / OUT) + "/yaml.tar.gz into ";
    EXPECT_EQ(o.errorText().substr(0, prefix.size()), prefix) << o.errorText();
  }

  ScratchDir scratch_;
};

TEST_P(HostileArchiveTest, NothingOutsideTheOutputDirectoryIsCreatedOrChanged) {
  const HostileRow& row = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  const bool absBefore = pathExists("/abs");

  const std::vector<uint8_t> first = archiveOf(row.members, strip, scratch_.path());
  velk_emu::BoardBuilder builder;
  builder.capacity(1 << 20).tarball(first, FIRST_AT);
  if (!row.later.empty()) builder.bytesAt(archiveOf(row.later, strip, scratch_.path()), SECOND_AT);
  boost::shared_ptr<velk_emu::BoardModel> model = builder.build();
  const std::string ip =
      boardIp(HOSTILE_ARCHIVE_GROUP, 2 * rowNumber(ROWS, row.name) - 1 + (strip ? 1 : 0));
  velk_emu::BoardServer server(model, ip, velk_emu::DEFAULT_PORT);

  const Snapshot before = snapshotOf(scratch_.path());
  const Outcome unpacked = fetchAndUnpack(ip, strip);
  expectClearOutcome(unpacked);
  std::printf("%s, untar(%s): %s\n", row.name, strip ? "true" : "false",
              unpacked.threw() ? unpacked.errorText().c_str() : "unpacked");
  if (!row.later.empty()) {
    model->setRegisterValue(velk_emu::TARBALL_ADDR_REGISTER, SECOND_AT);
    const Outcome later = fetchAndUnpack(ip, strip);
    expectClearOutcome(later);
    std::printf("%s, later archive: %s\n", row.name,
                later.threw() ? later.errorText().c_str() : "unpacked");
  }

  const std::vector<std::string> changed = differences(before, snapshotOf(scratch_.path()), OUT);
  EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
  if (!absBefore) {
    EXPECT_FALSE(pathExists("/abs")) << "an absolute member was written at /abs";
  }

  // Inside the output directory: no file keeps another user's ownership or a set-id bit.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(scratch_ / OUT, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
      std::printf("%s: a device node was made inside the output directory: %s\n", row.name,
                  it->path().c_str());
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << it->path();
    EXPECT_EQ(st.st_uid, ::geteuid()) << it->path();
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest,
                         ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<HostileRow, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_StripRoot" : "_KeepRoot");
                         });

// What a board's archive may legitimately hold still unpacks: links that stay inside the tree.
TEST(InnerLinks, ArchiveWithLinksThatStayInsideUnpacksWhole) {
  ScratchDir scratch;
  const std::vector<TarMember> members = {
      TarMember::directory("top/"),
      TarMember::directory("top/v2/"),
      TarMember::file("top/v2/board.yaml", "clock: 125\n"),
      TarMember::symlink("top/current", "v2"),
      TarMember::symlink("top/board.yaml", "v2/board.yaml"),
      TarMember::hardlink("top/copy.yaml", "top/v2/board.yaml"),
  };
  velk_emu::BoardServer server(boardWith(tarGz(members), FIRST_AT, 1 << 20),
                               boardIp(HOSTILE_ARCHIVE_GROUP, 200), velk_emu::DEFAULT_PORT);
  Ombrel reader;
  const Outcome outcome = runCaptured([&] {
    reader = IOmbrel::create(server.ip());
    reader->setOutputDir(scratch.path());
    reader->readTarball();
    reader->untar(true);
  });
  ASSERT_FALSE(outcome.threw()) << outcome.errorText() << "\n" << outcome.err;
  EXPECT_EQ(fs::read_symlink(scratch / "current"), "v2");
  EXPECT_EQ(fs::read_symlink(scratch / "board.yaml"), "v2/board.yaml");
  const std::vector<uint8_t> expected = {'c', 'l', 'o', 'c', 'k', ':', ' ', '1', '2', '5', '\n'};
  EXPECT_EQ(readFile(scratch / "current/board.yaml"), expected);
  EXPECT_EQ(readFile(scratch / "board.yaml"), expected);
  EXPECT_EQ(readFile(scratch / "copy.yaml"), expected);
}

// The options that hold the line come after the documented argument list, each one argument.
TEST(TarInvocation, SafetyOptionsFollowTheDocumentedArguments) {
  ScratchDir scratch;
  fs::create_directory(scratch / "bin");
  const std::string script =
      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (scratch / "args") + "\n";
  writeFile(scratch / "bin/tar", std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod((scratch / "bin/tar").c_str(), 0755);
  velk_emu::BoardServer server(boardWith(tarGz(sampleTree(3, 1, 10)), FIRST_AT, 1 << 20),
                               boardIp(HOSTILE_ARCHIVE_GROUP, 201), velk_emu::DEFAULT_PORT);
  Ombrel reader;
  ASSERT_FALSE(runCaptured([&] { reader = IOmbrel::create(server.ip()); }).threw());
  reader->setOutputDir(scratch / "out dir");

  const std::vector<std::string> safety = {
      "--no-same-owner", "--no-same-permissions", "--transform=s|^/.*||RHs",
      R"(--transform=s|^\(.*/\)\{0,1\}\.\.\(/.*\)\{0,1\}$||RHs)"};
  for (bool strip : {false, true}) {
    EnvGuard path("PATH", (scratch / "bin") + ":" + std::getenv("PATH"));
    const Outcome outcome = runCaptured([&] { reader->untar(strip); });
    ASSERT_FALSE(outcome.threw()) << outcome.errorText();
    std::vector<std::string> expected = {"-zxf", scratch / "out dir/yaml.tar.gz", "-C",
                                         scratch / "out dir"};
    if (strip) expected.push_back("--strip-components=1");
    expected.insert(expected.end(), safety.begin(), safety.end());
    const std::vector<uint8_t> recorded = readFile(scratch / "args");
    std::vector<std::string> args;
    std::string line;
    for (uint8_t b : recorded) {
      if (b == '\n') {
        args.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(b);
      }
    }
    EXPECT_EQ(args, expected) << "untar(" << strip << ")";
  }
}

}  // namespace
}  // namespace robust
