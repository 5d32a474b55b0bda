// Milliseconds of CLOCK_MONOTONIC, for the bounds on waits of the guard and of its launcher.
// Header-only: the guard program links nothing of the project's.
#ifndef OMBREL_GUARD_MONOTONIC_MS_H
#define OMBREL_GUARD_MONOTONIC_MS_H

#include <time.h>

namespace ombrel {
namespace guard {

inline long long monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What is left until `deadline` (monotonicMs()), as a poll() timeout: 0 once it has passed.
inline int remainingMs(long long deadline) {
  const long long left = deadline - monotonicMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace guard
}  // namespace ombrel

#endif  // OMBREL_GUARD_MONOTONIC_MS_H
