// Helpers of the tests that reach boards through the stand-in's link and the emulator: boards
// serving an archive, what the library writes of it, the link's defaults and a fixture.
// Header-only: only the test executables that link the stand-in and the emulator include it.
#ifndef OMBREL_TESTS_COMMON_BOARD_SUPPORT_H
#define OMBREL_TESTS_COMMON_BOARD_SUPPORT_H

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"
#include "velk/velk_transport.h"
#include "velk_emu/board.h"

namespace ombrel_test {

// A board serving `archive` at `at` from an erased flash image of `capacity` bytes.
inline boost::shared_ptr<velk_emu::BoardModel> boardWith(const std::vector<uint8_t>& archive,
                                                         uint32_t at = 0x100000,
                                                         uint32_t capacity = 4u << 20) {
  return velk_emu::BoardBuilder().capacity(capacity).tarball(archive, at).build();
}

// What the library writes for an archive stored in the PROM: the archive's words, the last
// one with the tail trim (its 0xFF fill made 0x00, or one 0x00 appended when it has none).
inline std::vector<uint8_t> expectedOutputFile(const std::vector<uint8_t>& archive) {
  std::vector<uint8_t> out = archive;
  while (out.size() % 4 != 0) out.push_back(0xFF);
  size_t i = out.size();
  bool replaced = false;
  while (i > out.size() - 4 && out[i - 1] == 0xFF) {
    out[--i] = 0x00;
    replaced = true;
  }
  if (!replaced) out.push_back(0x00);
  return out;
}

// The stand-in gives a board that does not answer up after three seconds. One test of each way
// of failing so waits the real time; the others, where it shows nothing more, give up after
// 200 ms per attempt and two retries (600 ms): in the test process through LinkDefaultsGuard,
// in a program it runs through that program's environment.
const velk::LinkDefaults SHORT_GIVE_UP = {200000, 2};
inline std::vector<std::string> shortGiveUpEnvironment() {
  return {"VELK_LINK_TIMEOUT_US=" + std::to_string(SHORT_GIVE_UP.timeoutUs),
          "VELK_LINK_RETRIES=" + std::to_string(SHORT_GIVE_UP.retries)};
}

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

// A test serving an emulated board over UDP: a scratch directory, the board's model and server
// at ip_, and the process's link defaults put back at the end.
class BoardFixture : public ::testing::Test {
 protected:
  // Serves `model` on ip:8192, the library's port, until the end of the test.
  void startBoard(boost::shared_ptr<velk_emu::BoardModel> model, const std::string& ip,
                  const velk_emu::Faults& faults = velk_emu::Faults()) {
    model_ = model;
    ip_ = ip;
    server_.reset(new velk_emu::BoardServer(model, ip, velk_emu::DEFAULT_PORT, faults));
  }

  ScratchDir scratch_;
  LinkDefaultsGuard linkDefaults_;
  std::string ip_;
  boost::shared_ptr<velk_emu::BoardModel> model_;
  std::unique_ptr<velk_emu::BoardServer> server_;
};

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_COMMON_BOARD_SUPPORT_H
