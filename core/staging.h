// The fresh directory a call unpacks into: made inside the output directory (or a journal in
// it) for one call, mode 0700, marked as the core's own at its making (ownership_mark.h), held
// locked while the call lives and removed at its end. One that a killed host left behind is
// removed by the next call in the same directory only when its mark proves it the caller's and
// no live call holds its lock; anything else under the reserved name is passed by.
//
//   PARENT/.ombrel-unpack.XXXXXX/     the staging directory (marked, locked with flock)
//     tree/                           what tar makes; its entries move into DIR
//     displaced/                      what DIR held where an entry replaced it, until the end
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_STAGING_H
#define OMBREL_CORE_STAGING_H

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "core/descriptor.h"
#include "core/ownership_mark.h"

namespace ombrel {
namespace core {

// Every directory the core makes in DIR for itself (a staging directory, a journal) is named so;
// a member of that name at the top of DIR is refused.
extern const char* const STAGING_PREFIX;  // ".ombrel-unpack."

// Whether the entry `name` of the directory open on `dirFd` is still the file open on `fd`.
bool stillNamed(int dirFd, const std::string& name, int fd);

// Makes a directory named with the prefix and random characters in the directory open on
// `parentFd`, mode 0700 whatever the umask, locked (flock) and marked of `kind`, its name into
// `name`; returns it open. Throws CoreError DirectoryUnusable naming `what` ("cannot make an
// unpacking directory in it: ...") when it cannot, nothing left behind.
Descriptor makeMarkedDirectory(int parentFd, MarkKind kind, std::string& name,
                               const std::string& what);

class StagingDirectory {
 public:
  // Removes stale staging directories of DIR (open on `dirFd`; the object keeps a copy of the
  // descriptor), then makes and locks a new one, with its subdirectories tree/ and displaced/,
  // all mode 0700 whatever the umask. Throws CoreError DirectoryUnusable with the errno and a
  // reason naming the step ("cannot make an unpacking directory in it: Permission denied")
  // when it cannot.
  explicit StagingDirectory(int dirFd);
  // Removes the staging directory and all it holds, when DIR still holds it under its name
  // (nothing is thrown). Its making and removal are no change to DIR: DIR's access and
  // modification times are put back as they were before it was made or, once merged() was
  // called, as the merge left them (where the caller may set them: on DIR it owns).
  ~StagingDirectory();
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  const std::string& name() const { return name_; }  // its name in DIR
  int treeFd() const { return tree_.get(); }
  int displacedFd() const { return displaced_.get(); }
  // What tar made was merged into DIR: DIR keeps the times the merge gave it.
  void merged() { merged_ = true; }
  // It holds what must not go (a put-back of DIR that failed): it stays, marked, for the next
  // call to recover.
  void keep() { keep_ = true; }

 private:
  Descriptor dir_;  // DIR
  std::string name_;
  Descriptor lock_;  // the staging directory, flock'ed; never passed on
  Descriptor tree_;
  Descriptor displaced_;
  timespec dirTimes_[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // DIR's, before
  bool merged_ = false;
  bool keep_ = false;
};

// Removes stale staging directories in DIR; returns how many it removed. A staging directory
// is stale when it is named with the prefix, carries the core's mark of kind Unpacking for that
// very directory in DIR (openMarked: the caller's, closed to others), and its lock is free; the
// lock is held while it is removed. Anything else named so is passed by (another user's, one
// without the mark, a journal, a live call's), and so is what cannot be listed or removed.
unsigned removeStaleStaging(int dirFd);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_STAGING_H
