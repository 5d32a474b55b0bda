// The shared helpers' promises that the other folders' tests build on: what the tar writer
// writes is what GNU tar reads, the stored gzip holds the tar stream at the places it says, and
// the two details of a snapshot see what they say.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

// GNU tar's verbose listing of `archive`, numeric owners, one entry per line with the date and
// time left out and blanks collapsed: "MODE UID/GID SIZE NAME...".
std::vector<std::string> listing(const ScratchDir& scratch, const std::vector<uint8_t>& archive) {
  writeFile(scratch / "listed.tar", archive);
  ProcessOptions options;
  options.outFile = scratch / "list.out";
  options.errFile = scratch / "list.err";
  const ProcessResult listed =
      runProcess({"tar", "--numeric-owner", "-tvf", scratch / "listed.tar"}, options);
  EXPECT_TRUE(succeeded(listed)) << describeStatus(listed) << readText(scratch / "list.err");
  std::vector<std::string> lines;
  std::istringstream in(readText(scratch / "list.out"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    std::string kept;
    for (size_t i = 0; i < w.size(); ++i)
      if (i != 3 && i != 4) kept += (kept.empty() ? "" : " ") + w[i];
    lines.push_back(kept);
  }
  return lines;
}

TEST(TarWriter, GnuTarReadsEveryMemberTypeWithItsModeOwnerAndLongNames) {
  ScratchDir scratch;
  const std::string longName = "top/" + std::string(150, 'n') + ".yaml";
  const std::string longTarget = "../" + std::string(120, 't');
  TarMember owned = TarMember::file("top/owned.yaml", "x: 1\n", 0600);
  owned.uid = 4321;
  owned.gid = 1234;
  const std::vector<std::string> got = listing(
      scratch,
      ustarArchive({TarMember::directory("top/"), owned, TarMember::file(longName, "long: 1\n"),
                    TarMember::symlink("top/far", longTarget),
                    TarMember::hardlink("top/again", "top/owned.yaml"),
                    TarMember::charDevice("top/null", 1, 3),
                    TarMember::blockDevice("top/disk", 7, 0), TarMember::fifo("top/pipe")}));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "drwxr-xr-x 0/0 0 top/",
                     "-rw------- 4321/1234 5 top/owned.yaml",
                     "-rw-r--r-- 0/0 8 " + longName,
                     "lrwxrwxrwx 0/0 0 top/far -> " + longTarget,
                     "hrw-r--r-- 0/0 0 top/again link to top/owned.yaml",
                     "crw-rw-rw- 0/0 1,3 top/null",
                     "brw-rw-rw- 0/0 7,0 top/disk",
                     "prw-rw-rw- 0/0 0 top/pipe",
                 }));
}

// Past one stored block of 65535 bytes: the second block's header sits where gzip.h says.
TEST(GzipWriter, StoredLevelKeepsTheDataAtKnownPlaces) {
  std::vector<uint8_t> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> gz = gzip(data, 0);
  ASSERT_EQ(gz.size(), 10 + 5 + 65535 + 5 + (70000 - 65535) + 8);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 65535, gz.begin() + 15));
  EXPECT_TRUE(std::equal(data.begin() + 65535, data.end(), gz.begin() + 15 + 65535 + 5));
}

TEST(Snapshot, EverythingSeesAReplacedFileAndDirectoryTimesWhereContentsDoesNot) {
  ScratchDir scratch;
  const std::string dir = scratch / "tree";
  fs::create_directories(dir + "/sub");
  writeFile(dir + "/sub/a.yaml", {'a', '\n'});
  struct stat st;
  ASSERT_EQ(::stat((dir + "/sub/a.yaml").c_str(), &st), 0);
  const Snapshot everything = snapshotOf(dir);
  const Snapshot contents = snapshotOf(dir, SnapshotDetail::CONTENTS);

  // The same bytes and time in a new file put in its place, and an entry that came and went.
  writeFile(dir + "/sub/new", {'a', '\n'});
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/sub/new").c_str(), times, 0), 0);
  fs::rename(dir + "/sub/new", dir + "/sub/a.yaml");
  fs::create_directory(dir + "/gone");
  fs::remove(dir + "/gone");

  EXPECT_EQ(snapshotOf(dir, SnapshotDetail::CONTENTS), contents);
  EXPECT_EQ(differenceText(contents, snapshotOf(dir, SnapshotDetail::CONTENTS)), "");
  const std::vector<std::string> changed = differences(everything, snapshotOf(dir));
  ASSERT_EQ(changed.size(), 3u) << ::testing::PrintToString(changed);
  EXPECT_EQ(changed[0].rfind("changed . (", 0), 0u) << changed[0];
  EXPECT_EQ(changed[2].rfind("changed sub/a.yaml (", 0), 0u) << changed[2];
  EXPECT_EQ(withoutDirectoryTimes(everything).at("sub"),
            withoutDirectoryTimes(snapshotOf(dir)).at("sub"));

  // A change of what a reader sees shows in both.
  ASSERT_EQ(::chmod((dir + "/sub/a.yaml").c_str(), 0600), 0);
  EXPECT_NE(snapshotOf(dir, SnapshotDetail::CONTENTS), contents);
}

}  // namespace
}  // namespace ombrel_test
