// The measuring harness of the benchmarks: a clock, interleaved repetitions with warm-up,
// order statistics, a guard that sends standard output to /dev/null, and the result table.
#ifndef OMBREL_BENCH_HARNESS_H
#define OMBREL_BENCH_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace ombrel_bench {

// Monotonic time in nanoseconds.
double nowNs();

// Order statistics of a set of samples.
struct Summary {
  double median = 0;
  double q1 = 0;  // 25th percentile
  double q3 = 0;  // 75th percentile
  double min = 0;
  double max = 0;
  size_t count = 0;

  // Half the interquartile range: the "±" printed beside a median.
  double spread() const { return (q3 - q1) / 2; }
};
Summary summarize(std::vector<double> samples);

// A distribution-free confidence interval of the median: the order statistics that enclose it
// with at least `confidence` (binomial, no assumption about the distribution). With too few
// samples for that confidence it spans them all.
struct Interval {
  double lo = 0;
  double hi = 0;
  double confidence = 0;  // what the interval actually reaches
};
Interval medianInterval(std::vector<double> samples, double confidence);

// Element-wise a[i] op b[i], for pairing the samples of one round.
std::vector<double> combine(const std::vector<double>& a, const std::vector<double>& b,
                            const std::function<double(double, double)>& op);
std::vector<double> scaled(const std::vector<double>& a, double factor);

// Measures several cases side by side. Each case is one sample: it runs the measured work and
// returns its duration (or any figure) as a double. After `warmup` discarded rounds, `reps`
// rounds run every case once, starting at a different case each round, so that slow drift of
// the machine and the order of the cases weigh on every case alike. Returns the samples of
// each case, sample i of every case coming from round i.
std::vector<std::vector<double>> interleave(const std::vector<std::function<double()>>& cases,
                                            unsigned warmup, unsigned reps);

// How many times to repeat `once` (measured by one call) so that a sample lasts about
// `targetNs`; at least 1.
unsigned repeatsFor(double onceNs, double targetNs);

// While alive, standard output goes to /dev/null (stdio is flushed on both ends), so that what
// the library prints costs what a redirected host pays and does not reach the terminal.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// The table the benchmark prints: Markdown, columns padded to line up.
class Table {
 public:
  explicit Table(std::vector<std::string> header);
  void add(std::vector<std::string> row);
  std::string render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Number formatting for the table.
std::string fixed(double value, int decimals);
// "212 ± 5" with a unit, decimals chosen from the magnitude.
std::string withSpread(const Summary& s, const std::string& unit);
std::string bytesText(uint64_t bytes);  // "64 KiB", "16 MiB"

// After stopOnSignals(), SIGINT or SIGTERM makes the next checkInterrupted() throw, so that the
// run unwinds and removes its scratch files (on a tmpfs they hold memory); a second signal ends
// the process at once.
void stopOnSignals();
void checkInterrupted();

// Progress on standard error, so that the table on standard output stays clean.
void progress(const std::string& line);

}  // namespace ombrel_bench

#endif  // OMBREL_BENCH_HARNESS_H
