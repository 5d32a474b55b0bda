// The fresh directory a call unpacks into: made inside the output directory for one call, mode
// 0700, held locked while the call lives and removed at its end. One that a killed host left
// behind (its name is the library's, its owner the caller, and no live call holds its lock) is
// removed by the next call in the same directory.
//
//   DIR/.ombrel-unpack.XXXXXX/        the staging directory (locked with flock)
//     tree/                           what tar makes; its entries move into DIR
//     displaced/                      what DIR held where an entry replaced it, until the end
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_STAGING_H
#define OMBREL_CORE_STAGING_H

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "descriptor.h"

namespace ombrel {
namespace core {

// Every staging directory's name begins so; a member of that name at the top of DIR is refused.
extern const char* const STAGING_PREFIX;  // ".ombrel-unpack."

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

 private:
  Descriptor dir_;  // DIR
  std::string name_;
  Descriptor lock_;  // the staging directory, flock'ed; never passed on
  Descriptor tree_;
  Descriptor displaced_;
  timespec dirTimes_[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // DIR's, before
  bool merged_ = false;
};

// Removes stale staging directories in DIR; returns how many it removed. A staging directory
// is stale when it is a directory (not a symlink) named with the prefix, owned by the caller's
// effective user, and its lock is free; the lock is held while it is removed. Anything else
// named so is left alone (another user's, or a live call's), and so is what cannot be listed or
// removed.
unsigned removeStaleStaging(int dirFd);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_STAGING_H
