#include "test_support.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <typeinfo>

extern char** environ;

namespace ombrel_test {

namespace fs = std::filesystem;

std::string boardIp(unsigned group, unsigned number) {
  EXPECT_TRUE(group >= 10 && group <= 19) << "group " << group;
  EXPECT_TRUE(number >= 1 && number <= 254) << "number " << number;
  return "127.0." + std::to_string(group) + "." + std::to_string(number);
}

ScratchDir::ScratchDir() {
  char templ[] = "/tmp/ombrel-test-XXXXXX";
  if (::mkdtemp(templ) == nullptr)
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string Outcome::errorType() const {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return result;
  } catch (...) {
    return "(not a std::exception)";
  }
}

std::string Outcome::errorText() const {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

Outcome runCaptured(const std::function<void()>& operation) {
  Outcome outcome;
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    operation();
  } catch (...) {
    outcome.error = std::current_exception();
  }
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.out = ::testing::internal::GetCapturedStdout();
  return outcome;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void writeTextFile(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  if (!in) {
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
    bytes.push_back(static_cast<uint8_t>(w >> 24));
    bytes.push_back(static_cast<uint8_t>(w >> 16));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
    bytes.push_back(static_cast<uint8_t>(w));
  }
  return bytes;
}

std::vector<uint32_t> archiveWords(size_t count, uint32_t last) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < count; ++i)
    words.push_back(0x5A000000u | static_cast<uint32_t>(i * 0x010203u % 0x1000000u));
  if (count > 0) words.front() = 0x1F8B0800;
  if (count > 1) words.back() = last;
  return words;
}

const char* const STARTING_LINE = "Starting reading of the tarball file from the PROM...\n";

std::string scanSummary(uint32_t start, uint32_t end, const std::string& outputFile) {
  char text[512];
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

LibraryTest::LibraryTest() : savedDefaults_(velk::getLinkDefaults()) {
  savedCwd_ = fs::current_path().string();
  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (path) savedPath_ = path;
}

LibraryTest::~LibraryTest() {
  server_.reset();
  std::error_code ignored;
  fs::current_path(savedCwd_, ignored);
  if (hadPath_) {
    ::setenv("PATH", savedPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  velk::setLinkDefaults(savedDefaults_);
}

void LibraryTest::startBoard(boost::shared_ptr<velk_emu::BoardModel> model, const std::string& ip,
                             const velk_emu::Faults& faults) {
  model_ = model;
  ip_ = ip;
  server_.reset(new velk_emu::BoardServer(model, ip, 8192, faults));
}

Ombrel LibraryTest::createReader() {
  Ombrel reader;
  const Outcome outcome = runCaptured([&] { reader = IOmbrel::create(ip_); });
  EXPECT_FALSE(outcome.threw()) << outcome.errorType() << ": " << outcome.errorText();
  EXPECT_EQ(outcome.err, "");
  constructionOut_ = outcome.out;
  if (!reader) throw std::runtime_error("no reader for " + ip_ + ": " + outcome.errorText());
  return reader;
}

void LibraryTest::useShortLinkTimeouts() { velk::setLinkDefaults(velk::LinkDefaults{200000, 2}); }

void LibraryTest::changeToScratch() { fs::current_path(scratch_.path()); }

void LibraryTest::useFakeTar(const std::string& body) {
  const std::string bin = scratch_ / "fake-bin";
  fs::create_directories(bin);
  const std::string script = bin + "/tar";
  writeTextFile(script,
                "#!/bin/sh\n"
                "for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> '" +
                    fakeTarArgsFile() + "'; done\n" + body + "\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  setPath(bin + (hadPath_ ? ":" + savedPath_ : std::string()));
}

void LibraryTest::setPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = outFile.empty() ? "/dev/null" : outFile;
  const std::string err = errFile.empty() ? "/dev/null" : errFile;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

ProcessResult waitProcess(pid_t pid, std::chrono::milliseconds bound) {
  ProcessResult result{false, 0};
  if (pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t r = ::waitpid(pid, &result.status, WNOHANG);
    if (r == pid) {
      result.finished = true;
      return result;
    }
    if (r < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.status, 0);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile, std::chrono::milliseconds bound) {
  return waitProcess(spawnProcess(argv, outFile, errFile), bound);
}

std::string describeStatus(const ProcessResult& result) {
  if (!result.finished) return "did not finish in time";
  if (WIFEXITED(result.status)) return "exit status " + std::to_string(WEXITSTATUS(result.status));
  if (WIFSIGNALED(result.status)) return "signal " + std::to_string(WTERMSIG(result.status));
  return "wait status " + std::to_string(result.status);
}

std::map<std::string, std::string> treeOf(const std::string& root,
                                          const std::vector<std::string>& skip) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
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
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  writeTextFile(srcRoot + "/top/network/blob.bin", binary);

  const std::string archive = scratch / "sample.tar.gz";
  const ProcessResult made =
      runProcess({"tar", "-czf", archive, "-C", srcRoot, "top"}, "", scratch / "tar-create.err");
  EXPECT_TRUE(made.finished && WIFEXITED(made.status) && WEXITSTATUS(made.status) == 0)
      << "tar -czf: " << describeStatus(made);
  return readFile(archive);
}

}  // namespace ombrel_test
