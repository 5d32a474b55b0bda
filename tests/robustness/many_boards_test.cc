// Many boards at once: readers on eight threads fetch and unpack at the same time, from eight
// boards or all from one, over loopback UDP (also with lost datagrams) or from in-process
// boards. Every archive arrives byte for byte. These tests also run under ThreadSanitizer.
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

namespace fs = std::filesystem;

const unsigned THREADS = 8;
const unsigned ROUNDS = 3;  // fetches per reader, so that the threads interleave more
const uint32_t ARCHIVE_AT = 0x20000;

struct ManyRow {
  const char* name;
  unsigned boards;  // THREADS readers share them round robin
  bool inProcess;   // in-process boards instead of UDP servers
  double loss;      // share of requests and of replies lost
};

const ManyRow ROWS[] = {
    {"EightBoardsOverUdp", 8, false, 0}, {"EightBoardsOverUdpWithLoss", 8, false, 0.10},
    {"OneBoardOverUdp", 1, false, 0},    {"EightInProcessBoards", 8, true, 0},
    {"OneInProcessBoard", 1, true, 0},
};

// Lets the threads go at once.
class StartLine {
 public:
  // The count must equal the number of threads that will arrive: with fewer, the ones waiting
  // never wake. It serves one start only, since a further arrival would wrap the unsigned count
  // below zero and wait.
  explicit StartLine(unsigned count) : waiting_(count) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The last arrival brings the count to zero under the mutex and does not wait itself; the
    // woken threads go on once it has released the lock.
    if (--waiting_ == 0) {
      go_.notify_all();
      return;
    }
    // The predicate keeps a spurious wake-up from letting a thread off early.
    go_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable go_;
  unsigned waiting_;
};

struct ReaderResult {
  std::string error;
  std::vector<uint8_t> file;
  std::map<std::string, std::string> unpacked;
};

class ManyBoardsTest : public ::testing::TestWithParam<ManyRow> {};

TEST_P(ManyBoardsTest, EveryReaderGetsItsArchiveByteForByte) {
  const ManyRow& row = GetParam();
  ScratchDir scratch;
  LinkDefaultsGuard defaults;
  if (row.loss > 0) defaults.set(50000, 20);

  std::vector<std::vector<TarMember>> trees;
  std::vector<std::vector<uint8_t>> archives;
  std::vector<std::string> ips;
  std::vector<std::unique_ptr<velk_emu::BoardServer>> servers;
  for (unsigned b = 0; b < row.boards; ++b) {
    // The first argument differs from board to board, so that a reader served another board's
    // archive can be told by the comparisons below.
    trees.push_back(sampleTree(230 + b, 12, 600));
    archives.push_back(tarGz(trees.back()));
    ips.push_back(freshBoardIp());
    boost::shared_ptr<velk_emu::BoardModel> model = boardWith(archives.back(), ARCHIVE_AT);
    if (row.inProcess) {
      velk::bindDirectBoard(ips.back(), model);
    } else {
      velk_emu::Faults f;
      f.dropRequests = row.loss;
      f.dropReplies = row.loss;
      f.seed = 100 + b;
      servers.emplace_back(new velk_emu::BoardServer(model, ips.back(), velk_emu::DEFAULT_PORT, f));
    }
  }

  // Sized before the threads start and never resized while they run: each thread writes its own
  // element alone, so no lock is needed.
  std::vector<ReaderResult> results(THREADS);
  StartLine start(THREADS);
  // Standard output and error belong to the whole process, so one capture encloses all the
  // threads, and they are joined inside it.
  const Outcome all = runCaptured([&] {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
      // The index is copied because the loop goes on changing it; the locals taken by reference
      // outlive the threads, which are joined below.
      threads.emplace_back([&, t] {
        const std::string dir = scratch / ("reader" + std::to_string(t));
        fs::create_directory(dir);
        start.arriveAndWait();
        try {
          for (unsigned round = 0; round < ROUNDS; ++round) {
            // With 8 boards reader 5 asks board 5; with one board 5 % 1 = 0, as for every other
            // reader. Each round makes a new reader but keeps the directory, so rounds two and
            // three unpack over the earlier tree.
            Ombrel reader = IOmbrel::create(ips[t % row.boards]);
            reader->setOutputDir(dir);
            reader->readTarball();
            reader->untar(true);
          }
        } catch (const std::exception& e) {
          // An exception leaving a thread's function would end the whole process; its text is kept
          // for the main thread to judge.
          results[t].error = e.what();
        }
      });
    }
    for (std::thread& th : threads) th.join();
  });
  for (const std::string& ip : ips)
    if (row.inProcess) velk::unbindDirectBoard(ip);
  EXPECT_EQ(all.err, "");

  for (unsigned t = 0; t < THREADS; ++t) {
    const unsigned b = t % row.boards;
    const std::string dir = scratch / ("reader" + std::to_string(t));
    ASSERT_EQ(results[t].error, "") << "reader " << t;
    EXPECT_EQ(readFile(dir + "/yaml.tar.gz"), expectedOutputFile(archives[b])) << "reader " << t;
    for (const TarMember& m : trees[b]) {
      if (m.type != TarMember::FILE) continue;
      // The unpacked path lacks the first four characters of the stored name.
      const std::vector<uint8_t> got = readFile(dir + "/" + m.name.substr(4));
      EXPECT_EQ(std::string(got.begin(), got.end()), m.contents) << "reader " << t << " " << m.name;
    }
  }
  size_t summaries = 0;
  for (size_t at = all.out.find("A valid tarball was found:"); at != std::string::npos;
       at = all.out.find("A valid tarball was found:", at + 1))
    ++summaries;
  // One summary is expected per fetch: 8 readers times 3 rounds make 24.
  EXPECT_EQ(summaries, THREADS * ROUNDS);
}

INSTANTIATE_TEST_SUITE_P(AtOnce, ManyBoardsTest, ::testing::ValuesIn(ROWS), RowName());

}  // namespace
}  // namespace ombrel_test
