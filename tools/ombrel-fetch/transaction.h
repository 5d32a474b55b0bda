// A fetch as a transaction on its directory: until it commits, everything it changed in DIR can
// be put back, by this run on any failure or signal, or by the next run after a crash.
//
// The journal is the directory DIR/NAME.ombrel-fetch (mode 0700), which only this tool writes;
// no other user and no member of an archive can reach what lies in it:
//   pending       present from the start until the commit; while it exists the run is undone
//   archive       the archive read from the board; it becomes DIR/NAME at the commit, and until
//                 then DIR/NAME is the earlier archive, untouched
//   unpack/       the fresh directory tar unpacks into; its entries move into DIR once they
//                 have been judged on disk
//   tree.list     the top-level names that move into DIR, NUL-separated
//   tree/         what DIR held under those names before
//   tree.moved    every one of them is in tree/: DIR holds under those names only what came
//                 from unpack/
// Each step is made durable (fsync of the file or directory) before the step it protects.
// Everything is removed through descriptors of DIR and the journal, never through a path of
// unbounded length.
#ifndef OMBREL_FETCH_TRANSACTION_H
#define OMBREL_FETCH_TRANSACTION_H

#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel_fetch {

// A failed step; what() is "<what>: <the system's reason>".
struct StepError : std::runtime_error {
  explicit StepError(const std::string& what) : std::runtime_error(what) {}
};

class DirectoryTransaction {
 public:
  // DIR and NAME as the user gave them: the archive ends up as dir + "/" + name.
  DirectoryTransaction(const std::string& dir, const std::string& name);
  ~DirectoryTransaction();
  DirectoryTransaction(const DirectoryTransaction&) = delete;
  DirectoryTransaction& operator=(const DirectoryTransaction&) = delete;

  // Opens DIR and takes its lock for the life of the object, so that two runs never share a
  // journal. Throws StepError naming DIR when it is missing, no directory, not writable, or
  // another run holds the lock.
  void lock();
  bool lockedByAnother() const { return lockedByAnother_; }
  // Finishes what an earlier run left in the journal: undoes it when it had not committed,
  // completes the commit when it had. Returns true when something had to be undone.
  bool recover();

  // Starts the transaction: the journal and its unpacking directory are created.
  void begin();
  // Moves aside what DIR holds under each of `topNames` (single path components), then moves
  // the unpacked entries of those names into DIR.
  void moveTreeIn(const std::vector<std::string>& topNames);
  // Makes the new archive and tree final and removes the journal. What DIR held under a top
  // name that the unpacking did not create after all is put back.
  void commit();
  // Puts DIR back as it was. A non-empty `keepPartialAs` is where the archive read by this run
  // is kept, instead of being removed. Carries on after a failing step and throws the first
  // failure at the end; the journal then stays for the next run.
  void rollback(const std::string& keepPartialAs = "");

  // A copy of the archive's first `bytes` bytes in the journal, for unpacking an archive without
  // what follows its end; returns its path.
  std::string copyArchivePrefix(uint64_t bytes);

  bool active() const { return active_; }
  const std::string& dir() const { return dir_; }
  // DIR/NAME: where the archive is once the fetch has committed.
  const std::string& finalArchivePath() const { return archive_; }
  // Where this run writes the archive, and the directory tar unpacks into.
  std::string archivePath() const { return inJournal(ARCHIVE); }
  std::string stagingPath() const { return inJournal(STAGING); }
  // The archive as a path relative to the unpacking directory.
  static std::string archiveFromStaging() { return std::string("../") + ARCHIVE; }
  int dirFd() const { return dirFd_; }
  // The unpacking directory, open (after begin()).
  int stagingFd() const { return stagingFd_; }
  const std::string& journalName() const { return journalName_; }

 private:
  static const char* const ARCHIVE;
  static const char* const STAGING;

  std::string inDir(const std::string& name) const { return dir_ + "/" + name; }
  std::string inJournal(const std::string& name) const { return journal_ + "/" + name; }
  int openJournal();
  std::vector<std::string> treeNames() const;
  void undoTree(std::string& firstError);
  void finishTree();
  void removeJournal(std::string& firstError);
  void syncDir() const;
  void syncJournal() const;

  std::string dir_;
  std::string name_;
  std::string archive_;
  std::string journalName_;
  std::string journal_;
  int dirFd_ = -1;
  int journalFd_ = -1;
  int stagingFd_ = -1;
  bool active_ = false;
  bool lockedByAnother_ = false;
};

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_TRANSACTION_H
