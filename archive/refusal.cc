/*
 * Turns a Refusal, a cause with its names and figures, into one English sentence, and a cause into
 * its identifier. describeRefusal asks foundOnDisk which of the two judgements the cause belongs
 * to, then leaves the wording to onDiskSentence, or puts the member's name in front of what
 * inArchive returns. Both build on the same small helpers, whose fragments are cut to fit the
 * middle of a sentence, so a change to one fragment shows in several messages. Nothing here keeps
 * state or examines an archive or a disk. The sentences rely on the caller having filled the
 * fields that belong to the cause.
 */
#include "archive/refusal.h"

#include <system_error>

#include "archive/shown_text.h"

namespace ombrel {
namespace archive {
namespace {

using text::shown;

// A name of the tree on disk in quotes ('top/a'; '.' for the directory itself).
std::string onDisk(const std::string& path) { return text::quoted(path.empty() ? "." : path); }

// The article is part of the phrase, because callers put it straight after "it is " or begin a
// clause with it, as in "a FIFO over top/a". EntryType::Other has no case of its own and reads "a
// special file".
std::string typeWord(EntryType t) {
  switch (t) {
    case EntryType::CharDevice:
      return "a character device";
    case EntryType::BlockDevice:
      return "a block device";
    case EntryType::Fifo:
      return "a FIFO";
    case EntryType::Socket:
      return "a socket";
    case EntryType::Directory:
      return "a directory";
    case EntryType::Symlink:
      return "a symlink";
    case EntryType::HardLink:
      return "a hard link";
    case EntryType::Regular:
      return "a regular file";
    default:
      return "a special file";
  }
}

// The phrase brings its own "its", so callers write only "stripped of " before it: 1 gives "its
// first component", 2 gives "its first 2 components".
std::string componentCount(uint64_t strip) {
  return strip == 1 ? "its first component" : "its first " + std::to_string(strip) + " components";
}

// Where a link leads, in the words of the archive's judgement.
std::string wayInArchive(const Refusal& r) {
  // Each phrase begins with a verb, so that it fits after ", which ", after "that " or directly
  // after the link's target. Out, Absolute, Reserved, NoDirectory and None share the default
  // wording here; a way that needs its own words in an archive message needs a case of its own.
  switch (r.way) {
    case LinkWay::Loop:
      return "is part of a loop of symlinks";
    case LinkWay::TooMany:
      return "passes more than " + std::to_string(r.bound) + " symlinks";
    case LinkWay::Missing:
      return "leads to " + shown(r.via) + ", which does not exist";
    case LinkWay::NotDirectory:
      return "leads through " + shown(r.via) + ", which is no directory";
    case LinkWay::EarlierSymlink:
      return "leads through " + shown(r.via) + ", which an earlier member made a symlink";
    default:
      return "leads out of the directory";
  }
}

// Where a link leads, in the words of the judgement on disk.
std::string wayOnDisk(const Refusal& r) {
  // An empty via means that no other symlink is named on the way. It has to be tested before
  // onDisk sees it, since onDisk turns an empty path into '.' and the sentence would then name the
  // directory itself.
  const bool passed = !r.via.empty();
  // Only the default case below uses this. With via "a" and viaTarget "../x" the result is "leads
  // out of the directory through 'a', a symlink to '../x'"; without via it ends after "directory".
  const std::string through =
      passed ? " through " + onDisk(r.via) + ", a symlink to " + text::quoted(r.viaTarget) : "";
  // Missing, NotDirectory and EarlierSymlink are worded only by wayInArchive; here they fall to
  // the default, as Out and None do.
  switch (r.way) {
    case LinkWay::Absolute:
      // The two wordings tell whose target is absolute: with via "a" and viaTarget "/srv" it is
      // that of a symlink passed on the way, "passes 'a', a symlink to the absolute path '/srv'";
      // without via it is the judged link's own, "is absolute".
      return passed ? "passes " + onDisk(r.via) + ", a symlink to the absolute path " +
                          text::quoted(r.viaTarget)
                    : "is absolute";
    case LinkWay::TooMany:
      return "passes more than " + std::to_string(r.bound) + " links";
    case LinkWay::Loop:
      return "leads round in a loop";
    case LinkWay::Reserved:
      // The detail goes in without quotes, as the words that finish "kept for"; only the name
      // itself is quoted.
      return "leads into " + text::quoted(r.via) + ", a name kept for " + r.detail;
    case LinkWay::NoDirectory:
      return "leads to no directory";
    default:
      return "leads out of the directory" + through;
  }
}

// Why the archive's check refuses the member.
std::string inArchive(const Refusal& r) {
  // Target and detail can hold text taken from the archive, so the cases below use these converted
  // copies and not the raw fields. The names in other and via are converted where they are used,
  // here and in wayInArchive. A new case should do the same.
  const std::string target = shown(r.target);
  const std::string detail = shown(r.detail);
  const std::string count = std::to_string(r.count);
  const std::string bound = std::to_string(r.bound);
  switch (r.cause) {
    case RefusalCause::LoneZeroBlock:
      return "a lone zero block is followed by more data, which tar reads as a header";
    // The detail has to be a noun phrase that fits after "more than one" and after "its", such as
    // "pax extended header".
    case RefusalCause::ExtendedHeaderTwice:
      return "it has more than one " + detail;
    case RefusalCause::ExtendedHeaderTooLarge:
      return "its " + detail + " declares " + count + " bytes, over " + bound;
    case RefusalCause::PaxAndGnuNames:
      return "it has both a pax path or linkpath and a GNU long name or long link";
    case RefusalCause::NameHoldsNul:
      return "its " + detail + " holds a NUL byte";
    case RefusalCause::NameHoldsNewline:
      return "its " + detail + " holds a newline";
    case RefusalCause::NameTooLong:
      return "its " + detail + " is " + count + " bytes long, over " + bound;
    // Count is the length of the one component, not of the whole name: count 300 and bound 255
    // give "its name has a component of 300 bytes, over the 255 a file system takes".
    case RefusalCause::ComponentTooLong:
      return "its " + detail + " has a component of " + count + " bytes, over the " + bound +
             " a file system takes";
    case RefusalCause::NoName:
      return "it has no name";
    case RefusalCause::SparseMember:
      return "it is a GNU sparse member";
    case RefusalCause::UnknownType:
      return "its type '" + detail + "' is none that plain archives use";
    case RefusalCause::NamedAsUnpackDirectory:
      return typeWord(r.memberType) + " named as the directory it is unpacked into";
    case RefusalCause::SlashFileWithData:
      return "a regular file whose name ends in a slash, which tar makes a directory, with " +
             count + " bytes of data";
    case RefusalCause::DataWithoutRoom:
      return "a member of its type with " + count +
             " bytes of data, which readers skip in different ways";
    case RefusalCause::LinkTargetForNoLink:
      return "a link target for a member that is no link";
    case RefusalCause::HardLinkToDirectoryName:
      return "a hard link to " + target + ", which names a directory by its trailing '/' or '.'";
    case RefusalCause::EmptySymlinkTarget:
      return "a symlink with an empty target, which no file system makes";
    case RefusalCause::NameEndsAsDirectory:
      return typeWord(r.memberType) + " whose name ends in '/' or '.', which names a directory";
    case RefusalCause::NamesTooLarge:
      return "too many or too long names: with it the names take more than " + bound + " bytes";
    // Both causes share the sentence, and the inner test picks the words. For detail "size" the
    // first gives "its size field has a NUL byte before its digits"; the second says "blanks" in
    // the same place.
    case RefusalCause::NulBeforeDigits:
    case RefusalCause::BlanksBeforeDigits:
      return "its " + detail + " field has " +
             (r.cause == RefusalCause::NulBeforeDigits ? "a NUL byte" : "blanks") +
             " before its digits, which GNU tar skips and other readers do not";
    case RefusalCause::PaxLengthBlanks:
      // The compiler joins the two literals, so the space at the end of the first is what keeps
      // "tar" and "skips" apart. The same holds for the next case.
      return "a record of its pax header has blanks or tabs around its length, which GNU tar "
             "skips and other readers do not";
    case RefusalCause::PaxKeywordHoldsNul:
      return "a keyword of its pax header holds a NUL byte, where GNU tar stops reading the "
             "header and other readers do not";
    case RefusalCause::PaxSparse:
      return "its pax record " + detail + " makes it a sparse member";
    case RefusalCause::GlobalPaxSetsName:
      return "a global pax header sets " + detail + " for the members after it";
    case RefusalCause::PaxSetsTwice:
      return "its pax header sets " + detail + " twice";
    case RefusalCause::PaxSetsEmpty:
      return "its pax header sets an empty " + detail;
    case RefusalCause::TooManyNames:
      return "too many names: the archive names more than " + bound + " paths";
    // For this cause and the next, count is the number of components stripped, not a size in
    // bytes: a count of 2 gives "its name, stripped of its first 2 components, is an absolute
    // path".
    case RefusalCause::AbsoluteOnceStripped:
      return "its name, stripped of " + componentCount(r.count) + ", is an absolute path";
    case RefusalCause::LinkAbsoluteOnceStripped:
      return "the name it links to, " + target + ", stripped of " + componentCount(r.count) +
             ", is an absolute path";
    case RefusalCause::SpecialFile:
      return "it is " + typeWord(r.memberType);
    case RefusalCause::UnknownTypeForUnpacking:
      return "it is of a type that plain archives do not use";
    case RefusalCause::NoNameOnDisk:
      return "its name leaves no name on disk";
    case RefusalCause::SymlinkToAbsolute:
      return "a symlink to the absolute path " + target;
    case RefusalCause::HardLinkToNonMember:
      return "a hard link to " + target + ", which is not a member of the archive";
    case RefusalCause::HardLinkToNonFile:
      return "a hard link to " + target + ", which is no file or symlink an earlier member made";
    // A relative symlink target is resolved from the directory that holds the link, so a second
    // name for the symlink elsewhere can lead somewhere else. The closing "from here" says that
    // the way is judged from the hard link's place.
    case RefusalCause::HardLinkToSymlinkOut:
      return "a hard link to the symlink " + target + ", which " + wayInArchive(r) + " from here";
    // There is no "which" here, as the phrase from wayInArchive is the sentence's verb: "a symlink
    // to ../../x leads out of the directory".
    case RefusalCause::SymlinkOut:
      return "a symlink to " + target + " " + wayInArchive(r);
    case RefusalCause::PathThroughDiskSymlink:
      return "its path passes through " + shown(r.other) +
             ", a symlink already in the directory that " + wayInArchive(r);
    case RefusalCause::PathThroughEarlierSymlink:
      return "its path passes through " + shown(r.other) +
             ", which an earlier member made a symlink";
    case RefusalCause::PathThroughEarlierFile:
      return "its path passes through " + shown(r.other) + ", which an earlier member made a file";
    case RefusalCause::PathThroughDiskFile:
      return "its path passes through " + shown(r.other) + ", a file already in the directory";
    // In this cause and the two after it, memberType describes the member being refused, while
    // other names what is already at its place: "a symlink over top/a, which earlier members made
    // a directory".
    case RefusalCause::OverEarlierSymlink:
      return typeWord(r.memberType) + " over " + shown(r.other) +
             ", which an earlier member made a symlink";
    case RefusalCause::OverEarlierDirectory:
      return typeWord(r.memberType) + " over " + shown(r.other) +
             ", which earlier members made a directory";
    case RefusalCause::OverEarlierFile:
      return typeWord(r.memberType) + " over " + shown(r.other) +
             ", which an earlier member made a file";
    // Each archive cause has a case above. Because of this default the compiler does not warn when
    // a new enumerator is left out, and its message would be only this general one.
    default:
      return "it breaks a rule of the archive check";
  }
}

// The judgement on disk, whole: the entry, then why.
std::string onDiskSentence(const Refusal& r) {
  // An empty member stands for the root of the unpacked tree and reads '.'.
  const std::string entry = onDisk(r.member);
  // Built for every cause but used only by the four that report a failed system call. The error
  // must be an errno value, which generic_category turns into its text, so ENOENT ends the
  // sentence with something like ": No such file or directory".
  const std::string system = ": " + std::generic_category().message(r.error);
  switch (r.cause) {
    case RefusalCause::SetUserIdFile:
      return entry + " is a set-user-ID file";
    case RefusalCause::SetGroupIdFile:
      return entry + " is a set-group-ID file";
    case RefusalCause::SetUserIdDirectory:
      return entry + " is a set-user-ID directory";
    case RefusalCause::WritableByEveryone:
      return entry + " is writable by everyone";
    case RefusalCause::DirectoryNotEnterable:
      return entry + " is a directory its owner cannot enter";
    // Other gets its own words here, because typeWord would call it "a special file", while this
    // judgement can say only what the entry is not.
    case RefusalCause::SpecialFileOnDisk:
      return entry + " is " +
             (r.memberType == EntryType::Other ? std::string("no file, directory or symlink")
                                               : typeWord(r.memberType));
    case RefusalCause::EntryUnexaminable:
      return entry + " cannot be examined" + system;
    case RefusalCause::DirectoryUnreadable:
      return entry + " cannot be read" + system;
    case RefusalCause::SymlinkUnreadable:
      return entry + " is a symlink that cannot be read" + system;
    // The failure concerns the tree as a whole, so this is the one sentence that names no entry.
    case RefusalCause::TreeUnexaminable:
      return "the unpacked tree cannot be examined" + system;
    case RefusalCause::ExtendedAttribute:
      return entry + " has the extended attribute " + text::quoted(r.detail);
    // Count and bound are link counts here: 3 and 2 give "is a file with 3 links, of which the
    // unpacked tree holds only 2", so one more name for the file lies elsewhere.
    case RefusalCause::LinksOutsideTree:
      return entry + " is a file with " + std::to_string(r.count) +
             " links, of which the unpacked tree holds only " + std::to_string(r.bound);
    case RefusalCause::ReservedName:
      return entry + " has a name kept for " + r.detail;
    case RefusalCause::ReplacesArchive:
      return entry + " would replace the archive being unpacked";
    // Two links can appear in this sentence: other is the symlink the entry would go through, and
    // via, worded by wayOnDisk, is a further one on that link's way. With other "a", otherTarget
    // "../x" and way Out it ends "the directory's symlink 'a' to '../x', which leads out of the
    // directory".
    case RefusalCause::FollowsDirectorySymlink:
      return entry + " would follow the directory's symlink " + onDisk(r.other) + " to " +
             text::quoted(r.otherTarget) + ", which " + wayOnDisk(r);
    // The sentence begins with the file in the way, not with the refused entry, unlike most of the
    // others.
    case RefusalCause::FileWhereDirectoryNeeded:
      return onDisk(r.other) + " is a file in the directory, where " + entry + " needs a directory";
    case RefusalCause::ReplacesNonEmptyDirectory:
      return entry + " would replace a directory that is not empty";
    // Target holds the other entry here, not a link target: target "x", member "y" and other "z"
    // give "'x' and 'y' would both be 'z' in the directory".
    case RefusalCause::SharesPlace:
      return onDisk(r.target) + " and " + entry + " would both be " + onDisk(r.other) +
             " in the directory";
    case RefusalCause::FollowedWayReplaced:
      return entry + " would follow the directory's symlink " + onDisk(r.other) +
             ", whose way passes " + onDisk(r.via) + ", which the archive replaces";
    case RefusalCause::SymlinkToAbsoluteOnDisk:
      return entry + " is a symlink to the absolute path " + text::quoted(r.target);
    case RefusalCause::SymlinkOutOnDisk:
      return entry + " is a symlink to " + text::quoted(r.target) + ", which " + wayOnDisk(r);
    default:
      return entry + " is refused";
  }
}

}  // namespace

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. The
// switch has no default on purpose of the type check: compilers that warn about unhandled
// enumerators can then point to a cause added to the enum but not here.
const char* causeName(RefusalCause cause) {
  switch (cause) {
    case RefusalCause::None:
      return "None";
    case RefusalCause::LoneZeroBlock:
      return "LoneZeroBlock";
    case RefusalCause::ExtendedHeaderTwice:
      return "ExtendedHeaderTwice";
    case RefusalCause::ExtendedHeaderTooLarge:
      return "ExtendedHeaderTooLarge";
    case RefusalCause::PaxAndGnuNames:
      return "PaxAndGnuNames";
    case RefusalCause::NameHoldsNul:
      return "NameHoldsNul";
    case RefusalCause::NameHoldsNewline:
      return "NameHoldsNewline";
    case RefusalCause::NameTooLong:
      return "NameTooLong";
    case RefusalCause::ComponentTooLong:
      return "ComponentTooLong";
    case RefusalCause::NoName:
      return "NoName";
    case RefusalCause::SparseMember:
      return "SparseMember";
    case RefusalCause::UnknownType:
      return "UnknownType";
    case RefusalCause::NamedAsUnpackDirectory:
      return "NamedAsUnpackDirectory";
    case RefusalCause::SlashFileWithData:
      return "SlashFileWithData";
    case RefusalCause::DataWithoutRoom:
      return "DataWithoutRoom";
    case RefusalCause::LinkTargetForNoLink:
      return "LinkTargetForNoLink";
    case RefusalCause::HardLinkToDirectoryName:
      return "HardLinkToDirectoryName";
    case RefusalCause::EmptySymlinkTarget:
      return "EmptySymlinkTarget";
    case RefusalCause::NameEndsAsDirectory:
      return "NameEndsAsDirectory";
    case RefusalCause::NamesTooLarge:
      return "NamesTooLarge";
    case RefusalCause::NulBeforeDigits:
      return "NulBeforeDigits";
    case RefusalCause::BlanksBeforeDigits:
      return "BlanksBeforeDigits";
    case RefusalCause::PaxLengthBlanks:
      return "PaxLengthBlanks";
    case RefusalCause::PaxKeywordHoldsNul:
      return "PaxKeywordHoldsNul";
    case RefusalCause::PaxSparse:
      return "PaxSparse";
    case RefusalCause::GlobalPaxSetsName:
      return "GlobalPaxSetsName";
    case RefusalCause::PaxSetsTwice:
      return "PaxSetsTwice";
    case RefusalCause::PaxSetsEmpty:
      return "PaxSetsEmpty";
    case RefusalCause::TooManyNames:
      return "TooManyNames";
    case RefusalCause::AbsoluteOnceStripped:
      return "AbsoluteOnceStripped";
    case RefusalCause::LinkAbsoluteOnceStripped:
      return "LinkAbsoluteOnceStripped";
    case RefusalCause::SpecialFile:
      return "SpecialFile";
    case RefusalCause::UnknownTypeForUnpacking:
      return "UnknownTypeForUnpacking";
    case RefusalCause::NoNameOnDisk:
      return "NoNameOnDisk";
    case RefusalCause::SymlinkToAbsolute:
      return "SymlinkToAbsolute";
    case RefusalCause::HardLinkToNonMember:
      return "HardLinkToNonMember";
    case RefusalCause::HardLinkToNonFile:
      return "HardLinkToNonFile";
    case RefusalCause::HardLinkToSymlinkOut:
      return "HardLinkToSymlinkOut";
    case RefusalCause::SymlinkOut:
      return "SymlinkOut";
    case RefusalCause::PathThroughDiskSymlink:
      return "PathThroughDiskSymlink";
    case RefusalCause::PathThroughEarlierSymlink:
      return "PathThroughEarlierSymlink";
    case RefusalCause::PathThroughEarlierFile:
      return "PathThroughEarlierFile";
    case RefusalCause::PathThroughDiskFile:
      return "PathThroughDiskFile";
    case RefusalCause::OverEarlierSymlink:
      return "OverEarlierSymlink";
    case RefusalCause::OverEarlierDirectory:
      return "OverEarlierDirectory";
    case RefusalCause::OverEarlierFile:
      return "OverEarlierFile";
    case RefusalCause::SetUserIdFile:
      return "SetUserIdFile";
    case RefusalCause::SetGroupIdFile:
      return "SetGroupIdFile";
    case RefusalCause::SetUserIdDirectory:
      return "SetUserIdDirectory";
    case RefusalCause::WritableByEveryone:
      return "WritableByEveryone";
    case RefusalCause::DirectoryNotEnterable:
      return "DirectoryNotEnterable";
    case RefusalCause::SpecialFileOnDisk:
      return "SpecialFileOnDisk";
    case RefusalCause::EntryUnexaminable:
      return "EntryUnexaminable";
    case RefusalCause::DirectoryUnreadable:
      return "DirectoryUnreadable";
    case RefusalCause::SymlinkUnreadable:
      return "SymlinkUnreadable";
    case RefusalCause::TreeUnexaminable:
      return "TreeUnexaminable";
    case RefusalCause::ExtendedAttribute:
      return "ExtendedAttribute";
    case RefusalCause::LinksOutsideTree:
      return "LinksOutsideTree";
    case RefusalCause::ReservedName:
      return "ReservedName";
    case RefusalCause::ReplacesArchive:
      return "ReplacesArchive";
    case RefusalCause::FollowsDirectorySymlink:
      return "FollowsDirectorySymlink";
    case RefusalCause::FileWhereDirectoryNeeded:
      return "FileWhereDirectoryNeeded";
    case RefusalCause::ReplacesNonEmptyDirectory:
      return "ReplacesNonEmptyDirectory";
    case RefusalCause::SharesPlace:
      return "SharesPlace";
    case RefusalCause::FollowedWayReplaced:
      return "FollowedWayReplaced";
    case RefusalCause::SymlinkToAbsoluteOnDisk:
      return "SymlinkToAbsoluteOnDisk";
    case RefusalCause::SymlinkOutOnDisk:
      return "SymlinkOutOnDisk";
  }
  // Reached only by a value that is none of the enumerators, such as an integer cast to the type.
  return "?";
}

// Rests on the order of the enum: SetUserIdFile must stay the first cause judged on disk, and all
// the others of that kind must follow it. OverEarlierFile, just before it, gives false. An archive
// cause added at the enum's end would count as found on disk and get the wording of
// onDiskSentence's default.
bool foundOnDisk(RefusalCause cause) {
  return static_cast<int>(cause) >= static_cast<int>(RefusalCause::SetUserIdFile);
}

std::string describeRefusal(const Refusal& r) {
  // The disk sentences name their entry themselves, so they return before the "member ... is
  // refused: " opening is built.
  if (foundOnDisk(r.cause)) return onDiskSentence(r);
  // The name wins over the number when both are set. With no name and memberNumber 3 the sentence
  // opens "member 3 is refused"; with neither, the refusal is laid to the archive as a whole.
  // Numbers start at 1, which leaves 0 free to mean that none was given.
  const std::string who = !r.member.empty()    ? "member " + shown(r.member)
                          : r.memberNumber > 0 ? "member " + std::to_string(r.memberNumber)
                                               : std::string("the archive");
  return who + " is refused: " + inArchive(r);
}

}  // namespace archive
}  // namespace ombrel
