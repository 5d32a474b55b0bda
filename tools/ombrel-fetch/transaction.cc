#include "transaction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "acceptance.h"
#include "archive_reader.h"
#include "open_beneath.h"
#include "tree_removal.h"

namespace ombrel_fetch {
namespace {

using ombrel::core::Descriptor;
using ombrel::core::listDirectory;
using ombrel::core::removeEntryAt;

const char* const PENDING = "pending";
const char* const ARCHIVE = "archive";
const char* const TRIMMED = "unpack.tar.gz";
const char* const TREE_LIST = "tree.list";
const char* const PLACED = "placed";
const char* const TREE = "tree";
const char* const TREE_MOVED = "tree.moved";
// The commit has begun: NAME (and its record) may be the new ones (when the journal holds none).
const char* const COMMITTING = "committing";
// The earlier archive and record, kept by the commit before the new ones take their names.
const char* const PREVIOUS = "previous";
const char* const PLACED_PREVIOUS = "placed.previous";

// How often a lock another run holds is tried again while it is awaited.
const auto LOCK_RETRY = std::chrono::milliseconds(20);

std::string reason(int error) { return std::strerror(error); }

bool existsAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates `name` in the directory open on `dirFd`, holding `bytes`, flushed to the disk.
void writeDurably(int dirFd, const std::string& name, const std::string& shownAs,
                  const std::string& bytes) {
  Descriptor fd(
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw StepError("cannot create " + shownAs + ": " + reason(errno));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw StepError("cannot write " + shownAs + ": " + reason(errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw StepError("cannot write " + shownAs + ": " + reason(errno));
  if (::close(fd.release()) != 0) throw StepError("cannot write " + shownAs + ": " + reason(errno));
}

void keepFirst(std::string& firstError, const std::string& what) {
  if (firstError.empty()) firstError = what;
}

// A top-level name the unpacking may create: one path component.
bool isTopName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Descriptor openDirectoryAt(int dirFd, const std::string& name) {
  return Descriptor(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why the directory `st` is no journal of the tool's ("" when it is one): it must be the user's
// own, and no one else may enter it.
std::string notAJournal(const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others may enter it (mode ") + mode + ")";
  }
  return "";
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
        return false;
      }
      at += length;
    }
  }
  ::lseek(fd, 0, SEEK_SET);
  return true;
}

// Moves `name` of `fromFd` to `toName` of `toFd`, keeping a second link where one can be made
// (the original stays in place), else moving it.
bool keepAside(int fromFd, const std::string& name, int toFd, const char* toName) {
  return ::linkat(fromFd, name.c_str(), toFd, toName, 0) == 0 ||
         ::renameat(fromFd, name.c_str(), toFd, toName) == 0;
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
  journalName_ = baseName_ + JOURNAL_SUFFIX;
  placedName_ = baseName_ + PLACED_SUFFIX;
  journal_ = nameDirShown_ + "/" + journalName_;
}

std::string DirectoryTransaction::partialPath() const {
  return nameDirShown_ + "/" + baseName_ + PARTIAL_SUFFIX;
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

void DirectoryTransaction::openJournal() {
  journalFd_ = openDirectoryAt(nameDir(), journalName_);
  if (!journalFd_.valid())
    throw StepError(journal_ + " is not ombrel-fetch's journal directory: " + reason(errno));
  struct stat st;
  if (::fstat(journalFd_.get(), &st) != 0)
    throw StepError("cannot examine " + journal_ + ": " + reason(errno));
  const std::string why = notAJournal(st);
  if (!why.empty()) {
    journalFd_.reset();
    throw StepError(journal_ + " is not ombrel-fetch's journal directory: " + why);
  }
}

bool DirectoryTransaction::recover() {
  if (!existsAt(nameDir(), journalName_)) return false;
  openJournal();
  // A run killed outright (SIGKILL) leaves no tar behind: the guard that ran it ends it. A
  // journal whose removal fails stays for the next run.
  if (existsAt(journalFd_.get(), PENDING)) {
    active_ = true;
    rollback(false);
    return true;
  }
  // The run committed and ended before it had finished: the archive, the record and the tree
  // go in place.
  if (existsAt(journalFd_.get(), ARCHIVE) &&
      ::renameat(journalFd_.get(), ARCHIVE, nameDir(), baseName_.c_str()) != 0)
    throw StepError("cannot move " + inJournal(ARCHIVE) + " to " + archive_ + ": " + reason(errno));
  if (existsAt(journalFd_.get(), PLACED) &&
      ::renameat(journalFd_.get(), PLACED, nameDir(), placedName_.c_str()) != 0)
    throw StepError("cannot move " + inJournal(PLACED) + " to " + nameDirShown_ + "/" +
                    placedName_ + ": " + reason(errno));
  finishTree();
  std::string firstError;
  removeJournal(firstError);
  if (!firstError.empty()) throw StepError(firstError);
  return false;
}

bool DirectoryTransaction::journalLeft() const { return existsAt(nameDir(), journalName_); }

void DirectoryTransaction::begin() {
  struct stat st;
  if (::fstatat(nameDir(), baseName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    throw StepError(archive_ + " exists and is not a file: the archive cannot replace it");
  if (::mkdirat(nameDir(), journalName_.c_str(), 0700) != 0)
    throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
  journalFd_ = openDirectoryAt(nameDir(), journalName_);
  if (!journalFd_.valid()) {
    const int error = errno;
    // A symlink or a non-directory under the name just made: someone replaced it meanwhile,
    // and it stays theirs.
    if (error == ELOOP || error == ENOTDIR)
      throw StepError(journal_ + " was replaced while it was made; nothing was changed");
    // Made here and empty: it goes again (an entry someone put in its place meanwhile is no
    // empty directory, or one of no worth).
    ::unlinkat(nameDir(), journalName_.c_str(), AT_REMOVEDIR);
    throw StepError("cannot write in " + nameDirShown_ + ": " + reason(error));
  }
  // What was opened must be the directory just made: the user's own, empty. Another user who
  // may write the directory can swap the name for a directory of theirs meanwhile.
  if (::fstat(journalFd_.get(), &st) != 0) {
    const int error = errno;
    journalFd_.reset();
    throw StepError("cannot examine " + journal_ + ": " + reason(error));
  }
  errno = 0;
  if (!notAJournal(st).empty() || !isEmptyDirectory(journalFd_.get())) {
    const int error = errno;
    journalFd_.reset();
    if (error == 0)
      throw StepError(journal_ + " was replaced while it was made; nothing was changed");
    // The user's own directory, unreadable now: it goes again when DIR still holds it there.
    struct stat named;
    if (::fstatat(nameDir(), journalName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, st))
      ::unlinkat(nameDir(), journalName_.c_str(), AT_REMOVEDIR);
    throw StepError("cannot read " + journal_ + ": " + reason(error));
  }
  active_ = true;
  ::fchmod(journalFd_.get(), 0700);  // whatever the umask: no one else reaches into the journal
  writeDurably(journalFd_.get(), PENDING, inJournal(PENDING), "");
  syncJournal();
  syncDir();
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
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
      done += w;
    }
    at += static_cast<uint64_t>(n);
  }
  if (::lseek(out.get(), 0, SEEK_SET) != 0)
    throw StepError("cannot read the archive back: " + reason(errno));
  return out;
}

PlacedRecord DirectoryTransaction::previousRecord() {
  try {
    return readPlacedRecord(nameDir(), placedName_);
  } catch (const std::system_error& e) {
    throw StepError("cannot read " + nameDirShown_ + "/" + placedName_ + ": " +
                    reason(e.code().value()));
  }
}

std::vector<DirectoryTransaction::TreeRecord> DirectoryTransaction::treeRecords() const {
  std::vector<TreeRecord> records;
  Descriptor fd(::openat(journalFd_.get(), TREE_LIST, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return records;
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  for (size_t from = 0; from < all.size();) {
    size_t end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    const std::string record = all.substr(from, end - from);
    if (record.size() > 2 && (record[0] == 'P' || record[0] == 'R') && record[1] == ' ' &&
        isTopName(record.substr(2)))
      records.push_back(TreeRecord{record[0], record.substr(2)});
    from = end + 1;
  }
  return records;
}

void DirectoryTransaction::placeTree(int stagedFd, const std::vector<std::string>& placed,
                                     const std::vector<std::string>& removed,
                                     const std::vector<PlacedName>& record) {
  std::string list;
  for (const char kind : {'P', 'R'}) {
    for (const std::string& name : kind == 'P' ? placed : removed) {
      if (!isTopName(name)) throw StepError("not a top-level name: '" + name + "'");
      list += std::string(1, kind) + " " + name;
      list.push_back('\0');
    }
  }
  writeDurably(journalFd_.get(), TREE_LIST, inJournal(TREE_LIST), list);
  writeDurably(journalFd_.get(), PLACED, inJournal(PLACED), formatPlacedNames(record));
  if (::mkdirat(journalFd_.get(), TREE, 0700) != 0)
    throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
  syncJournal();
  {
    const Descriptor treeFd = openDirectoryAt(journalFd_.get(), TREE);
    if (!treeFd.valid()) throw StepError("cannot write in " + nameDirShown_ + ": " + reason(errno));
    for (const std::vector<std::string>* names : {&placed, &removed}) {
      for (const std::string& name : *names) {
        if (existsAt(dirFd_.get(), name) &&
            ::renameat(dirFd_.get(), name.c_str(), treeFd.get(), name.c_str()) != 0)
          throw StepError("cannot set aside " + inDir(name) + ": " + reason(errno));
      }
    }
    ::fsync(treeFd.get());
  }
  syncDir();
  writeDurably(journalFd_.get(), TREE_MOVED, inJournal(TREE_MOVED), "");
  syncJournal();
  for (const std::string& name : placed) {
    // Moving a directory to another parent changes its "..": its owner needs to write it for
    // that, whatever mode the archive gave it; the mode is put back once it is in place. The
    // mode is changed through a descriptor of the staged directory, never by name in DIR,
    // where someone else may have put a symlink by then.
    struct stat st;
    Descriptor lockedDir;
    if (::fstatat(stagedFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & 0200) == 0) {
      lockedDir = openDirectoryAt(stagedFd, name);
      if (lockedDir.valid() && ::fstat(lockedDir.get(), &st) == 0)
        ::fchmod(lockedDir.get(), (st.st_mode & 07777) | 0200);
    }
    if (::renameat(stagedFd, name.c_str(), dirFd_.get(), name.c_str()) != 0)
      throw StepError("cannot move the unpacked " + name + " into " + dir_ + ": " + reason(errno));
    if (lockedDir.valid()) ::fchmod(lockedDir.get(), st.st_mode & 07777);
  }
  syncDir();
}

// Undoes the unpacking: first what came from the unpacking goes (only once everything was set
// aside is every entry under a placed name the unpacking's), then what was set aside comes back.
void DirectoryTransaction::undoTree(std::string& firstError) {
  const std::vector<TreeRecord> records = treeRecords();
  if (existsAt(journalFd_.get(), TREE_MOVED)) {
    bool removed = true;
    for (const TreeRecord& record : records) {
      if (record.kind != 'P') continue;
      const std::string failure = removeEntryAt(dirFd_.get(), record.name, inDir(record.name));
      if (!failure.empty()) {
        keepFirst(firstError, failure);
        removed = false;
      }
    }
    if (!removed) return;  // the marker stays: the next run removes them again
    syncDir();
    if (::unlinkat(journalFd_.get(), TREE_MOVED, 0) != 0)
      return keepFirst(firstError, "cannot remove " + inJournal(TREE_MOVED) + ": " + reason(errno));
    syncJournal();
  }
  const Descriptor treeFd = openDirectoryAt(journalFd_.get(), TREE);
  if (!treeFd.valid()) return;
  for (const TreeRecord& record : records) {
    const std::string& name = record.name;
    if (!existsAt(treeFd.get(), name)) continue;
    if (existsAt(dirFd_.get(), name)) {
      keepFirst(firstError, "cannot put back " + inDir(name) + ": it exists; the earlier one is " +
                                inJournal(TREE) + "/" + name);
      continue;
    }
    if (::renameat(treeFd.get(), name.c_str(), dirFd_.get(), name.c_str()) != 0)
      keepFirst(firstError, "cannot put back " + inDir(name) + ": " + reason(errno));
  }
  syncDir();
}

// After the commit: what was set aside goes, but for placed names that the unpacking did not
// create after all.
void DirectoryTransaction::finishTree() {
  const Descriptor treeFd = openDirectoryAt(journalFd_.get(), TREE);
  if (!treeFd.valid()) return;
  for (const TreeRecord& record : treeRecords()) {
    const std::string& name = record.name;
    if (!existsAt(treeFd.get(), name)) continue;
    if (record.kind == 'P' && !existsAt(dirFd_.get(), name))
      ::renameat(treeFd.get(), name.c_str(), dirFd_.get(), name.c_str());
    else
      removeEntryAt(treeFd.get(), name, inJournal(TREE) + "/" + name);
  }
}

std::string DirectoryTransaction::removeJournal(std::string& firstError) {
  // Emptied through its descriptor, then removed under its name when it is still there: a
  // journal someone moved meanwhile is left, empty, where it was moved to.
  std::vector<std::string> names;
  if (!listDirectory(journalFd_.get(), names)) {
    keepFirst(firstError, "cannot read " + journal_ + ": " + reason(errno));
    return "";
  }
  for (const std::string& name : names) {
    const std::string failure = removeEntryAt(journalFd_.get(), name, inJournal(name));
    if (!failure.empty()) keepFirst(firstError, failure);
  }
  struct stat named, ours;
  const bool inPlace =
      ::fstatat(nameDir(), journalName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(journalFd_.get(), &ours) == 0 && sameFile(named, ours);
  journalFd_.reset();
  if (!inPlace)
    return "the journal " + journal_ +
           " was moved away during the fetch; it is left empty where "
           "it was moved to";
  if (::unlinkat(nameDir(), journalName_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    keepFirst(firstError, "cannot remove " + journal_ + ": " + reason(errno));
  syncDir();
  return "";
}

std::string DirectoryTransaction::commit() {
  if (!active_) return "";
  // Until `pending` goes, a failure (or a crash) rolls everything back: the earlier archive
  // and record are kept in the journal first, so that the rollback finds them, then the new
  // ones take their names. Kept as second links, NAME is replaced in one rename; where no link
  // can be made, they are moved.
  writeDurably(journalFd_.get(), COMMITTING, inJournal(COMMITTING), "");
  syncJournal();
  if (existsAt(nameDir(), baseName_) &&
      !keepAside(nameDir(), baseName_, journalFd_.get(), PREVIOUS))
    throw StepError("cannot set aside " + archive_ + ": " + reason(errno));
  const bool newRecord = existsAt(journalFd_.get(), PLACED);
  if (newRecord && existsAt(nameDir(), placedName_) &&
      !keepAside(nameDir(), placedName_, journalFd_.get(), PLACED_PREVIOUS))
    throw StepError("cannot set aside " + nameDirShown_ + "/" + placedName_ + ": " + reason(errno));
  syncJournal();
  if (::renameat(journalFd_.get(), ARCHIVE, nameDir(), baseName_.c_str()) != 0)
    throw StepError("cannot move the archive to " + archive_ + ": " + reason(errno));
  if (newRecord && ::renameat(journalFd_.get(), PLACED, nameDir(), placedName_.c_str()) != 0)
    throw StepError("cannot write " + nameDirShown_ + "/" + placedName_ + ": " + reason(errno));
  syncDir();
  if (::unlinkat(journalFd_.get(), PENDING, 0) != 0)
    throw StepError("cannot remove " + inJournal(PENDING) + ": " + reason(errno));
  syncJournal();
  active_ = false;
  finishTree();
  std::string ignored;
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
  // A commit that got as far as moving the new archive or record into place: they go back first.
  if (existsAt(journal, COMMITTING)) {
    if (!existsAt(journal, ARCHIVE) && existsAt(nameDir(), baseName_) &&
        ::renameat(nameDir(), baseName_.c_str(), journal, ARCHIVE) != 0)
      keepFirst(firstError, "cannot take back " + archive_ + ": " + reason(errno));
    if (existsAt(journal, TREE_LIST) && !existsAt(journal, PLACED) &&
        existsAt(nameDir(), placedName_) &&
        ::renameat(nameDir(), placedName_.c_str(), journal, PLACED) != 0)
      keepFirst(firstError,
                "cannot take back " + nameDirShown_ + "/" + placedName_ + ": " + reason(errno));
  }
  undoTree(firstError);
  const std::string partial = baseName_ + PARTIAL_SUFFIX;
  bool kept = false;
  if (keepPartial && existsAt(journal, ARCHIVE)) {
    kept = ::renameat(journal, ARCHIVE, nameDir(), partial.c_str()) == 0;
    if (!kept)
      keepFirst(firstError, "cannot keep what was read as " + partialPath() + ": " + reason(errno));
  }
  if (existsAt(journal, PREVIOUS) &&
      ::renameat(journal, PREVIOUS, nameDir(), baseName_.c_str()) != 0)
    keepFirst(firstError, "cannot put back " + archive_ + ": " + reason(errno));
  if (existsAt(journal, PLACED_PREVIOUS) &&
      ::renameat(journal, PLACED_PREVIOUS, nameDir(), placedName_.c_str()) != 0)
    keepFirst(firstError,
              "cannot put back " + nameDirShown_ + "/" + placedName_ + ": " + reason(errno));
  syncDir();
  if (!firstError.empty()) throw StepError(firstError + " (" + journal_ + " keeps the rest)");

  active_ = false;
  std::string ignored;
  removeJournal(ignored);
  return kept;
}

}  // namespace ombrel_fetch
