// The record of what a fetch placed in DIR, so that DIR mirrors the board: the names at the
// top of DIR that the last successful fetch moved in, each with the device and inode it had.
// It lies beside NAME as the hidden .NAME.ombrel-fetch.placed (mode 0600), is written by the
// commit of the fetch that placed them and replaced by the next one (a record under the name
// earlier versions gave it, NAME.ombrel-fetch.placed, is read once and renamed). A later fetch
// removes, in its own transaction, every recorded name that its archive no longer holds, but
// only where DIR still holds the very entry the record names (the same device and inode): what
// a user put there meanwhile, under a placed name or any other, is never touched.
//
// The file: the line "ombrel-fetch placed names 1", then one record per name, each
// "DEVICE INODE NAME" ended by a NUL byte (a name may hold any byte but NUL and '/').
#ifndef OMBREL_FETCH_PLACED_NAMES_H
#define OMBREL_FETCH_PLACED_NAMES_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ombrel_fetch {

struct PlacedName {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

// The file's bytes for `names`.
std::string formatPlacedNames(const std::vector<PlacedName>& names);
// The names in `bytes`; false when it is no such file.
bool parsePlacedNames(const std::string& bytes, std::vector<PlacedName>* names);

struct PlacedRecord {
  std::vector<PlacedName> names;
  // Set when a file lies there that the tool does not trust (another user's, open to others,
  // no regular file, not in the format): why, for a warning; `names` is then empty.
  std::string distrusted;
};

// The record `fileName` in the directory open on `dirFd`: none (absent), or what it holds. Only
// a regular file of the user running the tool, writable by no one else, is read (a symlink is
// not followed); anything else is distrusted. Throws std::system_error when it cannot be read.
PlacedRecord readPlacedRecord(int dirFd, const std::string& fileName);

// The names of `record` that the new top-level names of DIR (`newNames`) no longer hold and
// that DIR (open on `dirFd`) still holds as they were placed: what the fetch removes.
std::vector<std::string> namesToRemove(const PlacedRecord& record,
                                       const std::vector<std::string>& newNames, int dirFd);

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_PLACED_NAMES_H
