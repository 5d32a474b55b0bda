// A fetch as a transaction on its directory: until it commits, everything it changed in DIR can
// be put back, by this run on any failure or signal, or by the next run after a crash.
//
// The journal is the directory DIR/NAME.ombrel-fetch, which only this tool writes:
//   pending       present from the start until the commit; while it exists the run is undone
//   had-previous  DIR/NAME existed when the run began
//   previous      the archive DIR/NAME held before (moved here, never copied)
//   tree.list     the top-level names the unpacking creates, NUL-separated
//   tree/         what DIR held under those names before the unpacking
//   tree.moved    every one of them is in tree/: DIR holds under those names only tar's output
// Each step is made durable (fsync of the file or directory) before the step it protects.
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
  // DIR and NAME as the library joins them: the archive is dir + "/" + name.
  DirectoryTransaction(const std::string& dir, const std::string& name);
  ~DirectoryTransaction();
  DirectoryTransaction(const DirectoryTransaction&) = delete;
  DirectoryTransaction& operator=(const DirectoryTransaction&) = delete;

  // Opens DIR and takes its lock for the life of the object, so that two runs never share a
  // journal. Throws StepError when DIR is no directory or another run holds the lock.
  void lock();
  // Finishes what an earlier run left in the journal: undoes it when it had not committed,
  // completes the commit when it had. Returns true when something had to be undone.
  bool recover();

  // Starts the transaction: the journal is created and DIR/NAME moved into it.
  void begin();
  // Moves aside what DIR holds under each of `topNames` (single path components), before the
  // unpacking creates them.
  void setAsideTree(const std::vector<std::string>& topNames);
  // Makes the new archive and tree final and removes the journal. What DIR held under a top
  // name that the unpacking did not create after all is put back.
  void commit();
  // Puts DIR back as it was. A non-empty `keepPartialAs` is where the archive read by this run
  // is kept, instead of being removed. Carries on after a failing step and throws the first
  // failure at the end; the journal then stays for the next run.
  void rollback(const std::string& keepPartialAs = "");

  // A copy of the archive's first `bytes` bytes in the journal, for unpacking an archive without
  // what follows its end; returns its name relative to DIR. Removed with the journal.
  std::string copyArchivePrefix(uint64_t bytes);

  bool active() const { return active_; }
  const std::string& archivePath() const { return archive_; }
  const std::string& journalPath() const { return journal_; }

 private:
  std::string inDir(const std::string& name) const { return dir_ + "/" + name; }
  std::string inJournal(const std::string& name) const { return journal_ + "/" + name; }
  std::vector<std::string> treeNames() const;
  void undoTree(std::string& firstError);
  void finishTree();
  void syncDir() const;
  void syncJournal() const;

  std::string dir_;
  std::string name_;
  std::string archive_;
  std::string journal_;
  int dirFd_ = -1;
  bool active_ = false;
};

}  // namespace ombrel_fetch

#endif  // OMBREL_FETCH_TRANSACTION_H
