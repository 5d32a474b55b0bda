// The journal of one call's changes to DIR: what the merge will do, written down and made
// durable before the first change, so that a crash at any moment leaves DIR, after the next
// call, exactly as before or exactly as after.
//
//   DIR/.ombrel-unpack.XXXXXX/        the journal (marked, kind Journal; locked with flock)
//     .ombrel-mark                    the proof that it is the core's own (ownership_mark.h)
//     .ombrel-unpack.YYYYYY/          the staging directory (marked, kind Unpacking)
//       tree/                         what tar made; DIR's replaced entries land here
//       displaced/                    DIR's entries set aside where a file system cannot exchange
//     record                          the intent: every step of the merge (below)
//     committed                       the record, renamed so at the commit point
//
// A call into DIR:
//   1. takes its turn: a lock on DIR of its own open (flock), waited for within a bound, so that
//      two calls into one DIR take turns and a live call's journal is never recovered;
//   2. recovers every unfinished journal of the caller's in DIR (its mark proved, its lock
//      free): one without a whole record never began and goes as it is; one whose record was
//      not committed is put back step by step, by the identities it records, and goes; one that
//      was committed goes (its old entries with it). What cannot be put back stays, marked;
//   3. makes its own journal, stages the archive inside it, plans the merge, writes the record
//      and syncs the file system once (tar's files, the mark and the record at once);
//   4. carries the merge out: a name DIR lacks moves in, a replacement is exchanged with DIR's
//      entry, which then lies in the journal (or is set aside into displaced/ first, where the
//      file system has no exchange); nothing of DIR's is deleted;
//   5. syncs the file system once more, and commits: the record renamed to "committed" and the
//      journal synced. Only then does the journal go, DIR's old entries with it.
// A failure before the commit puts DIR back from the record, as recovery would; the descriptors
// that needs are held from the start (a reserve released for it), so that running out of them
// cannot stop it.
//
// The record is text, one step a line, paths percent-escaped, ended by a line with the count of
// lines and a checksum of all before it: a record cut short or damaged is one that never began.
//
// Internal to the product: linked statically, with hidden visibility, never exported.
#ifndef OMBREL_CORE_JOURNAL_H
#define OMBREL_CORE_JOURNAL_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "core/descriptor.h"

namespace ombrel {
namespace core {

// For tests only: called at each named step of a journalled merge, with the step's index where
// it has one ("recording", "recorded", "move" i, "displaced" i, "moved" i, "finished", "synced",
// "committed", "removing"). Null in the product; a test sets it in a child process it kills there.
typedef void (*StepHook)(const char* step, size_t index);
extern StepHook stepHook;
inline void reachedStep(const char* step, size_t index = 0) {
  if (stepHook) stepHook(step, index);
}

// Which flags of renameat2 the file system of a directory carries out, found out once with two
// scratch directories made in it (where they cannot be made, both are taken as supported and a
// rename that then fails says so with its errno).
struct RenameSupport {
  bool exchange = true;   // RENAME_EXCHANGE
  bool noReplace = true;  // RENAME_NOREPLACE
};
RenameSupport probeRenames(int scratchFd);

// Renames without replacing anything: renameat2(RENAME_NOREPLACE), or where the file system
// lacks it, a check of the name just before a plain rename. -1 with errno EEXIST when taken.
int renameNoReplace(int fromFd, const std::string& from, int toFd, const std::string& to,
                    const RenameSupport& renames);

// Descriptors kept open (copies of one) so that putting DIR back can open what it needs when
// the process has run out of them: released just before.
class DescriptorReserve {
 public:
  static const unsigned SIZE = 4;
  // False with errno (EMFILE) when they cannot all be taken.
  bool take(int basisFd);
  void release() { held_.clear(); }

 private:
  std::vector<Descriptor> held_;
};

// What a merge will do to DIR, as the record holds it.
struct Intent {
  // A directory of DIR whose mode or times the merge changes, as it was (its path below DIR,
  // "" for DIR itself).
  struct Directory {
    std::string path;
    mode_t mode = 0;
    timespec atime{}, mtime{};
  };
  // An entry of the staged tree placed in DIR: moved in where DIR lacks the name, else
  // replacing DIR's entry there (the identity it was judged with recorded too).
  // Or an entry of DIR that goes with the change (removes; from empty): set aside into
  // displaced/ under the move's index.
  struct Move {
    bool replaces = false;
    bool removes = false;
    std::string from;  // its path below the staged tree
    std::string to;    // its path below DIR
    dev_t dev = 0;     // the staged entry
    ino_t ino = 0;
    mode_t type = 0;  // its S_IFMT bits, size and modification time, which no move changes
    off_t size = 0;
    timespec mtime{};
    dev_t oldDev = 0;  // DIR's entry it replaces
    ino_t oldIno = 0;
  };
  std::vector<Directory> directories;  // in the order saved: a parent before its children
  std::vector<Move> moves;             // in the order carried out
};

// Puts DIR (open on `dirFd`) back as the intent found it, the last move first: a staged entry
// found in DIR under its recorded name and identity goes back into the staged tree (`treeFd`),
// exchanged with what lies at its place there; what was set aside in displaced/ (named by the
// move's index) comes back, and so does what a removal set aside. Then DIR's directories get back
// their modes and times (times where the caller may set them). Steps never carried out find nothing
// of theirs and are passed over, so that it serves a merge that failed midway and one a crash cut
// short alike. Returns "" or what could not be put back ("could not put back 'd/e.yaml': ...").
std::string putBack(const Intent& intent, int dirFd, int treeFd, int displacedFd,
                    const RenameSupport& renames);

// The record's text and its reading; false when the text is cut short or damaged.
std::string encodeRecord(const Intent& intent, const std::string& stagingName,
                         const timespec dirTimes[2]);
bool decodeRecord(const std::string& text, Intent& intent, std::string& stagingName,
                  timespec dirTimes[2]);

// What recovery did with an unfinished journal of the caller's in DIR.
// Whatever it was, `detail` says what of the journal could not be removed ("" when it went):
// that stays marked, and the next call removes it.
enum class Recovery {
  PutBack,    // DIR is as before that call
  Completed,  // DIR is as that call left it
  Kept,       // it could not be put back: it stays in DIR, marked (`detail` says why)
  // A journal without a record: it never began changing DIR, or it had ended (committed or
  // put back) and was being removed. It goes, and DIR is as that call left it: nothing to say.
  Discarded,
};

struct JournalOptions {
  // How long a call waits for its turn in DIR while another holds it.
  unsigned turnWaitMs = 60000;
  // The caller holds DIR's turn already: a lock (flock, LOCK_EX) of an open of DIR of its own,
  // kept for as long as the journal lives. The journal then takes none.
  bool turnHeld = false;
  // Told of every unfinished journal recovered, with its name in DIR and, for Kept, why.
  std::function<void(Recovery, const std::string& name, const std::string& detail)> recovered;
};

// Step 2 alone, for a caller that finds the journals of its own before it changes anything
// (the turn taken for the call unless it is held): every unfinished journal of the caller's in
// DIR recovered, each told to `options.recovered`, and stale unpacking directories removed.
void recoverJournals(int dirFd, const JournalOptions& options);

class Journal {
 public:
  // Takes the call's turn in DIR (open on `dirFd`; a copy is kept), recovers unfinished
  // journals, removes stale unpacking directories of the caller's, and makes this call's
  // journal. Throws CoreError DirectoryUnusable naming the step when it cannot (DIR unchanged).
  Journal(int dirFd, const JournalOptions& options);
  // Without a commit, puts DIR back when the merge began; removes the journal unless what it
  // holds could not be put back; gives DIR back its times (as before, or as the merge left
  // them after a commit).
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  int fd() const { return journal_.get(); }
  const std::string& name() const { return name_; }

  // The staging directory made inside the journal, and its tree/ and displaced/, open.
  void staging(const std::string& name, int treeFd, int displacedFd);
  // Writes the record and syncs the file system (what tar made, the journal and the record at
  // once). Throws CoreError MergeFailed when it cannot; DIR is unchanged.
  void record(const Intent& intent);
  // Puts DIR back from the record (the reserve released for it); "" or what could not be put
  // back. Nothing without a record.
  std::string rollBack();
  // The commit point: the record renamed to "committed", the journal synced. When it cannot be
  // made, DIR is put back and CoreError MergeFailed is thrown.
  void commit();
  // Leaves the journal in DIR as it is when the object goes, for the next call to recover: a
  // caller whose own record of the change could not be finished after the commit keeps the
  // proof of the commit so.
  void keep() { mustStay_ = true; }
  // Whether the journal stays in DIR (a put-back that failed, or keep()).
  bool mustStay() const { return mustStay_; }
  const RenameSupport& renames() const { return renames_; }

 private:
  Descriptor dir_;
  Descriptor turn_;  // DIR, opened anew and flock'ed for the call
  std::string name_;
  Descriptor journal_;  // flock'ed
  DescriptorReserve reserve_;
  RenameSupport renames_;
  std::string stagingName_;
  int treeFd_ = -1;
  int displacedFd_ = -1;
  Intent intent_;
  bool recorded_ = false;
  bool rolledBack_ = false;
  bool committed_ = false;
  bool mustStay_ = false;
  timespec before_[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // DIR's times, before
  timespec after_[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};   // and at the commit
};

}  // namespace core
}  // namespace ombrel

#endif  // OMBREL_CORE_JOURNAL_H
