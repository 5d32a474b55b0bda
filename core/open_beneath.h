// Opening a directory below a directory descriptor without following any symlink on the way,
// so that what a path names cannot be steered out of the tree by a link someone put there.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_OPEN_BENEATH_H
#define OMBREL_CORE_OPEN_BENEATH_H

#include <string>
#include <vector>

namespace ombrel {
namespace core {

// Opens the directory at `parts` (single path components, no "..") below `rootFd` without
// following any symlink on the way: with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where
// the kernel has it, else one component at a time with O_NOFOLLOW. A directory its owner may
// search but not read is opened with O_PATH, which serves the *at calls. No parts: a copy of
// `rootFd`. Returns a close-on-exec descriptor, or -1 with errno when it cannot be opened
// (ELOOP or ENOTDIR where a component is a symlink or no directory).
int openDirectoryBelow(int rootFd, const std::vector<std::string>& parts);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_OPEN_BENEATH_H
