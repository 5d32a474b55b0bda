// untar() and the journal of an earlier call: a host killed at random while untar() merges an
// archive over an older tree, and one killed at a named step of the core's merge, leave DIR,
// after the next untar(), exactly as before or exactly as after, with nothing of the core's
// left; the next untar() says what it recovered in one line on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "core/failure.h"
#include "core/journal.h"
#include "core/staging.h"
#include "core/unpack.h"
#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
namespace core = ombrel::core;

std::vector<TarMember> treeOf(const std::string& contents, unsigned files) {
  std::vector<TarMember> members = {TarMember::directory("top/")};
  for (unsigned d = 0; d < 10; ++d) {
    const std::string dir = "top/d" + std::to_string(d) + "/";
    members.push_back(TarMember::directory(dir));
    for (unsigned f = 0; f < files / 10; ++f)
      members.push_back(TarMember::file(dir + "f" + std::to_string(f) + ".yaml", contents));
  }
  return members;
}

// DIR without the archive, the times of its directories and inode numbers: two trees unpacked
// alike compare equal.
Snapshot comparable(const std::string& dir) {
  Snapshot snap = withoutDirectoryTimes(snapshotOf(dir));
  snap.erase("yaml.tar.gz");
  static const std::regex inode(" ino [0-9]+");
  for (auto& entry : snap) entry.second = std::regex_replace(entry.second, inode, "");
  return snap;
}

std::vector<std::string> coreLeftovers(const std::string& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(core::STAGING_PREFIX, 0) == 0)
      left.push_back(entry.path().filename().string());
  return left;
}

// A host in a forked child that runs `work` and ends (exit status 0), or is killed by
// `meanwhile`: how it ended (inForkedChild).
int inChild(const std::function<void()>& work, const std::function<void(pid_t)>& meanwhile = {}) {
  return inForkedChild(
      [&] {
        work();
        return 0;
      },
      meanwhile);
}

const char* killStep = nullptr;
void killAtStep(const char* step, size_t) {
  if (std::strcmp(step, killStep) == 0) ::raise(SIGKILL);
}

class JournalHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    oldArchive_ = tarGz(treeOf("old\n", 400));
    newArchive_ = tarGz(treeOf("new contents\n", 400));
    refused_ = tarGz({TarMember::charDevice("top/dev", 1, 3)});
    ip_ = freshBoardIp();
    server_.reset(new velk_emu::BoardServer(boardWith(oldArchive_), ip_, velk_emu::DEFAULT_PORT));
    const Outcome made = runCaptured([&] { reader_ = IOmbrel::create(ip_); });
    ASSERT_FALSE(made.threw()) << made.errorText();
    // The two trees DIR may end as.
    const std::string reference = fresh("reference");
    old_ = comparable(reference);
    untarInto(reference, newArchive_);
    new_ = comparable(reference);
  }

  // untar() of `archive`, put as DIR's yaml.tar.gz; what the host saw.
  Outcome untarInto(const std::string& dir, const std::vector<uint8_t>& archive) {
    writeFile(dir + "/yaml.tar.gz", archive);
    reader_->setOutputDir(dir);
    return runCaptured([&] { reader_->untar(false); });
  }

  // A DIR holding the older tree.
  std::string fresh(const std::string& name) {
    const std::string dir = scratch_ / name;
    fs::create_directories(dir);
    const Outcome o = untarInto(dir, oldArchive_);
    EXPECT_FALSE(o.threw()) << o.errorText();
    return dir;
  }

  std::string state(const std::string& dir) const {
    const Snapshot now = comparable(dir);
    if (now == old_) return "old";
    if (now == new_) return "new";
    return "neither (" + std::to_string(differences(old_, now).size()) + " differences)";
  }

  // The next untar(), of an archive the check refuses: it recovers first and changes nothing
  // after. What it said on standard error about the recovery.
  std::string recoverWithRefusedUntar(const std::string& dir) {
    const Outcome o = untarInto(dir, refused_);
    EXPECT_TRUE(o.threw());
    std::string said;
    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ombrel: ", 0) == 0) said += line + "\n";
    return said;
  }

  ScratchDir scratch_;
  LinkDefaultsGuard defaults_;
  std::string ip_;
  std::unique_ptr<velk_emu::BoardServer> server_;
  Ombrel reader_;
  std::vector<uint8_t> oldArchive_, newArchive_, refused_;
  Snapshot old_, new_;
};

// A host killed at a named step of the core's merge (the core's unpacking run in a child with
// the step hook of the core linked into this test): the library's next untar() puts DIR back
// or completes it, and says so.
TEST_F(JournalHostTest, TheNextUntarSaysWhatItRecovered) {
  struct Row {
    const char* step;
    const char* said;
    const char* state;
  };
  for (const Row& row :
       {Row{"moved", "put back as before", "old"}, Row{"committed", "completed", "new"}}) {
    const std::string dir = fresh(std::string("at-") + row.step);
    writeFile(dir + "/yaml.tar.gz", newArchive_);
    const int status = inChild([&] {
      killStep = row.step;
      core::stepHook = killAtStep;
      const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int archiveFd = ::open((dir + "/yaml.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
      core::UnpackRequest request;
      request.dirFd = dirFd;
      request.archiveFd = archiveFd;
      request.archiveShown = dir + "/yaml.tar.gz";
      request.guardPath = OMBREL_GUARD_PATH;
      request.diagnosticsFd = -1;
      try {
        core::unpackArchive(request);
      } catch (...) {
      }
    });
    ASSERT_EQ(status, 128 + SIGKILL) << row.step << " was not reached";
    EXPECT_EQ(recoverWithRefusedUntar(dir),
              "ombrel: recovered an unfinished unpacking in " + dir + ": " + row.said + "\n");
    EXPECT_EQ(state(dir), row.state);
    EXPECT_EQ(coreLeftovers(dir), std::vector<std::string>());
  }
}

// A host killed at random, 30 times, while untar() merges 400 files over an older tree: each
// time the next untar() leaves DIR exactly old or exactly new, and says so when it recovered.
TEST_F(JournalHostTest, AHostKilledAtRandomLeavesTheDirectoryOldOrNew) {
  // How long a whole untar() takes here, in a child.
  std::chrono::microseconds whole{0};
  {
    const std::string dir = fresh("timed");
    writeFile(dir + "/yaml.tar.gz", newArchive_);
    reader_->setOutputDir(dir);
    const auto start = std::chrono::steady_clock::now();
    inChild([&] { runCaptured([&] { reader_->untar(false); }); });
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start);
    EXPECT_EQ(state(dir), "new");
  }
  std::mt19937 random(4012027);
  std::uniform_int_distribution<long> delay(0, whole.count());
  std::map<std::string, unsigned> seen;
  for (unsigned round = 0; round < 30; ++round) {
    const std::string dir = fresh("round" + std::to_string(round));
    writeFile(dir + "/yaml.tar.gz", newArchive_);
    reader_->setOutputDir(dir);
    const long at = delay(random);
    inChild([&] { runCaptured([&] { reader_->untar(false); }); },
            [&](pid_t child) {
              std::this_thread::sleep_for(std::chrono::microseconds(at));
              ::kill(child, SIGKILL);
            });
    const std::string said = recoverWithRefusedUntar(dir);
    const std::string now = state(dir);
    const std::string prefix = "ombrel: recovered an unfinished unpacking in " + dir + ": ";
    EXPECT_TRUE(said.empty() || (now == "old" && said == prefix + "put back as before\n") ||
                (now == "new" && said == prefix + "completed\n"))
        << "round " << round << " (killed at " << at << " us): " << now << ", said: " << said;
    EXPECT_TRUE(now == "old" || now == "new") << "round " << round << ": " << now;
    EXPECT_EQ(coreLeftovers(dir), std::vector<std::string>()) << "round " << round;
    ++seen[now + (said.empty() ? "" : ", recovered")];
  }
  std::printf("untar() of 400 files over an older tree: %ld us;", static_cast<long>(whole.count()));
  for (const auto& s : seen) std::printf(" %s: %u", s.first.c_str(), s.second);
  std::printf("\n");
}

// Every limit of open descriptors from 4 to 40 in a host whose untar() unpacks over an older
// tree: it succeeds (DIR new) or fails with DIR as before, and nothing of the core's is left.
TEST_F(JournalHostTest, AtEveryDescriptorLimitUntarLeavesTheDirectoryOldOrNew) {
  std::string endings;  // f for a failure, s for a success, by limit
  for (rlim_t limit = 4; limit <= 40; ++limit) {
    const std::string dir = fresh("limit" + std::to_string(limit));
    writeFile(dir + "/yaml.tar.gz", newArchive_);
    reader_->setOutputDir(dir);
    const int status = inChild([&] {
      // The host keeps its standard three; the reader's socket is of no use to untar().
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      const struct rlimit bound = {limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &bound) != 0) ::_exit(3);
      try {
        reader_->untar(false);
      } catch (const std::exception& e) {
        ::_exit(std::string(e.what()).find("could not put back") == std::string::npos ? 1 : 2);
      }
    });
    const int ended = status < 128 ? status : 128;
    const std::string now = state(dir);
    endings += ended == 0 ? 's' : 'f';
    EXPECT_TRUE((ended == 0 && now == "new") || (ended == 1 && now == "old"))
        << "limit " << limit << ": ended " << ended << ", the directory " << now;
    EXPECT_EQ(coreLeftovers(dir), std::vector<std::string>()) << "limit " << limit;
  }
  std::printf("untar() at descriptor limits 4 to 40: %s\n", endings.c_str());
  EXPECT_EQ(endings.back(), 's');
}

// Root's private directory (0700, holding a 0600 file) renamed by another user to a reserved
// name in a DIR everyone may write: untar(), after a killed one, removes or empties nothing
// of it.
TEST_F(JournalHostTest, UntarPassesByWhatAnotherUserRenamedUnderAReservedName) {
  const std::unique_ptr<ScratchDir> open = std::make_unique<ScratchDir>("ombrel-bait-");
  ::chmod(open->path().c_str(), 0755);
  const std::string dir = *open / "dir";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  ASSERT_FALSE(untarInto(dir, oldArchive_).threw());
  fs::create_directories(dir + "/keep");
  ::chmod((dir + "/keep").c_str(), 0700);
  writeFile(dir + "/keep/secret", std::vector<uint8_t>{'x'});
  ::chmod((dir + "/keep/secret").c_str(), 0600);
  const Snapshot before = snapshotOf(dir + "/keep");
  const std::string bait = dir + "/.ombrel-unpack.keep1";
  ASSERT_EQ(inChildAs(NOBODY,
                      [&] {
                        return ::rename((dir + "/keep").c_str(), bait.c_str()) == 0
                                   ? std::string()
                                   : std::string(std::strerror(errno));
                      }),
            "");
  writeFile(dir + "/yaml.tar.gz", newArchive_);
  reader_->setOutputDir(dir);
  inChild([&] { runCaptured([&] { reader_->untar(false); }); },
          [&](pid_t child) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(child, SIGKILL);
          });
  recoverWithRefusedUntar(dir);
  const Outcome again = untarInto(dir, newArchive_);
  EXPECT_FALSE(again.threw()) << again.errorText();
  EXPECT_EQ(differences(before, snapshotOf(bait)), std::vector<std::string>());
  EXPECT_EQ(coreLeftovers(dir), std::vector<std::string>{".ombrel-unpack.keep1"});
}

}  // namespace
}  // namespace ombrel_test
