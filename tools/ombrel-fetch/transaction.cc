#include "tools/ombrel-fetch/transaction.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/archive_reader.h"
#include "core/failure.h"
#include "core/open_beneath.h"
#include "core/ownership_mark.h"
#include "core/tree_removal.h"
#include "tools/ombrel-fetch/acceptance.h"

namespace ombrel_fetch {
namespace {

using ombrel::core::Descriptor;
using ombrel::core::listDirectory;
using ombrel::core::MarkKind;
using ombrel::core::MarkVerdict;
using ombrel::core::removeEntryAt;

const char* const PENDING = "pending";
const char* const ARCHIVE = "archive";
const char* const TRIMMED = "unpack.tar.gz";
const char* const TREE_JOURNAL = "tree.journal";
const char* const PLACED = "placed";
// The commit has begun: NAME (and its record) may be the new ones (when the journal holds none).
const char* const COMMITTING = "committing";
// The earlier archive and record, kept by the commit before the new ones take their names.
const char* const PREVIOUS = "previous";
const char* const PLACED_PREVIOUS = "placed.previous";

// How often a lock another run holds is tried again while it is awaited.
const auto LOCK_RETRY = std::chrono::milliseconds(20);

const char* const MOVE_AWAY = "; move it away";

std::string reason(int error) { return ombrel::core::systemMessage(error); }

bool existsAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The test hook (see transaction.h): stops or kills the process at the step it names.
void testStep(const char* step) {
  static const char* const wanted = ::getenv("OMBREL_TEST_FETCH_STEP");
  if (!wanted) return;
  const char* colon = std::strchr(wanted, ':');
  if (!colon || std::strncmp(wanted, step, static_cast<size_t>(colon - wanted)) != 0 ||
      std::strlen(step) != static_cast<size_t>(colon - wanted))
    return;
  if (std::strcmp(colon + 1, "kill") == 0) ::raise(SIGKILL);
  if (std::strcmp(colon + 1, "stop") == 0) ::raise(SIGSTOP);
}

// The steps of DIR's journal, for the same hook: core.STEP, and core.STEP.INDEX where the step
// has an index.
void coreTestStep(const char* step, size_t index) {
  testStep(("core." + std::string(step)).c_str());
  testStep(("core." + std::string(step) + "." + std::to_string(index)).c_str());
}
[[maybe_unused]] const bool coreStepsHooked = [] {
  if (::getenv("OMBREL_TEST_FETCH_STEP")) ombrel::core::stepHook = coreTestStep;
  return true;
}();

// Renames without replacing what `to` holds (EEXIST then); where the file system has no
// RENAME_NOREPLACE, the name is checked just before a plain rename.
int renameNoReplace(int fromFd, const std::string& from, int toFd, const std::string& to) {
  if (::syscall(SYS_renameat2, fromFd, from.c_str(), toFd, to.c_str(), 1 /* RENAME_NOREPLACE */) ==
      0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (existsAt(toFd, to)) return EEXIST;
  return ::renameat(fromFd, from.c_str(), toFd, to.c_str()) == 0 ? 0 : errno;
}

// Creates `name` in the directory open on `dirFd`, holding `bytes`, flushed to the disk.
void writeDurably(int dirFd, const std::string& name, const std::string& shownAs,
                  const std::string& bytes) {
  Descriptor fd(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw StepError("cannot create " + shownAs + ": " + reason(errno));
  if (!ombrel::core::writeAll(fd.get(), bytes.data(), bytes.size()))
    throw StepError("cannot write " + shownAs + ": " + reason(errno));
  if (::fsync(fd.get()) != 0) throw StepError("cannot write " + shownAs + ": " + reason(errno));
  if (::close(fd.release()) != 0) throw StepError("cannot write " + shownAs + ": " + reason(errno));
}

// The whole of a small file of the journal's; false when it cannot be read.
bool readSmall(int dirFd, const char* name, std::string& all) {
  all.clear();
  Descriptor fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    all.append(buffer, static_cast<size_t>(n));
  }
}

// The decimal number at the start of `text` up to a space, taken off; false when there is none.
bool takeNumber(std::string& text, unsigned long long* value) {
  const size_t space = text.find(' ');
  if (space == 0 || space == std::string::npos || space > 20 ||
      text.find_first_not_of("0123456789") != space)
    return false;
  *value = std::strtoull(text.substr(0, space).c_str(), nullptr, 10);
  text.erase(0, space + 1);
  return true;
}

std::string identityText(dev_t device, ino_t inode) {
  return std::to_string(static_cast<unsigned long long>(device)) + " " +
         std::to_string(static_cast<unsigned long long>(inode));
}

void keepFirst(std::string& firstError, const std::string& what) {
  if (firstError.empty()) firstError = what;
}

Descriptor openDirectoryAt(int dirFd, const std::string& name) {
  return Descriptor(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether the directory open on `fd` holds nothing, read through `fd` itself (a host at its
// limit of open files may have no descriptor to spare); false with errno when it cannot be read.
bool isEmptyDirectory(int fd) {
  alignas(8) char buffer[4096];
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: d_ino, d_off, d_reclen, d_type, d_name
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        ::lseek(fd, 0, SEEK_SET);
        errno = 0;
        return false;
      }
      at += length;
    }
  }
  ::lseek(fd, 0, SEEK_SET);
  return true;
}

// Moves `name` of `fromFd` to `toName` of `toFd`, keeping a second link where one can be made
// (the original stays in place), else moving it; a directory found under the name (which no
// archive or record of the tool's is) is never moved: it goes back, and the step fails (EISDIR).
bool keepAside(int fromFd, const std::string& name, int toFd, const char* toName) {
  if (::linkat(fromFd, name.c_str(), toFd, toName, 0) == 0) return true;
  if (::renameat(fromFd, name.c_str(), toFd, toName) != 0) return false;
  struct stat st;
  if (::fstatat(toFd, toName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    renameNoReplace(toFd, toName, fromFd, name);
    errno = EISDIR;
    return false;
  }
  return true;
}

// Whether DIR (`st`) may be written by its group or by everyone, without the sticky bit: there
// any of them may rename a directory of the user's under any name.
bool othersMayRename(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

bool lockWithin(int fd, int operation, const std::string& shown,
                std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& stopped) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) throw StepError("cannot lock " + shown + ": " + reason(errno));
    if (std::chrono::steady_clock::now() >= deadline || (stopped && stopped())) return false;
    std::this_thread::sleep_for(LOCK_RETRY);
  }
}

DirectoryTransaction::DirectoryTransaction(const std::string& dir, const std::string& name)
    : dir_(dir), name_(name), archive_(dir + "/" + name) {
  const std::vector<std::string> parts = ombrel::archive::pathComponents(name);
  baseName_ = parts.empty() ? name : parts.back();
  nameDirShown_ = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) nameDirShown_ += "/" + parts[i];
  names_ = ownFileNames(baseName_);
  journalName_ = names_.journal;
  placedName_ = names_.record;
  journal_ = nameDirShown_ + "/" + journalName_;
}

std::string DirectoryTransaction::partialPath() const {
  return nameDirShown_ + "/" + names_.partial;
}

void DirectoryTransaction::placeBelow(int parentFd, const std::string& entry) {
  parentFd_ = parentFd;
  entry_ = entry;
}

void DirectoryTransaction::waitForLock(std::chrono::milliseconds bound,
                                       std::function<bool()> stopped) {
  lockWait_ = bound;
  stopped_ = std::move(stopped);
}

void DirectoryTransaction::openDirectory() {
  dirFd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd_.valid() && errno == ENOENT)
    throw StepError(dir_ + ": " + reason(ENOENT) + " (the output directory, which must exist)");
  if (!dirFd_.valid()) throw StepError(dir_ + ": " + reason(errno));
  // The permission of whoever runs the tool, as the kernel will judge its writes; a read-only
  // file system answers here too.
  if (::faccessat(dirFd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    throw StepError(dir_ + ": not writable: " + reason(errno));
  if (!lockWithin(dirFd_.get(), LOCK_EX, dir_, std::chrono::steady_clock::now() + lockWait_,
                  stopped_))
    throw StepError(dir_ + ": another ombrel-fetch is fetching into this directory");
}

// DIR/NAME of a rack: made when missing, opened without following a symlink, locked, and still
// the entry of the parent once locked: a run that removed it meanwhile (an empty directory it
// had made) leaves the lock of a directory no longer there, and the entry is opened again.
void DirectoryTransaction::openBelowParent() {
  const auto deadline = std::chrono::steady_clock::now() + lockWait_;
  for (;;) {
    const bool made = ::mkdirat(parentFd_, entry_.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) throw StepError("cannot make " + dir_ + ": " + reason(errno));
    dirFd_ = openDirectoryAt(parentFd_, entry_);
    if (!dirFd_.valid()) {
      const int error = errno;
      if (error == ENOENT && std::chrono::steady_clock::now() < deadline) continue;
      if (error == ELOOP || error == ENOTDIR)
        throw StepError(dir_ + ": not a directory: a symlink or a file is in its place");
      throw StepError(dir_ + ": " + reason(error));
    }
    madeDir_ = made;
    if (::faccessat(dirFd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
      throw StepError(dir_ + ": not writable: " + reason(errno));
    if (!lockWithin(dirFd_.get(), LOCK_EX, dir_, deadline, stopped_))
      throw StepError(dir_ + ": another ombrel-fetch is fetching into this directory (waited " +
                      std::to_string(lockWait_.count() / 1000) + " s for it)");
    struct stat named, locked;
    if (::fstatat(parentFd_, entry_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(dirFd_.get(), &locked) == 0 && sameFile(named, locked))
      return;
    dirFd_.reset();
    madeDir_ = false;
    if (std::chrono::steady_clock::now() >= deadline)
      throw StepError(dir_ + ": it was removed or replaced while its lock was awaited");
  }
}

void DirectoryTransaction::open() {
  if (parentFd_ >= 0)
    openBelowParent();
  else
    openDirectory();
  std::vector<std::string> parts = ombrel::archive::pathComponents(name_);
  if (parts.size() <= 1) return;
  parts.pop_back();
  nameDirFd_.reset(ombrel::core::openDirectoryBelow(dirFd_.get(), parts));
  if (!nameDirFd_.valid()) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR || error == EXDEV)
      throw StepError(nameDirShown_ + ": not a directory of " + dir_ + " (--file " + name_ +
                      "): a symlink or a file is on the way");
    throw StepError(nameDirShown_ + ": " + reason(error) + " (the directory of --file " + name_ +
                    ")");
  }
  if (::faccessat(nameDirFd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
    throw StepError(nameDirShown_ + ": not writable: " + reason(errno) +
                    " (the directory of --file " + name_ + ")");
}

void DirectoryTransaction::discardMadeDirectory() {
  if (!madeDir_ || !dirFd_.valid()) return;
  madeDir_ = false;
  // Only the very directory made, and only while empty (rmdir refuses anything else).
  struct stat named, ours;
  if (::fstatat(parentFd_, entry_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(dirFd_.get(), &ours) == 0 && sameFile(named, ours))
    ::unlinkat(parentFd_, entry_.c_str(), AT_REMOVEDIR);
}

void DirectoryTransaction::syncDir() const {
  ::fsync(dirFd_.get());
  if (nameDirFd_.valid()) ::fsync(nameDirFd_.get());
}

void DirectoryTransaction::syncJournal() const {
  if (journalFd_.valid()) ::fsync(journalFd_.get());
}

// A directory under the name earlier versions gave their journal: it may be one, but nothing
// proves it the tool's, so it is never entered.
void DirectoryTransaction::refuseOldJournal() const {
  struct stat st;
  if (::fstatat(nameDir(), names_.oldJournal.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    throw StepError(nameDirShown_ + "/" + names_.oldJournal +
                    " is a directory under the name earlier versions of ombrel-fetch gave their " +
                    "journal, and nothing proves it theirs: it is not entered" + MOVE_AWAY);
}

// What a journal left under the name it is made under: one whose making or leaving was cut
// short, holding its mark and `pending` at most, goes; so does an empty directory of the user's
// (rmdir takes nothing else). Anything else stays, and the fetch fails naming it.
void DirectoryTransaction::clearMaking() {
  const std::string shown = nameDirShown_ + "/" + names_.making;
  Descriptor fd;
  uid_t owner = 0;
  const MarkVerdict verdict =
      ombrel::core::openMarked(nameDir(), names_.making, MarkKind::Journal, fd, &owner);
  if (verdict == MarkVerdict::Missing) return;
  if (verdict == MarkVerdict::Ours) {
    std::vector<std::string> names;
    if (!listDirectory(fd.get(), names))
      throw StepError("cannot read " + shown + ": " + reason(errno));
    for (const std::string& name : names)
      if (name != ombrel::core::MARK_NAME && name != PENDING)
        throw StepError(shown + " is a journal of ombrel-fetch's under the name it is made " +
                        "under; it may hold what an interrupted fetch set aside: move it back " +
                        "to " + journal_ + " or away");
    for (const std::string& name : names) ::unlinkat(fd.get(), name.c_str(), 0);
    struct stat named, ours;
    if (::fstatat(nameDir(), names_.making.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(fd.get(), &ours) == 0 && sameFile(named, ours) &&
        ::unlinkat(nameDir(), names_.making.c_str(), AT_REMOVEDIR) == 0)
      return;
    throw StepError("cannot remove " + shown + ": " + reason(errno));
  }
  struct stat st;
  if (verdict != MarkVerdict::NotDirectory && verdict != MarkVerdict::OtherOwner &&
      ::fstatat(nameDir(), names_.making.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      ::unlinkat(nameDir(), names_.making.c_str(), AT_REMOVEDIR) == 0)
    return;
  throw StepError(shown + " is not ombrel-fetch's: it " +
                  ombrel::core::describeVerdict(verdict, owner) + MOVE_AWAY);
}

bool DirectoryTransaction::recover(bool othersToo) {
  refuseOldJournal();
  clearMaking();
  Descriptor fd;
  uid_t owner = 0;
  const MarkVerdict verdict =
      ombrel::core::openMarked(nameDir(), journalName_, MarkKind::Journal, fd, &owner);
  if (verdict != MarkVerdict::Missing && verdict != MarkVerdict::Ours)
    throw StepError(journal_ + " is not ombrel-fetch's journal: it " +
                    ombrel::core::describeVerdict(verdict, owner) + MOVE_AWAY);
  if (verdict == MarkVerdict::Ours) journalFd_ = std::move(fd);
  if (!journalFd_.valid() && !othersToo) return false;
  // DIR's journals first: whether the one this journal names committed decides which way the
  // fetch goes. A run killed outright (SIGKILL) leaves no tar behind: the guard that ran it
  // ends it.
  const ombrel::core::Recovery tree = recoverTree();
  if (!journalFd_.valid()) return false;
  if (existsAt(journalFd_.get(), PENDING) && tree != ombrel::core::Recovery::Completed &&
      !placedTreeInDir()) {
    active_ = true;
    try {
      rollback(false);
    } catch (const StepError&) {
      // The journal stays as it is for the next run; this one puts nothing back a second time.
      active_ = false;
      throw;
    }
    return true;
  }
  // The run passed its commit point and ended before it had finished: the archive and the
  // record are in place (the commit moved them before it); where they still lie here, they go.
  if (existsAt(journalFd_.get(), ARCHIVE) &&
      ::renameat(journalFd_.get(), ARCHIVE, nameDir(), baseName_.c_str()) != 0)
    throw StepError("cannot move " + inJournal(ARCHIVE) + " to " + archive_ + ": " + reason(errno));
  if (existsAt(journalFd_.get(), PLACED) &&
      ::renameat(journalFd_.get(), PLACED, nameDir(), placedName_.c_str()) != 0)
    throw StepError("cannot move " + inJournal(PLACED) + " to " + recordPath() + ": " +
                    reason(errno));
  std::string firstError;
  removeJournal(firstError);
  if (!firstError.empty()) throw StepError(firstError);
  return false;
}

bool DirectoryTransaction::journalLeft() const {
  return existsAt(nameDir(), names_.journal) || existsAt(nameDir(), names_.oldJournal) ||
         existsAt(nameDir(), names_.making);
}

// The journal is made under its making name, closed to others, marked and given `pending`, all
// durable, and then takes its name: under the journal's name there is never a directory of the
// tool's without its mark, whenever the run is killed.
void DirectoryTransaction::makeJournal() {
  const std::string& making = names_.making;
  const std::string shownMaking = nameDirShown_ + "/" + making;
  if (::mkdirat(nameDir(), making.c_str(), 0700) != 0)
    throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
  Descriptor fd = openDirectoryAt(nameDir(), making);
  if (!fd.valid()) {
    const int error = errno;
    // A symlink or a non-directory under the name just made: someone replaced it meanwhile,
    // and it stays theirs.
    if (error == ELOOP || error == ENOTDIR)
      throw StepError(journal_ + " was replaced while it was made; nothing was changed");
    // Made here and empty: it goes again (rmdir takes nothing but an empty directory).
    ::unlinkat(nameDir(), making.c_str(), AT_REMOVEDIR);
    throw StepError("cannot write in " + nameDirShown_ + ": " + reason(error));
  }
  // What was opened must be the directory just made: the user's own, empty. Another user who
  // may write the directory can swap the name for a directory of theirs meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    throw StepError("cannot examine " + shownMaking + ": " + reason(errno));
  if (st.st_uid != ::geteuid() || !isEmptyDirectory(fd.get())) {
    const int error = errno;
    if (st.st_uid != ::geteuid() || error == 0)
      throw StepError(journal_ + " was replaced while it was made; nothing was changed");
    throw StepError("cannot read " + shownMaking + ": " + reason(error));
  }
  // Whatever the umask: no one else reaches into the journal, as its mark requires.
  ::fchmod(fd.get(), 0700);
  // From here on the directory is the tool's; on a failure it is emptied through its descriptor
  // and goes when it still lies under its making name.
  auto discard = [&](const std::string& what) {
    std::vector<std::string> names;
    if (listDirectory(fd.get(), names))
      for (const std::string& name : names) removeEntryAt(fd.get(), name, shownMaking + "/" + name);
    struct stat named, ours;
    if (::fstatat(nameDir(), making.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(fd.get(), &ours) == 0 && sameFile(named, ours))
      ::unlinkat(nameDir(), making.c_str(), AT_REMOVEDIR);
    throw StepError(what);
  };
  const int marked = ombrel::core::writeMark(nameDir(), fd.get(), MarkKind::Journal, true);
  if (marked != 0) discard("cannot write in " + shownMaking + ": " + reason(marked));
  try {
    writeDurably(fd.get(), PENDING, shownMaking + "/" + PENDING, "");
  } catch (const StepError& e) {
    discard(e.what());
  }
  const int renamed = renameNoReplace(nameDir(), making, nameDir(), journalName_);
  if (renamed == EEXIST)
    discard(journal_ + " appeared while the journal was made, and it is not ombrel-fetch's" +
            MOVE_AWAY);
  if (renamed != 0) discard("cannot write in " + nameDirShown_ + ": " + reason(renamed));
  struct stat named;
  if (::fstatat(nameDir(), journalName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(named, st))
    discard(journal_ + " was replaced while it was made; nothing was changed");
  journalFd_ = std::move(fd);
}

void DirectoryTransaction::begin() {
  struct stat st;
  if (::fstatat(nameDir(), baseName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    throw StepError(archive_ + " exists and is not a file: the archive cannot replace it");
  if (::fstatat(nameDir(), placedName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    throw StepError(recordPath() + " is not ombrel-fetch's record of placed names: it is a " +
                    "directory" + MOVE_AWAY);
  clearMaking();
  makeJournal();
  active_ = true;
  syncDir();
  testStep("begun");
}

Descriptor DirectoryTransaction::createArchive() {
  Descriptor fd(::openat(journalFd_.get(), ARCHIVE,
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid())
    throw StepError("cannot write the archive in " + nameDirShown_ + ": " + reason(errno));
  return fd;
}

Descriptor DirectoryTransaction::copyArchivePrefix(int archiveFd, uint64_t bytes) {
  Descriptor out(::openat(journalFd_.get(), TRIMMED,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
  std::vector<char> buffer(64 * 1024);
  for (uint64_t at = 0; at < bytes;) {
    const ssize_t n =
        ::pread(archiveFd, buffer.data(), std::min<uint64_t>(bytes - at, buffer.size()),
                static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw StepError("cannot read the archive back: " + reason(n < 0 ? errno : EIO));
    if (!ombrel::core::writeAll(out.get(), buffer.data(), static_cast<size_t>(n)))
      throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
    at += static_cast<uint64_t>(n);
  }
  if (::lseek(out.get(), 0, SEEK_SET) != 0)
    throw StepError("cannot read the archive back: " + reason(errno));
  return out;
}

PlacedRecord DirectoryTransaction::previousRecord() {
  const auto read = [this](const std::string& name, const std::string& shown) {
    try {
      return readPlacedRecord(nameDir(), name);
    } catch (const std::system_error& e) {
      throw StepError("cannot read " + shown + ": " + reason(e.code().value()));
    }
  };
  PlacedRecord record = read(placedName_, recordPath());
  if (!record.names.empty() || !record.distrusted.empty() || existsAt(nameDir(), placedName_))
    return record;
  // Only a record of the user's under the old name is one; anything else there is left alone.
  const std::string oldShown = nameDirShown_ + "/" + names_.oldRecord;
  PlacedRecord old = read(names_.oldRecord, oldShown);
  if (!old.distrusted.empty() || !existsAt(nameDir(), names_.oldRecord)) return PlacedRecord();
  const int renamed = renameNoReplace(nameDir(), names_.oldRecord, nameDir(), placedName_);
  if (renamed != 0)
    throw StepError("cannot rename " + oldShown + " to " + recordPath() + ": " + reason(renamed));
  syncDir();
  return old;
}

int DirectoryTransaction::beginTree() {
  ombrel::core::JournalOptions options;
  options.turnHeld = true;  // DIR's lock, taken by open()
  options.recovered = [this](ombrel::core::Recovery outcome, const std::string& name,
                             const std::string& detail) { tellRecovered(outcome, name, detail); };
  try {
    tree_.reset(new ombrel::core::Journal(dirFd_.get(), options));
  } catch (const ombrel::core::CoreError& e) {
    throw StepError("cannot make the journal of the merge in " + dir_ + ": " + e.failure().reason);
  }
  // Named before it may change anything: a run killed from here on leaves a journal the next
  // run recovers as this one's.
  writeDurably(journalFd_.get(), TREE_JOURNAL, inJournal(TREE_JOURNAL), tree_->name());
  syncJournal();
  testStep("tree");
  return tree_->fd();
}

void DirectoryTransaction::adoptStaged(ombrel::core::StagedArchive staged) {
  staged_ = std::move(staged);
  if (tree_) tree_->staging(staged_.stagingName(), staged_.treeFd(), staged_.displacedFd());
}

void DirectoryTransaction::refuseUnprovenDirectories(const std::vector<std::string>& placed,
                                                     const PlacedRecord& previous) const {
  struct stat dirSt;
  if (::fstat(dirFd_.get(), &dirSt) != 0)
    throw StepError("cannot examine " + dir_ + ": " + reason(errno));
  if (!othersMayRename(dirSt)) return;
  const auto placedBefore = [&previous](const std::string& name, const struct stat& st) {
    for (const PlacedName& p : previous.names)
      if (p.name == name && p.device == st.st_dev && p.inode == st.st_ino) return true;
    return false;
  };
  for (const std::string& name : placed) {
    struct stat st;
    if (::fstatat(dirFd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw StepError("cannot examine " + inDir(name) + ": " + reason(errno));
    }
    if (!S_ISDIR(st.st_mode) || placedBefore(name, st)) continue;
    // An empty directory may go: nothing of anyone's is lost with it. The merge replaces only
    // the very entry examined here (by its identity), so a swap after this look fails it.
    const Descriptor there = openDirectoryAt(dirFd_.get(), name);
    struct stat opened;
    errno = 0;
    if (!there.valid() || ::fstat(there.get(), &opened) != 0 || !sameFile(opened, st) ||
        !isEmptyDirectory(there.get()))
      throw StepError(inDir(name) + " is a directory that holds entries and that the last " +
                      "fetch did not place: others may write " + dir_ + " and it has no " +
                      "sticky bit, so ombrel-fetch replaces no directory there that it " +
                      "cannot prove it placed" + MOVE_AWAY);
  }
}

ombrel::core::MergeCounts DirectoryTransaction::placeTree(ombrel::core::MergePlan& plan,
                                                          const std::vector<PlacedName>& record) {
  writeDurably(journalFd_.get(), PLACED, inJournal(PLACED), formatPlacedNames(record));
  syncJournal();
  return ombrel::core::applyMerge(plan, tree_.get());
}

// Another call's journal in DIR (the library's, killed while it unpacked there), recovered:
// said as the library says it.
void DirectoryTransaction::tellRecovered(ombrel::core::Recovery outcome, const std::string& name,
                                         const std::string& detail) const {
  if (!sayRecovered_ || outcome == ombrel::core::Recovery::Discarded) return;
  if (outcome == ombrel::core::Recovery::Kept)
    sayRecovered_("an unfinished unpacking in " + dir_ + " could not be put back (" + detail +
                  "): it stays in " + inDir(name));
  else
    sayRecovered_(
        "recovered an unfinished unpacking in " + dir_ + ": " +
        (outcome == ombrel::core::Recovery::PutBack ? "put back as before" : "completed"));
}

// DIR's unfinished journals of the user's, recovered by the core; how the one this journal
// names ended (Discarded when none is named or found: it never changed DIR, or it was gone).
ombrel::core::Recovery DirectoryTransaction::recoverTree() {
  std::string named;
  if (journalFd_.valid() && !readSmall(journalFd_.get(), TREE_JOURNAL, named)) named.clear();
  ombrel::core::Recovery ours = ombrel::core::Recovery::Discarded;
  std::string kept;
  ombrel::core::JournalOptions options;
  options.turnHeld = true;
  options.recovered = [&](ombrel::core::Recovery outcome, const std::string& name,
                          const std::string& detail) {
    if (!named.empty() && name == named) {
      ours = outcome;
      if (outcome == ombrel::core::Recovery::Kept) kept = detail;
      return;
    }
    tellRecovered(outcome, name, detail);
  };
  try {
    ombrel::core::recoverJournals(dirFd_.get(), options);
  } catch (const ombrel::core::CoreError& e) {
    throw StepError("cannot recover the journals in " + dir_ + ": " + e.failure().reason);
  }
  if (ours == ombrel::core::Recovery::Kept)
    throw StepError("cannot put back what an interrupted fetch moved in " + dir_ + ": " + kept +
                    " (" + inDir(named) + " and " + journal_ + " keep it)");
  return ours;
}

// What `committing` says of the new archive and record (their devices and inodes, each where it
// is known); false when the commit had not begun.
bool DirectoryTransaction::committedIdentities(struct stat ids[2], bool known[2]) const {
  std::string committing;
  if (!readSmall(journalFd_.get(), COMMITTING, committing)) return false;
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t end = committing.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = committing.substr(at, end - at) + " ";
    at = end + 1;
    unsigned long long device = 0, inode = 0;
    if (!takeNumber(line, &device) || !takeNumber(line, &inode) || !line.empty() || inode == 0)
      continue;
    ids[i].st_dev = static_cast<dev_t>(device);
    ids[i].st_ino = static_cast<ino_t>(inode);
    known[i] = true;
  }
  return true;
}

// Whether DIR holds, under every name the new record lists, the very entry the merge placed
// there: the merge committed and was completed already, by another call into DIR (the library's
// unpacking recovers every journal of the user's it finds) after this run was killed past its
// commit point. Its journal is gone then; one put back, or one that never began, leaves DIR's
// own entries under those names, never the unpacked ones.
bool DirectoryTransaction::placedTreeInDir() const {
  // The new record: in the journal, or, once the commit has moved it, in place (only the very
  // file the commit moved).
  PlacedRecord placed;
  try {
    if (existsAt(journalFd_.get(), PLACED)) {
      placed = readPlacedRecord(journalFd_.get(), PLACED);
    } else {
      struct stat ids[2], st;
      bool known[2] = {false, false};
      if (!committedIdentities(ids, known) || !known[1] ||
          ::fstatat(nameDir(), placedName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !sameFile(st, ids[1]))
        return false;
      placed = readPlacedRecord(nameDir(), placedName_);
    }
  } catch (const std::system_error&) {
    return false;
  }
  if (placed.names.empty() || !placed.distrusted.empty()) return false;
  for (const PlacedName& name : placed.names) {
    struct stat st;
    if (::fstatat(dirFd_.get(), name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_dev != name.device || st.st_ino != name.inode)
      return false;
  }
  return true;
}

// DIR's journal of this run, ended: put back when it has not committed (what cannot be put back
// stays in DIR, marked, for the next run), and removed with what DIR held under the names it
// replaced.
void DirectoryTransaction::dropTree(std::string& firstError) {
  if (!tree_) {
    staged_ = ombrel::core::StagedArchive();  // a dry run's, in this journal
    return;
  }
  const std::string failure = tree_->rollBack();
  if (!failure.empty())
    keepFirst(firstError, "cannot put back " + dir_ + ": " + failure + " (" + inDir(tree_->name()) +
                              " keeps it)");
  if (tree_->mustStay()) staged_.keep();
  staged_ = ombrel::core::StagedArchive();
  tree_.reset();
}

std::string DirectoryTransaction::removeJournal(std::string& firstError) {
  // Emptied through its descriptor, its mark last; then it leaves under its making name, so
  // that a run killed meanwhile never leaves an unmarked directory under the journal's name.
  // A journal someone moved meanwhile is left, empty, where it was moved to.
  std::vector<std::string> names;
  if (!listDirectory(journalFd_.get(), names)) {
    keepFirst(firstError, "cannot read " + journal_ + ": " + reason(errno));
    return "";
  }
  // `pending` goes after everything else: a run killed meanwhile must not find an archive or a
  // record of a rolled-back fetch in a journal that looks committed.
  for (const std::string& name : names) {
    if (name == ombrel::core::MARK_NAME || name == PENDING) continue;
    const std::string failure = removeEntryAt(journalFd_.get(), name, inJournal(name));
    if (!failure.empty()) keepFirst(firstError, failure);
  }
  if (!firstError.empty()) return "";
  if (::unlinkat(journalFd_.get(), PENDING, 0) != 0 && errno != ENOENT) {
    keepFirst(firstError, "cannot remove " + inJournal(PENDING) + ": " + reason(errno));
    return "";
  }
  const auto inPlace = [this](const std::string& name) {
    struct stat named, ours;
    return ::fstatat(nameDir(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(journalFd_.get(), &ours) == 0 && sameFile(named, ours);
  };
  if (!inPlace(journalName_)) {
    ::unlinkat(journalFd_.get(), ombrel::core::MARK_NAME, 0);
    journalFd_.reset();
    return "the journal " + journal_ +
           " was moved away during the fetch; it is left empty where "
           "it was moved to";
  }
  const std::string& leaving =
      renameNoReplace(nameDir(), journalName_, nameDir(), names_.making) == 0 ? names_.making
                                                                              : journalName_;
  testStep("leaving");
  if (::unlinkat(journalFd_.get(), ombrel::core::MARK_NAME, 0) != 0 && errno != ENOENT)
    keepFirst(firstError,
              "cannot remove " + inJournal(ombrel::core::MARK_NAME) + ": " + reason(errno));
  if (inPlace(leaving) && ::unlinkat(nameDir(), leaving.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT)
    keepFirst(firstError, "cannot remove " + nameDirShown_ + "/" + leaving + ": " + reason(errno));
  journalFd_.reset();
  syncDir();
  return "";
}

// Takes `name` of NAME's directory back into the journal as `toName`, but only the entry the
// commit put there (`expected`), checked again once it lies in the journal.
void DirectoryTransaction::takeBack(const std::string& name, const std::string& shown,
                                    const struct stat* expected, const char* toName,
                                    std::string& firstError) {
  struct stat st;
  if (!expected || existsAt(journalFd_.get(), toName) ||
      ::fstatat(nameDir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, *expected))
    return;
  if (::renameat(nameDir(), name.c_str(), journalFd_.get(), toName) != 0)
    return keepFirst(firstError, "cannot take back " + shown + ": " + reason(errno));
  if (::fstatat(journalFd_.get(), toName, &st, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, *expected))
    return;
  renameNoReplace(journalFd_.get(), toName, nameDir(), name);
  keepFirst(firstError, shown + " changed while ombrel-fetch took it back; it is left untouched");
}

std::string DirectoryTransaction::commit() {
  if (!active_) return "";
  // Until DIR's journal commits, a failure (or a crash) rolls everything back: the earlier
  // archive and record are kept in the journal first, so that the rollback finds them, then the new
  // ones take their names. Kept as second links, NAME is replaced in one rename; where no link
  // can be made, they are moved. `committing` names the new ones, so that a rollback takes
  // back nothing else.
  struct stat st;
  std::string identities;
  for (const char* name : {ARCHIVE, PLACED})
    identities += (::fstatat(journalFd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0
                       ? identityText(st.st_dev, st.st_ino)
                       : identityText(0, 0)) +
                  "\n";
  writeDurably(journalFd_.get(), COMMITTING, inJournal(COMMITTING), identities);
  syncJournal();
  testStep("committing");
  if (existsAt(nameDir(), baseName_) &&
      !keepAside(nameDir(), baseName_, journalFd_.get(), PREVIOUS))
    throw StepError("cannot set aside " + archive_ + ": " + reason(errno));
  const bool newRecord = existsAt(journalFd_.get(), PLACED);
  if (newRecord && existsAt(nameDir(), placedName_) &&
      !keepAside(nameDir(), placedName_, journalFd_.get(), PLACED_PREVIOUS))
    throw StepError("cannot set aside " + recordPath() + ": " + reason(errno));
  syncJournal();
  if (::renameat(journalFd_.get(), ARCHIVE, nameDir(), baseName_.c_str()) != 0)
    throw StepError("cannot move the archive to " + archive_ + ": " + reason(errno));
  if (newRecord && ::renameat(journalFd_.get(), PLACED, nameDir(), placedName_.c_str()) != 0)
    throw StepError("cannot write " + recordPath() + ": " + reason(errno));
  syncDir();
  // The commit point: DIR's journal committed. When it cannot be, DIR is put back, and so are
  // the archive and the record by the rollback that follows.
  if (tree_) {
    try {
      tree_->commit();
    } catch (const ombrel::core::CoreError& e) {
      throw StepError("cannot commit the merge into " + dir_ + ": " + e.failure().reason);
    }
  }
  if (::unlinkat(journalFd_.get(), PENDING, 0) != 0) {
    // Past the commit point the fetch stands. DIR's journal stays as it is, committed, so that
    // the next run, which finds `pending` here, sees the commit and finishes the fetch.
    const int error = errno;
    active_ = false;
    if (tree_) tree_->keep();
    staged_.keep();
    staged_ = ombrel::core::StagedArchive();
    tree_.reset();
    return "cannot remove " + inJournal(PENDING) + ": " + reason(error) + "; the next fetch into " +
           dir_ + " finishes this one";
  }
  syncJournal();
  testStep("committed");
  active_ = false;
  // What DIR held under the names the merge replaced goes with DIR's journal.
  staged_.merged();
  std::string ignored;
  staged_ = ombrel::core::StagedArchive();
  tree_.reset();
  testStep("finished");
  return removeJournal(ignored);
}

bool DirectoryTransaction::rollback(bool keepPartial) {
  if (!active_) return false;
  if (!journalFd_.valid()) {
    active_ = false;  // nothing was begun
    return false;
  }
  const int journal = journalFd_.get();
  std::string firstError;
  // A commit that got as far as moving the new archive or record into place: they go back
  // first, each only where it is the very file the commit moved.
  struct stat ids[2];
  bool known[2] = {false, false};
  if (committedIdentities(ids, known)) {
    takeBack(baseName_, archive_, known[0] ? &ids[0] : nullptr, ARCHIVE, firstError);
    takeBack(placedName_, recordPath(), known[1] ? &ids[1] : nullptr, PLACED, firstError);
  }
  dropTree(firstError);
  bool kept = false;
  if (keepPartial && existsAt(journal, ARCHIVE)) {
    kept = ::renameat(journal, ARCHIVE, nameDir(), names_.partial.c_str()) == 0;
    if (!kept)
      keepFirst(firstError, "cannot keep what was read as " + partialPath() + ": " + reason(errno));
  }
  if (existsAt(journal, PREVIOUS) &&
      ::renameat(journal, PREVIOUS, nameDir(), baseName_.c_str()) != 0)
    keepFirst(firstError, "cannot put back " + archive_ + ": " + reason(errno));
  if (existsAt(journal, PLACED_PREVIOUS) &&
      ::renameat(journal, PLACED_PREVIOUS, nameDir(), placedName_.c_str()) != 0)
    keepFirst(firstError, "cannot put back " + recordPath() + ": " + reason(errno));
  syncDir();
  if (!firstError.empty()) throw StepError(firstError + " (" + journal_ + " keeps the rest)");

  active_ = false;
  std::string ignored;
  removeJournal(ignored);
  return kept;
}

}  // namespace ombrel_fetch
