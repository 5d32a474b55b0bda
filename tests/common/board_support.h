// Helpers of the tests that reach boards through the stand-in's link. Header-only: only the
// test executables that link the stand-in include it.
#ifndef OMBREL_TESTS_COMMON_BOARD_SUPPORT_H
#define OMBREL_TESTS_COMMON_BOARD_SUPPORT_H

#include <cstdint>

#include "velk/velk_transport.h"

namespace ombrel_test {

// Puts the process-wide link defaults back at the end of a scope; set() changes them meanwhile.
class LinkDefaultsGuard {
 public:
  LinkDefaultsGuard() : saved_(velk::getLinkDefaults()) {}
  LinkDefaultsGuard(uint64_t timeoutUs, unsigned retries) : LinkDefaultsGuard() {
    set(timeoutUs, retries);
  }
  ~LinkDefaultsGuard() { velk::setLinkDefaults(saved_); }
  LinkDefaultsGuard(const LinkDefaultsGuard&) = delete;
  LinkDefaultsGuard& operator=(const LinkDefaultsGuard&) = delete;

  void set(uint64_t timeoutUs, unsigned retries) { velk::setLinkDefaults({timeoutUs, retries}); }

 private:
  velk::LinkDefaults saved_;
};

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_BOARD_SUPPORT_H
