#include "core/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "archive/archive_reader.h"
#include "core/entry_calls.h"
#include "core/failure.h"
#include "core/open_beneath.h"
#include "core/ownership_mark.h"
#include "core/staging.h"
#include "core/tree_removal.h"

namespace ombrel {
namespace core {

StepHook stepHook = nullptr;

namespace {

const char* const RECORD = "record";
const char* const COMMITTED = "committed";
const char* const RECORD_HEADER = "ombrel journal 1";
// A record is a few lines for every entry the merge moves; one past this is no record of ours.
const off_t MAX_RECORD_BYTES = off_t(1) << 30;
// How often a call looks whether its turn has come.
const unsigned TURN_POLL_MS = 10;

std::string quoted(const std::string& path) { return "'" + (path.empty() ? "." : path) + "'"; }

// Whether `st` is the staged entry of the move: its identity and what no move changes (its type,
// modification time and, but for a directory, size), so that a file made since under a freed
// inode's number is not taken for it.
bool isStaged(const struct stat& st, const Intent::Move& move) {
  return sameFile(st, move.dev, move.ino) && (st.st_mode & S_IFMT) == move.type &&
         st.st_mtim.tv_sec == move.mtime.tv_sec && st.st_mtim.tv_nsec == move.mtime.tv_nsec &&
         (S_ISDIR(st.st_mode) || st.st_size == move.size);
}

// The path's parent (components) and last name.
std::vector<std::string> parentParts(const std::string& path, std::string& name) {
  std::vector<std::string> parts = archive::pathComponents(path);
  name = parts.empty() ? std::string() : parts.back();
  if (!parts.empty()) parts.pop_back();
  return parts;
}

// ---- the record's text ----

std::string escaped(const std::string& path) {
  if (path.empty()) return ".";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.' || c == '_' || c == '-' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool unescaped(const std::string& text, std::string& path) {
  path.clear();
  if (text == ".") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      path += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const std::string digits = text.substr(i + 1, 2);
    if (digits.size() != 2 || !std::isxdigit(static_cast<unsigned char>(digits[0])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[1])))
      return false;
    path += static_cast<char>(std::strtoul(digits.c_str(), nullptr, 16));
    i += 2;
  }
  return !path.empty();
}

uint64_t checksum(const std::string& text) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string timeText(const timespec& t) {
  return std::to_string(static_cast<long long>(t.tv_sec)) + " " +
         std::to_string(static_cast<long long>(t.tv_nsec));
}

std::string id(dev_t dev, ino_t ino) {
  return std::to_string(static_cast<unsigned long long>(dev)) + " " +
         std::to_string(static_cast<unsigned long long>(ino));
}

bool readTime(std::istringstream& in, timespec& t) {
  long long sec = 0, nsec = 0;
  if (!(in >> sec >> nsec) || nsec < 0 || nsec > 999999999) return false;
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(nsec);
  return true;
}

bool readId(std::istringstream& in, dev_t& dev, ino_t& ino) {
  unsigned long long d = 0, i = 0;
  if (!(in >> d >> i)) return false;
  dev = static_cast<dev_t>(d);
  ino = static_cast<ino_t>(i);
  return true;
}

// The file `name` of the journal open on `fd`, whole: false when it is missing, no regular
// file of the caller's, or past the bound.
bool readJournalFile(int fd, const char* name, std::string& text) {
  Descriptor file(::openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_size > MAX_RECORD_BYTES)
    return false;
  text.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(file.get(), &text[got], text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void unusable(const std::string& what, int error) {
  fail(FailureKind::DirectoryUnusable, what + ": " + systemMessage(error), error);
}

// Recovers the unfinished journal `name` of DIR, open (proved the caller's) and locked on `fd`.
Recovery recoverJournal(int dirFd, const std::string& name, int fd, std::string& detail) {
  std::string text;
  Intent intent;
  std::string stagingName;
  timespec dirTimes[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  bool committed = false, begun = false;
  const bool recorded = readJournalFile(fd, RECORD, text);
  if (readJournalFile(fd, COMMITTED, text) && decodeRecord(text, intent, stagingName, dirTimes)) {
    committed = true;
  } else if (recorded && decodeRecord(text, intent, stagingName, dirTimes)) {
    begun = true;
  }
  // A record cut short or damaged never began: it is made durable before the first change.
  if (begun) {
    Descriptor staging;
    Descriptor tree, displaced;
    if (openMarked(fd, stagingName, MarkKind::Unpacking, staging) == MarkVerdict::Ours) {
      tree.reset(openDirectoryBelow(staging.get(), {"tree"}));
      displaced.reset(openDirectoryBelow(staging.get(), {"displaced"}));
    }
    if (!tree.valid() || !displaced.valid()) {
      detail = "its unpacking directory cannot be opened";
      return Recovery::Kept;
    }
    const RenameSupport renames = probeRenames(displaced.get());
    detail = putBack(intent, dirFd, tree.get(), displaced.get(), renames);
    if (!detail.empty()) return Recovery::Kept;
  }
  // DIR is final now: the record goes first, so that a removal cut short leaves a journal that
  // claims nothing; a commit's mark of completion goes last, after DIR's old entries.
  if (!committed) ::unlinkat(fd, RECORD, 0);
  const std::string failure =
      removeMarked(dirFd, name, fd,
                   committed ? std::vector<std::string>{COMMITTED} : std::vector<std::string>{});
  // DIR is final all the same: what could not go stays marked, and the next call removes it.
  if (!failure.empty()) detail = failure;
  if (begun && failure.empty()) ::futimens(dirFd, dirTimes);
  if (committed) return Recovery::Completed;
  return recorded ? Recovery::PutBack : Recovery::Discarded;
}

}  // namespace

// ---- renames ----

RenameSupport probeRenames(int scratchFd) {
  RenameSupport support;
  const std::string a = ".probe-" + std::to_string(::getpid()) + "-a";
  const std::string b = ".probe-" + std::to_string(::getpid()) + "-b";
  if (::mkdirat(scratchFd, a.c_str(), 0700) != 0) return support;
  if (::mkdirat(scratchFd, b.c_str(), 0700) == 0) {
    if (::renameat2(scratchFd, a.c_str(), scratchFd, b.c_str(), RENAME_EXCHANGE) != 0 &&
        errno == EINVAL)
      support.exchange = false;
    if (::renameat2(scratchFd, a.c_str(), scratchFd, b.c_str(), RENAME_NOREPLACE) != 0 &&
        errno == EINVAL)
      support.noReplace = false;
    ::unlinkat(scratchFd, b.c_str(), AT_REMOVEDIR);
  }
  ::unlinkat(scratchFd, a.c_str(), AT_REMOVEDIR);
  return support;
}

int renameNoReplace(int fromFd, const std::string& from, int toFd, const std::string& to,
                    const RenameSupport& renames) {
  if (renames.noReplace)
    return ::renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE);
  struct stat st;
  if (::fstatat(toFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(fromFd, from.c_str(), toFd, to.c_str());
}

bool DescriptorReserve::take(int basisFd) {
  while (held_.size() < SIZE) {
    Descriptor copy(::fcntl(basisFd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return false;
    held_.push_back(std::move(copy));
  }
  return true;
}

// ---- putting DIR back ----

std::string putBack(const Intent& intent, int dirFd, int treeFd, int displacedFd,
                    const RenameSupport& renames) {
  std::string firstFailure;
  const auto failed = [&](const std::string& what, int error) {
    if (firstFailure.empty())
      firstFailure = "could not put back " + what + ": " + systemMessage(error);
  };
  for (size_t i = intent.moves.size(); i-- > 0;) {
    const Intent::Move& move = intent.moves[i];
    if (move.removes) {
      // What went with the change comes back where DIR lacks its name.
      std::string name;
      const std::vector<std::string> parent = parentParts(move.to, name);
      const std::string aside = std::to_string(i);
      struct stat setAside;
      if (::fstatat(displacedFd, aside.c_str(), &setAside, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Descriptor to(openDirectoryBelow(dirFd, parent));
      if (!to.valid() || renameNoReplace(displacedFd, aside, to.get(), name, renames) != 0)
        failed(quoted(move.to), errno);
      continue;
    }
    std::string toName, fromName;
    const std::vector<std::string> toParent = parentParts(move.to, toName);
    const std::vector<std::string> fromParent = parentParts(move.from, fromName);
    Descriptor to(openDirectoryBelow(dirFd, toParent));
    if (!to.valid()) {
      // Only a step that never ran may be passed over where DIR's directory cannot be reached:
      // its staged entry still lies where tar made it.
      const int error = errno;
      Descriptor from(openDirectoryBelow(treeFd, fromParent));
      struct stat st;
      if (!from.valid() || ::fstatat(from.get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !isStaged(st, move))
        failed(quoted(move.to), error);
      continue;
    }
    struct stat st;
    const bool placed =
        ::fstatat(to.get(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isStaged(st, move);
    const std::string aside = std::to_string(i);
    if (placed) {
      Descriptor from(openDirectoryBelow(treeFd, fromParent));
      if (!from.valid()) {
        failed(quoted(move.to), errno);
        continue;
      }
      // What lies at the staged entry's place came out of DIR by the exchange: it goes back.
      struct stat there;
      const bool exchanged =
          ::fstatat(from.get(), fromName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (exchanged) {
        if (!renames.exchange || ::renameat2(to.get(), toName.c_str(), from.get(), fromName.c_str(),
                                             RENAME_EXCHANGE) != 0) {
          failed(quoted(move.to), renames.exchange ? errno : EINVAL);
        }
        continue;
      }
      if (renameNoReplace(to.get(), toName, from.get(), fromName, renames) != 0) {
        failed(quoted(move.to), errno);
        continue;
      }
    }
    if (!move.replaces) continue;
    if (!placed) {
      // What lies at the staged entry's place, but the staged entry itself, came out of DIR by
      // the exchange: it goes back where DIR lacks the name now, and stays in the journal (with
      // the failure said) where DIR holds something else there since.
      Descriptor from(openDirectoryBelow(treeFd, fromParent));
      struct stat there;
      if (from.valid() &&
          ::fstatat(from.get(), fromName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
          !isStaged(there, move)) {
        if (renameNoReplace(from.get(), fromName, to.get(), toName, renames) != 0)
          failed(quoted(move.to), errno);
        continue;
      }
    }
    // Set aside first (no exchange): it comes back where DIR now lacks the name.
    struct stat setAside;
    if (::fstatat(displacedFd, aside.c_str(), &setAside, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (renameNoReplace(displacedFd, aside, to.get(), toName, renames) != 0)
      failed(quoted(move.to), errno);
  }
  // DIR's directories get back their modes and times, the deepest first. Times are the owner's
  // to set: on another's directory they stay as the moves left them.
  for (auto it = intent.directories.rbegin(); it != intent.directories.rend(); ++it) {
    Descriptor fd(openDirectoryBelow(dirFd, archive::pathComponents(it->path)));
    if (!fd.valid()) {
      failed("the mode of " + quoted(it->path), errno);
      continue;
    }
    struct stat now;
    if (::fstat(fd.get(), &now) == 0 && (now.st_mode & 07777) != (it->mode & 07777) &&
        setMode(fd.get(), it->mode & 07777) != 0)
      failed("the mode of " + quoted(it->path), errno);
    const timespec times[2] = {it->atime, it->mtime};
    if (setTimes(fd.get(), times) != 0 && errno != EPERM && errno != EACCES)
      failed("the times of " + quoted(it->path), errno);
  }
  return firstFailure;
}

// ---- the record ----

std::string encodeRecord(const Intent& intent, const std::string& stagingName,
                         const timespec dirTimes[2]) {
  std::string text = std::string(RECORD_HEADER) + "\n";
  text += "staging " + escaped(stagingName) + "\n";
  text += "times " + timeText(dirTimes[0]) + " " + timeText(dirTimes[1]) + "\n";
  size_t lines = 3;
  for (const Intent::Directory& d : intent.directories) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(d.mode & 07777));
    text += std::string("d ") + mode + " " + timeText(d.atime) + " " + timeText(d.mtime) + " " +
            escaped(d.path) + "\n";
    ++lines;
  }
  for (const Intent::Move& m : intent.moves) {
    char type[16];
    std::snprintf(type, sizeof type, "%o", static_cast<unsigned>(m.type));
    text += std::string(m.removes    ? "x "
                        : m.replaces ? "r "
                                     : "m ") +
            id(m.dev, m.ino) + " " + type + " " + std::to_string(static_cast<long long>(m.size)) +
            " " + timeText(m.mtime) + " " + id(m.oldDev, m.oldIno) + " " + escaped(m.from) + " " +
            escaped(m.to) + "\n";
    ++lines;
  }
  char sum[32];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(checksum(text)));
  return text + "end " + std::to_string(lines) + " " + sum + "\n";
}

bool decodeRecord(const std::string& text, Intent& intent, std::string& stagingName,
                  timespec dirTimes[2]) {
  intent = Intent();
  if (text.empty() || text.back() != '\n') return false;
  const size_t endAt = text.rfind("\nend ", text.size() - 2);
  if (endAt == std::string::npos) return false;
  const std::string body = text.substr(0, endAt + 1);
  {
    std::istringstream end(text.substr(endAt + 5));
    size_t lines = 0;
    std::string sum;
    if (!(end >> lines >> sum)) return false;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(checksum(body)));
    if (sum != expected || static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) != lines)
      return false;
  }
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || line != RECORD_HEADER) return false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "staging") {
      std::string name;
      if (!(fields >> name) || !unescaped(name, stagingName)) return false;
    } else if (tag == "times") {
      if (!readTime(fields, dirTimes[0]) || !readTime(fields, dirTimes[1])) return false;
    } else if (tag == "d") {
      Intent::Directory d;
      std::string mode, path;
      if (!(fields >> mode) || !readTime(fields, d.atime) || !readTime(fields, d.mtime) ||
          !(fields >> path))
        return false;
      d.mode = static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8));
      if (path != "." && !unescaped(path, d.path)) return false;
      intent.directories.push_back(d);
    } else if (tag == "m" || tag == "r" || tag == "x") {
      Intent::Move m;
      m.replaces = tag == "r" || tag == "x";
      m.removes = tag == "x";
      std::string from, to, type;
      long long size = 0;
      if (!readId(fields, m.dev, m.ino) || !(fields >> type >> size) ||
          !readTime(fields, m.mtime) || !readId(fields, m.oldDev, m.oldIno) ||
          !(fields >> from >> to) || !unescaped(from, m.from) || !unescaped(to, m.to) ||
          m.removes != m.from.empty())
        return false;
      m.type = static_cast<mode_t>(std::strtoul(type.c_str(), nullptr, 8));
      m.size = static_cast<off_t>(size);
      intent.moves.push_back(m);
    } else {
      return false;
    }
  }
  return !stagingName.empty();
}

// ---- the journal ----

namespace {

// The call's turn in DIR: a lock of this call's own open of DIR, which another call's open does
// not share, waited for within the bound.
Descriptor takeTurn(int dirFd, unsigned waitMs) {
  Descriptor turn(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!turn.valid()) unusable("cannot use it", errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(turn.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) unusable("cannot take its turn in it", errno);
    if (std::chrono::steady_clock::now() >= deadline)
      fail(FailureKind::DirectoryUnusable,
           "another unpacking into it still ran after " +
               (waitMs % 1000 == 0 ? std::to_string(waitMs / 1000) + " s"
                                   : std::to_string(waitMs) + " ms"),
           EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(TURN_POLL_MS));
  }
  return turn;
}

// Unfinished journals of the caller's: proved so, and no live call's (their lock free).
void recoverAll(int dirFd, const JournalOptions& options) {
  std::vector<std::string> names;
  if (listDirectory(dirFd, names)) {
    const std::string prefix = STAGING_PREFIX;
    for (const std::string& name : names) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      Descriptor fd;
      if (openMarked(dirFd, name, MarkKind::Journal, fd) != MarkVerdict::Ours) {
        removeEmptyLeftover(dirFd, name);
        continue;
      }
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(dirFd, name, fd.get())) continue;
      std::string detail;
      const Recovery outcome = recoverJournal(dirFd, name, fd.get(), detail);
      if (options.recovered) options.recovered(outcome, name, detail);
    }
  }
  removeStaleStaging(dirFd);
}

}  // namespace

void recoverJournals(int dirFd, const JournalOptions& options) {
  Descriptor turn;
  if (!options.turnHeld) turn = takeTurn(dirFd, options.turnWaitMs);
  recoverAll(dirFd, options);
}

Journal::Journal(int dirFd, const JournalOptions& options) {
  dir_.reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dir_.valid()) unusable("cannot use it", errno);
  // The reserve first: without it nothing is changed.
  if (!reserve_.take(dir_.get())) unusable("cannot hold the descriptors to put it back", errno);
  if (!options.turnHeld) turn_ = takeTurn(dir_.get(), options.turnWaitMs);
  recoverAll(dir_.get(), options);

  struct stat st;
  if (::fstat(dir_.get(), &st) == 0) {
    before_[0] = st.st_atim;
    before_[1] = st.st_mtim;
  }
  try {
    journal_ = makeMarkedDirectory(dir_.get(), MarkKind::Journal, name_, "a journal");
  } catch (...) {
    ::futimens(dir_.get(), before_);
    throw;
  }
  renames_ = probeRenames(journal_.get());
}

void Journal::staging(const std::string& name, int treeFd, int displacedFd) {
  stagingName_ = name;
  treeFd_ = treeFd;
  displacedFd_ = displacedFd;
}

void Journal::record(const Intent& intent) {
  reachedStep("recording");
  intent_ = intent;
  const std::string text = encodeRecord(intent_, stagingName_, before_);
  Descriptor file(
      ::openat(journal_.get(), RECORD, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  int error = 0;
  if (!file.valid() || !writeAll(file.get(), text.data(), text.size())) error = errno;
  file.reset();
  // One sync for what tar made, the marks, and the record: all of it on DIR's file system.
  if (!error && ::syncfs(journal_.get()) != 0) error = errno;
  if (error) {
    ::unlinkat(journal_.get(), RECORD, 0);
    fail(FailureKind::MergeFailed,
         "cannot write the journal of the merge in " + name_ + ": " + systemMessage(error), error);
  }
  recorded_ = true;
  reachedStep("recorded");
}

std::string Journal::rollBack() {
  if (!recorded_ || rolledBack_) return "";
  reserve_.release();
  const std::string failure = putBack(intent_, dir_.get(), treeFd_, displacedFd_, renames_);
  rolledBack_ = true;
  if (!failure.empty()) mustStay_ = true;
  return failure;
}

void Journal::commit() {
  struct stat st;
  if (::fstat(dir_.get(), &st) == 0) {
    after_[0] = st.st_atim;
    after_[1] = st.st_mtim;
  }
  int error = 0;
  if (::renameat(journal_.get(), RECORD, journal_.get(), COMMITTED) != 0) {
    error = errno;
  } else if (::fsync(journal_.get()) != 0) {
    error = errno;
    ::renameat(journal_.get(), COMMITTED, journal_.get(), RECORD);
  }
  if (error) {
    const std::string undone = rollBack();
    std::string reason =
        "cannot commit the journal of the merge in " + name_ + ": " + systemMessage(error);
    if (!undone.empty()) reason += "; " + undone;
    fail(FailureKind::MergeFailed, reason, error);
  }
  committed_ = true;
  reachedStep("committed");
}

Journal::~Journal() {
  if (!journal_.valid()) return;
  if (recorded_ && !committed_) rollBack();
  reserve_.release();
  if (!mustStay_) {
    reachedStep("removing");
    // Only the journal this call made and still holds locked goes; what cannot go at once stays
    // marked, and the next call removes it as its own.
    // DIR is final: a record not committed goes first (DIR is as before), a commit last.
    if (!committed_) ::unlinkat(journal_.get(), RECORD, 0);
    if (stillNamed(dir_.get(), name_, journal_.get()) &&
        removeMarked(dir_.get(), name_, journal_.get(),
                     committed_ ? std::vector<std::string>{COMMITTED} : std::vector<std::string>{})
            .empty())
      ::futimens(dir_.get(), committed_ ? after_ : before_);
  }
}

}  // namespace core
}  // namespace ombrel
