// Opening the files the core works on: the output directory once, and everything after relative
// to it.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_OUTPUT_FILE_H
#define OMBREL_CORE_OUTPUT_FILE_H

#include <string>

#include "core/descriptor.h"

namespace ombrel {
namespace core {

// Opens the directory `path` (following symlinks, as a path the user gave). -1 with errno set
// when it cannot.
Descriptor openDirectory(const std::string& path);

// `path` relative to a directory descriptor: the same file as dir + "/" + path names by plain
// text (leading slashes of `path` dropped, since the join makes them part of a relative path).
std::string relativeToDirectory(const std::string& path);

// Opens the output file `name` relative to `dirFd` (AT_FDCWD for the working directory) for
// writing, creating it (mode 0666 less the umask) or emptying it. Only a regular file is ever
// opened: a symlink as the last component is not followed, and a FIFO, device or socket is not
// opened for writing. A file this call made and cannot use is removed again. Throws CoreError
// OutputUnopenable with the errno.
Descriptor openOutputFile(int dirFd, const std::string& name, bool append = false,
                          bool truncate = true);

// Opens the archive `name` relative to `dirFd` for reading: a regular file only, never a FIFO
// or device. Throws CoreError ArchiveUnusable with the errno.
Descriptor openArchive(int dirFd, const std::string& name);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_OUTPUT_FILE_H
