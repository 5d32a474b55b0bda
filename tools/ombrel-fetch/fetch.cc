#include "fetch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "acceptance.h"
#include "archive_judge.h"
#include "archive_reader.h"
#include "board_probe.h"
#include "command_line.h"
#include "disk_tree.h"
#include "ombrel_api.h"
#include "signals.h"
#include "velk/velk_api.h"

namespace ombrel_fetch {
namespace {

namespace archive = ombrel::archive;
using ombrel::tool::Failure;
using ombrel::tool::hex32;

// The scan's summary starts with this line; it is shown only once the archive has passed.
const char summaryFirstLine[] = "A valid tarball was found:\n";

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The text after "<prefix><anything> into <dir>: ", as the library words its unpacking failures.
std::string afterInto(const std::string& text, const std::string& dir) {
  const std::string marker = " into " + dir + ": ";
  const size_t at = text.find(marker);
  return at == std::string::npos ? text : text.substr(at + marker.size());
}

// Why writing into DIR failed when the library does not say: the system's reason kept from the
// failing call, else what DIR's file system tells.
std::string writeFailureReason(int error, const std::string& dir) {
  if (error != 0) return std::strerror(error);
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
  if (::access(dir.c_str(), W_OK) != 0) return std::strerror(errno);
  return "the write failed";
}

// What tar said that puts the blame on this host rather than on the archive, or "".
std::string hostSign(const std::string& tarSaid, const std::string& dir) {
  for (int error : {ENOSPC, EDQUOT, EFBIG, EROFS, EIO, ENOMEM}) {
    const std::string text = std::strerror(error);
    if (tarSaid.find(text) != std::string::npos) return text;
  }
  // A write the file system took only part of: full, or over a file size limit.
  if (tarSaid.find(": Wrote only ") != std::string::npos)
    return "a write was cut short (the disk is full or a file is over a size limit)";
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) return std::strerror(ENOSPC);
  return "";
}

class Fetch {
 public:
  explicit Fetch(Run& run) : run_(run), o_(run.options), transaction_(o_.dir, o_.file) {}

  int run();

 private:
  void prepare();
  void read();
  archive::Inspection check();
  void unpack(const archive::Inspection& inspection);
  void commit();
  int failed(const Failure& failure);

  // "the archive in the PROM from 0x... to 0x... (N bytes)"
  std::string span() const {
    return "the archive in the PROM from " + hex32(start_) + " to " + hex32(end_) + " (" +
           std::to_string(end_ - start_) + " bytes)";
  }
  // Where to look closer at an archive the PROM holds.
  std::string lookCloser() const {
    return o_.keepPartial ? ""
                          : " (--keep-partial keeps what was read as " +
                                transaction_.finalArchivePath() + ".partial)";
  }
  // A text of the library or the check with the tool's internal paths replaced by what the
  // user knows.
  std::string shown(std::string text) const {
    replaceAll(text, transaction_.stagingPath() + "/" + DirectoryTransaction::archiveFromStaging(),
               "the archive");
    replaceAll(text, transaction_.archivePath(), "the archive");
    replaceAll(text, transaction_.stagingPath(), o_.dir);
    return text;
  }

  Run& run_;
  const Options& o_;
  DirectoryTransaction transaction_;
  Ombrel reader_;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
};

int Fetch::run() {
  run_.transaction = &transaction_;
  try {
    prepare();
    read();
    const archive::Inspection inspection = check();
    if (o_.untar) unpack(inspection);
    commit();
  } catch (const Failure& failure) {
    return failed(failure);
  } catch (const std::bad_alloc&) {
    return failed(Failure("out of memory", HOST_PROBLEM));
  }
  run_.finishOutput();
  return FETCHED;
}

int Fetch::failed(const Failure& failure) {
  {
    std::lock_guard<std::mutex> lock(run_.mutex);
    run_.progress.stop();
    if (run_.relayingOut) run_.out.release(false);
    if (*failure.what()) run_.say(failure.what());
    putBack(run_);
    run_.phase = Phase::Done;
  }
  run_.finishOutput();
  return failure.status();
}

// DIR is checked, locked and given its journal before the board is contacted.
void Fetch::prepare() {
  std::lock_guard<std::mutex> lock(run_.mutex);
  try {
    transaction_.lock();
    if (transaction_.recover())
      run_.note("put back " + transaction_.finalArchivePath() + " and what it unpacked, as " +
                "they were before an earlier fetch was interrupted");
    transaction_.begin();
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
}

void Fetch::read() {
  try {
    reader_ = IOmbrel::create(o_.address);
    reader_->setOutputDir(transaction_.stagingPath());
    reader_->setFileName(DirectoryTransaction::archiveFromStaging());
  } catch (const VELKError&) {
    throw Failure("", BOARD_FAILED);  // the library's line, which the relay names the board in
  } catch (const std::exception& e) {
    throw Failure(e.what(), BOARD_FAILED);
  }
  start_ = end_ = reader_->getStartAddress();

  // The archive's file exists from here on, created by the tool so that its growth can be
  // watched.
  const std::string path = transaction_.archivePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw Failure("cannot write the archive in " + o_.dir + ": " + std::strerror(errno),
                  HOST_PROBLEM);

  enterPhase(run_, Phase::Reading);
  if (run_.relayingOut) run_.out.holdFrom(summaryFirstLine);
  const bool terminal = ::isatty(run_.errorFd()) == 1;
  if (o_.progress || (!o_.quiet && terminal))
    run_.progress.start(fd, run_.errorFd(), terminal, start_);
  std::string failure;
  int error = 0;
  try {
    errno = 0;
    reader_->readTarball();
  } catch (const VELKError&) {
    ::close(fd);
    throw Failure("", BOARD_FAILED);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw;
  } catch (const std::exception& e) {
    error = errno;
    failure = e.what();
  }
  run_.progress.stop();
  struct stat st;
  if (::fstat(fd, &st) == 0) end_ = start_ + static_cast<uint32_t>(st.st_size / 4 * 4);
  ::close(fd);
  if (failure.empty()) return;

  if (failure == "Invalid GZIP header. Aborting.") {
    // The library read the first word and said only that it was no gzip magic: ask the board
    // again for the word itself (the reader lets go of the board first).
    reader_.reset();
    std::string first;
    try {
      first = describeFirstWord(promWordAt(o_.address, start_));
    } catch (const VELKError& e) {
      first = "its first word cannot be read again: " + e.getInfo();
    }
    throw Failure(
        "no archive at PROM address " + hex32(start_) + " (VELK_TARBALL_ADDR_C): " + first,
        NO_ARCHIVE);
  }
  if (startsWith(failure, "No end of the tarball found"))
    throw Failure("no end of the archive found in the PROM from " + hex32(start_) +
                      " on: no erased word ends it" + lookCloser(),
                  NO_ARCHIVE);
  if (startsWith(failure, "Unable to open output file ") ||
      startsWith(failure, "Unable to write output file "))
    throw Failure(
        "cannot write the archive in " + o_.dir + ": " + writeFailureReason(error, o_.dir),
        HOST_PROBLEM);
  throw Failure(shown(failure), BOARD_FAILED);
}

archive::Inspection Fetch::check() {
  enterPhase(run_, Phase::Checking);
  AcceptanceRules rules;
  rules.untar = o_.untar;
  rules.keepRoot = o_.keepRoot;
  rules.maxSize = o_.maxSize;
  rules.maxFiles = o_.maxFiles;
  rules.fileName = o_.file;
  archive::Inspection inspection;
  try {
    inspection = archive::inspect(transaction_.archivePath(), readingLimits(rules));
    if (o_.untar) archive::judgeForUnpacking(inspection, o_.keepRoot ? 0 : 1);
  } catch (const archive::ArchiveError& e) {
    std::string why = e.what();
    const std::string path = transaction_.archivePath() + ": ";
    if (startsWith(why, path)) why.erase(0, path.size());
    why = shown(why);
    switch (e.kind()) {
      case archive::ArchiveError::Kind::Unreadable:
        throw Failure("cannot read the archive back in " + o_.dir + ": " + why, HOST_PROBLEM);
      case archive::ArchiveError::Kind::Truncated:
        throw Failure(span() + " is cut short: the PROM's scan stopped at an erased-looking " +
                          "word at address " + hex32(end_) + " inside the archive" + lookCloser(),
                      NO_ARCHIVE);
      case archive::ArchiveError::Kind::LimitExceeded:
        throw Failure(span() + ": " + why + " (--max-size and --max-files set the limits)",
                      NO_ARCHIVE);
      case archive::ArchiveError::Kind::Refused:
        throw Failure(span() + " is refused: " + why + lookCloser(), NO_ARCHIVE);
      case archive::ArchiveError::Kind::NotGzip:
      case archive::ArchiveError::Kind::Corrupt:
        break;
    }
    throw Failure(span() + " is damaged: " + why + lookCloser(), NO_ARCHIVE);
  }
  const Acceptance accepted = acceptArchive(inspection, rules);
  if (!accepted.accepted) throw Failure(span() + ": " + accepted.reason, NO_ARCHIVE);
  if (inspection.trailingBytes > 0 && !inspection.trailingZeros)
    run_.note("warning: " + std::to_string(inspection.trailingBytes) + " bytes between the end " +
              "of the archive and the erased word at " + hex32(end_) + " are not erase fill; " +
              "they are ignored");
  if (run_.relayingOut) run_.out.release(true);
  return inspection;
}

void Fetch::unpack(const archive::Inspection& inspection) {
  enterPhase(run_, Phase::Unpacking);
  std::string failure;
  try {
    // gzip fails on data after the archive; tar gets the archive alone. The library prints
    // only the directory, so the line stays the same.
    if (inspection.trailingBytes > 0 && !inspection.trailingZeros)
      reader_->setFileName(transaction_.copyArchivePrefix(inspection.compressedBytes));
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
  if (run_.relayingErr) run_.err.record();
  try {
    unblockForTar();  // tar inherits the mask
    reader_->untar(!o_.keepRoot);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  blockAfterTar();
  reapStrays();
  const std::string tarSaid = run_.relayingErr ? run_.err.takeRecorded() : "";
  {
    std::unique_lock<std::mutex> lock(run_.mutex);
    run_.phase = Phase::Checking;  // releases the signal's thread from its loop
    // Ctrl-C on a terminal reaches tar too, and tar may end before the signal's thread has
    // noted the signal: a tar stopped by one of these signals stands for it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string ending = "killed by signal " + std::to_string(sig);
      if (failure.size() >= ending.size() &&
          failure.compare(failure.size() - ending.size(), ending.size(), ending) == 0) {
        int none = 0;
        run_.interrupted.compare_exchange_strong(none, sig);
      }
    }
    if (const int sig = run_.interrupted.load()) {
      if (putBack(run_))
        run_.say("interrupted by " + std::string(signalName(sig)) + "; " + o_.dir +
                 " is as it was");
      dieBySignal(run_, sig);
    }
  }

  if (!failure.empty()) {
    if (startsWith(failure, "Unable to start tar"))
      throw Failure("cannot start tar to unpack the archive: " +
                        failure.substr(failure.rfind(": ") + 2) + " (tar must be on PATH)",
                    HOST_PROBLEM);
    if (startsWith(failure, "Unable to unpack "))
      throw Failure(span() + " is refused by unpacking: " +
                        shown(afterInto(failure, transaction_.stagingPath())) + lookCloser(),
                    NO_ARCHIVE);
    if (startsWith(failure, "tar failed to unpack ")) {
      const std::string how = afterInto(failure, transaction_.stagingPath());
      // Killed from outside (the OOM killer's SIGKILL): the host's doing, not the archive's.
      const size_t killed = failure.rfind("killed by signal ");
      if (killed != std::string::npos)
        throw Failure(
            "tar was " + failure.substr(killed) + " while it unpacked the archive into " + o_.dir,
            HOST_PROBLEM);
      const std::string sign = hostSign(tarSaid, o_.dir);
      if (!sign.empty())
        throw Failure("tar could not unpack the archive into " + o_.dir + ": " + sign,
                      HOST_PROBLEM);
      throw Failure(span() + " could not be unpacked: tar ended with " + how + lookCloser(),
                    NO_ARCHIVE);
    }
    throw Failure(shown(failure), HOST_PROBLEM);
  }

  // What tar made, as it lies on disk, is what moves into DIR.
  StagedTree tree;
  tree.stagingFd = transaction_.stagingFd();
  tree.dirFd = transaction_.dirFd();
  tree.forbiddenTopNames = ownNames(o_.file);
  const TreeVerdict verdict = judgeStagedTree(tree);
  if (!verdict.accepted)
    throw Failure(span() + " is refused: what it unpacked holds " + verdict.reason + lookCloser(),
                  NO_ARCHIVE);
  const std::string own = ownNameAmong(verdict.topNames, o_.file);
  if (!own.empty())
    throw Failure(span() + " is refused: it unpacks '" + own + "', a name ombrel-fetch keeps " +
                      "for its own files" + lookCloser(),
                  NO_ARCHIVE);
  try {
    std::lock_guard<std::mutex> lock(run_.mutex);
    transaction_.moveTreeIn(verdict.topNames);
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
}

void Fetch::commit() {
  {
    std::lock_guard<std::mutex> lock(run_.mutex);
    if (run_.interrupted.load() == 0) {
      run_.phase = Phase::Committing;
      try {
        transaction_.commit();
      } catch (const StepError& e) {
        run_.phase = Phase::Checking;
        throw Failure(e.what(), HOST_PROBLEM);
      }
      run_.phase = Phase::Done;
    }
  }
  enterPhase(run_, Phase::Done);
}

}  // namespace

int fetch(Run& run) { return Fetch(run).run(); }

}  // namespace ombrel_fetch
