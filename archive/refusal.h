// Why an archive, or what it unpacked, is refused: one cause for each rule of the archive check
// (archive_reader.h, archive_judge.h) and of the judgement of the unpacked tree on disk
// (core/tree_merge.h), with the member or entry it concerns and the names, figures and system
// error that the rule involves. The library and the tools word a refusal from these fields
// (describeRefusal), never from another component's text.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_ARCHIVE_REFUSAL_H
#define OMBREL_ARCHIVE_REFUSAL_H

#include <cstdint>
#include <string>

namespace ombrel {
namespace archive {

// What a tar member is.
enum class EntryType {
  Regular,
  Directory,
  Symlink,
  HardLink,
  CharDevice,
  BlockDevice,
  Fifo,
  Socket,
  Other
};

enum class RefusalCause {
  None,
  // The reading of the tar stream: what tar could read otherwise than other readers do.
  LoneZeroBlock,            // a lone zero block, then more data
  ExtendedHeaderTwice,      // detail: "GNU long name", "GNU long link", "pax extended header"
  ExtendedHeaderTooLarge,   // detail: the header's kind; count: its size; bound
  PaxAndGnuNames,           // a pax path or linkpath and a GNU long name or link
  NameHoldsNul,             // detail: "name", "link target", "pax path", "GNU long name", ...
  NameHoldsNewline,         // detail: as NameHoldsNul
  NameTooLong,              // detail: as NameHoldsNul; count: its bytes; bound
  ComponentTooLong,         // detail: "name" or "link target"; count: the component's bytes; bound
  NoName,                   // a member without a name
  SparseMember,             // a GNU sparse member ('S')
  UnknownType,              // detail: the type flag as shown
  NamedAsUnpackDirectory,   // a member other than a directory named "/", "./", ...
  SlashFileWithData,        // a regular file named with a trailing slash; count: its data
  DataWithoutRoom,          // a member of a type without data, with data; count: its bytes
  LinkTargetForNoLink,      // a long link or pax linkpath for a member that is no link
  HardLinkToDirectoryName,  // target: the hard link's target, ending in '/' or '.'
  EmptySymlinkTarget,       // a symlink with an empty target
  NameEndsAsDirectory,      // a member other than a directory whose name ends in '/' or '.'
  NamesTooLarge,            // the names take more than `bound` bytes
  NulBeforeDigits,          // detail: the numeric field ("size", "mode", ...)
  BlanksBeforeDigits,       // detail: as NulBeforeDigits
  PaxLengthBlanks,          // blanks or tabs around a pax record's length
  PaxKeywordHoldsNul,       // a NUL inside a pax keyword
  PaxSparse,                // detail: the pax keyword (GNU.sparse.*)
  GlobalPaxSetsName,        // detail: "path", "linkpath" or "size"
  PaxSetsTwice,             // detail: as GlobalPaxSetsName
  PaxSetsEmpty,             // detail: as GlobalPaxSetsName
  // What unpacking the members would create (archive_judge.h).
  TooManyNames,               // bound: the paths the judgement keeps
  AbsoluteOnceStripped,       // count: the components stripped
  LinkAbsoluteOnceStripped,   // target: the hard link's target; count: the components stripped
  SpecialFile,                // memberType: the device, FIFO or socket
  UnknownTypeForUnpacking,    // a member of a type plain archives do not use
  NoNameOnDisk,               // the strip leaves no name
  SymlinkToAbsolute,          // target: the absolute link target
  HardLinkToNonMember,        // target: the hard link's target
  HardLinkToNonFile,          // target: the hard link's target
  HardLinkToSymlinkOut,       // target: the symlink linked to; way: where it leads
  SymlinkOut,                 // target: the link target; way: where it leads
  PathThroughDiskSymlink,     // other: the directory's symlink passed; way (via: a name on it)
  PathThroughEarlierSymlink,  // other: the name an earlier member made a symlink
  PathThroughEarlierFile,     // other: the name an earlier member made a file
  PathThroughDiskFile,        // other: the directory's file passed
  OverEarlierSymlink,         // memberType; other: the name an earlier member made a symlink
  OverEarlierDirectory,       // memberType; other: the name earlier members made a directory
  OverEarlierFile,            // memberType; other: the name an earlier member made a file
  // What tar made, judged on disk (core/tree_merge.h); member: the entry below DIR.
  SetUserIdFile,
  SetGroupIdFile,
  SetUserIdDirectory,
  WritableByEveryone,
  DirectoryNotEnterable,
  SpecialFileOnDisk,         // memberType: the device, FIFO or socket (Other: anything else)
  EntryUnexaminable,         // error: why it could not be examined
  DirectoryUnreadable,       // error: why it could not be read
  SymlinkUnreadable,         // error: why the link could not be read
  TreeUnexaminable,          // error: why the unpacked tree could not be examined
  ExtendedAttribute,         // detail: the attribute's name
  LinksOutsideTree,          // count: the file's links; bound: those inside the tree
  ReservedName,              // detail: what the name is kept for
  ReplacesArchive,           // it would replace the archive being unpacked
  FollowsDirectorySymlink,   // other: DIR's symlink; otherTarget: its target; way
  FileWhereDirectoryNeeded,  // other: the file in DIR
  ReplacesNonEmptyDirectory,
  SharesPlace,              // target: the other entry; other: the place in DIR
  FollowedWayReplaced,      // other: DIR's symlink followed; via: what the archive replaces on it
  SymlinkToAbsoluteOnDisk,  // target: the link target
  SymlinkOutOnDisk,         // target: the link target; way
};

// Where a symlink that does not stay inside leads.
enum class LinkWay {
  None,
  Out,             // out of the directory (via: a symlink passed, viaTarget: its target)
  Absolute,        // to an absolute path (via: a symlink passed, viaTarget: its target)
  TooMany,         // through more than `bound` symlinks
  Loop,            // round in a loop
  Reserved,        // into a reserved name (via: the name; detail: what it is kept for)
  NoDirectory,     // to no directory
  Missing,         // to `via`, which does not exist
  NotDirectory,    // through `via`, which is no directory
  EarlierSymlink,  // through `via`, which an earlier member made a symlink
};

struct Refusal {
  RefusalCause cause = RefusalCause::None;
  // The member as the archive names it (after the strip, where the judgement strips), or the
  // entry below DIR; empty for a member that has no name yet.
  std::string member;
  uint64_t memberNumber = 0;  // for a member named by its place (1 for the first), or 0
  EntryType memberType = EntryType::Other;
  // The other name the rule concerns: the link target, the other member or entry.
  std::string target;
  std::string other;        // a name on the member's way (see the causes)
  std::string otherTarget;  // that name's link target, where it is a symlink
  LinkWay way = LinkWay::None;
  std::string via;        // a name on the link's way (see LinkWay)
  std::string viaTarget;  // its target
  std::string detail;     // a field, keyword, attribute or role (see the causes)
  uint64_t count = 0;
  uint64_t bound = 0;
  int error = 0;  // the system's errno
};

// The cause's name as written here ("SymlinkOut"), for logs and test messages.
const char* causeName(RefusalCause cause);

// Whether the cause is one of the judgement on disk (core/tree_merge.h).
bool foundOnDisk(RefusalCause cause);

// The refusal in one sentence, every name from outside shown as shown_text.h shows it:
//   found in the archive: "member top/dev is refused: it is a character device";
//   found on disk:        "'top/dev' is a character device".
std::string describeRefusal(const Refusal& refusal);

}  // namespace archive
}  // namespace ombrel

#endif  // OMBREL_ARCHIVE_REFUSAL_H
