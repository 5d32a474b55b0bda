// Hostile archives through ombrel-fetch, as root and as another user, judged on disk: names
// that tar's strip treats alike ("./top/..." and "top/..."), members that aim at the tool's own
// journal, a name component longer than any file system takes, links that lead out through
// DIR's own entries, and a chain of fetches that tries to write outside DIR. Whatever the
// archive, nothing appears outside DIR, and a refused fetch leaves DIR exactly as it was.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <tuple>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const uint32_t ARCHIVE_AT = 0x10000;

void makeFile(const std::string& path, const std::string& text = "x: 1\n") {
  fs::create_directories(fs::path(path).parent_path());
  writeTextFile(path, text);
}
void makeLink(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
}

// One fetch of a row: the archive tar makes of a source tree, what is planted in DIR first,
// the options, and the status it must end with.
struct Step {
  std::function<void(const std::string& src)> source;
  std::vector<std::string> tarArgs;  // tar -czf ARCHIVE -C src ARGS...
  std::function<void(const std::string& dir)> plant;
  std::vector<std::string> options;
  int status;
};

struct HostileRow {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> present;  // in DIR at the end
  std::vector<std::string> absent;   // not in DIR at the end
};

const std::string longName(300, 'A');

// DIR's own link out of it, as another user may plant it.
void plantOut(const std::string& dir) { fs::create_symlink("../outside", dir + "/planted"); }

const HostileRow hostileRows[] = {
    {"DotSlashNamesUnpackAsTopNamesDo",
     {{[](const std::string& src) {
         makeFile(src + "/top/board.yaml");
         makeFile(src + "/top/net/udp.yaml");
       },
       {"."},
       [](const std::string& dir) { makeFile(dir + "/top/stale.yaml"); },
       {},
       0}},
     {"top/board.yaml", "top/net/udp.yaml", "notes.txt"},
     {"top/stale.yaml", "board.yaml"}},
    {"DotSlashNamesRefusedOnDiskLeaveDirAsBefore",
     {{[](const std::string& src) {
         makeFile(src + "/top/board.yaml");
         makeLink("../planted/x", src + "/top/via");
       },
       {"."},
       plantOut,
       {},
       3}},
     {"notes.txt"},
     {"top"}},
    {"MembersUnderTheJournalKeepingTheRoot",
     {{[](const std::string& src) {
         makeFile(src + "/.yaml.tar.gz.ombrel-fetch/pending", "");
         makeFile(src + "/.yaml.tar.gz.ombrel-fetch/tree.journal", ".ombrel-unpack.planted");
       },
       {"."},
       nullptr,
       {"--keep-root"},
       3}},
     {"notes.txt"},
     {".yaml.tar.gz.ombrel-fetch"}},
    {"MembersUnderTheJournalStripped",
     {{[](const std::string& src) {
         makeFile(src + "/.yaml.tar.gz.ombrel-fetch/pending", "");
         makeFile(src + "/.yaml.tar.gz.ombrel-fetch/tree.journal", ".ombrel-unpack.planted");
       },
       {"."},
       nullptr,
       {},
       3}},
     {"notes.txt"},
     {".yaml.tar.gz.ombrel-fetch"}},
    // No file system takes it: tar fails; DIR is not wedged, the next fetch succeeds.
    {"LongNameComponent",
     {{[](const std::string& src) { makeFile(src + "/top/long/x.yaml"); },
       {"--transform", "s,^top/long,top/" + longName + ",", "top"},
       nullptr,
       {},
       3},
      {[](const std::string& src) { makeFile(src + "/top/board.yaml"); }, {"top"}, nullptr, {}, 0}},
     {"board.yaml", "notes.txt"},
     {}},
    {"LinkThroughDirsOwnLinkOut",
     {{[](const std::string& src) { makeLink("planted/evil.yaml", src + "/top/via"); },
       {"top"},
       plantOut,
       {},
       3}},
     {"notes.txt"},
     {"via"}},
    // NAME in a subdirectory of DIR: that subdirectory is the tool's, and no link leads into it.
    {"LinkIntoTheDirectoryOfANameWithADirectoryPart",
     {{[](const std::string& src) { makeLink("keep/yaml.tar.gz", src + "/top/latest"); },
       {"top"},
       [](const std::string& dir) { fs::create_directories(dir + "/keep"); },
       {"--file", "keep/yaml.tar.gz"},
       3}},
     {"notes.txt", "keep"},
     {"latest", "keep/yaml.tar.gz"}},
    // The archive's directory replaces DIR's link of the same name; nothing is written through
    // it.
    {"MemberOverDirsOwnLinkOut",
     {{[](const std::string& src) { makeFile(src + "/top/planted/evil.yaml"); },
       {"top"},
       plantOut,
       {},
       0}},
     {"planted/evil.yaml"},
     {}},
    // The first fetch leaves a link that stays inside; then a link out is planted where it
    // points; the second fetch writes under the first link's name.
    {"ChainOfTwoFetches",
     {{[](const std::string& src) { makeLink("planted/x", src + "/top/hop"); },
       {"top"},
       nullptr,
       {},
       0},
      {[](const std::string& src) { makeFile(src + "/top/hop/evil.yaml"); },
       {"top"},
       plantOut,
       {},
       0}},
     {"hop/evil.yaml"},
     {}},
};

struct User {
  const char* name;
  int uid;
};
const User users[] = {{"AsRoot", 0}, {"AsNobody", 65534}};

typedef std::tuple<HostileRow, User> HostileCase;
std::string hostileCaseName(const ::testing::TestParamInfo<HostileCase>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class FetchHostileTest : public LibraryTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // Everything below the scratch directory to `uid`, so that another user can work in it.
  void giveTo(int uid) {
    if (uid == 0) return;
    ::chown(scratch_.path().c_str(), uid, uid);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(scratch_.path()))
      ::lchown(e.path().c_str(), uid, uid);
  }
};

TEST_P(FetchHostileTest, NothingOutsideDirAndRefusalsLeaveItAsItWas) {
  const HostileRow& row = std::get<0>(GetParam());
  const User& user = std::get<1>(GetParam());
  const std::string dir = scratch_ / "out";
  const std::string outside = scratch_ / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  writeTextFile(dir + "/notes.txt", "the user's own\n");

  for (size_t i = 0; i < row.steps.size(); ++i) {
    const Step& step = row.steps[i];
    SCOPED_TRACE("fetch " + std::to_string(i + 1));
    const std::string work = scratch_ / ("work" + std::to_string(i));
    const std::string src = work + "/src";
    fs::create_directories(src);
    step.source(src);
    const std::vector<uint8_t> archive = tarGzOfDirectory(work, src, step.tarArgs);
    startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, ARCHIVE_AT).build(),
               freshBoardIp());
    if (step.plant) step.plant(dir);
    giveTo(user.uid);
    const Snapshot before = snapshotOf(dir, SnapshotDetail::CONTENTS);
    std::string err;

    const ProcessResult result =
        fetchAs(user.uid, step.options, dir, ip_, scratch_ / "fetch.err", err);

    EXPECT_EQ(result.exitStatus(), step.status) << describeStatus(result) << "\n" << err;
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside DIR";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/.yaml.tar.gz.ombrel-fetch")))
        << "the journal stayed";
    if (step.status != 0) {
      // tar's own lines may come first; the tool's one line says what and where.
      EXPECT_NE(err.find("ombrel-fetch: " + ip_ + ": the archive in the PROM from "),
                std::string::npos)
          << err;
      const Snapshot after = snapshotOf(dir, SnapshotDetail::CONTENTS);
      EXPECT_EQ(after, before) << differenceText(before, after);
    }
  }
  for (const std::string& path : row.present)
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir + "/" + path))) << path;
  for (const std::string& path : row.absent)
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + path))) << path;
  EXPECT_EQ(readText(dir + "/notes.txt"), "the user's own\n");
}

INSTANTIATE_TEST_SUITE_P(Archives, FetchHostileTest,
                         ::testing::Combine(::testing::ValuesIn(hostileRows),
                                            ::testing::ValuesIn(users)),
                         hostileCaseName);

}  // namespace
}  // namespace ombrel_test
