// Judges what unpacking a read archive (archive_reader.h) would create below a directory, from
// its members alone: the library and the tools judge an archive with it before they unpack it,
// and ombrel-pack before it calls an image good.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_ARCHIVE_JUDGE_H
#define OMBREL_ARCHIVE_JUDGE_H

#include <string>

#include "archive/archive_reader.h"

namespace ombrel {
namespace archive {

// Throws ArchiveError(Refused) naming a member that unpacking into a directory must not
// create, and why, with the names as tar gives them after `stripComponents` leading components
// are dropped (unpackedPath in fetch_rules.h):
//   - a device node, FIFO, socket or member of an unknown type;
//   - a symlink whose target is absolute or, resolved from the link's own directory through
//     the other symlinks on its way, leads out of the directory (a loop or a chain of more than
//     40 links counts as leading out);
//   - a hard link to anything but a file or symlink an earlier member made (one to a symlink
//     is judged as that symlink in the hard link's directory);
//   - a member whose path passes through a name an earlier member made a symlink or a file;
//   - a name given twice, unless both times as a directory or both times as a regular file or
//     hard link (so no directory over an earlier symlink, no symlink over an earlier file).
// Archives that tools write from a tree of files never do any of these. Members that the
// strip leaves without a name are skipped, as tar does. The work is linear in the number and
// length of the names: each symlink is resolved once. The tree of names it keeps is bounded
// (262144 paths); an archive that names more is refused ("too many names").
void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents);

// The same judgement for unpacking into `directory` as it is now, each name met looked at once
// with lstat. A member's path may pass through a symlink already there (as tar unpacks through
// it) only when it leads to a directory inside; the names on that way are then held as
// directories, so that no later member changes where it leads. A member's path through a file
// already there is refused. A member other than a directory over a symlink already there
// replaces it, as tar does. Symlinks already there are followed too where an archive link's
// target passes them, so that links that each stay inside cannot together lead out.
void judgeForUnpacking(const Inspection& inspection, unsigned stripComponents,
                       const std::string& directory);

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_JUDGE_H
