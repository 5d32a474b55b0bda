// Carrying a merge plan out: every step recorded before the first (in the journal, when the
// caller gives one), the entries moved into DIR, directory members' modes and times applied at
// the end; on a failure, DIR put back from the record, the last step first.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>

#include "core/descriptor.h"
#include "core/entry_calls.h"
#include "core/failure.h"
#include "core/journal.h"
#include "core/merge_steps.h"
#include "core/open_beneath.h"
#include "core/tree_merge.h"
#include "core/tree_removal.h"

namespace ombrel {
namespace core {

using namespace merge;

namespace {

// ---- carrying the plan out ----

class Merger {
 public:
  Merger(MergePlan::Steps& plan, Journal* journal) : p_(plan), journal_(journal) {}
  MergeCounts apply();

 private:
  // A directory of DIR as it was, for the undo.
  struct Saved {
    int view;
    struct stat st;
    bool target = false;    // it takes entries: opened to its owner for the merge
    bool openedUp = false;  // given owner write permission for the merge
  };

  int stagedDir(int staged);
  int dirOf(int view);
  int checkedDirOf(int view, dev_t dev, ino_t ino);
  Saved& save(int view);
  void move(size_t index, int s);
  void remove(size_t index, const MergePlan::Steps::Removal& removal);
  void finish();
  std::string undo();
  [[noreturn]] void failStep(const std::string& what, const std::string& member, int error);

  MergePlan::Steps& p_;
  Journal* journal_;
  RenameSupport renames_;
  DescriptorReserve reserve_;  // without a journal: the merge's own
  Intent intent_;
  bool begun_ = false;  // the first change may have been made
  std::vector<Saved> saved_;
  std::unordered_map<int, size_t> savedAt_;
  int cachedStaged_ = -1;
  Descriptor stagedFd_;
  int cachedView_ = -1;
  Descriptor viewFd_;
};

int Merger::stagedDir(int staged) {
  if (staged == ROOT) return p_.treeFd;
  if (staged != cachedStaged_) {
    cachedStaged_ = -1;
    stagedFd_.reset(openDirectoryBelow(p_.treeFd, p_.stagedParts(staged)));
    const std::string& path = p_.staged[static_cast<size_t>(staged)].path;
    if (!stagedFd_.valid()) failStep("cannot open the unpacked " + quoted(path), path, errno);
    cachedStaged_ = staged;
  }
  return stagedFd_.get();
}

int Merger::dirOf(int view) {
  if (view == ROOT) return p_.dirFd;
  if (view != cachedView_) {
    cachedView_ = -1;
    viewFd_.reset(openDirectoryBelow(p_.dirFd, p_.parts(view)));
    if (!viewFd_.valid())
      failStep("cannot open " + quoted(p_.path(view)) + " in the directory", p_.path(view), errno);
    cachedView_ = view;
  }
  return viewFd_.get();
}

// DIR's directory at `view`, checked to be (dev, ino): the one the merge placed or merged there.
// In a DIR that others may write, one of them may have renamed another directory under its name
// since, and what is set on it here must never reach theirs.
int Merger::checkedDirOf(int view, dev_t dev, ino_t ino) {
  const int fd = dirOf(view);
  if (view == ROOT) return fd;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !sameFile(st, dev, ino))
    failStep("cannot finish " + quoted(p_.path(view)) + " in the directory: it changed since it " +
                 "was placed",
             p_.path(view), ESTALE);
  return fd;
}

Merger::Saved& Merger::save(int view) {
  const auto found = savedAt_.find(view);
  if (found != savedAt_.end()) return saved_[found->second];
  Saved saved;
  saved.view = view;
  if (::fstat(dirOf(view), &saved.st) != 0)
    failStep("cannot examine " + quoted(p_.path(view)) + " in the directory", p_.path(view), errno);
  savedAt_.emplace(view, saved_.size());
  saved_.push_back(saved);
  return saved_.back();
}

[[noreturn]] void Merger::failStep(const std::string& what, const std::string& member, int error) {
  const std::string undone = undo();
  std::string reason = what + ": " + systemMessage(error);
  if (!undone.empty()) reason += "; " + undone;
  fail(FailureKind::MergeFailed, reason, error, member);
}

// Whether `name` in the directory open on `dirFd` is the file (dev, ino) and, for a directory,
// empty: what DIR held there when it was judged.
bool stillAsJudged(int dirFd, const std::string& name, dev_t dev, ino_t ino, bool directory) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, dev, ino))
    return false;
  if (!directory) return true;
  Descriptor fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::vector<std::string> names;
  return fd.valid() && listDirectory(fd.get(), names) && names.empty();
}

void Merger::move(size_t index, int s) {
  const Staged& entry = p_.staged[static_cast<size_t>(s)];
  const int target = p_.nodes[static_cast<size_t>(entry.view)].parent;
  const std::string& name = entry.name;
  const std::string shown = quoted(entry.path);
  const std::string changed =
      "cannot replace " + shown + " in the directory: it changed since it was judged";
  const bool mustBeEmpty = entry.replacesDirectory && !entry.replacesWhole;
  reachedStep("move", index);
  if (entry.placement == Placement::Replace) {
    // What DIR holds there must still be what was judged, unchanged since.
    struct stat now;
    // (A directory replaced whole is taken by its identity: its change time moves with every
    // entry made or removed in it.)
    const bool byIdentity = entry.replacesWhole && entry.replacesDirectory;
    if (::fstatat(dirOf(target), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(now, entry.replacedDev, entry.replacedIno) ||
        (!byIdentity && (now.st_ctim.tv_sec != entry.replacedChange.tv_sec ||
                         now.st_ctim.tv_nsec != entry.replacedChange.tv_nsec)))
      failStep(changed, entry.path, ESTALE);
    // An empty directory that leaves DIR changes parents too.
    if (entry.replacesDirectory && !(now.st_mode & S_IWUSR)) {
      Descriptor fd(
          ::openat(dirOf(target), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) {
        Saved& saved = save(entry.view);
        if (openUp(fd.get(), now.st_mode)) saved.openedUp = true;
      }
    }
  }
  // A directory that changes parents must be writable by its owner (its ".." changes).
  if (S_ISDIR(entry.mode) && !(entry.mode & S_IWUSR)) {
    Descriptor fd(::openat(stagedDir(entry.parent), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) openUp(fd.get(), entry.mode);
  }
  // A directory opened at this place before the move (to open up DIR's one it replaces) is not
  // the one found there after it.
  if (cachedView_ == entry.view) {
    cachedView_ = -1;
    viewFd_.reset();
  }
  const int from = stagedDir(entry.parent);
  const int to = dirOf(target);
  if (entry.placement == Placement::MoveIn) {
    if (renameNoReplace(from, name, to, name, renames_) != 0)
      failStep("cannot move " + shown + " into the directory", entry.path, errno);
    reachedStep("moved", index);
    return;
  }
  if (renames_.exchange) {
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_EXCHANGE) != 0)
      failStep("cannot replace " + shown + " in the directory", entry.path, errno);
    // What came out of DIR must be what was judged.
    if (!stillAsJudged(from, name, entry.replacedDev, entry.replacedIno, mustBeEmpty))
      failStep(changed, entry.path, ESTALE);
    reachedStep("moved", index);
    return;
  }
  // A file system without exchange: DIR's entry is set aside first, named by the move's index.
  const std::string aside = std::to_string(index);
  if (renameNoReplace(to, name, p_.displacedFd, aside, renames_) != 0)
    failStep("cannot move " + shown + " of the directory aside", entry.path, errno);
  reachedStep("displaced", index);
  if (!stillAsJudged(p_.displacedFd, aside, entry.replacedDev, entry.replacedIno, mustBeEmpty))
    failStep(changed, entry.path, ESTALE);
  if (renameNoReplace(from, name, to, name, renames_) != 0)
    failStep("cannot move " + shown + " into the directory", entry.path, errno);
  reachedStep("moved", index);
}

// An entry of DIR that goes with the change: set aside into displaced/, named by the step's
// index, and checked there, through displaced/'s descriptor, to be the entry the plan found;
// one that is not goes back where it was, untouched, when the merge is undone.
void Merger::remove(size_t index, const MergePlan::Steps::Removal& removal) {
  const std::string shown = quoted(removal.name);
  reachedStep("move", index);
  const std::string aside = std::to_string(index);
  if (renameNoReplace(p_.dirFd, removal.name, p_.displacedFd, aside, renames_) != 0)
    failStep("cannot move " + shown + " of the directory aside", removal.name, errno);
  reachedStep("displaced", index);
  struct stat st;
  if (::fstatat(p_.displacedFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(st, removal.dev, removal.ino) || (st.st_mode & S_IFMT) != removal.type)
    failStep("cannot remove " + shown + " from the directory: it changed since it was examined",
             removal.name, ESTALE);
  reachedStep("moved", index);
}

void Merger::finish() {
  // Deepest first, so that a directory that loses its write permission has had its entries.
  std::unordered_set<int> finished;
  for (auto it = p_.finishes.rbegin(); it != p_.finishes.rend(); ++it) {
    finished.insert(it->view);
    const Node& node = p_.nodes[static_cast<size_t>(it->view)];
    // DIR's own directory where the staged one merged into it, else the staged one moved in.
    const bool merged = node.staged < 0 ||
                        p_.staged[static_cast<size_t>(node.staged)].placement == Placement::Merge;
    const int fd = checkedDirOf(
        it->view, merged ? node.dirDev : p_.staged[static_cast<size_t>(node.staged)].dev,
        merged ? node.dirIno : p_.staged[static_cast<size_t>(node.staged)].ino);
    if (setMode(fd, it->mode) != 0)
      failStep("cannot set the mode of " + quoted(p_.path(it->view)), p_.path(it->view), errno);
    const timespec times[2] = {it->atime, it->mtime};
    if (it->times && setTimes(fd, times) != 0)
      failStep("cannot set the times of " + quoted(p_.path(it->view)), p_.path(it->view), errno);
  }
  // DIR's directories opened up for the merge get their modes back, unless a directory member
  // gave them one; a replaced one went into the staging tree.
  for (const Saved& saved : saved_) {
    const int staged = p_.nodes[static_cast<size_t>(saved.view)].staged;
    if (!saved.openedUp || finished.count(saved.view) ||
        (staged >= 0 && p_.staged[static_cast<size_t>(staged)].placement == Placement::Replace))
      continue;
    if (setMode(checkedDirOf(saved.view, saved.st.st_dev, saved.st.st_ino),
                saved.st.st_mode & 07777) != 0)
      failStep("cannot set the mode of " + quoted(p_.path(saved.view)), p_.path(saved.view), errno);
  }
}

// Puts DIR back from the intent (the journal's, or the merge's own in memory); "" or what could
// not be put back. Nothing before the first change.
std::string Merger::undo() {
  if (!begun_) return "";
  begun_ = false;
  cachedView_ = -1;
  cachedStaged_ = -1;
  viewFd_.reset();
  stagedFd_.reset();
  if (journal_) return journal_->rollBack();
  reserve_.release();
  return putBack(intent_, p_.dirFd, p_.treeFd, p_.displacedFd, renames_);
}

MergeCounts Merger::apply() {
  // The rename flags of the unpacking directory's file system, once; and, without a journal
  // that holds them, the descriptors an undo needs.
  renames_ = journal_ ? journal_->renames() : probeRenames(p_.displacedFd);
  if (!journal_ && !reserve_.take(p_.dirFd))
    fail(FailureKind::MergeFailed,
         "cannot hold the descriptors to put the directory back: " + systemMessage(errno), errno);
  // DIR's directories that take entries, get a directory member's mode, or leave DIR empty,
  // as they were: the record holds them before anything changes.
  if (!p_.removals.empty()) save(ROOT).target = true;  // entries leave it
  for (const int s : p_.moves) {
    const Staged& entry = p_.staged[static_cast<size_t>(s)];
    save(p_.nodes[static_cast<size_t>(entry.view)].parent).target = true;
    const Node& there = p_.nodes[static_cast<size_t>(entry.view)];
    if (entry.placement == Placement::Replace && entry.replacesDirectory &&
        !(there.dirMode & S_IWUSR))
      save(entry.view);
  }
  for (const auto& f : p_.finishes) {
    const int staged = p_.nodes[static_cast<size_t>(f.view)].staged;
    if (p_.staged[static_cast<size_t>(staged)].placement == Placement::Merge) save(f.view);
  }
  for (const Saved& saved : saved_) {
    Intent::Directory d;
    d.path = p_.path(saved.view);
    d.mode = saved.st.st_mode & 07777;
    d.atime = saved.st.st_atim;
    d.mtime = saved.st.st_mtim;
    intent_.directories.push_back(d);
  }
  for (const int s : p_.moves) {
    const Staged& entry = p_.staged[static_cast<size_t>(s)];
    Intent::Move m;
    m.replaces = entry.placement == Placement::Replace;
    m.from = entry.path;
    m.to = p_.path(entry.view);
    m.dev = entry.dev;
    m.ino = entry.ino;
    m.type = entry.mode & S_IFMT;
    m.size = entry.size;
    m.mtime = entry.mtime;
    m.oldDev = entry.replacedDev;
    m.oldIno = entry.replacedIno;
    intent_.moves.push_back(m);
  }
  // What goes with the change goes last: every entry the merge places is in, each checked,
  // before anything of DIR's leaves under a name no entry takes.
  for (const MergePlan::Steps::Removal& removal : p_.removals) {
    Intent::Move m;
    m.removes = true;
    m.replaces = true;
    m.to = removal.name;
    m.oldDev = removal.dev;
    m.oldIno = removal.ino;
    intent_.moves.push_back(m);
  }
  if (journal_) journal_->record(intent_);
  begun_ = true;

  for (Saved& saved : saved_)
    if (saved.target && openUp(dirOf(saved.view), saved.st.st_mode)) saved.openedUp = true;
  for (const int s : p_.moves) {
    // The staged directory its entries leave must let them go.
    const Staged& source = p_.staged[static_cast<size_t>(p_.staged[static_cast<size_t>(s)].parent)];
    if (!(source.mode & S_IWUSR))
      openUp(stagedDir(p_.staged[static_cast<size_t>(s)].parent), source.mode);
  }
  for (size_t i = 0; i < p_.moves.size(); ++i) move(i, p_.moves[i]);
  for (size_t i = 0; i < p_.removals.size(); ++i) remove(p_.moves.size() + i, p_.removals[i]);
  finish();
  reachedStep("finished");
  // Every move durable before the commit that lets DIR's old entries go.
  if (journal_ && ::syncfs(p_.dirFd) != 0) failStep("cannot sync the directory", "", errno);
  reachedStep("synced");
  begun_ = false;
  p_.applied = true;
  return p_.counts;
}

}  // namespace

MergeCounts applyMerge(MergePlan& plan, Journal* journal) {
  if (!plan.steps || plan.steps->applied)
    fail(FailureKind::MergeFailed, "the merge has no plan to carry out", EINVAL);
  return Merger(*plan.steps, journal).apply();
}

MergeCounts judgeAndMerge(const MergeRequest& request) {
  MergePlan plan = planMerge(request);
  return applyMerge(plan);
}

}  // namespace core
}  // namespace ombrel
