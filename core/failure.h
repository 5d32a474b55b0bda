// The core's failures, typed: what kind of thing failed, on what (a member, a PROM address, the
// first word), and with which system error, so that the library and the tools each word them
// their own way without reading English text.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_FAILURE_H
#define OMBREL_CORE_FAILURE_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "archive/refusal.h"
#include "core/descriptor.h"  // systemMessage

namespace ombrel {
namespace core {

enum class FailureKind {
  // Copying the archive out of the PROM.
  OutputUnopenable,  // the output file cannot be opened (or is no regular file)
  OutputUnwritable,  // a write or the close of the output file failed
  WrongMagic,        // the first word's upper 16 bits are not the gzip magic
  NoEnd,             // no erased word below the scan bound (or the start is at or past it)
  // Unpacking.
  DirectoryUnusable,  // the output directory cannot be opened, or no unpacking directory made in it
  ArchiveUnusable,    // the archive file cannot be opened or read, or is no regular file
  ArchiveDamaged,     // not gzip data, cut short, or corrupt
  ArchiveRefused,     // the check refuses a member before anything reaches the directory
  ArchiveTooLarge,    // over a limit: the free space of the directory's file system, the members
  ArchiveChanged,     // the archive file changed while it was unpacked
  GuardUnavailable,   // the guard program that starts tar is missing or not executable
  TarUnstartable,     // the guard could not limit or start tar
  TarFailed,          // tar ended with a failure
  TarStalled,         // tar did nothing for the stall bound, or the guard fell silent: killed
  TreeRefused,        // what tar made, judged on disk, is refused
  MergeFailed,        // moving what tar made into the directory failed; it was put back
  Stopped,            // the caller stopped the unpacking (UnpackRequest::stopFd)
};

struct Failure {
  FailureKind kind = FailureKind::TarFailed;
  // One sentence without the archive's or the directory's name: "member top/dev is refused: it
  // is a character device", "exit status 2".
  std::string reason;
  // The member or entry the failure concerns, as it lies below the directory ("" when none).
  std::string member;
  // ArchiveRefused, TreeRefused: the rule that refuses it, with the member and the other names
  // it concerns; `reason` is its describeRefusal().
  archive::Refusal refusal;
  int error = 0;  // the system's errno, when a call failed
  // The PROM addresses: the scan's start, and where it ended or failed.
  uint32_t startAddress = 0;
  uint32_t address = 0;
  uint32_t firstWord = 0;  // the word at the start address, once read
  // TarFailed: tar's wait status and its first diagnostic naming a member, without "tar: ".
  int tarStatus = 0;
  bool tarStopped = false;  // tar was stopped, not ended by itself
  std::string tarDiagnostic;
  // Where the guard program was looked for (GuardUnavailable, TarUnstartable).
  std::string guardPath;
  // TarUnstartable: the guard's stage that failed ("exec": tar was not found on PATH or could
  // not be run; "landlock", "seccomp", ...: guard/guard_protocol.h), "" when the guard program
  // itself could not be started.
  std::string guardStage;
  // ArchiveTooLarge: the bound passed was the free space of the directory's file system, not a
  // bound of the caller's.
  bool freeSpace = false;
};

class CoreError : public std::runtime_error {
 public:
  explicit CoreError(Failure failure)
      : std::runtime_error(failure.reason), failure_(std::move(failure)) {}
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_;
};

// Throws a CoreError of `kind` with `reason` and, optionally, the errno and member.
[[noreturn]] void fail(FailureKind kind, const std::string& reason, int error = 0,
                       const std::string& member = "");

// Throws a CoreError of `kind` (ArchiveRefused or TreeRefused) for `refusal`, with its member
// and errno.
[[noreturn]] void refuse(FailureKind kind, const archive::Refusal& refusal);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_FAILURE_H
