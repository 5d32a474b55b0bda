// A fetch as a transaction on its directory: until it commits, everything it changed in DIR can
// be put back, by this run on any failure or signal, or by the next run after a crash.
//
// DIR is opened once, and everything after is reached from that descriptor: NAME's directory
// (DIR itself, or a subdirectory of it that NAME names) is opened below it without following
// any symlink, and the journal is made there and used through its own descriptor. A local user
// who may write DIR or its parent and swaps DIR, NAME's directory or the journal for a symlink
// (or another directory) meanwhile changes nothing of what the fetch reads or writes.
//
// The journal is the hidden directory .NAME.ombrel-fetch beside NAME. A name proves nothing
// (another user who may write the directory can rename any directory to it), so the journal is
// the tool's only when it carries the core's mark of a journal (core/ownership_mark.h): the
// user's own directory, closed to others, holding the mark of that very directory in that very
// directory of NAME's. It is made under .NAME.ombrel-fetch.new, marked and given `pending`, both
// durable, and only then renamed to its name; it leaves under that name too, its mark removed
// last. Anything else under the journal's name (a file, a symlink, another user's directory, a
// directory without the mark or with the mark of another) is never entered, emptied or removed:
// the fetch fails naming it. So is a directory under NAME.ombrel-fetch, where earlier versions
// kept their journal, which cannot be proven theirs. In the journal:
//   .ombrel-mark     the mark, first in and last out
//   pending          present from the start until the commit; while it exists the run is undone,
//                    unless DIR's journal it names has committed
//   archive          the archive read from the board; it becomes NAME at the commit, and until
//                    then NAME is the earlier archive, untouched
//   unpack.tar.gz    the archive without the bytes after its end, for tar (when there are any)
//   tree.journal     the name of DIR's journal of the merge (core/journal.h), written before that
//                    journal may change anything: it holds what tar made and, once the merge has
//                    run, what DIR held under the names it replaced or removed, and its commit is
//                    the fetch's commit point
//   placed           the new record of placed names (placed_names.h), which becomes
//                    .NAME.ombrel-fetch.placed at the commit
//   committing       the commit has begun; it holds the device and inode of the new archive and
//                    record, so that a rollback takes back only those
//   previous, placed.previous
//                    the earlier archive and record, kept as second links
// The commit moves the new archive and record into place, then commits DIR's journal: from that
// one durable step on, the fetch is final, and a run killed later is finished by the next one.
// Before it, the next run has DIR's journal put back (the core recovers it) and takes the
// archive and record back. `pending` goes only after DIR's journal has committed.
// Each step is made durable (fsync of the file or directory) before the step it protects.
// Everything is removed through descriptors, never through a path of unbounded length.
//
// In a DIR that others may write (its group or everyone) without the sticky bit, a directory that
// holds anything is replaced only where the record shows that the last fetch placed that very
// directory (its device and inode): such a DIR's other users may rename any directory of the user's
// under a name the archive places.
//
// Tests stop or kill the tool at a named step with OMBREL_TEST_FETCH_STEP=STEP:stop or
// STEP:kill (SIGSTOP or SIGKILL to itself), STEP one of: begun (the journal made), tree (DIR's
// journal made and named), committing (the commit begun), committed (past the commit point,
// `pending` gone), finished (the old tree gone, the journal not yet), leaving (the journal
// emptied and under its making name, its mark not yet removed); or a step of DIR's journal as
// core.STEP or core.STEP.INDEX (core/journal.h: core.recorded, core.moved.3, core.synced, ...).
#ifndef OMBREL_FETCH_TRANSACTION_H
#define OMBREL_FETCH_TRANSACTION_H

#include <stdint.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "core/journal.h"
#include "core/tree_merge.h"
#include "core/unpack.h"
#include "tools/ombrel-fetch/acceptance.h"
#include "tools/ombrel-fetch/placed_names.h"

namespace ombrel_fetch {

// A failed step; what() is "<what>: <the system's reason>".
struct StepError : std::runtime_error {
  explicit StepError(const std::string& what) : std::runtime_error(what) {}
};

// Takes the lock `operation` (flock's LOCK_EX or LOCK_SH) of the directory open on `fd`, trying
// again until `deadline` while another run holds one in its way, or until `stopped` (when set)
// says so. False when it could not; a StepError naming `shown` on any other error.
bool lockWithin(int fd, int operation, const std::string& shown,
                std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& stopped);

class DirectoryTransaction {
 public:
  // DIR and NAME as the user gave them: the archive ends up as dir + "/" + name.
  DirectoryTransaction(const std::string& dir, const std::string& name);
  DirectoryTransaction(const DirectoryTransaction&) = delete;
  DirectoryTransaction& operator=(const DirectoryTransaction&) = delete;

  // A board of a rack: DIR is `entry` of the directory open on `parentFd` (which outlives the
  // object), made there when missing and never reached through a symlink. Call before open().
  void placeBelow(int parentFd, const std::string& entry);
  // open() waits up to `bound` for a lock another run holds (instead of failing at once), and
  // gives up as soon as `stopped` says so.
  void waitForLock(std::chrono::milliseconds bound, std::function<bool()> stopped);

  // Opens DIR (following symlinks, as a path the user gave; below the parent without following
  // any, see placeBelow) and takes its lock for the life of the object, so that two runs never
  // share a journal (the lock is the one the library's unpacking into DIR takes its turn by); opens
  // NAME's directory below DIR without following symlinks. Throws StepError naming the directory
  // when it is missing, no directory, not writable, or another run holds the lock (past the wait,
  // when there is one).
  void open();
  // Finishes what an earlier run left in the journal: undoes it when it had not committed,
  // completes the commit when it had; DIR's unfinished journals of the user's are recovered
  // first, the one the journal names among them (without `othersToo`, only when this journal
  // is there: a dry run leaves the journals of other calls alone). Returns true when something
  // had to be undone.
  bool recover(bool othersToo = true);

  // Whether NAME's directory holds a journal, which recover() would finish (after open()).
  bool journalLeft() const;

  // Starts the transaction: the journal is made.
  void begin();
  // The archive's file in the journal, new (mode 0600), open for reading and writing.
  ombrel::core::Descriptor createArchive();
  // A copy of the first `bytes` bytes of the archive open on `archiveFd`, in the journal, open
  // for reading: the archive without what follows its end.
  ombrel::core::Descriptor copyArchivePrefix(int archiveFd, uint64_t bytes);
  // What the last fetch recorded of the names it placed in DIR. A record under the name earlier
  // versions gave it is read once and renamed to the hidden name.
  PlacedRecord previousRecord();
  // Makes DIR's journal of the merge (core/journal.h; DIR's lock is this object's) and names it
  // durably in this one; returns its descriptor, where the unpacking stages what tar makes.
  int beginTree();
  // What tar made, staged inside DIR's journal (or, for a dry run, which changes nothing in DIR,
  // inside this one): kept until the commit, or the rollback.
  void adoptStaged(ombrel::core::StagedArchive staged);
  const ombrel::core::StagedArchive& staged() const { return staged_; }
  // Refuses (StepError naming it) any of `placed` that DIR holds as a directory with entries
  // that `previous` does not show the last fetch placed, where others may rename directories of
  // the user's into DIR (see above).
  void refuseUnprovenDirectories(const std::vector<std::string>& placed,
                                 const PlacedRecord& previous) const;
  // Writes `record`, the new record of placed names that the commit makes NAME's, and carries
  // the merge's plan out, recorded in DIR's journal. Throws StepError when the record cannot be
  // written, and the core's CoreError (MergeFailed, with ESTALE where what the merge replaces or
  // removes was not what was examined) with DIR as it was.
  ombrel::core::MergeCounts placeTree(ombrel::core::MergePlan& plan,
                                      const std::vector<PlacedName>& record);
  // Where the recovery of DIR's unfinished journals is told of one this object did not name.
  void onOtherRecovery(std::function<void(const std::string&)> say) { sayRecovered_ = say; }
  // Makes the new archive, record and tree final and removes the journal. Returns a warning
  // ("" when there is none): the journal could not be removed under its name, since someone
  // moved it meanwhile.
  std::string commit();
  // Puts DIR back as it was. With `keepPartial`, the archive read by this run is kept as
  // NAME.partial instead of being removed. Carries on after a failing step and throws the
  // first failure at the end; the journal then stays for the next run. Returns whether what was
  // read was kept.
  bool rollback(bool keepPartial);
  // After a failure, once DIR is as it was: removes DIR again when open() made it (a rack's
  // DIR/NAME that was missing) and it is still empty, so that the parent is as it was too.
  void discardMadeDirectory();

  bool active() const { return active_; }
  const std::string& dir() const { return dir_; }
  int dirFd() const { return dirFd_.get(); }
  // The journal (after begin()), where the unpacking stages what tar makes.
  int journalFd() const { return journalFd_.get(); }
  // DIR/NAME: where the archive is once the fetch has committed.
  const std::string& finalArchivePath() const { return archive_; }
  // Where --keep-partial keeps what was read.
  std::string partialPath() const;
  // The directory NAME lies in, as the texts show it: DIR, or a subdirectory of it.
  const std::string& nameDirectory() const { return nameDirShown_; }
  // The record of placed names, as the texts show it.
  std::string recordPath() const { return nameDirShown_ + "/" + names_.record; }

 private:
  int nameDir() const { return nameDirFd_.valid() ? nameDirFd_.get() : dirFd_.get(); }
  std::string inDir(const std::string& name) const { return dir_ + "/" + name; }
  std::string inJournal(const std::string& name) const { return journal_ + "/" + name; }
  void openDirectory();
  void openBelowParent();
  void refuseOldJournal() const;
  void clearMaking();
  void refuseNonFiles() const;
  void makeJournal();
  ombrel::core::Recovery recoverTree();
  bool placedTreeInDir() const;
  bool committedIdentities(struct stat ids[2], bool known[2]) const;
  void tellRecovered(ombrel::core::Recovery outcome, const std::string& name,
                     const std::string& detail) const;
  void dropTree(std::string& firstError);
  void takeBack(const std::string& name, const std::string& shown, const struct stat* expected,
                const char* toName, std::string& firstError);
  std::string removeJournal(std::string& firstError);
  void syncDir() const;
  void syncJournal() const;

  std::string dir_;
  std::string name_;      // NAME as given
  std::string baseName_;  // its last component, in NAME's directory
  std::string nameDirShown_;
  std::string archive_;
  OwnFileNames names_;  // beside NAME in its directory
  std::string journalName_;
  std::string placedName_;
  std::string journal_;  // as the texts show it
  ombrel::core::Descriptor dirFd_;
  ombrel::core::Descriptor nameDirFd_;  // NAME's directory when it is not DIR
  ombrel::core::Descriptor journalFd_;
  bool active_ = false;
  int parentFd_ = -1;  // placeBelow
  std::string entry_;
  bool madeDir_ = false;  // open() made DIR below the parent
  std::chrono::milliseconds lockWait_{0};
  std::function<bool()> stopped_;
  // DIR's journal of the merge and what tar made inside it, from beginTree() to the end.
  std::unique_ptr<ombrel::core::Journal> tree_;
  ombrel::core::StagedArchive staged_;
  std::function<void(const std::string&)> sayRecovered_;
};

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_TRANSACTION_H
