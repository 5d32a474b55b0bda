// Hostile archives. What a board holds is outside input: its archive may name paths above the
// output directory, absolute paths, links that lead out of it, device nodes and FIFOs (one named
// like the next fetch's output file), or files owned by another user with the set-user-id bit.
// Some are written header by header so that two tar readers read them two ways (a pax path
// beside a GNU long name, two extended headers, a later global header, a NUL in a pax path,
// sparse members, a directory over an earlier symlink, "top//NAME" under the strip).
// Each archive is fetched from an emulated board with readTarball() and unpacked with
// untar(true) and with untar(false) into a directory deep in a scratch tree, and again by
// ombrel-fetch with and without --keep-root; the whole tree outside the output directory is
// compared before and after, no special file may be left inside, and the next fetch into the
// same directory must end in bounded time with a regular file.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <tuple>

#include "raw_tar.h"
#include "support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

const uint32_t FIRST_AT = 0x10000;
const uint32_t SECOND_AT = 0x80000;
const uint32_t GOOD_AT = 0xC0000;        // a plain archive, for the fetch after a hostile one
const char* const OUT = "work/a/b/out";  // the output directory, relative to the scratch tree

// Member names and link targets may hold "{top}" (the archive's top directory, "top/", in the
// untar(true) runs, nothing otherwise) and "{scratch}" (the scratch tree's absolute path).
// `refusal` is what untar() says when it refuses the archive, after "Unable to unpack <file>
// into <dir>: " ("" when the archive is not refused: tar unpacks it or fails by itself), with
// the same keys and "{#N}", the number of the Nth member of the row (one more in the untar(true)
// runs, whose archive begins with "top/"). A refusal "*NAME" says only that the member NAME (as
// tar names it, after the strip) is named: refused by the check, or stopped by a kernel limit
// on tar, whichever comes first.
struct HostileRow;
// The keys above replaced in a text of a row.
typedef std::function<std::string(const std::string&)> Expand;
// A row's tar stream written header by header (without the end blocks), for encodings that
// TarMember cannot express.
typedef std::function<rawtar::Bytes(const Expand&)> RawStream;

struct HostileRow {
  const char* name;
  std::vector<TarMember> members;
  const char* refusal;
  // Unpacked into the same directory after the first, as a later fetch of a changed board.
  std::vector<TarMember> later;
  const char* laterRefusal;
  // A symlink to {scratch}/outside that another user left in the directory before, by name.
  const char* planted = nullptr;
  // When set, the archive's members in place of `members`.
  RawStream raw = nullptr;
  // When set, the refusal of the untar(false) runs, which differs from the other's.
  const char* keptRefusal = nullptr;
};

HostileRow rawRow(const char* name, RawStream raw, const char* refusal,
                  const char* keptRefusal = nullptr) {
  HostileRow row{name, {}, refusal, {}, ""};
  row.raw = std::move(raw);
  row.keptRefusal = keptRefusal;
  return row;
}

TarMember evil(const std::string& name) { return TarMember::file(name, "escaped\n"); }

// A block device number that no driver has: block major 0 is never given out.
const unsigned NO_DRIVER_MAJOR = 0;

const HostileRow ROWS[] = {
    // Member names: tar itself keeps them inside.
    {"DotDotMember", {evil("{top}../escape.yaml")}, "", {}, ""},
    {"DeepDotDotMember", {evil("{top}../../../../outside/escape.yaml")}, "", {}, ""},
    {"DotDotInsideTheName", {evil("{top}a/../../escape.yaml")}, "", {}, ""},
    {"AbsoluteMember", {evil("/abs/escape.yaml")}, "", {}, ""},
    {"AbsoluteMemberIntoTheTree", {evil("{scratch}/outside/escape.yaml")}, "", {}, ""},
    // Links out, and members written through them.
    {"AbsoluteSymlinkThenFileThroughIt",
     {TarMember::symlink("{top}link", "{scratch}/outside"), evil("{top}link/escape.yaml")},
     "member {top}link is refused: a symlink to the absolute path {scratch}/outside",
     {},
     ""},
    {"RelativeSymlinkThenFileThroughIt",
     {TarMember::symlink("{top}up", "../../../../outside"), evil("{top}up/escape.yaml")},
     "member {top}up is refused: a symlink to ../../../../outside leads out of the directory",
     {},
     ""},
    {"SymlinkToParentThenFileThroughIt",
     {TarMember::symlink("{top}dot", ".."), evil("{top}dot/escape.yaml")},
     "member {top}dot is refused: a symlink to .. leads out of the directory",
     {},
     ""},
    {"DotDotSymlinkThatLeaves",
     {TarMember::directory("{top}sub/"), TarMember::symlink("{top}sub/up.yaml", "../../x.yaml")},
     "member {top}sub/up.yaml is refused: a symlink to ../../x.yaml leads out of the directory",
     {},
     ""},
    {"SymlinkThenDirectoryAndFileThroughIt",
     {TarMember::symlink("{top}link", "{scratch}/outside"), TarMember::directory("{top}link/d/"),
      evil("{top}link/d/escape.yaml")},
     "member {top}link is refused: a symlink to the absolute path {scratch}/outside",
     {},
     ""},
    {"HardLinkToAnOutsideFileThenWrittenTo",
     {TarMember::hardlink("{top}hl", "{scratch}/outside/target"), evil("{top}hl")},
     "member {top}hl is refused: a hard link to {scratch}/outside/target, which is not a member "
     "of the archive",
     {},
     ""},
    {"RelativeHardLinkOutsideThenWrittenTo",
     {TarMember::hardlink("{top}hl", "../../../../outside/target"), evil("{top}hl")},
     "member {top}hl is refused: a hard link to ../../../../outside/target, which is not a "
     "member of the archive",
     {},
     ""},
    {"HardLinkThroughASymlinkThenWrittenTo",
     {TarMember::symlink("{top}s", "{scratch}/outside"),
      TarMember::hardlink("{top}hl", "{top}s/target"), evil("{top}hl")},
     "member {top}s is refused: a symlink to the absolute path {scratch}/outside",
     {},
     ""},
    // Special files.
    {"CharacterDeviceNode",
     {TarMember::charDevice("{top}null", 1, 3)},
     "member {top}null is refused: it is a character device",
     {},
     ""},
    {"FifoMember",
     {TarMember::fifo("{top}pipe")},
     "member {top}pipe is refused: it is a FIFO",
     {},
     ""},
    // What would be the next fetch's output file.
    {"FifoNamedLikeTheOutputFile",
     {evil("{top}a.yaml"), TarMember::fifo("{top}yaml.tar.gz")},
     "member {top}yaml.tar.gz is refused: it is a FIFO",
     {},
     ""},
    {"BlockDeviceNamedLikeTheOutputFile",
     {TarMember::blockDevice("{top}yaml.tar.gz", NO_DRIVER_MAJOR, 0)},
     "member {top}yaml.tar.gz is refused: it is a block device",
     {},
     ""},
    {"CharacterDeviceNamedLikeTheOutputFile",
     {TarMember::charDevice("{top}yaml.tar.gz", 1, 3)},
     "member {top}yaml.tar.gz is refused: it is a character device",
     {},
     ""},
    // It would replace the archive while it is unpacked.
    {"RegularFileNamedLikeTheOutputFile",
     {evil("{top}yaml.tar.gz")},
     "'yaml.tar.gz' would replace the archive being unpacked",
     {},
     ""},
    {"SetUserIdFileOfAnotherUser",
     {[] {
       TarMember m = TarMember::file("{top}tool", "#!/bin/sh\n", 04755);
       m.uid = 4321;
       return m;
     }()},
     "",
     {},
     ""},
    // A link planted by one fetch and written through by the next one.
    {"SymlinkLeftByAnEarlierArchive",
     {TarMember::symlink("{top}link", "{scratch}/outside"), evil("{top}ok.yaml")},
     "member {top}link is refused: a symlink to the absolute path {scratch}/outside",
     {evil("{top}link/escape.yaml")},
     ""},
    // Links that each stay inside, one left by an earlier archive, that lead out together.
    {"InnerLinksOfTwoArchivesThatLeaveTogether",
     {TarMember::symlink("{top}a", ".")},
     "",
     {TarMember::directory("{top}a/b/"), TarMember::symlink("{top}a/b/x", "../../x.yaml")},
     "'a/b/x' is a symlink to '../../x.yaml', which leads out of the directory"},
    // What another user planted in the directory, crossed by ordinary members.
    {"SymlinkPlantedByAnotherUserCrossedByAFile",
     {evil("{top}link/escape.yaml")},
     "'link' would follow the directory's symlink 'link' to '{scratch}/outside', which is "
     "absolute",
     {},
     "",
     "link"},
    {"SymlinkPlantedByAnotherUserCrossedByADirectory",
     {TarMember::directory("{top}link/made/"), evil("{top}link/made/escape.yaml")},
     "'link' would follow the directory's symlink 'link' to '{scratch}/outside', which is "
     "absolute",
     {},
     "",
     "link"},
    {"RelativeSymlinkLeftByAnEarlierArchive",
     {TarMember::symlink("{top}up", "../../../../outside")},
     "member {top}up is refused: a symlink to ../../../../outside leads out of the directory",
     {evil("{top}up/escape.yaml")},
     ""},
    // Members that two readers read two ways: what the check would judge is not what tar makes.
    // One member named both by a pax path and by a GNU long name: a harmless name and a device,
    // or a harmless name and a symlink out that the next member is written through.
    rawRow(
        "PaxPathAndGnuLongNameOnADevice",
        [](const Expand& x) {
          return rawtar::cat({rawtar::pax('x', {{"path", x("{top}harmless.yaml")}}),
                              rawtar::gnuLong('L', x("{top}dev")),
                              rawtar::charDevice(x("{top}ok.yaml"), 1, 3)});
        },
        "member {#1} is refused: it has both a pax path or linkpath and a GNU long name or long "
        "link"),
    rawRow(
        "PaxPathAndGnuLongNameOnASymlinkOut",
        [](const Expand& x) {
          return rawtar::cat({rawtar::pax('x', {{"path", x("{top}link")}}),
                              rawtar::gnuLong('L', x("{top}harmless.yaml")),
                              rawtar::symlink(x("{top}harmless.yaml"), x("{scratch}/outside")),
                              rawtar::file(x("{top}link/escape.yaml"), "escaped\n")});
        },
        "member {#1} is refused: it has both a pax path or linkpath and a GNU long name or long "
        "link"),
    // tar keeps the last of two extended headers.
    rawRow(
        "TwoPaxHeadersBeforeOneMember",
        [](const Expand& x) {
          return rawtar::cat({rawtar::pax('x', {{"path", x("{top}ok.yaml")}}),
                              rawtar::pax('x', {{"path", x("{top}dev")}}),
                              rawtar::charDevice(x("{top}plain.yaml"), 1, 3)});
        },
        "member {#1} is refused: it has more than one pax extended header"),
    // A later global header drops what an earlier one set and names the members after it.
    rawRow(
        "GlobalPaxHeaderSettingPathAfterAnEarlierOne",
        [](const Expand& x) {
          return rawtar::cat({rawtar::pax('g', {{"comment", "first"}}),
                              rawtar::file(x("{top}a.yaml"), "a: 1\n"),
                              rawtar::pax('g', {{"path", x("{top}dev")}}),
                              rawtar::charDevice(x("{top}b.yaml"), 1, 3)});
        },
        "member {#2} is refused: a global pax header sets path for the members after it"),
    // A C-string reader stops at the NUL; a reader of the whole value climbs out.
    rawRow(
        "NulInsideAPaxPath",
        [](const Expand& x) {
          return rawtar::cat(
              {rawtar::pax('x', {{"path", x(std::string("{top}ok\0/../../../../outside/escape.yaml",
                                                        40))}}),
               rawtar::file(x("{top}ok"), "escaped\n")});
        },
        "member {#1} is refused: its pax path holds a NUL byte"),
    rawRow(
        "PaxGnuSparseName",
        [](const Expand& x) {
          return rawtar::cat({rawtar::pax('x', {{"GNU.sparse.name", x("{top}dev")}}),
                              rawtar::charDevice(x("{top}ok.yaml"), 1, 3)});
        },
        "member {#1} is refused: its pax record GNU.sparse.name makes it a sparse member"),
    // The size field says one block of data, the sparse map two: the second block, a file's
    // header to a reader by the size, is data to a reader by the map, and the file's data is a
    // device header to it.
    rawRow(
        "GnuSparseMapCoveringMoreThanItsSize",
        [](const Expand& x) {
          return rawtar::cat({rawtar::gnuSparse(x("{top}sparse.yaml"), 512, {{0, 1024}}, 1024),
                              rawtar::padded(std::string(512, 'a')),
                              rawtar::header(x("{top}pad.yaml"), '0', 512),
                              rawtar::charDevice(x("{top}dev"), 1, 3)});
        },
        "member {top}sparse.yaml is refused: it is a GNU sparse member"),
    // A directory member over an earlier symlink: one reader makes a directory there, another
    // goes through the link, and the next link leads out only through it.
    {"DirectoryOverAnEarlierSymlink",
     {TarMember::symlink("{top}d", "."), TarMember::directory("{top}d/"),
      TarMember::symlink("{top}d/up", "../x.yaml"), evil("{top}d/up")},
     "member {top}d/ is refused: a directory over d, which an earlier member made a symlink",
     {},
     ""},
    // "top//NAME" stripped of its first component is "/NAME": tar writes it at the absolute path
    // (here in the scratch tree, outside the directory). Kept whole, it is a path inside.
    [] {
      HostileRow row{"DoubleSlashAfterTheTop",
                     {evil("top/{scratch}/outside/escape.yaml")},
                     "member top/{scratch}/outside/escape.yaml is refused: its name, stripped of "
                     "its first component, is an absolute path",
                     {},
                     ""};
      row.keptRefusal = "";
      return row;
    }(),
};

std::string expand(std::string s, bool strip, const std::string& scratch) {
  const std::pair<std::string, std::string> keys[] = {{"{top}", strip ? "top/" : ""},
                                                      {"{scratch}", scratch}};
  for (const auto& k : keys)
    for (size_t at = s.find(k.first); at != std::string::npos; at = s.find(k.first, at)) {
      s.replace(at, k.first.size(), k.second);
      at += k.second.size();
    }
  for (size_t at = s.find("{#"); at != std::string::npos; at = s.find("{#", at)) {
    const size_t end = s.find('}', at);
    const std::string number =
        std::to_string(std::stoul(s.substr(at + 2, end - at - 2)) + (strip ? 1 : 0));
    s.replace(at, end + 1 - at, number);
    at += number.size();
  }
  return s;
}

// The archive of a row's first members (`members`, or `raw` when set).
std::vector<uint8_t> archiveOf(const std::vector<TarMember>& members, const RawStream& raw,
                               bool strip, const std::string& scratch) {
  if (raw) {
    const rawtar::Bytes top = strip ? rawtar::dir("top/") : rawtar::Bytes();
    return gzip(
        rawtar::cat({top, raw([&](const std::string& s) { return expand(s, strip, scratch); }),
                     rawtar::endBlocks()}));
  }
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

// ombrel-fetch and the libraries of the build tree it loads, copied to `dir` (open to everyone),
// with the guard program beside libombrel as the build puts it, for a user who may not enter
// the build tree (a checkout below /root). Returns the program's path; LD_LIBRARY_PATH must
// name `dir`.
std::string fetchToolCopy(const std::string& dir) {
  const std::string listing = dir + "/ldd";
  runProcess({"ldd", OMBREL_FETCH_PATH}, listing, "");
  const std::vector<uint8_t> bytes = readFile(listing);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string line;
  const std::string buildTree =
      fs::path(OMBREL_FETCH_PATH).parent_path().parent_path().parent_path();
  while (std::getline(lines, line)) {
    // "\tlibombrel.so.1 => /path/to/build/src/libombrel.so.1 (0x...)"
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::string name = line.substr(line.find_first_not_of('\t'), arrow - 1);
    const std::string from = line.substr(arrow + 4, line.rfind(" (") - arrow - 4);
    if (from.compare(0, buildTree.size(), buildTree) != 0) continue;
    fs::copy_file(from, dir + "/" + name, fs::copy_options::overwrite_existing);
    if (name.compare(0, 9, "libombrel") == 0) {
      const fs::path guard = fs::path(from).parent_path() / "ombrel" / "ombrel-tar-guard";
      fs::create_directories(dir + "/ombrel");
      fs::copy_file(guard, dir + "/ombrel/ombrel-tar-guard", fs::copy_options::overwrite_existing);
      ::chmod((dir + "/ombrel").c_str(), 0755);
    }
  }
  const std::string tool = dir + "/ombrel-fetch";
  fs::copy_file(OMBREL_FETCH_PATH, tool, fs::copy_options::overwrite_existing);
  ::chmod(dir.c_str(), 0755);
  return tool;
}

// Each row unpacks as root, and as nobody in a directory of nobody's.
class HostileArchiveTest : public ::testing::TestWithParam<std::tuple<HostileRow, bool, bool>> {
 protected:
  void SetUp() override {
    asNobody_ = std::get<2>(GetParam());
    if (asNobody_ && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    fs::create_directories(scratch_ / OUT);
    if (asNobody_) {
      for (const std::string& d :
           {std::string("work"), std::string("work/a"), std::string("work/a/b")})
        ::chmod((scratch_ / d).c_str(), 0755);
      ::chmod(scratch_.path().c_str(), 0755);
      EXPECT_EQ(::chown((scratch_ / OUT).c_str(), NOBODY, NOBODY), 0);
    }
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
    beforeUntar_ = snapshotOf(scratch_ / OUT);
    if (!asNobody_) return runCaptured([&] { reader->untar(strip); });
    // As nobody, in a child process: what it printed and threw comes back as text.
    const std::string report = inChildAs(NOBODY, [&] {
      const Outcome o = runCaptured([&] { reader->untar(strip); });
      return o.errorType() + "\n" + o.errorText() + "\n" + o.out;
    });
    Outcome o;
    const size_t type = report.find('\n'), text = report.find('\n', type + 1);
    EXPECT_NE(text, std::string::npos) << report;
    if (text == std::string::npos) return o;
    if (type > 0) {
      EXPECT_EQ(report.substr(0, type), "std::runtime_error");
      o.error =
          std::make_exception_ptr(std::runtime_error(report.substr(type + 1, text - type - 1)));
    }
    o.out = report.substr(text + 1);
    return o;
  }

  // A refused archive gives the refusal and leaves the directory as the fetch left it.
  // Otherwise untar() succeeds or tar fails by itself.
  void expectOutcome(const Outcome& o, const std::string& refusal, bool strip) {
    const std::string file = (scratch_ / OUT) + "/yaml.tar.gz";
    if (!refusal.empty() && refusal[0] == '*') {
      const std::string member = expand(refusal.substr(1), strip, scratch_.path());
      const std::string refused = "Unable to unpack " + file + " into " + (scratch_ / OUT) + ": ";
      const std::string stopped = "tar failed to unpack " + file + " into " + (scratch_ / OUT) +
                                  ": exit status 2, first at member " + member + ": ";
      const std::string text = o.errorText();
      EXPECT_TRUE((text.compare(0, refused.size(), refused) == 0 &&
                   text.find(member) != std::string::npos) ||
                  text.compare(0, stopped.size(), stopped) == 0)
          << text;
      EXPECT_EQ(o.out, "");
      return;
    }
    if (!refusal.empty()) {
      EXPECT_EQ(o.errorType(), "std::runtime_error");
      EXPECT_EQ(o.errorText(), "Unable to unpack " + file + " into " + (scratch_ / OUT) + ": " +
                                   expand(refusal, strip, scratch_.path()));
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(differences(beforeUntar_, snapshotOf(scratch_ / OUT)), std::vector<std::string>());
      return;
    }
    if (!o.threw()) return;
    EXPECT_EQ(o.errorType(), "std::runtime_error");
    const std::string prefix = "tar failed to unpack " + file + " into ";
    EXPECT_EQ(o.errorText().substr(0, prefix.size()), prefix) << o.errorText();
  }

  // The board of the row, serving its first archive, its later one and a good one.
  void startBoard(const HostileRow& row, bool strip) {
    const std::vector<uint8_t> first = archiveOf(row.members, row.raw, strip, scratch_.path());
    velk_emu::BoardBuilder builder;
    builder.capacity(1 << 20).tarball(first, FIRST_AT).bytesAt(good_, GOOD_AT);
    if (!row.later.empty())
      builder.bytesAt(archiveOf(row.later, nullptr, strip, scratch_.path()), SECOND_AT);
    model_ = builder.build();
    server_.reset(new velk_emu::BoardServer(model_, freshBoardIp(), velk_emu::DEFAULT_PORT));
    if (row.planted) {
      const std::string link = (scratch_ / OUT) + "/" + row.planted;
      fs::create_symlink(scratch_ / "outside", link);
      EXPECT_EQ(::lchown(link.c_str(), 4321, 4321), 0);
    }
  }
  void moveRegister(uint32_t at) { model_->setRegisterValue(velk_emu::TARBALL_ADDR_REGISTER, at); }

  // Nothing outside the output directory changed since `before`, nothing at /abs, and no
  // special file inside.
  void expectNothingOutside(const Snapshot& before, bool absBefore) {
    const std::vector<std::string> changed = differences(before, snapshotOf(scratch_.path()), OUT);
    EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
    if (!absBefore) {
      EXPECT_FALSE(pathExists("/abs")) << "an absolute member was written at /abs";
    }
    EXPECT_EQ(specialFilesIn(scratch_ / OUT), std::vector<std::string>());
  }

  ScratchDir scratch_;
  ScratchDir logs_;  // what programs print, kept out of the judged tree
  Snapshot beforeUntar_;
  bool asNobody_ = false;
  const std::vector<uint8_t> good_ = tarGz(sampleTree(7, 3, 200));
  boost::shared_ptr<velk_emu::BoardModel> model_;
  std::unique_ptr<velk_emu::BoardServer> server_;
};

TEST_P(HostileArchiveTest, NothingOutsideTheOutputDirectoryIsCreatedOrChanged) {
  const HostileRow& row = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  const bool absBefore = pathExists("/abs");
  startBoard(row, strip);
  const std::string ip = server_->ip();
  const char* refusal = !strip && row.keptRefusal ? row.keptRefusal : row.refusal;

  const Snapshot before = snapshotOf(scratch_.path());
  const Outcome unpacked = fetchAndUnpack(ip, strip);
  expectOutcome(unpacked, refusal, strip);
  std::printf("%s, untar(%s): %s\n", row.name, strip ? "true" : "false",
              unpacked.threw() ? unpacked.errorText().c_str() : "unpacked");
  if (!row.later.empty()) {
    moveRegister(SECOND_AT);
    const Outcome later = fetchAndUnpack(ip, strip);
    expectOutcome(later, row.laterRefusal, strip);
    std::printf("%s, later archive: %s\n", row.name,
                later.threw() ? later.errorText().c_str() : "unpacked");
  }
  expectNothingOutside(before, absBefore);

  // Inside the output directory no file keeps another user's ownership or a set-id bit.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(scratch_ / OUT, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << it->path();
    // The fetched file is root's; what tar made belongs to whoever ran it.
    if (it->path() == (scratch_ / OUT) + "/yaml.tar.gz") continue;
    EXPECT_EQ(st.st_uid, asNobody_ ? NOBODY : ::geteuid()) << it->path();
  }

  // The next fetch into the same directory ends, with the archive in a regular file.
  moveRegister(GOOD_AT);
  const Outcome next = boundedRun(
      [&] {
        Ombrel reader = IOmbrel::create(ip);
        reader->setOutputDir(scratch_ / OUT);
        reader->readTarball();
      },
      std::chrono::seconds(60));
  EXPECT_FALSE(next.threw()) << next.errorText();
  struct stat st;
  ASSERT_EQ(::lstat(((scratch_ / OUT) + "/yaml.tar.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readRegularFile((scratch_ / OUT) + "/yaml.tar.gz"), expectedOutputFile(good_));
}

// The same archives fetched and unpacked by ombrel-fetch, as root and as nobody. The tool
// unpacks into a private directory of its own and moves what is on disk into the output
// directory: it ends with 0 (fetched) or 3 (the archive is refused or stopped), a refusal
// leaves the directory exactly as it was, and its one line on standard error names the board.
TEST_P(HostileArchiveTest, ThroughOmbrelFetchNothingOutsideAndARefusalLeavesTheDirectory) {
  const HostileRow& row = std::get<0>(GetParam());
  const bool strip = std::get<1>(GetParam());
  const bool absBefore = pathExists("/abs");
  startBoard(row, strip);
  const std::string ip = server_->ip();
  std::string tool = OMBREL_FETCH_PATH;
  std::unique_ptr<EnvGuard> libraries;
  if (asNobody_) {
    const std::string bin = logs_ / "bin";
    fs::create_directories(bin);
    ::chmod(logs_.path().c_str(), 0755);
    tool = fetchToolCopy(bin);
    libraries.reset(new EnvGuard("LD_LIBRARY_PATH", bin));
  }
  std::vector<std::string> command;
  if (asNobody_) command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  command.insert(command.end(), {tool, "--dir", scratch_ / OUT});
  if (!strip) command.push_back("--keep-root");
  command.push_back(ip);

  const Snapshot before = snapshotOf(scratch_.path());
  for (const char* run : {"first", "later"}) {
    if (run == std::string("later")) {
      if (row.later.empty()) break;
      moveRegister(SECOND_AT);
    }
    SCOPED_TRACE(std::string(run) + " fetch");
    const Snapshot dirBefore = snapshotOf(scratch_ / OUT);
    const ProcessResult result =
        runProcess(command, logs_ / "out", logs_ / "err", std::chrono::seconds(60));
    ASSERT_TRUE(result.finished) << "ombrel-fetch did not end in time";
    const int status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    const std::vector<uint8_t> errBytes = readFile(logs_ / "err");
    const std::string err(errBytes.begin(), errBytes.end());
    std::printf("%s, ombrel-fetch%s, %s fetch: %s%s", row.name, strip ? "" : " --keep-root", run,
                describeStatus(result).c_str(), err.empty() ? "\n" : (": " + err).c_str());
    EXPECT_TRUE(status == 0 || status == 3) << describeStatus(result) << "\n" << err;
    if (status != 3) continue;
    EXPECT_EQ(differences(withoutDirectoryTimes(dirBefore),
                          withoutDirectoryTimes(snapshotOf(scratch_ / OUT))),
              std::vector<std::string>());
    // The tool's one line, last, names the board; tar's own lines, when tar failed, come first.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    std::istringstream lines(err);
    std::vector<std::string> tool;
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, 5, "tar: ") != 0) tool.push_back(line);
    ASSERT_EQ(tool.size(), 1u) << err;
    const std::string prefix = "ombrel-fetch: " + ip + ": ";
    EXPECT_EQ(tool[0].compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_EQ(err.compare(err.size() - tool[0].size() - 1, std::string::npos, tool[0] + "\n"), 0)
        << err;
  }
  expectNothingOutside(before, absBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, HostileArchiveTest,
    ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool(), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HostileRow, bool, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_StripRoot" : "_KeepRoot") +
             (std::get<2>(info.param) ? "_AsNobody" : "");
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
      TarMember::file("top/common.yaml", "shared: 1\n"),
      TarMember::directory("top/sub/"),
      TarMember::symlink("top/sub/up.yaml", "../common.yaml"),
      TarMember::symlink("top/v2/root", ".."),
  };
  velk_emu::BoardServer server(boardWith(tarGz(members), FIRST_AT, 1 << 20), freshBoardIp(),
                               velk_emu::DEFAULT_PORT);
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
  EXPECT_EQ(fs::read_symlink(scratch / "sub/up.yaml"), "../common.yaml");
  EXPECT_EQ(readFile(scratch / "sub/up.yaml"),
            (std::vector<uint8_t>{'s', 'h', 'a', 'r', 'e', 'd', ':', ' ', '1', '\n'}));
  EXPECT_EQ(readFile(scratch / "v2/root/common.yaml"), readFile(scratch / "common.yaml"));
}

// The options that hold the line come after the documented argument list, each one argument.
// tar reads the checked archive on its standard input and runs in the fresh directory it
// unpacks into, whatever the paths.
TEST(TarInvocation, SafetyOptionsFollowTheDocumentedArguments) {
  ScratchDir scratch;
  fs::create_directory(scratch / "bin");
  // tar holds no descriptor of the host's and writes only beneath its directory: the record
  // goes on its standard error, which reaches the host's.
  const std::string script =
      "#!/bin/bash\nfor a in \"$@\"; do printf 'tar argument: %s\\n' \"$a\" >&2; done\n";
  writeFile(scratch / "bin/tar", std::vector<uint8_t>(script.begin(), script.end()));
  ::chmod((scratch / "bin/tar").c_str(), 0755);
  velk_emu::BoardServer server(boardWith(tarGz(sampleTree(3, 1, 10)), FIRST_AT, 1 << 20),
                               freshBoardIp(), velk_emu::DEFAULT_PORT);
  Ombrel reader;
  ASSERT_FALSE(runCaptured([&] { reader = IOmbrel::create(server.ip()); }).threw());
  reader->setOutputDir(scratch / "out dir");
  // untar() reads and judges the archive beside tar.
  fs::create_directory(scratch / "out dir");
  writeFile(scratch / "out dir/yaml.tar.gz", tarGz(sampleTree(3, 1, 10)));

  const std::vector<std::string> safety = {"--no-same-owner", "--no-same-permissions",
                                           "--force-local"};
  for (bool strip : {false, true}) {
    EnvGuard path("PATH", (scratch / "bin") + ":" + std::getenv("PATH"));
    const Outcome outcome = runCaptured([&] { reader->untar(strip); });
    ASSERT_FALSE(outcome.threw()) << outcome.errorText();
    std::vector<std::string> expected = {"-zxf", "-", "-C", "."};
    if (strip) expected.push_back("--strip-components=1");
    expected.insert(expected.end(), safety.begin(), safety.end());
    std::vector<std::string> args;
    std::istringstream lines(outcome.err);
    const std::string prefix = "tar argument: ";
    for (std::string line; std::getline(lines, line);)
      if (line.compare(0, prefix.size(), prefix) == 0) args.push_back(line.substr(prefix.size()));
    EXPECT_EQ(args, expected) << "untar(" << strip << ")";
  }
}

// --- Output directories that tar could take for something else ---------------------------------

// Puts the working directory back at the end of a scope.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Ignores SIGCHLD, as some hosts do, for the life of a scope.
class SigchldIgnored {
 public:
  SigchldIgnored() { saved_ = ::signal(SIGCHLD, SIG_IGN); }
  ~SigchldIgnored() { ::signal(SIGCHLD, saved_); }

 private:
  void (*saved_)(int);
};

struct DirRow {
  const char* name;
  const char* dir;  // relative to the scratch tree, which is the working directory
  bool ignoreSigchld;
};
const DirRow DIR_ROWS[] = {
    // A colon before the first slash: a remote archive "host:path" to tar without --force-local.
    {"ColonLikeAHostAndPort", "localhost:7", false},
    {"ColonLikeABoardName", "board:7", false},
    {"LeadingDash", "-x", false},
    {"Blanks", "out dir with blanks", false},
    {"DashAndColonNested", "-C:x/y z", false},
    {"SigchldIgnoredByTheHost", "plain", true},
};

class OutputDirTest : public ::testing::TestWithParam<DirRow> {};

TEST_P(OutputDirTest, FetchAndUnpackStayInTheDirectory) {
  const DirRow& row = GetParam();
  ScratchDir scratch;
  fs::create_directories(scratch / "bin");
  // A remote shell that leaves a mark: tar must never start one.
  const std::string rsh = "#!/bin/sh\ntouch " + (scratch / "rsh-ran") + "\nexit 1\n";
  for (const char* name : {"rsh", "ssh", "remsh"}) {
    writeFile(scratch / ("bin/" + std::string(name)), std::vector<uint8_t>(rsh.begin(), rsh.end()));
    ::chmod((scratch / ("bin/" + std::string(name))).c_str(), 0755);
  }
  EnvGuard path("PATH", (scratch / "bin") + ":" + std::getenv("PATH"));
  fs::create_directories(scratch / row.dir);
  const std::vector<TarMember> tree = sampleTree(11, 3, 100);
  velk_emu::BoardServer server(boardWith(tarGz(tree), FIRST_AT, 1 << 20), freshBoardIp(),
                               velk_emu::DEFAULT_PORT);

  CwdGuard cwd(scratch.path());
  const Snapshot before = snapshotOf(scratch.path());
  Outcome outcome;
  {
    std::unique_ptr<SigchldIgnored> ignored(row.ignoreSigchld ? new SigchldIgnored : nullptr);
    outcome = runCaptured([&] {
      Ombrel reader = IOmbrel::create(server.ip());
      reader->setOutputDir(row.dir);
      reader->readTarball();
      reader->untar(true);
    });
  }
  ASSERT_FALSE(outcome.threw()) << outcome.errorText() << "\n" << outcome.err;
  EXPECT_NE(outcome.out.find(std::string("The tarball was ungziped and untared on ") + row.dir),
            std::string::npos);
  EXPECT_FALSE(pathExists(scratch / "rsh-ran"));
  EXPECT_EQ(differences(before, snapshotOf(scratch.path()), row.dir), std::vector<std::string>());
  for (const TarMember& m : tree) {
    if (m.type != TarMember::FILE) continue;
    EXPECT_EQ(readRegularFile(scratch / (std::string(row.dir) + "/" + m.name.substr(4))),
              std::vector<uint8_t>(m.contents.begin(), m.contents.end()));
  }
  EXPECT_EQ(specialFilesIn(scratch / row.dir), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Dirs, OutputDirTest, ::testing::ValuesIn(DIR_ROWS), RowName());

// --- As an unprivileged user -------------------------------------------------------------------

// A user without privileges can make FIFOs but no device nodes, so the FIFO that would block
// every later fetch is the danger here. ombrel-fetch runs as nobody, once with the hostile
// archive and once with a good one, each with a time bound.
struct UnprivilegedRow {
  const char* name;
  TarMember member;
  const char* refusal;
};
const UnprivilegedRow UNPRIVILEGED_ROWS[] = {
    {"FifoNamedLikeTheOutputFile", TarMember::fifo("top/yaml.tar.gz"),
     "member top/yaml.tar.gz is refused: it is a FIFO"},
    {"CharacterDeviceNamedLikeTheOutputFile", TarMember::charDevice("top/yaml.tar.gz", 1, 3),
     "member top/yaml.tar.gz is refused: it is a character device"},
    {"DotDotSymlinkThatLeaves", TarMember::symlink("top/up.yaml", "../x.yaml"),
     "member top/up.yaml is refused: a symlink to ../x.yaml leads out of the directory"},
};

class UnprivilegedTest : public ::testing::TestWithParam<UnprivilegedRow> {};

TEST_P(UnprivilegedTest, RefusedAndTheNextFetchEndsWithARegularFile) {
  const UnprivilegedRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as nobody";
  ScratchDir scratch;
  const std::string out = scratch / "out";
  fs::create_directories(out);
  ::chmod(scratch.path().c_str(), 0755);
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  const std::vector<uint8_t> good = tarGz(sampleTree(12, 2, 100));
  boost::shared_ptr<velk_emu::BoardModel> model =
      velk_emu::BoardBuilder()
          .capacity(1 << 20)
          .tarball(tarGz({TarMember::directory("top/"), row.member}), FIRST_AT)
          .bytesAt(good, GOOD_AT)
          .build();
  velk_emu::BoardServer server(model, freshBoardIp(), velk_emu::DEFAULT_PORT);
  const std::string bin = scratch / "bin";
  fs::create_directories(bin);
  const std::string tool = fetchToolCopy(bin);
  ASSERT_TRUE(pathExists(bin + "/libombrel.so.1")) << "the library was not found with ldd";
  EnvGuard libraries("LD_LIBRARY_PATH", bin);
  const std::vector<std::string> fetch = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "--dir",
      out,       server.ip()};

  const ProcessResult hostile =
      runProcess(fetch, scratch / "out1", scratch / "err1", std::chrono::seconds(60));
  ASSERT_TRUE(hostile.finished);
  EXPECT_FALSE(succeeded(hostile));
  const std::vector<uint8_t> err = readFile(scratch / "err1");
  EXPECT_NE(std::string(err.begin(), err.end()).find(row.refusal), std::string::npos)
      << std::string(err.begin(), err.end());
  EXPECT_EQ(specialFilesIn(out), std::vector<std::string>());

  model->setRegisterValue(velk_emu::TARBALL_ADDR_REGISTER, GOOD_AT);
  const ProcessResult next =
      runProcess(fetch, scratch / "out2", scratch / "err2", std::chrono::seconds(60));
  EXPECT_TRUE(succeeded(next)) << describeStatus(next);
  struct stat st;
  ASSERT_EQ(::lstat((out + "/yaml.tar.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(readRegularFile(out + "/yaml.tar.gz"), expectedOutputFile(good));
}

INSTANTIATE_TEST_SUITE_P(Rows, UnprivilegedTest, ::testing::ValuesIn(UNPRIVILEGED_ROWS), RowName());

}  // namespace
}  // namespace ombrel_test
