#include "core/tree_merge.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "archive/archive_reader.h"
#include "archive/refusal.h"
#include "core/descriptor.h"
#include "core/entry_calls.h"
#include "core/entry_policy.h"
#include "core/failure.h"
#include "core/merge_steps.h"
#include "core/merge_view.h"
#include "core/open_beneath.h"
#include "core/tree_removal.h"

namespace ombrel {
namespace core {

using namespace merge;

MergePlan::MergePlan() = default;
MergePlan::MergePlan(std::unique_ptr<Steps> s) : steps(std::move(s)) {}
MergePlan::MergePlan(MergePlan&&) noexcept = default;
MergePlan& MergePlan::operator=(MergePlan&&) noexcept = default;
MergePlan::~MergePlan() = default;

std::vector<std::string> MergePlan::topNames() const {
  std::vector<std::string> names;
  if (!steps) return names;
  for (const Staged& entry : steps->staged)
    if (entry.parent == ROOT) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> MergePlan::removedNames() const {
  std::vector<std::string> names;
  if (!steps) return names;
  for (const Steps::Removal& removal : steps->removals) names.push_back(removal.name);
  std::sort(names.begin(), names.end());
  return names;
}

MergeCounts MergePlan::counts() const { return steps ? steps->counts : MergeCounts(); }

namespace {

using archive::LinkWay;
using archive::Refusal;
using archive::RefusalCause;

const char* const DEFAULT_ACL = "system.posix_acl_default";

Refusal about(RefusalCause cause, const std::string& member) {
  Refusal r;
  r.cause = cause;
  r.member = member;
  return r;
}

[[noreturn]] void refuse(const Refusal& refusal) {
  core::refuse(FailureKind::TreeRefused, refusal);
}

[[noreturn]] void refuse(RefusalCause cause, const std::string& member) {
  refuse(about(cause, member));
}

void refuseIfAny(const Refusal& refusal) {
  if (refusal.cause != RefusalCause::None) refuse(refusal);
}

// An entry of the staged tree that cannot be judged, because a call failed: refused, with the
// errno, so that a caller can tell a tree it cannot read (EACCES) from a host without
// descriptors or memory left.
[[noreturn]] void refuseUnjudged(RefusalCause cause, const std::string& member) {
  Refusal r = about(cause, member);
  r.error = errno;
  refuse(r);
}

// The walk of the staged tree, each entry judged (entry_policy.h), and the placement of every
// entry in the merged tree (merge_view.h): the plan.
class Planner {
 public:
  Planner(const MergeRequest& request, MergePlan::Steps& plan);
  void plan();

 private:
  void walk();
  void judgeEntry(int dirFd, Staged& entry);
  void place();
  void placeEntry(int s);
  void checkFollowedWays();
  void judgeSymlinks();
  void makeSteps();

  bool replacedWhole(const std::string& name) const {
    return request_.replacedWhole.count(name) > 0;
  }
  bool isProtected(dev_t dev, ino_t ino) const {
    for (const auto& file : request_.protectedFiles)
      if (file.first == dev && file.second == ino) return true;
    return false;
  }

  const MergeRequest& request_;
  MergePlan::Steps& p_;
  std::vector<Staged>& staged_;
  std::vector<Node>& nodes_;
  MergedView view_;
  std::set<std::string> explicit_;
  bool aclInherited_ = false;
};

Planner::Planner(const MergeRequest& request, MergePlan::Steps& plan)
    : request_(request), p_(plan), staged_(plan.staged), nodes_(plan.nodes), view_(request, plan) {
  p_.treeFd = request.treeFd;
  p_.displacedFd = request.displacedFd;
  p_.dirFd = request.dirFd;
  for (const std::string& path : request.explicitDirectories) {
    std::string normal;
    for (const std::string& part : archive::pathComponents(path)) normal = joinedPath(normal, part);
    explicit_.insert(normal);
  }
}

void Planner::plan() {
  walk();
  place();
  checkFollowedWays();
  view_.seeFinal();
  judgeSymlinks();
  makeSteps();
}

// A single name of a directory: neither empty, "." nor "..", without a slash.
bool isTopName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// ---- the walk of the staged tree ----

void Planner::judgeEntry(int dirFd, Staged& entry) {
  EntryFacts facts;
  facts.path = entry.path;
  facts.mode = entry.mode;
  facts.aclInherited = aclInherited_;
  if (!attributeNames(dirFd, entry.name, S_ISLNK(entry.mode), facts.attributes))
    facts.attributesError = errno;
  refuseIfAny(judgeEntryFacts(facts));
  if (S_ISLNK(entry.mode) && !readLinkAt(dirFd, entry.name, entry.target))
    refuseUnjudged(RefusalCause::SymlinkUnreadable, entry.path);
}

void Planner::walk() {
  struct stat st;
  if (::fstat(p_.treeFd, &st) != 0) refuseUnjudged(RefusalCause::TreeUnexaminable, "");
  Staged root;
  root.mode = st.st_mode;
  root.atime = st.st_atim;
  root.mtime = st.st_mtim;
  root.explicitDir = explicit_.count("") > 0;
  if (root.explicitDir) refuseIfAny(judgeEntryMode("", root.mode));
  staged_.push_back(root);
  std::vector<std::string> attributes;
  if (attributeNames(p_.treeFd, ".", false, attributes))
    aclInherited_ =
        std::find(attributes.begin(), attributes.end(), DEFAULT_ACL) != attributes.end();

  // Breadth first, one directory open at a time, whatever the depth; the entries sorted, so
  // that the plan is the same on every run.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, int>> linkedFiles;  // links, first entry
  std::map<std::pair<dev_t, ino_t>, nlink_t> linkedInTree;
  std::vector<std::string> names;
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (!S_ISDIR(staged_[i].mode)) continue;
    Descriptor fd(openDirectoryBelow(p_.treeFd, p_.stagedParts(static_cast<int>(i))));
    if (!fd.valid() || !listDirectory(fd.get(), names))
      refuseUnjudged(RefusalCause::DirectoryUnreadable, staged_[i].path);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Staged entry;
      entry.parent = static_cast<int>(i);
      entry.name = name;
      entry.path = joinedPath(staged_[i].path, name);
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        refuseUnjudged(RefusalCause::EntryUnexaminable, entry.path);
      entry.mode = st.st_mode;
      entry.atime = st.st_atim;
      entry.mtime = st.st_mtim;
      entry.dev = st.st_dev;
      entry.ino = st.st_ino;
      entry.size = st.st_size;
      judgeEntry(fd.get(), entry);
      entry.explicitDir = S_ISDIR(st.st_mode) && explicit_.count(entry.path) > 0;
      if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        linkedFiles.emplace(key, std::make_pair(st.st_nlink, static_cast<int>(staged_.size())));
        ++linkedInTree[key];
      }
      staged_.push_back(std::move(entry));
    }
  }
  for (const auto& file : linkedFiles) {
    const nlink_t inTree = linkedInTree[file.first];
    if (inTree < file.second.first) {
      const Staged& first = staged_[static_cast<size_t>(file.second.second)];
      Refusal r = about(RefusalCause::LinksOutsideTree, first.path);
      r.count = file.second.first;
      r.bound = inTree;
      refuse(r);
    }
  }
}

// ---- placing the staged entries ----

void Planner::place() {
  staged_[ROOT].view = ROOT;
  nodes_.push_back(Node());
  nodes_[ROOT].staged = ROOT;
  nodes_[ROOT].merged = true;
  // Breadth first, the order the walk found them in: a parent is placed before its entries.
  for (size_t s = 1; s < staged_.size(); ++s) placeEntry(static_cast<int>(s));
}

void Planner::placeEntry(int s) {
  Staged& entry = staged_[static_cast<size_t>(s)];
  const Staged& parent = staged_[static_cast<size_t>(entry.parent)];
  if (parent.placement != Placement::Merge) {
    // Inside a directory that moves in whole: DIR has nothing there.
    entry.placement = Placement::Inside;
    entry.view = view_.child(parent.view, entry.name);
    nodes_[entry.view].staged = s;
    return;
  }
  const int at = parent.view;
  if (at == ROOT && view_.reserved(entry.name)) {
    Refusal r = about(RefusalCause::ReservedName, entry.path);
    r.detail = view_.keptFor(entry.name);
    refuse(r);
  }
  int view = view_.child(at, entry.name);
  const Kind there = view_.dirKind(view);
  const bool directory = S_ISDIR(entry.mode);
  if (at == ROOT && replacedWhole(entry.name)) {
    // It takes the place of DIR's entry whole, whatever that holds; nothing of DIR's shows below.
    if (there != Kind::Absent && isProtected(nodes_[view].dirDev, nodes_[view].dirIno))
      refuse(RefusalCause::ReplacesArchive, entry.path);
    entry.placement = there == Kind::Absent ? Placement::MoveIn : Placement::Replace;
    entry.replacedDev = nodes_[view].dirDev;
    entry.replacedIno = nodes_[view].dirIno;
    entry.replacedChange = nodes_[view].dirChange;
    entry.replacesDirectory = there == Kind::Directory;
    entry.replacesWhole = true;
  } else if (there == Kind::Absent) {
    entry.placement = Placement::MoveIn;
  } else if (directory && there == Kind::Directory) {
    entry.placement = Placement::Merge;
  } else if (directory && !entry.explicitDir && there == Kind::Symlink) {
    // tar made it on the way to what lies below: DIR's symlink is followed, as tar follows it.
    view_.following(s);
    nodes_[view].followedBy = s;
    const Resolution r = view_.resolveLink(view);
    view_.following(-1);
    Refusal way = about(RefusalCause::FollowsDirectorySymlink, entry.path);
    way.other = p_.path(view);
    way.otherTarget = view_.linkTarget(view);
    if (r.outcome != Resolution::Inside) {
      view_.whereItLeads(r, view, &way);
      refuse(way);
    }
    if (!r.rest.empty() || view_.dirKind(r.at) != Kind::Directory) {
      way.way = LinkWay::NoDirectory;
      refuse(way);
    }
    entry.placement = Placement::Merge;
    entry.symlinkView = view;
    view = r.at;
  } else if (directory && !entry.explicitDir) {
    Refusal r = about(RefusalCause::FileWhereDirectoryNeeded, entry.path);
    r.other = p_.path(view);
    refuse(r);
  } else {
    if (there == Kind::Directory) {
      Descriptor fd(openDirectoryBelow(p_.dirFd, p_.parts(view)));
      std::vector<std::string> names;
      if (!fd.valid() || !listDirectory(fd.get(), names)) {
        const std::string path = p_.path(view);
        fail(FailureKind::MergeFailed,
             "cannot read " + quoted(path) + " in the directory: " + systemMessage(errno), errno,
             path);
      }
      if (!names.empty()) refuse(RefusalCause::ReplacesNonEmptyDirectory, entry.path);
    }
    if (isProtected(nodes_[view].dirDev, nodes_[view].dirIno))
      refuse(RefusalCause::ReplacesArchive, entry.path);
    entry.placement = Placement::Replace;
    entry.replacedDev = nodes_[view].dirDev;
    entry.replacedIno = nodes_[view].dirIno;
    entry.replacedChange = nodes_[view].dirChange;
    entry.replacesDirectory = there == Kind::Directory;
  }
  // Two staged entries at one place of DIR (through DIR's symlinks): only directories that both
  // merge into DIR's directory there can share it.
  const int other = nodes_[view].staged;
  if (other >= 0) {
    const Staged& first = staged_[static_cast<size_t>(other)];
    const bool bothMerge =
        entry.placement == Placement::Merge && first.placement == Placement::Merge;
    if (!bothMerge || (entry.explicitDir && first.explicitDir)) {
      Refusal r = about(RefusalCause::SharesPlace, entry.path);
      r.target = first.path;
      r.other = p_.path(view);
      refuse(r);
    }
    if (first.explicitDir) {
      entry.view = view;
      return;
    }
  }
  entry.view = view;
  nodes_[view].staged = s;
  nodes_[view].merged = entry.placement == Placement::Merge;
}

// The ways through DIR's symlinks that staged directories follow were resolved in DIR as it is:
// they hold only where the archive changes nothing on them (it may merge into directories there).
void Planner::checkFollowedWays() {
  for (size_t v = 1; v < nodes_.size(); ++v) {
    const Node& node = nodes_[v];
    if (node.followedBy < 0 || node.staged < 0 || node.merged) continue;
    const Staged& follower = staged_[static_cast<size_t>(node.followedBy)];
    Refusal r = about(RefusalCause::FollowedWayReplaced, follower.path);
    r.other = p_.path(follower.symlinkView);
    r.via = p_.path(static_cast<int>(v));
    refuse(r);
  }
}

void Planner::judgeSymlinks() {
  for (size_t s = 1; s < staged_.size(); ++s) {
    const Staged& entry = staged_[s];
    if (!S_ISLNK(entry.mode)) continue;
    const Resolution r = view_.resolveLink(entry.view);
    if (r.outcome == Resolution::Inside) continue;
    Refusal why = about(RefusalCause::SymlinkOutOnDisk, entry.path);
    why.target = entry.target;
    if (r.outcome == Resolution::Absolute && r.link == entry.view)
      why.cause = RefusalCause::SymlinkToAbsoluteOnDisk;
    else
      view_.whereItLeads(r, entry.view, &why);
    refuse(why);
  }
}

void Planner::makeSteps() {
  // What goes with the change, as DIR holds it now; a name the archive places is replaced as any
  // other, and one DIR lacks is passed by.
  for (const auto& removed : request_.removedNames) {
    const std::string& name = removed.first;
    if (!isTopName(name))
      fail(FailureKind::MergeFailed, "not a name at the top of the directory: " + quoted(name),
           EINVAL, name);
    const int view = view_.child(ROOT, name);
    if (nodes_[view].staged >= 0 || view_.dirKind(view) == Kind::Absent) continue;
    if (view_.reserved(name)) {
      Refusal r = about(RefusalCause::ReservedName, name);
      r.detail = view_.keptFor(name);
      refuse(r);
    }
    const Node& node = nodes_[view];
    // Another entry than the one recorded there is not the caller's to remove; the recorded one
    // is taken out only while it is what the name holds (checked again once it lies aside).
    const bool anyEntry = removed.second.first == 0 && removed.second.second == 0;
    if (!anyEntry && (node.dirDev != removed.second.first || node.dirIno != removed.second.second))
      continue;
    if (isProtected(node.dirDev, node.dirIno)) refuse(RefusalCause::ReplacesArchive, name);
    p_.removals.push_back({name, node.dirDev, node.dirIno, node.dirMode & S_IFMT});
    ++p_.counts.removed;
  }
  for (size_t s = 1; s < staged_.size(); ++s) {
    const Staged& entry = staged_[s];
    if (S_ISREG(entry.mode)) ++p_.counts.files;
    if (S_ISDIR(entry.mode)) ++p_.counts.directories;
    if (S_ISLNK(entry.mode)) ++p_.counts.symlinks;
    if (entry.placement == Placement::Replace) ++p_.counts.replaced;
    if (entry.placement == Placement::MoveIn || entry.placement == Placement::Replace)
      p_.moves.push_back(static_cast<int>(s));
  }
  // Directory members get their mode and times once everything is in place, as tar gives them;
  // a directory that moves in gets back the mode it may lose for the move.
  for (size_t s = 0; s < staged_.size(); ++s) {
    const Staged& entry = staged_[s];
    if (!S_ISDIR(entry.mode) || entry.placement == Placement::Inside) continue;
    const bool moves = entry.placement != Placement::Merge;
    if (entry.explicitDir || (moves && !(entry.mode & S_IWUSR)))
      p_.finishes.push_back(
          {entry.view, entry.mode & 07777, entry.explicitDir, entry.atime, entry.mtime});
  }
}

}  // namespace

MergePlan planMerge(const MergeRequest& request) {
  std::unique_ptr<MergePlan::Steps> steps(new MergePlan::Steps());
  Planner(request, *steps).plan();
  return MergePlan(std::move(steps));
}

}  // namespace core
}  // namespace ombrel
