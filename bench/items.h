// What the measured items of ombrel_bench share: the run's options, the failure that stops a
// measurement, and the texts of verdicts and ratios. The items of the unpacking core (5, 9 and
// 10) lie in unpack_items.cc.
#ifndef OMBREL_BENCH_ITEMS_H
#define OMBREL_BENCH_ITEMS_H

#include <stdint.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "bench/fixtures.h"
#include "bench/harness.h"

namespace ombrel_bench {

const uint32_t KiB = 1024;
const uint32_t MiB = 1024 * 1024;

// The highest item number --items takes.
const int LAST_ITEM = 11;

struct Options {
  bool quick = false;
  unsigned reps = 11;
  unsigned warmup = 2;
  double sampleNs = 100e6;
  std::set<int> items = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::string dir;  // where output files go
};

// Errors of the measured work stop the run with a message naming the measurement.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::string ratioText(const Summary& s) { return withSpread(s, "×"); }
inline std::string verdict(bool met) { return met ? "met" : "NOT met"; }

// The time of `times` runs of `work`, in nanoseconds.
inline double timeOf(unsigned times, const std::function<void()>& work) {
  const double t0 = nowNs();
  for (unsigned r = 0; r < times; ++r) work();
  return nowNs() - t0;
}

// 5. untar() against the same tar command run alone, and where untar()'s time goes.
void unpacking(const Options& opt, const ScratchDir& scratch, Table& table);
// 5 also: untar()'s call of 1,000 and 10,000 small files into an empty directory and over the
// same tree, beside tar alone doing the same, with the cost of the journal's syncs.
void unpackingSmallFiles(const Options& opt, const ScratchDir& scratch, Table& table);
// 9. planMerge and applyMerge of a tree of many files, per file, beside the file system's own
// cost of renaming and examining as many files.
void treeMerge(const Options& opt, const ScratchDir& scratch, Table& table);
// 10. The guard's start, from the GuardProcess call to the exec of the program in tar's place,
// beside a plain posix_spawn of the same program.
void guardStart(const Options& opt, const ScratchDir& scratch, Table& table);

}  // namespace ombrel_bench

#endif  // OMBREL_BENCH_ITEMS_H
