/*
 * Turns timed runs into printable figures. Cases are run in rotating order to collect samples,
 * which are reduced to quartiles or to an interval for the median and then formatted as cells of
 * an aligned text table. A signal handler sets one flag, and checkInterrupted turns it into an
 * exception at points where unwinding is possible, so long loops need to call it. Standard output
 * can be silenced for a scope, while progress lines go to standard error and stay visible.
 */
#include "bench/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ombrel_bench {

// The steady clock does not jump when the system time is set, and its zero point is arbitrary, so
// just differences mean something. A double holds whole nanoseconds exactly up to 2^53, about 104
// days.
double nowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

namespace {

// Linear interpolation between the closest ranks of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = p * static_cast<double>(sorted.size() - 1);
  const size_t below = static_cast<size_t>(std::floor(rank));
  // Keeps the upper index in range when rank falls on the last sample. For 10, 20, 30, 40 and p =
  // 0.25, rank is 0.75 and the result 10 + 10 * 0.75 = 17.5.
  const size_t above = std::min(below + 1, sorted.size() - 1);
  const double frac = rank - static_cast<double>(below);
  return sorted[below] + (sorted[above] - sorted[below]) * frac;
}

}  // namespace

// Sorts its own copy, so the caller's samples keep the order that combine relies on to pair them.
Summary summarize(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.count = samples.size();
  s.min = samples.front();
  s.max = samples.back();
  s.median = percentile(samples, 0.5);
  s.q1 = percentile(samples, 0.25);
  s.q3 = percentile(samples, 0.75);
  return s;
}

Interval medianInterval(std::vector<double> samples, double confidence) {
  Interval in;
  if (samples.empty()) return in;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // P(X <= j) for X ~ Binomial(n, 1/2); the interval [x(k), x(n-k+1)] (1-based) misses the
  // median with probability 2 P(X <= k - 1).
  std::vector<double> cdf(n + 1);
  double term = std::pow(0.5, static_cast<double>(n));  // P(X = 0)
  double sum = 0;
  for (size_t j = 0; j <= n; ++j) {
    sum += term;
    cdf[j] = sum;
    // Steps from P(X = j) to P(X = j + 1); for n = 4 the terms run 1/16, 4/16, 6/16, 4/16, 1/16.
    term = term * static_cast<double>(n - j) / static_cast<double>(j + 1);
  }
  // Moves inward while the chance of a miss stays within the limit. With 10 samples and 0.95, 2 *
  // cdf[1] is 0.021 and 2 * cdf[2] is 0.109, so k ends at 2 and the interval runs from the second
  // smallest to the second largest. Stopping at n / 2 keeps lo from passing hi.
  size_t k = 1;
  while (k + 1 <= n / 2 && 2 * cdf[k] <= 1 - confidence) ++k;
  in.lo = samples[k - 1];
  in.hi = samples[n - k];
  // Reports the confidence reached, not the one asked for: 0.979 in that example, but just 0.9375
  // for 5 samples, where even the full range falls short of 0.95.
  in.confidence = k == 1 ? 1 - 2 * cdf[0] : 1 - 2 * cdf[k - 1];
  return in;
}

// Pairs samples by index. With sets from one interleave call, index i is round i for both, so
// drift shared by a round largely cancels in a difference or ratio.
std::vector<double> combine(const std::vector<double>& a, const std::vector<double>& b,
                            const std::function<double(double, double)>& op) {
  if (a.size() != b.size()) throw std::logic_error("combine: sample sets differ in size");
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
  return out;
}

std::vector<double> scaled(const std::vector<double>& a, double factor) {
  std::vector<double> out(a);
  for (double& v : out) v *= factor;
  return out;
}

std::vector<std::vector<double>> interleave(const std::vector<std::function<double()>>& cases,
                                            unsigned warmup, unsigned reps) {
  const size_t n = cases.size();
  for (unsigned r = 0; r < warmup; ++r)
    for (size_t c = 0; c < n; ++c) {
      checkInterrupted();
      cases[c]();
    }
  std::vector<std::vector<double>> samples(n);
  for (unsigned r = 0; r < reps; ++r) {
    for (size_t k = 0; k < n; ++k) {
      checkInterrupted();
      // Each round starts one case later: with three cases the orders are 0 1 2, 1 2 0, 2 0 1.
      // Over n rounds each case takes each position once, so no case profits from a fixed
      // neighbour.
      const size_t c = (r + k) % n;
      samples[c].push_back(cases[c]());
    }
  }
  return samples;
}

unsigned repeatsFor(double onceNs, double targetNs) {
  // Written as a negation so that NaN is caught too. The limits below are applied before the cast,
  // because converting an out-of-range double to unsigned is undefined.
  if (!(onceNs > 0)) return 1;
  const double n = std::ceil(targetNs / onceNs);
  if (n < 1) return 1;
  if (n > 1e6) return 1000000;
  return static_cast<unsigned>(n);
}

// Works on the descriptor, so programs started meanwhile that inherit standard output are silenced
// too. The flush sends text already buffered to the real output first.
QuietStdout::QuietStdout() : saved_(-1) {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ < 0) throw std::runtime_error(std::string("dup of stdout: ") + std::strerror(errno));
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(saved_);
    throw std::runtime_error(std::string("open /dev/null: ") + std::strerror(errno));
  }
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
}

QuietStdout::~QuietStdout() {
  // Pushes what was buffered during the quiet scope into /dev/null before the real output returns.
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

Table::Table(std::vector<std::string> header) : header_(std::move(header)) {}

void Table::add(std::vector<std::string> row) {
  // Pads a short row with empty cells and cuts a long one, so render can index its widths by any
  // cell of a row.
  row.resize(header_.size());
  rows_.push_back(std::move(row));
}

namespace {

// Width in terminal columns: UTF-8 continuation bytes take none.
size_t displayWidth(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

}  // namespace

std::string Table::render() const {
  std::vector<size_t> width(header_.size(), 3);
  for (size_t c = 0; c < header_.size(); ++c)
    width[c] = std::max(width[c], displayWidth(header_[c]));
  for (const auto& row : rows_)
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], displayWidth(row[c]));

  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t c = 0; c < cells.size(); ++c) {
      out += " " + cells[c] + std::string(width[c] - displayWidth(cells[c]), ' ') + " |";
    }
    return out + "\n";
  };
  std::string out = line(header_);
  out += "|";
  for (size_t c = 0; c < header_.size(); ++c) out += std::string(width[c] + 2, '-') + "|";
  // The two extra dashes per column stand under the spaces that line puts around a cell.
  out += "\n";
  for (const auto& row : rows_) out += line(row);
  return out;
}

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string withSpread(const Summary& s, const std::string& unit) {
  // The larger magnitude sets the decimals for both numbers: a median of 12.34 with a spread of
  // 0.5 prints as 12.3 ± 0.5.
  const double mag = std::max(std::fabs(s.median), s.spread());
  const int decimals = mag >= 100 ? 0 : mag >= 10 ? 1 : 2;
  return fixed(s.median, decimals) + " ± " + fixed(s.spread(), decimals) + " " + unit;
}

std::string bytesText(uint64_t bytes) {
  // Uses a larger unit only when nothing is lost: 2048 gives 2 KiB, but 1536 stays 1536 B.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

namespace {

volatile sig_atomic_t signalled = 0;

void onSignal(int) { signalled = 1; }

}  // namespace

void stopOnSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  // Without SA_RESTART a blocked poll returns EINTR, which lets the waiting loops reach
  // checkInterrupted soon.
  action.sa_flags = SA_RESETHAND;  // the second signal takes the default action
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void checkInterrupted() {
  if (signalled) throw std::runtime_error("interrupted by a signal");
}

void progress(const std::string& line) {
  std::fprintf(stderr, "[bench] %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace ombrel_bench
