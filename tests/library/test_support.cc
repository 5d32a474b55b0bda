/*
 * Supports the library tests with file helpers, PROM images, sample archives and views of a
 * board's log, and gives each test a fixture around its process state. The fixture's constructor
 * records the working directory and PATH, tests then change them through its methods, and the
 * destructor puts them back. The fake tar and the functions that read its output share one line
 * prefix: the script writes it before each argument, and the parsers sort captured standard error
 * by it.
 */
#include "tests/library/test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrel_test {

namespace fs = std::filesystem;

void writeTextFile(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The error_code overload makes a path that is missing or cannot be examined count as false
// instead of throwing; a directory is false too.
bool fileExists(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  if (!in) {
    // The failure is recorded without ending the test, so the caller goes on with an empty list,
    // the same value an empty file gives without a failure.
    ADD_FAILURE() << "cannot read " << path;
    return lines;
  }
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<uint8_t> bytesOf(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    // Each cast keeps the low eight bits of the shifted word, so 0x1F8B0800 becomes 1F 8B 08 00
    // whatever the host's byte order.
    bytes.push_back(static_cast<uint8_t>(w >> 24));
    bytes.push_back(static_cast<uint8_t>(w >> 16));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
    bytes.push_back(static_cast<uint8_t>(w));
  }
  return bytes;
}

std::vector<uint32_t> archiveWords(size_t count, uint32_t last) {
  std::vector<uint32_t> words;
  // The remainder keeps the product in the low 24 bits, so the top byte stays 0x5A: word 1 is
  // 0x5A010203 and word 2 is 0x5A020406. The multiplier is odd, so values repeat only after
  // 0x1000000 words.
  for (size_t i = 0; i < count; ++i)
    words.push_back(0x5A000000u | static_cast<uint32_t>(i * 0x010203u % 0x1000000u));
  if (count > 0) words.front() = 0x1F8B0800;
  // With a count of 1 the magic word stays and `last` is dropped.
  if (count > 1) words.back() = last;
  return words;
}

const char* const STARTING_LINE = "Starting reading of the tarball file from the PROM...\n";

std::string scanSummary(uint32_t start, uint32_t end, const std::string& outputFile) {
  char text[512];
  // The size is end - start, so `end` is one past the last byte: 0x2000 to 0x2460 gives 1120
  // bytes. Text beyond 511 characters would be cut off.
  std::snprintf(text, sizeof(text),
                "A valid tarball was found:\n"
                "   Start address     : 0x%08X\n"
                "   End address       : 0x%08X\n"
                "   Tarball file size : %u bytes\n"
                "The tarball was written to %s\n",
                start, end, end - start, outputFile.c_str());
  return text;
}

std::vector<uint32_t> promReadAddresses(const velk_emu::BoardModel& model) {
  std::vector<uint32_t> addresses;
  for (const velk_emu::LogEntry& e : model.log())
    if (e.kind == velk_emu::LogEntry::PROM_READ) addresses.push_back(e.address);
  return addresses;
}

size_t countEntries(const velk_emu::BoardModel& model, velk_emu::LogEntry::Kind kind,
                    uint32_t address) {
  size_t n = 0;
  for (const velk_emu::LogEntry& e : model.log())
    if (e.kind == kind && e.address == address) ++n;
  return n;
}

size_t countKind(const velk_emu::BoardModel& model, velk_emu::LogEntry::Kind kind) {
  size_t n = 0;
  for (const velk_emu::LogEntry& e : model.log())
    if (e.kind == kind) ++n;
  return n;
}

std::vector<uint32_t> blockAddresses(uint32_t start, size_t blocks) {
  std::vector<uint32_t> addresses;
  for (size_t k = 0; k < blocks; ++k) addresses.push_back(start + static_cast<uint32_t>(256 * k));
  return addresses;
}

LibraryTest::LibraryTest() {
  savedCwd_ = fs::current_path().string();
  const char* path = std::getenv("PATH");
  // An unset PATH is kept apart from an empty one, so that the destructor can remove the variable
  // again rather than set it to nothing.
  hadPath_ = path != nullptr;
  if (path) savedPath_ = path;
}

LibraryTest::~LibraryTest() {
  // Released first, while the test's directory and PATH still hold; left to the base class, this
  // would happen after both were restored.
  server_.reset();
  std::error_code ignored;
  // A destructor must not throw, so a failure to return to the old directory is dropped.
  fs::current_path(savedCwd_, ignored);
  if (hadPath_) {
    ::setenv("PATH", savedPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

Ombrel LibraryTest::createReader() {
  Ombrel reader;
  const Outcome outcome = runCaptured([&] { reader = IOmbrel::create(ip_); });
  EXPECT_FALSE(outcome.threw()) << outcome.errorType() << ": " << outcome.errorText();
  EXPECT_EQ(outcome.err, "");
  constructionOut_ = outcome.out;
  // The expectations above do not stop the test, and a function that returns a value cannot use
  // ASSERT; throwing keeps callers from dereferencing an empty reader.
  if (!reader) throw std::runtime_error("no reader for " + ip_ + ": " + outcome.errorText());
  return reader;
}

void LibraryTest::useShortLinkTimeouts() { linkDefaults_.set(200000, 2); }

void LibraryTest::changeToScratch() { fs::current_path(scratch_.path()); }

const char* const FAKE_TAR_LINE = "fake tar: ";

void LibraryTest::useFakeTar(const std::string& body) {
  const std::string bin = scratch_ / "fake-bin";
  fs::create_directories(bin);
  const std::string script = bin + "/tar";
  // Arguments pass through printf's %s, so percent signs in them stay literal. `body` comes last
  // and decides the script's exit status.
  writeTextFile(script, std::string("#!/bin/bash\nfor arg in \"$@\"; do printf '") + FAKE_TAR_LINE +
                            "%s\\n' \"$arg\" >&2; done\n" + body + "\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The saved PATH follows, so commands such as sleep in `body` are still found, and a second call
  // does not stack directories. With no saved PATH the colon is left out, because an empty element
  // means the current directory.
  setPath(bin + (hadPath_ ? ":" + savedPath_ : std::string()));
}

std::vector<std::string> fakeTarArgs(const std::string& err) {
  std::vector<std::string> args;
  std::istringstream lines(err);
  const std::string prefix = FAKE_TAR_LINE;
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) args.push_back(line.substr(prefix.size()));
  return args;
}

std::vector<std::string> documentedTarArgs(const std::string& err) {
  std::vector<std::string> args = fakeTarArgs(err);
  // When the option is absent, find returns end() and nothing is erased.
  args.erase(std::find(args.begin(), args.end(), "--no-same-owner"), args.end());
  return args;
}

std::string withoutFakeTarArgs(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  const std::string prefix = FAKE_TAR_LINE;
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, prefix.size(), prefix) != 0) kept += line + "\n";
  return kept;
}

void LibraryTest::setPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

std::map<std::string, std::string> treeOf(const std::string& root,
                                          const std::vector<std::string>& skip) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    // For "top/network/udp.yaml" this is "top"; without a slash find gives npos and the whole name
    // is taken, so files directly below `root` can be skipped as well.
    const std::string top = rel.substr(0, rel.find('/'));
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || top == s;
    if (skipped) continue;
    if (entry.is_directory()) {
      tree[rel] = "<dir>";
    } else {
      const std::vector<uint8_t> bytes = readFile(entry.path().string());
      tree[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  return tree;
}

std::vector<uint8_t> makeSampleArchive(const ScratchDir& scratch, const std::string& srcRoot) {
  fs::create_directories(srcRoot + "/top/network");
  fs::create_directories(srcRoot + "/top/empty dir");
  writeTextFile(srcRoot + "/top/board.yaml", "board:\n  name: velk-board\n  revision: 3\n");
  writeTextFile(srcRoot + "/top/network/udp.yaml", "udp:\n  port: 8192\n  version: 2\n");
  writeTextFile(srcRoot + "/top/with blank.yaml", "key: value with blanks\n");
  std::string binary;
  // The values run from 0 to 250 and repeat every 251 bytes, so the file holds zero bytes and
  // bytes above 0x7F that a text-minded copy would spoil.
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  writeTextFile(srcRoot + "/top/network/blob.bin", binary);

  const std::string archive = scratch / "sample.tar.gz";
  const ProcessResult made =
      runProcess({"tar", "-czf", archive, "-C", srcRoot, "top"}, "", scratch / "tar-create.err");
  EXPECT_TRUE(succeeded(made)) << "tar -czf: " << describeStatus(made);
  return readFile(archive);
}

std::vector<uint8_t> emptyTarGz() { return gzip(std::vector<uint8_t>(1024, 0)); }

}  // namespace ombrel_test
