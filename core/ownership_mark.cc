/*
 * Writes and checks the small file that ties a directory to its own inode and to DIR's, and
 * removes directories that carry it. The same function builds the text for writing and for
 * judging, so a check is a plain comparison with what would be written now. openMarked() hands out
 * a descriptor only for a directory that passes, and removeMarked() relies on that, as it does not
 * judge again. removeEmptyLeftover() covers a removal that stopped once the mark was gone.
 */
#include "core/ownership_mark.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/tree_removal.h"

namespace ombrel {
namespace core {

const char* const MARK_NAME = ".ombrel-mark";

namespace {

// A mark is a few dozen bytes; anything longer is no mark of ours.
const size_t MAX_MARK_BYTES = 256;

// These words are part of the mark's text; changing one turns marks already on disk into
// OtherMark.
const char* kindName(MarkKind kind) { return kind == MarkKind::Journal ? "journal" : "unpacking"; }

std::string identity(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Both identities are read from open descriptors, so a rename does not change the text. With
// 64-bit numbers of 20 digits it takes at most 14 + 10 + 42 + 42 = 108 bytes, well within
// MAX_MARK_BYTES. False leaves errno from fstat.
bool markText(int dirFd, int ownFd, MarkKind kind, std::string& text) {
  struct stat dir, own;
  if (::fstat(dirFd, &dir) != 0 || ::fstat(ownFd, &own) != 0) return false;
  text = std::string("ombrel mark 1\n") + kindName(kind) + "\n" + identity(own) + "\n" +
         identity(dir) + "\n";
  return true;
}

}  // namespace

int writeMark(int dirFd, int ownFd, MarkKind kind, bool durable) {
  std::string text;
  if (!markText(dirFd, ownFd, kind, text)) return errno;
  // O_EXCL makes an existing mark an error (EEXIST), and that return comes before the unlink
  // below, so the existing file stays.
  Descriptor mark(
      ::openat(ownFd, MARK_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mark.valid()) return errno;
  int error = 0;
  // The umask may have taken bits from the mode given at creation, so it is set again. The file is
  // synced before the directory that names it.
  if (::fchmod(mark.get(), 0600) != 0 || !writeAll(mark.get(), text.data(), text.size()) ||
      (durable && (::fsync(mark.get()) != 0 || ::fsync(ownFd) != 0)))
    error = errno ? errno : EIO;
  if (error) ::unlinkat(ownFd, MARK_NAME, 0);
  return error;
}

MarkVerdict judgeMarked(int dirFd, int ownFd, MarkKind kind) {
  struct stat own;
  if (::fstat(ownFd, &own) != 0 || !S_ISDIR(own.st_mode)) return MarkVerdict::NotDirectory;
  if (own.st_uid != ::geteuid()) return MarkVerdict::OtherOwner;
  if ((own.st_mode & 077) != 0) return MarkVerdict::OpenToOthers;
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; the S_ISREG test then rejects
  // it.
  Descriptor mark(::openat(ownFd, MARK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!mark.valid() || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0 ||
      st.st_size > static_cast<off_t>(MAX_MARK_BYTES))
    return MarkVerdict::Unmarked;
  // One byte more than the limit: a file that grew after the size check can yield 257 bytes, which
  // cannot equal the expected text.
  char buffer[MAX_MARK_BYTES + 1];
  const ssize_t got = ::pread(mark.get(), buffer, sizeof buffer, 0);
  if (got < 0) return MarkVerdict::Unmarked;
  std::string expected;
  if (!markText(dirFd, ownFd, kind, expected)) return MarkVerdict::Unmarked;
  // Any difference counts as OtherMark, including an empty or cut-off file.
  return std::string(buffer, static_cast<size_t>(got)) == expected ? MarkVerdict::Ours
                                                                   : MarkVerdict::OtherMark;
}

MarkVerdict openMarked(int dirFd, const std::string& name, MarkKind kind, Descriptor& opened,
                       uid_t* owner) {
  opened.reset();
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? MarkVerdict::Missing : MarkVerdict::NotDirectory;
  // Set from the name first, then again from the opened directory, so that the owner reported
  // belongs to the directory judged even if the name changed in between.
  if (owner) *owner = st.st_uid;
  if (!S_ISDIR(st.st_mode)) return MarkVerdict::NotDirectory;
  if (st.st_uid != ::geteuid()) return MarkVerdict::OtherOwner;
  // These early tests give a precise verdict without opening the entry; judgeMarked() repeats them
  // on the descriptor, where a swapped name no longer matters.
  if ((st.st_mode & 077) != 0) return MarkVerdict::OpenToOthers;
  Descriptor fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? MarkVerdict::Missing : MarkVerdict::NotDirectory;
  struct stat now;
  if (::fstat(fd.get(), &now) == 0 && owner) *owner = now.st_uid;
  const MarkVerdict verdict = judgeMarked(dirFd, fd.get(), kind);
  if (verdict == MarkVerdict::Ours) opened = std::move(fd);
  return verdict;
}

std::string removeMarked(int dirFd, const std::string& name, int ownFd,
                         const std::vector<std::string>& last) {
  std::vector<std::string> names;
  if (!listDirectory(ownFd, names)) return "cannot remove " + name + ": " + systemMessage(errno);
  for (const std::string& entry : names) {
    // The mark and the entries of `last` are held back here; the mark has to outlast the contents,
    // as it is the proof a later call needs.
    if (entry == MARK_NAME || std::find(last.begin(), last.end(), entry) != last.end()) continue;
    const std::string failure = removeEntryAt(ownFd, entry, name + "/" + entry);
    if (!failure.empty()) return failure;
  }
  for (const std::string& entry : last) {
    const std::string failure = removeEntryAt(ownFd, entry, name + "/" + entry);
    if (!failure.empty()) return failure;
  }
  if (::unlinkat(ownFd, MARK_NAME, 0) != 0 && errno != ENOENT)
    return "cannot remove " + name + "/" + MARK_NAME + ": " + systemMessage(errno);
  // ENOENT is accepted here and for the mark, since the entry being gone is the result wanted.
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return "cannot remove " + name + ": " + systemMessage(errno);
  return "";
}

bool removeEmptyLeftover(int dirFd, const std::string& name) {
  struct stat st;
  // The link count does not include plain files, so it cannot show the directory to be empty; the
  // rmdir below decides that.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 2)
    return false;
  // rmdir takes an empty directory only, whatever changed since the look.
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string describeVerdict(MarkVerdict verdict, uid_t owner) {
  switch (verdict) {
    case MarkVerdict::Ours:
      return "is ombrel's own";
    case MarkVerdict::Missing:
      return "is missing";
    case MarkVerdict::NotDirectory:
      return "is not a directory";
    case MarkVerdict::OtherOwner:
      return "belongs to user " + std::to_string(static_cast<unsigned long>(owner));
    case MarkVerdict::OpenToOthers:
      return "may be entered by others";
    case MarkVerdict::Unmarked:
      return "carries no mark of ombrel's";
    case MarkVerdict::OtherMark:
      return "carries the mark of another directory";
  }
  // Reached only by a value outside the enumeration, as each verdict returns above.
  return "is not ombrel's own";
}

}  // namespace core
}  // namespace ombrel
