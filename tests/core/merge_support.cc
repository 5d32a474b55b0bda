/*
 * Builds the fixtures for the merge tests and reduces their results to strings that can be
 * compared. The put helpers lay out entries with fixed modes, and files and symlinks with a fixed
 * time too. listTree then turns a tree into one description per path, and listingDifferences
 * compares two such listings. Helpers that return a string use "" for success and text for a
 * failure, which is what expectAsEachUser expects from the work it runs as root and as NOBODY.
 * Fixture calls throw std::runtime_error instead, so a broken setup is not mistaken for a merge
 * result.
 */
#include "tests/core/merge_support.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "core/failure.h"
#include "core/staging.h"
#include "tests/common/test_common.h"

namespace ombrel_test {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symlink is described by its own target text and never by what it points to. A
// 0644 file holding "y\n" gives "file 'y\n' mode 644", with " mtime ..." appended when timed.
std::string describe(const std::string& path, bool timed) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "unreadable";
  std::ostringstream d;
  if (S_ISDIR(st.st_mode)) {
    d << "directory";
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    d << "file '" << std::string(std::istreambuf_iterator<char>(in), {}) << "'";
  } else if (S_ISLNK(st.st_mode)) {
    d << "symlink -> " << fs::read_symlink(path).string();
  } else {
    d << "special file";
  }
  if (!S_ISLNK(st.st_mode)) d << " mode " << std::oct << (st.st_mode & 07777) << std::dec;
  if (timed) d << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  return d.str();
}

}  // namespace

// A directory's time is listed only if it is in timedDirectories, since adding or removing entries
// changes it. The root is looked up there as "" but listed as ".".
TreeListing listTree(const std::string& root, const std::set<std::string>& timedDirectories) {
  TreeListing listing;
  listing["."] = describe(root, timedDirectories.count("") > 0);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    // is_directory follows links, so the second test is needed to count a link to a directory as a
    // link, whose time is always listed.
    const bool directory = it->is_directory(ec) && !it->is_symlink(ec);
    listing[relative] = describe(it->path(), !directory || timedDirectories.count(relative));
  }
  // A failed walk becomes an entry naming the root, so two trees that both fail still compare as
  // different.
  if (ec) listing["(walk)"] = "cannot walk " + root + ": " + ec.message();
  return listing;
}

std::string listingDifferences(const TreeListing& expected, const TreeListing& actual) {
  std::string out;
  for (const auto& entry : expected) {
    const auto found = actual.find(entry.first);
    if (found == actual.end())
      out += "missing " + entry.first + " (" + entry.second + ")\n";
    else if (found->second != entry.second)
      out += "differs " + entry.first + ": " + entry.second + " => " + found->second + "\n";
  }
  for (const auto& entry : actual)
    if (!expected.count(entry.first)) out += "extra " + entry.first + " (" + entry.second + ")\n";
  return out;
}

// Standard error goes through a temporary file and is reported only on failure; a program that
// succeeds with warnings still gives "".
std::string runProgram(const std::vector<std::string>& argv, const std::string& outFile) {
  char errTemplate[] = "/tmp/ombrel-core-err-XXXXXX";
  const int errFd = ::mkstemp(errTemplate);
  if (errFd < 0) return std::string("cannot make a file for standard error: ") + strerror(errno);
  ::close(errFd);
  const ProcessResult result = runProcess(argv, outFile, errTemplate, std::chrono::seconds(60));
  std::ifstream in(errTemplate);
  const std::string err((std::istreambuf_iterator<char>(in)), {});
  ::unlink(errTemplate);
  if (succeeded(result)) return "";
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  return command + ": " + describeStatus(result) + ": " + err;
}

namespace {

void check(int result, const std::string& what, const std::string& path) {
  if (result != 0) throw std::runtime_error("cannot " + what + " " + path + ": " + strerror(errno));
}

}  // namespace

// AT_SYMLINK_NOFOLLOW sets the time of a link itself, leaving its target's alone.
void setTime(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), "set the time of", path);
}

void putFile(const std::string& path, const std::string& contents, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  check(::chmod(path.c_str(), mode), "set the mode of", path);
  // The time comes last because writing the contents would change it.
  setTime(path, FIXED_TIME);
}

// The chmod makes the mode exact whatever the umask is. No time is set, as entries added later
// would change it.
void putDirectory(const std::string& path, mode_t mode) {
  check(::mkdir(path.c_str(), 0700), "make the directory", path);
  check(::chmod(path.c_str(), mode), "set the mode of", path);
}

void putSymlink(const std::string& path, const std::string& target) {
  check(::symlink(target.c_str(), path.c_str()), "make the symlink", path);
  setTime(path, FIXED_TIME);
}

ombrel::core::Descriptor openDirectory(const std::string& path) {
  ombrel::core::Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
  return fd;
}

// Gives {0, 0} when the path cannot be examined, rather than throwing.
std::pair<dev_t, ino_t> fileId(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::unique_ptr<ScratchDir> scratchOwnedBy(unsigned uid) {
  std::unique_ptr<ScratchDir> scratch(new ScratchDir("ombrel-core-"));
  if (uid != 0 && ::chown(scratch->path().c_str(), uid, uid) != 0)
    throw std::runtime_error("cannot give " + scratch->path() + " to user " + std::to_string(uid));
  return scratch;
}

void expectAsEachUser(const std::function<std::string(const std::string& scratch)>& work,
                      bool rootOnly) {
  for (const unsigned uid : {0u, NOBODY}) {
    if (uid != 0 && rootOnly) continue;
    SCOPED_TRACE(uid == 0 ? "as root" : "as nobody");
    const std::unique_ptr<ScratchDir> scratch = scratchOwnedBy(uid);
    const std::string path = scratch->path();
    EXPECT_EQ(inChildAs(uid, [&] { return work(path); }), "");
  }
}

// Only CoreError is caught; other exceptions pass through to the caller.
ombrel::core::Failure failureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ombrel::core::CoreError& e) {
    return e.failure();
  }
  ombrel::core::Failure none;
  none.reason = "nothing thrown";
  return none;
}

// The descriptors are passed as plain numbers, so their owners must outlive the use of the
// request.
ombrel::core::MergeRequest mergeRequest(int treeFd, int displacedFd, int dirFd,
                                        const std::set<std::string>& explicitDirectories,
                                        const std::vector<std::pair<dev_t, ino_t>>& protect) {
  ombrel::core::MergeRequest request;
  request.treeFd = treeFd;
  request.displacedFd = displacedFd;
  request.dirFd = dirFd;
  request.explicitDirectories = explicitDirectories;
  request.protectedFiles = protect;
  request.reservedPrefix = ombrel::core::STAGING_PREFIX;
  return request;
}

// A loaded filter cannot be removed from the process, so call this only in a child that can be
// spent on it.
std::string withoutRenameFlags(const std::string& dir) {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return "no seccomp filter";
  // Written out rather than with SCMP_A4, a compound literal that C++ does not have.
  const scmp_arg_cmp flagsGiven = {4, SCMP_CMP_NE, 0, 0};
  // Argument 4, counted from 0, is the flags: renameat2 with flags 0 still works, and any other
  // value gets EINVAL.
  const int added =
      ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(renameat2), 1, flagsGiven);
  const int loaded = added == 0 ? ::seccomp_load(filter) : added;
  ::seccomp_release(filter);
  // libseccomp returns negative errno values, hence the sign change.
  if (loaded != 0) return "cannot load the seccomp filter: " + std::string(strerror(-loaded));
  const std::string a = dir + "/probe-a", b = dir + "/probe-b";
  // Both files must exist, or the exchange would fail with ENOENT and prove nothing about the
  // filter.
  putFile(a, "a");
  putFile(b, "b");
  const bool refused =
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0 &&
      errno == EINVAL;
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  if (!refused) return "renameat2 still takes its flags";
  return "";
}

}  // namespace ombrel_test
