// Calls on the entries of a directory through its descriptor, for the judgement and the merge:
// modes and times set through a descriptor that may be opened with O_PATH, a symlink's target,
// the names of an entry's extended attributes, and whether an entry is a given file.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_ENTRY_CALLS_H
#define OMBREL_CORE_ENTRY_CALLS_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace ombrel {
namespace core {

// The path of a descriptor in /proc: "/proc/self/fd/N".
std::string procPath(int fd);

// fchmod and futimens that also serve a descriptor opened with O_PATH. 0, or -1 with errno.
int setMode(int fd, mode_t mode);
int setTimes(int fd, const timespec times[2]);

// Gives the directory open on `fd` owner write permission when `mode` (its mode) lacks it;
// whether it did.
bool openUp(int fd, mode_t mode);

// The target of the symlink `name` in the directory open on `dirFd`; false with errno.
bool readLinkAt(int dirFd, const std::string& name, std::string& target);

// The names of the extended attributes of `name` in the directory open on `dirFd`, without
// following a symlink; false with errno when they cannot be listed.
bool attributeNames(int dirFd, const std::string& name, bool isSymlink,
                    std::vector<std::string>& names);

inline bool sameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_ENTRY_CALLS_H
