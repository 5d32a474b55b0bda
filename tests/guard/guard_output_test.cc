// What the program writes reaches the host's standard error as it comes, whole and in time
// linear in its length, and the first diagnostic of tar's that names a member comes back in the
// report. The figures of a start (from the posix_spawn call to the program's main) and of the
// forwarding are printed beside those of a plain posix_spawn, not asserted.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/guard/guard_support.h"

namespace ombrel_test {
inline namespace {

using Clock = std::chrono::steady_clock;
using ombrel::core::describeExit;

TEST(Output, IsForwardedAsItComesAndTheFirstMemberErrorKept) {
  ScratchDir scratch;
  const std::string program =
      fakeProgram(scratch / "bin",
                  "echo 'gzip: a word first' >&2\n"
                  "echo 'tar: top/dev: Cannot mknod: Operation not permitted' >&2\n"
                  "echo 'tar: top/fifo: Cannot mknod: Operation not permitted' >&2\n"
                  "printf 'tar: Exiting with failure status due to previous errors' >&2\n"
                  "exit 2");
  const GuardRun run = runGuarded({program}, scratch.path());
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(run.err,
            "gzip: a word first\n"
            "tar: top/dev: Cannot mknod: Operation not permitted\n"
            "tar: top/fifo: Cannot mknod: Operation not permitted\n"
            "tar: Exiting with failure status due to previous errors");
  EXPECT_EQ(run.report.member, "top/dev");
  EXPECT_EQ(run.report.firstMemberError, "top/dev: Cannot mknod: Operation not permitted");
  EXPECT_EQ(describeExit(run.report.status), "exit status 2");
}

struct MemberRow {
  const char* name;
  const char* body;  // the program's shell lines
  const char* firstMemberError;
  const char* member;
};
const MemberRow MEMBER_ROWS[] = {
    // The last ": Cannot " ends the name.
    {"NameHoldingCannot", "echo 'tar: a: Cannot b: Cannot open: No such file or directory' >&2",
     "a: Cannot b: Cannot open: No such file or directory", "a: Cannot b"},
    {"OnStandardOutput", "echo 'tar: top/x: Cannot open: Permission denied'",
     "top/x: Cannot open: Permission denied", "top/x"},
    {"LastLineWithoutNewline", "printf 'tar: top/x: Cannot open: Permission denied' >&2",
     "top/x: Cannot open: Permission denied", "top/x"},
    {"AnotherProgramsLine", "echo 'gzip: top/x: Cannot open: Permission denied' >&2", "", ""},
    {"NoMemberNamed", "echo 'tar: : Cannot open: Permission denied' >&2", "", ""},
    {"NoCannot", "echo 'tar: top/x: Not found in archive' >&2", "", ""},
    // Longer than the guard judges: passed on, not taken for the member.
    {"ALineTooLongIsNotJudged",
     "printf 'tar: %040000d: Cannot open: Permission denied\\n' 0 >&2\n"
     "echo 'tar: top/y: Cannot open: Permission denied' >&2",
     "top/y: Cannot open: Permission denied", "top/y"},
    {"LinesSplitAcrossWrites",
     "printf 'tar: top/' >&2; sleep 0.1; printf 'z: Cannot open: Permission denied\\n' >&2",
     "top/z: Cannot open: Permission denied", "top/z"},
};
class FirstMemberTest : public ::testing::TestWithParam<MemberRow> {};

TEST_P(FirstMemberTest, IsTheFirstTarLineNamingAMember) {
  ScratchDir scratch;
  const GuardRun run = runGuarded({fakeProgram(scratch / "bin", GetParam().body)}, scratch.path());
  ASSERT_EQ(run.errorText, "");
  EXPECT_EQ(run.report.firstMemberError, GetParam().firstMemberError);
  EXPECT_EQ(run.report.member, GetParam().member);
  if (std::string(GetParam().name) == "ALineTooLongIsNotJudged") {
    EXPECT_EQ(run.err, "tar: " + std::string(40000, '0') +
                           ": Cannot open: Permission denied\n"
                           "tar: top/y: Cannot open: Permission denied\n");
  }
}
INSTANTIATE_TEST_SUITE_P(Lines, FirstMemberTest, ::testing::ValuesIn(MEMBER_ROWS), RowName());

// One line of 1, 8 and 32 MiB passes whole; the time per byte stays the same.
TEST(Output, ALongLineIsForwardedWholeInLinearTime) {
  ScratchDir scratch;
  for (const size_t mib : {1u, 8u, 32u}) {
    const size_t bytes = mib << 20;
    const Clock::time_point begin = Clock::now();
    const GuardRun run = runGuarded({PROBE, "long-line", std::to_string(bytes)}, scratch.path());
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    ASSERT_EQ(run.errorText, "");
    EXPECT_EQ(describeExit(run.report.status), "exit status 0");
    ASSERT_EQ(run.err.size(), bytes + 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), 'x'), static_cast<long>(bytes));
    EXPECT_EQ(run.err.back(), '\n');
    std::printf("one line of %zu MiB: %.3f s, %.0f MiB/s\n", mib, seconds, mib / seconds);
  }
}

// Forwarding to a standard error that takes nothing (a pipe without reader) stops; the output
// is still read, so the program never blocks on it, and still judged.
TEST(Output, AFailedWriteStopsTheForwardingButNotTheDraining) {
  ScratchDir scratch;
  const std::string program = fakeProgram(
      scratch / "bin", std::string("'") + PROBE + "' long-line 4194304\n" +
                           "echo 'tar: top/x: Cannot open: Permission denied' >&2\nexit 0");
  const std::string result = inChildAs(0, [&] {
    int ends[2];
    if (::pipe(ends) != 0) return std::string("no pipe");
    ::close(ends[0]);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    OpenRequest open({program}, scratch.path());
    ombrel::core::GuardProcess guard(open.request);
    const ombrel::core::GuardReport report = guard.wait();
    return describeExit(report.status) + ", " + report.member;
  });
  EXPECT_EQ(result, "exit status 0, top/x");
}

// ---- Figures -----------------------------------------------------------------------------------

long long monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double medianMs(std::vector<long long> ns) {
  std::sort(ns.begin(), ns.end());
  return ns.empty() ? 0 : ns[ns.size() / 2] / 1e6;
}

// From the call to the program's main (the probe reads the clock first thing), and to the
// report, through the guard; the same for a plain posix_spawn of the probe.
TEST(Figures, AStartThroughTheGuard) {
  ScratchDir scratch;
  const int runs = 30;
  std::vector<long long> toMain, toReport, plainToMain, plainToEnd;
  for (int i = 0; i < runs; ++i) {
    const long long begin = monotonicNs();
    const GuardRun run = runGuarded({PROBE, "clock"}, scratch.path());
    const long long end = monotonicNs();
    ASSERT_EQ(run.errorText, "");
    toMain.push_back(std::atoll(run.err.c_str()) - begin);
    toReport.push_back(end - begin);

    const std::string out = scratch / "clock";
    const long long plainBegin = monotonicNs();
    const ProcessResult plain = runProcess({PROBE, "clock"}, out, "");
    const long long plainEnd = monotonicNs();
    ASSERT_TRUE(succeeded(plain));
    plainToMain.push_back(std::atoll(textOrEmpty(out).c_str()) - plainBegin);
    plainToEnd.push_back(plainEnd - plainBegin);
  }
  std::printf(
      "median of %d starts: through the guard %.2f ms to the program's main, %.2f ms to "
      "the report; plain posix_spawn %.2f ms to main, %.2f ms to its reaping\n",
      runs, medianMs(toMain), medianMs(toReport), medianMs(plainToMain), medianMs(plainToEnd));
}

}  // namespace
}  // namespace ombrel_test
