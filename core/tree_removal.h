// The removal of a tree through directory descriptors, one directory open at a time, so that
// neither the length of a name nor the depth of a tree can stop it, and no symlink is followed.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_TREE_REMOVAL_H
#define OMBREL_CORE_TREE_REMOVAL_H

#include <functional>
#include <string>
#include <vector>

namespace ombrel {
namespace core {

// Removes the entry `name` of the directory open on `dirFd` and, for a directory, everything
// below it, without following any symlink. An absent entry is no failure. Directories that
// deny their owner the right to list or change them are opened up first. Returns "" or what
// failed, with the system's reason (`shownAs` names the entry in that text). A directory of
// the tree moved elsewhere during the removal stops it there ("it was moved during removal").
// `entered`, when given, is called with the shown path of each directory as it is entered.
std::string removeEntryAt(int dirFd, const std::string& name, const std::string& shownAs,
                          const std::function<void(const std::string&)>& entered = {});

// The names in the directory open on `fd` ("." and ".." left out); false (with errno) when it
// cannot be read.
bool listDirectory(int fd, std::vector<std::string>& names);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_TREE_REMOVAL_H
