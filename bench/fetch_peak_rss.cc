// ombrel_bench_fetch IP DIR: a host process that does nothing but fetch the archive of the board
// at IP into DIR, then reports its own peak resident memory (VmHWM) on standard output:
//   hwm_after_create_kib=N   after IOmbrel::create
//   peak_rss_kib=N           after readTarball()
// The library's own lines go to /dev/null. Exit status 1 and a line on standard error when the
// fetch fails.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "bench/harness.h"
#include "ombrel_api.h"

namespace {

long statusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ombrel_bench_fetch IP DIR\n");
    return 2;
  }
  try {
    long afterCreate = 0;
    {
      ombrel_bench::QuietStdout quiet;
      Ombrel reader = IOmbrel::create(argv[1]);
      afterCreate = statusKib("VmHWM");
      reader->setOutputDir(argv[2]);
      reader->readTarball();
    }
    std::printf("hwm_after_create_kib=%ld\n", afterCreate);
    std::printf("peak_rss_kib=%ld\n", statusKib("VmHWM"));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ombrel_bench_fetch: %s\n", e.what());
    return 1;
  }
}
