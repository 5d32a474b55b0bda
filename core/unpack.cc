#include "unpack.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "archive_judge.h"
#include "archive_reader.h"
#include "failure.h"
#include "fetch_rules.h"
#include "guard_process.h"
#include "staging.h"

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
  if (::fstatvfs(dirFd, &fs) != 0) return std::numeric_limits<uint64_t>::max();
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

// The check's texts name the archive first; the caller says that once itself.
std::string withoutName(const std::string& text, const std::string& name) {
  if (!name.empty() && text.compare(0, name.size() + 2, name + ": ") == 0)
    return text.substr(name.size() + 2);
  return text;
}

// The paths below DIR that the archive names as directory members, as tar gives them.
std::set<std::string> directoryMembers(const archive::Inspection& inspection, unsigned strip) {
  std::set<std::string> paths;
  for (const archive::Entry& entry : inspection.entries) {
    if (entry.type != archive::EntryType::Directory) continue;
    std::vector<std::string> parts;
    if (!archive::unpackedPath(entry.name, strip, &parts)) continue;
    std::string path;
    for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
    paths.insert(path);
  }
  return paths;
}

[[noreturn]] void tarFailed(const GuardReport& report) {
  Failure f;
  f.kind = FailureKind::TarFailed;
  f.tarStatus = report.status;
  f.tarDiagnostic = report.firstMemberError;
  f.member = report.member;
  f.reason = report.stopped ? "tar was stopped" : describeExit(report.status);
  if (!report.firstMemberError.empty()) f.reason += ", first at member " + report.firstMemberError;
  throw CoreError(std::move(f));
}

[[noreturn]] void tarUnstartable(const GuardReport& report, const std::string& guardPath) {
  Failure f;
  f.kind = FailureKind::TarUnstartable;
  f.error = report.failedError;
  f.guardPath = guardPath;
  f.reason = report.failedStage == "exec" ? systemMessage(report.failedError)
                                          : "the guard program could not " + report.failedStage +
                                                ": " + systemMessage(report.failedError);
  throw CoreError(std::move(f));
}

}  // namespace

std::vector<std::string> tarArguments(unsigned stripComponents) {
  std::vector<std::string> args = {"tar", "-zxf", "-", "-C", "."};
  if (stripComponents > 0) args.push_back("--strip-components=" + std::to_string(stripComponents));
  // Run as root, tar would give files the owners and set-id bits the archive names: they
  // belong to the caller with the umask applied. A colon in a name would make tar take it for
  // a remote host.
  args.insert(args.end(), {"--no-same-owner", "--no-same-permissions", "--force-local"});
  return args;
}

UnpackResult unpackArchive(const UnpackRequest& request) {
  UnpackResult result;
  const FileVersion before = versionOf(request.archiveFd);
  // tar reads the archive from the descriptor's offset; the check reads it by position.
  if (::lseek(request.archiveFd, 0, SEEK_SET) != 0)
    fail(FailureKind::ArchiveUnusable, "cannot be read: " + systemMessage(errno), errno);

  archive::Limits limits;
  const uint64_t free = freeSpace(request.dirFd);
  limits.maxUnpackedBytes = free;
  if (request.maxUnpackedBytes > 0)
    limits.maxUnpackedBytes = std::min(limits.maxUnpackedBytes, request.maxUnpackedBytes);
  const bool boundIsFreeSpace = limits.maxUnpackedBytes == free;

  StagingDirectory staging(request.dirFd);

  GuardRequest guardRequest;
  guardRequest.guardPath = request.guardPath;
  guardRequest.archiveFd = request.archiveFd;
  guardRequest.directoryFd = staging.treeFd();
  guardRequest.program = tarArguments(request.stripComponents);
  guardRequest.landlock = request.landlock;
  guardRequest.diagnosticsFd = request.diagnosticsFd;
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
                                    });
      archive::judgeForUnpacking(inspection, request.stripComponents);
    }
  } catch (const archive::ArchiveError& e) {
    guard.stop();
    std::string reason = withoutName(e.what(), request.archiveShown);
    if (e.kind() == archive::ArchiveError::Kind::LimitExceeded && boundIsFreeSpace &&
        reason.find(" takes the unpacked size past ") != std::string::npos)
      reason += ", the free space of its file system";
    fail(kindOf(e.kind()), reason);
  }
  result.members = inspection.entries.size();
  result.unpackedBytes = inspection.unpackedBytes;
  progress.stage = UnpackStage::Checked;
  progress.members = result.members;
  progress.unpackedBytes = result.unpackedBytes;
  if (request.progress) request.progress(progress);

  const GuardReport report = guard.wait();
  result.landlockAbi = report.landlockAbi;
  if (!report.failedStage.empty()) tarUnstartable(report, request.guardPath);
  if (report.stopped || !WIFEXITED(report.status) || WEXITSTATUS(report.status) != 0)
    tarFailed(report);
  progress.stage = UnpackStage::Unpacked;
  if (request.progress) request.progress(progress);

  if (!(versionOf(request.archiveFd) == before))
    fail(FailureKind::ArchiveChanged, "the archive file was changed while it was unpacked");

  MergeRequest merge;
  merge.treeFd = staging.treeFd();
  merge.displacedFd = staging.displacedFd();
  merge.dirFd = request.dirFd;
  merge.explicitDirectories = directoryMembers(inspection, request.stripComponents);
  merge.protectedFiles.emplace_back(before.device, before.inode);
  merge.reservedPrefix = STAGING_PREFIX;
  result.merged = judgeAndMerge(merge);
  staging.merged();
  progress.stage = UnpackStage::Merged;
  if (request.progress) request.progress(progress);
  return result;
}

}  // namespace core
}  // namespace ombrel
