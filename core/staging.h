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

#include <string>

#include "descriptor.h"

namespace ombrel {
namespace core {

// Every staging directory's name begins so; a member of that name at the top of DIR is refused.
extern const char* const STAGING_PREFIX;  // ".ombrel-unpack."

class StagingDirectory {
 public:
  // Removes stale staging directories of DIR (open on `dirFd`), then makes and locks a new one.
  // Throws CoreError DirectoryUnusable with the errno when it cannot.
  explicit StagingDirectory(int dirFd);
  // Removes the staging directory and all it holds (nothing is thrown).
  ~StagingDirectory();
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  const std::string& name() const { return name_; }  // its name in DIR
  int treeFd() const { return tree_.get(); }
  int displacedFd() const { return displaced_.get(); }

 private:
  int dirFd_;
  std::string name_;
  Descriptor lock_;  // the staging directory, flock'ed; never passed on
  Descriptor tree_;
  Descriptor displaced_;
};

// Removes stale staging directories in DIR; returns how many it removed. A staging directory
// is stale when it is owned by the caller's effective user and its lock is free.
unsigned removeStaleStaging(int dirFd);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_STAGING_H
