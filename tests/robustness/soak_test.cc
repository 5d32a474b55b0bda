// A long run in one process: hundreds of create, readTarball and untar cycles against one board
// leave no descriptor, thread, child process or memory behind. Figures come from /proc.
#include <errno.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/raw_tar.h"
#include "tests/common/test_common.h"

namespace ombrel_test {
inline namespace {

using Clock = std::chrono::steady_clock;

const unsigned CYCLES = 400;
const unsigned WARM_UP = 25;  // the first cycles fill the allocator's and the stream's pools
const size_t RSS_GROWTH_BOUND_KIB = 1024;

TEST(Soak, CyclesLeaveNoDescriptorsThreadsChildrenOrMemoryBehind) {
  ScratchDir scratch;
  const std::vector<TarMember> tree = sampleTree(24, 8, 500);
  const std::vector<uint8_t> archive = tarGz(tree);
  velk_emu::BoardServer server(boardWith(archive, 0x4000, 1 << 20), freshBoardIp(),
                               velk_emu::DEFAULT_PORT);
  const std::vector<uint8_t> expected = expectedOutputFile(archive);

  ProcessFigures warm{0, 0, 0};
  ProcessFigures last{0, 0, 0};
  unsigned done = 0;
  const Clock::time_point begin = Clock::now();
  const Outcome soak = runCaptured([&] {
    for (unsigned cycle = 1; cycle <= CYCLES; ++cycle) {
      {
        Ombrel reader = IOmbrel::create(server.ip());
        reader->setOutputDir(scratch.path());
        reader->readTarball();
        reader->untar(true);
      }
      // The emulated board logs every access; only the host side is measured here.
      server.model().clearLog();
      if (readFile(scratch / "yaml.tar.gz") != expected)
        throw std::runtime_error("cycle " + std::to_string(cycle) + " fetched other bytes");
      if (cycle == WARM_UP) warm = processFigures();
      done = cycle;
      if (Clock::now() - begin > std::chrono::minutes(5)) break;  // bounded, whatever the host
    }
    last = processFigures();
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ASSERT_FALSE(soak.threw()) << soak.errorText();
  EXPECT_EQ(done, CYCLES) << "the soak hit its time bound";
  EXPECT_EQ(soak.err, "");

  std::printf(
      "soak: %u cycles in %.1f s; after %u cycles %zu fds, %zu threads, %zu KiB resident;"
      " at the end %zu fds, %zu threads, %zu KiB resident\n",
      done, seconds, WARM_UP, warm.openFds, warm.threads, warm.residentKiB, last.openFds,
      last.threads, last.residentKiB);
  EXPECT_EQ(last.openFds, warm.openFds);
  EXPECT_EQ(last.threads, warm.threads);
  if (builtWithMemorySanitizer()) {
    // The sanitizer's quarantine and shadow memory grow on their own; LeakSanitizer checks for
    // leaks at exit instead.
    std::printf("soak: resident size not judged under a sanitizer\n");
  } else {
    EXPECT_LE(last.residentKiB, warm.residentKiB + RSS_GROWTH_BOUND_KIB);
  }
  // Every tar was waited for: no child is left, not even a finished one.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The unpacked tree is the stored one.
  for (const TarMember& m : tree) {
    if (m.type != TarMember::FILE) continue;
    const std::vector<uint8_t> got = readFile(scratch / m.name.substr(4));
    EXPECT_EQ(std::string(got.begin(), got.end()), m.contents) << m.name;
  }
}

}  // namespace
}  // namespace ombrel_test
