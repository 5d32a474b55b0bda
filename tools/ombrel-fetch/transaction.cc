#include "transaction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "disk_tree.h"

namespace ombrel_fetch {
namespace {

const char* const PENDING = "pending";
const char* const TREE_LIST = "tree.list";
const char* const TREE = "tree";
const char* const TREE_MOVED = "tree.moved";
const char* const TRIMMED = "unpack.tar.gz";
// The commit has begun: DIR/NAME may be the new archive (when the journal holds none).
const char* const COMMITTING = "committing";
// The earlier archive, kept by the commit before the new one takes its name.
const char* const PREVIOUS = "previous";

std::string reason(int error) { return std::strerror(error); }

bool existsAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Creates `name` in the directory open on `dirFd`, holding `bytes`, flushed to the disk.
void writeDurably(int dirFd, const std::string& name, const std::string& shownAs,
                  const std::string& bytes) {
  const int fd =
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw StepError("cannot create " + shownAs + ": " + reason(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw StepError("cannot write " + shownAs + ": " + reason(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw StepError("cannot write " + shownAs + ": " + reason(error));
  }
  if (::close(fd) != 0) throw StepError("cannot write " + shownAs + ": " + reason(errno));
}

void keepFirst(std::string& firstError, const std::string& what) {
  if (firstError.empty()) firstError = what;
}

// A top-level name the unpacking may create: one path component.
bool isTopName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int openDirectory(int dirFd, const std::string& name) {
  return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

const char* const DirectoryTransaction::ARCHIVE = "archive";
const char* const DirectoryTransaction::STAGING = "unpack";

DirectoryTransaction::DirectoryTransaction(const std::string& dir, const std::string& name)
    : dir_(dir),
      name_(name),
      archive_(dir + "/" + name),
      journalName_(name + ".ombrel-fetch"),
      journal_(dir + "/" + name + ".ombrel-fetch") {}

DirectoryTransaction::~DirectoryTransaction() {
  if (stagingFd_ >= 0) ::close(stagingFd_);
  if (journalFd_ >= 0) ::close(journalFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

void DirectoryTransaction::lock() {
  dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) throw StepError(dir_ + ": " + reason(errno));
  // The permission of whoever runs the tool, as the kernel will judge its writes; a read-only
  // file system answers here too.
  if (::faccessat(dirFd_, ".", W_OK | X_OK, AT_EACCESS) != 0)
    throw StepError(dir_ + ": not writable: " + reason(errno));
  if (::flock(dirFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      lockedByAnother_ = true;
      throw StepError(dir_ + ": another ombrel-fetch is fetching into this directory");
    }
    throw StepError("cannot lock " + dir_ + ": " + reason(errno));
  }
}

void DirectoryTransaction::syncDir() const {
  if (dirFd_ >= 0) ::fsync(dirFd_);
}

void DirectoryTransaction::syncJournal() const {
  if (journalFd_ >= 0) ::fsync(journalFd_);
}

int DirectoryTransaction::openJournal() {
  if (journalFd_ < 0) journalFd_ = openDirectory(dirFd_, journalName_);
  return journalFd_;
}

bool DirectoryTransaction::recover() {
  if (!existsAt(dirFd_, journalName_)) return false;
  if (openJournal() < 0)
    throw StepError(journal_ + " is not ombrel-fetch's journal directory: " + reason(errno));
  // A run killed outright (SIGKILL) may have left tar running, still unpacking into the
  // journal's staging directory: it holds no lock. Its removal below then either wins or
  // fails on a directory that keeps filling, and the journal stays for the next run.
  if (existsAt(journalFd_, PENDING)) {
    active_ = true;
    rollback();
    return true;
  }
  // The run committed and ended before it had finished: the archive and the tree go in place.
  if (existsAt(journalFd_, ARCHIVE) && ::renameat(journalFd_, ARCHIVE, dirFd_, name_.c_str()) != 0)
    throw StepError("cannot move " + inJournal(ARCHIVE) + " to " + archive_ + ": " + reason(errno));
  finishTree();
  std::string firstError;
  removeJournal(firstError);
  if (!firstError.empty()) throw StepError(firstError);
  return false;
}

void DirectoryTransaction::begin() {
  struct stat st;
  if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    throw StepError(archive_ + " exists and is not a file: the archive cannot replace it");
  if (::mkdirat(dirFd_, journalName_.c_str(), 0700) != 0)
    throw StepError("cannot write in " + dir_ + ": " + reason(errno));
  active_ = true;
  if (openJournal() < 0) throw StepError("cannot open " + journal_ + ": " + reason(errno));
  ::fchmod(journalFd_, 0700);  // whatever the umask: no one else reaches into the journal
  writeDurably(journalFd_, PENDING, inJournal(PENDING), "");
  if (::mkdirat(journalFd_, STAGING, 0700) != 0)
    throw StepError("cannot write in " + dir_ + ": " + reason(errno));
  stagingFd_ = openDirectory(journalFd_, STAGING);
  if (stagingFd_ < 0) throw StepError("cannot write in " + dir_ + ": " + reason(errno));
  ::fchmod(stagingFd_, 0700);
  syncJournal();
  syncDir();
}

std::vector<std::string> DirectoryTransaction::treeNames() const {
  std::vector<std::string> names;
  const int fd = ::openat(journalFd_, TREE_LIST, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return names;
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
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

void DirectoryTransaction::moveTreeIn(const std::vector<std::string>& topNames) {
  std::string list;
  for (const std::string& name : topNames) {
    if (!isTopName(name)) throw StepError("not a top-level name: '" + name + "'");
    list += name;
    list.push_back('\0');
  }
  writeDurably(journalFd_, TREE_LIST, inJournal(TREE_LIST), list);
  if (::mkdirat(journalFd_, TREE, 0700) != 0)
    throw StepError("cannot write in " + dir_ + ": " + reason(errno));
  syncJournal();
  const int treeFd = openDirectory(journalFd_, TREE);
  if (treeFd < 0) throw StepError("cannot write in " + dir_ + ": " + reason(errno));
  for (const std::string& name : topNames) {
    if (existsAt(dirFd_, name) && ::renameat(dirFd_, name.c_str(), treeFd, name.c_str()) != 0) {
      const int error = errno;
      ::close(treeFd);
      throw StepError("cannot set aside " + inDir(name) + ": " + reason(error));
    }
  }
  ::fsync(treeFd);
  ::close(treeFd);
  syncDir();
  writeDurably(journalFd_, TREE_MOVED, inJournal(TREE_MOVED), "");
  syncJournal();
  for (const std::string& name : topNames) {
    // Moving a directory to another parent changes its "..": its owner needs to write it for
    // that, whatever mode the archive gave it; the mode is put back once it is in place.
    // The mode is changed through a descriptor of the staged directory, never by name in DIR,
    // where someone else may have put a symlink by then.
    struct stat st;
    int lockedDir = -1;
    if (::fstatat(stagingFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & 0200) == 0) {
      lockedDir = openDirectory(stagingFd_, name);
      if (lockedDir >= 0 && ::fstat(lockedDir, &st) == 0)
        ::fchmod(lockedDir, (st.st_mode & 07777) | 0200);
    }
    if (::renameat(stagingFd_, name.c_str(), dirFd_, name.c_str()) != 0) {
      const int error = errno;
      if (lockedDir >= 0) ::close(lockedDir);
      throw StepError("cannot move the unpacked " + name + " into " + dir_ + ": " + reason(error));
    }
    if (lockedDir >= 0) {
      ::fchmod(lockedDir, st.st_mode & 07777);
      ::close(lockedDir);
    }
  }
  syncDir();
}

// Undoes the unpacking: first what came from the unpacking goes (only once everything was set
// aside is every entry under a listed name the unpacking's), then what was set aside comes back.
void DirectoryTransaction::undoTree(std::string& firstError) {
  const std::vector<std::string> names = treeNames();
  if (existsAt(journalFd_, TREE_MOVED)) {
    bool removed = true;
    for (const std::string& name : names) {
      const std::string failure = removeEntryAt(dirFd_, name, inDir(name));
      if (!failure.empty()) {
        keepFirst(firstError, failure);
        removed = false;
      }
    }
    if (!removed) return;  // the marker stays: the next run removes them again
    syncDir();
    if (::unlinkat(journalFd_, TREE_MOVED, 0) != 0)
      return keepFirst(firstError, "cannot remove " + inJournal(TREE_MOVED) + ": " + reason(errno));
    syncJournal();
  }
  const int treeFd = openDirectory(journalFd_, TREE);
  if (treeFd < 0) return;
  for (const std::string& name : names) {
    if (!existsAt(treeFd, name)) continue;
    if (existsAt(dirFd_, name)) {
      keepFirst(firstError, "cannot put back " + inDir(name) + ": it exists; the earlier one is " +
                                "in " + inJournal(TREE) + "/" + name);
    } else if (::renameat(treeFd, name.c_str(), dirFd_, name.c_str()) != 0) {
      keepFirst(firstError, "cannot put back " + inDir(name) + ": " + reason(errno));
    }
  }
  ::close(treeFd);
  syncDir();
}

// After the commit: what was set aside goes, but for names that the unpacking did not create
// after all.
void DirectoryTransaction::finishTree() {
  const int treeFd = openDirectory(journalFd_, TREE);
  if (treeFd < 0) return;
  for (const std::string& name : treeNames()) {
    if (!existsAt(treeFd, name)) continue;
    if (existsAt(dirFd_, name)) {
      removeEntryAt(treeFd, name, inJournal(TREE) + "/" + name);
    } else {
      ::renameat(treeFd, name.c_str(), dirFd_, name.c_str());
    }
  }
  ::close(treeFd);
}

void DirectoryTransaction::removeJournal(std::string& firstError) {
  if (stagingFd_ >= 0) ::close(stagingFd_);
  stagingFd_ = -1;
  if (journalFd_ >= 0) ::close(journalFd_);
  journalFd_ = -1;
  const std::string failure = removeEntryAt(dirFd_, journalName_, journal_);
  if (!failure.empty()) keepFirst(firstError, failure);
  syncDir();
}

std::string DirectoryTransaction::copyArchivePrefix(uint64_t bytes) {
  const std::string copy = inJournal(TRIMMED);
  const int in = ::openat(journalFd_, ARCHIVE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw StepError("cannot read " + archivePath() + ": " + reason(errno));
  const int out =
      ::openat(journalFd_, TRIMMED, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    throw StepError("cannot write in " + dir_ + ": " + reason(error));
  }
  std::vector<char> buffer(64 * 1024);
  int error = 0;
  while (bytes > 0) {
    const ssize_t n = ::read(in, buffer.data(), std::min<uint64_t>(bytes, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
    if (error) break;
    bytes -= static_cast<uint64_t>(n);
  }
  ::close(in);
  if (::close(out) != 0 && !error) error = errno;
  if (error) throw StepError("cannot write in " + dir_ + ": " + reason(error));
  return std::string("../") + TRIMMED;
}

void DirectoryTransaction::commit() {
  if (!active_) return;
  // Until `pending` goes, a failure (or a crash) rolls everything back: the earlier archive
  // is kept in the journal first, so that the rollback finds it, then the new one takes its
  // name. Kept as a second link, DIR/NAME is replaced in one rename; where no link can be made,
  // it is moved.
  writeDurably(journalFd_, COMMITTING, inJournal(COMMITTING), "");
  syncJournal();
  if (existsAt(dirFd_, name_) && ::linkat(dirFd_, name_.c_str(), journalFd_, PREVIOUS, 0) != 0 &&
      ::renameat(dirFd_, name_.c_str(), journalFd_, PREVIOUS) != 0)
    throw StepError("cannot set aside " + archive_ + ": " + reason(errno));
  syncJournal();
  if (::renameat(journalFd_, ARCHIVE, dirFd_, name_.c_str()) != 0)
    throw StepError("cannot move the archive to " + archive_ + ": " + reason(errno));
  syncDir();
  if (::unlinkat(journalFd_, PENDING, 0) != 0)
    throw StepError("cannot remove " + inJournal(PENDING) + ": " + reason(errno));
  syncJournal();
  active_ = false;
  finishTree();
  std::string ignored;
  removeJournal(ignored);
}

void DirectoryTransaction::rollback(const std::string& keepPartialAs) {
  if (!active_) return;
  if (openJournal() < 0) {
    active_ = false;  // nothing was begun
    return;
  }
  std::string firstError;
  // A commit that got as far as moving the new archive to DIR/NAME: it goes back first.
  if (existsAt(journalFd_, COMMITTING) && !existsAt(journalFd_, ARCHIVE) &&
      existsAt(dirFd_, name_) && ::renameat(dirFd_, name_.c_str(), journalFd_, ARCHIVE) != 0)
    keepFirst(firstError, "cannot take back " + archive_ + ": " + reason(errno));
  undoTree(firstError);
  if (!keepPartialAs.empty() && existsAt(journalFd_, ARCHIVE) &&
      ::renameat(journalFd_, ARCHIVE, AT_FDCWD, keepPartialAs.c_str()) != 0)
    keepFirst(firstError, "cannot keep what was read as " + keepPartialAs + ": " + reason(errno));
  if (existsAt(journalFd_, PREVIOUS) &&
      ::renameat(journalFd_, PREVIOUS, dirFd_, name_.c_str()) != 0)
    keepFirst(firstError, "cannot put back " + archive_ + ": " + reason(errno));
  syncDir();
  if (!firstError.empty()) throw StepError(firstError + " (" + journal_ + " keeps the rest)");

  active_ = false;
  std::string ignored;
  removeJournal(ignored);
}

}  // namespace ombrel_fetch
