/*
 * Works out what each name in DIR is, now or after the merge, and follows symlinks through that
 * picture by its own walk. Paths become node ids, and the nodes live in the plan's vector, which
 * this code extends and annotates. A walk turns each component into a node, asks for its kind and,
 * at a symlink, recurses into resolveLink(), which walks the target from the link's parent. Kinds
 * come from one lazy fstatat per node, overlaid with staged entries after seeFinal().
 * whereItLeads() turns a failed walk into the fields of a refusal.
 */
#include "core/merge_view.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/entry_calls.h"
#include "core/failure.h"
#include "core/open_beneath.h"

namespace ombrel {
namespace core {
namespace merge {

using archive::LinkWay;
using archive::Refusal;

// The view holds references to the request and the plan, so both must outlive it, and nodes it
// adds appear in the plan at once.
MergedView::MergedView(const MergeRequest& request, MergePlan::Steps& plan)
    : request_(request), p_(plan), staged_(plan.staged), nodes_(plan.nodes) {}

int MergedView::child(int parent, const std::string& name) {
  const auto found = children_.find(ChildKey{parent, name});
  if (found != children_.end()) return found->second;
  // The id is the node's index, so nodes must not be erased or reordered. The append below can
  // move the vector, which invalidates a Node reference held across this call.
  const int id = static_cast<int>(nodes_.size());
  Node node;
  node.parent = parent;
  node.name = name;
  nodes_.push_back(std::move(node));
  children_.emplace(ChildKey{parent, name}, id);
  return id;
}

int MergedView::dirFdOf(int view) {
  if (view == ROOT) return p_.dirFd;
  if (view != cachedView_) {
    // Marked empty before the old descriptor goes, so a failed open cannot leave cachedView_
    // naming a directory that cachedFd_ no longer holds.
    cachedView_ = -1;
    cachedFd_.reset(openDirectoryBelow(p_.dirFd, p_.parts(view)));
    if (!cachedFd_.valid()) {
      const std::string path = p_.path(view);
      fail(FailureKind::MergeFailed,
           "cannot open " + quoted(path) + " in the directory: " + systemMessage(errno), errno,
           path);
    }
    cachedView_ = view;
  }
  // The view keeps ownership; the number is good only until a call for another directory replaces
  // it.
  return cachedFd_.get();
}

void MergedView::look(int view) {
  if (view == ROOT || nodes_[view].look != Node::Look::Not) return;
  const int fd = dirFdOf(nodes_[view].parent);
  struct stat st;
  if (::fstatat(fd, nodes_[view].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only ENOENT counts as absence. Another error ends the merge, since the name cannot be taken
    // as free.
    if (errno != ENOENT) {
      const std::string path = p_.path(view);
      fail(FailureKind::MergeFailed,
           "cannot examine " + quoted(path) + " in the directory: " + systemMessage(errno), errno,
           path);
    }
    nodes_[view].look = Node::Look::Absent;
    return;
  }
  Node& node = nodes_[view];
  node.look = Node::Look::Present;
  node.dirMode = st.st_mode;
  node.dirDev = st.st_dev;
  node.dirIno = st.st_ino;
  node.dirChange = st.st_ctim;
}

Kind MergedView::dirKind(int view) {
  if (view == ROOT) return Kind::Directory;
  look(view);
  return nodes_[view].look == Node::Look::Absent ? Kind::Absent : kindOf(nodes_[view].dirMode);
}

// Whether DIR's own entries below `view` show in the merged tree. The answer is kept in the node
// (negative: not yet known), so staging and merging must be settled for it and its parents before
// the first call.
bool MergedView::backed(int view) {
  if (view == ROOT) return true;
  if (nodes_[view].backed < 0) {
    const Node& node = nodes_[view];
    bool shown;
    if (node.staged >= 0)
      shown = node.merged;
    else
      shown = !removedAtTop(view) && backed(node.parent) && dirKind(view) == Kind::Directory;
    nodes_[view].backed = shown ? 1 : 0;
  }
  return nodes_[view].backed > 0;
}

Kind MergedView::finalKind(int view) {
  if (view == ROOT) return Kind::Directory;
  const Node& node = nodes_[view];
  // A staged entry wins over a removal of the same name. Below a directory that is removed, or
  // staged without merging, DIR's own entries count as absent; asking backed() first also keeps
  // dirKind() from opening a parent that is no directory.
  if (node.staged >= 0)
    return node.merged ? Kind::Directory : kindOf(staged_[static_cast<size_t>(node.staged)].mode);
  if (removedAtTop(view)) return Kind::Absent;
  return backed(node.parent) ? dirKind(view) : Kind::Absent;
}

const std::string& MergedView::linkTarget(int view) {
  const Node& node = nodes_[view];
  if (finalView_ && node.staged >= 0 && !node.merged)
    return staged_[static_cast<size_t>(node.staged)].target;
  if (!node.dirTargetRead) {
    std::string target;
    if (!readLinkAt(dirFdOf(node.parent), node.name, target)) {
      const std::string path = p_.path(view);
      fail(FailureKind::MergeFailed,
           "cannot read the symlink " + quoted(path) + " in the directory: " + systemMessage(errno),
           errno, path);
    }
    nodes_[view].dirTarget = target;
    nodes_[view].dirTargetRead = true;
  }
  return nodes_[view].dirTarget;
}

// Where the symlink at `view` leads in the merged tree (or in DIR as it is, before the final
// view), resolved once: every later way through it takes the result.
Resolution MergedView::resolveLink(int view) {
  if (nodes_[view].state == Node::State::Resolved)
    return resolutions_[static_cast<size_t>(nodes_[view].resolution)];
  Resolution r;
  // Met again while its own target is being walked: with a -> b and b -> a, resolving a walks to
  // b, whose target leads back here, and both end as Loop with `link` naming a.
  if (nodes_[view].state == Node::State::Resolving) {
    r.outcome = Resolution::Loop;
    r.link = view;
    return r;
  }
  nodes_[view].state = Node::State::Resolving;
  // A copy, because the walk below may add nodes and so move the string a reference would point
  // to.
  const std::string target = linkTarget(view);
  if (!target.empty() && target[0] == '/') {
    r.outcome = Resolution::Absolute;
  } else {
    r = walkPath(nodes_[view].parent, archive::pathComponents(target));
    // Adds this link itself and holds the count at 41, so a target that passed 40 links gives 41
    // and TooMany.
    r.links = std::min(r.links + 1, MAX_LINKS + 1);
    if (r.outcome == Resolution::Inside && r.links > MAX_LINKS) r.outcome = Resolution::TooMany;
  }
  // The innermost failing link sets this first and outer links leave it alone.
  if (r.outcome != Resolution::Inside && r.link < 0) r.link = view;
  nodes_[view].state = Node::State::Resolved;
  nodes_[view].resolution = static_cast<int>(resolutions_.size());
  resolutions_.push_back(r);
  return r;
}

// Follows `components` from the directory `from`. A name the tree lacks, and what follows it,
// is taken as written, so that a link that dangles now cannot lead out once the name exists.
Resolution MergedView::walkPath(int from, const std::vector<std::string>& components) {
  Resolution r;
  r.at = from;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& part = components[i];
    const bool last = i + 1 == components.size();
    if (part == "..") {
      // A ".." first takes back a name that was only written down. From a directory at the top,
      // "../../x" reaches ROOT at the first ".." and is Out at the second.
      if (!r.rest.empty()) {
        r.rest.pop_back();
      } else if (r.at == ROOT) {
        r.outcome = Resolution::Out;
        return r;
      } else {
        r.at = nodes_[r.at].parent;
      }
      continue;
    }
    if (!r.rest.empty()) {
      r.rest.push_back(part);
      continue;
    }
    // Tested with `rest` empty, so a detour does not hide the name: with x absent, "x/../name"
    // still brings name here.
    if (r.at == ROOT && reserved(part)) {
      r.outcome = Resolution::Reserved;
      r.reservedName = part;
      return r;
    }
    const int next = child(r.at, part);
    // The first staged directory to pass through a name is kept; later ones do not replace it.
    if (!finalView_ && nodes_[next].followedBy < 0) nodes_[next].followedBy = following_;
    const Kind k = kind(next);
    if (k == Kind::Directory) {
      r.at = next;
    } else if (k == Kind::Symlink) {
      const Resolution through = resolveLink(next);
      // Counts add up along the walk: two links costing 25 each make 50, held at 41, which is
      // TooMany.
      r.links = std::min(r.links + through.links, MAX_LINKS + 1);
      if (through.outcome != Resolution::Inside) {
        const unsigned links = r.links;
        r = through;
        r.links = links;
        return r;
      }
      if (r.links > MAX_LINKS) {
        r.outcome = Resolution::TooMany;
        return r;
      }
      r.at = through.at;
      r.rest = through.rest;
      // A link to a file with more to follow: the file's name is taken as written.
      if (!last && r.rest.empty() && kind(r.at) != Kind::Directory) {
        r.rest.push_back(nodes_[r.at].name);
        r.at = nodes_[r.at].parent;
      }
    } else if (k == Kind::Absent || !last) {
      r.rest.push_back(part);
    } else {
      r.at = next;
    }
  }
  return r;
}

void MergedView::whereItLeads(const Resolution& r, int self, Refusal* refusal) {
  const bool passed = r.link >= 0 && r.link != self;
  if (passed) {
    refusal->via = p_.path(r.link);
    refusal->viaTarget = linkTarget(r.link);
  }
  refusal->bound = MAX_LINKS;
  switch (r.outcome) {
    case Resolution::Out:
      refusal->way = LinkWay::Out;
      break;
    case Resolution::Absolute:
      refusal->way = LinkWay::Absolute;
      break;
    case Resolution::TooMany:
      refusal->way = LinkWay::TooMany;
      break;
    case Resolution::Loop:
      refusal->way = LinkWay::Loop;
      break;
    case Resolution::Reserved:
      refusal->way = LinkWay::Reserved;
      // Replaces a link set above: here the refusal points at the reserved name itself.
      refusal->via = r.reservedName;
      refusal->viaTarget.clear();
      refusal->detail = keptFor(r.reservedName);
      break;
    case Resolution::Inside:
      break;
  }
}

}  // namespace merge
}  // namespace core
}  // namespace ombrel
