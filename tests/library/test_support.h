// Shared helpers of the library tests: loopback addresses, scratch directories, captured
// output, emulated boards, PROM images and child processes.
#ifndef OMBREL_TESTS_LIBRARY_TEST_SUPPORT_H
#define OMBREL_TESTS_LIBRARY_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ombrel_api.h"
#include "velk/velk_transport.h"
#include "velk_emu/board.h"

namespace ombrel_test {

// The library always talks to port 8192, so every test that starts a board gives it an address
// of its own: 127.0.<group>.<number>. Each test file owns one group, and inside a file every
// test (and every row of a table) has a fixed number, so that ctest may run the tests in
// parallel processes without two boards ever competing for one address.
enum IpGroup : unsigned {
  CONSTRUCTION_GROUP = 10,
  SCAN_GROUP = 11,
  SCAN_FAILURE_GROUP = 12,
  UNPACK_GROUP = 13,
  FETCH_TOOL_GROUP = 14,
  // 15 belongs to the client program in tests/client.
};
std::string boardIp(unsigned group, unsigned number);

// The position of `row` in `rows`, found by its unique name: a table row's number for its
// board address.
template <typename Row, size_t N>
unsigned rowIndex(const Row (&rows)[N], const Row& row) {
  for (size_t i = 0; i < N; ++i)
    if (std::string(rows[i].name) == row.name) return static_cast<unsigned>(i);
  ADD_FAILURE() << "row " << row.name << " is not in its table";
  return 0;
}

// gtest's name generator for tables of rows with a `name` member.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

// A fresh directory under /tmp, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What an operation printed and what it threw.
struct Outcome {
  std::string out;
  std::string err;
  std::exception_ptr error;

  bool threw() const { return static_cast<bool>(error); }
  // The dynamic type of the exception, demangled ("" when nothing was thrown).
  std::string errorType() const;
  // what() of the exception ("" when nothing was thrown).
  std::string errorText() const;
};

// Runs `operation` with standard output and standard error captured.
Outcome runCaptured(const std::function<void()>& operation);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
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

// Base of the library tests: a scratch directory, and the process state that tests change
// (working directory, PATH, link defaults), put back at the end of every test.
class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest();
  ~LibraryTest() override;

  // Serves `model` over UDP on ip:8192 until the end of the test.
  void startBoard(boost::shared_ptr<velk_emu::BoardModel> model, const std::string& ip,
                  const velk_emu::Faults& faults = velk_emu::Faults());
  // Creates a reader for the started board; fails the test unless construction succeeds
  // silently on standard error. The start-address line lands in constructionOut_.
  Ombrel createReader();
  // A board that is not answering has to fail quickly.
  void useShortLinkTimeouts();

  void changeToScratch();
  // Puts a program `tar` running `body` (a shell script's lines) first on PATH. The script
  // first records each of its arguments on a line of fakeTarArgsFile().
  void useFakeTar(const std::string& body = "exit 0");
  std::string fakeTarArgsFile() const { return scratch_ / "fake-tar-args"; }
  std::vector<std::string> fakeTarArgs() const { return readLines(fakeTarArgsFile()); }
  // The fake tar's arguments before the options untar adds after the documented list to
  // unpack outside input safely (those are pinned in tests/robustness).
  std::vector<std::string> documentedTarArgs() const {
    std::vector<std::string> args = fakeTarArgs();
    args.erase(std::find(args.begin(), args.end(), "--no-same-owner"), args.end());
    return args;
  }
  void setPath(const std::string& path);

  ScratchDir scratch_;
  std::string ip_;
  boost::shared_ptr<velk_emu::BoardModel> model_;
  std::unique_ptr<velk_emu::BoardServer> server_;
  std::string constructionOut_;

 private:
  std::string savedCwd_;
  bool hadPath_;
  std::string savedPath_;
  velk::LinkDefaults savedDefaults_;
};

template <typename Row>
class LibraryTableTest : public LibraryTest, public ::testing::WithParamInterface<Row> {};

// Child processes, for the tests that run the built programs.
struct ProcessResult {
  bool finished;  // false: it was killed after the time bound
  int status;     // wait status when finished
};
// Starts `argv` (argv[0] a path, or a name looked up on PATH) with standard output and error
// written to the files given ("" for /dev/null). Returns the process id; fails the test and
// returns -1 when it cannot start.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile);
// Waits at most `bound` for the process, then kills it.
ProcessResult waitProcess(pid_t pid, std::chrono::milliseconds bound);
// Both together; the usual way to run a short program.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile,
                         std::chrono::milliseconds bound = std::chrono::seconds(60));
std::string describeStatus(const ProcessResult& result);

// Regular files and directories below `root`, by relative path: a file maps to its bytes, a
// directory to "<dir>". Entries named in `skip` (at the top level) are left out.
std::map<std::string, std::string> treeOf(const std::string& root,
                                          const std::vector<std::string>& skip = {});

// A small tree of YAML files with one top directory, "top", and its gzip tar archive made by
// the system's tar: the archive's bytes.
std::vector<uint8_t> makeSampleArchive(const ScratchDir& scratch, const std::string& srcRoot);

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_LIBRARY_TEST_SUPPORT_H
