// What tar made in the staging tree, judged on disk, and merged into the output directory as
// `tar -x -C DIR` would have made it there.
//
// The judgement walks the staged tree with lstat and refuses:
//   - anything but directories, regular files and symlinks (device nodes, FIFOs, sockets);
//   - a symlink that, resolved where it will lie in DIR (through the merged tree: the staged
//     entries and, beside and below them, DIR's own; DIR's symlinks followed, never by the
//     kernel), leads out of DIR, is absolute or passes an absolute one, passes more than 40
//     links or leads round in a loop, or leads into a name at the top of DIR that begins with
//     the reserved prefix (an unpacking directory). Where the merged tree lacks a name, the
//     rest of the target is followed as written, so that a link that dangles now cannot lead
//     out once the name exists;
//   - a regular file with more links than the staged tree holds (a hard link to a file elsewhere);
//   - set-user-ID or set-group-ID bits on a file, the set-user-ID bit on a directory, and a
//     world-writable file or directory;
//   - extended attributes (but an LSM's label, security.selinux, that the kernel gives every
//     new file, and the POSIX ACLs that a default ACL of DIR gives every new entry: those when
//     the staged tree's top has a default ACL);
//   - a directory its owner cannot enter (no owner execute bit), and one it cannot list;
//   - a name that would replace a protected file (the archive itself, by device and inode;
//     the merge never removes or moves an entry of DIR but one it replaces, and replaces no
//     directory that holds anything), and a name at the top of DIR that begins with the
//     reserved prefix;
//   - two staged entries that would lie at one place of DIR (through DIR's symlinks), unless
//     both are directories that merge into DIR's directory there and at most one of them is a
//     directory member.
//
// The merge, entry by entry, as tar would have unpacked the archive straight into DIR:
//   - a name DIR lacks is moved in whole;
//   - a file or symlink replaces what DIR holds under its name (an empty directory included; a
//     directory that is not empty is refused, as tar fails on it);
//   - a directory merges into DIR's directory of that name; when the archive names it as a
//     directory member, its mode and modification time are given to DIR's directory, as tar
//     gives them; otherwise DIR's directory keeps its own;
//   - where DIR holds a symlink or a file under a directory's name: a directory member replaces
//     it, as tar replaces it; a directory the archive does not name as a member (tar made it on
//     the way to what lies below) follows DIR's symlink when that resolves to a directory inside
//     DIR, as tar follows it, and its entries are judged and merged where they then lie. It is
//     refused when the symlink leads out or to no directory of DIR, when the way passes an
//     entry the archive replaces (where tar would end depends on the order of its members), or
//     when DIR holds a file there;
//   - "" among the directory members ("./" in the archive) gives DIR itself the mode and times
//     of the staged tree's top, as tar gives them.
// Only *at calls are used, relative to descriptors of DIR opened without following symlinks
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else one component at a time with
// O_NOFOLLOW): the kernel follows no symlink on the way. A name DIR lacks is moved in with
// renameat2(RENAME_NOREPLACE); a replacement is renameat2(RENAME_EXCHANGE), DIR's old entry then
// lying in the staging tree until the staging directory goes (where the file system has no
// RENAME_EXCHANGE, DIR's entry is moved into displaced/ first, named by the move's index; where
// it has no RENAME_NOREPLACE, the name is checked just before a plain rename). Which of the two
// the file system has is probed once, before the first step, in displaced/ (journal.h). What is
// replaced must be what was judged: the same file, unchanged since (its change time), and a
// directory still empty. DIR's directories that take entries are opened to their owner (u+w) for
// the merge and get their modes back; directory members' modes and times are applied at the end, as
// tar applies them. Every step, the identities of the staged entries it places, and the modes and
// times of DIR's directories it changes are written down before the first (in the journal, when
// the caller gives one); when a step fails, DIR is put back from that (putBack(), the last step
// first, by identity), so that DIR is as before when the merge fails. The descriptors that
// needs are held from the start.
//
// A caller may name top-level names whose entry in DIR is replaced whole (replacedWhole; ombrel-
// fetch's mirror names every top-level entry it places): a staged entry of such a name takes the
// place of DIR's entry whatever that is (a directory that holds anything included); no directory
// merges and no symlink of DIR is followed there, and nothing of DIR's shows below it in the
// merged tree. It may also name top-level names that go with the change (removedNames: what an
// earlier fetch placed and the archive no longer holds, with the identity it recorded): they are
// absent from the merged tree, and the merge moves DIR's entries under them into displaced/,
// checked there to be the recorded entry (else put back untouched, and the merge fails with
// ESTALE), and back on an undo.
// The judgement is the same, and so is the executor.
//
// The work is split by job: entry_policy.h judges one entry from what lstat and its extended
// attributes say; merge_view.h is the merged tree and its symlink resolver; tree_merge.cc walks
// the staged tree and places each entry (the plan); merge_apply.cc carries the plan out and
// undoes it, beside the journal (journal.h); entry_calls.h holds the calls through descriptors.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_TREE_MERGE_H
#define OMBREL_CORE_TREE_MERGE_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {
namespace core {

struct MergeRequest {
  int treeFd = -1;       // what tar made, open
  int displacedFd = -1;  // a directory of the same file system for what the merge displaces
  int dirFd = -1;        // DIR, open
  // The paths below DIR (components joined by "/"; "" for DIR itself) that the archive names
  // as directory members, once stripped; "./top/" and "top" name the same.
  std::set<std::string> explicitDirectories;
  // Files (device, inode) no entry may replace, remove or move: the archive.
  std::vector<std::pair<dev_t, ino_t>> protectedFiles;
  // A name at the top of DIR that begins with this is refused ("" for none), and so is a
  // symlink that leads into one.
  std::string reservedPrefix;
  // Names at the top of DIR that are refused in the same way, and what they are kept for, as
  // the texts say it ("ombrel-fetch's own files").
  std::set<std::string> reservedNames;
  std::string reservedNamesRole = "the caller's own files";
  // Names at the top of DIR whose entry a staged entry of that name replaces whole (see above).
  std::set<std::string> replacedWhole;
  // Names at the top of DIR that go with the change (see above), each with the identity
  // (device, inode) the caller recorded of it: DIR's entry there goes only while it is that very
  // entry, and is passed by when it is another ({0, 0}: whatever DIR holds there when the merge
  // is planned). A staged entry of such a name replaces it as any other.
  std::map<std::string, std::pair<dev_t, ino_t>> removedNames;
};

// What the staged tree held, all of it now in DIR.
struct MergeCounts {
  uint64_t files = 0;        // regular files placed
  uint64_t directories = 0;  // directories placed or merged
  uint64_t symlinks = 0;
  uint64_t replaced = 0;  // entries of DIR that an entry replaced
  uint64_t removed = 0;   // entries of DIR under removedNames that went with the change
};

// What the merge will do, step by step; opaque outside the merge's own units (merge_steps.h).
class MergePlan {
 public:
  struct Steps;
  MergePlan();
  explicit MergePlan(std::unique_ptr<Steps> steps);
  MergePlan(MergePlan&&) noexcept;
  MergePlan& operator=(MergePlan&&) noexcept;
  ~MergePlan();

  // The names at the top of the staged tree, sorted: what the plan places at the top of DIR.
  std::vector<std::string> topNames() const;
  // The names at the top of DIR that go with the change (of MergeRequest::removedNames, those
  // DIR holds as recorded and no staged entry takes), sorted.
  std::vector<std::string> removedNames() const;
  MergeCounts counts() const;

  std::unique_ptr<Steps> steps;
};

// Judges the staged tree and plans the merge, changing nothing in DIR. Throws CoreError
// TreeRefused naming the entry (`member`: its path below DIR as the archive puts it) and why
// in one sentence ("'top/dev' is a character device"), or MergeFailed when an entry of DIR
// that the merge needs cannot be examined. The request's descriptors must stay open until the
// plan is carried out. Work and memory are linear in the size of the staged tree: each entry
// of DIR is looked at once, each symlink resolved once.
MergePlan planMerge(const MergeRequest& request);

class Journal;

// Carries the plan out, once. Throws CoreError MergeFailed naming the entry, with the errno
// (ESTALE when what it replaces changed since the plan), after every step done was undone; DIR
// is then as before (the reason says what could not be put back, if anything). With a journal
// (journal.h) the steps are recorded durably before the first and synced after the last, and
// the undo is the journal's; the caller commits it. Without one, the undo works from the same
// steps kept in memory.
MergeCounts applyMerge(MergePlan& plan, Journal* journal = nullptr);

// Both: the usual way.
MergeCounts judgeAndMerge(const MergeRequest& request);

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_TREE_MERGE_H
