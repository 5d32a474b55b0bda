#include "tools/ombrel-fetch/fetch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "archive/archive_reader.h"
#include "archive/shown_text.h"
#include "core/failure.h"
#include "core/guard_process.h"
#include "core/prom_copy.h"
#include "core/tree_merge.h"
#include "core/tree_removal.h"
#include "core/unpack.h"
#include "tools/common/command_line.h"
#include "tools/ombrel-fetch/acceptance.h"
#include "tools/ombrel-fetch/board.h"
#include "tools/ombrel-fetch/digest.h"
#include "tools/ombrel-fetch/messages.h"
#include "tools/ombrel-fetch/signals.h"
#include "velk/velk_api.h"

namespace ombrel_fetch {
namespace {

namespace archive = ombrel::archive;
namespace core = ombrel::core;
using core::Descriptor;
using ombrel::tool::Failure;
using ombrel::tool::hex32;

// How the archive is named in the texts of the checks: the user knows it as NAME.
const char ARCHIVE_SHOWN[] = "the archive";

// The largest regular member of the archive.
uint64_t largestFile(const archive::Inspection& inspection) {
  // Stays 0 when there is no regular member, which can exceed no file size limit in tarFailed.
  uint64_t largest = 0;
  for (const archive::Entry& entry : inspection.entries)
    if (entry.type == archive::EntryType::Regular) largest = std::max(largest, entry.size);
  return largest;
}

// A signal (or an embedding program's stop switch) stopped the fetch: thrown where the fetch's
// thread notices it.
using Interrupted = FetchStopped;

class Fetch {
 public:
  // A lockWait of zero leaves the transaction without a wait. The predicate handed over with the
  // wait reads the signal's number, so that a signal can be noticed while another fetch holds the
  // lock.
  explicit Fetch(Run& run) : run_(run), o_(run.options), transaction_(o_.dir, o_.file) {
    if (run.inRack) transaction_.placeBelow(run.rackDirFd, run.dirEntry);
    if (run.lockWait.count() > 0)
      transaction_.waitForLock(run.lockWait, [&run] { return run.interrupted.load() != 0; });
  }

  int run();

 private:
  void prepare();
  Descriptor read();
  archive::Inspection check(int archiveFd);
  void unpack(Descriptor& archive, const archive::Inspection& inspection);
  void commit();
  void putBackDryRun();
  void settleChanges();
  int failed(const Failure& failure);
  int stopped();
  int stoppedLocked();
  std::string fetchedText() const;

  [[noreturn]] void boardFailed(const std::string& what, const VELKError& e) const;
  [[noreturn]] void copyFailed(const core::Failure& f) const;
  [[noreturn]] void stagingFailed(const core::Failure& f,
                                  const archive::Inspection& inspection) const;
  [[noreturn]] void tarFailed(const core::Failure& f, const archive::Inspection& inspection) const;
  [[noreturn]] void judgementFailed(const core::Failure& f) const;
  [[noreturn]] void mergeFailed(const core::Failure& f) const;

  std::string span() const { return promSpan(start_, end_); }
  // Where to look closer at an archive the PROM holds.
  std::string lookCloser() const {
    // With --keep-partial already given there is nothing to advise.
    return o_.keepPartial
               ? ""
               : " (--keep-partial keeps what was read as " + transaction_.partialPath() + ")";
  }

  Run& run_;
  const Options& o_;
  DirectoryTransaction transaction_;
  uint32_t start_ = 0;
  uint32_t end_ = 0;
  // What the unpacking places at the top of DIR and removes there; of the placed names, those
  // DIR held before (a dry run's report tells them apart).
  std::vector<std::string> placed_;
  std::vector<std::string> removed_;
  std::set<std::string> replaced_;
  bool archiveReplaced_ = false;  // DIR/NAME held an archive before
};

int Fetch::run() {
  {
    std::lock_guard<std::mutex> lock(run_.mutex);
    run_.transaction = &transaction_;
  }
  int status = FETCHED;
  try {
    if (run_.interrupted.load() != 0) throw Interrupted();
    prepare();
    Descriptor archive = read();
    const archive::Inspection inspection = check(archive.get());
    if (o_.untar) unpack(archive, inspection);
    archive.reset();
    if (o_.dryRun)
      putBackDryRun();
    else
      commit();
    run_.outcome.status = FETCHED;
    run_.outcome.message = fetchedText();
    settleChanges();
  } catch (const Interrupted&) {
    status = stopped();
  } catch (const Failure& failure) {
    status = failed(failure);
  } catch (const std::bad_alloc&) {
    status = failed(Failure("out of memory", HOST_PROBLEM));
  } catch (const std::exception& e) {
    // Nothing else is expected (a thread that cannot be started, say); DIR is put back all the
    // same.
    status = failed(Failure(e.what(), HOST_PROBLEM));
  }
  std::lock_guard<std::mutex> lock(run_.mutex);
  run_.phase = Phase::Done;
  run_.transaction = nullptr;  // it goes with this object
  return status;
}

std::string Fetch::fetchedText() const {
  if (o_.dryRun && !o_.untar)
    return "dry run: would fetch and check " + span() + " as " + transaction_.finalArchivePath() +
           "; not unpacked; nothing was changed";
  if (o_.dryRun)
    return "dry run: would fetch " + span() + " into " + o_.dir + "; nothing was changed";
  if (!o_.untar)
    return "fetched and checked " + span() + " as " + transaction_.finalArchivePath() +
           "; not unpacked";
  return "fetched " + span() + " into " + o_.dir;
}

// What the fetch changed (a dry run: would change) in the outcome, with the report's lines that
// name it; for one board they are printed here, a rack prints them with the board's line.
void Fetch::settleChanges() {
  Outcome& outcome = run_.outcome;
  outcome.changesKnown = true;
  outcome.placed = placed_;
  outcome.removed = removed_;
  const std::string why = " (an earlier fetch placed it; the archive no longer holds it)";
  std::vector<std::string>& lines = outcome.changeLines;
  // The names come from the archive: shown escaped where they need it.
  const auto inDir = [this](const std::string& name) {
    return ombrel::text::shown(o_.dir + "/" + name);
  };
  if (o_.dryRun) {
    lines.push_back((archiveReplaced_ ? "Would replace " : "Would place ") +
                    ombrel::text::shown(transaction_.finalArchivePath()));
    for (const std::string& name : placed_)
      lines.push_back((replaced_.count(name) ? "Would replace " : "Would place ") + inDir(name));
    for (const std::string& name : removed_) lines.push_back("Would remove " + inDir(name) + why);
  } else {
    for (const std::string& name : removed_) lines.push_back("Removed " + inDir(name) + why);
  }
  for (const std::string& line : lines) run_.print(line);
  if (o_.dryRun) run_.print("Dry run: " + ombrel::text::shown(o_.dir) + " is as it was");
}

// Puts DIR back and records the outcome under one hold of the lock, so the signal's thread cannot
// take the lock between the test for a signal and the putting back. The progress display is
// stopped before the lock is taken.
int Fetch::failed(const Failure& failure) {
  run_.progress.stop();
  std::lock_guard<std::mutex> lock(run_.mutex);
  // A failure that a signal caused (or that came after it) is no failure of the board's.
  if (run_.interrupted.load() != 0) return stoppedLocked();
  // Done before the message is made, because the message tells how the putting back went.
  const PutBack back = putBack(run_);
  run_.outcome.status = failure.status();
  run_.outcome.message = putBackText(run_, failure.what(), back);
  // In a rack, the board's summary line says it.
  if (!run_.inRack) sayPutBack(run_, failure.what(), back);
  run_.phase = Phase::Done;
  return failure.status();
}

// Takes the lock for stoppedLocked. The function failed calls that one directly, since it holds
// the lock already and a std::mutex cannot be locked twice by one thread.
int Fetch::stopped() {
  run_.progress.stop();
  std::lock_guard<std::mutex> lock(run_.mutex);
  return stoppedLocked();
}

// After a signal: while tar ran, and before the journal was made, DIR is this thread's to put
// back; otherwise the signal's thread has put it back.
int Fetch::stoppedLocked() {
  const int sig = run_.interrupted.load();
  const Phase phase = run_.phase.load();
  // An embedded fetch has no signal's thread: it puts DIR back itself in every phase.
  const bool itself = run_.stopSwitch != nullptr;
  if (itself || phase == Phase::Unpacking ||
      (phase == Phase::Preparing && !transaction_.active())) {
    const bool begun = transaction_.active();
    const PutBack back = putBack(run_);
    if (phase == Phase::Unpacking || (itself && begun))
      sayPutBack(run_, interruptedLine(run_, sig, back), back);
  }
  run_.phase = Phase::Done;
  return 128 + sig;
}

// DIR is opened, checked, locked and given its journal before the board is contacted. The lock
// may be awaited (a rack's board), so the signal's thread is not kept waiting meanwhile.
void Fetch::prepare() {
  try {
    transaction_.open();
  } catch (const StepError& e) {
    if (run_.interrupted.load() != 0) throw Interrupted();
    throw Failure(e.what(), HOST_PROBLEM);
  }
  std::lock_guard<std::mutex> lock(run_.mutex);
  if (run_.interrupted.load() != 0) throw Interrupted();
  // A dry run changes nothing, and putting back what an interrupted fetch left would.
  if (o_.dryRun && transaction_.journalLeft())
    throw Failure(transaction_.nameDirectory() + " holds the journal of an interrupted fetch, " +
                      "which a fetch without --dry-run puts back first; nothing was changed",
                  HOST_PROBLEM);
  transaction_.onOtherRecovery([this](const std::string& line) { run_.note(line); });
  try {
    if (transaction_.recover(!o_.dryRun))
      run_.note("put back " + transaction_.finalArchivePath() + " and what it unpacked, as " +
                "they were before an earlier fetch was interrupted");
    // Taken before the journal is made: putting it back never lacks a descriptor.
    if (!run_.reserve.take())
      throw StepError("too few file descriptors to fetch safely: " + core::systemMessage(errno));
    transaction_.begin();
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
}

void Fetch::boardFailed(const std::string& what, const VELKError& e) const {
  const std::string host = hostCauseOfFrameworkError();
  // The framework's text may hold what the board sent: no raw control character gets through.
  const std::string info = ombrel::text::withoutControls(e.getInfo());
  if (!host.empty()) throw Failure(what + ": " + info + ": " + host, HOST_PROBLEM);
  throw Failure(what + ": " + info, BOARD_FAILED);
}

// Sorts a failed copy by whose fault it is: a wrong first word or a missing end means there is no
// archive, anything else is taken as a failed write on the host, with f.error as its errno.
void Fetch::copyFailed(const core::Failure& f) const {
  const std::string bound = hex32(core::PROM_SCAN_BOUND);
  switch (f.kind) {
    case core::FailureKind::WrongMagic:
      throw Failure("no archive at PROM address " + hex32(start_) +
                        " (VELK_TARBALL_ADDR_C): " + firstWordMeaning(f.firstWord),
                    NO_ARCHIVE);
    case core::FailureKind::NoEnd:
      // NoEnd covers two cases. A start at or past the bound means nothing was read, so no partial
      // file is offered; a start below it means the scan ran up to the bound without an erased
      // word, and then lookCloser has something to point to.
      if (f.startAddress >= core::PROM_SCAN_BOUND)
        throw Failure("no archive at PROM address " + hex32(start_) +
                          " (VELK_TARBALL_ADDR_C): " + "it is at or past the scan bound " + bound +
                          ", the end of the largest N25Q part; nothing was read",
                      NO_ARCHIVE);
      throw Failure("no end of the archive found in the PROM from " + hex32(start_) +
                        " on: no erased word ends it below the scan bound " + bound + lookCloser(),
                    NO_ARCHIVE);
    default:
      throw Failure("cannot write the archive in " + transaction_.nameDirectory() + ": " +
                        core::systemMessage(f.error),
                    HOST_PROBLEM);
  }
}

Descriptor Fetch::read() {
  enterPhase(run_, Phase::Reading);
  // One hierarchy for the run: the register read once, then the PROM. It goes (and its socket
  // with it) once the archive is copied.
  std::unique_ptr<Board> board;
  try {
    board.reset(new Board(o_.address));
    start_ = end_ = board->readStartAddress();
  } catch (const VELKError& e) {
    boardFailed("cannot read VELK_TARBALL_ADDR_C", e);
  }
  run_.outcome.startKnown = true;
  run_.outcome.start = start_;
  run_.print("Tarball start address found: " + hex32(start_));

  Descriptor archive;
  {
    // The one step of the reading that uses the journal's descriptor, which a signal's thread
    // that puts DIR back meanwhile closes (and another fetch's open may reuse): under the
    // run's lock. The archive's own descriptor is the copy's alone.
    std::lock_guard<std::mutex> lock(run_.mutex);
    if (run_.interrupted.load() != 0) throw Interrupted();
    try {
      archive = transaction_.createArchive();
    } catch (const StepError& e) {
      throw Failure(e.what(), HOST_PROBLEM);
    }
  }
  run_.print("Starting reading of the tarball file from the PROM...");
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (!run_.inRack && (o_.progress || (!o_.quiet && terminal)))
    run_.progress.start(STDERR_FILENO, terminal, start_);
  core::CopyResult copied;
  try {
    copied = core::copyArchive(*board, start_, archive.get(), [this](const core::CopyProgress& p) {
      run_.progress.update(p.bytesWritten, p.nextAddress);
      // A stopped embedded fetch ends its copy at the next block.
      if (run_.stopSwitch && run_.interrupted.load() != 0) throw Interrupted();
    });
  } catch (const VELKError& e) {
    run_.progress.stop();
    boardFailed("the board failed while its PROM was read at " + hex32(board->lastBlockAddress()),
                e);
  } catch (const core::CoreError& e) {
    run_.progress.stop();
    end_ = e.failure().address;
    copyFailed(e.failure());
  }
  run_.progress.stop();
  end_ = copied.endAddress;
  // On the disk before the summary says it was written: some file systems report a failed
  // write only then.
  if (::fsync(archive.get()) != 0)
    throw Failure("cannot write the archive in " + transaction_.nameDirectory() + ": " +
                      core::systemMessage(errno),
                  HOST_PROBLEM);
  Outcome& outcome = run_.outcome;
  outcome.endKnown = true;
  outcome.end = end_;
  struct stat st;
  if (::fstat(archive.get(), &st) != 0)
    throw Failure("cannot read the archive back in " + transaction_.nameDirectory() + ": " +
                      core::systemMessage(errno),
                  HOST_PROBLEM);
  outcome.bytes = static_cast<uint64_t>(st.st_size);
  try {
    if (o_.json) outcome.sha256 = sha256OfFile(archive.get(), "the archive");
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
  outcome.archiveRead = true;
  return archive;
}

archive::Inspection Fetch::check(int archiveFd) {
  enterPhase(run_, Phase::Checking);
  AcceptanceRules rules;
  rules.untar = o_.untar;
  rules.keepRoot = o_.keepRoot;
  rules.maxSize = o_.maxSize;
  rules.maxFiles = o_.maxFiles;
  rules.fileName = o_.file;
  archive::Inspection inspection;
  try {
    inspection = archive::inspect(archiveFd, ARCHIVE_SHOWN, readingLimits(rules));
  } catch (const archive::ArchiveError& e) {
    const std::string& why = e.reason();
    switch (e.kind()) {
      case archive::ArchiveError::Kind::Unreadable:
        throw Failure(
            "cannot read the archive back in " + transaction_.nameDirectory() + ": " + why,
            HOST_PROBLEM);
      case archive::ArchiveError::Kind::Truncated:
        throw Failure(span() + " is cut short: the PROM's scan stopped at an erased-looking " +
                          "word at address " + hex32(end_) + " inside the archive" + lookCloser(),
                      NO_ARCHIVE);
      case archive::ArchiveError::Kind::LimitExceeded:
        throw Failure(span() + ": " + why + " (--max-size and --max-files set the limits)",
                      NO_ARCHIVE);
      case archive::ArchiveError::Kind::Refused:
        throw Failure(span() + " is refused: " + refusalText(e.refusal()) + lookCloser(),
                      NO_ARCHIVE);
      case archive::ArchiveError::Kind::NotGzip:
      case archive::ArchiveError::Kind::Corrupt:
        break;
    }
    throw Failure(span() + " is damaged: " + why + lookCloser(), NO_ARCHIVE);
  }
  const Acceptance accepted = acceptArchive(inspection, rules);
  if (accepted.membersRefused)
    throw Failure(span() + " is refused: " + refusalText(accepted.refusal) +
                      (accepted.acceptedWithRoot
                           ? "; with the top directory kept (--keep-root) it would be accepted"
                           : "") +
                      lookCloser(),
                  NO_ARCHIVE);
  if (!accepted.accepted) throw Failure(span() + ": " + accepted.reason, NO_ARCHIVE);
  if (inspection.trailingBytes > 0 && !inspection.trailingZeros)
    run_.note("warning: " + std::to_string(inspection.trailingBytes) + " bytes between the end " +
              "of the archive and the erased word at " + hex32(end_) + " are not erase fill; " +
              "they are ignored");
  run_.print("A valid tarball was found:");
  run_.print("   Start address     : " + hex32(start_));
  run_.print("   End address       : " + hex32(end_));
  run_.print("   Tarball file size : " + std::to_string(end_ - start_) + " bytes");
  if (!o_.dryRun) run_.print("The tarball was written to " + transaction_.finalArchivePath());
  struct stat st;
  archiveReplaced_ =
      ::fstatat(transaction_.dirFd(), o_.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return inspection;
}

void Fetch::tarFailed(const core::Failure& f, const archive::Inspection& inspection) const {
  const std::string into = " while it unpacked the archive into " + o_.dir;
  // Killed from outside (the OOM killer's SIGKILL): the host's doing, not the archive's.
  if (WIFSIGNALED(f.tarStatus))
    throw Failure("tar was killed by signal " + std::to_string(WTERMSIG(f.tarStatus)) + into,
                  HOST_PROBLEM);
  const std::string named = hostErrorNamedBy(f.tarDiagnostic);
  if (!named.empty())
    throw Failure("tar could not unpack the archive into " + o_.dir + ": " + named, HOST_PROBLEM);
  struct statvfs fs;
  if (::fstatvfs(transaction_.dirFd(), &fs) == 0 && fs.f_bavail == 0)
    throw Failure(
        "tar could not unpack the archive into " + o_.dir + ": " + core::systemMessage(ENOSPC),
        HOST_PROBLEM);
  rlimit fileSize{};
  const uint64_t largest = largestFile(inspection);
  if (::getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
      largest > fileSize.rlim_cur)
    throw Failure("tar could not unpack the archive into " + o_.dir + ": a file of " +
                      std::to_string(largest) + " bytes is over this process's file size " +
                      "limit of " + std::to_string(fileSize.rlim_cur) + " bytes",
                  HOST_PROBLEM);
  std::string how = core::describeExit(f.tarStatus);
  if (!f.tarDiagnostic.empty()) how += ", first at member " + ombrel::text::shown(f.tarDiagnostic);
  throw Failure(span() + " could not be unpacked: tar ended with " + how + lookCloser(),
                NO_ARCHIVE);
}

void Fetch::stagingFailed(const core::Failure& f, const archive::Inspection& inspection) const {
  const std::string tarCannot = "cannot start tar to unpack the archive: ";
  switch (f.kind) {
    case core::FailureKind::DirectoryUnusable:
      throw Failure("cannot make a directory to unpack into in " + transaction_.nameDirectory() +
                        ": " + core::systemMessage(f.error),
                    HOST_PROBLEM);
    case core::FailureKind::ArchiveUnusable:
      throw Failure(
          "cannot read the archive back in " + transaction_.nameDirectory() + ": " + f.reason,
          HOST_PROBLEM);
    case core::FailureKind::ArchiveChanged:
      throw Failure("the archive was changed while it was unpacked, by another program than " +
                        std::string("ombrel-fetch"),
                    HOST_PROBLEM);
    case core::FailureKind::ArchiveTooLarge:
      if (f.freeSpace)
        throw Failure(span() + " does not fit in " + o_.dir + ": " + f.reason, HOST_PROBLEM);
      throw Failure(span() + ": " + f.reason + " (--max-size and --max-files set the limits)",
                    NO_ARCHIVE);
    case core::FailureKind::ArchiveDamaged:
      throw Failure(span() + " is damaged: " + f.reason + lookCloser(), NO_ARCHIVE);
    case core::FailureKind::ArchiveRefused:
      throw Failure(span() + " is refused: " + refusalText(f.refusal) + lookCloser(), NO_ARCHIVE);
    case core::FailureKind::GuardUnavailable:
      throw Failure(tarCannot + f.reason, HOST_PROBLEM);
    case core::FailureKind::TarUnstartable:
      if (f.guardStage == "exec" && f.error == ENOENT)
        throw Failure(tarCannot + "no tar on PATH", HOST_PROBLEM);
      if (f.guardStage == "exec")
        throw Failure(tarCannot + core::systemMessage(f.error), HOST_PROBLEM);
      throw Failure(tarCannot + f.reason, HOST_PROBLEM);
    case core::FailureKind::TarStalled:
      throw Failure("tar stalled unpacking the archive into " + o_.dir + ": " + f.reason,
                    HOST_PROBLEM);
    case core::FailureKind::TarFailed:
      tarFailed(f, inspection);
    default:
      throw Failure("cannot unpack the archive into " + o_.dir + ": " + f.reason, HOST_PROBLEM);
  }
}

void Fetch::judgementFailed(const core::Failure& f) const {
  if (f.kind == core::FailureKind::TreeRefused && !isHostError(f.error))
    throw Failure(span() + " is refused on disk: " + refusalText(f.refusal) + lookCloser(),
                  NO_ARCHIVE);
  throw Failure(
      "cannot judge what the archive unpacked: " +
          (f.refusal.cause == ombrel::archive::RefusalCause::None ? f.reason
                                                                  : refusalText(f.refusal)),
      HOST_PROBLEM);
}

void Fetch::mergeFailed(const core::Failure& f) const {
  // What DIR held under a name was not what was examined there (another user swapped it, or
  // put something under a name DIR lacked): the merge put everything back and touched it not.
  if ((f.error == ESTALE || f.error == EEXIST) && !f.member.empty()) {
    const std::string undone = "; could not put back";
    const size_t cut = f.reason.find(undone);
    throw Failure(
        transaction_.dir() + "/" + f.member +
            " changed while ombrel-fetch set it aside: it is not " +
            "the entry that was examined there" +
            (cut == std::string::npos ? ", and it was put back untouched" : f.reason.substr(cut)),
        HOST_PROBLEM);
  }
  throw Failure("cannot place what the archive unpacked in " + transaction_.dir() + ": " + f.reason,
                HOST_PROBLEM);
}

void Fetch::unpack(Descriptor& archive, const archive::Inspection& inspection) {
  enterPhase(run_, Phase::Unpacking);
  // From here on the main thread alone puts DIR back, once what the unpacking holds is let go.
  run_.reserve.release();
  try {
    // gzip fails on data after the archive; tar gets the archive alone.
    if (inspection.trailingBytes > 0 && !inspection.trailingZeros)
      archive = transaction_.copyArchivePrefix(archive.get(), inspection.compressedBytes);
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }

  core::UnpackRequest request;
  request.dirFd = transaction_.dirFd();
  try {
    // What tar makes is staged in DIR's journal of the merge, where DIR's replaced entries go;
    // a dry run, which merges nothing and must find no other journal there, stages in its own.
    request.stagingParentFd = o_.dryRun ? transaction_.journalFd() : transaction_.beginTree();
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
  request.archiveFd = archive.get();
  request.archiveShown = ARCHIVE_SHOWN;
  request.stripComponents = o_.keepRoot ? 0 : 1;
  request.guardPath = guardProgram();
  request.maxUnpackedBytes = o_.maxSize;
  request.stopFd = run_.stopSwitch ? run_.stopSwitch->fd() : unpackingStopFd();
  if (run_.sink) request.diagnosticsFd = run_.sink->diagnosticsFd;
  try {
    transaction_.adoptStaged(core::stageArchive(request));
  } catch (const core::CoreError& e) {
    if (run_.interrupted.load()) throw Interrupted();
    stagingFailed(e.failure(), inspection);
  }
  const core::StagedArchive& staged = transaction_.staged();
  archive.reset();
  if (run_.interrupted.load()) throw Interrupted();

  // What tar made, as it lies on disk, takes the place of DIR's entries of its top-level names;
  // what an earlier fetch placed and the archive no longer holds goes with it.
  std::vector<std::string> stagedNames;
  if (!core::listDirectory(staged.treeFd(), stagedNames))
    throw Failure("cannot read what the archive unpacked: " + core::systemMessage(errno),
                  HOST_PROBLEM);
  std::vector<std::string> removed;
  PlacedRecord previous;
  try {
    previous = transaction_.previousRecord();
    if (!previous.distrusted.empty())
      run_.note("warning: " + transaction_.recordPath() + " is no record of " + "ombrel-fetch's (" +
                previous.distrusted + "): nothing an earlier fetch placed " + "is removed");
    removed = namesToRemove(previous, stagedNames, transaction_.dirFd());
    // The tool's own names are never an earlier fetch's tree.
    const std::vector<std::string> own = ownNames(o_.file);
    removed.erase(std::remove_if(removed.begin(), removed.end(),
                                 [&](const std::string& name) {
                                   return std::find(own.begin(), own.end(), name) != own.end();
                                 }),
                  removed.end());
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  }
  core::MergeRequest merge = staged.mergeRequest(transaction_.dirFd());
  // Each top-level name the archive places takes the place of DIR's entry whole.
  merge.replacedWhole.insert(stagedNames.begin(), stagedNames.end());
  for (const std::string& own : ownNames(o_.file)) merge.reservedNames.insert(own);
  merge.reservedNamesRole = "ombrel-fetch's own files";
  // Each removed only while it is the very entry the record shows.
  for (const std::string& name : removed)
    for (const PlacedName& p : previous.names)
      if (p.name == name) merge.removedNames[name] = {p.device, p.inode};
  core::MergePlan plan;
  std::vector<std::string> placed;
  try {
    plan = core::planMerge(merge);
    placed = plan.topNames();
  } catch (const core::CoreError& e) {
    judgementFailed(e.failure());
  }
  std::vector<PlacedName> record;
  for (const std::string& name : placed) {
    struct stat st;
    if (::fstatat(staged.treeFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw Failure("cannot examine what the archive unpacked: " + core::systemMessage(errno),
                    HOST_PROBLEM);
    record.push_back(PlacedName{name, st.st_dev, st.st_ino});
  }
  if (run_.interrupted.load()) throw Interrupted();
  placed_ = placed;
  removed_ = plan.removedNames();  // what the merge takes out, as it found DIR
  for (const std::string& name : placed) {
    struct stat st;
    if (::fstatat(transaction_.dirFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      replaced_.insert(name);
  }
  // A dry run stops here: what was unpacked goes with the journal.
  if (o_.dryRun) return;
  try {
    transaction_.refuseUnprovenDirectories(placed, previous);
    transaction_.placeTree(plan, record);
  } catch (const StepError& e) {
    throw Failure(e.what(), HOST_PROBLEM);
  } catch (const core::CoreError& e) {
    if (run_.interrupted.load()) throw Interrupted();
    mergeFailed(e.failure());
  }
  run_.print("The tarball was ungziped and untared on " + o_.dir);
  if (!o_.keepRoot) run_.print("The root directory in the tarball was stripped");
}

// The end of a dry run that went well: DIR is put back as a failure puts it back, the journal
// and what was unpacked into it removed, and a DIR/NAME made for a rack's board removed again.
void Fetch::putBackDryRun() {
  std::unique_lock<std::mutex> lock(run_.mutex);
  if (run_.interrupted.load()) {
    lock.unlock();
    throw Interrupted();
  }
  run_.reserve.release();
  try {
    transaction_.rollback(false);
  } catch (const StepError& e) {
    lock.unlock();
    throw Failure(e.what(), HOST_PROBLEM);
  }
  transaction_.discardMadeDirectory();
  run_.phase = Phase::Done;
}

// Holds the lock from the test for a signal to the end of the transaction's commit, so a signal's
// thread waiting for it acts either before the commit or after it, not halfway.
void Fetch::commit() {
  std::unique_lock<std::mutex> lock(run_.mutex);
  if (run_.interrupted.load()) {
    // A signal during the unpacking: the signal's thread left DIR to this one.
    lock.unlock();
    throw Interrupted();
  }
  run_.phase = Phase::Committing;
  std::string warning;
  try {
    warning = transaction_.commit();
  } catch (const StepError& e) {
    // If a signal arrives before failed takes the lock, stoppedLocked finds this phase and puts
    // DIR back itself. This holds for a fetch without unpacking too.
    run_.phase = Phase::Unpacking;  // what a signal now finds: this thread puts DIR back
    lock.unlock();
    throw Failure(e.what(), HOST_PROBLEM);
  }
  run_.phase = Phase::Done;
  lock.unlock();
  if (!warning.empty()) run_.note("warning: " + warning);
}

}  // namespace

namespace {

// The guard program, found once when the tool starts, from the tool's own file as the kernel
// names it: where the install puts it (OMBREL_GUARD_FROM_PROGRAM, from bin/ to the library
// folder's ombrel/), or, for the tool of the build tree, where the build puts it.
std::string guardPath = [] {
  const std::string folder = core::programFolder();
  return core::guardIn(folder, folder == OMBREL_BUILD_TREE_FOLDER ? OMBREL_GUARD_FROM_BUILD_FOLDER
                                                                  : OMBREL_GUARD_FROM_PROGRAM);
}();

}  // namespace

std::string guardProgram() { return guardPath; }

void useGuardProgram(const std::string& path) { guardPath = path; }

// The temporary Fetch, and its transaction with it, lives until run has returned the status.
int fetch(Run& run) { return Fetch(run).run(); }

}  // namespace ombrel_fetch
