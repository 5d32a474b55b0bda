#include "tool_support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace ombrel_test {

namespace fs = std::filesystem;

const char* const FETCH = OMBREL_FETCH_PATH;
const char* const BOARD_EMU = VELK_BOARD_EMU_PATH;

extern "C" char** environ;

pid_t startFetch(const std::vector<std::string>& args, const ChildSetup& setup) {
  std::vector<std::string> argv = {FETCH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  // Everything the child needs is made before fork: after it, only system calls.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if ((setup.pathFirst.empty() && setup.pathOnly.empty()) ||
        std::string(*e).rfind("PATH=", 0) != 0)
      env.push_back(*e);
  if (!setup.pathOnly.empty()) {
    env.push_back("PATH=" + setup.pathOnly);
  } else if (!setup.pathFirst.empty()) {
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + setup.pathFirst + (path ? std::string(":") + path : ""));
  }
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(&e[0]);
  cenv.push_back(nullptr);
  const std::string outFile = setup.outFile.empty() ? "/dev/null" : setup.outFile;
  const std::string errFile = setup.errFile.empty() ? "/dev/null" : setup.errFile;

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = setup.outFd >= 0 ? setup.outFd
                                     : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = setup.errFd >= 0 ? setup.errFd
                                     : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    if (!setup.reportFile.empty()) {
      const int report = ::open(setup.reportFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (report < 0 || ::dup2(report, 9) != 9) ::_exit(126);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (setup.ownProcessGroup) ::setpgid(0, 0);
    if (setup.uid >= 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(setup.uid) != 0 || ::setuid(setup.uid) != 0))
      ::_exit(125);
    if (setup.fileSizeLimit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {setup.fileSizeLimit, setup.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The test process may block signals on its threads; the tool starts as a shell would.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

int exitStatus(const ProcessResult& r) {
  return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

int endingSignal(const ProcessResult& r) {
  return r.finished && WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0;
}

std::string slurp(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

Snapshot snapshotOf(const std::string& root) {
  Snapshot snapshot;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream text;
    text << std::oct << (st.st_mode & 07777) << std::dec << " ";
    if (S_ISREG(st.st_mode)) {
      text << "file mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << slurp(path);
    } else if (S_ISDIR(st.st_mode)) {
      text << "dir";
    } else if (S_ISLNK(st.st_mode)) {
      text << "symlink " << fs::read_symlink(entry.path()).string();
    } else {
      text << "other";
    }
    snapshot[fs::relative(entry.path(), root).string()] = text.str();
  }
  return snapshot;
}

std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& b : before) {
    const auto a = after.find(b.first);
    if (a == after.end()) {
      text += "  gone: " + b.first + "\n";
    } else if (a->second != b.second) {
      text += "  changed: " + b.first + "\n";
    }
  }
  for (const auto& a : after)
    if (!before.count(a.first)) text += "  new: " + a.first + "\n";
  return text;
}

namespace {

void writeTree(const std::string& src, const std::map<std::string, std::string>& tree) {
  fs::create_directories(src);
  for (const auto& entry : tree) {
    const std::string path = src + "/" + entry.first;
    if (!entry.first.empty() && entry.first.back() == '/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(fs::path(path).parent_path());
      writeTextFile(path, entry.second);
    }
  }
}

// The members in the order given by the tree's top-level names, packed by the system's tar.
std::string tarOf(const std::string& workDir, const std::map<std::string, std::string>& tree,
                  bool gzip) {
  const std::string src = workDir + "/src";
  fs::remove_all(src);
  writeTree(src, tree);
  std::vector<std::string> tops;
  for (const fs::directory_entry& e : fs::directory_iterator(src))
    tops.push_back(e.path().filename().string());
  std::sort(tops.begin(), tops.end());
  const std::string out = workDir + (gzip ? "/archive.tar.gz" : "/archive.tar");
  std::vector<std::string> argv = {"tar", gzip ? "-czf" : "-cf", out, "-C", src};
  argv.insert(argv.end(), tops.begin(), tops.end());
  const ProcessResult made = runProcess(argv, "", workDir + "/tar-create.err");
  EXPECT_TRUE(succeeded(made)) << "tar: " << describeStatus(made) << " "
                               << slurp(workDir + "/tar-create.err");
  return out;
}

}  // namespace

std::vector<uint8_t> tarGzOf(const std::string& workDir,
                             const std::map<std::string, std::string>& tree) {
  return readFile(tarOf(workDir, tree, true));
}

std::vector<uint8_t> storedTarGzOf(const std::string& workDir,
                                   const std::map<std::string, std::string>& tree) {
  return gzip(readFile(tarOf(workDir, tree, false)), 0);
}

std::vector<uint8_t> tarGzOfDirectory(const std::string& workDir, const std::string& src,
                                      const std::vector<std::string>& args) {
  const std::string out = workDir + "/directory.tar.gz";
  std::vector<std::string> argv = {"tar", "-czf", out, "-C", src};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult made = runProcess(argv, "", workDir + "/tar-create.err");
  EXPECT_TRUE(succeeded(made)) << "tar: " << describeStatus(made) << " "
                               << slurp(workDir + "/tar-create.err");
  return readFile(out);
}

std::string noiseBytes(size_t count, unsigned seed) {
  std::string bytes;
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<char>(x % 255));  // never 0xFF
  }
  return bytes;
}

bool waitForSize(const std::string& path, size_t bytes, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds bound) {
  return waitForSize(path, 0, bound);
}

std::string systemTar() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/tar").c_str(), X_OK) == 0) return dir + "/tar";
  ADD_FAILURE() << "no tar on PATH";
  return "tar";
}

std::string slowTarDir(const std::string& workDir) {
  const std::string bin = workDir + "/slow-tar-bin";
  fs::create_directories(bin);
  writeTextFile(bin + "/tar", "#!/bin/sh\n'" + systemTar() +
                                  "' \"$@\" || exit $?\n"
                                  "exec sleep 60\n");
  fs::permissions(bin + "/tar", fs::perms::owner_all);
  return bin;
}

namespace {

// The parent of `pid` and its command line, from /proc; false when it is gone.
bool processInfo(pid_t pid, pid_t* parent, std::string* commandLine) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  fields >> state >> *parent;
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  commandLine->assign((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

pid_t slowTarPid(pid_t root, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  const std::string sleeping(
      "sleep\0"
      "60\0",
      9);
  while (std::chrono::steady_clock::now() < until) {
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t parent = 0;
      std::string commandLine;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (processInfo(pid, &parent, &commandLine)) processes[pid] = {parent, commandLine};
    }
    for (const auto& p : processes) {
      if (p.second.second != sleeping) continue;
      // A descendant of root: its ancestors lead there.
      pid_t up = p.second.first;
      for (int hops = 0; up > 1 && up != root && hops < 64; ++hops) {
        const auto found = processes.find(up);
        up = found == processes.end() ? 0 : found->second.first;
      }
      if (up == root) return p.first;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace ombrel_test
