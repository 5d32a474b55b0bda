// ombrel_bench_start_clock: the program item 10 starts in tar's place. It writes the moment its
// main() begins, CLOCK_MONOTONIC in nanoseconds, to standard output as one line
//   started_ns=N
// and ends, so that whoever started it learns how long the start took. Nothing else runs before
// it: it is linked statically where the build allows, with only the C library's calls.
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 1;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "started_ns=%lld\n",
                                   static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof line) return 1;
  return ::write(STDOUT_FILENO, line, static_cast<size_t>(length)) == length ? 0 : 1;
}
