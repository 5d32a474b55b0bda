// Faults on the wire, over real loopback UDP: lost requests and replies, replies late past the
// link's time-out, a board that falls silent or restarts in the middle, and a bus error on a
// PROM read. Every fetch either gives the archive byte for byte or fails with the framework's
// error within a bound, leaving whole words only.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"
#include "velk/velk_api.h"

namespace ombrel_test {
inline namespace {

using Clock = std::chrono::steady_clock;

// Only proves that nothing hung; a fetch here takes a few seconds at most.
const auto HANG_BOUND = std::chrono::seconds(60);

const uint32_t ARCHIVE_AT = 0x00200010;  // not block-aligned, on purpose

std::vector<uint8_t> sampleArchive() { return tarGz(sampleTree(20, 24, 500)); }

class WireFaultsTest : public BoardFixture {
 protected:
  WireFaultsTest() : archive_(sampleArchive()), expected_(expectedOutputFile(archive_)) {}

  void startBoard(const velk_emu::Faults& faults = velk_emu::Faults()) {
    BoardFixture::startBoard(boardWith(archive_, ARCHIVE_AT), freshBoardIp(), faults);
  }

  Ombrel createReader() {
    Ombrel reader;
    const Outcome made = runCaptured([&] { reader = IOmbrel::create(ip_); });
    EXPECT_FALSE(made.threw()) << made.errorType() << ": " << made.errorText();
    EXPECT_EQ(made.err, "");
    if (reader) reader->setOutputDir(scratch_.path());
    return reader;
  }

  std::string outputFile() const { return scratch_ / "yaml.tar.gz"; }

  // The words written before the n-th block read failed: 64 (n - 1) - 1, the held-back word
  // of the block before never reaching the file.
  std::vector<uint8_t> prefixBeforeFailedRead(unsigned n) const {
    const size_t words = n <= 1 ? 0 : 64 * (n - 1) - 1;
    return std::vector<uint8_t>(expected_.begin(), expected_.begin() + 4 * words);
  }

  uint32_t endOfArchive() const {
    return ARCHIVE_AT + static_cast<uint32_t>((archive_.size() + 3) / 4 * 4);
  }

  void expectWholeArchive(const Ombrel& reader) {
    EXPECT_EQ(readFile(outputFile()), expected_);
    EXPECT_EQ(reader->getEndAddress(), endOfArchive());
  }

  std::vector<uint8_t> archive_;
  std::vector<uint8_t> expected_;
};

// ---- lost and late datagrams: the archive still arrives whole ----

struct LossRow {
  const char* name;
  velk_emu::Faults faults;
  uint64_t timeoutUs;
  unsigned retries;
};

velk_emu::Faults faults(double dropRequests, double dropReplies, double delayFraction = 0,
                        unsigned delayMs = 0, uint64_t seed = 7) {
  velk_emu::Faults f;
  f.dropRequests = dropRequests;
  f.dropReplies = dropReplies;
  f.delayFraction = delayFraction;
  f.delayMs = delayMs;
  f.seed = seed;
  return f;
}

// A lost datagram costs the link's retransmission time-out, measured from the round trip; the
// link gives up only after its deadline, (1 + retries) x the time-out, without a valid reply.
const LossRow LOSS_ROWS[] = {
    // The process defaults: 500 ms and 5 retries, a deadline of three seconds.
    {"RequestsAndReplies20PercentDefaultLink", faults(0.20, 0.20, 0, 0, 13), 500000, 5},
    {"Requests10Percent", faults(0.10, 0), 50000, 20},
    {"Requests30Percent", faults(0.30, 0), 50000, 20},
    {"Replies10Percent", faults(0, 0.10), 50000, 20},
    {"Replies30Percent", faults(0, 0.30), 50000, 20},
    {"RequestsAndReplies30Percent", faults(0.30, 0.30, 0, 0, 11), 50000, 20},
    // A late reply arrives after the link has sent the frame again; it carries the awaited id
    // and is taken, and the answers to the repeats come later with a stale id.
    {"RepliesLatePastTheTimeout", faults(0, 0, 0.08, 250), 100000, 10},
};

class LossTest : public WireFaultsTest, public ::testing::WithParamInterface<LossRow> {};

TEST_P(LossTest, TheFetchedArchiveIsByteIdentical) {
  const LossRow& row = GetParam();
  linkDefaults_.set(row.timeoutUs, row.retries);
  startBoard(row.faults);

  const Clock::time_point begin = Clock::now();
  Ombrel reader = createReader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->getStartAddress(), ARCHIVE_AT);
  const Outcome fetched = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(fetched.threw()) << fetched.errorType() << ": " << fetched.errorText();
  EXPECT_EQ(fetched.err, "");
  EXPECT_LT(Clock::now() - begin, HANG_BOUND);
  expectWholeArchive(reader);

  // The faults really happened.
  const velk_emu::ServerStats s = server_->stats();
  if (row.faults.dropRequests > 0) {
    EXPECT_GT(s.requestsDropped, 0u);
  }
  if (row.faults.dropReplies > 0) {
    EXPECT_GT(s.repliesDropped, 0u);
  }
  if (row.faults.delayMs > 0) {
    EXPECT_GT(s.repliesDelayed, 0u);
  }
  std::printf("%s: %llu frames, %llu requests and %llu replies dropped, %llu delayed\n", row.name,
              static_cast<unsigned long long>(s.framesReceived),
              static_cast<unsigned long long>(s.requestsDropped),
              static_cast<unsigned long long>(s.repliesDropped),
              static_cast<unsigned long long>(s.repliesDelayed));

  // And what was fetched unpacks to the tree that was stored.
  const Outcome unpacked = runCaptured([&] { reader->untar(true); });
  ASSERT_FALSE(unpacked.threw()) << unpacked.errorText();
  for (const TarMember& m : sampleTree(20, 24, 500)) {
    if (m.type != TarMember::FILE) continue;
    const std::vector<uint8_t> got = readFile(scratch_ / m.name.substr(4));
    EXPECT_EQ(std::string(got.begin(), got.end()), m.contents) << m.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, LossTest, ::testing::ValuesIn(LOSS_ROWS), RowName());

// ---- a board that stops answering ----

// The board serves the 32-bit mode command and ten block reads, then answers nothing.
TEST_F(WireFaultsTest, BoardFallingSilentMidScanFailsWithTheTimeoutAndWholeWords) {
  linkDefaults_.set(100000, 3);
  startBoard();
  Ombrel reader = createReader();
  ASSERT_TRUE(reader);

  velk_emu::Faults silent;
  silent.stopAfterRequests = 1 + 10;
  server_->setFaults(silent);

  const Clock::time_point begin = Clock::now();
  const Outcome failed = runCaptured([&] { reader->readTarball(); });
  EXPECT_LT(Clock::now() - begin, HANG_BOUND);

  ASSERT_TRUE(failed.threw());
  try {
    std::rethrow_exception(failed.error);
  } catch (const TimeoutError& e) {
    EXPECT_NE(e.getInfo().find("No reply from board " + ip_ + ":8192"), std::string::npos)
        << e.getInfo();
    EXPECT_EQ(failed.err, "VELK Error during PROM reading: " + e.getInfo() + "\n");
  } catch (...) {
    ADD_FAILURE() << "expected TimeoutError, got " << failed.errorType() << ": "
                  << failed.errorText();
  }
  EXPECT_EQ(failed.out.find("A valid tarball was found"), std::string::npos);
  const std::vector<uint8_t> partial = readFile(outputFile());
  EXPECT_EQ(partial.size() % 4, 0u);
  EXPECT_EQ(partial, prefixBeforeFailedRead(11));
  EXPECT_EQ(reader->getEndAddress(), ARCHIVE_AT);

  // Once the board answers again, a new reader fetches the whole archive, and so does the old.
  server_->resume();
  Ombrel again = createReader();
  ASSERT_TRUE(again);
  const Outcome refetched = runCaptured([&] { again->readTarball(); });
  ASSERT_FALSE(refetched.threw()) << refetched.errorText();
  expectWholeArchive(again);
  const Outcome retried = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(retried.threw()) << retried.errorText();
  expectWholeArchive(reader);
}

// The board goes away (its server closes) and comes back on the same address with the same
// flash: the reader made before keeps working once it is there.
TEST_F(WireFaultsTest, BoardRestartedBetweenFetchesIsReadAgainByTheSameReader) {
  linkDefaults_.set(100000, 2);
  startBoard();
  Ombrel reader = createReader();
  ASSERT_TRUE(reader);
  ASSERT_FALSE(runCaptured([&] { reader->readTarball(); }).threw());
  expectWholeArchive(reader);

  server_.reset();
  const Clock::time_point begin = Clock::now();
  const Outcome down = runCaptured([&] { reader->readTarball(); });
  EXPECT_LT(Clock::now() - begin, HANG_BOUND);
  ASSERT_TRUE(down.threw());
  EXPECT_EQ(down.errorType(), "TimeoutError") << down.errorText();
  EXPECT_EQ(down.err, "VELK Error during PROM reading: " + down.errorText() + "\n");
  // The 32-bit mode command already went unanswered: nothing was written.
  EXPECT_EQ(readFile(outputFile()).size(), 0u);

  server_.reset(
      new velk_emu::BoardServer(boardWith(archive_, ARCHIVE_AT), ip_, velk_emu::DEFAULT_PORT));
  const Outcome back = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(back.threw()) << back.errorText();
  expectWholeArchive(reader);
}

// The board restarts in the middle of a fetch above 16 MiB, where only 4-byte addressing
// reaches: the restarted board is back in 3-byte mode, which reads the same offset of the low
// 16 MiB (here another archive). Every read that needs 4-byte mode carries the command in its
// own frame, so the fetch goes on with the right bytes.
TEST_F(WireFaultsTest, BoardRestartedMidReadAbove16MiBGivesTheExactArchive) {
  linkDefaults_.set(100000, 20);  // two seconds without a reply give up
  const uint32_t highAt = 0x1000000 + ARCHIVE_AT;
  const std::vector<uint8_t> other = tarGz(sampleTree(21, 24, 500));
  const velk_emu::BoardBuilder image = velk_emu::BoardBuilder()
                                           .capacity(32u << 20)
                                           .bytesAt(other, ARCHIVE_AT)
                                           .tarball(archive_, highAt);
  ip_ = freshBoardIp();
  velk_emu::Faults faults;
  faults.stopAfterRequests = 1 + 20;  // the 4-byte mode command and twenty blocks
  server_.reset(new velk_emu::BoardServer(image.build(), ip_, velk_emu::DEFAULT_PORT, faults));
  Ombrel reader = createReader();
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->getStartAddress(), highAt);

  Outcome fetched;
  std::thread fetch([&] { fetched = runCaptured([&] { reader->readTarball(); }); });
  // Once the board has fallen silent, it restarts: a new board on the same address.
  const Clock::time_point begin = Clock::now();
  while (server_->stats().requestsDropped == 0 && Clock::now() - begin < HANG_BOUND)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(server_->stats().requestsDropped, 0u);
  server_.reset();
  boost::shared_ptr<velk_emu::BoardModel> restarted = image.build();
  ASSERT_FALSE(restarted->fourByteMode());
  server_.reset(new velk_emu::BoardServer(restarted, ip_, velk_emu::DEFAULT_PORT));
  fetch.join();

  ASSERT_FALSE(fetched.threw()) << fetched.errorType() << ": " << fetched.errorText();
  EXPECT_EQ(readFile(outputFile()), expected_);
  EXPECT_EQ(reader->getEndAddress(), highAt + static_cast<uint32_t>((archive_.size() + 3) / 4 * 4));
  EXPECT_TRUE(restarted->fourByteMode());
  EXPECT_GT(restarted->promReads(), 0u);
}

// ---- a bus error on a PROM read ----

TEST_F(WireFaultsTest, BusErrorOnAPromReadReachesTheCallerAsTheFrameworksError) {
  startBoard();
  Ombrel reader = createReader();
  ASSERT_TRUE(reader);
  model_->setFaults(velk_emu::Faults::busErrorAt(4));

  const Outcome failed = runCaptured([&] { reader->readTarball(); });
  ASSERT_TRUE(failed.threw());
  try {
    std::rethrow_exception(failed.error);
  } catch (const BusError& e) {
    EXPECT_NE(e.getInfo().find(ip_ + ":8192"), std::string::npos) << e.getInfo();
    EXPECT_EQ(failed.err, "VELK Error during PROM reading: " + e.getInfo() + "\n");
  } catch (...) {
    ADD_FAILURE() << "expected BusError, got " << failed.errorType() << ": " << failed.errorText();
  }
  EXPECT_EQ(readFile(outputFile()), prefixBeforeFailedRead(4));
  EXPECT_EQ(reader->getEndAddress(), ARCHIVE_AT);

  // The fault was one read; the next fetch is whole.
  const Outcome again = runCaptured([&] { reader->readTarball(); });
  ASSERT_FALSE(again.threw()) << again.errorText();
  expectWholeArchive(reader);
}

}  // namespace
}  // namespace ombrel_test
