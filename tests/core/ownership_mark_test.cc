// The core's proof of its own directories: only a directory the core marked, still in the DIR
// it was marked in, the caller's and closed to others, counts as the core's.
#include "core/ownership_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/scratch_dir.h"

namespace {

using ombrel::core::Descriptor;
using ombrel::core::MarkKind;
using ombrel::core::MarkVerdict;

int openDir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes DIR/name mode 0700 and marks it as the core does.
void makeMarked(const std::string& dir, const std::string& name, MarkKind kind) {
  ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0700), 0);
  Descriptor dirFd(openDir(dir)), own(openDir(dir + "/" + name));
  ASSERT_EQ(ombrel::core::writeMark(dirFd.get(), own.get(), kind, true), 0);
}

struct MarkCase {
  const char* name;
  // Prepares DIR/.x (and may use the second directory `other`).
  std::function<void(const std::string& dir, const std::string& other)> prepare;
  MarkVerdict expected;
};

class OwnershipMark : public testing::TestWithParam<MarkCase> {};

TEST_P(OwnershipMark, JudgesTheEntry) {
  ombrel_test::ScratchDir dir, other;
  GetParam().prepare(dir.path(), other.path());
  Descriptor dirFd(openDir(dir.path()));
  Descriptor opened;
  EXPECT_EQ(ombrel::core::openMarked(dirFd.get(), ".x", MarkKind::Journal, opened),
            GetParam().expected);
  EXPECT_EQ(opened.valid(), GetParam().expected == MarkVerdict::Ours);
}

const std::string X = "/.x";

INSTANTIATE_TEST_SUITE_P(
    Entries, OwnershipMark,
    testing::Values(
        MarkCase{"Marked",
                 [](const std::string& d, const std::string&) {
                   makeMarked(d, ".x", MarkKind::Journal);
                 },
                 MarkVerdict::Ours},
        MarkCase{"Nothing", [](const std::string&, const std::string&) {}, MarkVerdict::Missing},
        MarkCase{"PlainFile",
                 [](const std::string& d, const std::string&) {
                   Descriptor(::open((d + X).c_str(), O_CREAT | O_WRONLY, 0600));
                 },
                 MarkVerdict::NotDirectory},
        MarkCase{"SymlinkToMarked",
                 [](const std::string& d, const std::string&) {
                   makeMarked(d, ".real", MarkKind::Journal);
                   ASSERT_EQ(::symlink(".real", (d + X).c_str()), 0);
                 },
                 MarkVerdict::NotDirectory},
        MarkCase{"UnmarkedOwn",
                 [](const std::string& d, const std::string&) {
                   ASSERT_EQ(::mkdir((d + X).c_str(), 0700), 0);
                 },
                 MarkVerdict::Unmarked},
        MarkCase{"OpenToGroup",
                 [](const std::string& d, const std::string&) {
                   makeMarked(d, ".x", MarkKind::Journal);
                   ASSERT_EQ(::chmod((d + X).c_str(), 0750), 0);
                 },
                 MarkVerdict::OpenToOthers},
        MarkCase{"OtherKind",
                 [](const std::string& d, const std::string&) {
                   makeMarked(d, ".x", MarkKind::Unpacking);
                 },
                 MarkVerdict::OtherMark},
        // A marked directory of another DIR moved in: its mark names that DIR.
        MarkCase{"MovedFromAnotherDir",
                 [](const std::string& d, const std::string& o) {
                   makeMarked(o, ".x", MarkKind::Journal);
                   ASSERT_EQ(::rename((o + X).c_str(), (d + X).c_str()), 0);
                 },
                 MarkVerdict::OtherMark},
        // A directory of the caller's given a copy of a real mark: the identity is not its own.
        MarkCase{"CopiedMark",
                 [](const std::string& d, const std::string&) {
                   makeMarked(d, ".real", MarkKind::Journal);
                   ASSERT_EQ(::mkdir((d + X).c_str(), 0700), 0);
                   ASSERT_EQ(::link((d + "/.real/.ombrel-mark").c_str(),
                                    (d + X + "/.ombrel-mark").c_str()),
                             0);
                 },
                 MarkVerdict::Unmarked}),
    [](const testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// As root: a directory of another user's, marked or not, is never the caller's.
TEST(OwnershipMarkAsRoot, AnotherUsersDirectoryIsNeverOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  ombrel_test::ScratchDir dir;
  makeMarked(dir.path(), ".x", MarkKind::Journal);
  ASSERT_EQ(::chown((dir / ".x").c_str(), 65534, 65534), 0);
  Descriptor dirFd(openDir(dir.path()));
  Descriptor opened;
  uid_t owner = 0;
  EXPECT_EQ(ombrel::core::openMarked(dirFd.get(), ".x", MarkKind::Journal, opened, &owner),
            MarkVerdict::OtherOwner);
  EXPECT_EQ(owner, 65534u);
  EXPECT_EQ(ombrel::core::describeVerdict(MarkVerdict::OtherOwner, owner), "belongs to user 65534");
}

}  // namespace
