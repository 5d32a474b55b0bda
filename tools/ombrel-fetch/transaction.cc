#include "transaction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ombrel_fetch {
namespace {

namespace fs = std::filesystem;

const char* const PENDING = "pending";
const char* const HAD_PREVIOUS = "had-previous";
const char* const PREVIOUS = "previous";
const char* const TREE_LIST = "tree.list";
const char* const TREE = "tree";
const char* const TREE_MOVED = "tree.moved";

std::string reason(int error) { return std::strerror(error); }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void fsyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Creates `path` holding `bytes`, flushed to the disk.
void writeDurably(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw StepError("cannot create " + path + ": " + reason(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw StepError("cannot write " + path + ": " + reason(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    throw StepError("cannot write " + path + ": " + reason(errno));
}

void moveOrThrow(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw StepError("cannot move " + from + " to " + to + ": " + reason(errno));
}

// Removes `path` and everything below it; an absent path is no failure.
bool removeTree(const std::string& path, std::string& firstError) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error && firstError.empty()) firstError = "cannot remove " + path + ": " + error.message();
  return !error;
}

void keepFirst(std::string& firstError, const std::string& what) {
  if (firstError.empty()) firstError = what;
}

// A top-level name the unpacking may create: one path component.
bool isTopName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

DirectoryTransaction::DirectoryTransaction(const std::string& dir, const std::string& name)
    : dir_(dir),
      name_(name),
      archive_(dir + "/" + name),
      journal_(dir + "/" + name + ".ombrel-fetch") {}

DirectoryTransaction::~DirectoryTransaction() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

void DirectoryTransaction::lock() {
  dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) throw StepError(dir_ + ": " + reason(errno));
  if (::flock(dirFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw StepError(dir_ + ": another ombrel-fetch is fetching into this directory");
    throw StepError("cannot lock " + dir_ + ": " + reason(errno));
  }
}

void DirectoryTransaction::syncDir() const {
  if (dirFd_ >= 0) ::fsync(dirFd_);
}

void DirectoryTransaction::syncJournal() const { fsyncPath(journal_); }

bool DirectoryTransaction::recover() {
  if (!exists(journal_)) return false;
  if (exists(inJournal(PENDING))) {
    active_ = true;
    rollback();
    return true;
  }
  // The run committed and ended before it had removed its journal.
  finishTree();
  std::string firstError;
  if (!removeTree(journal_, firstError)) throw StepError(firstError);
  return false;
}

void DirectoryTransaction::begin() {
  if (::mkdir(journal_.c_str(), 0700) != 0)
    throw StepError("cannot create " + journal_ + ": " + reason(errno));
  active_ = true;
  writeDurably(inJournal(PENDING), "");
  if (exists(archive_)) {
    writeDurably(inJournal(HAD_PREVIOUS), "");
    syncJournal();
    moveOrThrow(archive_, inJournal(PREVIOUS));
  }
  syncJournal();
  syncDir();
}

std::vector<std::string> DirectoryTransaction::treeNames() const {
  std::vector<std::string> names;
  std::ifstream in(inJournal(TREE_LIST), std::ios::binary);
  if (!in) return names;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t from = 0;
  while (from < all.size()) {
    size_t end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    const std::string name = all.substr(from, end - from);
    if (isTopName(name)) names.push_back(name);
    from = end + 1;
  }
  return names;
}

void DirectoryTransaction::setAsideTree(const std::vector<std::string>& topNames) {
  std::string list;
  for (const std::string& name : topNames) {
    if (!isTopName(name)) throw StepError("not a top-level name: '" + name + "'");
    list += name;
    list.push_back('\0');
  }
  writeDurably(inJournal(TREE_LIST), list);
  const std::string tree = inJournal(TREE);
  if (::mkdir(tree.c_str(), 0700) != 0)
    throw StepError("cannot create " + tree + ": " + reason(errno));
  syncJournal();
  for (const std::string& name : topNames)
    if (exists(inDir(name))) moveOrThrow(inDir(name), tree + "/" + name);
  fsyncPath(tree);
  syncDir();
  writeDurably(inJournal(TREE_MOVED), "");
  syncJournal();
}

// Undoes the unpacking: first what tar created goes (only once everything was set aside is
// every entry under a listed name tar's), then what was set aside comes back.
void DirectoryTransaction::undoTree(std::string& firstError) {
  const std::vector<std::string> names = treeNames();
  const std::string tree = inJournal(TREE);
  if (exists(inJournal(TREE_MOVED))) {
    bool removed = true;
    for (const std::string& name : names) removed = removeTree(inDir(name), firstError) && removed;
    if (!removed) return;  // the marker stays: the next run removes them again
    syncDir();
    if (::unlink(inJournal(TREE_MOVED).c_str()) != 0)
      return keepFirst(firstError, "cannot remove " + inJournal(TREE_MOVED) + ": " + reason(errno));
    syncJournal();
  }
  for (const std::string& name : names) {
    const std::string saved = tree + "/" + name;
    if (!exists(saved)) continue;
    if (exists(inDir(name))) {
      keepFirst(firstError, "cannot put back " + inDir(name) + ": it exists; the earlier one is " +
                                "in " + saved);
    } else if (::rename(saved.c_str(), inDir(name).c_str()) != 0) {
      keepFirst(firstError,
                "cannot move " + saved + " back to " + inDir(name) + ": " + reason(errno));
    }
  }
  syncDir();
}

// After the commit: what was set aside goes, but for names that tar did not create after all.
void DirectoryTransaction::finishTree() {
  const std::string tree = inJournal(TREE);
  std::string ignored;
  for (const std::string& name : treeNames()) {
    const std::string saved = tree + "/" + name;
    if (!exists(saved)) continue;
    if (exists(inDir(name))) {
      removeTree(saved, ignored);
    } else {
      ::rename(saved.c_str(), inDir(name).c_str());
    }
  }
}

std::string DirectoryTransaction::copyArchivePrefix(uint64_t bytes) {
  const std::string name = name_ + ".ombrel-fetch/unpack.tar.gz";
  const std::string copy = inDir(name);
  std::ifstream in(archive_, std::ios::binary);
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  if (!in) throw StepError("cannot read " + archive_ + ": " + reason(errno));
  if (!out) throw StepError("cannot create " + copy + ": " + reason(errno));
  std::vector<char> buffer(64 * 1024);
  while (bytes > 0 && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(bytes, buffer.size())));
    out.write(buffer.data(), in.gcount());
    bytes -= static_cast<uint64_t>(in.gcount());
  }
  out.close();
  if (bytes > 0 || !out) throw StepError("cannot write " + copy + ": " + reason(errno));
  return name;
}

void DirectoryTransaction::commit() {
  if (!active_) return;
  if (::unlink(inJournal(PENDING).c_str()) != 0)
    throw StepError("cannot remove " + inJournal(PENDING) + ": " + reason(errno));
  syncJournal();
  active_ = false;
  finishTree();
  std::string ignored;
  removeTree(journal_, ignored);
  syncDir();
}

void DirectoryTransaction::rollback(const std::string& keepPartialAs) {
  if (!active_) return;
  std::string firstError;
  undoTree(firstError);

  // The archive. With had-previous and no previous, DIR/NAME already is the earlier one (moved
  // back, or never moved away).
  const bool hadPrevious = exists(inJournal(HAD_PREVIOUS));
  const bool previousSaved = exists(inJournal(PREVIOUS));
  if (!hadPrevious || previousSaved) {
    struct stat st;
    if (!keepPartialAs.empty() && ::lstat(archive_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::rename(archive_.c_str(), keepPartialAs.c_str()) != 0)
        keepFirst(firstError,
                  "cannot move " + archive_ + " to " + keepPartialAs + ": " + reason(errno));
    } else if (::unlink(archive_.c_str()) != 0 && errno != ENOENT) {
      keepFirst(firstError, "cannot remove " + archive_ + ": " + reason(errno));
    }
    if (previousSaved && ::rename(inJournal(PREVIOUS).c_str(), archive_.c_str()) != 0)
      keepFirst(firstError, "cannot move " + inJournal(PREVIOUS) + " back to " + archive_ + ": " +
                                reason(errno));
  }
  syncDir();
  if (!firstError.empty()) throw StepError(firstError + " (" + journal_ + " keeps the rest)");

  active_ = false;
  if (::unlink(inJournal(PENDING).c_str()) == 0) syncJournal();
  std::string ignored;
  removeTree(journal_, ignored);
  syncDir();
}

}  // namespace ombrel_fetch
