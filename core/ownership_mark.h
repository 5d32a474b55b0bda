// The proof that a directory in DIR is the core's own: the mark the core writes inside each
// directory it makes there for itself (an unpacking directory, a journal) at the moment it makes
// it. A name is only a name: another user who may write DIR can rename any directory into a
// reserved one, so the core removes, empties or enters a directory under a reserved name only
// when it carries the core's mark for that very directory in that very DIR:
//   - it is a directory, not a symlink, owned by the caller's effective user, and no one else
//     may enter, list or write it (no group or other bits);
//   - it holds the file ".ombrel-mark", a regular file of the caller's with one link and no
//     group or other bits, whose text is
//         ombrel mark 1\n<kind>\n<device> <inode>\n<DIR's device> <DIR's inode>\n
//     with the directory's own identity and DIR's, in decimal.
// A directory moved in from elsewhere (another DIR, another file system, one of another
// user's) or made by hand fails one of these; so does a copy of a mark.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_OWNERSHIP_MARK_H
#define OMBREL_CORE_OWNERSHIP_MARK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/descriptor.h"

namespace ombrel {
namespace core {

extern const char* const MARK_NAME;  // ".ombrel-mark"

// What the core makes in DIR, each with its own kind in the mark.
enum class MarkKind {
  Unpacking,  // an unpacking (staging) directory
  Journal,    // a journal of changes to DIR
};

enum class MarkVerdict {
  Ours,          // the core's own, as above
  Missing,       // DIR holds nothing under the name
  NotDirectory,  // a file, a symlink, a device ...
  OtherOwner,    // a directory of another user's
  OpenToOthers,  // the caller's, but group or others may enter, list or write it
  Unmarked,      // the caller's, closed to others, but without a mark (or one that cannot be read)
  OtherMark,     // its mark is of another directory, another DIR or another kind
};

// Writes the mark into the directory open on `ownFd`, which the caller just made in DIR (open
// on `dirFd`) and opened without following symlinks; with `durable` the mark's file and the
// directory are synced. Returns 0 or the errno of the step that failed (the mark is then gone).
int writeMark(int dirFd, int ownFd, MarkKind kind, bool durable);

// Judges the directory open on `ownFd` (opened below DIR, open on `dirFd`, without following
// symlinks) as above.
MarkVerdict judgeMarked(int dirFd, int ownFd, MarkKind kind);

// Opens DIR's entry `name` (no symlink followed, O_DIRECTORY) and judges it. `opened` holds the
// directory when the verdict is Ours, and nothing otherwise; `owner` the entry's owner when it
// could be examined.
MarkVerdict openMarked(int dirFd, const std::string& name, MarkKind kind, Descriptor& opened,
                       uid_t* owner = nullptr);

// Removes DIR's entry `name`, a directory of the core's open on `ownFd`, with everything in it:
// the entries named in `last` after all others, in that order, and its mark at the very end. A
// removal cut short by a crash leaves a directory that still proves itself the core's, which the
// next call removes, never one that holds anything without its mark. Returns "" or what failed
// (removeEntryAt's text).
std::string removeMarked(int dirFd, const std::string& name, int ownFd,
                         const std::vector<std::string>& last = {});

// Whether DIR's entry `name` is what a removal cut short between the mark and the directory
// leaves: an empty directory of the caller's, closed to others. Such an entry holds nothing to
// lose, and rmdir takes nothing else; removeEmptyLeftover() removes it and says whether it did.
bool removeEmptyLeftover(int dirFd, const std::string& name);

// How a verdict reads after the entry's name: "is not a directory", "belongs to user 1000",
// "may be entered by others", "carries no mark of ombrel's", "carries the mark of another
// directory".
std::string describeVerdict(MarkVerdict verdict, uid_t owner);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_OWNERSHIP_MARK_H
