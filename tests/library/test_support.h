// Helpers of the library tests: their loopback addresses, emulated boards, PROM images, a
// fixture that puts the process state back, and the pieces of tests/common they use.
#ifndef OMBREL_TESTS_LIBRARY_TEST_SUPPORT_H
#define OMBREL_TESTS_LIBRARY_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ombrel_api.h"
#include "tests/common/board_support.h"
#include "tests/common/test_common.h"
#include "velk/velk_transport.h"
#include "velk_emu/board.h"

namespace ombrel_test {

void writeTextFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// Words as the PROM holds them: four bytes each, most significant first.
std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& words);
// A stored archive of `count` words: the gzip magic word first, distinct words that are never
// 0xFFFFFFFF in between, and `last` as the final word (when count > 1).
std::vector<uint32_t> archiveWords(size_t count, uint32_t last);

// Summary lines of a successful readTarball().
std::string scanSummary(uint32_t start, uint32_t end, const std::string& outputFile);
extern const char* const
    STARTING_LINE;  // "Starting reading of the tarball file from the PROM...\n"

// Views of a board's log.
std::vector<uint32_t> promReadAddresses(const velk_emu::BoardModel& model);
size_t countEntries(const velk_emu::BoardModel& model, velk_emu::LogEntry::Kind kind,
                    uint32_t address);
size_t countKind(const velk_emu::BoardModel& model, velk_emu::LogEntry::Kind kind);
// Byte addresses start, start + 256, ... : `blocks` of them.
std::vector<uint32_t> blockAddresses(uint32_t start, size_t blocks);

// Base of the library tests: a board fixture, and the process state that tests change
// (working directory, PATH), put back at the end of every test.
class LibraryTest : public BoardFixture {
 protected:
  LibraryTest();
  ~LibraryTest() override;

  // Creates a reader for the started board; fails the test unless construction succeeds
  // silently on standard error. The start-address line lands in constructionOut_.
  Ombrel createReader();
  // A board that is not answering has to fail quickly.
  void useShortLinkTimeouts();

  void changeToScratch();
  // Puts a program `tar` running `body` (a shell script's lines) first on PATH. The script
  // first writes each of its arguments on standard error as a line "fake tar: ARG": tar runs
  // with no descriptor of the test's and may write only beneath its working directory, but its
  // standard error reaches the host's.
  void useFakeTar(const std::string& body = "exit 0");
  void setPath(const std::string& path);

  std::string constructionOut_;

 private:
  std::string savedCwd_;
  bool hadPath_;
  std::string savedPath_;
};

// The fake tar's arguments, from what the host's standard error showed.
std::vector<std::string> fakeTarArgs(const std::string& err);
// Those before the options untar adds after the documented list to unpack outside input safely
// (those are pinned in tests/robustness).
std::vector<std::string> documentedTarArgs(const std::string& err);
// The host's standard error without the fake tar's lines of its arguments.
std::string withoutFakeTarArgs(const std::string& err);

template <typename Row>
class LibraryTableTest : public LibraryTest, public ::testing::WithParamInterface<Row> {};

// Child processes, for the tests that run the built programs.

// Regular files and directories below `root`, by relative path: a file maps to its bytes, a
// directory to "<dir>". Entries named in `skip` (at the top level) are left out.
std::map<std::string, std::string> treeOf(const std::string& root,
                                          const std::vector<std::string>& skip = {});

// A small tree of YAML files with one top directory, "top", and its gzip tar archive made by
// the system's tar: the archive's bytes.
std::vector<uint8_t> makeSampleArchive(const ScratchDir& scratch, const std::string& srcRoot);

// The smallest archive untar() accepts: gzip data of an empty tar stream (its two zero blocks).
// For the tests that run a fake tar, whose archive untar() reads and judges first.
std::vector<uint8_t> emptyTarGz();

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_LIBRARY_TEST_SUPPORT_H
