#include "core/unpack.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "archive/archive_judge.h"
#include "archive/archive_reader.h"
#include "archive/fetch_rules.h"
#include "core/failure.h"
#include "core/guard_process.h"
#include "core/staging.h"

namespace ombrel {
namespace core {
namespace {

// What names one version of the archive's contents: written into meanwhile, it differs in its
// size or modification time. (Its name may change at any time: it is read through the
// descriptor.)
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};
  bool operator==(const FileVersion& o) const {
    // Nanoseconds count too, so a rewrite to the same size within one second still shows where the
    // file system records such times.
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileVersion versionOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    fail(FailureKind::ArchiveUnusable, "cannot be examined: " + systemMessage(errno), errno);
  FileVersion v;
  v.device = st.st_dev;
  v.inode = st.st_ino;
  v.size = st.st_size;
  v.modified = st.st_mtim;
  return v;
}

// The bytes the unprivileged may still write on the directory's file system.
uint64_t freeSpace(int dirFd) {
  struct statvfs fs;
  // When the file system cannot be asked, the largest value stands for "no bound", and a bound
  // given by the caller still holds.
  if (::fstatvfs(dirFd, &fs) != 0) return std::numeric_limits<uint64_t>::max();
  // f_bavail counts units of f_frsize: 1000 units of 4096 give 4,096,000 bytes. The cast comes
  // first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

FailureKind kindOf(archive::ArchiveError::Kind kind) {
  switch (kind) {
    case archive::ArchiveError::Kind::Unreadable:
      return FailureKind::ArchiveUnusable;
    case archive::ArchiveError::Kind::Refused:
      return FailureKind::ArchiveRefused;
    case archive::ArchiveError::Kind::LimitExceeded:
      return FailureKind::ArchiveTooLarge;
    default:
      return FailureKind::ArchiveDamaged;
  }
}

// The paths below DIR that the archive names as directory members, as tar gives them.
std::set<std::string> directoryMembers(const archive::Inspection& inspection, unsigned strip) {
  std::set<std::string> paths;
  for (const archive::Entry& entry : inspection.entries) {
    if (entry.type != archive::EntryType::Directory) continue;
    std::vector<std::string> parts;
    if (!archive::unpackedPath(entry.name, strip, &parts)) continue;
    std::string path;
    // The parts "a" and "b" give "a/b". No parts at all give "", which the merge takes for DIR
    // itself.
    for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
    paths.insert(path);
  }
  return paths;
}

[[noreturn]] void tarFailed(const GuardReport& report) {
  Failure f;
  f.kind = FailureKind::TarFailed;
  f.tarStatus = report.status;
  f.tarStopped = report.stopped;
  f.tarDiagnostic = report.firstMemberError;
  f.member = report.member;
  // A stop is looked at before the status, so that the way tar ended because of it is not told as
  // tar's own failure.
  f.reason = report.stopped ? "tar was stopped" : describeExit(report.status);
  if (!report.firstMemberError.empty()) f.reason += ", first at member " + report.firstMemberError;
  throw CoreError(std::move(f));
}

[[noreturn]] void tarUnstartable(const GuardReport& report, const std::string& guardPath) {
  Failure f;
  f.kind = FailureKind::TarUnstartable;
  f.error = report.failedError;
  f.guardPath = guardPath;
  f.guardStage = report.failedStage;
  // Any stage but "exec" is set into the sentence after "could not", so the guard's stage names
  // must read as verbs there.
  f.reason = report.failedStage == "exec" ? systemMessage(report.failedError)
                                          : "the guard program could not " + report.failedStage +
                                                ": " + systemMessage(report.failedError);
  throw CoreError(std::move(f));
}

[[noreturn]] void stopped() { fail(FailureKind::Stopped, "the unpacking was stopped"); }

// Whether the caller asked for the unpacking to stop: its descriptor is readable.
bool stopAsked(int stopFd) {
  if (stopFd < 0) return false;
  pollfd p{stopFd, POLLIN, 0};
  // The timeout of 0 never waits. Nothing is read, so a request stays visible to later calls, and
  // closing the other end of a pipe counts as one too. A failed poll counts as no request.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Thrown out of the check's progress when the caller asks for a stop.
struct StopAsked {};

}  // namespace

std::vector<std::string> tarArguments(unsigned stripComponents) {
  // Where /proc/self/fd cannot be entered, "-" makes tar read its standard input instead. The "."
  // after -C is tar's working directory, so tar must be started in the staging tree.
  const bool procShowsDescriptors = ::access("/proc/self/fd", X_OK) == 0;
  std::vector<std::string> args = {"tar", "-zxf", procShowsDescriptors ? TAR_ARCHIVE : "-", "-C",
                                   "."};
  if (stripComponents > 0) args.push_back("--strip-components=" + std::to_string(stripComponents));
  // Run as root, tar would give files the owners and set-id bits the archive names: they
  // belong to the caller with the umask applied. A colon in a name would make tar take it for
  // a remote host.
  args.insert(args.end(), {"--no-same-owner", "--no-same-permissions", "--force-local"});
  return args;
}

StagedArchive::StagedArchive() = default;
StagedArchive::StagedArchive(StagedArchive&&) noexcept = default;
StagedArchive& StagedArchive::operator=(StagedArchive&&) noexcept = default;
StagedArchive::~StagedArchive() = default;

int StagedArchive::treeFd() const { return staging_ ? staging_->treeFd() : -1; }
int StagedArchive::displacedFd() const { return staging_ ? staging_->displacedFd() : -1; }

void StagedArchive::merged() {
  if (staging_) staging_->merged();
}

std::string StagedArchive::stagingName() const { return staging_ ? staging_->name() : ""; }

void StagedArchive::keep() {
  if (staging_) staging_->keep();
}

// The descriptors are only lent: this object must live until the plan made from the request is
// carried out. The mode stays AsTar, and a caller may change the request before planning.
MergeRequest StagedArchive::mergeRequest(int dirFd) const {
  MergeRequest merge;
  merge.treeFd = treeFd();
  merge.displacedFd = displacedFd();
  merge.dirFd = dirFd;
  merge.explicitDirectories = explicitDirectories_;
  // The archive may itself lie in DIR under a name it contains; device and inode recognise it
  // under whatever name it has.
  merge.protectedFiles.push_back(archive_);
  merge.reservedPrefix = STAGING_PREFIX;
  return merge;
}

StagedArchive stageArchive(const UnpackRequest& request) {
  StagedArchive staged;
  UnpackResult& result = staged.result_;
  const FileVersion before = versionOf(request.archiveFd);
  // tar reads the archive from the descriptor's offset; the check reads it by position.
  if (::lseek(request.archiveFd, 0, SEEK_SET) != 0)
    fail(FailureKind::ArchiveUnusable, "cannot be read: " + systemMessage(errno), errno);
  if (stopAsked(request.stopFd)) stopped();

  archive::Limits limits;
  const uint64_t free = freeSpace(request.dirFd);
  limits.maxUnpackedBytes = free;
  if (request.maxUnpackedBytes > 0)
    limits.maxUnpackedBytes = std::min(limits.maxUnpackedBytes, request.maxUnpackedBytes);
  const bool boundIsFreeSpace = limits.maxUnpackedBytes == free;

  staged.staging_.reset(
      new StagingDirectory(request.stagingParentFd >= 0 ? request.stagingParentFd : request.dirFd));
  const StagingDirectory& staging = *staged.staging_;

  GuardRequest guardRequest;
  guardRequest.guardPath = request.guardPath;
  guardRequest.archiveFd = request.archiveFd;
  guardRequest.directoryFd = staging.treeFd();
  guardRequest.program = tarArguments(request.stripComponents);
  guardRequest.landlock = request.landlock;
  guardRequest.diagnosticsFd = request.diagnosticsFd;
  guardRequest.stopFd = request.stopFd;
  guardRequest.stallBoundMs = request.stallBoundMs;
  guardRequest.silenceBoundMs = request.silenceBoundMs;
  GuardProcess guard(guardRequest);

  UnpackProgress progress;
  if (request.progress) request.progress(progress);

  // The check reads beside tar; its refusal stops tar at once, and nothing reaches DIR before
  // both have finished.
  archive::Inspection inspection;
  try {
    if (request.check) {
      inspection = archive::inspect(request.archiveFd, request.archiveShown, limits,
                                    [&](const archive::ReadProgress& read) {
                                      progress.members = read.members;
                                      progress.unpackedBytes = read.unpackedBytes;
                                      if (stopAsked(request.stopFd)) throw StopAsked();
                                    });
      archive::judgeForUnpacking(inspection, request.stripComponents);
    }
  } catch (const StopAsked&) {
    guard.stop();
    stopped();
  } catch (const archive::ArchiveError& e) {
    guard.stop();
    Failure f;
    f.kind = kindOf(e.kind());
    // The check's reason, without the archive's name: the caller says that once itself.
    f.reason = e.reason();
    f.refusal = e.refusal();
    f.member = e.member();
    if (e.limit() == archive::ArchiveError::Limit::UnpackedBytes && boundIsFreeSpace) {
      f.reason += ", the free space of its file system";
      f.freeSpace = true;
    }
    throw CoreError(std::move(f));
  }
  result.members = inspection.entries.size();
  result.unpackedBytes = inspection.unpackedBytes;
  progress.stage = UnpackStage::Checked;
  progress.members = result.members;
  progress.unpackedBytes = result.unpackedBytes;
  if (request.progress) request.progress(progress);

  const GuardReport report = guard.wait();
  result.landlockAbi = report.landlockAbi;
  if (report.stopRequested) stopped();
  if (!report.failedStage.empty()) tarUnstartable(report, request.guardPath);
  if (report.stopped || !WIFEXITED(report.status) || WEXITSTATUS(report.status) != 0)
    tarFailed(report);
  progress.stage = UnpackStage::Unpacked;
  if (request.progress) request.progress(progress);

  if (!(versionOf(request.archiveFd) == before))
    fail(FailureKind::ArchiveChanged, "the archive file was changed while it was unpacked");

  staged.explicitDirectories_ = directoryMembers(inspection, request.stripComponents);
  staged.archive_ = std::make_pair(before.device, before.inode);
  return staged;
}

UnpackResult mergeStaged(StagedArchive& staged, int dirFd) {
  // A copy: the merge's counts go into the returned result, while the one in staged stays as
  // staging left it.
  UnpackResult result = staged.result();
  result.merged = judgeAndMerge(staged.mergeRequest(dirFd));
  // Reached only when the merge succeeded; a throw from judgeAndMerge skips it, and the staging
  // directory is not told of a merge.
  staged.merged();
  return result;
}

UnpackResult unpackArchive(const UnpackRequest& request) {
  JournalOptions options;
  options.turnWaitMs = request.turnWaitMs;
  options.recovered = request.recovered;
  // Made (and earlier calls' journals recovered) before anything else; it goes last.
  Journal journal(request.dirFd, options);
  UnpackRequest inJournal = request;
  inJournal.stagingParentFd = journal.fd();
  StagedArchive staged = stageArchive(inJournal);
  journal.staging(staged.stagingName(), staged.treeFd(), staged.displacedFd());
  UnpackResult result = staged.result();
  try {
    MergeRequest merge = staged.mergeRequest(request.dirFd);
    if (request.shapeMerge) request.shapeMerge(staged.treeFd(), merge);
    MergePlan plan = planMerge(merge);
    result.merged = applyMerge(plan, &journal);
    journal.commit();
  } catch (...) {
    // DIR put back before the staging tree goes (a no-op when the merge did it or never
    // began); what DIR held lies in the staging tree when it could not be put back: it stays.
    journal.rollBack();
    if (journal.mustStay()) staged.keep();
    throw;
  }
  staged.merged();
  if (request.progress) {
    UnpackProgress progress;
    progress.stage = UnpackStage::Merged;
    progress.members = result.members;
    progress.unpackedBytes = result.unpackedBytes;
    request.progress(progress);
  }
  return result;
}

}  // namespace core
}  // namespace ombrel
