#include "core/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "core/failure.h"
#include "core/tree_removal.h"

namespace ombrel {
namespace core {

const char* const STAGING_PREFIX = ".ombrel-unpack.";

namespace {

// Names already taken are tried again with other random characters, this many times in all.
const unsigned MAX_NAME_ATTEMPTS = 100;
const unsigned RANDOM_CHARACTERS = 6;

std::string randomName() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string name = STAGING_PREFIX;
  for (unsigned i = 0; i < RANDOM_CHARACTERS; ++i) name += alphabet[pick(source)];
  return name;
}

int openDirectoryNoFollow(int dirFd, const std::string& name) {
  return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void unusable(const std::string& what, int error) {
  fail(FailureKind::DirectoryUnusable, what + ": " + systemMessage(error), error);
}

// Makes the subdirectory `name` of the staging directory, mode 0700 whatever the umask.
Descriptor makeSubdirectory(int stagingFd, const char* name) {
  if (::mkdirat(stagingFd, name, 0700) != 0) return Descriptor();
  Descriptor fd(openDirectoryNoFollow(stagingFd, name));
  if (fd.valid() && ::fchmod(fd.get(), 0700) != 0) fd.reset();
  return fd;
}

}  // namespace

bool stillNamed(int dirFd, const std::string& name, int fd) {
  struct stat named, opened;
  return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &opened) == 0 && sameFile(named, opened);
}

unsigned removeStaleStaging(int dirFd) {
  std::vector<std::string> names;
  if (!listDirectory(dirFd, names)) return 0;
  const std::string prefix = STAGING_PREFIX;
  unsigned removed = 0;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // Only a directory proved the caller's own; the lock is held while it goes, so that a call
    // making it at this moment finds it taken and picks another name.
    Descriptor lock;
    const MarkVerdict verdict = openMarked(dirFd, name, MarkKind::Unpacking, lock);
    if (verdict == MarkVerdict::Unmarked) {
      if (removeEmptyLeftover(dirFd, name)) ++removed;
      continue;
    }
    if (verdict != MarkVerdict::Ours || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
        !stillNamed(dirFd, name, lock.get()))
      continue;
    if (removeMarked(dirFd, name, lock.get()).empty()) ++removed;
  }
  return removed;
}

Descriptor makeMarkedDirectory(int parentFd, MarkKind kind, std::string& name,
                               const std::string& what) {
  for (unsigned attempt = 0;; ++attempt) {
    name = randomName();
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt + 1 < MAX_NAME_ATTEMPTS) continue;
      unusable("cannot make " + what + " in it", errno);
    }
    Descriptor lock(openDirectoryNoFollow(parentFd, name));
    if (!lock.valid()) {
      const int error = errno;
      ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
      unusable("cannot open " + what + " it made", error);
    }
    // Another call's removal of stale directories may have taken this one between mkdirat and
    // flock (its lock is then held, or the directory gone): it is left to that call.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(parentFd, name, lock.get())) {
      if (attempt + 1 < MAX_NAME_ATTEMPTS) continue;
      unusable("cannot lock " + what + " in it", errno ? errno : EBUSY);
    }
    // Its mark is made durable with what the merge records, before anything of DIR's lies in it.
    int error = 0;
    if (::fchmod(lock.get(), 0700) != 0) error = errno;
    if (!error) error = writeMark(parentFd, lock.get(), kind, false);
    if (error) {
      ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
      unusable("cannot make " + what + " in it", error);
    }
    return lock;
  }
}

StagingDirectory::StagingDirectory(int dirFd) {
  dir_.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dir_.valid()) unusable("cannot use it", errno);
  removeStaleStaging(dir_.get());
  struct stat st;
  if (::fstat(dir_.get(), &st) == 0) {
    dirTimes_[0] = st.st_atim;
    dirTimes_[1] = st.st_mtim;
  }
  try {
    lock_ = makeMarkedDirectory(dir_.get(), MarkKind::Unpacking, name_, "an unpacking directory");
  } catch (...) {
    ::futimens(dir_.get(), dirTimes_);
    throw;
  }
  int error = 0;
  tree_ = makeSubdirectory(lock_.get(), "tree");
  if (!tree_.valid()) error = errno;
  if (!error) displaced_ = makeSubdirectory(lock_.get(), "displaced");
  if (!error && !displaced_.valid()) error = errno;
  if (error) {
    tree_.reset();
    displaced_.reset();
    removeEntryAt(dir_.get(), name_, name_);
    ::futimens(dir_.get(), dirTimes_);
    unusable("cannot make an unpacking directory in it", error);
  }
}

StagingDirectory::~StagingDirectory() {
  tree_.reset();
  displaced_.reset();
  struct stat st;
  if (merged_ && ::fstat(dir_.get(), &st) == 0) {
    dirTimes_[0] = st.st_atim;
    dirTimes_[1] = st.st_mtim;
  }
  // Only the directory this call made and still holds locked goes.
  if (keep_) return;
  if (stillNamed(dir_.get(), name_, lock_.get())) removeMarked(dir_.get(), name_, lock_.get());
  ::futimens(dir_.get(), dirTimes_);
}

}  // namespace core
}  // namespace ombrel
