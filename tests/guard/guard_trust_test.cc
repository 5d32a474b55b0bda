// Which guard program runs: the library's is the one beside its own file as it was when the
// library was loaded, whatever the working directory is by the time untar() runs; ombrel-fetch
// finds its own without loading the library; and only a guard that root or the caller owns, in
// folders that no one else may write, is run at all.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <filesystem>

#include "core/failure.h"
#include "tests/common/raw_tar.h"
#include "tests/guard/guard_support.h"
#include "velk_emu/board_builder.h"
#include "velk_emu/board_server.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using ombrel::core::CoreError;
using ombrel::core::FailureKind;
using ombrel::core::GuardProcess;

// Where the tests make guards of their own: beside this program, in the build tree (root's in
// CI, or the caller's), not below the world-writable /tmp.
std::string testProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// ---- Who owns the guard and the folders above it -------------------------------------------

struct TrustRow {
  const char* name;
  // Done to a copy of the guard at <scratch>/real/ombrel/ombrel-tar-guard, reached through
  // <scratch>/link, a link to <scratch>/real.
  void (*spoil)(const std::string& scratch);
  const char* refused;  // the path named and why ("{scratch}" the scratch folder); "" runs
};
const TrustRow TRUST_ROWS[] = {
    {"RootsOwnCopy", [](const std::string&) {}, ""},
    {"AFolderOfNobodys",
     [](const std::string& s) { ::chown((s + "/real/ombrel").c_str(), NOBODY, NOBODY); },
     "{scratch}/real/ombrel belongs to nobody (uid 65534), neither root nor the caller"},
    {"AFolderTheGroupMayWrite",
     [](const std::string& s) { ::chmod((s + "/real/ombrel").c_str(), 0775); },
     "{scratch}/real/ombrel, owned by root (uid 0), may be written by others than its owner"},
    {"AFolderAboveOthersMayWrite", [](const std::string& s) { ::chmod(s.c_str(), 0757); },
     "{scratch}, owned by root (uid 0), may be written by others than its owner"},
    // Sticky but another's: its owner may still rename what lies in it.
    {"AStickyFolderOfNobodys",
     [](const std::string& s) {
       ::chmod((s + "/real").c_str(), 01777);
       ::chown((s + "/real").c_str(), NOBODY, NOBODY);
     },
     "{scratch}/real belongs to nobody (uid 65534), neither root nor the caller"},
    // Sticky and root's, as /tmp: no one else renames or removes what lies in it.
    {"AStickyFolderOfRoots", [](const std::string& s) { ::chmod((s + "/real").c_str(), 01777); },
     ""},
    {"AGuardOfNobodys",
     [](const std::string& s) {
       ::chown((s + "/real/ombrel/ombrel-tar-guard").c_str(), NOBODY, NOBODY);
     },
     "{scratch}/real/ombrel/ombrel-tar-guard belongs to nobody (uid 65534), neither root nor the "
     "caller"},
    {"AGuardOthersMayWrite",
     [](const std::string& s) { ::chmod((s + "/real/ombrel/ombrel-tar-guard").c_str(), 0757); },
     "{scratch}/real/ombrel/ombrel-tar-guard, owned by root (uid 0), may be written by others "
     "than its owner"},
    // The link lies in a folder of root's, but is nobody's.
    {"ALinkOfNobodys",
     [](const std::string& s) { ::lchown((s + "/link").c_str(), NOBODY, NOBODY); },
     "{scratch}/link belongs to nobody (uid 65534), neither root nor the caller"},
};
class GuardTrustTest : public ::testing::TestWithParam<TrustRow> {};

TEST_P(GuardTrustTest, OnlyAGuardOfRootsInFoldersOfRootsRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to nobody";
  const TrustRow& row = GetParam();
  ScratchDir scratch("guard-trust-", testProgramFolder());
  ::chmod(scratch.path().c_str(), 0755);
  fs::create_directories(scratch / "real/ombrel");
  ::chmod((scratch / "real").c_str(), 0755);
  ::chmod((scratch / "real/ombrel").c_str(), 0755);
  fs::copy_file(GUARD, scratch / "real/ombrel/ombrel-tar-guard");
  ::chmod((scratch / "real/ombrel/ombrel-tar-guard").c_str(), 0755);
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  row.spoil(scratch.path());
  const std::string ran = scratch / "ran";

  OpenRequest open({"touch", ran}, scratch.path(), RunOptions{"", false});
  open.request.guardPath = scratch / "link/ombrel/ombrel-tar-guard";
  std::string said;
  try {
    GuardProcess guard(open.request);
    said = ombrel::core::describeExit(guard.wait().status);
  } catch (const CoreError& e) {
    EXPECT_EQ(e.failure().kind, FailureKind::GuardUnavailable);
    EXPECT_EQ(e.failure().guardPath, open.request.guardPath);
    said = e.what();
  }
  std::string refused = row.refused;
  for (size_t at; (at = refused.find("{scratch}")) != std::string::npos;)
    refused.replace(at, 9, scratch.path());
  if (refused.empty()) {
    EXPECT_EQ(said, "exit status 0");
    EXPECT_TRUE(fs::exists(ran));
  } else {
    EXPECT_EQ(said, "the guard program " + open.request.guardPath + " cannot be run: " + refused);
    EXPECT_FALSE(fs::exists(ran));
  }
}
INSTANTIATE_TEST_SUITE_P(Owners, GuardTrustTest, ::testing::ValuesIn(TRUST_ROWS), RowName());

// ---- A host that loaded the library by a relative name ---------------------------------------

// The host starts in the build tree, where its run path "lib" finds libombrel, and changes
// into DIR, which nobody may write and where nobody planted lib/ombrel/ombrel-tar-guard: the
// guard beside the library as it was loaded runs, never the planted one, and the archive is
// unpacked.
TEST(RelativeHost, APlantedGuardInTheNewWorkingDirectoryNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant as nobody";
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string dir = scratch / "dir", marker = scratch / "dir/planted-ran";
  fs::create_directory(dir);
  ::chown(dir.c_str(), NOBODY, NOBODY);
  ::chmod(dir.c_str(), 0777);
  ProcessOptions asNobody;
  asNobody.uid = static_cast<int>(NOBODY);
  const ProcessResult planted = runProcess(
      {"/bin/sh", "-c",
       "cd '" + dir + "' && mkdir -p lib/ombrel && printf '#!/bin/sh\\necho planted > " + marker +
           "\\n' > lib/ombrel/ombrel-tar-guard && chmod 755 lib/ombrel/ombrel-tar-guard"},
      asNobody, std::chrono::seconds(10));
  ASSERT_TRUE(succeeded(planted)) << describeStatus(planted);
  ASSERT_TRUE(fs::exists(dir + "/lib/ombrel/ombrel-tar-guard"));
  const rawtar::Bytes tar = rawtar::tarOf({rawtar::file("top/a.yaml", "a\n")});
  writeFile(dir + "/yaml.tar.gz", gzip(std::vector<uint8_t>(tar.begin(), tar.end())));

  const std::string ip = freshBoardIp();
  velk_emu::BoardServer board(
      velk_emu::BoardBuilder().capacity(1 << 16).tarballAddress(0x2000).build(), ip,
      velk_emu::DEFAULT_PORT);
  const std::string log = scratch / "host.log";
  const ProcessResult host = runProcess({"/bin/sh", "-c",
                                         std::string("cd '") + BUILD_TREE + "' && exec '" +
                                             RELATIVE_HOST + "' " + ip + " '" + dir + "'"},
                                        log, log, std::chrono::seconds(60));
  const std::string said = textOrEmpty(log);
  EXPECT_FALSE(fs::exists(marker)) << said;
  EXPECT_EQ(describeStatus(host), "exit status 0") << said;
  std::printf("%s", said.c_str());
  EXPECT_EQ(textOrEmpty(dir + "/top/a.yaml"), "a\n") << said;
}

// ombrel-fetch finds the guard from its own file and holds the core once: it does not load
// libombrel, which would bring a second copy.
TEST(ToolGuard, TheToolDoesNotLoadTheLibrary) {
  ScratchDir scratch;
  const ProcessResult listed =
      runProcess({"readelf", "-d", "-W", FETCH_TOOL}, scratch / "dynamic", "");
  ASSERT_TRUE(succeeded(listed)) << describeStatus(listed);
  const std::string dynamic = textOrEmpty(scratch / "dynamic");
  EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("libombrel"), std::string::npos) << dynamic;
}

}  // namespace
}  // namespace ombrel_test
