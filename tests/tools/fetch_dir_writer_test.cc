// Another local user who may write DIR, or DIR's parent, and swaps the journal (or DIR itself)
// for a symlink to a directory of theirs while root's fetch runs: the moment the journal takes
// its name, seen through inotify. The attacker's directory holds a 0600 file of theirs under the
// journal's names and an archive of theirs; root's fetch neither truncates nor reads them, never
// unpacks the attacker's archive, and ends with a clear status.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/tools/tool_support.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;
using velk_emu::BoardBuilder;

const int ATTACKER = 65534;
const char JOURNAL[] = ".yaml.tar.gz.ombrel-fetch";

enum class Swap { TheJournal, Dir };

struct SwapRow {
  const char* name;
  Swap swap;
};
const SwapRow swapRows[] = {{"TheJournalForASymlink", Swap::TheJournal},
                            {"DirForASymlink", Swap::Dir}};

// The attacker, as ATTACKER in a child process: watches `dir` for the journal's arrival (it is
// made under another name and renamed to its own), says it is ready on `readyFd`, and then
// swaps. Returns what it did.
std::string attack(Swap swap, const std::string& dir, const std::string& evil, int readyFd) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    return std::string("no watch: ") + std::strerror(errno);
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return "cannot say it is ready";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{watch, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "no journal was made";
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    bool made = false;
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && std::string(event->name) == JOURNAL) made = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (made) break;
  }
  if (swap == Swap::TheJournal) {
    const std::string journal = dir + "/" + JOURNAL;
    if (::rename(journal.c_str(), (dir + "/stolen").c_str()) != 0 ||
        ::symlink(evil.c_str(), journal.c_str()) != 0)
      return std::string("cannot swap the journal: ") + std::strerror(errno);
    return "swapped the journal";
  }
  if (::rename(dir.c_str(), (dir + ".real").c_str()) != 0 ||
      ::symlink(evil.c_str(), dir.c_str()) != 0)
    return std::string("cannot swap DIR: ") + std::strerror(errno);
  return "swapped DIR";
}

class DirWriterTest : public LibraryTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(DirWriterTest, ChangesNothingOfWhatRootReadsOrWrites) {
  const SwapRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to fetch as root beside another user";
  const std::string parent = scratch_ / "parent";
  const std::string dir = parent + "/out";
  const std::string evil = scratch_ / "evil";
  fs::create_directories(dir);
  fs::create_directories(evil);
  ::chmod(scratch_.path().c_str(), 0755);
  // The attacker may write DIR, or DIR's parent.
  ::chown((row.swap == Swap::TheJournal ? dir : parent).c_str(), ATTACKER, ATTACKER);
  ::chmod(parent.c_str(), 0755);
  writeTextFile(dir + "/notes.txt", "root's own\n");

  // The attacker's directory: an archive of theirs under every name the journal's files have,
  // each a 0600 file of theirs, and the directories a journal holds.
  const std::vector<uint8_t> theirs =
      tarGzOf(scratch_ / "work-evil", {{"top/attacker.yaml", "planted: 1\n"}});
  for (const char* name : {"archive", "unpack.tar.gz", "pending", "tree.journal", "placed"}) {
    writeFile(evil + "/" + name, theirs);
    ::chmod((evil + "/" + name).c_str(), 0600);
  }
  fs::create_directories(evil + "/unpack");
  fs::create_directories(evil + "/tree");
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(evil))
    ::lchown(e.path().c_str(), ATTACKER, ATTACKER);
  ::chown(evil.c_str(), ATTACKER, ATTACKER);
  const Snapshot evilBefore = snapshotOf(evil, SnapshotDetail::CONTENTS);

  const std::vector<uint8_t> archive =
      tarGzOf(scratch_ / "work", {{"top/board.yaml", "board: 1\n"}, {"top/net/udp.yaml", "u\n"}});
  // The register read and the copy take long enough for the attacker to have swapped.
  velk_emu::Faults slow;
  slow.delayMs = 20;
  startBoard(BoardBuilder().capacity(1 << 20).tarball(archive, 0x10000).build(), freshBoardIp(),
             slow);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::string attacked;
  std::thread attacker([&] {
    attacked = inChildAs(ATTACKER, [&] { return attack(row.swap, dir, evil, ready[1]); });
  });
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the attacker did not get ready";
  ProcessOptions setup;
  setup.errFile = scratch_ / "fetch.err";
  const ProcessResult result =
      waitProcess(startFetch({"--dir", dir, ip_}, setup), std::chrono::seconds(60));
  attacker.join();
  ::close(ready[0]);
  ::close(ready[1]);
  const std::string err = readText(scratch_ / "fetch.err");

  EXPECT_EQ(attacked.rfind("swapped ", 0), 0u) << attacked;
  // What root fetched went where root's descriptors lead: the real DIR.
  const std::string real = row.swap == Swap::Dir ? dir + ".real" : dir;
  const int status = result.exitStatus();
  EXPECT_TRUE(status == 0 || status == 4) << describeStatus(result) << "\n" << err;
  if (status == 0) {
    EXPECT_EQ(readText(real + "/board.yaml"), "board: 1\n");
  } else {
    EXPECT_NE(err.find(" was replaced while it was made; nothing was changed"), std::string::npos)
        << err;
  }
  // The failure or warning, if any, is one line of the tool's naming the board.
  if (!err.empty()) {
    EXPECT_EQ(err.rfind("ombrel-fetch: " + ip_ + ": ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(readText(real + "/notes.txt"), "root's own\n");
  EXPECT_FALSE(fs::exists(real + "/attacker.yaml"));
  EXPECT_FALSE(fs::exists(real + "/top"));
  const Snapshot evilAfter = snapshotOf(evil, SnapshotDetail::CONTENTS);
  EXPECT_EQ(evilAfter, evilBefore) << differenceText(evilBefore, evilAfter);
}

INSTANTIATE_TEST_SUITE_P(Swaps, DirWriterTest, ::testing::ValuesIn(swapRows), RowName());

}  // namespace
}  // namespace ombrel_test
