// ombrel_bench: measures what a fetch of a board's archive costs and prints one table.
//
//   1. the library's own cost per 256-byte block through a direct in-process board, beside a
//      plain write loop of the same bytes;
//   2. retrieval over loopback UDP against raw readProm calls and a UDP ping-pong;
//   3. the peak resident memory of a host process fetching a small and a large archive;
//   4. the aggregate throughput of 1, 2, 4 and 8 readers fetching from their own boards;
//   5. untar() against the same tar command run alone, and where untar()'s time goes
//      (unpack_items.cc);
//   6. fetches through a lossy network beside a lossless one, and the time a silent board
//      takes to fail, also while junk datagrams arrive;
//   7. ombrel-pack of a tree into an image against tar -czf of the tree and writing the image;
//   8. the archive check (reading and judging) of a 32 MiB archive beside one plain inflate
//      of it;
//   9. judging and merging a staged tree of 10,000 files into a directory, per file, beside
//      renaming and examining as many files (unpack_items.cc);
//  10. the guard's start, from the GuardProcess call to the exec of a program in tar's place,
//      beside a plain posix_spawn of it (unpack_items.cc);
//  11. ombrel-fetch --boards fetching a rack of 64 boards 16 at a time, beside 4 × the same tool
//      fetching one of them, and beside the machine's own UDP scaling at 16 pairs.
//
// Every figure is measured in the same run as its reference, in interleaved rounds, and given
// as median ± half the interquartile range over the rounds; ratios are the medians of the
// per-round ratios.
//
// Options: --quick (smallest sizes, few rounds: the CI run), --reps N, --warmup N,
// --sample-ms N (least duration of one sample), --dir DIR (where output files go; a tmpfs by
// default), --items 1,2,... (which measurements).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "bench/fixtures.h"
#include "bench/harness.h"
#include "bench/items.h"
#include "core/board_layout.h"
#include "core/descriptor.h"
#include "ombrel_api.h"
#include "tests/common/board_ip.h"
#include "velk/n25q_register_map.h"
#include "velk/tbq_frame.h"
#include "velk/velk_api.h"
#include "velk/velk_transport.h"

using namespace ombrel_bench;

namespace {

unsigned coreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::string cpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.compare(0, 10, "model name") == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  return "unknown CPU";
}

Summary percentOf(const std::vector<double>& fractions) {
  return summarize(scaled(fractions, 100.0));
}

// ---------------------------------------------------------------------------------------------
// 1. The library's own cost per block.

// A plain write loop: the archive's bytes into a truncated file, 64 KiB per write(2), as the
// least that putting these bytes into a file can cost.
double writeLoopNs(const std::string& path, const std::vector<uint8_t>& bytes, unsigned times) {
  const double t0 = nowNs();
  for (unsigned r = 0; r < times; ++r) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    for (size_t done = 0; done < bytes.size();) {
      const size_t chunk = std::min<size_t>(64 * KiB, bytes.size() - done);
      const ssize_t n = ::write(fd, bytes.data() + done, chunk);
      if (n <= 0) throw Failure("cannot write " + path + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return nowNs() - t0;
}

void libraryCost(const Options& opt, const ScratchDir& scratch, Table& table) {
  const std::vector<uint32_t> sizes =
      opt.quick ? std::vector<uint32_t>{64 * KiB}
                : std::vector<uint32_t>{64 * KiB, MiB, 16 * MiB, 64 * MiB};
  std::vector<double> costs;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint32_t size = sizes[i];
    progress("1. library cost per block, " + bytesText(size) + " through a direct board");
    const std::string ip = ombrel_test::freshBoardIp();
    const std::vector<uint8_t> archive = randomArchive(size, 100 + i);
    boost::shared_ptr<velk_emu::BoardModel> board = boardWith(archive, "direct board " + ip);
    velk::bindDirectBoard(ip, board);
    Ombrel reader = IOmbrel::create(ip);
    reader->setOutputDir(scratch.path());
    reader->setFileName("direct-" + std::to_string(i) + ".tar.gz");
    RawProm raw = openRawProm(ip);
    velk::unbindDirectBoard(ip);

    const uint32_t start = reader->getStartAddress();
    const uint32_t blocks = blocksRead(size);
    std::vector<uint32_t> buffer(64);
    // The board logs its first million accesses and then only counts them; fill the log first
    // so that every measured read costs the board the same.
    while (board->logDropped() == 0) readBlocks(*raw.prom, start, blocks, buffer.data());

    double once = nowNs();
    reader->readTarball();
    once = nowNs() - once;
    if (reader->getEndAddress() != start + size)
      throw Failure("readTarball of the " + bytesText(size) +
                    " archive ended at the wrong address");
    const unsigned k = repeatsFor(once, opt.sampleNs);
    const std::string rawFile = scratch / ("write-loop-" + std::to_string(i));

    auto toFile = [&] { return timeOf(k, [&] { reader->readTarball(); }); };
    auto promAlone = [&] {
      return timeOf(k, [&] { readBlocks(*raw.prom, start, blocks, buffer.data()); });
    };
    auto writeLoop = [&] { return writeLoopNs(rawFile, archive, k); };
    const auto samples = interleave({toFile, promAlone, writeLoop}, opt.warmup, opt.reps);
    const double perBlock = 1.0 / (static_cast<double>(k) * blocks);
    const std::vector<double> fetch = scaled(samples[0], perBlock);
    const std::vector<double> proms = scaled(samples[1], perBlock);
    const std::vector<double> writes = scaled(samples[2], perBlock);
    const std::vector<double> cost =
        combine(fetch, proms, [](double a, double b) { return a - b; });
    const Summary c = summarize(cost);
    costs.push_back(c.median);
    table.add(
        {"1",
         "library cost per block, " + bytesText(size) + " (" + std::to_string(blocks) + " blocks)",
         withSpread(c, "ns/block"),
         "write loop " + withSpread(summarize(writes), "ns/block") + " (readTarball " +
             fixed(summarize(fetch).median, 0) + ", readProm alone " +
             fixed(summarize(proms).median, 0) + " ns/block)",
         ratioText(summarize(combine(cost, writes, [](double a, double b) { return a / b; }))) +
             " of write loop",
         "≤ 300 ns/block", verdict(c.median <= 300)});
  }
  if (costs.size() > 1) {
    const double lo = *std::min_element(costs.begin(), costs.end());
    const double hi = *std::max_element(costs.begin(), costs.end());
    table.add(
        {"1", "flatness of the cost per block, 64 KiB to 64 MiB",
         fixed(costs.back(), 0) + " ns/block at 64 MiB",
         fixed(costs.front(), 0) + " ns/block at 64 KiB (range " + fixed(lo, 0) + " to " +
             fixed(hi, 0) + ")",
         fixed(costs.back() / costs.front(), 2) + " × (largest/smallest " + fixed(hi / lo, 2) + ")",
         "flat: largest ≤ 1.5 × smallest", verdict(hi <= 1.5 * lo)});
  }
}

// ---------------------------------------------------------------------------------------------
// 2. Retrieval over loopback UDP.

// A UDP ping-pong on loopback: the request and reply datagrams of one readProm (the sizes of
// the TBQ v2 frames that carry it), echoed by a thread that does nothing else.
class PingPong {
 public:
  PingPong(const std::string& serverIp) : stop_(false) {
    // One readProm: ADDR and CMD written, the data window read.
    const uint32_t controller = static_cast<uint32_t>(ombrel::board::PROM_CONTROLLER_OFFSET);
    velk::Transaction t[2] = {{velk::Transaction::WRITE, controller + velk::n25q::REG_ADDR, 8,
                               scratch_, velk::Transaction::OK},
                              {velk::Transaction::READ, controller + velk::n25q::DATA_WINDOW,
                               velk::n25q::DATA_WINDOW_SIZE, scratch_, velk::Transaction::OK}};
    requestSize_ = velk::tbq::requestSize(t, 2);
    replySize_ = velk::tbq::replySize(t, 2);
    server_ = socketWithTimeout(100);
    sockaddr_in addr = address(serverIp, 0);
    if (::bind(server_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw Failure("ping-pong: cannot bind " + serverIp + ": " + std::strerror(errno));
    socklen_t len = sizeof serverAddr_;
    ::getsockname(server_, reinterpret_cast<sockaddr*>(&serverAddr_), &len);
    client_ = socketWithTimeout(1000);
    thread_ = std::thread([this] { echo(); });
  }
  ~PingPong() {
    stop_ = true;
    thread_.join();
    ::close(server_);
    ::close(client_);
  }
  size_t requestSize() const { return requestSize_; }
  size_t replySize() const { return replySize_; }

  // `n` round trips; throws when a reply does not come within a second.
  double run(uint64_t n) {
    std::vector<uint8_t> out(requestSize_, 0x5A), in(velk::tbq::MAX_FRAME);
    const double t0 = nowNs();
    for (uint64_t i = 0; i < n; ++i) {
      ::sendto(client_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&serverAddr_),
               sizeof serverAddr_);
      const ssize_t got = ::recv(client_, in.data(), in.size(), 0);
      if (got != static_cast<ssize_t>(replySize_)) {
        checkInterrupted();
        throw Failure("ping-pong: no reply on loopback within a second");
      }
    }
    return nowNs() - t0;
  }

 private:
  static sockaddr_in address(const std::string& ip, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  static int socketWithTimeout(int ms) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure(std::string("ping-pong: socket: ") + std::strerror(errno));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void echo() {
    std::vector<uint8_t> in(65536), out(replySize_, 0xA5);
    while (!stop_) {
      sockaddr_in from;
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(server_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;  // the receive time-out: look at the stop flag
      ::sendto(server_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  uint8_t scratch_[velk::n25q::DATA_WINDOW_SIZE] = {};
  size_t requestSize_ = 0, replySize_ = 0;
  int server_ = -1, client_ = -1;
  sockaddr_in serverAddr_{};
  std::atomic<bool> stop_;
  std::thread thread_;
};

void udpRetrieval(const Options& opt, const ScratchDir& scratch, Table& table) {
  const std::vector<uint32_t> sizes =
      opt.quick ? std::vector<uint32_t>{64 * KiB} : std::vector<uint32_t>{MiB, 16 * MiB};
  PingPong pingPong(ombrel_test::freshBoardIp());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint32_t size = sizes[i];
    progress("2. retrieval over loopback UDP, " + bytesText(size));
    const std::string ip = ombrel_test::freshBoardIp();
    velk_emu::BoardServer server(boardWith(randomArchive(size, 200 + i), "board " + ip), ip,
                                 ombrel::board::UDP_PORT);
    Ombrel reader = IOmbrel::create(ip);
    reader->setOutputDir(scratch.path());
    reader->setFileName("udp-" + std::to_string(i) + ".tar.gz");
    RawProm raw = openRawProm(ip);
    const uint32_t start = reader->getStartAddress();
    const uint32_t blocks = blocksRead(size);
    std::vector<uint32_t> buffer(64);

    double once = nowNs();
    reader->readTarball();
    once = nowNs() - once;
    const unsigned k = repeatsFor(once, opt.sampleNs);
    const uint64_t framesBefore = server.stats().framesReceived;
    const velk::LinkStats linkBefore = velk::getLinkStats(raw.path);

    auto viaLibrary = [&] { return timeOf(k, [&] { reader->readTarball(); }); };
    auto promAlone = [&] {
      return timeOf(k, [&] { readBlocks(*raw.prom, start, blocks, buffer.data()); });
    };
    // As many round trips as the readProm calls and the 32-bit mode command make.
    const uint64_t trips = static_cast<uint64_t>(k) * (blocks + 1);
    auto pingPongs = [&] { return pingPong.run(trips); };
    const auto samples = interleave({viaLibrary, promAlone, pingPongs}, opt.warmup, opt.reps);

    // Each readTarball() and each raw pass send one frame per block and one for 32-bit mode; a
    // lost datagram would show as a retransmission, and its time-out in the figures.
    const uint64_t expected = 2ULL * (opt.warmup + opt.reps) * k * (blocks + 1);
    const uint64_t frames = server.stats().framesReceived - framesBefore;
    const uint64_t rawRetransmissions =
        velk::getLinkStats(raw.path).retransmissions - linkBefore.retransmissions;
    std::string lost;
    if (frames != expected || rawRetransmissions != 0)
      lost = "; retransmissions: " + std::to_string(frames - expected) + " frames";

    const double perBlock = 1e-3 / (static_cast<double>(k) * blocks);  // µs per block
    const Summary fetch = summarize(scaled(samples[0], perBlock));
    const Summary proms = summarize(scaled(samples[1], perBlock));
    const Summary rtt = summarize(scaled(samples[2], 1e-3 / static_cast<double>(trips)));
    const Summary rate = percentOf(
        combine(samples[1], samples[0], [](double raw, double lib) { return raw / lib; }));
    const Summary ofLimit =
        percentOf(combine(samples[2], samples[0], [](double rt, double lib) { return rt / lib; }));
    const double mbps = size / (fetch.median * 1e-6 * blocks) / 1e6;
    table.add({"2", "retrieval over loopback UDP, " + bytesText(size),
               withSpread(fetch, "µs/block") + " (" + fixed(mbps, 1) + " MB/s)",
               "raw readProm " + withSpread(proms, "µs/block") + "; ping-pong " +
                   std::to_string(pingPong.requestSize()) + "/" +
                   std::to_string(pingPong.replySize()) + " B " + withSpread(rtt, "µs") +
                   " × 1 round trip" + lost,
               withSpread(rate, "%") + " of readProm rate, " + withSpread(ofLimit, "%") +
                   " of round-trip limit",
               "≥ 90% of readProm rate", verdict(rate.median >= 90)});
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Memory.

struct PeakRss {
  Summary peak;
  Summary afterCreate;
};

long valueAfter(const std::string& line) { return std::stol(line.substr(line.find('=') + 1)); }

PeakRss fetchPeakRss(const Options& opt, const ScratchDir& scratch, uint32_t size, size_t index) {
  const std::string ip = ombrel_test::freshBoardIp();
  const std::string archiveFile = scratch / ("memory-" + std::to_string(index) + ".bin");
  writeFile(archiveFile, randomArchive(size, 300 + index));
  // The board runs in a process of its own, so that its flash image is not in the measured one.
  Child emulator({VELK_BOARD_EMU_PATH, "--address", ip, "--port",
                  std::to_string(ombrel::board::UDP_PORT), "--tarball", archiveFile, "--at",
                  std::to_string(ARCHIVE_AT), "--capacity", std::to_string(capacityFor(size))});
  emulator.awaitLine("listening on", 30000);
  const std::string outDir = scratch / ("memory-out-" + std::to_string(index));
  makeDir(outDir);
  std::vector<double> peaks, creates;
  const unsigned runs = opt.quick ? 1 : 3;
  for (unsigned r = 0; r < runs; ++r) {
    Child fetch({OMBREL_BENCH_FETCH_PATH, ip, outDir});
    const std::string created = fetch.awaitLine("hwm_after_create_kib=", 600000);
    const std::string peak = fetch.awaitLine("peak_rss_kib=", 10000);
    const int status = fetch.wait(10000, nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw Failure("the fetching process failed on the " + bytesText(size) + " archive");
    creates.push_back(static_cast<double>(valueAfter(created)));
    peaks.push_back(static_cast<double>(valueAfter(peak)));
  }
  const uint64_t written = std::filesystem::file_size(outDir + "/yaml.tar.gz");
  if (written < size) throw Failure("the fetching process wrote a short archive");
  emulator.terminate();
  return PeakRss{summarize(peaks), summarize(creates)};
}

void memory(const Options& opt, const ScratchDir& scratch, Table& table) {
  const uint32_t small = 64 * KiB;
  const uint32_t large = opt.quick ? MiB : 64 * MiB;
  progress("3. peak memory of a fetching process, " + bytesText(small) + " and " +
           bytesText(large) + " over loopback UDP");
  const PeakRss a = fetchPeakRss(opt, scratch, small, 0);
  const PeakRss b = fetchPeakRss(opt, scratch, large, 1);
  const double diff = b.peak.median - a.peak.median;
  table.add({"3", "peak RSS of a process fetching " + bytesText(large) + " vs " + bytesText(small),
             fixed(b.peak.median, 0) + " KiB at " + bytesText(large) + " (" +
                 fixed(b.afterCreate.median, 0) + " KiB after create)",
             fixed(a.peak.median, 0) + " KiB at " + bytesText(small) + " (" +
                 fixed(a.afterCreate.median, 0) + " KiB after create); apart " + fixed(diff, 0) +
                 " KiB",
             fixed(b.peak.median / a.peak.median, 3) + " ×", "≤ 1 MiB apart",
             verdict(std::fabs(diff) <= 1024)});
}

// ---------------------------------------------------------------------------------------------
// 4. Many boards.

// One sample: `work(0)` to `work(n - 1)`, each on its own thread, start at the same moment;
// returns the wall time from the start signal to the end of the last one.
double together(unsigned n, const std::function<void(unsigned)>& work) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> ends(n, 0);
  std::vector<std::exception_ptr> errors(n);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      try {
        work(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      ends[i] = nowNs();
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  const double t0 = nowNs();
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  return *std::max_element(ends.begin(), ends.end()) - t0;
}

void manyBoards(const Options& opt, const ScratchDir& scratch, Table& table) {
  const uint32_t size = opt.quick ? 64 * KiB : 4 * MiB;
  const std::vector<unsigned> counts = {1, 2, 4, 8};
  const unsigned cores = coreCount();
  progress("4. many boards: 1, 2, 4 and 8 readers of " + bytesText(size) + " each");
  std::vector<std::unique_ptr<velk_emu::BoardServer>> servers;
  std::vector<Ombrel> readers;
  for (unsigned i = 0; i < 8; ++i) {
    const std::string ip = ombrel_test::freshBoardIp();
    servers.emplace_back(new velk_emu::BoardServer(
        boardWith(randomArchive(size, 400 + i), "board " + ip), ip, ombrel::board::UDP_PORT));
    readers.push_back(IOmbrel::create(ip));
    readers.back()->setOutputDir(scratch.path());
    readers.back()->setFileName("many-" + std::to_string(i) + ".tar.gz");
  }
  // The machine's own scaling, in the same rounds: plain UDP ping-pongs of the same number of
  // block-sized round trips, one pair of threads per "board".
  std::vector<std::unique_ptr<PingPong>> pairs;
  for (unsigned i = 0; i < 8; ++i) pairs.emplace_back(new PingPong(ombrel_test::freshBoardIp()));
  const uint32_t trips = blocksRead(size);

  std::vector<std::function<double()>> cases;
  for (unsigned n : counts)
    cases.push_back([&readers, n] {
      return together(n, [&readers](unsigned i) { readers[i]->readTarball(); });
    });
  for (unsigned n : {1u, 8u})
    cases.push_back([&pairs, n, trips] {
      return together(n, [&pairs, trips](unsigned i) { pairs[i]->run(trips); });
    });
  const auto samples = interleave(cases, opt.warmup, opt.reps);

  // Throughput in MB/s per round, and each round's speed-up over its own single reader.
  std::vector<std::vector<double>> throughput;
  for (size_t c = 0; c < counts.size(); ++c) {
    std::vector<double> t;
    for (double wall : samples[c])
      t.push_back(counts[c] * static_cast<double>(size) / (wall * 1e-9) / 1e6);
    throughput.push_back(t);
  }
  for (size_t c = 0; c < counts.size(); ++c) {
    const Summary thr = summarize(throughput[c]);
    const Summary speedup =
        summarize(combine(throughput[c], throughput[0], [](double a, double b) { return a / b; }));
    std::string goal = "-", met = "-";
    if (counts[c] == 8) {
      goal = "≥ 6 × one board (cores ≥ 8)";
      met = cores >= 8 ? verdict(speedup.median >= 6) : "n/a: " + std::to_string(cores) + " cores";
    }
    table.add({"4",
               std::to_string(counts[c]) + (counts[c] == 1 ? " reader" : " readers") +
                   " on own threads and boards, " + bytesText(size) + " each",
               withSpread(thr, "MB/s") + " aggregate",
               counts[c] == 1 ? "(the reference)"
                              : "1 reader " + withSpread(summarize(throughput[0]), "MB/s"),
               ratioText(speedup) + " one board", goal, met});
  }
  const size_t one = counts.size(), eight = counts.size() + 1;
  std::vector<std::vector<double>> rate;  // thousands of round trips per second
  for (size_t c : {one, eight}) {
    std::vector<double> r;
    for (double wall : samples[c])
      r.push_back((c == one ? 1 : 8) * static_cast<double>(trips) / (wall * 1e-9) / 1e3);
    rate.push_back(r);
  }
  table.add(
      {"4",
       "8 plain UDP ping-pong pairs on own threads, " + std::to_string(trips) +
           " round trips each: the machine's own scaling",
       withSpread(summarize(rate[1]), "k round trips/s") + " aggregate",
       "1 pair " + withSpread(summarize(rate[0]), "k round trips/s"),
       ratioText(summarize(combine(rate[1], rate[0], [](double a, double b) { return a / b; }))) +
           " one pair",
       "-", "reference"});
}

// ---------------------------------------------------------------------------------------------
// 11. A rack: ombrel-fetch --boards, one process fetching many boards on its threads, beside the
// same tool fetching one of them, and beside the machine's own UDP scaling at as many pairs as
// the rack has jobs.

void rack(const Options& opt, const ScratchDir& scratch, Table& table) {
  const unsigned boards = opt.quick ? 16 : 64;
  const unsigned jobs = boards / 4;  // four rounds of fetches, if they overlap perfectly
  const size_t raw = opt.quick ? 64 * KiB : 512 * KiB;
  const std::vector<uint8_t> archive = yamlArchive(scratch, raw);
  progress("11. a rack of " + std::to_string(boards) + " boards, --jobs " + std::to_string(jobs) +
           ", " + bytesText(archive.size() / KiB * KiB) + " archives of YAML, beside one board");
  // The boards serve from threads of this process, each on its own loopback address, as a
  // lab's boards answer on their own; the fetching tool is a process of its own, as in a lab.
  std::vector<std::unique_ptr<velk_emu::BoardServer>> servers;
  std::string inventory;
  for (unsigned i = 0; i < boards; ++i) {
    const std::string ip = ombrel_test::freshBoardIp();
    servers.emplace_back(new velk_emu::BoardServer(boardWith(archive, "rack board " + ip), ip,
                                                   ombrel::board::UDP_PORT));
    inventory += "board-" + std::to_string(i) + " " + ip + "\n";
  }
  const std::string inventoryFile = scratch / "rack.txt";
  writeFile(inventoryFile, std::vector<uint8_t>(inventory.begin(), inventory.end()));
  const std::string rackDir = scratch / "rack";
  const std::string oneDir = scratch / "rack-one";
  makeDir(rackDir);
  makeDir(oneDir);
  const auto fetchTime = [](const std::vector<std::string>& argv) {
    double t = 0;
    const int status = runProgram(argv, 120000, &t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw Failure("ombrel-fetch failed on " + argv.back() + ": wait status " +
                    std::to_string(status));
    return t;
  };
  auto wholeRack = [&] {
    return fetchTime({OMBREL_FETCH_PATH, "-q", "--jobs", std::to_string(jobs), "--boards",
                      inventoryFile, "--dir", rackDir});
  };
  auto oneBoard = [&] {
    return fetchTime({OMBREL_FETCH_PATH, "-q", "--dir", oneDir, servers[0]->ip()});
  };
  // The machine's own scaling at `jobs` pairs, in the same rounds: as many block-sized round
  // trips per pair as one board's fetch makes.
  std::vector<std::unique_ptr<PingPong>> pairs;
  for (unsigned i = 0; i < jobs; ++i) pairs.emplace_back(new PingPong(ombrel_test::freshBoardIp()));
  const uint32_t trips = blocksRead(archive.size());
  auto pingPongs = [&pairs, trips](unsigned n) {
    return together(n, [&pairs, trips](unsigned i) { pairs[i]->run(trips); });
  };
  const auto samples = interleave(
      {wholeRack, oneBoard, [&] { return pingPongs(1); }, [&] { return pingPongs(jobs); }},
      opt.warmup, opt.reps);

  const Summary rackMs = summarize(scaled(samples[0], 1e-6));
  const Summary oneMs = summarize(scaled(samples[1], 1e-6));
  const Summary ofFour = summarize(
      combine(samples[0], samples[1], [](double r, double one) { return r / (4 * one); }));
  // The rack's speed-up over fetching its boards one after the other, and the ping-pongs' over
  // one pair (their aggregate rate, the same round trips per pair).
  const Summary speedup = summarize(
      combine(samples[0], samples[1], [boards](double r, double one) { return boards * one / r; }));
  const Summary udp = summarize(
      combine(samples[2], samples[3], [jobs](double one, double n) { return jobs * one / n; }));
  const std::string sizes = std::to_string(boards) + " boards of " +
                            bytesText(archive.size() / KiB * KiB) + " (" + bytesText(raw) +
                            " of YAML)";
  table.add({"11",
             "ombrel-fetch --boards: a rack of " + sizes + ", --jobs " + std::to_string(jobs) +
                 ", fetched and unpacked",
             withSpread(rackMs, "ms"),
             "4 × ombrel-fetch of one of its boards, " + withSpread(oneMs, "ms") + " each",
             ratioText(ofFour) + " of 4 × one board", "≤ 1.5 × 4 × one board",
             verdict(ofFour.median <= 1.5)});
  table.add({"11", "the rack's speed-up over its boards fetched one after the other",
             ratioText(speedup) + " (" + std::to_string(boards) + " × one board / the rack)",
             std::to_string(jobs) + " plain UDP ping-pong pairs on own threads, " +
                 std::to_string(trips) + " round trips each: " + ratioText(udp) + " one pair",
             fixed(speedup.median / udp.median, 2) + " × the machine's own scaling", "-",
             "reference"});
}

// ---------------------------------------------------------------------------------------------
// 6. Loss and liveness: fetches through a lossy network, and how long a silent board takes to
// fail, also while junk datagrams arrive.

// What readTarball() writes for a random archive: its bytes and, its last word being full, one
// 0x00 byte.
std::vector<uint8_t> fileFor(const std::vector<uint8_t>& archive) {
  std::vector<uint8_t> file = archive;
  file.push_back(0);
  return file;
}

velk_emu::Faults lossOf(double each, uint64_t seed) {
  velk_emu::Faults f;
  f.dropRequests = each;
  f.dropReplies = each;
  f.seed = seed;
  return f;
}

// The silent board of the junk row: a socket on the board's address and port that answers every
// request with a stream of junk (replies with wrong ids, which pass the kernel's filter of the
// connected link), while `senders` sockets of other addresses stream junk at the link's port.
class JunkBoard {
 public:
  JunkBoard(const std::string& ip, const std::vector<std::string>& senders)
      : stop_(false), linkPort_(0) {
    board_ = bound(ip, ombrel::board::UDP_PORT);
    for (const std::string& sender : senders) others_.push_back(bound(sender, 0));
    threads_.emplace_back([this] { listen(); });
    for (int fd : others_) threads_.emplace_back([this, fd] { flood(fd); });
    threads_.emplace_back([this] { flood(board_); });
  }
  ~JunkBoard() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    ::close(board_);
    for (int fd : others_) ::close(fd);
  }

 private:
  static int bound(const std::string& ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw Failure("junk board: cannot bind " + ip + ":" + std::to_string(port));
    timeval tv{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Learns where the link sends from.
  void listen() {
    std::vector<uint8_t> in(65536);
    while (!stop_) {
      sockaddr_in from;
      socklen_t len = sizeof from;
      if (::recvfrom(board_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) >
          0) {
        std::lock_guard<std::mutex> lock(mutex_);
        link_ = from;
        linkPort_ = from.sin_port;
      }
    }
  }
  void flood(int fd) {
    // A reply header with an id no request has: version 2, kind reply, one transaction.
    uint8_t junk[288] = {2, 0x80, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
    while (!stop_) {
      sockaddr_in to;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        to = link_;
      }
      if (linkPort_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  std::atomic<bool> stop_;
  std::atomic<uint16_t> linkPort_;
  std::mutex mutex_;
  sockaddr_in link_{};
  int board_;
  std::vector<int> others_;
  std::vector<std::thread> threads_;
};

// Seconds until a PROM read of a board that never answers fails with the time-out, through a
// link made for the read with the default link settings.
double secondsToGiveUp(const std::string& ip) {
  RawProm raw = openRawProm(ip);
  uint32_t words[64];
  const double t0 = nowNs();
  try {
    raw.prom->readProm(ARCHIVE_AT, words);
  } catch (const TimeoutError&) {
    return (nowNs() - t0) * 1e-9;
  }
  throw Failure("a board that never answers at " + ip + " was read");
}

void lossAndLiveness(const Options& opt, const ScratchDir& scratch, Table& table) {
  const uint32_t size = opt.quick ? 256 * KiB : 4 * MiB;
  const std::vector<uint8_t> archive = randomArchive(size, 600);
  const std::vector<uint8_t> expected = fileFor(archive);

  // Lossless and 1% of requests and 1% of replies dropped, side by side.
  {
    progress("6. " + bytesText(size) + " fetch, lossless and with 1% of requests and replies lost");
    const std::string cleanIp = ombrel_test::freshBoardIp(), lossyIp = ombrel_test::freshBoardIp();
    velk_emu::BoardServer clean(boardWith(archive, "clean board"), cleanIp,
                                ombrel::board::UDP_PORT);
    velk_emu::BoardServer lossy(boardWith(archive, "lossy board"), lossyIp, ombrel::board::UDP_PORT,
                                lossOf(0.01, 1));
    Ombrel cleanReader = IOmbrel::create(cleanIp);
    Ombrel lossyReader = IOmbrel::create(lossyIp);
    cleanReader->setOutputDir(scratch.path());
    cleanReader->setFileName("clean.tar.gz");
    lossyReader->setOutputDir(scratch.path());
    lossyReader->setFileName("lossy.tar.gz");
    unsigned inexact = 0;
    auto fetch = [&](Ombrel& reader, const std::string& name) {
      const double t0 = nowNs();
      reader->readTarball();
      const double t = nowNs() - t0;
      if (readFile(scratch / name) != expected) ++inexact;
      return t;
    };
    const auto samples = interleave({[&] { return fetch(cleanReader, "clean.tar.gz"); },
                                     [&] { return fetch(lossyReader, "lossy.tar.gz"); }},
                                    opt.warmup, opt.reps);
    const velk_emu::ServerStats s = lossy.stats();
    const Summary ratio = summarize(combine(samples[1], samples[0], std::divides<double>()));
    table.add({"6", bytesText(size) + " fetch with 1% of requests and 1% of replies lost",
               withSpread(summarize(scaled(samples[1], 1e-6)), "ms") + " (" +
                   std::to_string(s.requestsDropped + s.repliesDropped) + " datagrams lost in " +
                   std::to_string(opt.warmup + opt.reps) + " fetches" +
                   (inexact ? ", " + std::to_string(inexact) + " fetches NOT exact" : "") + ")",
               "lossless " + withSpread(summarize(scaled(samples[0], 1e-6)), "ms"),
               ratioText(ratio) + " of lossless", "≤ 1.2 × lossless, exact",
               verdict(ratio.median <= 1.2 && inexact == 0)});
  }

  // 20% lost each way, a board and a reader per seed.
  {
    const unsigned seeds = opt.quick ? 3 : 10;
    progress("6. " + bytesText(size) + " fetch with 20% lost each way, " + std::to_string(seeds) +
             " seeds");
    std::vector<double> times;
    unsigned exact = 0;
    uint64_t lost = 0;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
      checkInterrupted();
      const std::string ip = ombrel_test::freshBoardIp();
      velk_emu::BoardServer server(boardWith(archive, "board"), ip, ombrel::board::UDP_PORT,
                                   lossOf(0.2, seed));
      const double t0 = nowNs();
      Ombrel reader = IOmbrel::create(ip);
      reader->setOutputDir(scratch.path());
      reader->setFileName("loss20.tar.gz");
      reader->readTarball();
      times.push_back((nowNs() - t0) * 1e-9);
      if (readFile(scratch / "loss20.tar.gz") == expected) ++exact;
      lost += server.stats().requestsDropped + server.stats().repliesDropped;
    }
    const Summary t = summarize(times);
    table.add({"6",
               bytesText(size) +
                   " fetch (create and readTarball) with 20% lost each way, seeds 1 "
                   "to " +
                   std::to_string(seeds),
               withSpread(t, "s") + " (" + fixed(t.min, 2) + " to " + fixed(t.max, 2) + " s)",
               std::to_string(lost / seeds) + " datagrams lost per fetch",
               std::to_string(exact) + " of " + std::to_string(seeds) + " exact",
               "every fetch exact", verdict(exact == seeds)});
  }

  // A board that never answers, with and without junk at the link's port.
  {
    const unsigned reps = opt.quick ? 1 : 3;
    progress("6. a silent board gives up, " + std::to_string(reps) + " times each");
    std::vector<double> quiet, noisy;
    for (unsigned r = 0; r < reps; ++r) {
      checkInterrupted();
      quiet.push_back(secondsToGiveUp(ombrel_test::freshBoardIp()));
      const std::string junkIp = ombrel_test::freshBoardIp();
      std::vector<std::string> senders;
      for (int i = 0; i < 4; ++i) senders.push_back(ombrel_test::freshBoardIp());
      JunkBoard junk(junkIp, senders);
      noisy.push_back(secondsToGiveUp(junkIp));
    }
    const Summary q = summarize(quiet), n = summarize(noisy);
    const auto within = [](const Summary& s) { return s.min >= 2.5 && s.max <= 3.5; };
    table.add({"6", "a silent board gives up (default link settings)",
               withSpread(q, "s") + " (" + fixed(q.min, 3) + " to " + fixed(q.max, 3) + " s)",
               "deadline 3 s", "-", "3 s ± 0.5 s", verdict(within(q))});
    table.add({"6",
               "a silent board gives up while junk arrives: from its own port and from 4 other "
               "addresses",
               withSpread(n, "s") + " (" + fixed(n.min, 3) + " to " + fixed(n.max, 3) + " s)",
               "quiet " + withSpread(q, "s"), "-", "3 s ± 0.5 s", verdict(within(n))});
  }
}

// ---------------------------------------------------------------------------------------------
// 7. Packing: ombrel-pack of a tree of YAML into an image, against what a programmer would do
// by hand: tar -czf of the same tree, then the image written with the archive in it.

// Writes `bytes` to `path` and flushes it to the disk, as ombrel-pack does with its image.
void writeImageFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw Failure("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw Failure("cannot write " + path);
}

void packing(const Options& opt, const ScratchDir& scratch, Table& table) {
  const size_t raw = opt.quick ? 512 * KiB : 10 * MiB;
  const uint32_t capacity = 64 * MiB;
  progress("7. ombrel-pack of a " + bytesText(raw) + " tree against tar -czf and the image");
  const std::string src = scratch / "pack-src";
  yamlTree(src + "/board-config", raw, 1);
  const std::string image = scratch / "packed.bin";
  const std::string archive = scratch / "by-hand.tar.gz";
  const std::string handImage = scratch / "by-hand.bin";

  auto viaPack = [&] {
    double t = 0;
    const int status = runProgram({OMBREL_PACK_PATH, "--capacity", std::to_string(capacity), "-o",
                                   image, src + "/board-config"},
                                  120000, &t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("ombrel-pack failed");
    return t;
  };
  auto byHand = [&] {
    double t = 0;
    const int status = runProgram({"tar", "-czf", archive, "-C", src, "board-config"}, 120000, &t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("tar -czf failed");
    const double t0 = nowNs();
    const std::vector<uint8_t> gz = readFile(archive);
    std::vector<uint8_t> bytes(capacity, 0xFF);
    std::copy(gz.begin(), gz.end(), bytes.begin());
    writeImageFile(handImage, bytes);
    return t + (nowNs() - t0);
  };
  // ombrel-pack prints what it did; the table stays readable without it.
  const auto samples = interleave({viaPack, byHand}, opt.warmup, opt.reps);
  const Summary pack = summarize(scaled(samples[0], 1e-6));
  const Summary hand = summarize(scaled(samples[1], 1e-6));
  const Summary ratio =
      summarize(combine(samples[0], samples[1], [](double a, double b) { return a / b; }));
  table.add({"7",
             "ombrel-pack of a " + bytesText(raw) + " YAML tree into a " + bytesText(capacity) +
                 " image (" + std::to_string(std::filesystem::file_size(archive) / KiB) +
                 " KiB compressed)",
             withSpread(pack, "ms"),
             "tar -czf of the tree and writing the image " + withSpread(hand, "ms"),
             ratioText(ratio), "≤ 1.3 × tar -czf + writing the image",
             verdict(ratio.median <= 1.3)});
}

unsigned parseCount(const std::string& option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0 || v > 1000)
    throw std::invalid_argument(option + " needs a count from 1 to 1000, not '" + text + "'");
  return static_cast<unsigned>(v);
}

// ---------------------------------------------------------------------------------------------
// 8. The archive check beside one plain inflate of the same file: the check inflates the whole
// file once, reads every header and judges the members, so it costs little more than inflating.

// Inflates the gzip file at `path` to nothing, member after member, with the same chunk sizes as
// the check. Returns the inflated size.
uint64_t plainInflate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot open " + path);
  std::vector<unsigned char> input(64 * 1024), output(256 * 1024);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw Failure("inflateInit2 failed");
  uint64_t total = 0;
  int rc = Z_OK;
  for (;;) {
    if (z.avail_in == 0) {
      in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
      z.avail_in = static_cast<uInt>(in.gcount());
      z.next_in = input.data();
      if (z.avail_in == 0) break;
    }
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    rc = inflate(&z, Z_NO_FLUSH);
    total += output.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      inflateReset(&z);  // another member may follow
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      throw Failure("bad gzip data in " + path);
    }
  }
  inflateEnd(&z);
  return total;
}

void archiveCheck(const Options& opt, const ScratchDir& scratch, Table& table) {
  const size_t raw = opt.quick ? 2 * MiB : 32 * MiB;
  progress("8. the archive check of " + bytesText(raw) + " of YAML against one inflate of it");
  const std::string file = scratch / "check.tar.gz";
  const std::vector<uint8_t> archive = yamlArchive(scratch, raw);
  writeFile(file, archive);
  // As untar() checks the archive beside tar: the open file read, its members judged with the
  // top directory stripped.
  auto check = [&] {
    const double t0 = nowNs();
    const ombrel::core::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw Failure("cannot open " + file + ": " + std::strerror(errno));
    ombrel::archive::judgeForUnpacking(ombrel::archive::inspect(fd.get(), file), 1);
    return nowNs() - t0;
  };
  auto inflateOnly = [&] {
    const double t0 = nowNs();
    if (plainInflate(file) < raw) throw Failure("the inflated archive is short");
    return nowNs() - t0;
  };
  const auto samples = interleave({check, inflateOnly}, opt.warmup, opt.reps);
  const Summary checked = summarize(scaled(samples[0], 1e-6));
  const Summary inflated = summarize(scaled(samples[1], 1e-6));
  const Summary ratio =
      summarize(combine(samples[0], samples[1], [](double a, double b) { return a / b; }));
  table.add({"8",
             "archive check (inspect and judge) of " + bytesText(raw) + " of YAML, " +
                 bytesText(archive.size() / KiB * KiB) + " compressed",
             withSpread(checked, "ms"), "one plain inflate of it " + withSpread(inflated, "ms"),
             ratioText(ratio), "≤ 1.2 × one inflate", verdict(ratio.median <= 1.2)});
}

Options parseOptions(int argc, char** argv) {
  Options opt;
  bool repsSet = false, warmupSet = false, sampleSet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--quick") {
      opt.quick = true;
    } else if (a == "--reps" && hasValue) {
      opt.reps = parseCount(a, argv[++i]);
      repsSet = true;
    } else if (a == "--warmup" && hasValue) {
      opt.warmup = parseCount(a, argv[++i]);
      warmupSet = true;
    } else if (a == "--sample-ms" && hasValue) {
      opt.sampleNs = parseCount(a, argv[++i]) * 1e6;
      sampleSet = true;
    } else if (a == "--dir" && hasValue) {
      opt.dir = argv[++i];
    } else if (a == "--items" && hasValue) {
      opt.items.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        const unsigned n = parseCount("--items", item.c_str());
        if (n > LAST_ITEM)
          throw std::invalid_argument("--items: there are items 1 to " + std::to_string(LAST_ITEM) +
                                      ", not " + item);
        opt.items.insert(static_cast<int>(n));
      }
    } else {
      throw std::invalid_argument("unknown or incomplete option '" + a +
                                  "'; options: --quick --reps N --warmup N --sample-ms N "
                                  "--dir DIR --items 1,2,...," +
                                  std::to_string(LAST_ITEM));
    }
  }
  if (opt.dir.empty()) opt.dir = defaultOutputParent();
  if (opt.quick) {
    if (!repsSet) opt.reps = 3;
    if (!warmupSet) opt.warmup = 1;
    if (!sampleSet) opt.sampleNs = 5e6;
  }
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    opt = parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrel_bench: %s\n", e.what());
    return 2;
  }
  try {
    Table table({"#", "measurement", "figure", "reference (same run)", "ratio", "goal", "verdict"});
    const double t0 = nowNs();
    stopOnSignals();
    {
      ScratchDir scratch("ombrel-bench-", opt.dir);
      // The library prints a few lines per fetch; a host that redirects them pays what is
      // measured here, and the table stays readable.
      QuietStdout quiet;
      if (opt.items.count(1)) libraryCost(opt, scratch, table);
      if (opt.items.count(2)) udpRetrieval(opt, scratch, table);
      if (opt.items.count(3)) memory(opt, scratch, table);
      if (opt.items.count(4)) manyBoards(opt, scratch, table);
      if (opt.items.count(5)) unpacking(opt, scratch, table);
      if (opt.items.count(5)) unpackingSmallFiles(opt, scratch, table);
      if (opt.items.count(6)) lossAndLiveness(opt, scratch, table);
      if (opt.items.count(7)) packing(opt, scratch, table);
      if (opt.items.count(8)) archiveCheck(opt, scratch, table);
      if (opt.items.count(9)) treeMerge(opt, scratch, table);
      if (opt.items.count(10)) guardStart(opt, scratch, table);
      if (opt.items.count(11)) rack(opt, scratch, table);
    }
    const double seconds = (nowNs() - t0) * 1e-9;
    std::printf(
        "ombrel benchmarks%s: %s build, %u cores (%s), output files on %s (%s), %u "
        "rounds after %u warm-up, samples of at least %.0f ms, %.0f s in all\n\n",
        opt.quick ? " (quick run: smallest sizes, figures indicative only)" : "",
        OMBREL_BENCH_BUILD_TYPE, coreCount(), cpuModel().c_str(), opt.dir.c_str(),
        fileSystemName(opt.dir).c_str(), opt.reps, opt.warmup, opt.sampleNs / 1e6, seconds);
    std::fputs(table.render().c_str(), stdout);
    std::printf(
        "\nmedian ± half the interquartile range over the rounds; ratios are medians of "
        "per-round ratios of figures measured side by side.\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrel_bench: %s\n", e.what());
    return 1;
  }
}
