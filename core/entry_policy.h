// What the judgement on disk asks of one entry of the staged tree, given what lstat and the
// listing of its extended attributes said of it: a pure function, with no disk behind it.
//
// An entry is refused when it is:
//   - anything but a directory, a regular file or a symlink (device nodes, FIFOs, sockets);
//   - a file with the set-user-ID or set-group-ID bit, a directory with the set-user-ID bit,
//     a file or directory writable by everyone, a directory its owner cannot enter;
//   - one whose extended attributes could not be listed (with the errno);
//   - one with extended attributes, but an LSM's label (security.selinux) and, where DIR's
//     default ACL gives them to every new entry, the POSIX ACLs.
// What needs more than the entry (hard links, symlinks' ways, names, what DIR holds) is judged
// by the planner (tree_merge.h).
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_ENTRY_POLICY_H
#define OMBREL_CORE_ENTRY_POLICY_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "archive/refusal.h"

namespace ombrel {
namespace core {

struct EntryFacts {
  std::string path;  // below the top of the staged tree: where the archive puts it in DIR
  mode_t mode = 0;   // lstat's st_mode
  // Its extended attributes' names, when they could be listed (attributesError 0), else the
  // errno of the listing.
  std::vector<std::string> attributes;
  int attributesError = 0;
  // The staged tree's top has a default ACL: every new entry has the POSIX ACLs it gives.
  bool aclInherited = false;
};

// The refusal of the entry (cause None: it is accepted).
archive::Refusal judgeEntryFacts(const EntryFacts& facts);

// The refusal of the mode bits alone (cause None: accepted), for the staged tree's top when the
// archive names it as a directory member.
archive::Refusal judgeEntryMode(const std::string& path, mode_t mode);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_ENTRY_POLICY_H
